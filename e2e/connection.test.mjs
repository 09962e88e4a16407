// The main road in the real program, on the controls a user clicks: a
// shadowsocks server's share link pasted into the Home page's import dialog,
// the connect button, the real Xray core (and the tunnel core's stand-in),
// bytes fetched from a local origin through the local HTTP inbound, the
// traffic totals on the page and the tray's tooltip, the button again to
// disconnect; and a core killed under a live connection with the kill switch
// on. The settings and routing have no control on these pages, so the test
// build's entry points still set them.
import { test, before, beforeEach, after } from "node:test";
import assert from "node:assert/strict";
import { PrivateBus, TrayHost } from "./trayhost.mjs";
import {
  adapters,
  automateOk,
  click,
  importLinksByDialog,
  untilText,
  fetchThroughProxy,
  firewall,
  freePort,
  freshHome,
  pageSettled,
  proxyEnable,
  proxyServer,
  runningCores,
  screenshot,
  startNoContent,
  startOrigin,
  startProgram,
  startShadowsocks,
  startTlsOrigin,
  fetchTlsThroughProxy,
  until,
  knownState,
} from "./support.mjs";

const SERVER_NAME = "e2e-ss";
const BODY_SIZE = 4 << 20;
const RULE_PREFIX = "Nimbolane_KillSwitch_";
// The test build's connectivity probes ask these loopback ports for a 204.
const PROBE_PORTS = [18204, 18205];

let home, bus, host, driver, ss, origin, tlsOrigin, socksPort, httpPort;
const probes = [];

const connection = () => automateOk(driver, "connection");
const logs = () => automateOk(driver, "logs");
const cores = runningCores;

before(async () => {
  home = freshHome("nimbolane-e2e-connection-");
  bus = await PrivateBus.start();
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  host = await TrayHost.start(process.env);

  ss = await startShadowsocks(SERVER_NAME);
  origin = await startOrigin(BODY_SIZE);
  tlsOrigin = await startTlsOrigin(BODY_SIZE);
  for (const port of PROBE_PORTS) {
    // Without them the probe reads "offline", which only logs; the connection is still tested.
    probes.push(await startNoContent(port).catch(() => null));
  }
  socksPort = await freePort();
  httpPort = await freePort();

  driver = await startProgram();
  await host.waitForItem();
  await automateOk(driver, "updateSettings", baseline());
  // Loopback is on the direct list of the default routing; the origin is on
  // loopback, so everything goes through the proxy here.
  await automateOk(driver, "setRoutingMode", "global");
  // Nothing to connect to yet: the Home page offers the key prompt, and the button waits for a target.
  assert.equal(await driver.execute("return document.querySelector('[data-testid=connect-button]').disabled"), true);
  await importLinksByDialog(driver, '[data-testid="home-have-key"]', ss.link);
  // An import selects nothing: the user picks the new server under the button.
  await click(driver, '[data-testid="target-picker"]');
  await click(driver, '[data-testid="picker-entry"]');
  await untilText(driver, '[data-testid="picker-name"]', SERVER_NAME);
});

const baseline = () => ({ socksPort, httpPort, tunMode: false, systemProxy: true, killSwitch: false, autoConnect: false });
beforeEach(() => knownState(driver, baseline()));

