// The signed-package updater in the real program against the service's
// stand-in. The program runs from a copy of its folder; the package is a copy
// of that folder whose program reports a newer version, signed with the test
// build's own key pair (OpenSSL signs, the program verifies with libsodium).
// A good package replaces the folder and the restarted program asks for
// updates as the new version; a wrong signature, a download cut short and a
// signature naming an unknown key are refused in the dialog with the folder
// untouched; "Later" keeps the same version hidden for the next two starts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE, buildDir, freshHome, pageSettled, processesIn, program, screenshotX, startService, until } from "./support.mjs";
import { Driver } from "./webdriver.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const keyTool = path.join(root, "tools", "update", "testkey.py");
const keyDir = path.join(buildDir, "update-test-key");
const CURRENT = "0.6.7";
const NEWER = "0.6.8";
const NOTES = JSON.stringify({ notes_en: "Faster connects.\nFewer surprises.", notes_ru: "Быстрее подключение.\nМеньше сюрпризов." });

let standin, scratch, driver;

function run(cmd, args, timeout = 120_000) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout, maxBuffer: 64 * 1024 * 1024 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

// The screen as the user sees it, among the build's artefacts under update/.
const shot = (name) => screenshotX(`update/${name}`);

/** The stand-in's control interface (its published update, its faults, its record). */
const control = (p, body) => standin.control(p, body);

/** The update checks the stand-in has seen, by the version each program said it runs. */
async function checkedVersions() {
  const record = await control(`requests?path=${encodeURIComponent("/api/v1/update/check")}`);
  return record.map((r) => new URL(r.target, SERVICE).searchParams.get("current_version"));
}

/** Every file below `dir` with its content's hash: what "nothing changed" is compared by. */
function tree(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const name of readdirSync(d).sort()) {
      const p = path.join(d, name);
      const r = rel ? `${rel}/${name}` : name;
      if (statSync(p).isDirectory()) walk(p, r);
      else out[r] = createHash("sha256").update(readFileSync(p)).digest("hex");
    }
  };
  walk(dir, "");
  return out;
}

/** A copy of the program's folder to run from, and the signed package of a newer one. */
function prepare() {
  const appDir = path.join(scratch, "app");
  cpSync(path.dirname(program), appDir, { recursive: true });
  const newer = path.join(scratch, "newer");
  cpSync(path.dirname(program), newer, { recursive: true });
  // The same program, reporting the newer version: its version text patched in place.
  const exe = path.join(newer, path.basename(program));
  const bytes = readFileSync(exe);
  const from = Buffer.from(`${CURRENT}\0`);
  const to = Buffer.from(`${NEWER}\0`);
  let n = 0;
  for (let i = bytes.indexOf(from); i !== -1; i = bytes.indexOf(from, i + 1), n++) to.copy(bytes, i);
  assert.ok(n > 0, "the program carries its version text");
  writeFileSync(exe, bytes, { mode: 0o755 });
  const pkg = path.join(scratch, `nimbolane-${NEWER}.tar.gz`);
  run("tar", ["-czf", pkg, "-C", newer, "."]);
  const other = path.join(scratch, "other.bin");
  writeFileSync(other, "not the package");
  return { appDir, pkg, other };
}

// Signed as the publishing step signs: the trusted comment names the file and the version.
const sign = (file, ...extra) =>
  run("python3", [keyTool, "sign", keyDir, file, "--version", NEWER, "--file", path.basename(file), ...extra], 30_000);

async function publish(pkg, signature) {
  await control("update", { version: NEWER, package: pkg, signature, notes: NOTES });
}

async function startFrom(appDir) {
  const d = await Driver.start();
  await d.newSession(path.join(appDir, path.basename(program)), ["--automation"]);
  await pageSettled(d, "!!window.__nimbolaneAutomation");
  // The first start's tour would cover the dialog; it has its own test.
  await d.execute("window.__nimbolaneAutomation.updateSettings({ onboardingCompleted: true }); return true;");
  return d;
}

/** A fresh start of the page: the dialog checks once per page. */
async function restartPage() {
  await driver.navigate("app://localhost/index.html");
  await pageSettled(driver);
}

const dialogShown = () => driver.execute("return !!document.querySelector('[data-testid=update-dialog]')");
const skipCount = () => driver.execute("return localStorage.getItem('nimbolane_update_skip_count')");
const click = (testid) => driver.execute(`document.querySelector('[data-testid=${testid}]').click(); return true;`);

before(async () => {
  freshHome("nimbolane-e2e-update-");
  scratch = mkdtempSync(path.join(tmpdir(), "nimbolane-e2e-update-"));
  standin = await startService(scratch);
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  for (const p of processesIn(path.join(scratch, "app"))) process.kill(p.pid, "SIGKILL");
  standin?.stop();
});

