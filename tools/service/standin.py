#!/usr/bin/env python3
"""Stand-in of the Nimbolane service on loopback, for this machine and its tests.

    standin.py --state DIR [--port N] [options]      (--help lists them all)

A real HTTP server (standard library only) that answers the paths the program
calls under its three service addresses, keeps its accounts in DIR and
records every request it gets. Port 0 picks a free port; once the server
accepts connections it writes the port number to DIR/port (written whole, by
rename), so tests can run several stand-ins side by side.

Answers are the service's envelope: {"status": "success" | "error", "data":
..., "message": ...}, compact JSON in UTF-8. A wrong or missing bearer token on
a path that needs one gets 401 {"status":"error","message":"Unauthorized"}.

Service paths (under /api/v1 unless said otherwise; A = needs the bearer token)
  POST /auth/register {email,password,referral_code?}   the code is "mailed":
  POST /auth/resend-code {email}                        printed on stdout and
  POST /auth/verify {code,email} -> token, user          kept in /_control/mail
  POST /auth/login {email,password} -> token, user
  POST /app/auth/init {device_info} -> session_id, auth_url (a page of ours)
  GET  /app/auth/status/ID -> status "pending" | "confirmed" (+ token, user) |
       "expired"; sessions live --auth-lifetime seconds
  POST /auth/telegram/init -> token, bot_url (a page of ours)
  GET  /auth/telegram/check?token=T -> status (+ token, user when confirmed)
  A POST /telegram/link-code -> code, bot_url;  A GET /telegram/status ->
  connected, username;  A POST /telegram/disconnect
  A GET /account/me -> the user record
  A GET /account/subscription -> days_left, expires, is_active, key, plan
    (key: the address of /sub/SECRET here; its body is Base64 of share links
    of servers that run on this machine, a placeholder once expired)
  A POST /subscription/trial -> key, expires (once per account)
  A POST /account/magic-link -> url (a page of ours, single use)
  A GET /notifications/latest -> the newest item, or null
  A GET /notifications/stream -> text/event-stream: an event every
    --sse-interval seconds and whenever /_control/notify says so
  A POST /account/fcm-token
  GET /payments/plans -> plans {basic, premium, ultimate}: name, description,
    devices, prices {"1d","1","3","12"}
  A POST /payments/promo/validate {code,plan,months?,unit?} -> final_price,
    original_price, discount_percent; a refused code gets 400
  A POST /api/payment/create {plan,months?,unit?,is_reccurent,promo_code?} ->
    payment_url (a page of ours whose Pay button activates the subscription)
  A GET|POST /subscription/auto-renew, A POST /subscription/unlink-card
  POST /feedback (multipart; token optional)
  POST /api/support/message {page_url,session_id,text} -> message_id
  GET  /api/support/poll?session_id=S&after=N -> messages after N
  POST /api/support/attachment (multipart: session_id, page_url, caption?, file)
  GET  /api/support/files/ID (an uploaded file)
  GET  /update/check?target=..&arch=..&current_version=.. -> 204: no update,
       or the update published through /_control/update when its version
       is newer than current_version: {version, notes, pub_date, url,
       signature}, url naming /updates/NAME here
  GET  /updates/NAME  the published package's bytes
  An operator answers each support message after --operator-delay seconds.

Pages for a browser: /auth/app/ID, /auth/telegram/T, /telegram/link/CODE,
/pay/ID, /magic/T, and / (the web site). Uploads are kept byte for byte under
DIR/uploads/<kind>-<n>/ beside a meta.json.

Control API (never recorded, never faulted):
  GET  /_control/health                      {"service": "nimbolane-standin", ...}
  GET  /_control/requests[?after=SEQ&path=P] the record, as below
  POST /_control/requests/clear
  POST /_control/fault {"path": P, "method"?: M, "fault": F, ...}
       P is a request path without query; a trailing "*" matches a prefix.
       F: "stall" (answer nothing for "seconds", default until cleared),
          "slow_body" (the real answer, "chunk" bytes every "interval" s),
          "close_mid_body" (announce the real answer, send half, close),
          "close" (close without an answer),
          "401" | "402" | "500" | "status" (with "status": N): an error answer
            (any N, 200 too) whose body is "body": "message" (default: {"status":"error",
            "message":TEXT}) | "error" ({"status":"error","error":TEXT}) |
            "message_empty_error" ({.., "message":"", "error":TEXT}) |
            "message_not_text" ({.., "message":402, "error":TEXT}) |
            "text" (TEXT as plain text) | "empty" | "json" (an envelope
            with neither member), TEXT being "text" or the status's usual
            words; or "raw": any body text,
          "malformed_json" (200 with a JSON body cut short),
          "gzip" (the real answer, gzip-compressed and said so).
       "times": N applies it to the next N requests only.
  GET  /_control/faults;  POST /_control/faults/clear {"path"?: P}
  POST /_control/notify {"title","body","url"?,"id"?,"email"?} an event now (to
       every open stream, or that account's); {"raw": TEXT} writes TEXT as it
       is; {"close": true} ends the open streams afterwards
  POST /_control/support/reply {"session_id","text"}  the operator writes
  POST /_control/subscription {"email", "seconds"?: S | null, "plan"?: P}
       the account's subscription ends S seconds from now (negative: it has
       ended; null: it never existed)
  GET  /_control/mail                        the codes "mailed" so far
  POST /_control/update {"version", "package": path of a file, "signature",
       "notes"?, "name"?} publishes an update (the package is read now);
       {} withdraws it. The signature is served as given.
  GET  /_control/state                       accounts, subscriptions, payments
  POST /_control/settings {"auth_lifetime"?, "sse_interval"?, "operator_delay"?}
  GET  /_control/analytics[?event=E]         the analytics events captured so far
  POST /_control/analytics/clear

Analytics ingestion (never recorded, never faulted): /ingest/ takes what the
program's analytics SDK sends: POSTs to /ingest/e/, /ingest/i/v0/e/,
/ingest/batch/ and the like, a single event, a list or {"batch": [...]},
plain, gzip-compressed (compression=gzip-js, or the gzip magic) or as the
form field data in Base64; each event is kept in memory as {"event",
"properties", "distinct_id"?, "$set"?, "received"} (at most 10,000, the
oldest go). Its flag and configuration requests get empty answers, preflights
their CORS headers, so that the page's SDK works against it. Nothing is sent
on anywhere.

Record: DIR/requests.jsonl and GET /_control/requests, one object a request,
in arrival order: {"seq": n, "time": unix seconds, "method", "target" (as
sent, query included), "path", "headers": [[name, value], ...] in arrival
order with their names as sent (values are the bytes read as ISO-8859-1),
"body_hex": the body's bytes}. The file holds bearer tokens: it stays in DIR.
"""
from __future__ import annotations

import argparse
import base64
import gzip
import hashlib
import html
import json
import math
import os
import re
import secrets
import signal
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API = "/api/v1"
SUPPORT = "/api/support"
PAYMENT_CREATE = "/api/payment/create"

# A request body beyond this is refused unread: uploads carry at most a few
# megabytes, and a stand-in must not be made to hold unbounded input.
MAX_BODY = 32 * 1024 * 1024
MAX_PARTS = 32
MAX_PART_HEADERS = 8 * 1024
# A stall that nobody clears still ends: no test may hang on it for good.
MAX_STALL = 600.0

PLANS = {
    "basic": {"name": "basic", "description": "Fast servers for everyday use", "devices": 2,
              "prices": {"1d": 30, "1": 300, "3": 810, "12": 2880}},
    "premium": {"name": "premium", "description": "All locations, higher speed", "devices": 5,
                "prices": {"1d": 50, "1": 500, "3": 1350, "12": 4800}},
    "ultimate": {"name": "ultimate", "description": "Everything, for the whole family", "devices": 10,
                 "prices": {"1d": 80, "1": 800, "3": 2160, "12": 7680}},
}
PERIOD_DAYS = {"1d": 1, "1": 30, "3": 90, "12": 365}
TRIAL_DAYS = 3
TRIAL_PLAN = "trial"
CARD_LAST4 = "4242"

# The body a subscription serves once it has run out: one link to nowhere,
# the form the program recognises as a placeholder.
PLACEHOLDER_LINK = ("vless://00000000-0000-0000-0000-000000000000@0.0.0.0:1"
                    "?encryption=none&type=tcp#Subscription%20expired")


VERSION = re.compile(r"[0-9]+(\.[0-9]+)*\Z")


def version_newer(published: str, current: str) -> bool:
    """Dotted numbers compared number by number; an unreadable current version counts as older."""
    def parts(v):
        return [int(x) for x in v.split(".")] if VERSION.match(v) else None
    a, b = parts(published), parts(current)
    if a is None:
        return False
    if b is None:
        return True
    n = max(len(a), len(b))
    return a + [0] * (n - len(a)) > b + [0] * (n - len(b))


def now() -> float:
    return time.time()


