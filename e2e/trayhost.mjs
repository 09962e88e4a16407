// A private session bus and the fake tray host on it (tray_host.py): the
// program exports its tray item there, and the tests read and click it the
// way a desktop panel does.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// Lines of a child's standard output, one promise at a time.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let ended = false;
  createInterface({ input: stream }).on("line", (l) => {
    const w = waiters.shift();
    if (w) w.resolve(l);
    else lines.push(l);
  }).on("close", () => {
    ended = true;
    for (const w of waiters.splice(0)) w.reject(new Error("the stream ended"));
  });
  return (timeoutMs = 15_000) =>
    new Promise((resolve, reject) => {
      if (lines.length) return resolve(lines.shift());
      if (ended) return reject(new Error("the stream ended"));
      const w = { resolve, reject };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`no line within ${timeoutMs} ms`));
      }, timeoutMs);
      w.resolve = (l) => (clearTimeout(timer), resolve(l));
      w.reject = (e) => (clearTimeout(timer), reject(e));
      waiters.push(w);
    });
}

export class PrivateBus {
  static async start() {
    const proc = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const address = (await lineReader(proc.stdout)(10_000)).trim();
    return new PrivateBus(proc, address);
  }
  constructor(proc, address) {
    this.proc = proc;
    this.address = address;
  }
  stop() {
    this.proc.kill("SIGTERM");
  }
}

export class TrayHost {
  static async start(env) {
    const proc = spawn("python3", [path.join(here, "tray_host.py")], { env, stdio: ["pipe", "pipe", "inherit"] });
    const host = new TrayHost(proc);
    const ready = JSON.parse(await host.next(10_000));
    if (!ready.ok) throw new Error(`the tray host did not start: ${ready.error}`);
    return host;
  }
  constructor(proc) {
    this.proc = proc;
    this.next = lineReader(proc.stdout);
    this.queue = Promise.resolve();
  }
  // One request at a time: answers come back in order.
  request(req, timeoutMs = 15_000) {
    const run = async () => {
      this.proc.stdin.write(JSON.stringify(req) + "\n");
      const answer = JSON.parse(await this.next(timeoutMs));
      if (!answer.ok) throw new Error(`${req.cmd}: ${answer.error}`);
      return answer.value;
    };
    const p = this.queue.then(run, run);
    this.queue = p.catch(() => undefined);
    return p;
  }
  waitForItem(timeoutMs = 10_000) {
    return this.request({ cmd: "wait", timeout: timeoutMs }, timeoutMs + 5_000);
  }
  items() {
    return this.request({ cmd: "items" });
  }
  props() {
    return this.request({ cmd: "props" });
  }
  // Every title the item announced since the last call, as read when it was announced.
  titles() {
    return this.request({ cmd: "titles" });
  }
  // The exported menu as its entries: { id, label, enabled, separator }, with
  // the labels as a panel shows them: "__" is an underscore, a single "_"
  // marks the access key and is not shown.
  async menu() {
    const root = await this.request({ cmd: "menu" });
    return root.children.map((c) => ({
      id: c.id,
      label: (c.props.label ?? "").replace(/__|_/g, (m) => (m === "__" ? "_" : "")),
      enabled: c.props.enabled ?? true,
      separator: c.props.type === "separator",
    }));
  }
  async click(label, { noreply = false } = {}) {
    const entry = (await this.menu()).find((e) => e.label === label);
    if (!entry) throw new Error(`no menu entry "${label}"`);
    return this.request({ cmd: "click", id: entry.id, noreply });
  }
  stop() {
    this.proc.stdin.end();
    this.proc.kill("SIGTERM");
  }
}
