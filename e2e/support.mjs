// What the end-to-end files share: a private home for the program, the
// emulated Windows state read back through the dev-host tools, processes by
// image name, and the program started in its real window under WebDriver.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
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

// The program's private folder (root's alone), in the emulated machine's
// program-data folder, named by the user's id; and where earlier versions kept
// the same files.
export const appDataDir = (home) => `${home}/hostroot/ProgramData/nimbolane/${process.getuid()}`;
export const legacyAppDataDir = (home) => `${home}/roaming/com.nimbolane.client`;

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

// The parent of every process: { pid: ppid }.
function parents() {
  const out = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      // The name in brackets may hold spaces and brackets itself: the fields follow its last ")".
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      out.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  return out;
}

/** Process ids started, directly or not, by this test process. */
function descendants() {
  const tree = parents();
  const ours = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of tree) {
      if (!ours.has(pid) && ours.has(ppid)) {
        ours.add(pid);
        grew = true;
      }
    }
  }
  ours.delete(process.pid);
  return ours;
}

/** The process ids the program of this test's home recorded in its session files. */
function recorded() {
  const out = new Set();
  const root = process.env.NIMBOLANE_HOST_ROOT;
  const files = [];
  if (root) files.push(`${root}/ProgramData/nimbolane/${process.getuid()}/session.pids`);
  if (process.env.APPDATA) files.push(`${process.env.APPDATA}/com.nimbolane.client/session.pids`);
  for (const file of files) {
    try {
      for (const line of readFileSync(file, "utf8").split("\n")) {
        const m = /^[a-z-]+:(\d+)$/.exec(line.trim());
        if (m) out.add(Number(m[1]));
      }
    } catch {
      // none yet
    }
  }
  return out;
}

/**
 * Processes whose image name is one of `names`, the way the Windows process
 * list names them, with their command lines. Only this test's own count:
 * images of this build that this test process started (through the driver
 * and the program) or that its program recorded, so that a core left behind
 * by a killed program is seen, and a core of another run on the machine, of
 * the same build or not, never is.
 */
export function processesNamed(names) {
  const out = [];
  const ours = descendants();
  for (const pid of recorded()) ours.add(pid);
  for (const { pid, exe } of processes()) {
    if (!exe.startsWith(buildDir + path.sep) || !names.includes(path.basename(exe)) || !ours.has(pid)) continue;
    const args = settledArgs(pid, exe);
    if (args) out.push({ pid, name: path.basename(exe), args });
  }
  return out;
}

/**
 * Whether a program this test process started (through the driver or not)
 * still runs: another run of the same build elsewhere on the machine never counts.
 */
export function ownProgramRunning() {
  const ours = descendants();
  const image = realpathSync(program);
  return processes().some(({ pid, exe }) => exe === image && ours.has(pid));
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

/** A shadowsocks server on loopback (shadowsocks-libev, with `extraArgs` of its own) and its share link. */
export async function startShadowsocks(name, password = "e2e-secret", method = "chacha20-ietf-poly1305", extraArgs = []) {
  const port = await freePort();
  const proc = spawn("ss-server", ["-s", "127.0.0.1", "-p", String(port), "-k", password, "-m", method, "-u", ...extraArgs], {
    stdio: "ignore",
  });
  await until("ss-server listening", () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(proc.exitCode !== null ? Promise.reject(new Error("ss-server ended")) : false));
  }));
  const userinfo = Buffer.from(`${method}:${password}`).toString("base64url");
  return { proc, port, link: `ss://${userinfo}@127.0.0.1:${port}#${encodeURIComponent(name)}`, stop: () => proc.kill("SIGKILL") };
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

/**
 * Brings a program that the tests of one file share back to where each of
 * them starts: disconnected, its cores gone, and `settings` applied, whatever
 * the test before did or failed to undo, so that one failure stays one.
 */
export async function knownState(driver, settings = {}) {
  const { status } = await automateOk(driver, "connection");
  if (status !== "disconnected") await automate(driver, "disconnect");
  await until("the program disconnected", async () => (await automateOk(driver, "connection")).status === "disconnected", 30_000);
  await until("its cores gone", () => runningCores().length === 0, 15_000);
  if (Object.keys(settings).length > 0) await automateOk(driver, "updateSettings", settings);
}

// ---------------------------------------------------------------- the user's controls

/** Waits for an element to be shown and clicks it as a user does. */
export async function click(driver, css, timeoutMs = 10_000) {
  await until(`${css} shown`, () => driver.execute(
    "const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0 && !e.disabled;",
    [css],
  ), timeoutMs);
  // A dialog or menu that is still fading out covers the page for a moment;
  // a control whose menu's code has just arrived is drawn anew, and is found again.
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await driver.elementClick(await driver.findElement(css));
    } catch (e) {
      if (!/element click intercepted|stale element/i.test(e.message) || Date.now() > end) {
        if (process.env.DISPLAY) spawnSync("import", ["-window", "root", path.join(tmpdir(), "nimbolane-e2e-intercepted.png")]);
        throw e;
      }
      await sleep(200);
    }
  }
}