test("refused packages change nothing; Later hides the version for two starts; a signed package installs and restarts", { timeout: 300_000 }, async () => {
  const { appDir, pkg, other } = prepare();
  const before = tree(appDir);

  // A signature over other bytes, a download cut short, a key this build does not trust.
  await publish(pkg, sign(other));
  driver = await startFrom(appDir);
  await driver.waitFor("return !!document.querySelector('[data-testid=update-dialog]')", 20_000);
  await until("the dialog settled", async () => (await driver.execute("return document.querySelector('[data-testid=update-version]')?.textContent")) === NEWER);
  await shot("dialog-en-dark");
  const cases = [
    ["wrong signature", async () => publish(pkg, sign(other)), "the update's signature does not match the package"],
    [
      "download cut short",
      async () => {
        await publish(pkg, sign(pkg));
        await control("fault", { path: "/updates/*", fault: "close_mid_body" });
      },
      "the download of the update was cut short",
    ],
    ["unknown key", async () => publish(pkg, sign(pkg, "--key-id", "1122334455667788")), "the update is signed with an unknown key 1122334455667788"],
    // A genuinely signed older package offered as the newer version.
    [
      "older package offered as newer",
      async () => publish(pkg, sign(pkg, "--version", "0.6.0")),
      `the update's signature is for version 0.6.0, not for the version ${NEWER} offered`,
    ],
  ];
  for (const [name, arrange, expected] of cases) {
    await arrange();
    await restartPage();
    await driver.waitFor("return !!document.querySelector('[data-testid=update-now]')", 20_000);
    await click("update-now");
    const error = await driver.waitFor("return document.querySelector('[data-testid=update-error]')?.textContent", 60_000);
    assert.ok(error.startsWith("Update failed: ") && error.includes(expected), `${name}: ${error}`);
    if (name === "wrong signature") await shot("dialog-refused-en-dark");
    assert.deepEqual(tree(appDir), before, `${name}: the program's folder changed`);
    assert.ok(!existsSync(`${appDir}.update`), `${name}: a staging folder was left`);
    assert.equal(await skipCount(), null, `${name}: a refusal postponed the update`);
    await control("faults/clear", {});
  }

  // The notes follow the language; the other theme for the screenshots.
  await driver.execute("window.__nimbolaneAutomation.updateSettings({ language: 'ru', theme: 'light' }); return true;");
  await until("Russian notes", async () => (await driver.execute("return document.querySelector('[data-testid=update-notes]')?.textContent")) === "Быстрее подключение.\nМеньше сюрпризов.");
  await shot("dialog-ru-light");
  await driver.execute("window.__nimbolaneAutomation.updateSettings({ language: 'en', theme: 'dark' }); return true;");

  // Later: hidden at the next two starts, offered at the third.
  await publish(pkg, sign(pkg));
  await click("update-later");
  await until("the dialog closed", async () => !(await dialogShown()));
  for (const [shown, count] of [
    [false, "2"],
    [false, "3"],
    [true, "1"],
  ]) {
    const checks = (await checkedVersions()).length;
    await restartPage();
    await until("the start's check", async () => (await checkedVersions()).length > checks, 20_000);
    await until(`the stored count ${count}`, async () => (await skipCount()) === count, 10_000);
    if (shown) await driver.waitFor("return !!document.querySelector('[data-testid=update-dialog]')", 20_000);
    assert.equal(await dialogShown(), shown, `with the count at ${count}`);
  }

  // The signed package installs; the restarted program is the new version.
  const oldPids = processesIn(appDir).map((p) => p.pid);
  // Slowed to a few seconds, so the progress can be seen.
  await control("fault", { path: "/updates/*", fault: "slow_body", chunk: Math.ceil(statSync(pkg).size / 40), interval: 0.1, times: 1 });
  await click("update-now");
  await driver.waitFor(
    "return /[1-9][0-9]*%/.test(document.querySelector('[data-testid=update-dialog]')?.textContent ?? '')",
    30_000,
  );
  await shot("dialog-installing-en-dark");
  await until(
    "the restarted program's update check",
    async () => (await checkedVersions()).includes(NEWER),
    120_000,
    250,
  );
  // A launch that hands over to the running instance and ends shows for a
  // moment beside it on a loaded machine: the count has to settle at one.
  const newPrograms = () => processesIn(appDir).filter((p) => !oldPids.includes(p.pid) && p.name === path.basename(program));
  await until("one new program running from the program's folder", () => newPrograms().length === 1, 10_000).catch(() => {
    assert.equal(newPrograms().length, 1, "one new program runs from the program's folder");
  });
  assert.ok(readFileSync(path.join(appDir, path.basename(program))).includes(Buffer.from(`${NEWER}\0`)));
  assert.ok(!existsSync(`${appDir}.update`), "the old folder was removed");
  await until("the old program ended", () => oldPids.every((p) => !existsSync(`/proc/${p}/exe`)), 10_000);
  await driver.stop().catch(() => undefined);
  driver = null;
});
