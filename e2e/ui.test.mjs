// The window as a user meets it: its own frame and navigation, both
// languages, both themes, the window buttons and the drag region under a
// real window manager, and signing in through the browser against the
// stand-in service. Screenshots of each state are taken from the X server
// and kept under the build folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  symlinkSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { PrivateBus } from "./trayhost.mjs";
import {
  SERVICE,
  assertColours,
  fakeBrowser,
  freshHome,
  program,
  screenshotX,
  startProgram,
  startService,
  startWindowManager,
  tool,
  typeInEntry,
  until,
} from "./support.mjs";


let driver;
let wm;
let standin;
let home;
let browser;
let bus;
let monitor;
let busTraffic = "";

/** What the X server shows now, kept as a test artefact under ui/. */
const shot = (name) => screenshotX(`ui/${name}`);

/**
 * The program's windows as the window manager knows them, oldest first (the
 * mapped ones only when `visible`). The window being driven is the newest:
 * the automation session makes its own view beside the first.
 */
function windowIds({ visible = true, name = "^Nimbolane$" } = {}) {
  const r = spawnSync(
    "xdotool",
    ["search", ...(visible ? ["--onlyvisible"] : []), "--name", name],
    {
      encoding: "utf8",
      timeout: 10_000,
    },
  );
  return r.stdout.trim().split("\n").filter(Boolean);
}
const windowId = () => windowIds().pop() ?? null;

const netState = (wid) => tool("xprop", "-id", wid, "_NET_WM_STATE");

function geometry(wid) {
  const out = tool("xdotool", "getwindowgeometry", "--shell", wid);
  return Object.fromEntries(
    out
      .split("\n")
      .map((l) => l.split("="))
      .map(([k, v]) => [k, Number(v)]),
  );
}

const run = (script, ...args) => driver.execute(script, args);
const click = (testid) =>
  run(`document.querySelector('[data-testid="${testid}"]').click()`);
const setSettings = (partial) =>
  driver.executeAsync(
    `const [p, done] = arguments; window.__nimbolaneAutomation.updateSettings(p); requestAnimationFrame(() => requestAnimationFrame(() => done(null)));`,
    [partial],
  );

/**
 * Every text a user can read in the frame and any open dialog, element by
 * element, leaving out the connection status (shown as the state's own name
 * in every language) and the product name.
 */
const visibleTexts = () =>
  run(`
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest('[data-testid=status-text], [hidden], [aria-hidden=true]')) continue;
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (box.width === 0 || box.height === 0 || style.visibility === 'hidden' || style.opacity === '0') continue;
      if (text !== 'Nimbolane') out.push(text);
    }
    return out;`);

function assertLanguage(texts, lang) {
  assert.ok(texts.length > 0);
  for (const text of texts) {
    assert.doesNotMatch(
      text,
      /^[a-z]+(\.[a-zA-Z_-]+)+$/,
      `a raw text key is shown: ${text}`,
    );
    // The product's name is the same in every language.
    if (lang === "ru")
      assert.doesNotMatch(
        text.replaceAll("Nimbolane", ""),
        /[A-Za-z]{2,}/,
        `English left in Russian: ${text}`,
      );
    else
      assert.doesNotMatch(
        text,
        /[А-Яа-яЁё]/,
        `Russian left in English: ${text}`,
      );
  }
}


