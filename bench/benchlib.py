"""What the Python benches share: loopback ports, waiting for a listener, and
an HTTP origin that answers every GET with one fixed body."""

import http.server, socket, sys, threading, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, bench):
    """Waits up to 10 s for a listener on the port; ends the bench when `proc` ends first or it never comes."""
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit(f"{bench}: {what} ended early")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"{bench}: {what} never listened on {port}")


def start_origin(body):
    """An HTTP origin on a free loopback port, served from a daemon thread; answers the server."""

    class Origin(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    return origin
