#!/usr/bin/env python3
"""The far side of the proxy on a machine without the internet: a web site for
the development host's shadowsocks server to reach, and a name server that
makes it reachable by name.

    origin.py [--http-port N] [--dns-port N] [--zone Z] [--upstream ADDR:PORT]

Every address this machine has is a loopback or private one, and the
program's default routing sends such addresses direct: traffic to them never
passes the proxy and never shows in the totals. A name that no rule matches
does pass it, and the shadowsocks server then resolves the name itself, with
the name server it is given (`ss-server -d 127.0.0.1:PORT`). So:

- the name server (UDP on 127.0.0.1) answers every A question for the zone
  (default nimbolane.test, a name the .test domain keeps out of the real DNS,
  RFC 6761) and for any name below it with the site's address, 127.0.0.2, and
  every other question about the zone with no records. A question about any
  other name goes on, as it came, to the upstream name server (default: the
  first of /etc/resolv.conf that is not this one), and its answer comes back
  as it came; with no upstream, or none answering within 3 s, the answer is
  SERVFAIL. The messages are those of RFC 1035, section 4.1.
- the web site (HTTP on 127.0.0.2) answers GET /NMB (N from 1 to 1024) with
  N MiB of bytes, and GET / with a line that says how to use it.

Standard library only; both servers end when the process that started this
one ends (--exit-with-parent) or on SIGTERM.
"""
import argparse
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from standin import exit_with_parent

SITE_ADDRESS = "127.0.0.2"
UPSTREAM_WAIT = 3.0
CHUNK = 64 * 1024
MAX_MIB = 1024

TYPE_A = 1
CLASS_IN = 1
RCODE_SERVFAIL = 2
RCODE_FORMERR = 1


def parse_question(message: bytes):
    """The first question of a query: (id, flags, name in lower case, qtype,
    qclass, the question's bytes), or None when the message is not one."""
    if len(message) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    if flags & 0x8000 or qdcount < 1:  # an answer, or no question
        return None
    labels = []
    i = 12
    while True:
        if i >= len(message):
            return None
        n = message[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0:  # no compression in a question we can use
            return None
        label = message[i + 1:i + 1 + n]
        if len(label) != n:
            return None
        labels.append(label.decode("ascii", "replace").lower())
        i += 1 + n
    if i + 4 > len(message):
        return None
    qtype, qclass = struct.unpack("!HH", message[i:i + 4])
    return ident, flags, ".".join(labels), qtype, qclass, message[12:i + 4]


def reply(ident: int, query_flags: int, question: bytes, rcode: int = 0, address: str = None) -> bytes:
    # QR set, the query's opcode and RD kept, RA set: an answer from a server
    # that recurses (it does, for the names it forwards).
    flags = 0x8000 | (query_flags & 0x7900) | 0x0080 | rcode
    answers = b""
    if address is not None:
        # The name by a pointer to the question's (offset 12), TTL 60 s.
        answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(address)
    return struct.pack("!HHHHHH", ident, flags, 1 if question else 0, 1 if answers else 0, 0, 0) + question + answers


def in_zone(name: str, zone: str) -> bool:
    return name == zone or name.endswith("." + zone)


def first_resolver(own: tuple):
    try:
        with open("/etc/resolv.conf", encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"\s*nameserver\s+(\S+)", line)
                if m and (m.group(1), 53) != own:
                    return (m.group(1), 53)
    except OSError:
        pass
    return None


class NameServer:
    def __init__(self, port: int, zone: str, upstream):
        self.zone = zone
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.upstream = upstream if upstream is not None else first_resolver(("127.0.0.1", self.port))

    def serve(self):
        while True:
            try:
                message, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            q = parse_question(message)
            if q is None:
                if len(message) >= 12 and not message[2] & 0x80:
                    self.sock.sendto(reply(struct.unpack("!H", message[:2])[0], 0, b"", RCODE_FORMERR), peer)
                continue
            ident, flags, name, qtype, qclass, question = q
            if in_zone(name, self.zone):
                address = SITE_ADDRESS if qtype == TYPE_A and qclass == CLASS_IN else None
                self.sock.sendto(reply(ident, flags, question, 0, address), peer)
            else:
                # One thread a forwarded question, so a slow upstream holds up
                # no answer about the zone.
                threading.Thread(target=self.forward, args=(message, ident, flags, question, peer), daemon=True).start()

    def forward(self, message, ident, flags, question, peer):
        answer = None
        if self.upstream is not None:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(UPSTREAM_WAIT)
                try:
                    s.sendto(message, self.upstream)
                    deadline = time.monotonic() + UPSTREAM_WAIT
                    while answer is None and time.monotonic() < deadline:
                        data, _ = s.recvfrom(65535)
                        if data[:2] == message[:2]:
                            answer = data
                except OSError:
                    pass
        try:
            self.sock.sendto(answer if answer is not None else reply(ident, flags, question, RCODE_SERVFAIL), peer)
        except OSError:
            pass


class Site(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    zone = "nimbolane.test"

    def do_GET(self):
        m = re.fullmatch(r"/(\d{1,4})MB", self.path)
        if self.path == "/":
            body = (f"Through the proxy: GET http://download.{self.zone}:{self.server.server_address[1]}/10MB "
                    "answers 10 MiB (1 to 1024).\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if not m or not 1 <= int(m.group(1)) <= MAX_MIB:
            self.send_error(404, "GET /NMB, N from 1 to 1024")
            return
        size = int(m.group(1)) << 20
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"n" * CHUNK
        try:
            for _ in range(size // CHUNK):
                self.wfile.write(chunk)
        except OSError:
            pass

    def log_message(self, *_):
        pass


def upstream_of(text: str):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("ADDR:PORT")
    return (host, int(port))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--http-port", type=int, default=18602, help=f"the web site's port on {SITE_ADDRESS} (0 picks one)")
    p.add_argument("--dns-port", type=int, default=18603, help="the name server's UDP port on 127.0.0.1 (0 picks one)")
    p.add_argument("--zone", default="nimbolane.test", type=lambda z: z.lower().strip("."),
                   help="the names that lead to the site (default nimbolane.test)")
    p.add_argument("--upstream", type=upstream_of, default=None,
                   help="where other questions go (default: the first name server of /etc/resolv.conf)")
    p.add_argument("--exit-with-parent", action="store_true", help="end when the process that started it ends")
    args = p.parse_args(argv)
    if args.exit_with_parent:
        threading.Thread(target=exit_with_parent, daemon=True).start()
    Site.zone = args.zone
    try:
        names = NameServer(args.dns_port, args.zone, args.upstream)
        site = ThreadingHTTPServer((SITE_ADDRESS, args.http_port), Site)
    except OSError as e:
        print(f"origin: cannot listen: {e.strerror}", file=sys.stderr)
        return 1
    site.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=names.serve, daemon=True).start()
    print(f"Origin http://download.{Site.zone}:{site.server_address[1]}/10MB ({SITE_ADDRESS}); "
          f"names of {Site.zone} on udp 127.0.0.1:{names.port}", flush=True)
    site.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
