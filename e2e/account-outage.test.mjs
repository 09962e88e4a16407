// The account in the real window when the service misbehaves: an outage of
// the profile and subscription requests (500, a body that is not JSON) keeps
// the user signed in with their servers and says so, only a refused token
// signs out; a sign-in session whose status request never answers holds back
// neither a new sign-in nor paints its expiry over it; "Get Key" takes a
// signed-in user without servers to the Profile page; the addresses a user
// copies where no browser opens; a connection with no network behind it; the
// server's badges at the window's minimum size; a storage at its quota; and
// the kill switch that holds the traffic after the reconnect was given up.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import {
  automateOk,
  click as pointerClick,
  fakeBrowser,
  firewall,
  freePort,
  freshHome,
  pageSettled,
  runningCores,
  scriptClick as click,
  screenshotX,
  startProgram,
  startService,
  startNoContent,
  startShadowsocks,
  submitForm,
  textOf,
  until,
  knownState,
} from "./support.mjs";

const EMAIL = "e2e-outage@example.test";
let standin, ss, driver, browser;

const control = (p, body) => standin.control(p, body);
const account = () => automateOk(driver, "account");
const servers = () => automateOk(driver, "accountServers");
const exists = (id) => driver.execute(`return !!document.querySelector('[data-testid="${id}"]')`);
const text = (id) => textOf(driver, `[data-testid="${id}"]`);

before(async () => {
  const home = freshHome("nimbolane-e2e-outage-");
  browser = fakeBrowser(home);
  ss = await startShadowsocks("outage-ss", "e2e-outage-secret");
  standin = await startService(home, ["--ss-port", String(ss.port), "--ss-password", "e2e-outage-secret"]);
  driver = await startProgram();
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark", onboardingCompleted: true });
});
beforeEach(() => knownState(driver, { language: "en", theme: "dark" }));

after(async () => {
  await driver?.stop().catch(() => undefined);
  ss?.stop();
  standin?.stop();
});
process.on("exit", () => {
  for (const p of [ss?.proc, standin?.proc]) p?.kill("SIGKILL");
});

async function signIn(email) {
  const { authUrl } = await automateOk(driver, "beginSignIn");
  await submitForm(authUrl, /\/confirm$/, { email });
  await until("confirmed", async () => (await automateOk(driver, "checkSignIn")) === "confirmed" || null, 20_000, 1_000);
}

test("Get Key takes a signed-in user without servers to the trial and plans", async () => {
  await signIn("e2e-newcomer@example.test");
  await click(driver, '[data-testid="nav-home"]');
  await click(driver, '[data-testid="home-get-key"]');
  await until("the Profile page", () => exists("profile-trial"), 15_000);
  assert.equal(await exists("login-dialog"), false);
  assert.equal(await text("profile-buy"), "Buy Subscription");
  // A second trial: the service's own reason, not the request's address and status.
  await click(driver, '[data-testid="profile-trial"]');
  await until("the trial", async () => (await text("profile-status")) === "Active", 15_000);
  assert.equal(await text("profile-plan"), "Trial");
  await control("subscription", { email: "e2e-newcomer@example.test", seconds: -60, plan: "trial" });
  await click(driver, '[data-testid="profile-refresh"]');
  await until("inactive", async () => (await text("profile-status")) === "Inactive", 15_000);
  let shown;
  await until("the refusal", async () => {
    shown = await text("profile-message");
    if (shown === "The trial has already been used") return true;
    // The refresh's own message goes after 5 s; a press that came while it re-drew is pressed again.
    if (shown !== "Profile updated successfully" && (await driver.execute(`return document.querySelector('[data-testid="profile-trial"]')?.disabled === false`)))
      await click(driver, '[data-testid="profile-trial"]');
    return null;
  }, 30_000, 1_000).catch((e) => {
    throw new Error(`${e.message}: it read ${JSON.stringify(shown)}`);
  });
  const logs = await automateOk(driver, "logs");
  assert.ok(logs.some((l) => /api_activate_trial: .*subscription\/trial: status code 400/.test(l.message)), JSON.stringify(logs.slice(-5)));
  await screenshotX("profile-en-dark-trial-used");
  await automateOk(driver, "signOut");
});

