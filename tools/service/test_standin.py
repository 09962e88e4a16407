"""Tests of the service stand-in: each case starts the real server as its own
process on a free loopback port and talks HTTP to it."""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "standin.py")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
API = "/api/v1"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def data(self):
        return self.json()["data"]


class StandIn:
    """One stand-in process with its own state folder."""

    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="standin-test-")
        self.proc = subprocess.Popen(
            [PYTHON, SCRIPT, "--state", self.dir, "--port", "0", "--exit-with-parent", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.console = []
        threading.Thread(target=self._drain, daemon=True).start()
        deadline = time.monotonic() + 30
        port_file = os.path.join(self.dir, "port")
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in did not start: " + "".join(self.console))
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        self.origin = f"http://127.0.0.1:{self.port}"

    def _drain(self):
        for line in self.proc.stdout:
            self.console.append(line)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        errors = os.path.join(self.dir, "errors.log")
        text = ""
        if os.path.exists(errors):
            with open(errors) as f:
                text = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)
        return text

    def request(self, method, path, body=None, headers=(), timeout=20):
        """Sends exactly the given headers, in order (plus Host and the length)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            if body is not None:
                if isinstance(body, (dict, list)):
                    body = json.dumps(body).encode()
                elif isinstance(body, str):
                    body = body.encode()
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            return Answer(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def get(self, path, token=None, **kw):
        headers = [("Authorization", "Bearer " + token)] if token is not None else []
        return self.request("GET", path, headers=headers, **kw)

    def post(self, path, body=None, token=None, **kw):
        headers = [("Content-Type", "application/json")]
        if token is not None:
            headers.append(("Authorization", "Bearer " + token))
        return self.request("POST", path, body=body, headers=headers, **kw)

    def form(self, url_or_path, fields=None):
        path = urllib.parse.urlsplit(url_or_path).path
        body = urllib.parse.urlencode(fields or {})
        return self.request("POST", path, body=body,
                            headers=[("Content-Type", "application/x-www-form-urlencoded")])

    def control(self, path, body=None):
        a = self.request("POST" if body is not None else "GET", "/_control/" + path, body=body)
        assert a.status == 200, (a.status, a.body)
        return a.json()

    def sign_in(self, email="user@example.test"):
        init = self.post(API + "/app/auth/init", {"device_info": None}).data
        self.form(init["auth_url"] + "/confirm", {"email": email})
        return self.get(API + "/app/auth/status/" + init["session_id"]).data["token"]


class Case(unittest.TestCase):
    args = ()

    def setUp(self):
        self.s = StandIn(*self.args)

    def tearDown(self):
        errors = self.s.close()
        self.assertEqual(errors, "", "the stand-in logged errors")


class BrowserSignIn(Case):
    args = ("--auth-lifetime", "3")

    def test_pending_until_the_page_is_confirmed_then_confirmed_with_token_and_user(self):
        a = self.s.post(API + "/app/auth/init", {"device_info": "Work laptop <b>"})
        self.assertEqual(a.status, 200)
        init = a.data
        self.assertTrue(init["auth_url"].startswith(self.s.origin + "/"))
        status = API + "/app/auth/status/" + init["session_id"]
        self.assertEqual(self.s.get(status).json(), {"status": "success", "data": {"status": "pending"}})

        page = self.s.get(urllib.parse.urlsplit(init["auth_url"]).path)
        self.assertEqual(page.status, 200)
        text = page.body.decode()
        self.assertIn("Work laptop &lt;b&gt;", text)  # the device text, escaped
        self.assertIn(">Confirm</button>", text)
        self.assertEqual(self.s.get(status).data, {"status": "pending"})

        self.s.form(init["auth_url"] + "/confirm", {"email": "new@example.test"})
        done = self.s.get(status).data
        self.assertEqual(done["status"], "confirmed")
        self.assertEqual(done["user"]["email"], "new@example.test")
        for key in ("id", "created_at", "subscription_plan", "subscription_expires", "referral_code",
                    "referral_bonus_days", "telegram_connected"):
            self.assertIn(key, done["user"])
        me = self.s.get(API + "/account/me", token=done["token"])
        self.assertEqual(me.status, 200)
        self.assertEqual(me.data["email"], "new@example.test")

    def test_a_session_nobody_confirms_expires_and_its_page_refuses(self):
        init = self.s.post(API + "/app/auth/init", {"device_info": None}).data
        self.assertIn("A Nimbolane app on this computer", self.s.get(urllib.parse.urlsplit(init["auth_url"]).path)
                      .body.decode())
        deadline = time.monotonic() + 15
        state = "pending"
        while state == "pending" and time.monotonic() < deadline:
            time.sleep(0.2)
            state = self.s.get(API + "/app/auth/status/" + init["session_id"]).data["status"]
        self.assertEqual(state, "expired")
        self.assertEqual(self.s.form(init["auth_url"] + "/confirm", {"email": "x@example.test"}).status, 410)
        self.assertEqual(self.s.get(API + "/app/auth/status/" + init["session_id"]).data, {"status": "expired"})

    def test_unknown_session_is_not_found(self):
        self.assertEqual(self.s.get(API + "/app/auth/status/nope").status, 404)


class Tokens(Case):
    def test_paths_that_need_a_token_refuse_a_wrong_or_missing_one(self):
        good = self.s.sign_in()
        paths = [("GET", "/account/me"), ("GET", "/account/subscription"), ("POST", "/subscription/trial"),
                 ("POST", "/account/magic-link"), ("GET", "/notifications/latest"),
                 ("GET", "/notifications/stream"), ("POST", "/payments/promo/validate"),
                 ("GET", "/subscription/auto-renew"), ("POST", "/subscription/auto-renew"),
                 ("POST", "/subscription/unlink-card"), ("POST", "/telegram/link-code"),
                 ("GET", "/telegram/status"), ("POST", "/telegram/disconnect"), ("POST", "/account/fcm-token")]
        for method, full in [(m, API + p) for m, p in paths] + [("POST", "/api/payment/create")]:
            for headers in ([], [("Authorization", "Bearer wrong")], [("Authorization", "Bearer ")],
                            [("Authorization", good)]):
                with self.subTest(path=full, headers=headers):
                    a = self.s.request(method, full, body=b"{}" if method == "POST" else None, headers=headers)
                    self.assertEqual(a.status, 401)
                    self.assertEqual(a.json(), {"status": "error", "message": "Unauthorized"})
        self.assertEqual(self.s.get(API + "/account/me", token=good).status, 200)

    def test_plans_need_no_token(self):
        a = self.s.get(API + "/payments/plans")
        self.assertEqual(a.status, 200)
        plans = a.data["plans"]
        self.assertEqual(list(plans), ["basic", "premium", "ultimate"])
        for plan in plans.values():
            self.assertEqual(list(plan["prices"]), ["1d", "1", "3", "12"])
            self.assertTrue({"name", "description", "devices"} <= set(plan))


class Record(Case):
    def test_each_request_is_recorded_with_headers_in_order_and_body_bytes(self):
        body = b'{"b":1,"a":"\xc3\xa9\\u0000"}'
        headers = [("Content-Type", "application/json"), ("Authorization", "Bearer t"),
                   ("User-Agent", "Nimbolane/1.0"), ("X-HWID", "abc"), ("x-lower", "v")]
        self.s.request("POST", API + "/payments/promo/validate?x=1&y", body=body, headers=headers)
        self.s.request("GET", "/nowhere")
        got = self.s.control("requests")
        self.assertEqual([e["seq"] for e in got], [1, 2])
        first = got[0]
        self.assertEqual(first["method"], "POST")
        self.assertEqual(first["target"], API + "/payments/promo/validate?x=1&y")
        self.assertEqual(first["path"], API + "/payments/promo/validate")
        self.assertEqual(first["headers"], [["Host", f"127.0.0.1:{self.s.port}"]] + [list(h) for h in headers] +
                         [["Content-Length", str(len(body))]])
        self.assertEqual(bytes.fromhex(first["body_hex"]), body)
        # The file holds the same entries, one a line.
        with open(os.path.join(self.s.dir, "requests.jsonl")) as f:
            self.assertEqual([json.loads(line) for line in f], got)
        self.assertEqual([e["seq"] for e in self.s.control("requests?after=1")], [2])
        self.assertEqual(len(self.s.control("requests?path=/nowhere")), 1)
        self.s.control("requests/clear", {})
        self.assertEqual(self.s.control("requests"), [])

    def test_control_requests_are_not_recorded(self):
        self.s.control("health")
        self.s.control("faults")
        self.assertEqual(self.s.control("requests"), [])


def raw_exchange(port, request: bytes, timeout=10):
    """Sends bytes and reads until the server closes: (bytes, seconds taken)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(request)
        out = b""
        while True:
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                return out, None
            if not chunk:
                return out, time.monotonic() - start
            out += chunk


class Faults(Case):
    def setUp(self):
        super().setUp()
        self.token = self.s.sign_in()
        self.me = API + "/account/me"

    def fault(self, **spec):
        self.s.control("fault", dict(path=self.me, **spec))

    def get_me(self):
        return f"GET {self.me} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n\r\n".encode()

    def test_status_faults_with_each_body_kind(self):
        cases = [
            ({"fault": "401"}, 401, b'{"status":"error","message":"Unauthorized"}'),
            ({"fault": "402"}, 402, b'{"status":"error","message":"Payment required"}'),
            ({"fault": "500", "body": "text"}, 500, b"Internal server error"),
            ({"fault": "402", "body": "error", "text": "Card declined"}, 402, b'{"status":"error","error":"Card declined"}'),
            ({"fault": "402", "body": "message_empty_error", "text": "No"}, 402,
             b'{"status":"error","message":"","error":"No"}'),
            ({"fault": "500", "body": "empty"}, 500, b""),
            ({"fault": "status", "status": 503, "raw": "down for a while"}, 503, b"down for a while"),
        ]
        for spec, status, body in cases:
            with self.subTest(spec=spec):
                self.fault(**spec)
                a = self.s.get(self.me, token=self.token)
                self.assertEqual((a.status, a.body), (status, body))
        self.s.control("faults/clear", {})
        self.assertEqual(self.s.get(self.me, token=self.token).status, 200)

    def test_malformed_json_is_a_200_whose_body_does_not_parse(self):
        self.fault(fault="malformed_json")
        a = self.s.get(self.me, token=self.token)
        self.assertEqual(a.status, 200)
        with self.assertRaises(ValueError):
            a.json()

    def test_times_limits_a_fault_to_the_next_requests(self):
        self.fault(fault="500", times=2)
        self.assertEqual([self.s.get(self.me, token=self.token).status for _ in range(3)], [500, 500, 200])

    def test_prefix_paths_and_methods(self):
        self.s.control("fault", {"path": API + "/app/auth/status/*", "fault": "500"})
        self.s.control("fault", {"path": API + "/subscription/auto-renew", "method": "POST", "fault": "402"})
        self.assertEqual(self.s.get(API + "/app/auth/status/anything").status, 500)
        self.assertEqual(self.s.get(API + "/subscription/auto-renew", token=self.token).status, 200)
        self.assertEqual(self.s.post(API + "/subscription/auto-renew", {"enable": False}, token=self.token).status, 402)

    def test_close_ends_the_connection_without_an_answer(self):
        self.fault(fault="close")
        out, took = raw_exchange(self.s.port, self.get_me())
        self.assertEqual(out, b"")
        self.assertIsNotNone(took)

    def test_close_mid_body_announces_the_whole_body_and_sends_half(self):
        whole = self.s.get(self.me, token=self.token).body
        self.fault(fault="close_mid_body")
        out, _ = raw_exchange(self.s.port, self.get_me())
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(f"Content-Length: {len(whole)}".encode(), head)
        self.assertEqual(body, whole[: len(whole) // 2])
        with self.assertRaises(http.client.IncompleteRead):
            self.s.get(self.me, token=self.token)

    def test_slow_body_sends_the_real_body_in_pieces(self):
        whole = self.s.get(self.me, token=self.token).body
        self.fault(fault="slow_body", chunk=max(1, len(whole) // 4), interval=0.25)
        start = time.monotonic()
        a = self.s.get(self.me, token=self.token)
        self.assertEqual(a.body, whole)
        self.assertGreaterEqual(time.monotonic() - start, 0.7)

    def test_stall_answers_nothing_until_cleared(self):
        self.fault(fault="stall")
        result = {}

        def call():
            result["out"] = raw_exchange(self.s.port, self.get_me(), timeout=60)

        t = threading.Thread(target=call)
        t.start()
        t.join(1.0)
        self.assertTrue(t.is_alive(), "a stalled request was answered")
        # Other paths still answer while one stalls.
        self.assertEqual(self.s.get(API + "/payments/plans").status, 200)
        self.s.control("faults/clear", {})
        t.join(20)
        self.assertFalse(t.is_alive())
        self.assertEqual(result["out"][0], b"")

    def test_stall_for_some_seconds(self):
        self.fault(fault="stall", seconds=0.5)
        out, took = raw_exchange(self.s.port, self.get_me())
        self.assertEqual(out, b"")
        self.assertGreaterEqual(took, 0.5)

    def test_refuses_unknown_faults(self):
        a = self.s.request("POST", "/_control/fault", body={"path": self.me, "fault": "explode"})
        self.assertEqual(a.status, 400)
        self.assertEqual(self.s.control("faults"), [])


if __name__ == "__main__":
    unittest.main()