def iso(t: float | None) -> str | None:
    if t is None:
        return None
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def dumps(value) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def round_half_up(x: float) -> int:
    return int(math.floor(x + 0.5))


class StreamAnswer:
    """The answer of the event stream: written by the connection itself."""

    def __init__(self, user_id):
        self.user_id = user_id


class Response:
    def __init__(self, status=200, body=b"", content_type="application/json; charset=utf-8", headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers or [])


def ok(data=None, message=None, status=200) -> Response:
    doc = {"status": "success"}
    if data is not None:
        doc["data"] = data
    if message is not None:
        doc["message"] = message
    return Response(status, dumps(doc))


def ok_null(message=None) -> Response:
    doc = {"status": "success", "data": None}
    if message is not None:
        doc["message"] = message
    return Response(200, dumps(doc))


def fail(status: int, message: str) -> Response:
    return Response(status, dumps({"status": "error", "message": message}))


UNAUTHORIZED = (401, "Unauthorized")


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


# ------------------------------------------------------------------ multipart

class MultipartError(ValueError):
    pass


_DISPOSITION_NAME = re.compile(r'(?:^|;)\s*name="([^"]*)"')
_DISPOSITION_FILENAME = re.compile(r'(?:^|;)\s*filename="([^"]*)"')
_BOUNDARY = re.compile(r'(?:^|;)\s*boundary=(?:"([^"]{1,200})"|([^;\s]{1,200}))', re.I)


def multipart_boundary(content_type: str) -> bytes:
    kind = content_type.split(";", 1)[0].strip().lower()
    if kind != "multipart/form-data":
        raise MultipartError("not multipart/form-data")
    m = _BOUNDARY.search(content_type.split(";", 1)[1] if ";" in content_type else "")
    if not m:
        raise MultipartError("no boundary")
    boundary = (m.group(1) or m.group(2)).encode("latin-1")
    if len(boundary) > 70:
        raise MultipartError("boundary longer than 70 characters")
    return boundary


def parse_multipart(body: bytes, boundary: bytes) -> list[dict]:
    """The parts of a form-data body: name, filename (or None), content_type
    (or None), data. Strict: the body opens with the first delimiter and ends
    with the closing one followed by CR LF, as the program writes it; anything
    else is refused rather than guessed at."""
    opening = b"--" + boundary + b"\r\n"
    delimiter = b"\r\n--" + boundary
    if not body.startswith(opening):
        raise MultipartError("body does not open with the boundary")
    parts = []
    pos = len(opening)
    while True:
        if len(parts) >= MAX_PARTS:
            raise MultipartError("too many parts")
        head_end = body.find(b"\r\n\r\n", pos, pos + MAX_PART_HEADERS)
        if head_end < 0:
            raise MultipartError("part headers missing or too long")
        headers = {}
        for line in body[pos:head_end].split(b"\r\n"):
            name, sep, value = line.partition(b":")
            if not sep:
                raise MultipartError("malformed part header")
            headers[name.strip().lower().decode("latin-1")] = value.strip().decode("utf-8", "replace")
        data_start = head_end + 4
        data_end = body.find(delimiter, data_start)
        if data_end < 0:
            raise MultipartError("part not closed")
        disposition = headers.get("content-disposition", "")
        if not disposition.lower().startswith("form-data"):
            raise MultipartError("part is not form-data")
        name = _DISPOSITION_NAME.search(disposition)
        if not name:
            raise MultipartError("part without a name")
        filename = _DISPOSITION_FILENAME.search(disposition)
        parts.append({
            "name": name.group(1),
            "filename": filename.group(1) if filename else None,
            "content_type": headers.get("content-type"),
            "data": body[data_start:data_end],
        })
        pos = data_end + len(delimiter)
        tail = body[pos:pos + 2]
        if tail == b"--":
            if body[pos + 2:] != b"\r\n":
                raise MultipartError("bytes after the closing delimiter")
            return parts
        if tail != b"\r\n":
            raise MultipartError("delimiter not followed by CR LF")
        pos += 2


def safe_file_name(name: str | None) -> str:
    # The client's file name chooses nothing on our disk but the shown name:
    # the last component, ordinary characters only.
    base = re.split(r"[\\/]", name or "")[-1]
    base = re.sub(r"[^A-Za-z0-9._ -]", "_", base).strip(" .")
    return base[:100] or "attachment"


# ------------------------------------------------------------------ state

class Store:
    """Everything the service knows, persisted to DIR/state.json on change so
    that a restarted stand-in still knows the accounts the program holds
    tokens for. Sign-in sessions and open streams live in memory only."""

    def __init__(self, folder: str, settings):
        self.folder = folder
        self.settings = settings
        self.lock = threading.RLock()
        self.path = os.path.join(folder, "state.json")
        self.data = {"next_id": 1, "users": {}, "tokens": {}, "payments": {}, "chats": {},
                     "notifications": {}, "feedback": 0, "uploads": 0, "files": {}}
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                self.data.update(json.load(f))
        self.app_sessions: dict[str, dict] = {}
        self.telegram_sessions: dict[str, dict] = {}
        self.link_codes: dict[str, dict] = {}
        self.magic: dict[str, dict] = {}
        self.mail: list[dict] = []

    def save(self):
        with self.lock:
            tmp = self.path + ".tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self.data, f, ensure_ascii=False, indent=1)
            os.replace(tmp, self.path)

    def next_id(self) -> int:
        with self.lock:
            n = self.data["next_id"]
            self.data["next_id"] = n + 1
            return n

    # accounts

    def user_by_email(self, email: str):
        key = email.strip().lower()
        for u in self.data["users"].values():
            if u["email"].lower() == key:
                return u
        return None

    def create_user(self, email: str, password: str | None = None, referral_code=None, verified=True):
        with self.lock:
            uid = self.next_id()
            user = {
                "id": uid, "email": email.strip(), "created_at": iso(now()),
                "referral_code": "NL" + secrets.token_hex(3).upper(), "referral_bonus_days": 0,
                "referred_by": referral_code, "verified": verified, "password": None,
                "telegram_username": None, "code": None,
                "sub": {"plan": None, "expires": None, "trial_used": False, "secret": secrets.token_urlsafe(18),
                        "card_last4": None, "auto_renew": False, "auto_renew_months": 0,
                        "auto_renew_plan": None, "last_attempt": None},
            }
            if password is not None:
                user["password"] = hash_password(password)
            self.data["users"][str(uid)] = user
            self.save()
            return user

    def issue_token(self, user) -> str:
        with self.lock:
            token = secrets.token_urlsafe(32)
            self.data["tokens"][token] = user["id"]
            self.save()
            return token

    def user_for_token(self, token: str):
        with self.lock:
            uid = self.data["tokens"].get(token)
            return self.data["users"].get(str(uid)) if uid is not None else None

    def send_code(self, user):
        with self.lock:
            code = f"{secrets.randbelow(1000000):06d}"
            user["code"] = hash_password(code)
            self.save()
            mail = {"to": user["email"], "subject": "Your Nimbolane code", "code": code, "time": iso(now())}
            self.mail.append(mail)
        # The stand-in's console is its mail: the code reaches nobody else.
        print(f"[mail] To: {mail['to']}  Subject: {mail['subject']}  Code: {code}", flush=True)


def hash_password(text: str) -> str:
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", text.encode("utf-8"), salt, 20000)
    return salt.hex() + ":" + digest.hex()


def check_password(stored: str | None, text: str) -> bool:
    if not stored:
        return False
    salt, digest = stored.split(":")
    got = hashlib.pbkdf2_hmac("sha256", text.encode("utf-8"), bytes.fromhex(salt), 20000)
    return secrets.compare_digest(got.hex(), digest)


def user_record(user) -> dict:
    sub = user["sub"]
    active = sub["expires"] is not None and sub["expires"] > now()
    return {
        "id": user["id"], "email": user["email"], "created_at": user["created_at"],
        "subscription_plan": sub["plan"] if active else None,
        "subscription_expires": iso(sub["expires"]),
        "referral_code": user["referral_code"], "referral_bonus_days": user["referral_bonus_days"],
        "telegram_connected": user["telegram_username"] is not None,
    }


# ------------------------------------------------------------------ record and faults

