// The small things a user sees, in both languages and both themes, from the
// X server (the pictures are kept under the build folder, e2e-shots/), with
// what a picture cannot be trusted to show checked in the page: the selected
// navigation entry fits its box ("Маршрутизация" is the longest), dates and
// times are written in the program's language in the bell, the support chat
// and the profile, the edit dialog keeps one height across its tabs, the
// bell's unread rows, and the log export says where it saved.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  automateOk,
  click,
  fakeBrowser,
  freshHome,
  openPage,
  screenshotX,
  startProgram,
  startService,
  startWindowManager,
  submitForm,
  textOf,
  typeInto,
  until,
  untilText,
  withShellDialog,
} from "./support.mjs";

const EMAIL = "details@example.test";
const VARIANTS = [
  ["en", "dark"],
  ["en", "light"],
  ["ru", "dark"],
  ["ru", "light"],
];
// "1/15/2027, 8:42:36 PM" and "15.01.2027, 20:42:36"; a time alone "08:42 PM" and "20:42".
const DATE_TIME = { en: /^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d\d:\d\d [AP]M$/, ru: /^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/ };
const DATE = { en: /^\d{1,2}\/\d{1,2}\/\d{4}$/, ru: /^\d\d\.\d\d\.\d{4}$/ };
const TIME = { en: /^\d\d:\d\d [AP]M$/, ru: /^\d\d:\d\d$/ };

let home, service, driver, wm;

const present = (css) => driver.execute("return !!document.querySelector(arguments[0])", [css]);

before(async () => {
  home = freshHome("nimbolane-e2e-details-");
  fakeBrowser(home);
  service = await startService(home);
  wm = await startWindowManager();
  driver = await startProgram();
  const { authUrl } = await automateOk(driver, "beginSignIn");
  await submitForm(authUrl, /\/confirm$/, { email: EMAIL });
  assert.equal(await automateOk(driver, "checkSignIn"), "confirmed");
  await service.request("POST", "/_control/subscription", { email: EMAIL, seconds: 40 * 86_400, plan: "basic" });
  await until("two unread notifications", async () => {
    for (const [id, title] of [[8001, "Maintenance tonight"], [8002, "New servers"]])
      await service.request("POST", "/_control/notify", { id, title, body: "Details", email: EMAIL });
    return (await automateOk(driver, "notifications")).length >= 2;
  }, 30_000, 1_000);
  await automateOk(driver, "importShareLinks", `ss://${Buffer.from("chacha20-ietf-poly1305:pw").toString("base64url")}@127.0.0.1:40200#Edit%20me`);
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  service?.stop();
  wm?.stop();
});
process.on("exit", () => service?.proc.kill("SIGKILL"));

async function variant(language, theme) {
  await automateOk(driver, "updateSettings", { language, theme });
  await untilText(driver, '[data-testid="nav-home"]', (t) => t.includes(language === "ru" ? "Главная" : "Home"));
}

test("the selected navigation entry fits its box in every variant", async () => {
  for (const [language, theme] of VARIANTS) {
    await variant(language, theme);
    await openPage(driver, "routing");
    const cut = await driver.execute(`return [...document.querySelectorAll('[data-testid^="nav-"] [data-nav-label]')]
      .filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent)`);
    assert.deepEqual(cut, [], `${language} ${theme}`);
    await screenshotX(`details-nav-${language}-${theme}`);
  }
});

