// The Servers page in the real window, on its controls: servers from a QR
// image the test draws from a share link and from a file of links, both
// picked in the shell's own open dialog; a subscription served by the stand-in
// service, added, refreshed to a new list, and refreshed against failures
// that must leave its servers as they were; a ping of a real server.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  appDataDir,
  automateOk,
  click,
  freePort,
  freshHome,
  openPage,
  screenshot,
  startProgram,
  startShadowsocks,
  startStandin,
  startWindowManager,
  typeInto,
  until,
  untilText,
  pickInOpenDialog,
  withShellDialog,
  knownState,
} from "./support.mjs";

// The QR encoder is one of the front end's test packages.
const QRCode = createRequire(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "web", "package.json"))("qrcode");

let home, driver, ss, standin, wm;

const link = (name, port = 443, host = "198.51.100.7") =>
  `ss://${Buffer.from("chacha20-ietf-poly1305:pw").toString("base64url")}@${host}:${port}#${encodeURIComponent(name)}`;

/** The names on the server cards of a section, in the order shown. */
const cardNames = () =>
  driver.execute(`return [...document.querySelectorAll('[data-testid=server-card] [data-testid=card-name]')].map((e) => e.textContent)`);

/** What a subscription's header shows: its count badge, or null while it is not shown. */
const subscriptionCount = (name) =>
  driver.execute(
    `const h = [...document.querySelectorAll('[data-testid=subscription-header]')].find((e) => e.dataset.subscription === arguments[0]);
     return h ? h.querySelector('[data-testid=subscription-count]').textContent : null;`,
    [name],
  );

before(async () => {
  home = freshHome("nimbolane-e2e-servers-");
  // The page's confirmation is the shell's own message box, answered through the window manager.
  wm = await startWindowManager();
  ss = await startShadowsocks("e2e-ss");
  standin = await startStandin(home, ["--ss-port", String(ss.port), "--ss-password", "e2e-secret", "--link", link("DE Frankfurt")]);
  driver = await startProgram();
  await openPage(driver, "servers");
  await until("the empty page", () => driver.execute("return !!document.querySelector('[data-testid=servers-empty]')"));
});
beforeEach(() => knownState(driver));

after(async () => {
  await driver?.stop().catch(() => undefined);
  ss?.stop();
  standin?.stop();
  wm?.stop();
});

/** The menu entry, then the file typed into the shell's open dialog it brings up, as the user picks it. */
async function pickFile(menuEntry, file) {
  await click(driver, '[data-testid="servers-add"]');
  await pickInOpenDialog(() => click(driver, `[data-testid="${menuEntry}"]`), file);
}

test("a QR image of a share link becomes a manual server with its flag", { timeout: 60_000 }, async () => {
  const image = path.join(home, "key.png");
  await QRCode.toFile(image, link("NL Amsterdam"), { width: 320 });
  await pickFile("import-qr", image);
  await until("the QR server", async () => (await cardNames()).includes("NL Amsterdam"), 15_000);
  assert.equal(await driver.execute("return document.querySelector('[data-testid=server-card] [data-flag]')?.dataset.flag"), "NL");
  assert.equal(await driver.execute("return document.querySelector('[data-testid=section-title]').textContent"), "Manual servers1");
});

test("a file of links, Base64 as subscriptions serve it, adds every server in it", { timeout: 60_000 }, async () => {
  const file = path.join(home, "links.txt");
  writeFileSync(file, Buffer.from([link("JP Tokyo"), link("not a link").replace("ss://", "xx://"), link("US Dallas")].join("\n")).toString("base64"));
  await pickFile("import-file", file);
  await until("the file's servers", async () => (await cardNames()).length === 3, 15_000);
  assert.deepEqual(await cardNames(), ["NL Amsterdam", "JP Tokyo", "US Dallas"]);
});