class Recorder:
    def __init__(self, folder: str):
        self.path = os.path.join(folder, "requests.jsonl")
        self.lock = threading.Lock()
        self.entries: list[dict] = []
        self.seq = 0

    def add(self, method, target, path, headers, body: bytes):
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, "time": round(now(), 6), "method": method, "target": target, "path": path,
                     "headers": headers, "body_hex": body.hex()}
            self.entries.append(entry)
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            with os.fdopen(fd, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            return entry

    def list(self, after=0, path=None):
        with self.lock:
            return [e for e in self.entries if e["seq"] > after and (path is None or e["path"] == path)]

    def clear(self):
        with self.lock:
            self.entries.clear()
            open(self.path, "w").close()


FAULTS = {"stall", "slow_body", "close_mid_body", "close", "401", "402", "500", "status", "malformed_json", "gzip"}
BODY_KINDS = {"message", "error", "message_empty_error", "message_not_text", "text", "empty", "json"}


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.list: list[dict] = []
        # Set whenever faults are cleared, so that stalls end with them.
        self.cleared = threading.Condition(self.lock)
        self.generation = 0

    def set(self, spec: dict):
        path = spec.get("path")
        kind = str(spec.get("fault", ""))
        if not isinstance(path, str) or not path.startswith("/"):
            raise HttpError(400, "path must be a request path")
        if kind not in FAULTS:
            raise HttpError(400, f"fault must be one of {sorted(FAULTS)}")
        if kind == "status" and not isinstance(spec.get("status"), int):
            raise HttpError(400, "status fault needs an integer status")
        if "body" in spec and spec["body"] not in BODY_KINDS:
            raise HttpError(400, f"body must be one of {sorted(BODY_KINDS)}")
        entry = dict(spec)
        entry["fault"] = kind
        with self.lock:
            self.list = [f for f in self.list if not (f["path"] == path and f.get("method") == spec.get("method"))]
            self.list.append(entry)

    def clear(self, path=None):
        with self.lock:
            self.list = [f for f in self.list if path is not None and f["path"] != path]
            self.generation += 1
            self.cleared.notify_all()

    def take(self, method: str, path: str):
        with self.lock:
            for f in self.list:
                p = f["path"]
                hit = path.startswith(p[:-1]) if p.endswith("*") else path == p
                if hit and f.get("method") in (None, method):
                    if "times" in f:
                        f["times"] = int(f["times"]) - 1
                        if f["times"] <= 0:
                            self.list.remove(f)
                    return dict(f)
            return None

    def stall(self, seconds: float):
        deadline = time.monotonic() + min(seconds, MAX_STALL)
        with self.lock:
            gen = self.generation
            while self.generation == gen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.cleared.wait(left)

    def snapshot(self):
        with self.lock:
            return [dict(f) for f in self.list]


def fault_body(fault: dict, status: int) -> tuple[bytes, str]:
    if "raw" in fault:
        return str(fault["raw"]).encode("utf-8"), "text/plain; charset=utf-8"
    words = fault.get("text") or {401: "Unauthorized", 402: "Payment required", 500: "Internal server error"}.get(
        status, f"Error {status}")
    kind = fault.get("body", "message")
    if kind == "message":
        return dumps({"status": "error", "message": words}), "application/json; charset=utf-8"
    if kind == "error":
        return dumps({"status": "error", "error": words}), "application/json; charset=utf-8"
    if kind == "message_empty_error":
        return dumps({"status": "error", "message": "", "error": words}), "application/json; charset=utf-8"
    if kind == "message_not_text":
        return dumps({"status": "error", "message": 402, "error": words}), "application/json; charset=utf-8"
    if kind == "json":
        return dumps({"status": "error", "data": None}), "application/json; charset=utf-8"
    if kind == "text":
        return words.encode("utf-8"), "text/plain; charset=utf-8"
    return b"", "text/plain; charset=utf-8"


# ------------------------------------------------------------------ notification streams

class Streams:
    def __init__(self):
        self.lock = threading.Condition()
        self.open: list[dict] = []

    def attach(self, user_id):
        with self.lock:
            s = {"user": user_id, "queue": [], "closed": False}
            self.open.append(s)
            return s

    def detach(self, s):
        with self.lock:
            if s in self.open:
                self.open.remove(s)

    def push(self, chunk: bytes, user_id=None, close=False) -> int:
        with self.lock:
            n = 0
            for s in self.open:
                if user_id is None or s["user"] == user_id:
                    if chunk:
                        s["queue"].append(chunk)
                    if close:
                        s["closed"] = True
                    n += 1
            self.lock.notify_all()
            return n

    def users(self):
        with self.lock:
            return {s["user"] for s in self.open}

    def next(self, s, timeout: float):
        """The next chunk for this stream, None on time-out, or False once closed."""
        with self.lock:
            if not s["queue"] and not s["closed"]:
                self.lock.wait(timeout)
            if s["queue"]:
                return s["queue"].pop(0)
            return False if s["closed"] else None


class Ingestion:
    """Analytics events the program's SDK sent, decoded, in arrival order."""

    LIMIT = 10_000

    def __init__(self):
        self.lock = threading.Lock()
        self.events: list[dict] = []

    @staticmethod
    def decode(body: bytes, query: dict, content_type: str) -> list[dict]:
        if not body.strip():
            return []
        if query.get("compression") == "gzip-js" or body[:2] == b"\x1f\x8b":
            body = gzip.decompress(body)
        text = body.decode("utf-8")
        if content_type.startswith("application/x-www-form-urlencoded") or text.startswith("data="):
            data = dict(urllib.parse.parse_qsl(text, max_num_fields=20)).get("data", "")
            text = base64.b64decode(data + "=" * (-len(data) % 4)).decode("utf-8")
        value = json.loads(text)
        if isinstance(value, dict) and isinstance(value.get("batch"), list):
            value = value["batch"]
        items = value if isinstance(value, list) else [value]
        return [i for i in items if isinstance(i, dict) and isinstance(i.get("event"), str)]

    def add(self, events: list[dict]):
        t = now()
        with self.lock:
            for e in events:
                kept = {"event": e["event"], "properties": e.get("properties") or {}, "received": t}
                for key in ("distinct_id", "$set", "$set_once", "timestamp"):
                    if key in e:
                        kept[key] = e[key]
                self.events.append(kept)
            del self.events[: max(0, len(self.events) - self.LIMIT)]

    def list(self, event=None) -> list[dict]:
        with self.lock:
            return [e for e in self.events if event is None or e["event"] == event]

    def clear(self):
        with self.lock:
            self.events.clear()

    def answer(self, method: str, path: str, body: bytes, query: dict, content_type: str) -> Response:
        sub = path[len("/ingest"):]
        if re.match(r"/(flags|decide)/?\Z", sub):
            return Response(200, dumps({"featureFlags": {}, "featureFlagPayloads": {}, "errorsWhileComputingFlags": False,
                                        "supportedCompression": ["gzip-js"], "sessionRecording": False}))
        if sub.startswith("/array/"):
            return Response(200, dumps({"supportedCompression": ["gzip-js"], "sessionRecording": False,
                                        "autocapture_opt_out": True, "surveys": False, "heatmaps": False}))
        if method != "POST":
            return Response(404, dumps({"error": "not an ingestion path"}))
        try:
            events = self.decode(body, query, content_type)
        except (ValueError, OSError, UnicodeDecodeError, EOFError):
            return Response(400, dumps({"error": "unreadable events"}))
        self.add(events)
        return Response(200, dumps({"status": 1}))


def sse_event(item: dict) -> bytes:
    return f"id: {item['id']}\nevent: notification\ndata: {json.dumps(item, ensure_ascii=False)}\n\n".encode("utf-8")


# ------------------------------------------------------------------ the service

class Service:
    def __init__(self, args):
        self.args = args
        os.makedirs(args.state, exist_ok=True)
        self.store = Store(args.state, args)
        self.record = Recorder(args.state)
        self.faults = Faults()
        self.streams = Streams()
        self.ingestion = Ingestion()
        self.origin = ""  # set once the port is known
        self.stopping = threading.Event()
        self.routes = []
        self.update = None  # the published update, see /_control/update
        self._route_table()

    # -- helpers

    def say(self, line: str):
        print(line, flush=True)

    def url(self, path: str) -> str:
        return self.origin + path

    def sub_key(self, user) -> str:
        return self.url("/sub/" + user["sub"]["secret"])

    def subscription(self, user) -> dict:
        sub = user["sub"]
        t = now()
        active = sub["expires"] is not None and sub["expires"] > t
        left = math.ceil((sub["expires"] - t) / 86400) if active else 0
        has = sub["expires"] is not None
        return {"is_active": active, "days_left": left, "expires": iso(sub["expires"]),
                "key": self.sub_key(user) if has else None, "plan": sub["plan"] if has else None}

    def share_links(self) -> list[str]:
        a = self.args
        links = []
        if a.ss_port:
            userinfo = base64.urlsafe_b64encode(f"{a.ss_method}:{a.ss_password}".encode()).decode().rstrip("=")
            links.append(f"ss://{userinfo}@{a.ss_host}:{a.ss_port}#" + urllib.parse.quote("Stand-in loopback (shadowsocks)"))
        links.extend(a.link or [])
        return links

    def extend(self, user, period: str, plan: str):
        sub = user["sub"]
        start = max(now(), sub["expires"] or 0)
        sub["expires"] = start + PERIOD_DAYS[period] * 86400
        sub["plan"] = plan

    def auto_renew_status(self, user) -> dict:
        sub = user["sub"]
        on = bool(sub["auto_renew"]) and sub["card_last4"] is not None
        return {
            "has_payment_method": sub["card_last4"] is not None,
            "payment_method_last4": sub["card_last4"],
            "auto_renew": on,
            "auto_renew_months": sub["auto_renew_months"] if on else 0,
            "auto_renew_plan": sub["auto_renew_plan"] if on else None,
            "next_renewal": iso(sub["expires"] - 86400) if on and sub["expires"] else None,
            "last_attempt": iso(sub["last_attempt"]),
        }

    def add_notification(self, user_id, title, body, url=None, item_id=None) -> dict:
        with self.store.lock:
            item = {"id": item_id if item_id is not None else self.store.next_id(), "title": title, "body": body,
                    "created_at": iso(now())}
            if url:
                item["url"] = url
            self.store.data["notifications"][str(user_id)] = item
            self.store.save()
        return item

    # -- routes

    def _route_table(self):
        r = self.routes.append
        # (method, path pattern, handler, needs token)
        r(("POST", API + "/auth/register", self.auth_register, False))
        r(("POST", API + "/auth/verify", self.auth_verify, False))
        r(("POST", API + "/auth/resend-code", self.auth_resend, False))
        r(("POST", API + "/auth/login", self.auth_login, False))
        r(("POST", API + "/app/auth/init", self.app_auth_init, False))
        r(("GET", API + "/app/auth/status/(?P<id>[^/]+)", self.app_auth_status, False))
        r(("POST", API + "/auth/telegram/init", self.telegram_init, False))
        r(("GET", API + "/auth/telegram/check", self.telegram_check, False))
        r(("POST", API + "/telegram/link-code", self.telegram_link_code, True))
        r(("GET", API + "/telegram/status", self.telegram_status, True))
        r(("POST", API + "/telegram/disconnect", self.telegram_disconnect, True))
        r(("GET", API + "/account/me", self.account_me, True))
        r(("GET", API + "/account/subscription", self.account_subscription, True))
        r(("POST", API + "/subscription/trial", self.trial, True))
        r(("POST", API + "/account/magic-link", self.magic_link, True))
        r(("GET", API + "/notifications/latest", self.notifications_latest, True))
        r(("GET", API + "/notifications/stream", self.notifications_stream, True))
        r(("POST", API + "/account/fcm-token", self.fcm_token, True))
        r(("GET", API + "/payments/plans", self.plans, False))
        r(("POST", API + "/payments/promo/validate", self.promo_validate, True))
        r(("POST", PAYMENT_CREATE, self.payment_create, True))
        r(("GET", API + "/subscription/auto-renew", self.auto_renew_get, True))
        r(("POST", API + "/subscription/auto-renew", self.auto_renew_set, True))
        r(("POST", API + "/subscription/unlink-card", self.unlink_card, True))
        r(("POST", API + "/feedback", self.feedback, None))
        r(("POST", SUPPORT + "/message", self.support_message, None))
        r(("GET", SUPPORT + "/poll", self.support_poll, None))
        r(("POST", SUPPORT + "/attachment", self.support_attachment, None))
        r(("GET", SUPPORT + "/files/(?P<id>[0-9]+)", self.support_file, False))
        r(("GET", API + "/update/check", self.update_check, False))
        r(("GET", "/updates/(?P<name>[^/]+)", self.update_package, False))
        r(("GET", "/sub/(?P<secret>[^/]+)", self.sub_body, False))
        r(("GET", "/auth/app/(?P<id>[^/]+)", self.page_app_auth, False))
        r(("POST", "/auth/app/(?P<id>[^/]+)/confirm", self.page_app_auth_confirm, False))
        r(("GET", "/auth/telegram/(?P<id>[^/]+)", self.page_telegram, False))
        r(("POST", "/auth/telegram/(?P<id>[^/]+)/confirm", self.page_telegram_confirm, False))
        r(("GET", "/telegram/link/(?P<code>[^/]+)", self.page_link, False))
        r(("POST", "/telegram/link/(?P<code>[^/]+)/confirm", self.page_link_confirm, False))
        r(("GET", "/pay/(?P<id>[^/]+)", self.page_pay, False))
        r(("POST", "/pay/(?P<id>[^/]+)/(?P<action>confirm|cancel)", self.page_pay_action, False))
        r(("GET", "/magic/(?P<token>[^/]+)", self.page_magic, False))
        r(("GET", "/", self.page_site, False))
        self.routes[:] = [(m, re.compile(p + r"\Z"), h, a) for m, p, h, a in self.routes]

    def route(self, req) -> Response:
        allowed = False
        for method, pattern, handler, auth in self.routes:
            m = pattern.match(req.path)
            if not m:
                continue
            if method != req.method:
                allowed = True
                continue
            req.params = {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
            req.user = None
            token = req.bearer()
            if auth is True or (auth is None and token is not None):
                req.user = self.store.user_for_token(token) if token else None
                if req.user is None:
                    return fail(*UNAUTHORIZED)
            return handler(req)
        if allowed:
            return fail(405, "Method not allowed")
        return fail(404, "Not found")

    # -- e-mail sign-in

    def auth_register(self, req):
        body = req.json()
        email, password = req.text(body, "email"), req.text(body, "password")
        if "@" not in email or len(password) < 6:
            return fail(400, "A valid e-mail and a password of at least 6 characters are needed")
        with self.store.lock:
            user = self.store.user_by_email(email)
            if user and user["verified"]:
                return fail(409, "This e-mail is already registered")
            if user is None:
                user = self.store.create_user(email, password, body.get("referral_code"), verified=False)
            else:
                user["password"] = hash_password(password)
        self.store.send_code(user)
        return ok({"email": user["email"], "verification_required": True}, "Verification code sent")

    def auth_resend(self, req):
        body = req.json()
        user = self.store.user_by_email(req.text(body, "email"))
        if user is None or user["verified"]:
            return fail(400, "Nothing to verify for this e-mail")
        self.store.send_code(user)
        return ok({"email": user["email"]}, "Verification code sent")

    def auth_verify(self, req):
        body = req.json()
        with self.store.lock:
            user = self.store.user_by_email(req.text(body, "email"))
            if user is None or not check_password(user.get("code"), req.text(body, "code")):
                return fail(400, "Invalid verification code")
            user["verified"] = True
            user["code"] = None
            self.store.save()
        return ok({"token": self.store.issue_token(user), "user": user_record(user)})

    def auth_login(self, req):
        body = req.json()
        user = self.store.user_by_email(req.text(body, "email"))
        if user is None or not check_password(user.get("password"), req.text(body, "password")):
            return fail(401, "Invalid e-mail or password")
        if not user["verified"]:
            return fail(403, "E-mail not verified")
        return ok({"token": self.store.issue_token(user), "user": user_record(user)})

    # -- browser sign-in

    def session_state(self, s) -> str:
        if now() >= s["expires"]:
            return "expired"
        return "confirmed" if s["user"] is not None else "pending"

    def app_auth_init(self, req):
        body = req.json()
        device = body.get("device_info")
        if device is not None and not isinstance(device, str):
            return fail(400, "device_info must be a text or null")
        sid = secrets.token_urlsafe(24)
        lifetime = float(self.args.auth_lifetime)
        with self.store.lock:
            self.store.app_sessions[sid] = {"device": device, "agent": req.header("User-Agent"),
                                            "expires": now() + lifetime, "user": None, "token": None}
        # The console stands in for the browser that the program opens: on a
        # display without one, the page can still be reached from here.
        self.say(f"[sign-in] A device asks to sign in: confirm at {self.url('/auth/app/' + sid)}")
        return ok({"session_id": sid, "auth_url": self.url("/auth/app/" + sid), "expires_in": int(lifetime)})

    def session_answer(self, sessions: dict, key: str, unknown: str) -> Response:
        """A sign-in session's state, with the account's token and user once confirmed."""
        with self.store.lock:
            s = sessions.get(key)
            if s is None:
                return fail(404, unknown)
            state = self.session_state(s)
            if state == "confirmed":
                return ok({"status": state, "token": s["token"], "user": user_record(s["user"])})
            return ok({"status": state})

    def app_auth_status(self, req):
        return self.session_answer(self.store.app_sessions, req.params["id"], "Session not found")

    def page_app_auth(self, req):
        s = self.store.app_sessions.get(req.params["id"])
        if s is None:
            return page("Sign in", "<p>This sign-in request is unknown.</p>", 404)
        state = self.session_state(s)
        if state == "expired":
            return page("Sign in", "<p>This sign-in request has expired. Start again in Nimbolane.</p>")
        if state == "confirmed":
            return signed_in_page(s["user"])
        device = s["device"] if s["device"] else "A Nimbolane app on this computer"
        return page("Sign in", f"""
<p>A device asks to sign in to your account:</p>
<p class="device">{esc(device)}<br><small>{esc(s['agent'] or '')}</small></p>
<form method="post" action="/auth/app/{esc(req.params['id'])}/confirm">
<label>E-mail <input name="email" type="email" value="{esc(self.args.demo_email)}" required></label>
<button type="submit">Confirm</button></form>""")

    def page_app_auth_confirm(self, req):
        email = req.form().get("email", "").strip()[:200] or self.args.demo_email
        with self.store.lock:
            s = self.store.app_sessions.get(req.params["id"])
            if s is None or self.session_state(s) == "expired":
                return page("Sign in", "<p>This sign-in request has expired. Start again in Nimbolane.</p>", 410)
            if s["user"] is None:
                user = self.store.user_by_email(email) or self.store.create_user(email)
                s["user"] = user
                s["token"] = self.store.issue_token(user)
        return signed_in_page(s["user"])

    # -- Telegram

    def telegram_init(self, req):
        t = secrets.token_urlsafe(18)
        lifetime = float(self.args.auth_lifetime)
        with self.store.lock:
            self.store.telegram_sessions[t] = {"expires": now() + lifetime, "user": None, "token": None}
        return ok({"token": t, "bot_url": self.url("/auth/telegram/" + t), "expires_in": int(lifetime)})

    def telegram_check(self, req):
        return self.session_answer(self.store.telegram_sessions, req.query.get("token", ""),
                                   "Unknown Telegram sign-in")

    def page_telegram(self, req):
        s = self.store.telegram_sessions.get(req.params["id"])
        if s is None or self.session_state(s) == "expired":
            return page("Telegram", "<p>This Telegram sign-in has expired.</p>")
        if s["user"] is not None:
            return page("Telegram", "<p>Confirmed. You can return to Nimbolane.</p>")
        return telegram_page("Sign in to Nimbolane with Telegram.", f"/auth/telegram/{req.params['id']}/confirm",
                             "Confirm")

    def page_telegram_confirm(self, req):
        name = telegram_name(req)
        with self.store.lock:
            s = self.store.telegram_sessions.get(req.params["id"])
            if s is None or self.session_state(s) == "expired":
                return page("Telegram", "<p>This Telegram sign-in has expired.</p>", 410)
            if s["user"] is None:
                user = next((u for u in self.store.data["users"].values() if u["telegram_username"] == name), None)
                if user is None:
                    user = self.store.create_user(f"{name}@telegram.invalid")
                    user["telegram_username"] = name
                    self.store.save()
                s["user"], s["token"] = user, self.store.issue_token(user)
        return page("Telegram", "<p>Confirmed. You can return to Nimbolane.</p>")

    def telegram_link_code(self, req):
        code = f"{secrets.randbelow(1000000):06d}"
        with self.store.lock:
            self.store.link_codes[code] = {"user": req.user["id"], "expires": now() + 600}
        return ok({"code": code, "bot_url": self.url("/telegram/link/" + code), "expires_in": 600})

    def page_link(self, req):
        c = self.store.link_codes.get(req.params["code"])
        if c is None or c["expires"] <= now():
            return page("Telegram", "<p>This link code is unknown or has expired.</p>")
        return telegram_page("Link your Telegram account to Nimbolane.", f"/telegram/link/{req.params['code']}/confirm",
                             "Link")

    def page_link_confirm(self, req):
        name = telegram_name(req)
        with self.store.lock:
            c = self.store.link_codes.pop(req.params["code"], None)
            if c is None or c["expires"] <= now():
                return page("Telegram", "<p>This link code is unknown or has expired.</p>", 410)
            user = self.store.data["users"][str(c["user"])]
            user["telegram_username"] = name
            self.store.save()
        return page("Telegram", f"<p>Telegram account @{esc(name)} linked.</p>")

    def telegram_status(self, req):
        name = req.user["telegram_username"]
        return ok({"connected": name is not None, "username": name})

    def telegram_disconnect(self, req):
        with self.store.lock:
            if req.user["telegram_username"] is None:
                return fail(400, "Telegram is not connected")
            req.user["telegram_username"] = None
            self.store.save()
        return ok({"connected": False}, "Telegram disconnected")

    # -- account

    def account_me(self, req):
        return ok(user_record(req.user))

    def account_subscription(self, req):
        return ok(self.subscription(req.user))

    def trial(self, req):
        with self.store.lock:
            sub = req.user["sub"]
            if sub["trial_used"]:
                return fail(400, "The trial has already been used")
            if sub["expires"] is not None and sub["expires"] > now():
                return fail(400, "The subscription is already active")
            sub["trial_used"] = True
            sub["expires"] = now() + TRIAL_DAYS * 86400
            sub["plan"] = TRIAL_PLAN
            self.store.save()
        return ok({"key": self.sub_key(req.user), "expires": iso(sub["expires"]), "plan": TRIAL_PLAN},
                  "Trial activated")

    def magic_link(self, req):
        t = secrets.token_urlsafe(24)
        with self.store.lock:
            self.store.magic[t] = {"user": req.user["id"], "expires": now() + 600}
        return ok({"url": self.url("/magic/" + t)})

    def page_magic(self, req):
        with self.store.lock:
            m = self.store.magic.pop(req.params["token"], None)
        if m is None or m["expires"] <= now():
            return page("Nimbolane", "<p>This sign-in link is unknown, used or expired.</p>", 410)
        user = self.store.data["users"][str(m["user"])]
        return page("Nimbolane", f"<p>Signed in to the web site as <b>{esc(user['email'])}</b>.</p>")

    def page_site(self, req):
        return page("Nimbolane", "<p>The Nimbolane web site (stand-in on this machine).</p>")

    def update_check(self, req):
        update = self.update
        current = req.query.get("current_version", "")
        if update is None or not version_newer(update["version"], current):
            # No newer version: the update service's answer without a body.
            return Response(204, b"", "text/plain; charset=utf-8")
        return Response(200, dumps({"version": update["version"], "notes": update["notes"],
                                    "pub_date": update["pub_date"], "url": self.url("/updates/" + update["name"]),
                                    "signature": update["signature"]}))

    def update_package(self, req):
        update = self.update
        if update is None or req.params["name"] != update["name"]:
            return fail(404, "Not found")
        return Response(200, update["bytes"], "application/octet-stream")

    def sub_body(self, req):
        secret = req.params["secret"]
        with self.store.lock:
            user = next((u for u in self.store.data["users"].values()
                         if secrets.compare_digest(u["sub"]["secret"], secret)), None)
        if user is None:
            return Response(404, b"Not found", "text/plain; charset=utf-8")
        sub = user["sub"]
        active = sub["expires"] is not None and sub["expires"] > now()
        links = self.share_links() if active else [PLACEHOLDER_LINK]
        body = base64.b64encode("\n".join(links).encode("utf-8"))
        headers = [("Profile-Title", "Nimbolane"), ("Profile-Update-Interval", "12"),
                   ("Subscription-Userinfo", f"upload=0; download=0; total=0; expire={int(sub['expires'] or 0)}")]
        return Response(200, body, "text/plain; charset=utf-8", headers)

    # -- notifications

    def notifications_latest(self, req):
        item = self.store.data["notifications"].get(str(req.user["id"]))
        return ok(item) if item is not None else ok_null()

    def notifications_stream(self, req):
        return StreamAnswer(req.user["id"])

    def fcm_token(self, req):
        body = req.json()
        if not isinstance(body.get("token"), str) or not body["token"]:
            return fail(400, "token is required")
        with self.store.lock:
            req.user["push"] = {"platform": body.get("platform"), "hwid": body.get("hwid")}
            self.store.save()
        return ok({"registered": True})

    def ticker(self):
        # Timed events for every account with a stream open.
        while not self.stopping.wait(1.0):
            interval = float(self.args.sse_interval)
            if interval <= 0:
                continue
            last = getattr(self, "_last_tick", None)
            t = time.monotonic()
            if last is None:
                self._last_tick = t
                continue
            if t - last < interval:
                continue
            self._last_tick = t
            for uid in self.streams.users():
                item = self.add_notification(uid, "Service news", "A timed notice from the stand-in service.")
                self.streams.push(sse_event(item), uid)

    # -- billing

    def period(self, body) -> str | None:
        unit, months = body.get("unit"), body.get("months")
        if unit is None and months is None:
            return "1"
        if not isinstance(months, int) or isinstance(months, bool):
            return None
        key = "1d" if unit == "day" and months == 1 else str(months) if unit == "month" else None
        return key if key in PERIOD_DAYS else None

    def price(self, body):
        plan = body.get("plan")
        period = self.period(body)
        if plan not in PLANS:
            raise HttpError(400, "Unknown plan")
        if period is None or period not in PLANS[plan]["prices"]:
            raise HttpError(400, "Unknown period")
        return plan, period, PLANS[plan]["prices"][period]

    def promo(self, code: str):
        """The discount of a code the stand-in accepts, or an HttpError."""
        for entry in self.args.promo:
            name, _, value = entry.partition("=")
            if name.upper() == code.strip().upper():
                pct = int(value) if value.isdigit() else 0
                if pct <= 0:
                    raise HttpError(400, "Promo code has expired")
                return pct
        raise HttpError(400, "Invalid promo code")

    def plans(self, req):
        return ok({"plans": PLANS, "currency": "RUB"})

    def promo_validate(self, req):
        body = req.json()
        plan, period, price = self.price(body)
        pct = self.promo(req.text(body, "code"))
        return ok({"code": body["code"], "plan": plan, "period": period, "discount_percent": pct,
                   "original_price": price, "final_price": round_half_up(price * (100 - pct) / 100)})

    def payment_create(self, req):
        body = req.json()
        plan, period, price = self.price(body)
        promo = body.get("promo_code")
        pct = self.promo(promo) if isinstance(promo, str) and promo else 0
        recurrent = body.get("is_reccurent") is True and period != "1d"
        pid = secrets.token_urlsafe(12)
        with self.store.lock:
            self.store.data["payments"][pid] = {
                "user": req.user["id"], "plan": plan, "period": period, "promo": promo if pct else None,
                "amount": round_half_up(price * (100 - pct) / 100), "recurrent": recurrent,
                "state": "pending", "created": now()}
            self.store.save()
        self.say(f"[payment] A payment waits: pay at {self.url('/pay/' + pid)}")
        return ok({"payment_url": self.url("/pay/" + pid), "payment_id": pid,
                   "amount": self.store.data["payments"][pid]["amount"]})

    def page_pay(self, req):
        p = self.store.data["payments"].get(req.params["id"])
        if p is None:
            return page("Payment", "<p>This payment is unknown.</p>", 404)
        label = "1 day" if p["period"] == "1d" else f"{p['period']} month(s)"
        what = f"<p>{esc(PLANS[p['plan']]['name'].title())}, {label}: <b>{p['amount']} ₽</b></p>"
        if p["state"] != "pending":
            return page("Payment", what + f"<p>This payment is {esc(p['state'])}.</p>")
        renew = "<p>The card will be saved for auto-renewal.</p>" if p["recurrent"] else ""
        return page("Payment", what + renew + f"""
<form method="post" action="/pay/{esc(req.params['id'])}/confirm"><button type="submit">Pay</button></form>
<form method="post" action="/pay/{esc(req.params['id'])}/cancel"><button type="submit" class="second">Cancel</button></form>""")

    def page_pay_action(self, req):
        with self.store.lock:
            p = self.store.data["payments"].get(req.params["id"])
            if p is None:
                return page("Payment", "<p>This payment is unknown.</p>", 404)
            if p["state"] == "pending":
                user = self.store.data["users"][str(p["user"])]
                if req.params["action"] == "confirm":
                    p["state"] = "paid"
                    self.extend(user, p["period"], p["plan"])
                    if p["recurrent"]:
                        sub = user["sub"]
                        sub["card_last4"] = CARD_LAST4
                        sub["auto_renew"] = True
                        sub["auto_renew_months"] = int(p["period"])
                        sub["auto_renew_plan"] = p["plan"]
                else:
                    p["state"] = "cancelled"
                self.store.save()
            state = p["state"]
        return page("Payment", f"<p>This payment is {esc(state)}. You can return to Nimbolane.</p>")

    def auto_renew_get(self, req):
        return ok(self.auto_renew_status(req.user))

    def auto_renew_set(self, req):
        body = req.json()
        enable = body.get("enable")
        months = body.get("months")
        if not isinstance(enable, bool):
            return fail(400, "enable must be true or false")
        if months is not None and (not isinstance(months, int) or isinstance(months, bool)):
            return fail(400, "months must be a number")
        with self.store.lock:
            sub = req.user["sub"]
            if enable and sub["card_last4"] is None:
                return fail(400, "No payment method linked")
            sub["auto_renew"] = enable
            if months:
                if str(months) not in PERIOD_DAYS or months == 0:
                    return fail(400, "Unknown period")
                sub["auto_renew_months"] = months
            if enable and not sub["auto_renew_months"]:
                sub["auto_renew_months"] = 1
            if enable and not sub["auto_renew_plan"]:
                sub["auto_renew_plan"] = sub["plan"] if sub["plan"] in PLANS else "basic"
            self.store.save()
        return ok(self.auto_renew_status(req.user), "Auto-renewal enabled" if enable else "Auto-renewal disabled")

    def unlink_card(self, req):
        body = req.json()
        if body != {}:
            return fail(400, "Unexpected body")
        with self.store.lock:
            sub = req.user["sub"]
            if sub["card_last4"] is None:
                return fail(400, "No card linked")
            sub["card_last4"] = None
            sub["auto_renew"] = False
            self.store.save()
        return ok(self.auto_renew_status(req.user), "Card unlinked")

    # -- uploads

    def keep_upload(self, kind: str, parts: list[dict], extra: dict) -> tuple[str, list[dict]]:
        with self.store.lock:
            self.store.data["uploads"] += 1
            n = self.store.data["uploads"]
            self.store.save()
        folder = os.path.join(self.args.state, "uploads", f"{kind}-{n}")
        os.makedirs(folder, exist_ok=True)
        meta_parts = []
        for i, p in enumerate(parts):
            entry = {"name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                     "size": len(p["data"]), "sha256": hashlib.sha256(p["data"]).hexdigest()}
            if p["filename"] is None:
                entry["value"] = p["data"].decode("utf-8", "replace")
            else:
                stored = f"{i}-{safe_file_name(p['filename'])}"
                with open(os.path.join(folder, stored), "wb") as f:
                    f.write(p["data"])
                entry["stored"] = stored
            meta_parts.append(entry)
        with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
            json.dump(dict(extra, parts=meta_parts), f, ensure_ascii=False, indent=1)
        return folder, meta_parts

    def feedback(self, req):
        parts = req.multipart()
        fields = {p["name"]: p for p in parts}
        if "message" not in fields or fields["message"]["filename"] is not None:
            return fail(400, "message is required")
        folder, _ = self.keep_upload("feedback", parts, {"user": req.user["id"] if req.user else None,
                                                          "time": iso(now())})
        return ok({"id": os.path.basename(folder)}, "Feedback received")

    def chat(self, sid: str) -> list:
        return self.store.data["chats"].setdefault(sid, [])

    def post_chat(self, sid: str, sender: str, text: str, image_url=None) -> dict:
        with self.store.lock:
            msg = {"id": self.store.next_id(), "sender": sender, "text": text, "created_at": iso(now()),
                   "image_url": image_url}
            self.chat(sid).append(msg)
            self.store.save()
        if sender == "user" and float(self.args.operator_delay) >= 0:
            t = threading.Timer(float(self.args.operator_delay), self.operator_answer, (sid, text))
            t.daemon = True
            t.start()
        return msg

    def operator_answer(self, sid: str, text: str):
        if not self.stopping.is_set():
            shown = text if len(text) <= 60 else text[:57] + "..."
            self.post_chat(sid, "operator", f"Hello! This is the stand-in's operator. We got your message: “{shown}”")

    def support_message(self, req):
        body = req.json()
        sid, text = req.text(body, "session_id"), req.text(body, "text")
        if not sid or not text.strip():
            return fail(400, "session_id and text are required")
        msg = self.post_chat(sid, "user", text)
        return ok({"message_id": msg["id"]})

    def support_poll(self, req):
        sid = req.query.get("session_id", "")
        try:
            after = int(req.query.get("after", "0"))
        except ValueError:
            return fail(400, "after must be an integer")
        with self.store.lock:
            msgs = [m for m in self.store.data["chats"].get(sid, []) if m["id"] > after]
        return ok({"messages": msgs})

    def support_attachment(self, req):
        parts = req.multipart()
        fields = {p["name"]: p for p in parts}
        file = fields.get("file")
        sid = fields.get("session_id")
        if file is None or file["filename"] is None or sid is None:
            return fail(400, "session_id and file are required")
        sid_text = sid["data"].decode("utf-8", "replace")
        folder, meta = self.keep_upload("support", parts, {"session_id": sid_text, "time": iso(now())})
        stored = next(m["stored"] for m in meta if m["name"] == "file" and "stored" in m)
        with self.store.lock:
            fid = self.store.next_id()
            self.store.data["files"][str(fid)] = {"path": os.path.relpath(os.path.join(folder, stored), self.args.state),
                                                  "content_type": file["content_type"]}
        ctype = (file["content_type"] or "").lower()
        image = f"/api/support/files/{fid}" if ctype in ("image/png", "image/jpeg", "image/gif") else None
        caption = fields.get("caption")
        text = caption["data"].decode("utf-8", "replace") if caption else "📎 " + safe_file_name(file["filename"])
        msg = self.post_chat(sid_text, "user", text, image)
        return ok({"message_id": msg["id"], "image_url": image})

    def support_file(self, req):
        f = self.store.data["files"].get(req.params["id"])
        if f is None:
            return Response(404, b"Not found", "text/plain; charset=utf-8")
        with open(os.path.join(self.args.state, f["path"]), "rb") as fh:
            data = fh.read()
        ctype = (f["content_type"] or "").lower()
        # Only the three image types are shown inline; anything else is a download.
        if ctype in ("image/png", "image/jpeg", "image/gif"):
            return Response(200, data, ctype, [("X-Content-Type-Options", "nosniff")])
        return Response(200, data, "application/octet-stream",
                        [("X-Content-Type-Options", "nosniff"), ("Content-Disposition", "attachment")])

    # -- control

    def control(self, req) -> Response:
        p, m = req.path, req.method
        if p == "/_control/health" and m == "GET":
            return Response(200, dumps({"service": "nimbolane-standin", "port": self.args.port_bound,
                                        "origin": self.origin, "pid": os.getpid()}))
        if p == "/_control/requests" and m == "GET":
            after = int(req.query.get("after", "0") or 0)
            return Response(200, dumps(self.record.list(after, req.query.get("path"))))
        if p == "/_control/requests/clear" and m == "POST":
            self.record.clear()
            return Response(200, dumps({"cleared": True}))
        if p == "/_control/fault" and m == "POST":
            self.faults.set(req.json())
            return Response(200, dumps({"faults": self.faults.snapshot()}))
        if p == "/_control/faults" and m == "GET":
            return Response(200, dumps(self.faults.snapshot()))
        if p == "/_control/faults/clear" and m == "POST":
            self.faults.clear((req.json() if req.body else {}).get("path"))
            return Response(200, dumps({"faults": self.faults.snapshot()}))
        if p == "/_control/notify" and m == "POST":
            return self.control_notify(req.json())
        if p == "/_control/support/reply" and m == "POST":
            body = req.json()
            msg = self.post_chat(req.text(body, "session_id"), "operator", req.text(body, "text"),
                                 body.get("image_url"))
            return Response(200, dumps(msg))
        if p == "/_control/subscription" and m == "POST":
            body = req.json()
            with self.store.lock:
                user = self.store.user_by_email(req.text(body, "email"))
                if user is None:
                    raise HttpError(404, "no such account")
                if "seconds" in body:
                    user["sub"]["expires"] = None if body["seconds"] is None else now() + float(body["seconds"])
                if "plan" in body:
                    user["sub"]["plan"] = body["plan"]
                self.store.save()
                return Response(200, dumps(self.subscription(user)))
        if p == "/_control/analytics" and m == "GET":
            return Response(200, dumps(self.ingestion.list(req.query.get("event"))))
        if p == "/_control/analytics/clear" and m == "POST":
            self.ingestion.clear()
            return Response(200, dumps({"cleared": True}))
        if p == "/_control/mail" and m == "GET":
            return Response(200, dumps(self.store.mail))
        if p == "/_control/state" and m == "GET":
            with self.store.lock:
                users = [dict(user_record(u), subscription=self.subscription(u),
                              auto_renew=self.auto_renew_status(u)) for u in self.store.data["users"].values()]
                return Response(200, dumps({"users": users, "payments": self.store.data["payments"],
                                            "chats": self.store.data["chats"], "streams": len(self.streams.open)}))
        if p == "/_control/update" and m == "POST":
            body = req.json()
            if not body:
                self.update = None
                return Response(200, dumps({"update": None}))
            version = req.text(body, "version")
            if not VERSION.match(version):
                raise HttpError(400, "version must be dotted numbers")
            try:
                with open(req.text(body, "package"), "rb") as f:
                    data = f.read()
            except OSError as e:
                raise HttpError(400, f"cannot read the package: {e.strerror}")
            name = body.get("name") or f"nimbolane-{version}.tar.gz"
            if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9._-]+", name):
                raise HttpError(400, "name must be a plain file name")
            notes = body.get("notes")
            self.update = {"version": version, "bytes": data, "name": name, "signature": req.text(body, "signature"),
                           "notes": notes if isinstance(notes, str) else None, "pub_date": iso(now())}
            return Response(200, dumps({"update": {"version": version, "name": name, "size": len(data)}}))
        if p == "/_control/settings" and m == "POST":
            body = req.json()
            for key in ("auth_lifetime", "sse_interval", "operator_delay"):
                if key in body:
                    setattr(self.args, key, float(body[key]))
            return Response(200, dumps({k: getattr(self.args, k) for k in
                                        ("auth_lifetime", "sse_interval", "operator_delay")}))
        return Response(404, dumps({"error": "unknown control path"}))

    def control_notify(self, body):
        uid = None
        if body.get("email"):
            user = self.store.user_by_email(body["email"])
            if user is None:
                raise HttpError(404, "no such account")
            uid = user["id"]
        item = None
        if "raw" in body:
            chunk = str(body["raw"]).encode("utf-8")
        elif "title" in body or "body" in body:
            item = None
            targets = [uid] if uid is not None else (self.streams.users() or
                                                     [int(k) for k in self.store.data["users"]])
            for target in targets:
                item = self.add_notification(target, str(body.get("title", "")), str(body.get("body", "")),
                                             body.get("url"), body.get("id"))
            item = item or {"id": body.get("id", 0), "title": body.get("title", ""), "body": body.get("body", ""),
                            "created_at": iso(now())}
            chunk = sse_event(item)
        else:
            chunk = b""
        n = self.streams.push(chunk, uid, close=bool(body.get("close")))
        return Response(200, dumps({"streams": n, "item": item}))


# ------------------------------------------------------------------ pages

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title} · Nimbolane</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{{font:16px system-ui,sans-serif;max-width:32em;margin:3em auto;padding:0 1em;color:#222}}
h1{{font-size:1.4em}}.device{{padding:.8em;background:#f2f4f8;border-radius:8px}}
label{{display:block;margin:1em 0}}input{{font:inherit;padding:.3em;width:100%;box-sizing:border-box}}
button{{font:inherit;padding:.5em 1.6em;margin:.3em 0;background:#3257d6;color:#fff;border:0;border-radius:6px}}
button.second{{background:#888}}</style></head>
<body><h1>{title}</h1>{content}<p><small>Nimbolane service · stand-in on this machine</small></p></body></html>
"""


def signed_in_page(user) -> Response:
    return page("Sign in", f"<p>Signed in as <b>{esc(user['email'])}</b>. You can return to Nimbolane.</p>")


def telegram_page(intro: str, action: str, button: str) -> Response:
    # What the Telegram bot would ask: which Telegram account is confirming.
    return page("Telegram", f"""
<p>{esc(intro)}</p>
<form method="post" action="{esc(action)}">
<label>Telegram user name <input name="username" value="newcomer" required></label>
<button type="submit">{esc(button)}</button></form>""")


def telegram_name(req) -> str:
    return re.sub(r"[^A-Za-z0-9_]", "", req.form().get("username", ""))[:32] or "newcomer"


def esc(text) -> str:
    return html.escape(str(text), quote=True)


def page(title: str, content: str, status=200) -> Response:
    body = PAGE.format(title=esc(title), content=content).encode("utf-8")
    # Pages are confirmed by a click of the user: never inside someone else's frame.
    return Response(status, body, "text/html; charset=utf-8", [
        ("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
                                    "form-action 'self'; frame-ancestors 'none'"),
        ("X-Frame-Options", "DENY"), ("Cache-Control", "no-store")])


# ------------------------------------------------------------------ HTTP

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def version_string(self):
        return "nimbolane-standin"
    # A client that goes silent mid-request must not hold a thread for good.
    timeout = 120

    def log_message(self, *args):
        pass

    @property
    def service(self) -> Service:
        return self.server.service

    # request helpers used by the handlers

    def header(self, name):
        return self.headers.get(name)

    def bearer(self):
        value = self.headers.get("Authorization")
        if value is None:
            return None
        if not value.startswith("Bearer "):
            return ""
        return value[len("Bearer "):]

    def json(self) -> dict:
        try:
            value = json.loads(self.body.decode("utf-8")) if self.body.strip() else {}
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise HttpError(400, "Invalid JSON body")
        if not isinstance(value, dict):
            raise HttpError(400, "The body must be a JSON object")
        return value

    def text(self, body: dict, key: str) -> str:
        value = body.get(key)
        if not isinstance(value, str):
            raise HttpError(400, f"{key} must be a text")
        return value

    def form(self) -> dict:
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            return {}
        pairs = urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), max_num_fields=20)
        return dict(pairs)

    def multipart(self) -> list[dict]:
        try:
            return parse_multipart(self.body, multipart_boundary(self.headers.get("Content-Type") or ""))
        except MultipartError as e:
            raise HttpError(400, f"Malformed multipart body: {e}")

    def read_body(self) -> bytes | None:
        """The body, or None when it is too large to take (then answered 413)."""
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline(64)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    return None
                out += self.rfile.read(size)
                self.rfile.readline(4)
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        n = int(length)
        if n < 0:
            raise ValueError("negative length")
        if n > MAX_BODY:
            return None
        return self.rfile.read(n)

    # answering

    def send(self, resp: Response, fault=None):
        body = resp.body
        kind = fault["fault"] if fault else None
        self.send_response(resp.status)
        self.send_header("Content-Type", resp.content_type)
        for name, value in resp.headers:
            self.send_header(name, value)
        if kind == "gzip":
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        if resp.status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if kind == "close_mid_body":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            return
        if kind == "slow_body":
            chunk = max(1, int(fault.get("chunk", 1)))
            interval = float(fault.get("interval", 0.5))
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
                if i + chunk < len(body):
                    time.sleep(interval)
            return
        self.wfile.write(body)

    def handle_any(self):
        svc = self.service
        split = urllib.parse.urlsplit(self.path)
        self.path_only = split.path
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        # Routes match the path as sent, one segment per parameter; a
        # parameter's value is its percent-decoded text (RFC 3986, 2.1).
        self.method = self.command
        control = self.path_only.startswith("/_control/")
        ingest = self.path_only == "/ingest" or self.path_only.startswith("/ingest/")
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.send(fail(400, "Malformed request body"))
            return
        if body is None:
            if not control and not ingest:
                svc.record.add(self.command, self.path, self.path_only, list(self.headers.items()), b"")
            self.send(fail(413, "Request body too large"))
            return
        self.body = body
        try:
            if control:
                self.send(svc.control(RequestView(self)))
                return
            if ingest:
                if self.command == "OPTIONS":
                    resp = Response(204, b"")
                else:
                    resp = svc.ingestion.answer(self.command, self.path_only, body, self.query,
                                                (self.headers.get("Content-Type") or "").lower())
                resp.headers.extend(self.cors_headers())
                self.send(resp)
                return
            svc.record.add(self.command, self.path, self.path_only, list(self.headers.items()), body)
            fault = svc.faults.take(self.command, self.path_only)
            if fault:
                kind = fault["fault"]
                if kind == "stall":
                    svc.faults.stall(float(fault.get("seconds", MAX_STALL)))
                    self.close_connection = True
                    return
                if kind == "close":
                    self.close_connection = True
                    return
                if kind in ("401", "402", "500", "status"):
                    status = int(fault["status"]) if kind == "status" else int(kind)
                    payload, ctype = fault_body(fault, status)
                    self.send(Response(status, payload, ctype))
                    return
                if kind == "malformed_json":
                    self.send(Response(200, b'{"status":"success","data":{"', "application/json; charset=utf-8"))
                    return
            resp = svc.route(RequestView(self))
            if isinstance(resp, StreamAnswer):
                self.stream(resp.user_id)
                return
            self.send(resp, fault)
        except HttpError as e:
            self.send(fail(e.status, e.message))
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception:
            # A fault of the stand-in itself: kept for the tests to show, and
            # answered as the service's own failure would be.
            self.server.keep_error()
            self.send(fail(500, "Internal error"))

    def stream(self, user_id):
        svc = self.service
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        s = svc.streams.attach(user_id)
        try:
            self.wfile.write(b": connected\n\n")
            self.wfile.flush()
            quiet = 0.0
            while not svc.stopping.is_set():
                chunk = svc.streams.next(s, 1.0)
                if chunk is False:
                    break
                if chunk is None:
                    quiet += 1.0
                    if quiet >= 15:
                        chunk, quiet = b": keep-alive\n\n", 0.0
                    else:
                        continue
                if chunk:
                    self.wfile.write(chunk)
                    self.wfile.flush()
            # Whatever was queued before a close still goes out, in order.
            while True:
                chunk = svc.streams.next(s, 0)
                if not chunk:
                    break
                self.wfile.write(chunk)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            svc.streams.detach(s)

    def cors_headers(self) -> list[tuple[str, str]]:
        # The page's origin is the program's own scheme; the SDK may send
        # credentials, which rules out the wildcard.
        origin = self.headers.get("Origin") or "*"
        return [("Access-Control-Allow-Origin", origin), ("Access-Control-Allow-Credentials", "true"),
                ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                ("Access-Control-Allow-Headers", self.headers.get("Access-Control-Request-Headers") or "Content-Type"),
                ("Access-Control-Max-Age", "600"), ("Vary", "Origin")]

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_any


class RequestView:
    """What a route handler sees of one request."""

    def __init__(self, h: Handler):
        self._h = h
        self.method = h.command
        self.path = h.path_only
        self.query = h.query
        self.body = h.body
        self.params = {}
        self.user = None

    def header(self, name):
        return self._h.header(name)

    def bearer(self):
        return self._h.bearer()

    def json(self):
        return self._h.json()

    def text(self, body, key):
        return self._h.text(body, key)

    def form(self):
        return self._h.form()

    def multipart(self):
        return self._h.multipart()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind in (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            return
        self.keep_error()

    def keep_error(self):
        text = traceback.format_exc()
        with open(os.path.join(self.service.args.state, "errors.log"), "a", encoding="utf-8") as f:
            f.write(text)
        sys.stderr.write(text)


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        description="Stand-in of the Nimbolane service on loopback: accounts, sign-in, billing, "
                    "notifications, feedback and support chat, with a request record and fault switches.",
        epilog="Paths, control API and record format: see the top of this file.")
    p.add_argument("--state", required=True, help="folder for accounts, uploads, the request record and the port file")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 = pick a free one; default 0)")
    p.add_argument("--public-origin", default=None,
                   help="scheme://host:port put into the addresses it hands out (default: its own loopback address)")
    p.add_argument("--auth-lifetime", type=float, default=300.0,
                   help="seconds a browser or Telegram sign-in session lives (default 300)")
    p.add_argument("--sse-interval", type=float, default=60.0,
                   help="seconds between timed notification events on open streams (0 = none; default 60)")
    p.add_argument("--operator-delay", type=float, default=2.0,
                   help="seconds until the support operator answers a message (negative = never; default 2)")
    p.add_argument("--ss-config", default=None,
                   help="a shadowsocks server's JSON configuration (server, server_port, password, method) "
                        "to list in subscriptions; the same file ss-server -c reads")
    p.add_argument("--ss-host", default="127.0.0.1", help="host of the shadowsocks server the subscription lists")
    p.add_argument("--ss-port", type=int, default=0, help="its port (0 = list no shadowsocks server; default 0)")
    p.add_argument("--ss-password", default=None, help="its password (default: a random one, printed at start)")
    p.add_argument("--ss-method", default="chacha20-ietf-poly1305", help="its cipher (default chacha20-ietf-poly1305)")
    p.add_argument("--link", action="append", help="a further share link for the subscription (repeatable)")
    p.add_argument("--promo", action="append", default=None,
                   help="CODE=PERCENT a promo code it accepts, CODE=0 one it refuses as expired "
                        "(repeatable; default WELCOME20=20 and EXPIRED=0)")
    p.add_argument("--demo-email", default="newcomer@example.test",
                   help="e-mail the sign-in page offers (default newcomer@example.test)")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve https with this certificate and key")
    p.add_argument("--exit-with-parent", action="store_true", help="end when the process that started it ends")
    args = p.parse_args(argv)
    if args.ss_config:
        with open(args.ss_config, encoding="utf-8") as f:
            conf = json.load(f)
        args.ss_host = conf.get("server", args.ss_host)
        args.ss_port = int(conf["server_port"])
        args.ss_password = conf["password"]
        args.ss_method = conf.get("method", args.ss_method)
    if args.promo is None:
        args.promo = ["WELCOME20=20", "EXPIRED=0"]
    if args.ss_port and not args.ss_password:
        args.ss_password = secrets.token_urlsafe(16)
    return args


def make_server(args) -> Server:
    service = Service(args)
    server = Server(("127.0.0.1", args.port), Handler)
    server.service = service
    scheme = "http"
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    args.port_bound = server.server_address[1]
    service.origin = args.public_origin or f"{scheme}://127.0.0.1:{args.port_bound}"
    threading.Thread(target=service.ticker, daemon=True).start()
    return server


def exit_with_parent():
    parent = os.getppid()
    while True:
        time.sleep(0.2)
        if os.getppid() != parent:
            os._exit(0)


def main(argv=None):
    args = parse_args(argv)
    if args.exit_with_parent:
        threading.Thread(target=exit_with_parent, daemon=True).start()
    try:
        server = make_server(args)
    except OSError as e:
        print(f"standin: cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
        return 1

    def stop(*_):
        server.service.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    port_file = os.path.join(args.state, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(args.port_bound))
    os.replace(port_file + ".tmp", port_file)
    print(f"Nimbolane service stand-in on {server.service.origin} (state in {args.state})", flush=True)
    if args.ss_port:
        print(f"Subscriptions list the shadowsocks server {args.ss_host}:{args.ss_port} ({args.ss_method})", flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
