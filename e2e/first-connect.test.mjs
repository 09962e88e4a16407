// The first connection as a new user makes it: a fresh profile, nothing set
// up but what the build carries (its geo data in the resource folder beside
// the cores), the default routing, the Home page's button. In tunnel mode,
// the default, and in proxy mode, against a real shadowsocks peer, with the
// traffic totals on the page rising; then every routing preset switched on
// through the Routing page, each start passing the real core's own test of
// the configuration with that data.
//
// The origin's name is one that no rule of the default routing sends direct
// (loopback addresses are on the direct list): the shadowsocks peer resolves
// it through a small DNS server of the test's own to the loopback origin.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import {
  appDataDir,
  automate,
  automateOk,
  buildDir,
  click,
  fetchThroughProxy,
  freePort,
  freshHome,
  importLinksByDialog,
  openPage,
  runningCores,
  screenshotX,
  startOrigin,
  startNoContent,
  startProgram,
  startShadowsocks,
  textOf,
  until,
  untilText,
  knownState,
} from "./support.mjs";

const ORIGIN_NAME = "origin.first-connect.test";
// The test build's connectivity probes ask these loopback ports for a 204.
const PROBE_PORTS = [18204, 18205];
const BODY = 1 << 20;

let home, dns, ss, origin, driver, httpPort, socksPort;
const probes = [];

/** Answers every A question with the origin's 127.0.0.2 and every other with no address (RFC 1035 messages). */
async function startLoopbackDns() {
  const socket = dgram.createSocket("udp4");
  socket.on("message", (query, peer) => {
    if (query.length < 12) return;
    // The question: its name's labels, then type and class.
    let at = 12;
    while (at < query.length && query[at] !== 0) at += query[at] + 1;
    const end = at + 5;
    if (end > query.length) return;
    const type = query.readUInt16BE(at + 1);
    const header = Buffer.from(query.subarray(0, 12));
    header.writeUInt16BE(0x8180, 2); // a response, recursion desired and available, no error
    header.writeUInt16BE(1, 4);
    header.writeUInt16BE(type === 1 ? 1 : 0, 6);
    header.writeUInt32BE(0, 8);
    const question = query.subarray(12, end);
    const answer =
      type === 1 ? Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 2]) : Buffer.alloc(0);
    socket.send(Buffer.concat([header, question, answer]), peer.port, peer.address);
  });
  await new Promise((resolve) => socket.bind(0, "127.0.0.1", resolve));
  return { port: socket.address().port, stop: () => socket.close() };
}

const connection = () => automateOk(driver, "connection");
const LABEL = '[data-testid="connect-label"]';
const BUTTON = '[data-testid="connect-button"]';

async function pressConnect() {
  // A test that failed while connected leaves its connection up: the next one
  // starts from a disconnected program all the same.
  if ((await textOf(driver, LABEL)) === "Connected") await pressDisconnect();
  await untilText(driver, LABEL, "Connect", 30_000);
  await click(driver, BUTTON);
  await untilText(driver, LABEL, "Connected", 60_000).catch(async (e) => {
    const state = await connection();
    throw new Error(`${e.message}; ${state.status}: ${state.error}; the page's log: ${JSON.stringify((await automateOk(driver, "logs")).slice(-6))}`);
  });
  const state = await connection();
  assert.deepEqual([state.status, state.error], ["connected", null]);
}

async function pressDisconnect() {
  await click(driver, BUTTON);
  await untilText(driver, LABEL, "Connect", 30_000);
  await until("the cores gone", () => runningCores().length === 0, 15_000);
}

const shownBytes = async (id) => (await textOf(driver, `[data-testid="${id}"]`)) ?? "";
const megabytes = (text) => {
  const m = /^([\d.]+) (B|KB|MB|GB)$/.exec(text);
  if (!m) return 0;
  return Number(m[1]) * { B: 1 / 1048576, KB: 1 / 1024, MB: 1, GB: 1024 }[m[2]];
};

/** A download through the local HTTP inbound, then the Home page's totals seen rising. */
async function trafficRises() {
  const before = megabytes(await shownBytes("traffic-download"));
  const got = await fetchThroughProxy(httpPort, `http://${ORIGIN_NAME}:${origin.server.address().port}/blob`, 60_000);
  assert.equal(got, BODY);
  await until("the download total risen by the body", async () => megabytes(await shownBytes("traffic-download")) - before >= 0.9, 15_000);
  // The request's few bytes up may reach the counters a sample after the body's.
  await until("the upload total above zero", async () => megabytes(await shownBytes("traffic-upload")) > 0, 15_000);
}

