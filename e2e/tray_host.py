#!/usr/bin/env python3
"""A fake tray host for the end-to-end tests, standard library only.

It owns org.kde.StatusNotifierWatcher on the session bus named by
DBUS_SESSION_BUS_ADDRESS, so that the program exports its tray item to it,
and it reads and clicks that item the way a panel does. It is driven by one
JSON object per line on standard input and answers one JSON object per line
on standard output ({"ok": true, "value": ...} or {"ok": false, "error": ...}):

  {"cmd": "items"}                    the registered items, and how many distinct ones there ever were
  {"cmd": "wait", "timeout": ms}      waits until an item is registered
  {"cmd": "props"}                    the item's org.kde.StatusNotifierItem properties
  {"cmd": "menu"}                     the item's exported menu as a tree
  {"cmd": "click", "id": n}           a click on menu entry n ("noreply": true when the program
                                      is expected to end on it)
  {"cmd": "titles"}                   every title the item announced (NewTitle) since the last
                                      "titles", read when it was announced
"""
import json
import os
import select
import socket
import struct
import sys
import time

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 0x1

# ---------------------------------------------------------------- wire format

ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4,
         "s": 4, "o": 4, "g": 1, "a": 4, "(": 8, "{": 8, "v": 1}
FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q", "d": "d", "h": "I"}