test("an outage of the service keeps the account and its servers; only a refused token signs out", { timeout: 120_000 }, async () => {
  await signIn(EMAIL);
  await control("subscription", { email: EMAIL, seconds: 86_400, plan: "basic" });
  await click(driver, '[data-testid="nav-profile"]');
  await until("the account's servers", async () => {
    // The first look may find the subscription not there yet (the service's placeholder entry).
    if ((await servers()).some((s) => s.protocol === "shadowsocks" && s.name.includes("Stand-in"))) return true;
    // The sign-in's own look found no subscription yet: the refresh loads it.
    await click(driver, '[data-testid="profile-refresh"]');
    return null;
  }, 30_000, 2_000);
  const had = (await servers()).map((s) => s.name);

  for (const fault of ["500", "malformed_json"]) {
    await control("faults/clear", {});
    await control("fault", { path: "/api/v1/account/me", fault });
    await control("fault", { path: "/api/v1/account/subscription", fault });
    await click(driver, '[data-testid="profile-refresh"]');
    await until(`the warning (${fault})`, () => exists("profile-not-refreshed"), 15_000);
    await until(`the refresh's failure (${fault})`, async () => (await text("profile-message")) === "Failed to refresh profile", 15_000);
    const a = await account();
    assert.deepEqual([a.signedIn, a.tokenStored, a.email, a.plan], [true, true, EMAIL, "basic"], fault);
    assert.deepEqual((await servers()).map((s) => s.name), had, fault);
  }
  await screenshotX("profile-en-dark-not-refreshed");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await until("Russian", async () => (await text("profile-not-refreshed"))?.startsWith("Не удалось обновить аккаунт"));
  await screenshotX("profile-ru-light-not-refreshed");
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });

  // The service is back: the warning goes.
  await control("faults/clear", {});
  await click(driver, '[data-testid="profile-refresh"]');
  await until("the warning gone", async () => !(await exists("profile-not-refreshed")), 15_000);

  // The service turns the token down: that ends the sign-in.
  await control("fault", { path: "/api/v1/account/me", fault: "401" });
  await click(driver, '[data-testid="profile-refresh"]');
  await until("signed out", async () => !(await account()).signedIn, 15_000);
  assert.deepEqual(await servers(), []);
  await control("faults/clear", {});
});

test("a silent status question holds back neither a new sign-in nor paints its expiry over it", { timeout: 90_000 }, async () => {
  assert.equal((await account()).signedIn, false);
  await click(driver, '[data-testid="nav-login"]');
  const before = browser.opened().length;
  await click(driver, '[data-testid="login-start"]');
  const first = await until("the first session in the browser", () => browser.opened().slice(before).find((u) => u.includes("/auth/app/")));
  const sid = first.split("/auth/app/")[1];
  // Every answer about the first session is held by the service.
  await control("fault", { path: `/api/v1/app/auth/status/${sid}`, fault: "stall" });
  const polled = async (id) => (await control(`requests?path=/api/v1/app/auth/status/${id}`)).length;
  await until("the first session asked about", async () => (await polled(sid)) > 0, 15_000);
  await new Promise((r) => setTimeout(r, 6_000));
  // One question at a time: the unanswered one is not joined by others.
  assert.equal(await polled(sid), 1);

  await click(driver, '[data-testid="login-cancel"]');
  await new Promise((r) => setTimeout(r, 400));
  await click(driver, '[data-testid="nav-login"]');
  const before2 = browser.opened().length;
  await click(driver, '[data-testid="login-start"]');
  const second = await until("the second session", () => browser.opened().slice(before2).find((u) => u.includes("/auth/app/")));
  assert.notEqual(second, first);
  await submitForm(second, /\/confirm$/, { email: EMAIL });
  const confirmedAt = Date.now();
  await until("signed in", async () => (await account()).signedIn, 15_000, 200);
  const took = Date.now() - confirmedAt;
  assert.ok(took < 8_000, `signed in ${took} ms after the confirmation`);
  await until("the dialog closed", async () => !(await exists("login-dialog")), 15_000);
  // The first session's question is answered at last (with the faults cleared): nothing shows.
  await control("faults/clear", {});
  await new Promise((r) => setTimeout(r, 2_000));
  assert.equal(await exists("login-error"), false);
  assert.equal((await account()).signedIn, true);
});

