// The account in the real program against the service's stand-in: a browser
// sign-in opened from the page and confirmed on the stand-in's own page the
// way a browser submits it, the token kept across a reload, the account's
// subscription loaded into the servers, a notification from the stream, and
// the analytics events the page sent, read back from the stand-in's local
// ingestion endpoint (nothing leaves the machine).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  SERVICE,
  automate,
  automateOk,
  submitForm,
  freePort,
  freshHome,
  pageSettled,
  runningCores,
  startProgram,
  startService,
  startShadowsocks,
  until,
} from "./support.mjs";

const EMAIL = "e2e-account@example.test";

let standin, ss, driver;

/** The stand-in's control interface: its state, its subscriptions, its notifications. */
const control = (p, body) => standin.control(p, body);

const account = () => automateOk(driver, "account");
const captured = async (event) => control(`analytics${event ? `?event=${encodeURIComponent(event)}` : ""}`);

before(async () => {
  const home = freshHome("nimbolane-e2e-account-");
  ss = await startShadowsocks("standin-ss", "e2e-account-secret");
  standin = await startService(home, ["--ss-port", String(ss.port), "--ss-password", "e2e-account-secret"]);
  driver = await startProgram();
});

after(async () => {
  if (driver) await automate(driver, "disconnect").catch(() => undefined);
  await driver?.stop().catch(() => undefined);
  for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  standin?.stop();
});
process.on("exit", () => {
  for (const p of [ss?.proc, standin?.proc]) p?.kill("SIGKILL");
});

