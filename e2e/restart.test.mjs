// Everything the program keeps, kept across a real restart: every persisted
// store is filled through the program (its pages where they have a control,
// the stores' own actions otherwise), the program is ended, started again on
// the same profile, and each store holds what it held, field for field, in
// memory, not only in local storage. A store whose record is not read back
// at start keeps its defaults and overwrites the user's state at its next
// write; this is the test that sees it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { writeFileSync } from "node:fs";
import {
  automateOk,
  click,
  fakeBrowser,
  freshHome,
  importLinksByDialog,
  openPage,
  pageSettled,
  startProgram,
  startService,
  submitForm,
  textOf,
  typeInto,
  until,
} from "./support.mjs";

const EMAIL = "restart@example.test";
const link = (name, port) =>
  `ss://${Buffer.from("chacha20-ietf-poly1305:restart-secret").toString("base64url")}@127.0.0.1:${port}#${encodeURIComponent(name)}`;

let home, service, origin, driver;

/** A provider's subscription server: share links at /uris, a complete configuration at /raw. */
async function startProvider() {
  const bodies = {
    "/uris": Buffer.from([link("Sub A", 40001), link("Sub B", 40002)].join("\n")).toString("base64"),
    "/raw": JSON.stringify([
      {
        remarks: "Raw provider",
        outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "raw.example", port: 443, users: [{ id: "00000000-0000-4000-8000-000000000001" }] }] } }],
      },
    ]),
  };
  const server = http.createServer((req, res) => {
    const body = bodies[new URL(req.url, "http://x").pathname];
    res.writeHead(body ? 200 : 404, { "content-type": "text/plain" });
    res.end(body ?? "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`, stop: () => server.close() };
}

const present = (css) => driver.execute("return !!document.querySelector(arguments[0])", [css]);
const states = () => automateOk(driver, "storeStates");
const switchInput = (id) => `input[data-testid="${id}"], [data-testid="${id}"] input`;

async function addSubscription(url, name) {
  await click(driver, '[data-testid="servers-add"]');
  await click(driver, '[data-testid="import-subscription"]');
  await typeInto(driver, '[data-testid="subscription-name"]', name);
  await typeInto(driver, '[data-testid="subscription-url"]', url);
  await click(driver, '[data-testid="subscription-add"]');
  await until("the subscription dialog closed", async () => !(await present('[data-testid="subscription-dialog"]')), 20_000);
}

async function pick(dropdown, label) {
  await click(driver, `[data-testid="${dropdown}"]`);
  await until("the options", () => present('[role="option"]'));
  const picked = await driver.execute(
    `const o = [...document.querySelectorAll('[role="option"]')].find((e) => e.textContent === arguments[0]);
     if (o) o.click();
     return !!o;`,
    [label],
  );
  assert.ok(picked, `${dropdown}: ${label}`);
}

// What a start recomputes or what only lives while the page does.
function kept(all) {
  const copy = structuredClone(all);
  delete copy.settings._hasHydrated;
  delete copy.servers._hasHydrated;
  for (const k of ["isLoading", "error", "appAuthSessionId", "appAuthUrl"]) delete copy.account[k];
  for (const k of Object.keys(copy.supportChat)) if (!["messages", "sessionId", "lastMessageId"].includes(k)) delete copy.supportChat[k];
  return copy;
}

before(async () => {
  home = freshHome("nimbolane-e2e-restart-");
  fakeBrowser(home);
  service = await startService(home);
  origin = await startProvider();
  driver = await startProgram({ tour: true });
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  service?.stop();
  origin?.stop();
});
process.on("exit", () => service?.proc.kill("SIGKILL"));

test("every store filled through the program is found again after a restart", { timeout: 240_000 }, async () => {
  // The tour, skipped the way a user does.
  await click(driver, '[data-testid="onboarding-skip"]');
  await until("the tour gone", async () => !(await present('[data-testid="onboarding"]')));

  // The account, signed in through the browser, with a notification from the feed, read.
  const { authUrl } = await automateOk(driver, "beginSignIn");
  await submitForm(authUrl, /\/confirm$/, { email: EMAIL });
  assert.equal(await automateOk(driver, "checkSignIn"), "confirmed");
  await until("the notification in the store", async () => {
    await service.request("POST", "/_control/notify", { id: 7001, title: "Kept", body: "Across restarts", email: EMAIL });
    return (await automateOk(driver, "notifications")).some((n) => n.id === "7001");
  }, 30_000, 1_000);
  await click(driver, '[data-testid="notification-bell"]');
  await click(driver, '[data-testid="notification-item"]');
  await until("read", async () => (await automateOk(driver, "notifications")).every((n) => n.read));
  await driver.execute("document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");

  // Servers: a manual one, a subscription of links with its automatic group, a provider's complete configuration.
  await openPage(driver, "servers");
  await importLinksByDialog(driver, '[data-testid="servers-add"]', link("Manual one", 40000));
  await addSubscription(origin.url("/uris"), "Links provider");
  await addSubscription(origin.url("/raw"), "Raw provider");
  await until("the subscriptions' servers", async () => {
    const s = (await states()).servers;
    return s.servers.length === 3 && s.rawProfiles.length === 1;
  }, 20_000);
  await click(driver, '[data-testid="subscription-group"]');
  await until("the group", async () => (await states()).servers.groups.length === 1);
  // A collapsed section is a setting of its own.
  await driver.execute(`document.querySelectorAll('[data-testid="subscription-header"]')[1].click()`);
  await until("collapsed", async () => (await states()).settings.collapsedSubscriptions.length === 1);

  // Routing: a mode, a preset, ad blocking, a rule of the user's, an excluded program, DNS over HTTPS.
  await openPage(driver, "routing");
  await click(driver, '[data-testid="mode-custom"]');
  await click(driver, switchInput("bypass-ru-switch"));
  await click(driver, switchInput("block-ads-switch"));
  await click(driver, '[data-testid="add-rule"]');
  await until("the rule dialog", () => present('[data-testid="rule-dialog"]'));
  await typeInto(driver, '[data-testid="rule-name-input"]', "Work");
  await typeInto(driver, '[data-testid="rule-domains"]', "*.corp.example\nintranet.example");
  await click(driver, '[data-testid="rule-save"]');
  await until("the dialog closed", async () => !(await present('[data-testid="rule-dialog"]')));
  await automateOk(driver, "updateSettings", { tunMode: true });
  await typeInto(driver, '[data-testid="manual-app"]', "game.exe");
  await click(driver, '[data-testid="add-app"]');
  await pick("dns-mode", "DNS over HTTPS");
  await typeInto(driver, '[data-testid="custom-dns"]', "https://dns.example/dns-query");
  await until("the routing stored", async () => {
    const r = (await states()).routing;
    return r.customDns === "https://dns.example/dns-query" && r.excludedApps.length === 1 && r.rules.some((x) => x.name === "Work");
  });

  // Settings, every one away from its default.
  await automateOk(driver, "updateSettings", {
    socksPort: 21808,
    httpPort: 21809,
    autoUpdateSubscriptions: false,
    systemProxy: false,
    tunMode: false,
    killSwitch: true,
    theme: "light",
    language: "ru",
    logLevel: "debug",
  });

  // An update put off with "Later": its two keys.
  const pkg = `${home}/package.bin`;
  writeFileSync(pkg, "package");
  await service.request("POST", "/_control/update", { version: "0.6.8", package: pkg, signature: "c2ln" });
  await driver.execute("setTimeout(() => location.reload(), 0)");
  await pageSettled(driver, "!!window.__nimbolaneAutomation");
  await click(driver, '[data-testid="update-later"]', 20_000);
  const skip = () =>
    driver.execute("return [localStorage.getItem('nimbolane_update_skip_version'), localStorage.getItem('nimbolane_update_skip_count')]");
  assert.deepEqual(await skip(), ["0.6.8", "1"]);

  const before = await states();
  assert.equal(before.settings.language, "ru");
  assert.equal(before.routing.rules.filter((r) => r.id.startsWith("ru-")).length, 2);
  assert.equal(before.account.token !== null, true);

  // The program ended, and started again on the same profile. The web view
  // writes local storage to disk a moment after the page does; the session's
  // end kills the program at once, so the last writes get that moment first.
  await new Promise((r) => setTimeout(r, 3000));
  await driver.stop();
  driver = await startProgram({ tour: true });
  // The start asked for the update again and kept it hidden: the count went up, the dialog stayed shut.
  // (A start under WebDriver loads the page twice, and each load checks.)
  let seen;
  await until("the start's update check counted", async () => {
    seen = await skip();
    return seen[0] === "0.6.8" && Number(seen[1]) >= 2;
  }, 20_000).catch((e) => {
    throw new Error(`${e.message}: the keys read ${JSON.stringify(seen)}`);
  });
  assert.equal(await present('[data-testid="update-dialog"]'), false);
  assert.equal(await present('[data-testid="onboarding"]'), false);

  const after = await states();
  // The feed goes on while the program runs: what arrived since the restart is new, the rest is as it was.
  const known = new Set(before.notifications.items.map((n) => n.id));
  after.notifications.items = after.notifications.items.filter((n) => known.has(n.id));
  for (const store of Object.keys(kept(before)))
    for (const [field, value] of Object.entries(kept(before)[store]))
      assert.deepEqual([store, field, kept(after)[store][field]], [store, field, value]);
  // The window shows it too: Russian, and the rule on the Routing page.
  await until("Russian", async () => (await textOf(driver, '[data-testid="nav-routing"]'))?.includes("Маршрутизация"));
  await openPage(driver, "routing");
  assert.ok((await driver.execute(`return [...document.querySelectorAll('[data-testid="rule-name"]')].map((e) => e.textContent)`)).includes("Work"));
});