before(async () => {
  home = freshHome("nimbolane-e2e-ui-");
  browser = fakeBrowser(home);
  // The window buttons ask the window manager; without one nothing maximises.
  wm = await startWindowManager();
  standin = await startService(home);
  // A session bus of our own, watched, so that a toast can be seen leaving for the desktop.
  bus = await PrivateBus.start();
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  monitor = spawn("dbus-monitor", ["--address", bus.address, "interface='org.freedesktop.Notifications'"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  monitor.stdout.on("data", (d) => (busTraffic += d));
  driver = await startProgram();
  await setSettings({ language: "en", theme: "dark" });
  await until("the frame", () =>
    run(
      `return !!document.querySelector('[data-testid=nav]') && !!document.querySelector('[data-testid=page-home]')`,
    ),
  );
});

after(async () => {
  await driver?.stop();
  standin?.stop();
  monitor?.kill();
  bus?.stop();
  wm?.stop();
});

/** The colour the X server shows at a point of the screen, as "#rrggbb". */
function screenColour(x, y) {
  const out = tool(
    "import",
    "-window",
    "root",
    "-crop",
    `1x1+${x}+${y}`,
    "-depth",
    "8",
    "txt:-",
  );
  return /#([0-9A-Fa-f]{6})/.exec(out)[0].toLowerCase();
}

// bench/startup decides that a later start's first screen is on screen from these points alone.
test("once Home marks its content drawn, the frame and Home show their colours where the start-up figures look", async () => {
  await driver.waitFor(
    "return document.documentElement.dataset.firstScreen !== undefined && performance.getEntriesByName('content-drawn:home').length === 1",
  );
  assert.ok(
    await run(
      "return performance.getEntriesByName('first-screen').length === 1",
    ),
  );
  const g = geometry(windowId());
  assert.deepEqual([g.WIDTH, g.HEIGHT], [900, 600]);
  const seen = [
    screenColour(g.X + 450, g.Y + 16),
    screenColour(g.X + 100, g.Y + 300),
    screenColour(g.X + 490, g.Y + 165),
    screenColour(g.X + 450, g.Y + 372),
    screenColour(g.X + 880, g.Y + 580),
  ];
  // Title bar, navigation, the connect button's face, the "Get Key" button, the content area.
  const wanted = ["#141414", "#1f1f1f", "#202020", "#115ea3", "#292929"];
  assertColours(seen, wanted);
});

test("every text of the frame follows the language, with no key and no English left", async () => {
  await setSettings({ language: "en" });
  const english = await visibleTexts();
  assertLanguage(english, "en");
  assert.ok(english.includes("Login and get a key"));
  await shot("signed-out-dark-en");

  await setSettings({ language: "ru" });
  const russian = await visibleTexts();
  assertLanguage(russian, "ru");
  assert.ok(russian.includes("Войти и получить ключ"));
  assert.equal(russian.length, english.length);
  assert.equal(
    await run("return document.documentElement.getAttribute('data-theme')"),
    "dark",
  );
  await shot("signed-out-dark-ru");

  // The sign-in dialog too, switched while it is open.
  await click("nav-login");
  await driver.waitFor(
    `return !!document.querySelector('[data-testid=login-start]')`,
  );
  await sleep(400); // the dialog's opening animation
  assertLanguage(await visibleTexts(), "ru");
  assert.ok((await visibleTexts()).includes("Войти через браузер"));
  await shot("login-dialog-dark-ru");
  await setSettings({ language: "en" });
  const dialogEnglish = await visibleTexts();
  assertLanguage(dialogEnglish, "en");
  assert.ok(
    dialogEnglish.includes(
      "Click the button below to open browser and sign in",
    ),
  );
  await shot("login-dialog-dark-en");
  await click("login-cancel");
  await driver.waitFor(
    `return !document.querySelector('[data-testid=login-dialog]')`,
  );
});

test("the theme switches the document's mark and the kit's colours", async () => {
  const background = () =>
    run(
      `return getComputedStyle(document.querySelector('[data-testid=nav]')).backgroundColor`,
    );
  const dark = await background();
  assert.equal(
    await run("return document.documentElement.getAttribute('data-theme')"),
    "dark",
  );
  await setSettings({ theme: "light" });
  assert.equal(
    await run("return document.documentElement.getAttribute('data-theme')"),
    "light",
  );
  const light = await background();
  assert.notEqual(light, dark);
  // Neutral background 2 of the kit's light and dark themes.
  assert.equal(light, "rgb(250, 250, 250)");
  assert.equal(dark, "rgb(31, 31, 31)");
  // The program's own rules under the mark: the document itself is light too.
  assert.equal(
    await run(
      "return getComputedStyle(document.documentElement).backgroundColor",
    ),
    "rgb(250, 250, 250)",
  );
  await shot("signed-out-light-en");
  await setSettings({ language: "ru" });
  await shot("signed-out-light-ru");
  await setSettings({ language: "en", theme: "dark" });
});

test("navigation signed out: five entries, each page on its own route", async () => {
  const entries = () =>
    run(
      `return [...document.querySelectorAll('[data-onboarding^="nav-"]')].map(e => e.dataset.onboarding)`,
    );
  assert.deepEqual(await entries(), [
    "nav-home",
    "nav-servers",
    "nav-routing",
    "nav-logs",
    "nav-settings",
  ]);
  for (const [entry, route] of [
    ["servers", "/servers"],
    ["logs", "/logs"],
    ["settings", "/settings"],
    ["home", "/"],
  ]) {
    await click(`nav-${entry}`);
    await driver.waitFor(
      `return location.pathname === '${route}' && !!document.querySelector('[data-route="${route}"] [data-testid=page-${entry}]')`,
    );
    assert.equal(
      await run(
        `return document.querySelector('[role=tab][aria-selected=true]').dataset.onboarding`,
      ),
      `nav-${entry}`,
    );
  }
});

test("minimise, maximise by double click on the drag region, drag, and close to the tray", async () => {
  const wid = windowId();
  assert.ok(wid, "the window is shown");
  const maximizedIcon = () =>
    run(
      `return document.querySelector('[data-testid=window-maximize]').dataset.maximized`,
    );
  assert.equal(await maximizedIcon(), "false");

  // A real double click of the pointer on the title bar, beside the product name.
  tool(
    "xdotool",
    "mousemove",
    "--window",
    wid,
    "200",
    "16",
    "click",
    "--repeat",
    "2",
    "--delay",
    "60",
    "1",
  );
  await until("the window maximised", () =>
    netState(wid).includes("_NET_WM_STATE_MAXIMIZED_VERT"),
  );
  await driver.waitFor(
    `return document.querySelector('[data-testid=window-maximize]').dataset.maximized === 'true'`,
  );
  await shot("maximized-dark-en");
  // The button restores it, and the icon follows.
  await click("window-maximize");
  await until(
    "the window restored",
    () => !netState(wid).includes("_NET_WM_STATE_MAXIMIZED_VERT"),
  );
  await driver.waitFor(
    `return document.querySelector('[data-testid=window-maximize]').dataset.maximized === 'false'`,
  );

  // Dragging the title bar moves the window; a button inside it does not drag.
  const before = geometry(wid);
  tool("xdotool", "mousemove", "--window", wid, "200", "16", "mousedown", "1");
  for (let i = 1; i <= 8; i++) {
    tool("xdotool", "mousemove_relative", "--", "10", "6");
    await sleep(30);
  }
  tool("xdotool", "mouseup", "1");
  await until("the window moved", () => {
    const now = geometry(wid);
    return Math.abs(now.X - before.X) >= 40 && Math.abs(now.Y - before.Y) >= 20;
  });

  await click("window-minimize");
  await until("the window minimised", () =>
    netState(wid).includes("_NET_WM_STATE_HIDDEN"),
  );
  // A second launch brings the running window back.
  spawnSync(program, [], { env: process.env, timeout: 20_000 });
  await until(
    "the window shown again",
    () => !netState(wid).includes("_NET_WM_STATE_HIDDEN"),
  );

  await click("window-close");
  await until("the window hidden", () => !windowIds().includes(wid));
  // Hidden, not ended: the page still answers and the window still exists.
  assert.equal(
    await run("return document.querySelector('[data-testid=nav]') !== null"),
    true,
  );
  assert.ok(windowIds({ visible: false }).includes(wid));
  spawnSync(program, [], { env: process.env, timeout: 20_000 });
  await until("the window shown again", () => windowIds().includes(wid));
});

test("signing in through the browser against the service gains Profile and Support", async () => {
  await click("nav-login");
  await driver.waitFor(
    `return !!document.querySelector('[data-testid=login-start]')`,
  );
  await click("login-start");
  await driver.waitFor(
    `return !!document.querySelector('[data-testid=login-waiting]')`,
  );
  const address = await until(
    "the browser asked to open the sign-in page",
    () =>
      browser.opened().pop() ?? null,
  );
  assert.match(address, /^http:\/\/127\.0\.0\.1:18080\/auth\/app\/[^/]+$/);
  await sleep(300);
  await shot("login-waiting-dark-en");

  // The user reads the page and presses Confirm, the way a browser does it.
  const page = await (await fetch(address)).text();
  assert.match(
    page,
    /<form method="post" action="(\/auth\/app\/[^"]+\/confirm)"/,
  );
  const action = /action="([^"]+)"/.exec(page)[1];
  const confirmed = await fetch(new URL(action, SERVICE), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: "email=ui-e2e%40example.test",
  });
  assert.equal(confirmed.status, 200);

  await driver.waitFor(
    `return !document.querySelector('[data-testid=login-dialog]')`,
    15_000,
  );
  const entries = await run(
    `return [...document.querySelectorAll('[data-onboarding^="nav-"]')].map(e => e.dataset.onboarding)`,
  );
  assert.deepEqual(entries, [
    "nav-home",
    "nav-servers",
    "nav-routing",
    "nav-profile",
    "nav-logs",
    "nav-settings",
  ]);
  assert.equal(
    await run(`return !!document.querySelector('[data-testid=nav-support]')`),
    true,
  );
  assert.equal(
    await run(`return !!document.querySelector('[data-testid=nav-login]')`),
    false,
  );
  await click("nav-profile");
  await driver.waitFor(`return location.pathname === '/profile'`);
  await click("nav-support");
  await driver.waitFor(
    `return location.pathname === '/chat' && !document.querySelector('[role=tab][aria-selected=true]')`,
  );
  await click("nav-home");
  await sleep(300);
  assertLanguage(await visibleTexts(), "en");
  await shot("signed-in-dark-en");
  await setSettings({ language: "ru" });
  assertLanguage(await visibleTexts(), "ru");
  await shot("signed-in-dark-ru");
  await setSettings({ theme: "light" });
  await shot("signed-in-light-ru");
  await setSettings({ language: "en", theme: "dark" });
});

