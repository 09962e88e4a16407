"""Tests of the service stand-in: each case starts the real server as its own
process on a free loopback port and talks HTTP to it."""
import base64
import gzip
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
        self.closed = False
        self.proc = subprocess.Popen(
            [PYTHON, SCRIPT, "--state", self.dir, "--port", "0", "--exit-with-parent", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.console = []
        threading.Thread(target=self._drain, daemon=True).start()
        # Generous: on a machine busy with builds an interpreter can take long to start.
        deadline = time.monotonic() + 120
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
        if self.closed:
            return ""
        self.closed = True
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

    def request(self, method, path, body=None, headers=(), timeout=60):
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
        self.s.control("settings", {"auth_lifetime": 1})
        init = self.s.post(API + "/app/auth/init", {"device_info": None}).data
        self.assertIn("A Nimbolane app on this computer", self.s.get(urllib.parse.urlsplit(init["auth_url"]).path)
                      .body.decode())
        deadline = time.monotonic() + 60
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


def raw_exchange(port, request: bytes, timeout=60):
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
            ({"fault": "402", "body": "message_not_text", "text": "No"}, 402,
             b'{"status":"error","message":402,"error":"No"}'),
            ({"fault": "402", "body": "json"}, 402, b'{"status":"error","data":null}'),
            ({"fault": "500", "body": "empty"}, 500, b""),
            ({"fault": "status", "status": 503, "raw": "down for a while"}, 503, b"down for a while"),
            # An ordinary, finished body where an event stream was asked for.
            ({"fault": "status", "status": 200, "raw": "data: x\n\n"}, 200, b"data: x\n\n"),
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

    def test_gzip_compresses_the_real_answer(self):
        whole = self.s.get(self.me, token=self.token).body
        self.fault(fault="gzip")
        a = self.s.get(self.me, token=self.token)
        self.assertEqual(dict(a.headers)["Content-Encoding"], "gzip")
        self.assertEqual(gzip.decompress(a.body), whole)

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
        t.join(60)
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



class Billing(Case):
    def setUp(self):
        super().setUp()
        self.token = self.s.sign_in("buyer@example.test")

    def test_promo_codes_validate_with_a_discount_or_are_refused(self):
        cases = [
            ({"code": "WELCOME20", "plan": "basic", "months": 3, "unit": "month"}, 200, (810, 648, 20)),
            ({"code": "welcome20", "plan": "premium", "months": 1, "unit": "day"}, 200, (50, 40, 20)),
            ({"code": "WELCOME20", "plan": "ultimate"}, 200, (800, 640, 20)),
            ({"code": "EXPIRED", "plan": "basic", "months": 1, "unit": "month"}, 400, "Promo code has expired"),
            ({"code": "NOSUCH", "plan": "basic"}, 400, "Invalid promo code"),
            ({"code": "", "plan": "basic"}, 400, "Invalid promo code"),
            ({"code": "WELCOME20", "plan": "gold"}, 400, "Unknown plan"),
            ({"code": "WELCOME20", "plan": "basic", "months": 2, "unit": "month"}, 400, "Unknown period"),
        ]
        for body, status, want in cases:
            with self.subTest(body=body):
                a = self.s.post(API + "/payments/promo/validate", body, token=self.token)
                self.assertEqual(a.status, status)
                if status == 200:
                    d = a.data
                    self.assertEqual((d["original_price"], d["final_price"], d["discount_percent"]), want)
                else:
                    self.assertEqual(a.json(), {"status": "error", "message": want})

    def subscription(self):
        return self.s.get(API + "/account/subscription", token=self.token).data

    def test_paying_on_the_payment_page_makes_the_subscription_active(self):
        before = self.subscription()
        self.assertEqual(before, {"is_active": False, "days_left": 0, "expires": None, "key": None, "plan": None})
        a = self.s.post("/api/payment/create", {"is_reccurent": True, "months": 3, "plan": "premium",
                                                "promo_code": "WELCOME20", "unit": "month"}, token=self.token)
        self.assertEqual(a.status, 200)
        url = a.data["payment_url"]
        self.assertTrue(url.startswith(self.s.origin + "/pay/"))
        page = self.s.get(urllib.parse.urlsplit(url).path).body.decode()
        self.assertIn(">Pay</button>", page)
        self.assertIn("1080", page)  # 1350 less 20 %
        self.assertFalse(self.subscription()["is_active"], "active before paying")

        self.s.form(url + "/confirm")
        sub = self.subscription()
        self.assertTrue(sub["is_active"])
        self.assertEqual((sub["plan"], sub["days_left"]), ("premium", 90))
        self.assertTrue(sub["key"].startswith(self.s.origin + "/sub/"))
        me = self.s.get(API + "/account/me", token=self.token).data
        self.assertEqual((me["subscription_plan"], me["subscription_expires"]), ("premium", sub["expires"]))
        renew = self.s.get(API + "/subscription/auto-renew", token=self.token).data
        self.assertEqual({k: renew[k] for k in ("has_payment_method", "payment_method_last4", "auto_renew",
                                                 "auto_renew_months", "auto_renew_plan")},
                         {"has_payment_method": True, "payment_method_last4": "4242", "auto_renew": True,
                          "auto_renew_months": 3, "auto_renew_plan": "premium"})
        self.assertIsNotNone(renew["next_renewal"])
        self.assertIn("last_attempt", renew)
        # A second press of Pay charges nothing more.
        self.s.form(url + "/confirm")
        self.assertEqual(self.subscription()["expires"], sub["expires"])

    def test_a_one_day_payment_never_saves_the_card_and_a_cancelled_one_changes_nothing(self):
        url = self.s.post("/api/payment/create", {"is_reccurent": True, "months": 1, "plan": "basic", "unit": "day"},
                          token=self.token).data["payment_url"]
        cancelled = self.s.post("/api/payment/create", {"is_reccurent": False, "months": 12, "plan": "basic",
                                                        "unit": "month"}, token=self.token).data["payment_url"]
        self.s.form(cancelled + "/cancel")
        self.assertFalse(self.subscription()["is_active"])
        self.s.form(url + "/confirm")
        self.assertEqual(self.subscription()["days_left"], 1)
        self.assertFalse(self.s.get(API + "/subscription/auto-renew", token=self.token).data["has_payment_method"])
        self.assertIn("cancelled", self.s.get(urllib.parse.urlsplit(cancelled).path).body.decode())

    def test_payment_creation_refuses_what_it_cannot_sell(self):
        for body, message in [({"plan": "gold", "is_reccurent": False}, "Unknown plan"),
                              ({"plan": "basic", "months": 5, "unit": "month", "is_reccurent": False},
                               "Unknown period"),
                              ({"plan": "basic", "is_reccurent": False, "promo_code": "EXPIRED"},
                               "Promo code has expired")]:
            with self.subTest(body=body):
                a = self.s.post("/api/payment/create", body, token=self.token)
                self.assertEqual((a.status, a.json()["message"]), (400, message))

    def test_auto_renew_set_and_card_unlinking(self):
        path = API + "/subscription/auto-renew"
        refused = self.s.post(path, {"enable": True}, token=self.token)
        self.assertEqual((refused.status, refused.json()["message"]), (400, "No payment method linked"))
        url = self.s.post("/api/payment/create", {"is_reccurent": True, "months": 1, "plan": "basic",
                                                  "unit": "month"}, token=self.token).data["payment_url"]
        self.s.form(url + "/confirm")

        off = self.s.post(path, {"enable": False}, token=self.token)
        self.assertEqual(off.json()["message"], "Auto-renewal disabled")
        self.assertFalse(self.s.get(path, token=self.token).data["auto_renew"])
        on = self.s.post(path, {"enable": True, "months": 12}, token=self.token)
        self.assertEqual(on.json()["message"], "Auto-renewal enabled")
        self.assertEqual(self.s.get(path, token=self.token).data["auto_renew_months"], 12)

        unlink = API + "/subscription/unlink-card"
        self.assertEqual(self.s.post(unlink, b'{"x":1}', token=self.token).status, 400)
        done = self.s.post(unlink, b"{}", token=self.token)
        self.assertEqual((done.status, done.json()["message"]), (200, "Card unlinked"))
        status = self.s.get(path, token=self.token).data
        self.assertEqual((status["has_payment_method"], status["auto_renew"], status["payment_method_last4"]),
                         (False, False, None))
        again = self.s.post(unlink, b"{}", token=self.token)
        self.assertEqual((again.status, again.json()["message"]), (400, "No card linked"))


class Account(Case):
    args = ("--ss-port", "18999", "--ss-password", "pass word", "--link", "vless://id@127.0.0.1:1#extra")

    def setUp(self):
        super().setUp()
        self.token = self.s.sign_in("acct@example.test")

    def test_trial_once_and_the_subscription_it_serves(self):
        a = self.s.post(API + "/subscription/trial", token=self.token)
        self.assertEqual(a.status, 200)
        key, expires = a.data["key"], a.data["expires"]
        sub = self.s.get(API + "/account/subscription", token=self.token).data
        self.assertEqual((sub["key"], sub["expires"], sub["is_active"], sub["days_left"]), (key, expires, True, 3))
        again = self.s.post(API + "/subscription/trial", token=self.token)
        self.assertEqual(again.status, 400)

        body = self.s.get(urllib.parse.urlsplit(key).path)
        self.assertEqual(body.status, 200)
        links = base64.b64decode(body.body).decode().split("\n")
        userinfo = base64.urlsafe_b64encode(b"chacha20-ietf-poly1305:pass word").decode().rstrip("=")
        self.assertEqual(links[0].split("#")[0], f"ss://{userinfo}@127.0.0.1:18999")
        self.assertEqual(links[1], "vless://id@127.0.0.1:1#extra")
        self.assertEqual(self.s.get("/sub/not-a-key").status, 404)

        # Once it has run out, the address serves the placeholder the program recognises.
        self.s.control("subscription", {"email": "acct@example.test", "seconds": -1})
        self.assertFalse(self.s.get(API + "/account/subscription", token=self.token).data["is_active"])
        self.assertTrue(self.s.get(urllib.parse.urlsplit(key).path).body.startswith(b"dmxlc3M6Ly8wMDAwMDAwMC0wMDAw"))

    def test_magic_link_is_a_page_of_the_stand_in_used_once(self):
        url = self.s.post(API + "/account/magic-link", token=self.token).data["url"]
        self.assertTrue(url.startswith(self.s.origin + "/magic/"))
        first = self.s.get(urllib.parse.urlsplit(url).path)
        self.assertEqual(first.status, 200)
        self.assertIn("acct@example.test", first.body.decode())
        self.assertEqual(self.s.get(urllib.parse.urlsplit(url).path).status, 410)

    def test_accounts_and_tokens_survive_a_restart(self):
        folder = self.s.dir
        self.s.proc.kill()
        self.s.proc.wait(10)
        os.remove(os.path.join(folder, "port"))
        again = subprocess.Popen([PYTHON, SCRIPT, "--state", folder, "--exit-with-parent"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(folder, "port")) and time.monotonic() < deadline:
                time.sleep(0.02)
            with open(os.path.join(folder, "port")) as f:
                self.s.port = int(f.read())
            self.assertEqual(self.s.get(API + "/account/me", token=self.token).data["email"], "acct@example.test")
        finally:
            again.kill()
            again.wait(10)

    def test_the_update_check_finds_no_update(self):
        a = self.s.get(API + "/update/check?target=windows&arch=x86_64&current_version=0.6.7")
        self.assertEqual((a.status, a.body), (204, b""))

    def test_push_token_registration(self):
        body = '{"token":"push\\"1","platform":"windows","hwid":"h"}'
        self.assertEqual(self.s.post(API + "/account/fcm-token", body, token=self.token).status, 200)
        self.assertEqual(self.s.post(API + "/account/fcm-token", "{}", token=self.token).status, 400)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("ss-local"), "shadowsocks-libev missing")
class ServedLinkWorks(unittest.TestCase):
    """The subscription's shadowsocks link, taken apart as a client would, reaches
    a real ss-server started from the same configuration file."""

    def test_a_request_through_the_served_link_reaches_the_stand_in(self):
        folder = tempfile.mkdtemp(prefix="standin-ss-")
        procs = []
        try:
            conf = os.path.join(folder, "ss.json")
            with open(conf, "w") as f:
                json.dump({"server": "127.0.0.1", "server_port": free_port(), "password": "p@ss:w/rd",
                           "method": "chacha20-ietf-poly1305"}, f)
            server = subprocess.Popen(["ss-server", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(server)
            s = StandIn("--ss-config", conf)
            self.addCleanup(s.close)
            token = s.sign_in()
            key = s.post(API + "/subscription/trial", token=token).data["key"]
            link = base64.b64decode(s.get(urllib.parse.urlsplit(key).path).body).decode().split("\n")[0]
            m = re.fullmatch(r"ss://([A-Za-z0-9_-]+)@([0-9.]+):([0-9]+)#.*", link)
            self.assertIsNotNone(m, link)
            method, password = base64.urlsafe_b64decode(m.group(1) + "=" * (-len(m.group(1)) % 4)).decode().split(":", 1)
            local = free_port()
            client = subprocess.Popen(["ss-local", "-s", m.group(2), "-p", m.group(3), "-l", str(local),
                                       "-k", password, "-m", method, "-b", "127.0.0.1"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(client)
            wait_listening(int(m.group(3)), server)
            wait_listening(local, client)
            # SOCKS5 by hand: no authentication, CONNECT to the stand-in.
            with socket.create_connection(("127.0.0.1", local), timeout=60) as c:
                c.sendall(b"\x05\x01\x00")
                self.assertEqual(c.recv(2), b"\x05\x00")
                c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + s.port.to_bytes(2, "big"))
                self.assertEqual(c.recv(10)[:2], b"\x05\x00")
                c.sendall(b"GET /_control/health HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while chunk := c.recv(4096):
                    got += chunk
            self.assertIn(b'"service":"nimbolane-standin"', got)
            self.assertEqual(s.close(), "")
        finally:
            for p in procs:
                p.kill()
                p.wait(10)
            shutil.rmtree(folder, ignore_errors=True)


class EmailAndTelegram(Case):
    def code_for(self, email):
        return [m["code"] for m in self.s.control("mail") if m["to"] == email][-1]

    def test_register_verify_with_the_mailed_code_then_log_in(self):
        a = self.s.post(API + "/auth/register", {"email": "mail@example.test", "password": "secret1",
                                                 "referral_code": ""})
        self.assertEqual(a.status, 200)
        code = self.code_for("mail@example.test")
        self.assertRegex(code, r"^[0-9]{6}$")
        deadline = time.monotonic() + 60
        while not any(code in line for line in self.s.console) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any(code in line and "mail@example.test" in line for line in self.s.console),
                        "the code is not on the console")
        self.assertEqual(self.s.post(API + "/auth/login", {"email": "mail@example.test",
                                                           "password": "secret1"}).status, 403)
        wrong = "000000" if code != "000000" else "111111"
        self.assertEqual(self.s.post(API + "/auth/verify", {"code": wrong, "email": "mail@example.test"}).status, 400)
        self.s.post(API + "/auth/resend-code", {"email": "mail@example.test"})
        newer = self.code_for("mail@example.test")
        done = self.s.post(API + "/auth/verify", {"code": newer, "email": "mail@example.test"})
        self.assertEqual(done.status, 200)
        self.assertEqual(done.data["user"]["email"], "mail@example.test")
        self.assertEqual(self.s.get(API + "/account/me", token=done.data["token"]).status, 200)
        login = self.s.post(API + "/auth/login", {"email": "mail@example.test", "password": "secret1"})
        self.assertEqual(login.status, 200)
        self.assertNotEqual(login.data["token"], done.data["token"])
        self.assertEqual(self.s.post(API + "/auth/login", {"email": "mail@example.test",
                                                           "password": "nope"}).status, 401)
        # The password is not kept as it was given.
        with open(os.path.join(self.s.dir, "state.json")) as f:
            self.assertNotIn("secret1", f.read())

    def test_telegram_sign_in_link_status_and_disconnect(self):
        init = self.s.post(API + "/auth/telegram/init").data
        check = API + "/auth/telegram/check?token=" + init["token"]
        self.assertEqual(self.s.get(check).data["status"], "pending")
        self.s.form(init["bot_url"] + "/confirm", {"username": "tg_user"})
        done = self.s.get(check).data
        self.assertEqual(done["status"], "confirmed")
        token = done["token"]
        self.assertTrue(done["user"]["telegram_connected"])
        status = API + "/telegram/status"
        self.assertEqual(self.s.get(status, token=token).data, {"connected": True, "username": "tg_user"})
        off = self.s.request("POST", API + "/telegram/disconnect", headers=[("Authorization", "Bearer " + token)])
        self.assertEqual(off.status, 200)
        self.assertEqual(self.s.get(status, token=token).data["connected"], False)
        again = self.s.request("POST", API + "/telegram/disconnect", headers=[("Authorization", "Bearer " + token)])
        self.assertEqual(again.status, 400)

        link = self.s.request("POST", API + "/telegram/link-code", headers=[("Authorization", "Bearer " + token)])
        self.assertRegex(link.data["code"], r"^[0-9]{6}$")
        self.s.form(link.data["bot_url"] + "/confirm", {"username": "other"})
        self.assertEqual(self.s.get(status, token=token).data, {"connected": True, "username": "other"})
        self.assertEqual(self.s.get(API + "/auth/telegram/check?token=unknown").status, 404)


class SSEReader:
    def __init__(self, port, token, timeout=60):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.request("GET", API + "/notifications/stream",
                          headers={"Authorization": "Bearer " + token, "Accept": "text/event-stream"})
        # The connection lets go of its socket once the answer says it closes.
        sock = self.conn.sock
        self.resp = self.conn.getresponse()
        sock.settimeout(timeout)

    def event(self):
        """The data of the next event (its data lines joined), or None when the stream ends."""
        data = []
        while True:
            line = self.resp.fp.readline()
            if not line:
                return None
            line = line.rstrip(b"\r\n").decode()
            if line.startswith("data:"):
                data.append(line[5:].lstrip())
            elif line == "" and data:
                return "\n".join(data)

    def close(self):
        self.conn.close()


class Notifications(Case):
    args = ("--sse-interval", "1")

    def setUp(self):
        super().setUp()
        self.token = self.s.sign_in("note@example.test")

    def wait_streams(self, n):
        deadline = time.monotonic() + 60
        while self.s.control("state")["streams"] != n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.s.control("state")["streams"], n)

    def test_events_on_demand_in_order_then_latest_and_close(self):
        self.s.control("settings", {"sse_interval": 0})
        self.assertIsNone(self.s.get(API + "/notifications/latest", token=self.token).json()["data"])
        r = SSEReader(self.s.port, self.token)
        try:
            self.assertEqual(r.resp.status, 200)
            self.assertEqual(r.resp.getheader("Content-Type"), "text/event-stream")
            self.wait_streams(1)
            for i in range(5):
                self.s.control("notify", {"title": f"T{i}", "body": f"B{i}", "id": i + 100})
            got = [json.loads(r.event()) for _ in range(5)]
            self.assertEqual([(g["id"], g["title"], g["body"]) for g in got],
                             [(i + 100, f"T{i}", f"B{i}") for i in range(5)])
            latest = self.s.get(API + "/notifications/latest", token=self.token).data
            self.assertEqual((latest["id"], latest["title"]), (104, "T4"))
            self.s.control("notify", {"raw": ": comment\ndata: a\r\ndata:b\n\n"})
            self.assertEqual(r.event(), "a\nb")
            self.s.control("notify", {"title": "last", "body": "", "close": True})
            self.assertEqual(json.loads(r.event())["title"], "last")
            self.assertIsNone(r.event())
        finally:
            r.close()

    def test_timed_events_arrive_on_their_own(self):
        r = SSEReader(self.s.port, self.token)
        try:
            first, second = json.loads(r.event()), json.loads(r.event())
            self.assertLess(first["id"], second["id"])
            self.assertEqual(first["title"], "Service news")
        finally:
            r.close()

    def test_a_notice_for_one_account_reaches_only_its_streams(self):
        self.s.control("settings", {"sse_interval": 0})
        other = self.s.sign_in("other@example.test")
        mine, theirs = SSEReader(self.s.port, self.token), SSEReader(self.s.port, other, timeout=1.5)
        try:
            self.wait_streams(2)
            self.s.control("notify", {"title": "for you", "body": "x", "email": "note@example.test"})
            self.assertEqual(json.loads(mine.event())["title"], "for you")
            with self.assertRaises(socket.timeout):
                theirs.event()
        finally:
            mine.close()
            theirs.close()


def multipart(boundary, parts):
    out = b""
    for p in parts:
        out += b"--" + boundary + b"\r\n"
        if "filename" in p:
            out += (f'Content-Disposition: form-data; name="{p["name"]}"; filename="{p["filename"]}"\r\n'
                    f'Content-Type: {p["type"]}\r\n\r\n').encode()
        else:
            out += f'Content-Disposition: form-data; name="{p["name"]}"\r\n\r\n'.encode()
        out += p["data"] + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


class Uploads(Case):
    args = ("--operator-delay", "0.2")
    boundary = b"----WebKitFormBoundary1797430000000000000"

    def send(self, path, body, token=None, boundary=None):
        headers = [("Content-Type", "multipart/form-data; boundary=" + (boundary or self.boundary).decode()),
                   ("User-Agent", "Nimbolane/1.0")]
        if token:
            headers.append(("Authorization", "Bearer " + token))
        return self.s.request("POST", path, body=body, headers=headers)

    def meta(self, name):
        with open(os.path.join(self.s.dir, "uploads", name, "meta.json")) as f:
            return json.load(f)

    def test_feedback_files_are_kept_byte_for_byte(self):
        # Bytes that a careless parser trips over: CR LF, a near-boundary, NUL, high bytes.
        data = bytes(range(256)) + b"\r\n--" + self.boundary[:-1] + b"\r\n\r\n" + os.urandom(70000) + b"\r\n"
        body = multipart(self.boundary, [
            {"name": "message", "data": "héllo\r\nworld".encode()},
            {"name": "subject", "data": b"Bug"},
            {"name": "attachment", "filename": "../../etc/report.LOG", "type": "text/plain", "data": data},
        ])
        a = self.send(API + "/feedback", body)
        self.assertEqual(a.status, 200, a.body)
        folder = a.data["id"]
        meta = self.meta(folder)
        self.assertEqual([(p["name"], p["filename"]) for p in meta["parts"]],
                         [("message", None), ("subject", None), ("attachment", "../../etc/report.LOG")])
        self.assertEqual(meta["parts"][0]["value"], "héllo\r\nworld")
        stored = os.path.join(self.s.dir, "uploads", folder, meta["parts"][2]["stored"])
        self.assertEqual(os.path.dirname(stored), os.path.join(self.s.dir, "uploads", folder))
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(meta["parts"][2]["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(bytes.fromhex(self.s.control("requests")[-1]["body_hex"]), body)

    def test_feedback_token_is_optional_but_checked_when_given(self):
        body = multipart(self.boundary, [{"name": "message", "data": b""}])
        self.assertEqual(self.send(API + "/feedback", body).status, 200)
        self.assertEqual(self.send(API + "/feedback", body, token="wrong").status, 401)
        self.assertEqual(self.send(API + "/feedback", body, token=self.s.sign_in()).status, 200)

    def test_malformed_or_oversized_bodies_are_refused(self):
        good = multipart(self.boundary, [{"name": "message", "data": b"x"}])
        cases = [good[:-2], good[:-4] + b"\r\n", good.replace(b"--" + self.boundary + b"\r\n", b"", 1),
                 good + b"trailing", good.replace(b'name="message"', b"nameless"),
                 good.replace(b"\r\n\r\n", b"\r\n", 1), b""]
        for body in cases:
            with self.subTest(body=body):
                a = self.send(API + "/feedback", body)
                self.assertEqual(a.status, 400)
                self.assertTrue(a.json()["message"].startswith("Malformed multipart body") or
                                a.json()["message"] == "message is required")
        self.assertEqual(self.send(API + "/feedback", good, boundary=b"x" * 71).status, 400)
        # Announced too large: refused before a byte of it is read.
        out, _ = raw_exchange(self.s.port, (
            f"POST {API}/feedback HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {64 * 1024 * 1024}\r\n\r\n").encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 413 "), out[:40])

    def test_support_chat_messages_attachments_and_the_operator(self):
        sid = "0123456789abcdef0123456789abcdef"
        sent = self.s.request("POST", "/api/support/message", body={"page_url": "app://support", "session_id": sid,
                                                                    "text": 'say "hi"\n'},
                              headers=[("Content-Type", "application/json")])
        self.assertEqual(sent.status, 200)
        mid = sent.data["message_id"]
        first = self.s.get(f"/api/support/poll?session_id={sid}&after=0").data["messages"]
        self.assertEqual([(m["id"], m["sender"], m["text"]) for m in first], [(mid, "user", 'say "hi"\n')])
        deadline = time.monotonic() + 60
        answer = []
        while not answer and time.monotonic() < deadline:
            time.sleep(0.1)
            answer = self.s.get(f"/api/support/poll?session_id={sid}&after={mid}").data["messages"]
        self.assertEqual([m["sender"] for m in answer], ["operator"])
        self.assertGreater(answer[0]["id"], mid)
        for key in ("id", "sender", "text", "created_at", "image_url"):
            self.assertIn(key, answer[0])

        png = b"\x89PNG\r\n\x1a\n" + os.urandom(3000)
        body = multipart(self.boundary, [{"name": "session_id", "data": sid.encode()},
                                         {"name": "page_url", "data": b"app://support"},
                                         {"name": "file", "filename": "shot.png", "type": "image/png", "data": png}])
        a = self.send("/api/support/attachment", body)
        self.assertEqual(a.status, 200, a.body)
        image = a.data["image_url"]
        self.assertTrue(image.startswith("/api/support/files/"))
        got = self.s.get(image)
        self.assertEqual((got.body, dict(got.headers)["Content-Type"]), (png, "image/png"))
        msgs = self.s.get(f"/api/support/poll?session_id={sid}&after=0").data["messages"]
        self.assertIn((a.data["message_id"], "📎 shot.png", image), [(m["id"], m["text"], m["image_url"]) for m in msgs])

        reply = self.s.control("support/reply", {"session_id": sid, "text": "from the operator"})
        later = self.s.get(f"/api/support/poll?session_id={sid}&after={a.data['message_id']}").data["messages"]
        self.assertIn((reply["id"], "operator", "from the operator"), [(m["id"], m["sender"], m["text"]) for m in later])
        self.assertEqual(self.s.get("/api/support/poll?session_id=other&after=0").data["messages"], [])
        self.assertEqual(self.s.get(f"/api/support/poll?session_id={sid}&after=x").status, 400)


class Analytics(Case):
    EVENT = {"event": "connection_started", "properties": {"protocol": "shadowsocks", "tun_mode": False},
             "distinct_id": "d1"}

    def test_every_encoding_the_sdk_uses_is_read_back_in_order(self):
        plain = json.dumps(self.EVENT).encode()
        batch = json.dumps({"batch": [dict(self.EVENT, event="page_viewed"), {"no": "event"}]}).encode()
        listed = json.dumps([dict(self.EVENT, event="app_opened")]).encode()
        b64 = base64.b64encode(json.dumps(dict(self.EVENT, event="$exception")).encode()).decode()
        sends = [
            ("/ingest/e/?ip=0&_=1", plain, "application/json"),
            ("/ingest/batch/?compression=gzip-js", gzip.compress(batch), "text/plain"),
            ("/ingest/i/v0/e/", gzip.compress(listed), "text/plain"),
            ("/ingest/e/?compression=base64", "data=" + urllib.parse.quote(b64), "application/x-www-form-urlencoded"),
        ]
        for path, body, ctype in sends:
            a = self.s.request("POST", path, body=body, headers=[("Content-Type", ctype), ("Origin", "app://localhost")])
            self.assertEqual(a.status, 200, a.body)
            self.assertEqual(dict(a.headers)["Access-Control-Allow-Origin"], "app://localhost")
        got = self.s.control("analytics")
        self.assertEqual([e["event"] for e in got], ["connection_started", "page_viewed", "app_opened", "$exception"])
        self.assertEqual(got[0]["properties"], self.EVENT["properties"])
        self.assertEqual(got[0]["distinct_id"], "d1")
        self.assertEqual([e["event"] for e in self.s.control("analytics?event=page_viewed")], ["page_viewed"])
        # Ingestion is not part of the service's request record.
        self.assertEqual(self.s.control("requests"), [])
        self.s.control("analytics/clear", {})
        self.assertEqual(self.s.control("analytics"), [])

    def test_preflights_flags_and_unreadable_bodies(self):
        a = self.s.request("OPTIONS", "/ingest/e/", headers=[("Origin", "app://localhost"),
                                                             ("Access-Control-Request-Headers", "content-type")])
        self.assertEqual(a.status, 204)
        self.assertEqual(dict(a.headers)["Access-Control-Allow-Headers"], "content-type")
        flags = self.s.request("POST", "/ingest/flags/?v=2", body="{}", headers=[("Content-Type", "application/json")])
        self.assertEqual(flags.json()["featureFlags"], {})
        self.assertEqual(self.s.get("/ingest/array/phc_x/config").status, 200)
        bad = self.s.request("POST", "/ingest/e/?compression=gzip-js", body=b"not gzip at all",
                             headers=[("Content-Type", "text/plain")])
        self.assertEqual(bad.status, 400)
        self.assertEqual(self.s.control("analytics"), [])


class CommandLine(unittest.TestCase):
    def test_help(self):
        out = subprocess.run([PYTHON, SCRIPT, "--help"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0)
        self.assertIn("--state", out.stdout)
        self.assertIn("--auth-lifetime", out.stdout)

    def test_a_taken_port_is_reported(self):
        s = StandIn()
        self.addCleanup(s.close)
        try:
            with tempfile.TemporaryDirectory() as d:
                out = subprocess.run([PYTHON, SCRIPT, "--state", d, "--port", str(s.port)],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 1)
                self.assertIn(f"cannot listen on 127.0.0.1:{s.port}", out.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "port")))
        finally:
            self.assertEqual(s.close(), "")


class Updates(Case):
    CHECK = API + "/update/check?target=windows&arch=x86_64&current_version="

    def test_a_published_update_is_offered_to_older_versions_only_and_its_package_served(self):
        package = os.path.join(self.s.dir, "pkg.tar.gz")
        with open(package, "wb") as f:
            f.write(bytes(range(256)) * 40)
        self.s.control("update", {"version": "0.6.10", "package": package, "signature": "c2ln", "notes": "n"})
        offered = self.s.get(self.CHECK + "0.6.9")
        self.assertEqual(offered.status, 200)
        m = offered.json()
        self.assertEqual((m["version"], m["notes"], m["signature"]), ("0.6.10", "n", "c2ln"))
        self.assertEqual(m["url"], self.s.origin + "/updates/nimbolane-0.6.10.tar.gz")
        for current in ("0.6.10", "0.7", "1.0.0"):
            self.assertEqual(self.s.get(self.CHECK + current).status, 204, current)
        got = self.s.get("/updates/nimbolane-0.6.10.tar.gz")
        self.assertEqual((got.status, got.body), (200, bytes(range(256)) * 40))
        self.assertEqual(self.s.get("/updates/other.tar.gz").status, 404)
        # Withdrawn: no update, no package.
        self.s.control("update", {})
        self.assertEqual(self.s.get(self.CHECK + "0.6.9").status, 204)
        self.assertEqual(self.s.get("/updates/nimbolane-0.6.10.tar.gz").status, 404)

    def test_a_package_cut_short_by_the_fault_switch(self):
        package = os.path.join(self.s.dir, "pkg.tar.gz")
        with open(package, "wb") as f:
            f.write(b"p" * 10000)
        self.s.control("update", {"version": "0.7.0", "package": package, "signature": "s"})
        self.s.control("fault", {"path": "/updates/*", "fault": "close_mid_body"})
        with self.assertRaises(http.client.IncompleteRead):
            self.s.get("/updates/nimbolane-0.7.0.tar.gz")

    def test_bad_publications_are_refused(self):
        for body in ({"version": "seven", "package": "/nonexistent", "signature": "s"},
                     {"version": "1.0", "package": "/nonexistent/file", "signature": "s"},
                     {"version": "1.0", "package": __file__, "signature": "s", "name": "../x"},
                     {"version": "1.0", "package": __file__}):
            a = self.s.request("POST", "/_control/update", body=body)
            self.assertEqual(a.status, 400, body)


if __name__ == "__main__":
    unittest.main()