/** Types into a field, as keystrokes. */
export async function typeInto(driver, css, text) {
  await until(`${css} shown`, () => driver.execute("return !!document.querySelector(arguments[0])", [css]));
  const id = await driver.findElement(css);
  await driver.elementClear(id);
  await driver.elementSendKeys(id, text);
}

/** The text an element shows, or null while there is none. */
export const textOf = (driver, css) =>
  driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [css]);

/** Waits until the element's text passes `check` (a string to equal, or a function); the text. */
export const untilText = (driver, css, check, timeoutMs = 10_000) =>
  until(`${css} text`, async () => {
    const text = await textOf(driver, css);
    const ok = typeof check === "function" ? text !== null && check(text) : text === check;
    return ok ? text ?? true : false;
  }, timeoutMs);

/** Goes to a page through the navigation, as a user does. */
export async function openPage(driver, name) {
  await click(driver, `[data-testid="nav-${name}"]`);
  await until(`the ${name} page`, () => driver.execute("return !!document.querySelector(arguments[0])", [`[data-testid="page-${name}"]`]));
}

/** Imports share links through a page's menu and the links dialog. */
export async function importLinksByDialog(driver, menuButton, links) {
  // The menu's code may arrive just as the button is clicked, and the button
  // is then drawn anew; a menu that did not open gets a second click, as a
  // user would give it.
  const itemShown = () => driver.execute(
    "const e = document.querySelector('[data-testid=\"import-links\"]'); return !!e && e.getClientRects().length > 0;",
  );
  for (let attempt = 1; ; attempt++) {
    await click(driver, menuButton);
    const opened = await until("the import menu open", itemShown, 10_000).then(() => true, () => false);
    if (opened) break;
    if (attempt === 3) throw new Error(`the import menu did not open after ${attempt} clicks on ${menuButton}`);
  }
  await click(driver, '[data-testid="import-links"]');
  await typeInto(driver, '[data-testid="import-links-text"]', links);
  await click(driver, '[data-testid="import-links-submit"]');
  await until("the links dialog closed", async () => !(await driver.execute("return !!document.querySelector('[data-testid=\"import-links-dialog\"]')")));
}

// ---------------------------------------------------------------- the stand-in service

const standinScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "tools", "service", "standin.py");

/**
 * Starts the stand-in service with its state in `state` on `port` (0: a free
 * one) and waits until it listens, which its port file says; answers the
 * process and the port it took.
 */
