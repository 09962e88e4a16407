// What the end-to-end files share: a private home for the program, the
// emulated Windows state read back through the dev-host tools, processes by
// image name, and the program started in its real window under WebDriver.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import tls from "node:tls";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { Driver, freePort } from "./webdriver.mjs";

export { freePort };

export const program = process.env.NIMBOLANE_BIN;
if (!program) throw new Error("NIMBOLANE_BIN names the program under test");
export const buildDir = path.resolve(path.dirname(program), "..");
export const devhost = path.join(buildDir, "devhost");

export const CORE_IMAGES = ["xray.exe", "xray-x86_64-pc-windows-msvc.exe", "sing-box.exe", "sing-box-x86_64-pc-windows-msvc.exe"];
export const PROXY_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

export async function until(what, check, timeoutMs = 10_000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last ${JSON.stringify(last)})`);
}

export const exited = (child, timeoutMs) =>
  new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve({ code: child.exitCode, signal: child.signalCode });
    const timer = setTimeout(() => reject(new Error("the process did not end")), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });

/**
 * A fresh user for the program: home, the Windows known folders and the
 * emulated machine state, all in one temporary folder, set in this process's
 * environment (the driver and the program inherit it). The stand-ins for the
 * Windows tools come first on PATH.
 */
export function freshHome(prefix) {
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  const dirs = { HOME: home, APPDATA: `${home}/roaming`, LOCALAPPDATA: `${home}/local`, TEMP: `${home}/temp` };
  for (const [k, v] of Object.entries(dirs)) {
    mkdirSync(v, { recursive: true });
    process.env[k] = v;
  }
  process.env.NIMBOLANE_HOST_ROOT = `${home}/hostroot`;
  process.env.PATH = `${devhost}:${process.env.PATH}`;
  // The accessibility bus would start a second bus daemon for every program.
  process.env.NO_AT_BRIDGE = "1";
  return home;
}

export const appDataDir = (home) => `${home}/roaming/com.nimbolane.client`;

// ---------------------------------------------------------------- emulated Windows state

export const reg = (...args) => spawnSync(path.join(devhost, "reg"), args, { env: process.env, encoding: "utf8" });

function regValue(name) {
  return new RegExp(`${name}\\s+REG_\\w+\\s+(\\S+)`).exec(reg("query", PROXY_KEY, "/v", name).stdout)?.[1];
}
export const proxyEnable = () => regValue("ProxyEnable");
export const proxyServer = () => regValue("ProxyServer");

function hostDocument(home, name, fallback) {
  try {
    return JSON.parse(readFileSync(`${home}/hostroot/${name}`, "utf8"));
  } catch {
    return fallback;
  }
}

/** The emulated firewall: its profiles' policies and the rules, in the order they were added. */
export const firewall = (home) => hostDocument(home, "firewall.json", { policies: {}, rules: [] });
export const adapters = (home) => hostDocument(home, "adapters.json", { adapters: [] }).adapters ?? [];

// ---------------------------------------------------------------- processes

// Every process whose executable can be read: { pid, exe }.
function processes() {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      out.push({ pid: Number(d), exe: readlinkSync(`/proc/${d}/exe`).replace(/ \(deleted\)$/, "") });
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

const pause = new Int32Array(new SharedArrayBuffer(4));

/**
 * The arguments of process `pid` while it still runs `exe`; null once it is
 * gone or runs something else. A process that is starting a program or
 * ending already (or still) shows the image but no arguments for a moment:
 * it is read again until it has its arguments or is gone, so that a tool
 * caught in its first or last instant never passes for a core.
 */
function settledArgs(pid, exe) {
  for (let tries = 0; ; tries++) {
    let now, args;
    try {
      now = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "");
      args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
    } catch {
      return null;
    }
    if (now !== exe) return null;
    if (args.length > 0) return args;
    if (tries >= 5_000) throw new Error(`process ${pid} (${exe}) shows no arguments for 5 s`);
    Atomics.wait(pause, 0, 0, 1);
  }
}

/**
 * Processes whose image name is one of `names`, the way the Windows process
 * list names them, with their command lines. Only images of this build
 * count: other test runs on the machine start cores of the same names.
 */
export function processesNamed(names) {
  const out = [];
  for (const { pid, exe } of processes()) {
    if (!exe.startsWith(buildDir + path.sep) || !names.includes(path.basename(exe))) continue;
    const args = settledArgs(pid, exe);
    if (args) out.push({ pid, name: path.basename(exe), args });
  }
  return out;
}

// What the program runs of a core's executable besides the core itself: the
// statistics poll's API client, the configuration tests and version probes.
const TOOL_MODES = {
  "xray.exe": (args) => args[1] === "api" || args[1] === "version" || args.includes("-test"),
  "sing-box.exe": (args) => args[1] !== "run",
};

/** The running cores, without the tools the program runs of the same executables. */
export const runningCores = () =>
  processesNamed(Object.keys(TOOL_MODES))
    .filter((p) => !TOOL_MODES[p.name](p.args))
    .map(({ pid, name }) => ({ pid, name }));

/** Processes whose executable lies in `dir`. */
export const processesIn = (dir) =>
  processes()
    .filter(({ exe }) => path.dirname(exe) === dir)
    .map(({ pid, exe }) => ({ pid, name: path.basename(exe) }));

// ---------------------------------------------------------------- the peers

/**
 * A local origin that answers every GET with `size` bytes. It listens on
 * 127.0.0.2: the program routes its server's own address (127.0.0.1 here)
 * direct, so an origin there would never be reached through the proxy.
 */
export async function startOrigin(size) {
  const body = Buffer.alloc(size, "n");
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-length": body.length, "content-type": "application/octet-stream" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  return { server, url: `http://127.0.0.2:${server.address().port}/blob`, size, stop: () => server.close() };
}