before(async () => {
  home = freshHome("nimbolane-e2e-first-");
  dns = await startLoopbackDns();
  ss = await startShadowsocks("first-ss", "first-connect-secret", "chacha20-ietf-poly1305", ["-d", `127.0.0.1:${dns.port}`]);
  origin = await startOrigin(BODY);
  // Without them the health check finds no way out and reconnects under the test.
  for (const port of PROBE_PORTS) probes.push(await startNoContent(port).catch(() => null));
  httpPort = await freePort();
  driver = await startProgram();
  // Fixed ports of other tests' programs may linger; everything else stays as a first start has it.
  socksPort = await freePort();
  await automateOk(driver, "updateSettings", { socksPort, httpPort });
});
beforeEach(() => knownState(driver, { socksPort, httpPort }));

after(async () => {
  if (driver) await automate(driver, "disconnect").catch(() => undefined);
  await driver?.stop().catch(() => undefined);
  for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  origin?.stop();
  dns?.stop();
  for (const p of probes) p?.close();
});
process.on("exit", () => ss?.proc.kill("SIGKILL"));

test("nothing but the build's own geo data is there before the first start", () => {
  for (const name of ["geoip.dat", "geosite.dat"]) {
    assert.ok(existsSync(path.join(buildDir, "bin", "binaries", name)), `the build carries ${name}`);
    assert.equal(existsSync(path.join(appDataDir(home), "binaries", name)), false, `${name} not in the user's folder yet`);
  }
});

test("the first Connect in tunnel mode, the default, with the default routing", { timeout: 120_000 }, async () => {
  const settings = await driver.execute("return JSON.parse(localStorage.getItem('nimbolane-settings')).state");
  assert.equal(settings.tunMode, true);
  await importLinksByDialog(driver, '[data-testid="home-have-key"]', ss.link);
  await click(driver, '[data-testid="target-picker"]');
  await click(driver, '[data-testid="picker-entry"]');
  await untilText(driver, '[data-testid="picker-name"]', "first-ss");

  await pressConnect();
  // The staging copied what the build carries; the core ran the default routing's geoip rule with it.
  for (const name of ["geoip.dat", "geosite.dat"])
    assert.deepEqual(
      readFileSync(path.join(appDataDir(home), "binaries", name)),
      readFileSync(path.join(buildDir, "bin", "binaries", name)),
      name,
    );
  const rules = JSON.parse(readFileSync(path.join(appDataDir(home), "xray-config.json"), "utf8")).routing.rules;
  assert.ok(rules.some((r) => (r.ip ?? []).includes("geoip:private")), JSON.stringify(rules));
  assert.equal(await textOf(driver, '[data-testid="home-error"]'), null);
  await trafficRises();
  await screenshotX("first-connect-en-dark-tunnel");
  assert.equal((await connection()).status, "connected");
  await pressDisconnect();
});

test("the same in proxy mode, switched off on the Settings page", { timeout: 120_000 }, async () => {
  await openPage(driver, "settings");
  await click(driver, 'input[data-testid="settings-tunMode"], [data-testid="settings-tunMode"] input');
  await until("proxy mode stored", async () => (await driver.execute("return JSON.parse(localStorage.getItem('nimbolane-settings')).state.tunMode")) === false);
  await openPage(driver, "home");
  await pressConnect();
  await trafficRises();
  await screenshotX("first-connect-en-dark-proxy");
  assert.equal((await connection()).status, "connected");
  await pressDisconnect();
});

test("every routing preset passes the core's test with the build's data", { timeout: 240_000 }, async () => {
  const switches = ["bypass-ru-switch", "bypass-cn-switch", "gaming-mode-switch", "block-ads-switch", "block-trackers-switch"];
  for (const name of switches) {
    await openPage(driver, "routing");
    await click(driver, `input[data-testid="${name}"], [data-testid="${name}"] input`);
    await openPage(driver, "home");
    await pressConnect();
    const config = readFileSync(path.join(appDataDir(home), "xray-config.json"), "utf8");
    await pressDisconnect();
    // Each switch adds its categories; nothing was left out of the configuration.
    assert.match(config, { "bypass-ru-switch": /geoip:ru/, "bypass-cn-switch": /geosite:cn/, "gaming-mode-switch": /steampowered/, "block-ads-switch": /geosite:category-ads-all/, "block-trackers-switch": /geosite:category-ads-all/ }[name], name);
  }
  const config = JSON.parse(readFileSync(path.join(appDataDir(home), "xray-config.json"), "utf8"));
  const named = JSON.stringify(config.routing.rules);
  for (const category of ["geoip:private", "geoip:ru", "geoip:cn", "geosite:category-ru", "geosite:cn", "geosite:category-ads-all"])
    assert.ok(named.includes(`"${category}"`), `${category} in ${named}`);
});
