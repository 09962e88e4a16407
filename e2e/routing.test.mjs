// The Routing page in the real window: a mode, a preset switch and the
// user's own rules change the Xray configuration of the next connect (which
// the real core accepts), a change while connected asks for the reconnect
// that applies it, and a domain routed direct never passes the proxy
// outbound's counters while a proxied one does.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import { readFileSync } from "node:fs";
import path from "node:path";
import {
  appDataDir,
  automate,
  automateOk,
  buildDir,
  scriptClick as click,
  fetchThroughProxy,
  freePort,
  freshHome,
  runningCores,
  screenshotX,
  startProgram,
  textOf,
  fillField as typeInto,
  until,
  knownState,
} from "./support.mjs";

const BODY = 2 << 20;
// Both names resolve to 127.0.0.1 here (/etc/hosts): one is routed direct,
// the other through the proxy by the user's rules. The server listens on
// another loopback address, so that the rule that sends the server's own
// address direct does not cover the origin.
const DIRECT_HOST = "runsc";
const PROXIED_HOST = "localhost";

let home, driver, ss, origin, originPort, httpPort, socksPort;

before(async () => {
  home = freshHome("nimbolane-e2e-routing-");
  ss = await shadowsocksAt("127.0.0.3", "e2e-routing");
  const body = Buffer.alloc(BODY, "r");
  origin = http.createServer((req, res) => {
    res.writeHead(200, { "content-length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => origin.listen(0, "127.0.0.1", resolve));
  originPort = origin.address().port;
  httpPort = await freePort();

  driver = await startProgram();
  await automateOk(driver, "updateSettings", {
    language: "en",
    theme: "dark",
    tunMode: false,
    systemProxy: false,
    socksPort: (socksPort = await freePort()),
    httpPort,
  });
  await automateOk(driver, "importShareLinks", ss.link);
  await click(driver, '[data-testid="nav-routing"]');
  await until("the Routing page", () => driver.execute(`return !!document.querySelector('[data-testid="page-routing"]')`));
});

beforeEach(() => knownState(driver, { language: "en", theme: "dark", tunMode: false, systemProxy: false, socksPort, httpPort }));

after(async () => {
  if (driver) await automate(driver, "disconnect").catch(() => undefined);
  await driver?.stop().catch(() => undefined);
  for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  origin?.close();
});
process.on("exit", () => ss?.proc.kill("SIGKILL"));

async function shadowsocksAt(host, name, password = "e2e-routing-secret", method = "chacha20-ietf-poly1305") {
  const port = await freePort();
  const proc = spawn("ss-server", ["-s", host, "-p", String(port), "-k", password, "-m", method, "-u"], { stdio: "ignore" });
  await until("ss-server listening", () => new Promise((resolve) => {
    const s = net.connect(port, host, () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  }));
  const userinfo = Buffer.from(`${method}:${password}`).toString("base64url");
  return { proc, link: `ss://${userinfo}@${host}:${port}#${encodeURIComponent(name)}`, stop: () => proc.kill("SIGKILL") };
}

const connection = () => automateOk(driver, "connection");
const xrayConfig = () => JSON.parse(readFileSync(`${appDataDir(home)}/xray-config.json`, "utf8"));
const userRules = (config) => config.routing.rules.filter((r) => !r.inboundTag && !(r.ip ?? []).includes("127.0.0.3"));
const present = (selector) => driver.execute(`return !!document.querySelector(arguments[0])`, [selector]);

/** Adds a rule through the rule dialog, as a user fills it in. */
async function addRule(name, domains, action) {
  await click(driver, '[data-testid="add-rule"]');
  await until("the rule dialog", () => present('[data-testid="rule-dialog"]'));
  await typeInto(driver, '[data-testid="rule-name-input"]', name);
  await typeInto(driver, '[data-testid="rule-domains"]', domains.join("\n"));
  if (action !== "direct") {
    await click(driver, '[data-testid="rule-action-select"]');
    const label = { proxy: "Proxy", block: "Block" }[action];
    await until("the action's option", () => present('[role="option"]'));
    const picked = await driver.execute(
      `const o = [...document.querySelectorAll('[role="option"]')].find((e) => e.textContent === arguments[0]);
       if (o) o.click();
       return !!o;`,
      [label],
    );
    assert.ok(picked, `option ${label}`);
  }
  await click(driver, '[data-testid="rule-save"]');
  await until("the dialog closed", async () => !(await present('[data-testid="rule-dialog"]')));
}

/** The core's own check of the configuration file, with the program's geo data. */
function coreTest(file) {
  const r = spawnSync(path.join(buildDir, "bin", "binaries", "xray.exe"), ["-test", "-config", file], {
    env: { ...process.env, XRAY_LOCATION_ASSET: `${appDataDir(home)}/binaries` },
    encoding: "utf8",
    timeout: 20_000,
  });
  return { code: r.status, out: r.stdout + r.stderr };
}

async function downloadTotal() {
  // The counters are read once a second; two readings apart make sure the last one is in.
  await new Promise((r) => setTimeout(r, 2200));
  return (await connection()).traffic.download;
}

// Each test begins disconnected; those that need a connection make their own
// with the rules the tests before them left.
async function connected() {
  await automateOk(driver, "connect");
  const state = await connection();
  assert.equal(state.status, "connected", JSON.stringify((await automateOk(driver, "logs")).slice(-5)));
}

test("a mode, a preset and a rule reach the next connect's configuration", { timeout: 90_000 }, async () => {
  // Changes while disconnected ask for nothing.
  await click(driver, '[data-testid="mode-global"]');
  await click(driver, '[data-testid="block-ads-switch"]');
  await addRule("Direct host", [DIRECT_HOST], "direct");
  assert.equal(await present('[data-testid="reconnect-banner"]'), false);
  assert.equal(await textOf(driver, '[data-testid="rule-summary"]'), "1 domains");

  await automateOk(driver, "connect");
  const state = await connection();
  assert.equal(state.status, "connected", JSON.stringify((await automateOk(driver, "logs")).slice(-5)));
  assert.equal(await present('[data-testid="reconnect-banner"]'), false);

  const config = xrayConfig();
  assert.deepEqual(userRules(config), [
    { type: "field", outboundTag: "block", domain: ["geosite:category-ads-all"] },
    { type: "field", outboundTag: "direct", domain: [`full:${DIRECT_HOST}`] },
  ]);
  const checked = coreTest(`${appDataDir(home)}/xray-config.json`);
  assert.equal(checked.code, 0, checked.out);
});

test("a change while connected asks for a reconnect, which applies it", { timeout: 90_000 }, async () => {
  await connected();
  await addRule("Proxied host", [PROXIED_HOST], "proxy");
  await until("the reconnect banner", () => present('[data-testid="reconnect-banner"]'));
  await driver.execute(`document.querySelector('[data-testid="content"]').scrollTop = 0`);
  await screenshotX("routing-en-dark-reconnect");
  await click(driver, '[data-testid="reconnect"]');
  await until("the banner gone", async () => !(await present('[data-testid="reconnect-banner"]')));
  await until("connected again", async () => (await connection()).status === "connected", 30_000);
  assert.deepEqual(userRules(xrayConfig()).at(-1), { type: "field", outboundTag: "proxy", domain: [`full:${PROXIED_HOST}`] });
  const checked = coreTest(`${appDataDir(home)}/xray-config.json`);
  assert.equal(checked.code, 0, checked.out);
});

test("a domain routed direct passes no proxy counter; a proxied one does", { timeout: 90_000 }, async () => {
  await connected();
  const start = await downloadTotal();
  assert.equal(await fetchThroughProxy(httpPort, `http://${DIRECT_HOST}:${originPort}/blob`), BODY);
  const afterDirect = await downloadTotal();
  assert.ok(afterDirect - start < BODY / 2, `the direct download counted ${afterDirect - start} bytes on the proxy`);

  assert.equal(await fetchThroughProxy(httpPort, `http://${PROXIED_HOST}:${originPort}/blob`), BODY);
  await until("the proxied download counted", async () => (await connection()).traffic.download - afterDirect >= BODY, 10_000);
});

test("a rule switched off is left out of the configuration after the reconnect", { timeout: 90_000 }, async () => {
  await connected();
  await driver.execute(`document.querySelectorAll('[data-testid="rule-enabled"]')[1].click()`);
  await until("the banner", () => present('[data-testid="reconnect-banner"]'));
  await click(driver, '[data-testid="reconnect"]');
  await until("connected again", async () => (await connection()).status === "connected", 30_000);
  assert.deepEqual(userRules(xrayConfig()), [
    { type: "field", outboundTag: "block", domain: ["geosite:category-ads-all"] },
    { type: "field", outboundTag: "direct", domain: [`full:${DIRECT_HOST}`] },
  ]);
  await driver.execute(`document.querySelectorAll('[data-testid="rule-enabled"]')[1].click()`);
});

test("programs picked from those running are excluded", async () => {
  await automateOk(driver, "updateSettings", { tunMode: true });
  await click(driver, '[data-testid="select-running"]');
  await until("the running programs", () => present('[data-testid="running-app"]'));
  await typeInto(driver, '[data-testid="apps-search"]', "NIMBOLANE");
  const names = await driver.execute(`return [...document.querySelectorAll('[data-testid="running-app"]')].map((r) => r.dataset.name)`);
  assert.ok(names.length > 0 && names.every((n) => n.toLowerCase().includes("nimbolane")), JSON.stringify(names));
  await click(driver, '[data-testid="running-app"]');
  await until("the count", async () => (await textOf(driver, '[data-testid="apps-apply"]')) === "Apply (1)");
  await click(driver, '[data-testid="apps-apply"]');
  await until("the chip", async () => (await textOf(driver, '[data-testid="excluded-app"]')) === names[0]);
  assert.equal(await textOf(driver, '[data-testid="excluded-apps"]').then((t) => /1 app\(s\) excluded/.test(t)), true);
});

test("the page in both languages and themes", async () => {
  await automateOk(driver, "disconnect");
  await driver.execute(`document.querySelector('[data-testid="content"]').scrollTop = 0`);
  await screenshotX("routing-en-dark");
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light", tunMode: true });
  await until("Russian texts", async () => (await textOf(driver, '[data-testid="add-rule"]')) === "Добавить правило");
  await screenshotX("routing-ru-light");
  await driver.execute(`document.querySelector('[data-testid="content"]').scrollTop = 10000`);
  await screenshotX("routing-ru-light-rules");
  await automateOk(driver, "updateSettings", { language: "en", theme: "light" });
  await until("English texts", async () => (await textOf(driver, '[data-testid="add-rule"]')) === "Add Rule");
  await screenshotX("routing-en-light-rules");
  await click(driver, '[data-testid="rule-edit"]');
  await until("the rule dialog", () => present('[data-testid="rule-dialog"]'));
  await screenshotX("routing-en-light-dialog");
  await click(driver, '[data-testid="rule-cancel"]');
  await automateOk(driver, "updateSettings", { language: "ru", theme: "dark" });
  await until("Russian texts", async () => (await textOf(driver, '[data-testid="add-rule"]')) === "Добавить правило");
  await screenshotX("routing-ru-dark-rules");
});
