// The clipboard in the real window, against the X server's own clipboard:
// xclip owns the selection the way any other program does when the user
// copies there. "Paste from clipboard" reads it (a share link imports the
// server, a web address opens the subscription dialog with it filled in),
// and the Servers page's export writes the links for xclip to read back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  automateOk,
  click,
  freshHome,
  openPage,
  screenshotX,
  startProgram,
  until,
  userClick,
} from "./support.mjs";

const SS = `ss://${Buffer.from("chacha20-ietf-poly1305:clip-secret").toString("base64url")}@127.0.0.1:40100#${encodeURIComponent("Clipboard server")}`;
const SUBSCRIPTION = "https://provider.example/sub/clip-key";

let driver;

/**
 * Puts `text` on the X clipboard, owned by an xclip process until the next
 * owner takes it. It offers the text as GTK programs and browsers do, under
 * "text/plain;charset=utf-8": the web view reads no other text target (an
 * owner offering only UTF8_STRING pastes as empty text).
 */
function copy(text) {
  const owner = spawn("xclip", ["-selection", "clipboard", "-in", "-quiet", "-t", "text/plain;charset=utf-8"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  owner.stdin.end(text);
  return owner;
}
const pasted = () => spawnSync("xclip", ["-selection", "clipboard", "-out"], { encoding: "utf8", timeout: 10_000 });
const present = (css) => driver.execute("return !!document.querySelector(arguments[0])", [css]);
const servers = async () => (await automateOk(driver, "storeStates")).servers.servers;

const owners = [];

before(async () => {
  assert.equal(spawnSync("xclip", ["-version"], { timeout: 10_000 }).status, 0, "xclip (scripts/setup installs it)");
  freshHome("nimbolane-e2e-clipboard-");
  driver = await startProgram();
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  for (const o of owners) o.kill();
});

test("a web address pasted on Home's key menu opens the subscription dialog with it, fetching nothing", async () => {
  owners.push(copy(SUBSCRIPTION));
  await click(driver, '[data-testid="home-have-key"]');
  await until("the menu", () => present('[data-testid="import-clipboard"]'));
  await userClick(driver, '[data-testid="import-clipboard"]');
  await until("the subscription dialog", () => present('[data-testid="subscription-dialog"]'));
  const address = await driver.execute(`return document.querySelector('[data-testid="subscription-url"]').value`);
  assert.equal(address, SUBSCRIPTION);
  await screenshotX("clipboard-en-dark-subscription");
  assert.deepEqual(await servers(), []);
  await driver.execute(`[...document.querySelectorAll('[data-testid="subscription-dialog"] button')].find((b) => b.textContent === "Cancel").click()`);
  await until("the dialog closed", async () => !(await present('[data-testid="subscription-dialog"]')));
});

test("a share link pasted on the Servers page becomes a server", async () => {
  owners.push(copy(SS));
  await openPage(driver, "servers");
  await click(driver, '[data-testid="servers-add"]');
  await until("the menu", () => present('[data-testid="import-clipboard"]'));
  await userClick(driver, '[data-testid="import-clipboard"]');
  const list = await until("the server imported", async () => {
    const s = await servers();
    return s.length === 1 ? s : null;
  });
  assert.deepEqual([list[0].name, list[0].protocol, list[0].address, list[0].port], ["Clipboard server", "shadowsocks", "127.0.0.1", 40100]);
});

test("the export writes every server's link to the clipboard", async () => {
  owners.push(copy("something else"));
  await userClick(driver, '[data-testid="servers-export"]');
  const text = await until("the links on the clipboard", () => {
    const r = pasted();
    return r.status === 0 && r.stdout.startsWith("ss://") ? r.stdout : null;
  });
  assert.equal(text.trim().split("\n").length, 1);
  // The server's link, in the export's own form (the whole user part in Base64).
  const [, body, name] = /^ss:\/\/([^#]+)#(.*)$/.exec(text.trim());
  assert.equal(Buffer.from(body, "base64").toString(), "chacha20-ietf-poly1305:clip-secret@127.0.0.1:40100");
  assert.equal(decodeURIComponent(name), "Clipboard server");
});