/** Waits for a window of ours that was not there before, and gives it the keyboard. */
async function newWindow(known) {
  const id = await until(
    "a dialog",
    () =>
      windowIds({ visible: true, name: "." }).find((w) => !known.includes(w)) ??
      null,
  );
  await sleep(300);
  tool("xdotool", "windowactivate", "--sync", id);
  return id;
}

// The user names `target` in the open save dialog and presses Return; the
// dialog's answer to the page comes back. One that never comes fails with the
// screen as it was then, since only the screen shows where the typed keys went.
async function nameInSaveDialog(target, picked) {
  await typeInEntry(target);
  tool("xdotool", "key", "Return");
  try {
    return await picked;
  } catch (e) {
    throw new Error(`${e.message}; the screen then: ${await screenshotX("dialog-unanswered")}`);
  }
}

const shellCall = (cmd, args) =>
  driver.executeAsync(
    `const [cmd, args, done] = arguments; window.__NIMBOLANE__.invoke(cmd, args).then(v => done({ ok: true, v }), e => done({ ok: false, e: String(e) }));`,
    [cmd, args],
  );

test("the page's confirm and alert are the shell's message boxes, answered by the user", async () => {
  let known = windowIds({ name: "." });
  const yes = driver.executeAsync(
    `const done = arguments[0]; window.confirm("Delete all servers?").then(done, (e) => done(String(e)));`,
  );
  await newWindow(known);
  await shot("confirm-dialog");
  tool("xdotool", "key", "Return");
  assert.equal(await yes, true);

  known = windowIds({ name: "." });
  const no = driver.executeAsync(
    `const done = arguments[0]; window.confirm("Delete all servers?").then(done, (e) => done(String(e)));`,
  );
  await newWindow(known);
  tool("xdotool", "key", "Escape");
  assert.equal(await no, false);

  // alert() returns at once, as the page expects, and the box stays until it is closed.
  known = windowIds({ name: "." });
  assert.equal(
    await run(`return window.alert("Exported") === undefined`),
    true,
  );
  const box = await newWindow(known);
  tool("xdotool", "key", "Return");
  await until("the box closed", () => !windowIds({ name: "." }).includes(box));
});