test("a subscription of the stand-in: its section and servers, a refresh to a new list, failed refreshes keep it", { timeout: 120_000 }, async () => {
  const address = await standin.subscribedAccount("servers-e2e@example.test");
  await click(driver, '[data-testid="servers-add"]');
  await click(driver, '[data-testid="import-subscription"]');
  await typeInto(driver, '[data-testid="subscription-name"]', "Stand-in");
  await typeInto(driver, '[data-testid="subscription-url"]', address);
  await click(driver, '[data-testid="subscription-add"]');
  await until("the subscription's section", async () => (await subscriptionCount("Stand-in")) === "2", 30_000);
  const names = await cardNames();
  assert.deepEqual(names.slice(3), ["Stand-in loopback (shadowsocks)", "DE Frankfurt"]);

  const fetches = async () => (await standin.call("GET", "/_control/requests")).filter((r) => r.path.startsWith("/sub/")).length;
  const refresh = async () => {
    const before = await fetches();
    await click(driver, '[data-subscription="Stand-in"] [data-testid="subscription-refresh"]');
    // The button is off while the refresh runs and comes back when it has ended.
    await until("the refresh ended", () =>
      driver.execute(`return !document.querySelector('[data-subscription="Stand-in"] [data-testid="subscription-refresh"]').disabled`), 30_000);
    assert.ok((await fetches()) > before, "the refresh asked the stand-in");
  };

  // The provider's list changes: a refresh shows the new one.
  const body = Buffer.from([link("FI Helsinki"), link("SE Stockholm"), link("PL Warsaw")].join("\n")).toString("base64");
  await standin.fault({ path: "/sub/*", fault: "status", status: 200, raw: body });
  await refresh();
  await until("the refreshed list", async () => (await subscriptionCount("Stand-in")) === "3", 30_000);
  assert.deepEqual((await cardNames()).slice(3), ["FI Helsinki", "SE Stockholm", "PL Warsaw"]);

  // A provider's refusal in its body, and a connection closed without an answer: nothing changes.
  for (const fault of [{ fault: "status", status: 200, raw: "Device limit reached for this key" }, { fault: "close" }]) {
    await standin.clearFaults();
    await standin.fault({ path: "/sub/*", ...fault });
    await refresh();
    assert.equal(await subscriptionCount("Stand-in"), "3", JSON.stringify(fault));
    assert.deepEqual((await cardNames()).slice(3), ["FI Helsinki", "SE Stockholm", "PL Warsaw"], JSON.stringify(fault));
  }
  await standin.clearFaults();
});

test("a ping of a real server shows its latency; an unreachable one shows offline", { timeout: 60_000 }, async () => {
  const file = path.join(home, "ping.txt");
  writeFileSync(file, [link("Loopback", ss.port, "127.0.0.1"), link("Nowhere", 9, "127.0.0.1")].join("\n"));
  await pickFile("import-file", file);
  await until("the ping servers", async () => (await cardNames()).includes("Nowhere"), 15_000);
  const cardOf = (name) =>
    `[...document.querySelectorAll('[data-testid=server-card]')].find((c) => c.querySelector('[data-testid=card-name]').textContent === ${JSON.stringify(name)})`;
  const badge = (name) => driver.execute(`return ${cardOf(name)}?.querySelector('[data-testid=latency-badge]')?.textContent ?? null`);
  for (const name of ["Loopback", "Nowhere"]) {
    await driver.execute(`${cardOf(name)}.setAttribute('data-probe', 'yes')`);
    await click(driver, '[data-probe="yes"] [data-testid="card-menu"]');
    await click(driver, '[data-testid="card-ping"]');
    await until(`${name}'s latency`, () => badge(name), 20_000);
    await driver.execute(`${cardOf(name)}.removeAttribute('data-probe')`);
  }
  assert.match(await badge("Loopback"), /^\d+ms$/);
  assert.equal(await badge("Nowhere"), "Offline");
});