async function launchStandin(state, port, args) {
  const proc = spawn("python3", [standinScript, "--state", state, "--port", String(port), "--exit-with-parent", ...args], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const bound = await until(
    "the stand-in's port",
    () => {
      try {
        return Number(readFileSync(path.join(state, "port"), "utf8"));
      } catch {
        return proc.exitCode !== null ? Promise.reject(new Error("the stand-in ended")) : null;
      }
    },
    60_000,
  );
  return { proc, port: bound };
}

/** The stand-in service on a free loopback port, with its state in a folder of `home`. */
export async function startStandin(home, args = []) {
  const state = mkdtempSync(path.join(home, "standin-"));
  const { proc, port } = await launchStandin(state, 0, args);
  const origin = `http://127.0.0.1:${port}`;
  const call = async (method, target, body, token) => {
    const res = await fetch(origin + target, {
      method,
      headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  };
  return {
    proc,
    origin,
    call,
    fault: (spec) => call("POST", "/_control/fault", spec),
    clearFaults: () => call("POST", "/_control/faults/clear", {}),
    /** An account whose subscription runs for `seconds`; its subscription address. */
    async subscribedAccount(email, seconds = 3600) {
      await call("POST", "/api/v1/auth/register", { email, password: "e2e-password-1" });
      const mail = await call("GET", "/_control/mail");
      const code = [...mail].reverse().find((m) => m.to === email).code;
      const verified = await call("POST", "/api/v1/auth/verify", { code, email });
      await call("POST", "/_control/subscription", { email, seconds });
      const sub = await call("GET", "/api/v1/account/subscription", undefined, verified.data.token);
      return sub.data.key;
    },
    stop: () => proc.kill("SIGKILL"),
  };
}

/**
 * The whole screen as the X server shows it (WebDriver's own screenshots come
 * back blank under Xvfb), kept under the build folder as a test artefact.
 */
export function screenshot(name) {
  if (!process.env.DISPLAY) return null;
  const dir = path.join(buildDir, "screenshots");
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  const r = spawnSync("import", ["-window", "root", file], { encoding: "utf8", timeout: 20_000 });
  if (r.status !== 0) throw new Error(`import: ${r.stderr || r.error}`);
  return file;
}

// --- The desktop around the window: a window manager and the shell's own dialogs.

/** A window manager for the tests that need one (the shell's dialogs are activated through it); call `stop` after. */
export async function startWindowManager() {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: ["ignore", "ignore", "pipe"] });
  let said = "";
  wm.stderr.on("data", (d) => (said += d));
  try {
    await until("the window manager", () => {
      // One that has already left would only be waited for until the timeout.
      if (wm.exitCode !== null || wm.signalCode !== null) throw new Error(`openbox left (${wm.exitCode ?? wm.signalCode})`);
      return spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8", timeout: 10_000 }).stdout.includes("window id");
    });
  } catch (e) {
    wm.kill("SIGKILL");
    // Its exit can be heard before the last of what it wrote.
    await new Promise((resolve) => {
      if (wm.stderr.readableEnded) return resolve();
      wm.stderr.once("close", resolve);
      setTimeout(resolve, 2_000);
    });
    throw new Error(`${e.message}; openbox said: ${said.trim() || "nothing"}`);
  }
  return { stop: () => wm.kill() };
}

/** The visible windows whose name matches, oldest first. */
export function visibleWindows(name = ".") {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", name], { encoding: "utf8", timeout: 10_000 });
  return r.stdout.trim().split("\n").filter(Boolean);
}

function xdotool(...args) {
  const r = spawnSync("xdotool", args, { encoding: "utf8", timeout: 10_000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr || r.error}`);
}

/**
 * Types `text` over what the focused text entry holds, and reads it back.
 * xdotool types a character the keymap lacks (Cyrillic, here) by binding a
 * spare key to it for a moment; a client that takes the new binding in late
 * reads the key as nothing, and the character is lost (seen on two busy
 * cores: a save dialog's "Документы" became "окументы"). The entry's text is
 * copied to the clipboard and read there; a wrong one is typed again.
 */
export async function typeInEntry(text, attempts = 3) {
  const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 5_000 }).stdout;
  let held = null;
  for (let i = 0; i < attempts; i++) {
    xdotool("key", "ctrl+a");
    xdotool("type", "--delay", "20", text);
    xdotool("key", "ctrl+a", "ctrl+c");
    // The copy reaches the clipboard a moment later: until then it holds what it held before.
    const copied = await until("the entry's text on the clipboard", () => clipboard() === text, 2_000).catch(() => false);
    if (copied) return;
    held = clipboard();
    console.log(`typed ${JSON.stringify(text)}, the entry held ${JSON.stringify(held)}: typing it again`);
  }
  throw new Error(`the entry holds ${JSON.stringify(held)} after ${attempts} times typing ${JSON.stringify(text)}`);
}

/**
 * Runs `action`, waits for the shell's dialog it opens and gives it the keyboard;
 * `answer(keys)` then types into it (xdotool key names or text) and waits until it is gone.
 */
export async function withShellDialog(action) {
  const known = visibleWindows();
  const result = action();
  const id = await until("the shell's dialog", () => visibleWindows().find((w) => !known.includes(w)) ?? null, 15_000);
  await sleep(300);
  xdotool("windowactivate", "--sync", id);
  return {
    result,
    key: (...keys) => xdotool("key", ...keys),
    type: (text) => xdotool("type", "--delay", "15", text),
    closed: () => until("the dialog closed", () => !visibleWindows().includes(id), 15_000),
  };
}

/** Picks `file` in the shell's open dialog that `action` brings up. */
export async function pickInOpenDialog(action, file) {
  const d = await withShellDialog(action);
  d.key("ctrl+l");
  d.type(file);
  await sleep(200);
  d.key("Return");
  await d.closed();
  return d.result;
}

// ---------------------------------------------------------------- the service, the browser, the screen

// The test build's service address (the linux-test preset).
export const SERVICE = "http://127.0.0.1:18080";

/**
 * The stand-in as the test build's own service (its fixed address), with its
 * state in `home`/standin; `request` calls it, `control` calls its control
 * interface and fails on anything but 200.
 */
export async function startService(home, args = []) {
  const state = `${home}/standin`;
  mkdirSync(state, { recursive: true });
  const { proc } = await launchStandin(state, 18080, args);
  const request = async (method, p, body) => {
    const res = await fetch(SERVICE + p, {
      method,
      headers: body === undefined ? undefined : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await res.text();
    try {
      return { status: res.status, body: JSON.parse(text), text };
    } catch {
      return { status: res.status, body: null, text };
    }
  };
  const control = async (p, body) => {
    const r = await request(body === undefined ? "GET" : "POST", `/_control/${p}`, body);
    if (r.status !== 200) throw new Error(`${p}: ${r.status} ${r.text}`);
    return r.body;
  };
  await until("the stand-in service", async () => {
    if (proc.exitCode !== null) throw new Error("the stand-in service ended");
    return (await request("GET", "/_control/health").catch(() => ({}))).body?.service === "nimbolane-standin";
  });
  return { proc, state, request, control, stop: () => proc.kill("SIGKILL") };
}

/**
 * The user's default browser for http and https: a script that only writes
 * down each address it is given, so a test can act on the page the way the
 * user would. Set up in the fresh home before the program starts.
 */
export function fakeBrowser(home) {
  const log = `${home}/browser-opened.txt`;
  const script = `${home}/fake-browser.sh`;
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  mkdirSync(`${home}/.local/share/applications`, { recursive: true });
  writeFileSync(
    `${home}/.local/share/applications/e2e-browser.desktop`,
    `[Desktop Entry]\nType=Application\nName=E2E browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  mkdirSync(`${home}/.config`, { recursive: true });
  writeFileSync(
    `${home}/.config/mimeapps.list`,
    "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n",
  );
  const opened = () => {
    try {
      return readFileSync(log, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };
  return { opened };
}

/** Submits the first form of a page whose action matches, as a browser's button would; the answer's text. */
export async function submitForm(pageUrl, actionPattern, fields = {}) {
  const page = await (await fetch(pageUrl, { signal: AbortSignal.timeout(10_000) })).text();
  const action = [...page.matchAll(/<form[^>]*action="([^"]+)"/g)].map((m) => m[1]).find((a) => actionPattern.test(a));
  if (!action) throw new Error(`no form matching ${actionPattern} on ${pageUrl}`);
  const res = await fetch(new URL(action, pageUrl), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields),
    signal: AbortSignal.timeout(10_000),
  });
  return res.text();
}

/** Runs a tool (the X server's, the desktop's) and answers its trimmed output; a failure fails the test. */
export function tool(cmd, ...args) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 10_000 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

/**
 * Colours read off the screen ("#rrggbb") against the ones the start-up
 * figures look for, within the bench's own margin of 3 a channel: WebKit's
 * CPU and GPU painting may round a colour one step apart.
 */
export function assertColours(seen, wanted) {
  const channels = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
  const near = (a, b) => channels(a).every((v, i) => Math.abs(v - channels(b)[i]) <= 3);
  if (seen.length !== wanted.length || !seen.every((c, i) => near(c, wanted[i])))
    throw new Error(`colours on screen ${seen.join(" ")}, wanted ${wanted.join(" ")}`);
}

/**
 * The whole X screen, as the user sees it, kept with the build's test
 * artefacts. The page's last change may not be painted yet when the test
 * sees it in the document, so the screen is read a moment later.
 */
export async function screenshotX(name) {
  await sleep(600);
  const file = path.join(buildDir, "e2e-shots", `${name}.png`);
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("import", ["-window", "root", file], { timeout: 20_000 });
  if (r.status !== 0) throw new Error(`import failed: ${r.stderr}`);
  return file;
}

/** Clicks from the page's script the element a selector names once it is there and enabled (within `timeoutMs`). */
export async function scriptClick(driver, selector, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  let r;
  do {
    if (r) await sleep(100);
    r = await driver.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return "missing";
     if (el.disabled || el.getAttribute("aria-disabled") === "true") return "disabled";
     el.scrollIntoView({ block: "center" });
     el.click();
     return "ok";`,
      [selector],
    );
  } while (r !== "ok" && Date.now() < end);
  if (r !== "ok") throw new Error(`${selector}: ${r}`);
}

/** Types into an input or text area the way React hears it. */
export async function fillField(driver, selector, text) {
  const r = await driver.execute(
    `let el = document.querySelector(arguments[0]);
     if (el && !/^(INPUT|TEXTAREA)$/.test(el.tagName)) el = el.querySelector("input,textarea");
     if (!el) return "missing";
     const proto = el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     return "ok";`,
    [selector, text],
  );
  if (r !== "ok") throw new Error(`${selector}: ${r}`);
}

/**
 * Clicks through WebDriver's own input, a real pointer click that counts as
 * the user's gesture (the clipboard, for one, asks for that).
 */
export async function userClick(driver, selector) {
  const found = await driver.request("POST", driver.s("/element"), { using: "css selector", value: selector });
  const id = Object.values(found)[0];
  await driver.request("POST", driver.s(`/element/${id}/click`), {});
}