test("a file the user names in the save dialog is written, and no other", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "nimbolane-ui-save-"));
  const target = path.join(dir, "exported-logs.txt");
  const known = windowIds({ name: "." });
  const picked = shellCall("plugin:dialog|save", {
    options: { title: "Export logs", defaultPath: "nimbolane-logs.txt" },
  });
  await newWindow(known);
  await shot("save-dialog");
  assert.deepEqual(await nameInSaveDialog(target, picked), { ok: true, v: target });

  const contents = "[12:00:00] info  connected\nстрока\n";
  assert.deepEqual(
    await shellCall("plugin:fs|write_text_file", { path: target, contents }),
    { ok: true, v: null },
  );
  assert.equal(readFileSync(target, "utf8"), contents);
  const other = path.join(dir, "other.txt");
  assert.deepEqual(
    await shellCall("plugin:fs|write_text_file", { path: other, contents }),
    {
      ok: false,
      e: `forbidden path: ${other}`,
    },
  );
  assert.equal(existsSync(other), false);
  // A call of the wrong shape is refused, and the program goes on.
  assert.deepEqual(
    await shellCall("plugin:dialog|save", { options: "everything" }),
    {
      ok: false,
      e: "invalid args `options` for command `save`: expected an object",
    },
  );
  assert.deepEqual(await shellCall("plugin:process|exit", { code: "now" }), {
    ok: false,
    e: "invalid args `code` for command `exit`: expected an integer",
  });
  assert.equal(await run("return 1 + 1"), 2);
});