// A provider's complete configuration as the core runs it: rebuilt with
// every inbound on loopback and no file of its choosing; one whose inbound
// says "Listen" beside the "listen" the page writes (the core would take the
// last of them) is refused before any core starts, and the stored
// configuration stays the loopback-only one.
test("a provider's complete configuration is stored loopback-only; a \"Listen\" in capitals is refused", { timeout: 120_000 }, async () => {
  const rootLog = path.join(home, "written-by-the-core.log");
  const serverSide = await freePort();
  const profile = (remarks, socksIn) => ({
    remarks,
    log: { loglevel: "warning", access: rootLog },
    inbounds: [
      socksIn,
      { tag: "server-side", port: serverSide, listen: "0.0.0.0", protocol: "vless", settings: { clients: [], decryption: "none" } },
    ],
    outbounds: [
      { tag: "proxy", protocol: "shadowsocks",
        settings: { servers: [{ address: "127.0.0.1", port: ss.port, method: "chacha20-ietf-poly1305", password: "e2e-secret" }] } },
      { tag: "direct", protocol: "freedom", settings: {} },
    ],
  });
  const body = JSON.stringify([
    profile("Provider plain", { tag: "socks-in", port: 1080, listen: "0.0.0.0", protocol: "socks", settings: { auth: "noauth" } }),
    profile("Provider capitals", { tag: "socks-in", port: 1080, Listen: "0.0.0.0", protocol: "socks", settings: { auth: "noauth" } }),
  ]);
  await standin.fault({ path: "/sub/*", fault: "status", status: 200, raw: body });
  const address = await standin.subscribedAccount("servers-raw-e2e@example.test");
  await click(driver, '[data-testid="servers-add"]');
  await click(driver, '[data-testid="import-subscription"]');
  await typeInto(driver, '[data-testid="subscription-name"]', "Complete");
  await typeInto(driver, '[data-testid="subscription-url"]', address);
  await click(driver, '[data-testid="subscription-add"]');
  const profileNames = () =>
    driver.execute(`return [...document.querySelectorAll('[data-testid=raw-card] [data-testid=card-name]')].map((e) => e.textContent)`);
  await until("the profiles", async () => (await profileNames()).includes("Provider capitals"), 30_000);
  await standin.clearFaults();

  const stored = () => JSON.parse(readFileSync(`${appDataDir(home)}/xray-config.json`, "utf8"));
  const connection = () => automateOk(driver, "connection");
  const connectTo = async (name) => {
    await openPage(driver, "home");
    await click(driver, '[data-testid="target-picker"]');
    await until("the picker's entries", () =>
      driver.execute(
        `const e = [...document.querySelectorAll('[data-testid=picker-entry]')].find((e) => e.textContent.includes(arguments[0]));
         if (e) e.setAttribute('data-pick', 'yes');
         return !!e;`,
        [name],
      ));
    await click(driver, '[data-pick="yes"]');
    await until(`${name} chosen`, () =>
      driver.execute(
        `return document.querySelector('[data-testid=target-picker]').textContent.includes(arguments[0])`,
        [name],
      )).catch((e) => {
      screenshot("raw-profile-picker");
      throw e;
    });
    await click(driver, '[data-testid="connect-button"]');
    await until(`${name} settled`, async () => ["connected", "error", "disconnected"].includes((await connection()).status) &&
      (await connection()).status !== "connecting", 30_000);
    return connection();
  };

  const plain = await connectTo("Provider plain");
  assert.equal(plain.status, "connected", JSON.stringify(plain));
  const config = stored();
  assert.deepEqual(config.inbounds.map((i) => [i.tag, i.listen]), [["socks-in", "127.0.0.1"], ["http-in", "127.0.0.1"], ["api-in", "127.0.0.1"]]);
  assert.deepEqual(config.log, { loglevel: "warning", access: "none" });
  assert.equal(existsSync(rootLog), false, "the core wrote no file of the provider's choosing");
  await click(driver, '[data-testid="connect-button"]');
  await untilText(driver, '[data-testid="connect-label"]', "Connect", 30_000);

  const refused = await connectTo("Provider capitals");
  assert.notEqual(refused.status, "connected");
  assert.match(String(refused.error), /The Xray configuration is ambiguous: one object holds both "Listen" and "listen"|The Xray configuration is ambiguous: one object holds both "listen" and "Listen"/);
  assert.deepEqual(stored(), config, "the refused configuration was not stored");
  await openPage(driver, "servers");
});

test("Clear All asks first: a refusal keeps everything, a confirmation empties the page", { timeout: 60_000 }, async () => {
  const before = (await cardNames()).length;
  assert.ok(before > 0);
  for (const answer of ["dismiss", "accept"]) {
    const box = await withShellDialog(() => click(driver, '[data-testid="servers-clear"]'));
    box.key(answer === "accept" ? "Return" : "Escape");
    await box.closed();
    if (answer === "dismiss") {
      await new Promise((r) => setTimeout(r, 300));
      assert.equal((await cardNames()).length, before);
    }
  }
  await until("the empty page", () => driver.execute("return !!document.querySelector('[data-testid=servers-empty]')"));
  assert.equal(await driver.execute("return !!document.querySelector('[data-testid=servers-ping-all]')"), false);
});