after(async () => {
  await driver?.stop().catch(() => undefined);
  for (const p of cores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  origin?.stop();
  tlsOrigin?.stop();
  for (const p of probes) p?.close();
  host?.stop();
  bus?.stop();
});
process.on("exit", () => {
  for (const p of [ss?.proc, host?.proc, bus?.proc]) p?.kill("SIGKILL");
});

const LABEL = '[data-testid="connect-label"]';
const BUTTON = '[data-testid="connect-button"]';

async function connectOk() {
  await untilText(driver, LABEL, "Connect");
  await click(driver, BUTTON);
  await untilText(driver, LABEL, "Connected", 30_000).catch(async (e) => {
    throw new Error(`${e.message}; the page's log: ${JSON.stringify((await logs()).slice(-10))}`);
  });
  const state = await connection();
  assert.deepEqual([state.status, state.error], ["connected", null]);
}

async function disconnectOk() {
  await click(driver, BUTTON);
  await untilText(driver, LABEL, "Connect", 30_000);
  assert.equal((await connection()).status, "disconnected");
  await until("the cores gone", () => cores().length === 0);
  assert.equal((await host.props()).Title, "Nimbolane - Disconnected");
  await assert.rejects(fetchThroughProxy(httpPort, origin.url, 3_000));
}

const textOfUpload = () => driver.execute("return document.querySelector('[data-testid=traffic-upload]').textContent");

// Every tooltip the tray shows while `during` runs, read the way a panel
// does: when the item announces a new one (one shown for a moment is not
// missed however slow the polls), and by polling as well.
async function tooltipsDuring(during) {
  await host.titles();
  const titles = new Set();
  let done = false;
  const watcher = (async () => {
    while (!done) {
      titles.add((await host.props()).Title);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  try {
    await during();
  } finally {
    done = true;
    await watcher;
  }
  for (const t of await host.titles()) titles.add(t);
  return [...titles];
}

test("proxy mode: connect, bytes through the HTTP inbound, traffic and tooltip, disconnect", { timeout: 90_000 }, async () => {
  await connectOk();
  assert.deepEqual(cores().map((p) => p.name), ["xray.exe"]);
  assert.equal(proxyEnable(), "0x1");
  assert.equal(proxyServer(), `127.0.0.1:${httpPort}`);

  const tooltips = await tooltipsDuring(async () => {
    assert.equal(await untilText(driver, '[data-testid="traffic-download"]', (t) => / B$/.test(t)), "0 B");
    assert.equal(await fetchThroughProxy(httpPort, origin.url), BODY_SIZE);
    // The totals are the core's counters of the proxy outbound, read once a second;
    // 4 MiB shows as "4.0 MB" once all of it has been counted.
    await untilText(driver, '[data-testid="traffic-download"]', (t) => /^(4\.\d|[5-9]\.\d) MB$/.test(t), 10_000);
    await new Promise((r) => setTimeout(r, 1500));
    screenshot("home-connected-dark-en");
  });
  const traffic = (await connection()).traffic;
  assert.ok(traffic.download >= BODY_SIZE, `download total ${traffic.download}`);
  assert.ok(traffic.upload > 0, `upload total ${traffic.upload}`);
  assert.notEqual(await textOfUpload(), "0 B");

  // https the way a browser sends it through the system proxy: CONNECT, then TLS end to end.
  assert.equal(await fetchTlsThroughProxy(httpPort, tlsOrigin.host, tlsOrigin.port), BODY_SIZE);
  await until("the total with the TLS download", async () => (await connection()).traffic.download >= traffic.download + BODY_SIZE, 10_000);
  assert.ok(tooltips.every((t) => t.startsWith(`Nimbolane - Connected\n${SERVER_NAME}\n↑ `)), tooltips.join(" | "));
  assert.ok(
    tooltips.some((t) => /↓ \d+\.\d (KB|MB)\/s$/.test(t)),
    `a tooltip with the download speed: ${tooltips.join(" | ")}`,
  );

  await disconnectOk();
  assert.equal(proxyEnable(), "0x0");
});

test("a reload of the window adopts the running connection and its statistics", { timeout: 90_000 }, async () => {
  await connectOk();
  const [core] = cores();
  await driver.execute("window.__beforeReload = true; location.reload();");
  await pageSettled(driver, "!window.__beforeReload && !!window.__nimbolaneAutomation");
  await untilText(driver, LABEL, "Connected");
  assert.deepEqual(cores(), [core], "the same core, not a new connect");
  assert.ok((await logs()).some((l) => l.message === "Restored connection state: xray=true, sing-box=false"));

  // The counters are the core's, so the totals include what came before the reload.
  assert.equal(await fetchThroughProxy(httpPort, origin.url), BODY_SIZE);
  await untilText(driver, '[data-testid="traffic-download"]', (t) => / MB$/.test(t) && parseFloat(t) >= 4, 10_000);
  await disconnectOk();
});

test("tunnel mode from the tray's menu: both cores, the tunnel adapter while connected, nothing left after", { timeout: 90_000 }, async () => {
  await automateOk(driver, "updateSettings", { tunMode: true });
  // The menu's Connect reaches the root view's tray handler, as a user's click does.
  await host.click("Connect");
  await untilText(driver, LABEL, "Connected", 30_000);
  assert.equal((await connection()).error, null);
  assert.deepEqual(cores().map((p) => p.name).sort(), ["sing-box.exe", "xray.exe"]);
  const tunnel = adapters(home).filter((a) => (a.addresses ?? []).some((x) => x.address === "172.19.0.1"));
  assert.equal(tunnel.length, 1, JSON.stringify(adapters(home)));
  // The tunnel carries the whole machine: the system proxy is left alone.
  assert.equal(proxyEnable(), "0x0");
  assert.equal(await fetchThroughProxy(httpPort, origin.url), BODY_SIZE);

  await until("the connected menu", async () => (await host.menu()).some((e) => e.label === "Disconnect"));
  await host.click("Disconnect");
  await untilText(driver, LABEL, "Connect", 30_000);
  await until("the cores gone", () => cores().length === 0);
  assert.deepEqual(adapters(home).filter((a) => a.name === tunnel[0].name), []);
  await automateOk(driver, "updateSettings", { tunMode: false });
});

test("a core killed under a live connection: kill switch engaged, reconnect, rules gone", { timeout: 120_000 }, async () => {
  await automateOk(driver, "updateSettings", { killSwitch: true });
  await connectOk();
  const [before] = cores();
  assert.equal(before.name, "xray.exe");
  assert.deepEqual(firewall(home).rules.filter((r) => r.name.startsWith(RULE_PREFIX)), []);

  await driver.executeAsync(
    `const done = arguments[0];
     window.__exits = [];
     window.__NIMBOLANE__.listen("core-exited", (e) => window.__exits.push(e.payload)).then(() => done(true));`,
  );
  process.kill(before.pid, "SIGKILL");

  const [exit] = await until("core-exited in the page", () => driver.execute("return window.__exits.length ? window.__exits : null"));
  assert.equal(exit.core, "xray");
  assert.equal(exit.expected, false);

  // Held while the connection is down: the program's own rules, then outbound blocked.
  const engaged = await until("the kill switch engaged", () => {
    const fw = firewall(home);
    const ours = fw.rules.filter((r) => r.name.startsWith(RULE_PREFIX));
    return Object.values(fw.policies).every((p) => p === "blockinbound,blockoutbound") && ours.length > 0 ? ours : null;
  });
  assert.ok(engaged.some((r) => r.name === `${RULE_PREFIX}App`), JSON.stringify(engaged));
  assert.ok(engaged.some((r) => r.name === `${RULE_PREFIX}Xray`), JSON.stringify(engaged));

  await until(
    "the health loop's reconnect",
    async () => (await logs()).some((l) => l.message === "Reconnected successfully"),
    60_000,
    250,
  ).catch(async (e) => {
    throw new Error(`${e.message}; the page's log: ${(await logs()).map((l) => l.message).join(" | ")}`);
  });
  const lost = (await logs()).find((l) => l.message.startsWith("Connection lost: "));
  assert.match(lost.message, /reconnecting\.\.\. \(attempt 1\/3\)$/);
  assert.equal((await connection()).status, "connected");
  const [after] = cores();
  assert.notEqual(after.pid, before.pid);

  await until("the kill switch lifted", () => {
    const fw = firewall(home);
    return fw.rules.every((r) => !r.name.startsWith(RULE_PREFIX)) &&
      Object.values(fw.policies).every((p) => p === "blockinbound,allowoutbound");
  });
  assert.equal(await fetchThroughProxy(httpPort, origin.url), BODY_SIZE);

  await disconnectOk();
  assert.equal(proxyEnable(), "0x0");
});