test("dates and times in the program's language: the bell, the chat, the profile", { timeout: 120_000 }, async () => {
  // A message of the user's own in the support chat, with its time.
  await click(driver, '[data-testid="nav-support"]');
  await typeInto(driver, '[data-testid="chat-input"]', "Hello there");
  await click(driver, '[data-testid="chat-send"]');
  await until("the message shown", async () => (await driver.execute(`return document.querySelectorAll('[data-testid="chat-time"]').length`)) > 0, 20_000);
  for (const [language, theme] of VARIANTS) {
    await variant(language, theme);
    await click(driver, '[data-testid="nav-support"]');
    const times = await until("the chat's times", async () => {
      const list = await driver.execute(`return [...document.querySelectorAll('[data-testid="chat-time"]')].map((e) => e.textContent)`);
      return list.length > 0 && list;
    });
    assert.ok(times.length > 0 && times.every((t) => TIME[language].test(t)), `${language}: ${JSON.stringify(times)}`);
    await screenshotX(`details-chat-${language}-${theme}`);

    await openPage(driver, "profile");
    const expires = await untilText(driver, '[data-testid="profile-expires"]', (t) => DATE[language].test(t), 15_000);
    assert.match(expires, DATE[language]);
    await screenshotX(`details-profile-${language}-${theme}`);

    // The bell's rows: a new one unread at the top of each variant's picture.
    const id = 8100 + VARIANTS.findIndex(([l, th]) => l === language && th === theme);
    await until("a new notification", async () => {
      await service.request("POST", "/_control/notify", { id, title: `Notice ${id}`, body: "Unread", email: EMAIL });
      return (await automateOk(driver, "notifications")).some((n) => n.id === String(id) && !n.read);
    }, 30_000, 1_000);
    await click(driver, '[data-testid="notification-bell"]');
    await until("the list", () => present('[data-testid="notification-item"]'));
    const stamps = await driver.execute(`return [...document.querySelectorAll('[data-testid="notification-time"]')].map((e) => e.textContent)`);
    assert.ok(stamps.length >= 2 && stamps.every((t) => DATE_TIME[language].test(t)), `${language}: ${JSON.stringify(stamps)}`);
    await screenshotX(`details-bell-${language}-${theme}`);
    await click(driver, '[data-testid="notification-bell"]');
    await until("the list closed", async () => !(await present('[data-testid="notification-item"]')));
  }
});

test("the edit dialog keeps one height across its tabs", async () => {
  for (const [language, theme] of VARIANTS) {
    await variant(language, theme);
    await openPage(driver, "servers");
    await click(driver, '[data-testid="card-menu"]');
    await click(driver, '[data-testid="card-edit"]');
    await until("the edit dialog", () => present('[data-testid="edit-dialog"]'));
    // The dialog grows into place as it opens.
    await new Promise((r) => setTimeout(r, 800));
    const heights = [];
    for (const tab of ["basic", "auth", "transport", "security"]) {
      await click(driver, `[data-testid="edit-tab-${tab}"]`);
      await new Promise((r) => setTimeout(r, 300));
      heights.push(await driver.execute(`return Math.round(document.querySelector('[data-testid="edit-dialog"]').getBoundingClientRect().height)`));
      if (tab === "basic" || tab === "security") await screenshotX(`details-edit-${tab}-${language}-${theme}`);
    }
    await click(driver, '[data-testid="edit-cancel"]');
    assert.equal(new Set(heights).size, 1, `${language} ${theme}: ${heights}`);
    await until("the dialog closed", async () => !(await present('[data-testid="edit-dialog"]')));
  }
});

test("a log export says where it saved", { timeout: 120_000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "nimbolane-e2e-details-export-"));
  for (const [language, theme] of VARIANTS) {
    await variant(language, theme);
    await openPage(driver, "logs");
    const target = path.join(dir, `logs-${language}-${theme}.txt`);
    const dialog = await withShellDialog(() => click(driver, '[data-testid="logs-export"]'));
    await dialog.result;
    dialog.key("ctrl+a");
    dialog.type(target);
    dialog.key("Return");
    await dialog.closed();
    await until("the file written", () => existsSync(target));
    const said = await untilText(driver, '[data-testid="logs-export-outcome"]', (t) => t.includes(target)).catch(async (e) => {
      throw new Error(`${e.message}; the page reads ${await textOf(driver, '[data-testid="page-logs"]')}`);
    });
    assert.equal(said, language === "ru" ? `Логи сохранены в ${target}` : `Logs saved to ${target}`);
    await screenshotX(`details-logs-export-${language}-${theme}`);
  }
});