// The tests' own certificate for 127.0.0.1 (tests/fixtures/tls), which is also its own authority.
const tlsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "tests", "fixtures", "tls");
const testCert = () => readFileSync(path.join(tlsDir, "cert.pem"));

/** The same origin over TLS, on 127.0.0.2 for the same reason. */
export async function startTlsOrigin(size) {
  const body = Buffer.alloc(size, "s");
  const server = https.createServer({ key: readFileSync(path.join(tlsDir, "key.pem")), cert: testCert() }, (req, res) => {
    res.writeHead(200, { "content-length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  return { server, host: "127.0.0.2", port: server.address().port, size, stop: () => server.close() };
}

/**
 * GET over TLS through an HTTP proxy's CONNECT tunnel, the way a browser uses
 * the system proxy for https; the certificate is checked against the tests'
 * authority. Resolves with the number of body bytes.
 */
export function fetchTlsThroughProxy(proxyPort, host, port, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer through the tunnel within ${timeoutMs} ms`)), timeoutMs);
    const done = (f) => (v) => (clearTimeout(timer), f(v));
    const connect = http.request({ host: "127.0.0.1", port: proxyPort, method: "CONNECT", path: `${host}:${port}` });
    connect.on("error", done(reject));
    connect.on("connect", (res, socket) => {
      if (res.statusCode !== 200) return done(reject)(new Error(`CONNECT answered ${res.statusCode}`));
      const secure = tls.connect({
        socket,
        ca: testCert(),
        checkServerIdentity: (_, cert) => tls.checkServerIdentity("127.0.0.1", cert),
      });
      secure.on("error", done(reject));
      secure.on("secureConnect", () => secure.write(`GET /blob HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: close\r\n\r\n`));
      const chunks = [];
      secure.on("data", (d) => chunks.push(d));
      secure.on("end", () => {
        const all = Buffer.concat(chunks);
        const head = all.indexOf("\r\n\r\n");
        const status = /^HTTP\/1\.1 (\d+)/.exec(all.subarray(0, Math.max(head, 0)).toString())?.[1];
        if (head < 0 || status !== "200") return done(reject)(new Error(`status ${status ?? "none"}`));
        done(resolve)(all.length - head - 4);
      });
    });
    connect.end();
  });
}

/** Answers 204 on a fixed port, the way the public connectivity probes do. */
export async function startNoContent(port) {
  const server = http.createServer((req, res) => {
    res.writeHead(204);
    res.end();
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return server;
}

/** GET through an HTTP proxy; resolves with the number of body bytes. */
export function fetchThroughProxy(proxyPort, url, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: proxyPort, method: "GET", path: url, headers: { host: new URL(url).host } });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer through the proxy within ${timeoutMs} ms`)));
    req.on("error", reject);
    req.on("response", (res) => {
      let bytes = 0;
      res.on("data", (d) => (bytes += d.length));
      res.on("end", () => (res.statusCode === 200 ? resolve(bytes) : reject(new Error(`status ${res.statusCode}`))));
      res.on("error", reject);
    });
    req.end();
  });
}

