// The Settings and Logs pages in the real window: start at log-on reaches the
// emulated registry's Run entry and back, a port typed into the form is the
// port of the next connect's configuration, the log is exported to the file
// named in the native save dialog, and shown and cleared.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  appDataDir,
  automate,
  automateOk,
  scriptClick as click,
  freePort,
  freshHome,
  pageSettled,
  program,
  reg,
  runningCores,
  screenshotX,
  startProgram,
  startShadowsocks,
  textOf,
  untilText,
  fillField as typeInto,
  until,
  knownState,
} from "./support.mjs";

const RUN_KEY = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

let home, driver, ss, wm;

/** Runs an X tool; a failure fails the test. */
function xtool(...args) {
  const r = spawnSync("xdotool", args, { encoding: "utf8", timeout: 10_000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

const windows = () =>
  spawnSync("xdotool", ["search", "--onlyvisible", "--name", "."], { encoding: "utf8", timeout: 10_000 })
    .stdout.trim()
    .split("\n")
    .filter(Boolean);

/** Waits for a window that was not there before and gives it the keyboard. */
async function newWindow(known) {
  const id = await until("a dialog", () => windows().find((w) => !known.includes(w)) ?? null);
  await new Promise((r) => setTimeout(r, 300));
  xtool("windowactivate", "--sync", id);
  return id;
}

const BASELINE = { language: "en", theme: "dark", tunMode: false, systemProxy: false };

before(async () => {
  home = freshHome("nimbolane-e2e-settings-");
  // The save dialog is a window of its own; the window manager gives it the keyboard.
  wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  ss = await startShadowsocks("e2e-settings");
  driver = await startProgram();
  await automateOk(driver, "updateSettings", BASELINE);
  await automateOk(driver, "setRoutingMode", "global");
  await automateOk(driver, "importShareLinks", ss.link);
  await open("/settings");
});

beforeEach(() => knownState(driver, BASELINE));

after(async () => {
  if (driver) await automate(driver, "disconnect").catch(() => undefined);
  await driver?.stop().catch(() => undefined);
  for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  wm?.kill();
});
process.on("exit", () => {
  ss?.proc.kill("SIGKILL");
  wm?.kill("SIGKILL");
});

async function open(path) {
  // Through the navigation, as a user goes there.
  const tab = { "/settings": "nav-settings", "/logs": "nav-logs", "/routing": "nav-routing" }[path];
  await click(driver, `[data-testid="${tab}"]`);
  await until(`the page at ${path}`, () => driver.execute(`return location.pathname === arguments[0] && !!document.querySelector('[data-testid="page-' + arguments[0].slice(1) + '"]')`, [path]));
}

/**
 * What the log-on task starts, as "<command>" <arguments>, from the emulated
 * task store (the definition as schtasks was handed it, UTF-16), or null when
 * there is no task.
 */
function logonTask() {
  let xml;
  try {
    xml = readFileSync(path.join(home, "hostroot", "tasks", "nimbolane.xml")).toString("utf16le").replace(/^\uFEFF/, "");
  } catch {
    return null;
  }
  const unescape = (t) => t.replaceAll("&quot;", '"').replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&amp;", "&");
  const command = /<Command>([^<]*)<\/Command>/.exec(xml)?.[1];
  const args = /<Arguments>([^<]*)<\/Arguments>/.exec(xml)?.[1] ?? "";
  return command === undefined ? "" : `"${unescape(command)}" ${unescape(args)}`.trim();
}

/** The data of the program's Run value, or null when there is none. */
function runValue() {
  const out = reg("query", RUN_KEY, "/v", "Nimbolane");
  if (out.status !== 0) return null;
  return /Nimbolane\s+REG_SZ\s+(.*)$/m.exec(out.stdout)?.[1]?.trim() ?? "";
}

// What the settings store wrote to local storage.
const storedSettings = () => driver.execute(`return JSON.parse(localStorage.getItem("nimbolane-settings")).state`);

const checked = (id) => driver.execute(`return document.querySelector('[data-testid="${id}"] input, input[data-testid="${id}"]')?.checked ?? null`);

test("start with Windows switches the log-on task off and on again, with no Run entry left", async () => {
  // The default setting is on, and the page (as the root view) registers it.
  const expected = `"${realpathSync(program)}" --minimized`;
  await until("the log-on task at start", () => logonTask() === expected);
  assert.equal(runValue(), null);
  assert.equal(await checked("settings-autoStart"), true);
  // The version comes from the shell after the page is drawn.
  await untilText(driver, '[data-testid="settings-version"]', "Nimbolane v0.6.7");

  await click(driver, '[data-testid="settings-autoStart"] input, input[data-testid="settings-autoStart"]');
  await until("the log-on task gone", () => logonTask() === null);
  await until("the switch off", async () => (await checked("settings-autoStart")) === false);
  assert.equal((await storedSettings()).autoStart, false);

  await click(driver, '[data-testid="settings-autoStart"] input, input[data-testid="settings-autoStart"]');
  await until("the log-on task back", () => logonTask() === expected);
  assert.equal(runValue(), null);
  await until("the switch on", async () => (await checked("settings-autoStart")) === true);
});

test("a SOCKS port typed into the form is the port of the next connect", { timeout: 60_000 }, async () => {
  const socks = await freePort();
  const http = await freePort();
  await typeInto(driver, '[data-testid="settings-socksPort"]', String(socks));
  await typeInto(driver, '[data-testid="settings-httpPort"]', String(http));
  await until("the stored ports", async () => {
    const s = await storedSettings();
    return s.socksPort === socks && s.httpPort === http;
  });
  await screenshotX("settings-en-dark");

  await automateOk(driver, "connect");
  const state = await automateOk(driver, "connection");
  assert.equal(state.status, "connected", JSON.stringify((await automateOk(driver, "logs")).slice(-5)));
  const config = JSON.parse(readFileSync(`${appDataDir(home)}/xray-config.json`, "utf8"));
  const ports = Object.fromEntries(config.inbounds.map((i) => [i.tag, i.port]));
  assert.deepEqual(ports, { "socks-in": socks, "http-in": http, "api-in": socks + 10 });
  await automateOk(driver, "disconnect");

  // Clearing the field gives the default back.
  await typeInto(driver, '[data-testid="settings-socksPort"]', "");
  await until("the default port", async () => (await storedSettings()).socksPort === 10808);
  await typeInto(driver, '[data-testid="settings-socksPort"]', String(socks));
});

test("the log is exported to the file named in the save dialog, then cleared", async () => {
  await open("/logs");
  const rows = await until("log rows", async () => {
    const n = await driver.execute(`return document.querySelectorAll('[data-testid="log-row"]').length`);
    return n > 0 && n;
  });
  assert.equal(await textOf(driver, '[data-testid="logs-count"]'), `${rows} entries`);
  await screenshotX("logs-en-dark");
  const shown = await driver.execute(
    `return [...document.querySelectorAll('[data-testid="log-row"]')].map((r) => [...r.children].map((c) => c.textContent))`,
  );

  const target = path.join(mkdtempSync(path.join(tmpdir(), "nimbolane-e2e-export-")), "exported.log");
  const known = windows();
  await click(driver, '[data-testid="logs-export"]');
  const dialog = await newWindow(known);
  await screenshotX("logs-save-dialog");
  // The suggested name is the day's log file; the user types another path over it.
  xtool("key", "ctrl+a");
  xtool("type", "--delay", "20", target);
  xtool("key", "Return");
  await until("the file written", () => existsSync(target));
  await until("the dialog gone", () => !windows().includes(dialog));
  const expected = shown.map(([time, level, message]) => `[${time}] [${level}] ${message}`).join("\n");
  assert.equal(readFileSync(target, "utf8"), expected);
  assert.match(expected, /Connected to e2e-settings/);

  // Cancelled, the dialog writes nothing.
  const again = windows();
  await click(driver, '[data-testid="logs-export"]');
  await newWindow(again);
  xtool("key", "Escape");
  await until("the dialog gone", () => windows().length === again.length);

  await click(driver, '[data-testid="logs-clear"]');
  await until("an empty log", async () => (await textOf(driver, '[data-testid="logs-count"]')) === "0 entries");
  assert.equal(await textOf(driver, '[data-testid="logs-area"]'), "No logs yet. Logs will appear here when you connect");
  assert.equal(await driver.execute(`return document.querySelector('[data-testid="logs-export"]').disabled`), true);
});

test("both pages in Russian and in the light theme", async () => {
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await until("Russian texts", async () => (await textOf(driver, '[data-testid="logs-clear"]')) === "Очистить");
  assert.equal(await driver.execute(`return document.documentElement.dataset.theme`), "light");
  await screenshotX("logs-ru-light");
  await open("/settings");
  assert.match(await textOf(driver, '[data-testid="page-settings"]'), /Запуск вместе с Windows/);
  await screenshotX("settings-ru-light");
  await automateOk(driver, "updateSettings", { language: "en", theme: "light" });
  await until("English texts", async () => /Start with Windows/.test(await textOf(driver, '[data-testid="page-settings"]')));
  await screenshotX("settings-en-light");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "dark" });
  await until("Russian texts", async () => /Запуск вместе с Windows/.test(await textOf(driver, '[data-testid="page-settings"]')));
  await screenshotX("settings-ru-dark");
});