test("browser sign-in, kept across a reload, with the account's servers, notifications and analytics", { timeout: 150_000 }, async () => {
  const version = JSON.parse(readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "web", "package.json"), "utf8")).version;
  assert.deepEqual((await account()).signedIn, false);

  // The page opens the session; the user confirms it in the browser.
  const { authUrl } = await automateOk(driver, "beginSignIn");
  assert.ok(authUrl.startsWith(`${SERVICE}/auth/app/`), authUrl);
  assert.equal(await automateOk(driver, "checkSignIn"), "pending");
  await submitForm(authUrl, /\/confirm$/, { email: EMAIL });
  // The new account gets a subscription of a day, so that it has servers.
  await control("subscription", { email: EMAIL, seconds: 86_400, plan: "basic" });
  // The dialog's poll, every 2 s, until the service says confirmed.
  await until("the session confirmed", async () => (await automateOk(driver, "checkSignIn")) === "confirmed" || null, 20_000, 2_000);

  const signedIn = await until("the subscription loaded", async () => {
    const a = await account();
    return a.subscriptionUrl ? a : null;
  });
  assert.deepEqual({ ...signedIn, subscriptionUrl: undefined }, {
    signedIn: true,
    tokenStored: true,
    email: EMAIL,
    plan: "basic",
    subscriptionUrl: undefined,
  });
  assert.ok(signedIn.subscriptionUrl.startsWith(`${SERVICE}/sub/`), signedIn.subscriptionUrl);
  const servers = await until("the account's servers", async () => {
    const list = await automateOk(driver, "accountServers");
    return list.length > 0 ? list : null;
  }, 20_000);
  assert.deepEqual(servers.map((s) => [s.name, s.protocol]), [["Stand-in loopback (shadowsocks)", "shadowsocks"]]);

  // A reload starts the page afresh from local storage: still signed in.
  // The old page is marked, so that only the new one counts as settled.
  await driver.execute("window.__beforeReload = true; setTimeout(() => location.reload(), 0)");
  await pageSettled(driver, "!window.__beforeReload && !!window.__nimbolaneAutomation");
  assert.deepEqual(await account(), signedIn);
  // The start syncs the subscription again: the same servers (under new ids).
  const serversAgain = await automateOk(driver, "accountServers");
  assert.deepEqual(serversAgain.map((s) => [s.name, s.protocol]), servers.map((s) => [s.name, s.protocol]));

  // The reloaded page's feed: the back end's stream carries a notice into
  // the store. The reloaded page's stream may still be connecting (and the
  // old page's, which the new start ended, may still be open), so the notice
  // goes out again until it lands; its id keeps it one item.
  const items = await until("the notification in the store", async () => {
    await control("notify", { id: 9001, title: "Maintenance", body: "Tonight at 02:00", email: EMAIL });
    const list = await automateOk(driver, "notifications");
    return list.some((n) => n.id === "9001") ? list : null;
  }, 30_000, 1_000);
  assert.deepEqual(items.find((n) => n.id === "9001"), { id: "9001", title: "Maintenance", body: "Tonight at 02:00", read: false });

  // A connect through the account's own server.
  const socksPort = await freePort();
  const httpPort = await freePort();
  await automateOk(driver, "updateSettings", { socksPort, httpPort, tunMode: false, systemProxy: false, killSwitch: false, autoConnect: false });
  // The start's syncs of the subscription may still be landing, each with
  // new ids: a choice made from ids that were just replaced names nothing.
  await until("the account's server chosen", async () => {
    await automateOk(driver, "selectServer", (await automateOk(driver, "accountServers"))[0].id);
    await new Promise((r) => setTimeout(r, 300));
    return automateOk(driver, "activeTarget");
  }, 20_000, 200);
  await automateOk(driver, "connect");
  const state = await automateOk(driver, "connection");
  assert.deepEqual([state.status, state.error], ["connected", null], JSON.stringify((await automateOk(driver, "logs")).slice(-8)));
  await automateOk(driver, "disconnect");

  // What the page reported, as the ingestion endpoint captured it.
  const started = await until("connection_started captured", async () => {
    const list = await captured("connection_started");
    return list.length > 0 ? list : null;
  }, 30_000, 500);
  assert.equal(started.length, 1);
  assert.deepEqual(
    Object.fromEntries(["protocol", "is_own_subscription", "subscription_type", "tun_mode", "system_proxy", "app_version", "platform", "app_name"].map((k) => [k, started[0].properties[k]])),
    {
      protocol: "shadowsocks",
      is_own_subscription: true,
      subscription_type: "nimbolane",
      tun_mode: false,
      system_proxy: false,
      app_version: version,
      platform: "windows",
      app_name: "Nimbolane",
    },
  );
  assert.match(started[0].properties.server_address_hash, /^[0-9a-f]+$/);
  await until("connection_ended captured", async () => (await captured("connection_ended")).length === 1, 30_000, 500);

  const all = await captured();
  const names = new Set(all.map((e) => e.event));
  for (const name of ["app_opened", "page_viewed", "user_logged_in", "connection_started", "connection_ended"]) {
    assert.ok(names.has(name), `${name} among ${[...names].join(", ")}`);
  }
  const login = all.find((e) => e.event === "user_logged_in");
  assert.equal(login.properties.method, "browser");
  // The person is the account: identified by its id with the e-mail.
  const identify = all.find((e) => e.event === "$identify");
  assert.ok(identify, "an $identify event");
  assert.equal(identify.$set?.email ?? identify.properties.$set?.email, EMAIL);
  // Nothing of where the user went: no address, no host of the server.
  const text = JSON.stringify(all.map((e) => e.properties));
  assert.doesNotMatch(text, /\b\d{1,3}(\.\d{1,3}){3}\b/);
  assert.doesNotMatch(text, /\/sub\//);

  // Signing out stops the stream: a notice after it reaches the stopped
  // thread, which drops it and ends, and nothing more lands in the store.
  await automateOk(driver, "signOut");
  assert.equal((await account()).signedIn, false);
  await until("the stream closed at the stand-in", async () => {
    await control("notify", { id: 9002, title: "After sign-out", body: "", email: EMAIL });
    return (await control("state")).streams === 0;
  }, 30_000, 1_000);
  assert.ok(!(await automateOk(driver, "notifications")).some((n) => n.id === "9002"));
  await until("user_logged_out captured", async () => (await captured("user_logged_out")).length === 1, 30_000, 500);
});