/** A shadowsocks server on loopback (shadowsocks-libev) and its share link. */
export async function startShadowsocks(name, password = "e2e-secret", method = "chacha20-ietf-poly1305") {
  const port = await freePort();
  const proc = spawn("ss-server", ["-s", "127.0.0.1", "-p", String(port), "-k", password, "-m", method, "-u"], {
    stdio: "ignore",
  });
  await until("ss-server listening", () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(proc.exitCode !== null ? Promise.reject(new Error("ss-server ended")) : false));
  }));
  const userinfo = Buffer.from(`${method}:${password}`).toString("base64url");
  return { proc, port, link: `ss://${userinfo}@127.0.0.1:${port}#${encodeURIComponent(name)}`, stop: () => proc.kill("SIGKILL") };
}

// ---------------------------------------------------------------- geo data

// The installation ships the two routing databases beside the program; the
// tests write small ones of the same format (protobuf) into the program's
// asset folder, so that no start tries to download them.
function varint(v) {
  const out = [];
  while (v >= 0x80) {
    out.push((v & 0x7f) | 0x80);
    v >>>= 7;
  }
  out.push(v);
  return Buffer.from(out);
}
const field = (n, data) => Buffer.concat([varint((n << 3) | 2), varint(data.length), data]);
const fieldVarint = (n, value) => Buffer.concat([varint(n << 3), varint(value)]);
const text = (s) => Buffer.from(s);

export function writeGeoData(home) {
  const dir = `${appDataDir(home)}/binaries`;
  mkdirSync(dir, { recursive: true });
  const cidr = (ip, prefix) => field(2, Buffer.concat([field(1, Buffer.from(ip)), fieldVarint(2, prefix)]));
  writeFileSync(
    `${dir}/geoip.dat`,
    Buffer.concat([
      field(1, Buffer.concat([field(1, text("PRIVATE")), cidr([10, 0, 0, 0], 8), cidr([192, 168, 0, 0], 16)])),
      field(1, Buffer.concat([field(1, text("RU")), cidr([203, 0, 113, 0], 24)])),
    ]),
  );
  writeFileSync(
    `${dir}/geosite.dat`,
    field(1, Buffer.concat([field(1, text("CATEGORY-ADS-ALL")), field(2, Buffer.concat([fieldVarint(1, 2), field(2, text("ads.example"))]))])),
  );
}

// ---------------------------------------------------------------- the program

/**
 * The program in its real window under WebKitWebDriver, once the shell has
 * loaded its own page (scripts that run before that load are lost with the
 * blank page it replaces). With `automation`, also waits for the test build's
 * entry points.
 */
export async function startProgram({ args = ["--automation"], automation = true, tour = false } = {}) {
  const driver = await Driver.start();
  await driver.newSession(program, args);
  await pageSettled(driver, automation ? "!!window.__nimbolaneAutomation" : "true");
  // A first start shows the onboarding tour over the window; only the tour's own test wants it.
  if (automation && !tour) await automateOk(driver, "updateSettings", { onboardingCompleted: true });
  return driver;
}

/**
 * Waits until the window shows the program's own page, fully loaded, and
 * `condition` (a script expression) holds in it. Calls made while a page is
 * being replaced fail; they count as not yet.
 */
export async function pageSettled(driver, condition = "true") {
  await until(
    "the page settled",
    async () => {
      try {
        return await driver.execute(
          "return location.origin === 'app://localhost' && document.readyState === 'complete' && " +
            `!!window.__NIMBOLANE__ && (${condition})`,
        );
      } catch {
        return false;
      }
    },
    20_000,
  );
}

/** A command through the page's bridge: { ok, v } or { ok: false, e }. */
export const invoke = (driver, cmd, args = {}) =>
  driver.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__NIMBOLANE__.invoke(cmd, args).then(v => done({ ok: true, v }), e => done({ ok: false, e: String(e) }));`,
    [cmd, args],
  );

/** Calls an automation entry point in the page and waits for its promise: { ok, v } or { ok: false, e }. */
export const automate = (driver, name, ...args) =>
  driver.executeAsync(
    `const [name, args, done] = arguments;
     Promise.resolve().then(() => window.__nimbolaneAutomation[name](...args))
       .then(v => done({ ok: true, v: v ?? null }), e => done({ ok: false, e: String(e && e.message || e) }));`,
    [name, args],
  );

/** Runs an automation entry point and fails the test when it throws. */
export async function automateOk(driver, name, ...args) {
  const r = await automate(driver, name, ...args);
  if (!r.ok) throw new Error(`${name}: ${r.e}`);
  return r.v;
}
