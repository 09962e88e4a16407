"""Tests of the development host's web site beyond the proxy: its name server
spoken to as RFC 1035 describes the messages, and the whole path a download
takes on this machine, through a real shadowsocks server that resolves the
site's name with it."""
import http.client
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "origin.py")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def query(name, qtype=1, ident=0x1234, rd=True):
    """A standard query with one question (RFC 1035, 4.1.1 and 4.1.2)."""
    header = struct.pack("!HHHHHH", ident, 0x0100 if rd else 0, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + labels + struct.pack("!HH", qtype, 1)


def ask(port, message, wait=5.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(message, ("127.0.0.1", port))
        return s.recvfrom(4096)[0]


def answer_of(data):
    """(id, rcode, the A records' addresses)."""
    ident, flags, qd, an = struct.unpack("!HHHH", data[:8])
    assert flags & 0x8000, "not an answer"
    i = 12
    for _ in range(qd):
        while data[i] != 0:
            i += 1 + data[i]
        i += 5
    addresses = []
    for _ in range(an):
        if data[i] & 0xC0:
            i += 2
        else:
            while data[i] != 0:
                i += 1 + data[i]
            i += 1
        rtype, _cls, _ttl, length = struct.unpack("!HHIH", data[i:i + 10])
        i += 10
        if rtype == 1:
            addresses.append(socket.inet_ntoa(data[i:i + length]))
        i += length
    return ident, flags & 0xF, addresses


class Origin:
    def __init__(self, *extra):
        self.http_port = free_port(host="127.0.0.2")
        self.dns_port = free_port(socket.SOCK_DGRAM)
        self.proc = subprocess.Popen(
            [PYTHON, SCRIPT, "--http-port", str(self.http_port), "--dns-port", str(self.dns_port),
             "--exit-with-parent", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("Origin "):
            raise RuntimeError("the origin did not start: " + line + self.proc.stdout.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Upstream:
    """A name server that answers every question with 192.0.2.7, or stays silent."""

    def __init__(self, silent=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.asked = []
        self.silent = silent
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            self.asked.append(data)
            if not self.silent:
                end = data.index(b"\0", 12) + 5
                self.sock.sendto(struct.pack("!HHHHHH", struct.unpack("!H", data[:2])[0], 0x8180, 1, 1, 0, 0)
                                 + data[12:end] + struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4)
                                 + socket.inet_aton("192.0.2.7"), peer)

    def close(self):
        self.sock.close()


class Names(unittest.TestCase):
    def setUp(self):
        self.upstream = Upstream()
        self.origin = Origin("--upstream", f"127.0.0.1:{self.upstream.port}")

    def tearDown(self):
        self.origin.close()
        self.upstream.close()

    def test_the_zone_leads_to_the_site_and_other_names_go_upstream(self):
        cases = [
            # name, type, rcode, addresses, asked upstream
            ("download.nimbolane.test", 1, 0, ["127.0.0.2"], False),
            ("nimbolane.test", 1, 0, ["127.0.0.2"], False),
            ("A.B.NimboLane.Test", 1, 0, ["127.0.0.2"], False),
            ("download.nimbolane.test", 28, 0, [], False),  # AAAA: the name is there, with no such record
            ("nimbolane.test.example", 1, 0, ["192.0.2.7"], True),
            ("example.org", 1, 0, ["192.0.2.7"], True),
        ]
        for n, (name, qtype, rcode, addresses, upstream) in enumerate(cases):
            with self.subTest(name=name, qtype=qtype):
                before = len(self.upstream.asked)
                ident, got_rcode, got = answer_of(ask(self.origin.dns_port, query(name, qtype, ident=100 + n)))
                self.assertEqual((ident, got_rcode, got), (100 + n, rcode, addresses))
                self.assertEqual(len(self.upstream.asked) > before, upstream)

    def test_a_forwarded_question_goes_as_it_came(self):
        message = query("example.org", ident=0xBEEF, rd=False)
        ask(self.origin.dns_port, message)
        self.assertEqual(self.upstream.asked[-1], message)

    def test_garbage_gets_format_error_or_nothing_and_the_server_goes_on(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x05ab", ("127.0.0.1", self.origin.dns_port))
            ident, rcode, _ = answer_of(s.recvfrom(4096)[0])
            self.assertEqual((ident, rcode), (7, 1))
            s.sendto(b"\x01", ("127.0.0.1", self.origin.dns_port))
        self.assertEqual(answer_of(ask(self.origin.dns_port, query("nimbolane.test")))[2], ["127.0.0.2"])


class SilentUpstream(unittest.TestCase):
    def test_no_answer_upstream_is_a_server_failure_within_its_bound(self):
        upstream = Upstream(silent=True)
        origin = Origin("--upstream", f"127.0.0.1:{upstream.port}")
        try:
            started = time.monotonic()
            ident, rcode, addresses = answer_of(ask(origin.dns_port, query("example.org", ident=9), wait=10))
            self.assertEqual((ident, rcode, addresses), (9, 2, []))
            self.assertLess(time.monotonic() - started, 8)
            # A question about the zone is answered while the other still waits.
            threading.Thread(target=ask, args=(origin.dns_port, query("example.net"), 10), daemon=True).start()
            self.assertEqual(answer_of(ask(origin.dns_port, query("nimbolane.test"), wait=1))[2], ["127.0.0.2"])
        finally:
            origin.close()
            upstream.close()


class Site(unittest.TestCase):
    def test_sizes(self):
        origin = Origin("--upstream", "127.0.0.1:9")
        try:
            for path, status, length in [("/1MB", 200, 1 << 20), ("/3MB", 200, 3 << 20), ("/0MB", 404, None),
                                         ("/1025MB", 404, None), ("/x", 404, None), ("/", 200, None)]:
                with self.subTest(path=path):
                    c = http.client.HTTPConnection("127.0.0.2", origin.http_port, timeout=30)
                    c.request("GET", path)
                    r = c.getresponse()
                    body = r.read()
                    c.close()
                    self.assertEqual(r.status, status)
                    if length is not None:
                        self.assertEqual(len(body), length)
                        self.assertEqual(int(r.getheader("Content-Length")), length)
            self.assertIn(b"download.nimbolane.test", body)
        finally:
            origin.close()


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("ss-local"), "shadowsocks-libev is not installed")
class ThroughShadowsocks(unittest.TestCase):
    def test_a_download_by_the_sites_name_through_a_real_server(self):
        origin = Origin("--upstream", "127.0.0.1:9")
        procs = []
        try:
            server_port, local_port = free_port(), free_port()
            common = ["-k", "origin-test-secret", "-m", "chacha20-ietf-poly1305"]
            procs.append(subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(server_port), *common,
                                           "-d", f"127.0.0.1:{origin.dns_port}"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            procs.append(subprocess.Popen(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1",
                                           "-l", str(local_port), *common],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", local_port), 1).close()
                    socket.create_connection(("127.0.0.1", server_port), 1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            # SOCKS5 (RFC 1928) with the name, not an address: the server resolves it.
            s = socket.create_connection(("127.0.0.1", local_port), 30)
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")
            name = b"download.nimbolane.test"
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", origin.http_port))
            head = s.recv(10)
            self.assertEqual(head[:2], b"\x05\x00", head)
            s.sendall(b"GET /2MB HTTP/1.1\r\nHost: download.nimbolane.test\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(1 << 16):
                data += chunk
            s.close()
            header, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(header.startswith(b"HTTP/1.1 200"), header[:40])
            self.assertEqual(len(body), 2 << 20)
        finally:
            for p in procs:
                p.kill()
                p.wait(10)
            origin.close()


if __name__ == "__main__":
    unittest.main()
