// What a user sees of the Home and Servers pages, in both themes and both
// languages, taken from the X server and kept under the build folder
// (screenshots/). The pages hold a store of every kind of entry: manual
// servers with flags and latencies, a subscription with its expiry and an
// automatic group, a provider's complete configuration, a manual group. The
// checks here are what a picture cannot be trusted to show: no key of the
// text tables on screen, and Russian text where Russian was chosen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { automateOk, click, freshHome, pageSettled, screenshot, startProgram, until } from "./support.mjs";

let driver;

const DAY = 86_400_000;
const ss = (name, host, port = 443) =>
  ({ protocol: "shadowsocks", name, address: host, port, method: "chacha20-ietf-poly1305", password: "pw", transport: "tcp", security: "none" });

function store() {
  const sub = { id: "sub-1", name: "Provider One", url: "https://provider.example/sub/abc", updatedAt: Date.now(), expiresAt: Date.now() + 5 * DAY };
  const servers = [
    { id: "m1", ...ss("🇩🇪 Frankfurt", "198.51.100.1"), latency: 42 },
    { id: "m2", ...ss("NL Amsterdam", "198.51.100.2"), protocol: "vless", uuid: "00000000-0000-4000-8000-000000000001", latency: 180 },
    { id: "m3", ...ss("", "198.51.100.3", 8443), protocol: "trojan", latency: -1 },
    { id: "s1", ...ss("US Dallas", "203.0.113.1"), protocol: "vmess", uuid: "00000000-0000-4000-8000-000000000002", subscriptionId: "sub-1", latency: 350 },
    { id: "s2", ...ss("JP Tokyo", "203.0.113.2"), subscriptionId: "sub-1" },
    { id: "s3", ...ss("uk-london-1", "203.0.113.3"), protocol: "vless", uuid: "00000000-0000-4000-8000-000000000003", subscriptionId: "sub-1" },
  ];
  const groups = [
    { id: "g1", kind: "group", name: "АВТО Provider One", memberIds: ["s1", "s2", "s3"], subscriptionId: "sub-1", strategy: "leastLoad" },
    { id: "g2", kind: "group", name: "My fast ones", memberIds: ["m1", "m2"], strategy: "leastLoad" },
  ];
  const rawProfiles = [
    { id: "r1", kind: "raw", name: "FI Helsinki (provider config)", rawConfig: "{\"outbounds\":[]}", primaryAddress: "192.0.2.9", latency: 77 },
  ];
  return JSON.stringify({ state: { servers, groups, rawProfiles, subscriptions: [sub], activeServerId: "m1" }, version: 1 });
}

/** Every text on screen that looks like a key of the text tables ("servers.pingAll"). */
const rawKeys = () =>
  driver.execute(`return [...document.querySelectorAll('body *')]
    .filter((e) => e.children.length === 0 && /^(home|servers|nav|auth)\\.[A-Za-z]+$/.test(e.textContent.trim()))
    .map((e) => e.textContent.trim())`);

const pageText = () => driver.execute("return document.querySelector('[data-testid=content]').innerText");

before(async () => {
  freshHome("nimbolane-e2e-screens-");
  driver = await startProgram();
});

after(async () => {
  await driver?.stop().catch(() => undefined);
});

// Animations and the pointer's hover would make the pictures differ run to run.
const settle = () => new Promise((r) => setTimeout(r, 700));

test("Home with nothing to connect to: the key prompt", { timeout: 60_000 }, async () => {
  for (const [theme, language] of [["dark", "en"], ["light", "ru"]]) {
    await automateOk(driver, "updateSettings", { theme, language });
    await until("the prompt", () => driver.execute("return !!document.querySelector('[data-testid=home-prompt]')"));
    await settle();
    screenshot(`home-prompt-${theme}-${language}`);
    assert.deepEqual(await rawKeys(), []);
  }
});

test("both pages, both themes, both languages", { timeout: 120_000 }, async () => {
  await driver.execute("localStorage.setItem('nimbolane-servers', arguments[0]); window.__reloading = true; location.reload();", [store()]);
  await pageSettled(driver, "!window.__reloading && !!window.__nimbolaneAutomation && !!document.querySelector('[data-testid=page-home]')");
  for (const theme of ["dark", "light"]) {
    for (const language of ["en", "ru"]) {
      await automateOk(driver, "updateSettings", { theme, language });
      await click(driver, '[data-testid="nav-home"]');
      await until("the picker", () => driver.execute("return !!document.querySelector('[data-testid=target-picker]')"));
      await settle();
      screenshot(`home-${theme}-${language}`);
      assert.deepEqual(await rawKeys(), [], `home ${theme} ${language}`);
      if (language === "ru") assert.match(await pageText(), /[А-Яа-я]/);

      await click(driver, '[data-testid="target-picker"]');
      await until("the menu", () => driver.execute("return document.querySelectorAll('[data-testid=picker-entry]').length > 0"));
      await settle();
      screenshot(`home-picker-${theme}-${language}`);
      await driver.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await click(driver, '[data-testid="nav-servers"]');
      await until("the cards", () => driver.execute("return document.querySelectorAll('[data-testid=server-card]').length === 6"));
      await settle();
      screenshot(`servers-${theme}-${language}`);
      assert.deepEqual(await rawKeys(), [], `servers ${theme} ${language}`);
      if (language === "ru") assert.match(await pageText(), /Добавленные вручную/);
    }
  }
});