def type_end(sig, i):
    c = sig[i]
    if c == "a":
        return type_end(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        j = i + 1
        while sig[j] != close:
            j = type_end(sig, j)
        return j + 1
    return i + 1


def split_sig(sig):
    out, i = [], 0
    while i < len(sig):
        j = type_end(sig, i)
        out.append(sig[i:j])
        i = j
    return out


class Writer:
    def __init__(self):
        self.buf = bytearray()

    def pad(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def write(self, t, v):
        c = t[0]
        self.pad(ALIGN[c])
        if c in FIXED:
            self.buf += struct.pack("<" + FIXED[c], int(v) if c == "b" else v)
        elif c in "so":
            b = v.encode()
            self.buf += struct.pack("<I", len(b)) + b + b"\0"
        elif c == "g":
            b = v.encode()
            self.buf += bytes([len(b)]) + b + b"\0"
        elif c == "v":
            sig, value = v
            self.write("g", sig)
            self.write(sig, value)
        elif c == "a":
            elem = t[1:]
            self.buf += b"\0\0\0\0"
            at = len(self.buf) - 4
            self.pad(ALIGN[elem[0]])
            start = len(self.buf)
            for item in (v.items() if elem[0] == "{" else v):
                self.write(elem, item)
            struct.pack_into("<I", self.buf, at, len(self.buf) - start)
        elif c in "({":
            for st, sv in zip(split_sig(t[1:-1]), v):
                self.write(st, sv)
        else:
            raise ValueError(f"cannot write type {t}")


class Reader:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def align(self, n):
        self.pos = (self.pos + n - 1) // n * n

    def read(self, t):
        c = t[0]
        self.align(ALIGN[c])
        if c in FIXED:
            (v,) = struct.unpack_from("<" + FIXED[c], self.data, self.pos)
            self.pos += struct.calcsize(FIXED[c])
            return bool(v) if c == "b" else v
        if c in "so":
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            s = self.data[self.pos + 4:self.pos + 4 + n].decode()
            self.pos += 4 + n + 1
            return s
        if c == "g":
            n = self.data[self.pos]
            s = self.data[self.pos + 1:self.pos + 1 + n].decode()
            self.pos += 1 + n + 1
            return s
        if c == "v":
            sig = self.read("g")
            return (sig, self.read(sig))
        if c == "a":
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            self.pos += 4
            elem = t[1:]
            self.align(ALIGN[elem[0]])
            end, out = self.pos + n, []
            while self.pos < end:
                out.append(self.read(elem))
            return dict(out) if elem[0] == "{" else out
        if c in "({":
            return tuple(self.read(x) for x in split_sig(t[1:-1]))
        raise ValueError(f"cannot read type {t}")


def unwrap(v):
    """Variants as plain JSON values."""
    if isinstance(v, tuple) and len(v) == 2 and isinstance(v[0], str) and v[0] and v[0][0] in ALIGN:
        return unwrap(v[1])
    if isinstance(v, dict):
        return {k: unwrap(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [unwrap(x) for x in v]
    return v


class Message:
    def __init__(self, kind, fields, body, flags=0, serial=0):
        self.kind, self.fields, self.body, self.flags, self.serial = kind, fields, body, flags, serial

    def field(self, code):
        return self.fields.get(code)


# ---------------------------------------------------------------- connection

class Bus:
    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self._path(address))
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        line = self._auth_line()
        if not line.startswith(b"OK"):
            raise RuntimeError(f"bus refused us: {line!r}")
        self.sock.sendall(b"BEGIN\r\n")
        self.inbuf = bytearray()
        self.serial = 0
        self.queue = []
        self.name = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")[0]

    @staticmethod
    def _path(address):
        for part in address.split(";"):
            transport, _, params = part.partition(":")
            if transport != "unix":
                continue
            kv = dict(p.split("=", 1) for p in params.split(",") if "=" in p)
            if "path" in kv:
                return _unescape(kv["path"]).decode()
            if "abstract" in kv:
                return "\0" + _unescape(kv["abstract"]).decode()
        raise RuntimeError(f"no unix address in {address}")

    def _auth_line(self):
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("bus closed during authentication")
            data += chunk
        return data

    def send(self, kind, fields, sig="", body=(), flags=0):
        self.serial += 1
        w = Writer()
        for t, v in zip(split_sig(sig), body):
            w.write(t, v)
        h = Writer()
        h.buf += b"l" + bytes([kind, flags, 1]) + struct.pack("<II", len(w.buf), self.serial)
        fields = list(fields)
        if sig:
            fields.append((8, ("g", sig)))
        h.write("a(yv)", fields)
        h.pad(8)
        self.sock.sendall(bytes(h.buf) + bytes(w.buf))
        return self.serial

    def _parse_one(self):
        if len(self.inbuf) < 16:
            return None
        if self.inbuf[0:1] != b"l":
            raise RuntimeError("big-endian messages are not handled")
        body_len, serial, fields_len = struct.unpack_from("<III", self.inbuf, 4)
        header_len = (16 + fields_len + 7) // 8 * 8
        total = header_len + body_len
        if len(self.inbuf) < total:
            return None
        data = bytes(self.inbuf[:total])
        del self.inbuf[:total]
        fields = {code: value[1] for code, value in Reader(data, 12).read("a(yv)")}
        sig = fields.get(8, "")
        r = Reader(data, header_len)
        body = [r.read(t) for t in split_sig(sig)]
        return Message(data[1], fields, body, data[2], serial)

    def receive(self, timeout):
        """The next message, or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        while True:
            msg = self._parse_one()
            if msg:
                return msg
            ready, _, _ = select.select([self.sock], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the bus went away")
            self.inbuf += chunk

    def call(self, dest, path, iface, member, sig="", body=(), timeout=5.0, flags=0):
        serial = self.send(METHOD_CALL, [(1, ("o", path)), (2, ("s", iface)), (3, ("s", member)),
                                         (6, ("s", dest))], sig, body, flags)
        if flags & NO_REPLY_EXPECTED:
            return None
        end = time.monotonic() + timeout
        while True:
            msg = self.receive(max(0.0, end - time.monotonic()))
            if msg is None:
                raise RuntimeError(f"no answer to {member} within {timeout} s")
            if msg.kind in (METHOD_RETURN, ERROR) and msg.field(5) == serial:
                if msg.kind == ERROR:
                    raise RuntimeError(f"{msg.field(4)}: {msg.body[0] if msg.body else ''}")
                return msg.body
            self.queue.append(msg)

    def reply(self, to, sig="", body=()):
        fields = [(5, ("u", to.serial))]
        if to.field(7):
            fields.append((6, ("s", to.field(7))))
        self.send(METHOD_RETURN, fields, sig, body)

    def error(self, to, name, text):
        fields = [(4, ("s", name)), (5, ("u", to.serial))]
        if to.field(7):
            fields.append((6, ("s", to.field(7))))
        self.send(ERROR, fields, "s", [text])


def _unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == "%":
            out.append(int(s[i + 1:i + 3], 16))
            i += 3
        else:
            out += s[i].encode()
            i += 1
    return bytes(out)


# ---------------------------------------------------------------- the host

class Host:
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # {"sender", "path"}, the live ones
        self.ever = set()  # every (sender, path) that was ever registered
        # A panel reads the title when the item announces a new one; so do
        # we, so that a title shown for a moment is not missed between polls.
        self.titles = []
        bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
                 ["type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"])
        bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
                 [f"type='signal',interface='{ITEM_IFACE}',member='NewTitle'"])
        got = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       "su", [WATCHER_NAME, 4])[0]
        if got != 1:
            raise RuntimeError(f"could not own {WATCHER_NAME} ({got})")

    def watcher_props(self):
        return {
            "RegisteredStatusNotifierItems": ("as", [i["sender"] + i["path"] for i in self.items]),
            "IsStatusNotifierHostRegistered": ("b", True),
            "ProtocolVersion": ("i", 0),
        }

    def handle(self, msg):
        if msg.kind == SIGNAL:
            if msg.field(3) == "NameOwnerChanged" and len(msg.body) == 3 and not msg.body[2]:
                self.items = [i for i in self.items if i["sender"] != msg.body[0]]
            elif msg.field(3) == "NewTitle" and self.items and msg.field(7) == self.item()["sender"]:
                try:
                    self.titles.append(unwrap(self.item_props().get("Title", ("s", ""))))
                except RuntimeError:
                    pass  # the item went meanwhile
            return
        if msg.kind != METHOD_CALL:
            return
        iface, member = msg.field(2), msg.field(3)
        if member == "RegisterStatusNotifierItem" and iface in (WATCHER_IFACE, None):
            service = msg.body[0]
            sender = msg.field(7)
            if service.startswith("/"):
                item = {"sender": sender, "path": service}
            else:
                item = {"sender": service, "path": "/StatusNotifierItem"}
            # A re-registration of a live item (AppIndicator sends one with
            # every new menu) is the same icon.
            self.items = [i for i in self.items if i != item] + [item]
            self.ever.add((item["sender"], item["path"]))
            self.bus.reply(msg)
            self.bus.send(SIGNAL, [(1, ("o", WATCHER_PATH)), (2, ("s", WATCHER_IFACE)),
                                   (3, ("s", "StatusNotifierItemRegistered"))], "s", [item["sender"] + item["path"]])
        elif member == "RegisterStatusNotifierHost":
            self.bus.reply(msg)
        elif iface == PROPS_IFACE and member == "Get":
            props = self.watcher_props()
            if msg.body[1] in props:
                self.bus.reply(msg, "v", [props[msg.body[1]]])
            else:
                self.bus.error(msg, "org.freedesktop.DBus.Error.UnknownProperty", msg.body[1])
        elif iface == PROPS_IFACE and member == "GetAll":
            self.bus.reply(msg, "a{sv}", [self.watcher_props()])
        elif member == "Ping":
            self.bus.reply(msg)
        elif member == "Introspect":
            self.bus.reply(msg, "s", ["<node/>"])
        else:
            self.bus.error(msg, "org.freedesktop.DBus.Error.UnknownMethod", f"{iface}.{member}")

    def pump(self, timeout):
        while self.bus.queue:
            self.handle(self.bus.queue.pop(0))
        msg = self.bus.receive(timeout)
        while msg:
            self.handle(msg)
            while self.bus.queue:
                self.handle(self.bus.queue.pop(0))
            # Whatever else has arrived whole is handled now, not at the next wake-up.
            msg = self.bus._parse_one()

    def item(self):
        if not self.items:
            raise RuntimeError("no item is registered")
        return self.items[-1]

    def item_props(self):
        it = self.item()
        return self.bus.call(it["sender"], it["path"], PROPS_IFACE, "GetAll", "s", [ITEM_IFACE])[0]

    def menu_tree(self):
        it = self.item()
        menu_path = unwrap(self.item_props().get("Menu", ("o", "/")))
        _, layout = self.bus.call(it["sender"], menu_path, MENU_IFACE, "GetLayout", "iias", [0, -1, []])

        def node(n):
            ident, props, children = n
            return {"id": ident, "props": unwrap(props), "children": [node(c[1]) for c in children]}

        return node(layout)

    def click(self, ident, noreply):
        it = self.item()
        menu_path = unwrap(self.item_props().get("Menu", ("o", "/")))
        self.bus.call(it["sender"], menu_path, MENU_IFACE, "Event", "isvu", [ident, "clicked", ("i", 0), 0],
                      flags=NO_REPLY_EXPECTED if noreply else 0)

    def command(self, req):
        cmd = req.get("cmd")
        if cmd == "items":
            return {"items": self.items, "icons_ever": len(self.ever)}
        if cmd == "wait":
            end = time.monotonic() + req.get("timeout", 10000) / 1000
            while not self.items and time.monotonic() < end:
                self.pump(min(0.1, max(0.0, end - time.monotonic())))
            if not self.items:
                raise RuntimeError("no item registered in time")
            return {"items": self.items, "icons_ever": len(self.ever)}
        if cmd == "props":
            return unwrap(self.item_props())
        if cmd == "menu":
            return self.menu_tree()
        if cmd == "click":
            self.click(int(req["id"]), bool(req.get("noreply")))
            return None
        if cmd == "titles":
            self.pump(0)
            titles, self.titles = self.titles, []
            return titles
        raise RuntimeError(f"unknown command {cmd}")


def main():
    bus = Bus(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    host = Host(bus)
    print(json.dumps({"ok": True, "value": "ready"}), flush=True)
    pending = b""
    while True:
        # Messages that came with an answer to one of our calls are handled
        # before we sleep: no new bytes would wake us for them.
        if bus.queue or bus.inbuf:
            host.pump(0)
        ready, _, _ = select.select([sys.stdin.buffer, bus.sock], [], [], 0.5)
        if bus.sock in ready:
            host.pump(0)
        if sys.stdin.buffer in ready:
            chunk = os.read(sys.stdin.fileno(), 65536)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if not line.strip():
                    continue
                try:
                    answer = {"ok": True, "value": host.command(json.loads(line))}
                except Exception as e:  # every failure is the test's to read
                    answer = {"ok": False, "error": str(e)}
                print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