test("a folder swapped for a link between the save dialog and the write is not written through", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "nimbolane-ui-swap-"));
  const documents = path.join(dir, "Документы");
  const protectedFolder = path.join(dir, "protected");
  mkdirSync(documents);
  mkdirSync(protectedFolder, { mode: 0o700 });
  const target = path.join(documents, "exported-logs.txt");
  const known = windowIds({ name: "." });
  const picked = shellCall("plugin:dialog|save", { options: { title: "Export logs", defaultPath: "nimbolane-logs.txt" } });
  await newWindow(known);
  assert.deepEqual(await nameInSaveDialog(target, picked), { ok: true, v: target });

  // The folder the user picked in is renamed and a link to another folder takes its place.
  renameSync(documents, path.join(dir, "moved"));
  symlinkSync(protectedFolder, documents);
  assert.deepEqual(await shellCall("plugin:fs|write_text_file", { path: target, contents: "строка\n" }), {
    ok: true,
    v: null,
  });
  assert.deepEqual(readdirSync(protectedFolder), []);
  assert.equal(readFileSync(path.join(dir, "moved", "exported-logs.txt"), "utf8"), "строка\n");
});

test("a toast from the page's notification interface goes to the desktop's notification service", async () => {
  assert.equal(await run("return Notification.permission"), "granted");
  await run(`new Notification("Подключено", { body: "Tokyo 01" }); return 1`);
  await until("the Notify call on the session bus", () => busTraffic.includes("member=Notify"));
  await until("its texts", () => busTraffic.includes('string "Подключено"') && busTraffic.includes('string "Tokyo 01"'));
  assert.match(busTraffic, /string "Nimbolane"/);
  // A toast without a title is refused with a clear text.
  assert.deepEqual(await shellCall("plugin:notification|notify", { options: { body: "x" } }), {
    ok: false,
    e: "invalid args `title` for command `notify`: expected a string",
  });
});