test("connected at the window's minimum size in Russian: the badges of the server stand apart", { timeout: 90_000 }, async () => {
  await automateOk(driver, "updateSettings", {
    language: "ru",
    theme: "dark",
    tunMode: false,
    systemProxy: false,
    killSwitch: false,
    socksPort: await freePort(),
    httpPort: await freePort(),
  });
  const link = ss.link.replace(/#.*$/, `#${encodeURIComponent("DE Германия — Франкфурт-на-Майне, узел 12")}`);
  const [id] = await automateOk(driver, "importShareLinks", link);
  await automateOk(driver, "selectServer", id);
  // The window's minimum size (the window configuration's 700 by 500).
  await driver.request("POST", driver.s("/window/rect"), { width: 700, height: 500 });
  await automateOk(driver, "connect");
  await until("connected", async () => (await automateOk(driver, "connection")).status === "connected", 30_000);
  // Each badge whole, and no two parts of the name's line over each other.
  const clashes = (name) =>
    driver.execute(
      `const line = document.querySelector(arguments[0])?.parentElement;
       if (!line) return ["no line"];
       const parts = [...line.children].filter((e) => e.getBoundingClientRect().width > 0);
       const out = [];
       for (const b of parts.filter((e) => e.classList.contains("fui-Badge")))
         if (b.scrollWidth > b.clientWidth + 1) out.push("cut: " + b.textContent);
       for (let i = 0; i + 1 < parts.length; i++) {
         const a = parts[i].getBoundingClientRect(), b = parts[i + 1].getBoundingClientRect();
         if (a.right > b.left + 0.5) out.push("over: " + parts[i].textContent + " / " + parts[i + 1].textContent);
       }
       return out;`,
      [name],
    );
  await click(driver, '[data-testid="nav-servers"]');
  await until("the connected card", () => driver.execute(`return !!document.querySelector('[data-state="connected"]')`), 10_000);
  await new Promise((r) => setTimeout(r, 700));
  await screenshotX("servers-ru-dark-min-connected");
  assert.deepEqual(await clashes('[data-state="connected"] [data-testid="card-name"]'), []);
  await click(driver, '[data-testid="nav-home"]');
  await new Promise((r) => setTimeout(r, 700));
  await screenshotX("home-ru-dark-min-connected");
  assert.deepEqual(await clashes('[data-testid="picker-name"]'), []);
  await automateOk(driver, "updateSettings", { theme: "light" });
  await new Promise((r) => setTimeout(r, 700));
  await screenshotX("home-ru-light-min-connected");
  await automateOk(driver, "disconnect");
  await driver.request("POST", driver.s("/window/rect"), { width: 900, height: 600 });
});

test("where no browser opens, the payment page's and the sign-in's addresses are shown to copy", { timeout: 90_000 }, async () => {
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
  await automateOk(driver, "signOut");
  const home = process.env.HOME;
  // No handler for web addresses any more: opening one fails as on a machine without a browser.
  rmSync(`${home}/.local/share/applications/e2e-browser.desktop`, { force: true });
  writeFileSync(`${home}/.config/mimeapps.list`, "[Default Applications]\n");
  await click(driver, '[data-testid="nav-login"]');
  await click(driver, '[data-testid="login-start"]');
  const shown = await until("the sign-in address", () => textOf(driver, '[data-testid="login-address-url"]'), 15_000);
  assert.match(shown, /\/auth\/app\/[^/]+$/);
  await screenshotX("login-en-dark-no-browser");
  await submitForm(shown, /\/confirm$/, { email: "e2e-no-browser@example.test" });
  await until("signed in", async () => (await account()).signedIn, 15_000, 200);

  await click(driver, '[data-testid="nav-profile"]');
  await click(driver, '[data-testid="profile-buy"]');
  await until("the price list", () => exists("plan-basic"), 15_000);
  await click(driver, '[data-testid="plans-pay"]');
  const pay = await until("the payment address", () => textOf(driver, '[data-testid="plans-address-url"]'), 15_000);
  assert.match(pay, /\/pay\//);
  assert.equal(await exists("plans-dialog"), true);
  assert.equal(await exists("plans-error"), false);
  await screenshotX("plans-en-dark-no-browser");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await new Promise((r) => setTimeout(r, 500));
  await screenshotX("plans-ru-light-no-browser");
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
  await click(driver, '[data-testid="plans-cancel"]');
});

test("connected while the network is gone, Home says so; it stops saying so once the network answers", { timeout: 120_000 }, async () => {
  await automateOk(driver, "updateSettings", {
    language: "en",
    theme: "dark",
    tunMode: false,
    systemProxy: false,
    killSwitch: false,
    socksPort: await freePort(),
    httpPort: await freePort(),
  });
  const [id] = await automateOk(driver, "importShareLinks", ss.link.replace(/#.*$/, "#NL%20Amsterdam"));
  await automateOk(driver, "selectServer", id);
  await click(driver, '[data-testid="nav-home"]');
  // Nothing answers the connectivity checks in this network namespace: the
  // proxied probe and the direct one both fail.
  await automateOk(driver, "connect");
  assert.equal((await automateOk(driver, "connection")).status, "connected");
  await until("the offline word", () => exists("home-offline"), 30_000, 500);
  assert.equal(await text("home-offline"), "Connected, but the network is offline: nothing gets through until it is back.");
  await screenshotX("home-en-dark-offline");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await new Promise((r) => setTimeout(r, 500));
  await screenshotX("home-ru-light-offline");
  // The checks' endpoints answer again.
  const probes = [];
  for (const port of [18204, 18205]) probes.push(await startNoContent(port));
  try {
    await until("the offline word gone", async () => !(await exists("home-offline")), 30_000, 500);
    assert.equal((await automateOk(driver, "connection")).status, "connected");
  } finally {
    for (const p of probes) p.close();
    await automateOk(driver, "disconnect");
    await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
  }
});

test("a storage that refuses a write keeps what was saved last and says so once", { timeout: 120_000 }, async () => {
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
  await automateOk(driver, "importShareLinks", ss.link.replace(/#.*$/, `#${encodeURIComponent("DE Берлин")}`));
  const saved = await driver.execute("return localStorage.getItem('nimbolane-servers')");
  assert.match(saved, /Берлин/);
  // The web view's own quota, filled: every later write of a bigger record is refused by WebKit itself.
  const filled = await driver.execute(`
    let chunk = "x".repeat(1 << 20), n = 0;
    for (;;) {
      try { localStorage.setItem("filler-" + n, chunk); n++; }
      catch (e) { if (chunk.length < 1024) return { n, error: e.name }; chunk = chunk.slice(chunk.length / 2); }
    }`);
  assert.equal(filled.error, "QuotaExceededError");
  const links = Array.from({ length: 3000 }, (_, i) => ss.link.replace(/#.*$/, `#${encodeURIComponent(`东京 Tokyo ${i}`)}`)).join("\n");
  await automateOk(driver, "importShareLinks", links);
  await until("the warning", () => exists("storage-warning"), 15_000);
  assert.match(await text("storage-warning"), /^Changes cannot be saved/);
  await screenshotX("storage-en-dark-refused");
  const logs = (await automateOk(driver, "logs")).filter((l) => l.message.includes("was refused"));
  assert.equal(logs.length, 1, JSON.stringify(logs));
  assert.match(logs[0].message, /^Saving "nimbolane-servers" was refused \(QuotaExceededError/);
  // What was saved before the import is there, whole.
  assert.equal(await driver.execute("return localStorage.getItem('nimbolane-servers')"), saved);
  await click(driver, '[data-testid="storage-warning-dismiss"]');
  assert.equal(await exists("storage-warning"), false);

  // The page starts again from its storage: the servers of before the import.
  await driver.execute("for (const k of Object.keys(localStorage)) if (k.startsWith('filler-')) localStorage.removeItem(k); window.__beforeReload = true; setTimeout(() => location.reload(), 0)");
  await pageSettled(driver, "!window.__beforeReload && !!window.__nimbolaneAutomation");
  const names = (await automateOk(driver, "storeStates")).servers.servers.map((s) => s.name);
  assert.equal(names.filter((n) => n.startsWith("东京")).length, 0);
  assert.equal(JSON.stringify(JSON.parse(saved).state.servers.map((s) => s.name)), JSON.stringify(names));
});

test("with the kill switch on and the reconnect given up, Home says the internet stays blocked; turning the switch off lifts it", { timeout: 180_000 }, async () => {
  const home = process.env.HOME;
  const blocked = () => Object.values(firewall(home).policies ?? {}).some((p) => String(p).endsWith("blockoutbound"));
  await automateOk(driver, "updateSettings", {
    language: "en",
    theme: "dark",
    tunMode: false,
    systemProxy: false,
    killSwitch: true,
    socksPort: await freePort(),
    httpPort: await freePort(),
  });
  const [id] = await automateOk(driver, "importShareLinks", ss.link.replace(/#.*$/, "#SE%20Stockholm"));
  await automateOk(driver, "selectServer", id);
  await click(driver, '[data-testid="nav-home"]');
  await automateOk(driver, "connect");
  assert.equal((await automateOk(driver, "connection")).status, "connected");
  // Every core that comes up dies again, until the health loop gives up.
  const given = await until("the reconnect given up", async () => {
    for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
    return (await automateOk(driver, "connection")).status === "error" || null;
  }, 150_000, 500);
  assert.ok(given);
  await until("the word on Home", () => exists("home-killswitch-holding"), 10_000);
  assert.equal(
    await text("home-killswitch-holding"),
    "Reconnecting was given up. The kill switch keeps the internet blocked until you connect or turn the kill switch off in Settings.",
  );
  assert.equal(blocked(), true);
  await screenshotX("home-en-dark-killswitch-holding");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await new Promise((r) => setTimeout(r, 500));
  await screenshotX("home-ru-light-killswitch-holding");

  // Off in Settings, as the user would.
  await click(driver, '[data-testid="nav-settings"]');
  // A real click: a script's click() on the switch just after the page
  // switch was lost on two busy cores (no handler ran; the switch stayed on).
  await pointerClick(driver, '[data-testid="settings-killSwitch"]');
  await until("the firewall open again", () => !blocked(), 30_000, 250);
  await click(driver, '[data-testid="nav-home"]');
  await until("the word gone", async () => !(await exists("home-killswitch-holding")), 10_000);
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark", killSwitch: false });
});
