// A provider's subscription as providers serve it, in the real window: the
// stand-in service serves Base64 of UTF-8 share links whose names are
// Cyrillic, Chinese and flags written raw, and one server is a real
// shadowsocks server on loopback whose password is not ASCII. Added through
// the Servers page, the names and flags show as written; Ping All answers for
// every server; the shadowsocks server connects with the password's own bytes
// and carries a download from a local origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  appDataDir,
  automateOk,
  click,
  fetchThroughProxy,
  freePort,
  freshHome,
  openPage,
  runningCores,
  screenshot,
  startOrigin,
  startProgram,
  startShadowsocks,
  startStandin,
  typeInto,
  until,
  untilText,
} from "./support.mjs";

const PASSWORD = "пароль-密码-🔑";
const METHOD = "chacha20-ietf-poly1305";
const UUID = "2d1b4b7e-0c3e-4c58-9a4c-6a0f3f0b9c11";
const BODY_SIZE = 1 << 20;
const utf8b64 = (s) => Buffer.from(s, "utf8").toString("base64");

let home, driver, ss, standin, origin, httpPort;

/** The subscription's servers as written: name, flag; the shadowsocks one is real. */
const SERVERS = [
  ["🇩🇪 Германия — Франкфурт", "DE"],
  ["Обход 1", null],
  ["🇷🇺 Белый список | Москва", "RU"],
  ["微信公众号 多彩的大千世界", null],
  ["🇫🇮 Финляндия xhttp", "FI"],
];

function links(ssPort) {
  return [
    // The standard alphabet, the password's UTF-8 bytes inside, the name raw.
    `ss://${utf8b64(`${METHOD}:${PASSWORD}`)}@127.0.0.1:${ssPort}#${SERVERS[0][0]}`,
    `trojan://pw@127.0.0.1:9#${SERVERS[1][0]}`,
    `vless://${UUID}@127.0.0.1:9?security=tls#${encodeURIComponent(SERVERS[2][0])}`,
    "vmess://" + utf8b64(JSON.stringify({ v: "2", ps: SERVERS[3][0], add: "127.0.0.1", port: 9, id: UUID, net: "grpc", path: "svc" })),
    `vless://${UUID}@127.0.0.1:9?type=xhttp&path=%2Fxh&host=front.example#${SERVERS[4][0]}`,
  ];
}

const cardOf = (name) =>
  `[...document.querySelectorAll('[data-testid=server-card]')].find((c) => c.querySelector('[data-testid=card-name]').textContent === ${JSON.stringify(name)})`;

before(async () => {
  home = freshHome("nimbolane-e2e-provider-");
  ss = await startShadowsocks(SERVERS[0][0], PASSWORD, METHOD);
  origin = await startOrigin(BODY_SIZE);
  standin = await startStandin(home, links(ss.port).flatMap((l) => ["--link", l]));
  httpPort = await freePort();
  driver = await startProgram();
  await automateOk(driver, "updateSettings", {
    socksPort: await freePort(),
    httpPort,
    tunMode: false,
    systemProxy: false,
    killSwitch: false,
    autoConnect: false,
  });
  // The origin is on loopback, which the default routing sends direct.
  await automateOk(driver, "setRoutingMode", "global");
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  for (const p of runningCores()) process.kill(p.pid, "SIGKILL");
  ss?.stop();
  origin?.stop();
  standin?.stop();
});

test("a Base64 subscription of UTF-8 names and a non-ASCII password: names, flags, Ping All, and traffic", { timeout: 180_000 }, async () => {
  const address = await standin.subscribedAccount("provider-e2e@example.test");
  // What the stand-in serves is Base64 of the links' UTF-8 bytes, raw names included.
  const served = await fetch(address).then((r) => r.text());
  assert.equal(Buffer.from(served, "base64").toString("utf8"), links(ss.port).join("\n"));

  await openPage(driver, "servers");
  await click(driver, '[data-testid="servers-add"]');
  await click(driver, '[data-testid="import-subscription"]');
  await typeInto(driver, '[data-testid="subscription-name"]', "Провайдер");
  await typeInto(driver, '[data-testid="subscription-url"]', address);
  await click(driver, '[data-testid="subscription-add"]');
  const cards = () =>
    driver.execute(`return [...document.querySelectorAll('[data-testid=server-card]')].map((c) =>
      [c.querySelector('[data-testid=card-name]').textContent, c.querySelector('[data-flag]')?.dataset.flag ?? null])`);
  await until("the subscription's servers", async () => (await cards()).length === SERVERS.length, 30_000).catch((e) => {
    screenshot("provider-subscription");
    throw e;
  });
  assert.deepEqual(await cards(), SERVERS);

  // Ping All: the real server answers, the others (nothing listens on port 9) are offline.
  await click(driver, '[data-testid="servers-ping-all"]');
  const badges = () =>
    driver.execute(`return [...document.querySelectorAll('[data-testid=server-card]')].map((c) =>
      c.querySelector('[data-testid=latency-badge]')?.textContent ?? null)`);
  await until("every server's answer", async () => (await badges()).every((b) => b !== null), 60_000);
  const [first, ...rest] = await badges();
  assert.match(first, /^\d+ms$/);
  assert.deepEqual(rest, rest.map(() => "Offline"));
  await until("the dialog gone", async () => !(await driver.execute("return !!document.querySelector('[data-testid=subscription-dialog]')")));
  screenshot("provider-subscription");

  // Connect to the shadowsocks server from its card.
  await driver.execute(`${cardOf(SERVERS[0][0])}.setAttribute('data-pick', 'yes')`);
  await click(driver, '[data-pick="yes"] [data-testid="card-play"]');
  await until("connected", async () => (await automateOk(driver, "connection")).status === "connected", 30_000).catch(async (e) => {
    throw new Error(`${e.message}; the page's log: ${JSON.stringify((await automateOk(driver, "logs")).slice(-10))}`);
  });
  const config = JSON.parse(readFileSync(`${appDataDir(home)}/xray-config.json`, "utf8"));
  const server = config.outbounds.find((o) => o.tag === "proxy").settings.servers[0];
  assert.deepEqual([server.method, Buffer.from(server.password, "utf8")], [METHOD, Buffer.from(PASSWORD, "utf8")]);
  // Bytes through the local HTTP inbound, the core and the shadowsocks server: the password matched.
  assert.equal(await fetchThroughProxy(httpPort, origin.url), BODY_SIZE);

  await openPage(driver, "home");
  await untilText(driver, '[data-testid="connect-label"]', "Connected");
  await click(driver, '[data-testid="connect-button"]');
  await untilText(driver, '[data-testid="connect-label"]', "Connect", 30_000);
});
