// A minimal W3C WebDriver client for WebKitWebDriver, enough to drive the
// program's real window: sessions, navigation, scripts, screenshots.
import { spawn } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import net from "node:net";
import { readdirSync, readFileSync } from "node:fs";

// The W3C name of an element reference.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// A port the system hands out of its own accord (to a bind to port 0, or as
// the source of an outgoing connection) can be taken again between its test
// choosing it and the program listening there: the program then rightly
// refuses to connect, the port being occupied. So a port to listen on later
// is chosen below that range, once per test process, and is free now.
const handedOut = new Set();
function ephemeralLow() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}
const canListen = (port) =>
  new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });

// The program listens beside a SOCKS port on that port + 10 too (its
// statistics interface): ports handed out stay further apart than that, and
// below the system's range with it.
const BESIDE = 10;

export async function freePort() {
  // Above the fixed ports the tests and the program use themselves.
  const low = 22_000;
  const high = Math.max(ephemeralLow() - BESIDE, low + 1_000);
  for (let tries = 0; tries < 200; tries++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if ([...handedOut].some((p) => Math.abs(p - port) <= BESIDE) || !(await canListen(port))) continue;
    handedOut.add(port);
    return port;
  }
  throw new Error(`no free port between ${low} and ${high}`);
}

// Every process below `pid`, read from /proc: the driver starts the program,
// and the program starts WebKit's helper processes.
function descendants(pid) {
  const children = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {
      // the process ended while we looked
    }
  }
  const out = [];
  const stack = [pid];
  while (stack.length) {
    for (const c of children.get(stack.pop()) ?? []) {
      out.push(c);
      stack.push(c);
    }
  }
  return out;
}

export class Driver {
  static async start() {
    const port = await freePort();
    const proc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    // The program's standard output comes through the driver; each line with
    // the time it arrived, for measurements against the program's own steps.
    const lines = [];
    let partial = "";
    proc.stdout.on("data", (d) => {
      log += d;
      const at = performance.now();
      const parts = (partial + d).split("\n");
      partial = parts.pop();
      for (const text of parts) lines.push({ at, text });
    });
    proc.stderr.on("data", (d) => (log += d));
    const d = new Driver(port, proc, () => log);
    d.lines = lines;
    for (let i = 0; i < 100; i++) {
      try {
        await d.request("GET", "/status");
        return d;
      } catch {
        await sleep(100);
      }
    }
    proc.kill();
    throw new Error(`WebKitWebDriver did not start: ${log}`);
  }

  constructor(port, proc, log) {
    this.base = `http://127.0.0.1:${port}`;
    this.proc = proc;
    this.log = log;
    this.session = null;
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body ? { "content-type": "application/json" } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(60_000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  async newSession(binary, args, env = {}) {
    const value = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args },
        },
      },
    });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  navigate(url) {
    return this.request("POST", this.s("/url"), { url });
  }
  title() {
    return this.request("GET", this.s("/title"));
  }
  execute(script, args = []) {
    return this.request("POST", this.s("/execute/sync"), { script, args });
  }
  executeAsync(script, args = []) {
    return this.request("POST", this.s("/execute/async"), { script, args });
  }
  // Elements by CSS selector, and the user's own acts on them: WebKit turns
  // these into real input events in the window.
  async findElement(css) {
    const found = await this.request("POST", this.s("/element"), { using: "css selector", value: css });
    return found[ELEMENT];
  }
  async findElements(css) {
    const found = await this.request("POST", this.s("/elements"), { using: "css selector", value: css });
    return found.map((e) => e[ELEMENT]);
  }
  elementClick(id) {
    return this.request("POST", this.s(`/element/${id}/click`), {});
  }
  elementSendKeys(id, text) {
    return this.request("POST", this.s(`/element/${id}/value`), { text });
  }
  elementClear(id) {
    return this.request("POST", this.s(`/element/${id}/clear`), {});
  }
  alertText() {
    return this.request("GET", this.s("/alert/text"));
  }
  acceptAlert() {
    return this.request("POST", this.s("/alert/accept"), {});
  }
  dismissAlert() {
    return this.request("POST", this.s("/alert/dismiss"), {});
  }
  async screenshot() {
    return Buffer.from(await this.request("GET", this.s("/screenshot")), "base64");
  }
  async waitFor(script, timeoutMs = 10_000) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      last = await this.execute(script);
      if (last) return last;
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${script} (last ${JSON.stringify(last)})`);
  }
  async deleteSession() {
    if (this.session) await this.request("DELETE", this.s("")).catch(() => undefined);
    this.session = null;
  }
  async stop() {
    try {
      await this.deleteSession();
    } finally {
      // The program keeps its tray and main window after the session ends, and
      // it holds the driver's output pipe: end the whole tree so nothing lingers,
      // also when the session could not be ended (a driver left running would
      // keep the test file's process alive for good).
      for (const pid of descendants(this.proc.pid).reverse()) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      this.proc.kill("SIGKILL");
      this.proc.stdout.destroy();
      this.proc.stderr.destroy();
    }
  }
}
