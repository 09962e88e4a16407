// The elevated program against an unprivileged account that owns the user's
// folders (roaming, local, temporary), as the unelevated side of the same
// user does on Windows. What that account plants where the program once kept
// its state (a pipe where the log-on task's definition went, a kill-switch
// state that says "engaged", configurations, links to files only root may
// read) is never read through, written through or run: the task registered
// is the program's own, the kill switch runs the firewall tool, and what an
// earlier version left is honoured once and removed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  appDataDir,
  firewall,
  freshHome,
  invoke,
  legacyAppDataDir,
  program,
  startProgram,
  until,
} from "./support.mjs";

const ACCOUNT = "nimbolane-e2e";
let home, driver, skip;

const run = (cmd, args) => spawnSync(cmd, args, { encoding: "utf8", timeout: 30_000 });

/** The account that stands for the unelevated user; made when missing. */
function account() {
  if (process.getuid() !== 0) return "the test needs root to act as the elevated program";
  if (run("id", ["-u", ACCOUNT]).status !== 0) {
    const made = run("useradd", ["--system", "--no-create-home", "--shell", "/usr/sbin/nologin", ACCOUNT]);
    if (made.status !== 0) return `useradd failed: ${made.stderr || made.error}`;
  }
  return null;
}

/** The log-on task as the schtasks stand-in stored it, as "<command>" <arguments>. */
function logonTask() {
  const file = path.join(home, "hostroot", "tasks", "nimbolane.xml");
  if (!existsSync(file)) return null;
  const xml = readFileSync(file).toString("utf16le").replace(/^\uFEFF/, "");
  const command = /<Command>([^<]*)<\/Command>/.exec(xml)?.[1] ?? "";
  const args = /<Arguments>([^<]*)<\/Arguments>/.exec(xml)?.[1] ?? "";
  return `"${command}" ${args}`.trim();
}

/** Every entry below `dir` with its owner, links not followed. */
function owners(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    const st = lstatSync(p);
    out.push([p, st.uid]);
    if (st.isDirectory()) out.push(...owners(p));
  }
  return out;
}

const secret = () => path.join(home, "hostroot", "root-only.txt");

before(async () => {
  skip = account();
  if (skip) return;
  home = freshHome("nimbolane-e2e-elevated-");
  const uid = Number(run("id", ["-u", ACCOUNT]).stdout.trim());

  // Root's own file, which nothing the account plants may reach.
  mkdirSync(path.join(home, "hostroot"), { recursive: true });
  writeFileSync(secret(), "root only", { mode: 0o600 });

  // A pipe where the log-on task's definition used to be written.
  const temp = process.env.TEMP;
  assert.equal(run("mkfifo", [path.join(temp, "nimbolane-logon-task.xml")]).status, 0);
  // An earlier version's folder, as the account could have left it.
  const legacy = legacyAppDataDir(home);
  mkdirSync(legacy, { recursive: true });
  writeFileSync(path.join(legacy, "killswitch-state.json"), JSON.stringify({ active: true, allowed_paths: [] }));
  writeFileSync(path.join(legacy, "xray-config.json"), JSON.stringify({ inbounds: [{ listen: "0.0.0.0", port: 1080, protocol: "socks" }] }));
  symlinkSync(secret(), path.join(legacy, "session.pids"));
  // The user's folders are the account's, with what was planted in them.
  for (const dir of [process.env.APPDATA, process.env.LOCALAPPDATA, temp])
    assert.equal(run("chown", ["-hR", `${uid}:${uid}`, dir]).status, 0);

  driver = await startProgram();
});

after(async () => {
  await driver?.stop().catch(() => undefined);
});

test("a pipe planted where the task definition went is not read: the task registered is the program's own", async (t) => {
  if (skip) return t.skip(skip);
  // Start at log-on is on by default: the first start registers the task.
  await until("the log-on task", () => logonTask() !== null, 20_000);
  assert.equal(logonTask(), `"${program}" --minimized`);
  assert.ok(statSync(path.join(process.env.TEMP, "nimbolane-logon-task.xml")).isFIFO());
  // The definition went through the private folder and did not stay there.
  assert.equal(existsSync(path.join(appDataDir(home), "nimbolane-logon-task.xml")), false);
});

test("an earlier version's files are honoured once and removed; a link among them is left alone", async (t) => {
  if (skip) return t.skip(skip);
  const legacy = legacyAppDataDir(home);
  // The block it recorded was lifted at start, through the firewall tool.
  await until("the old block lifted", async () => (await invoke(driver, "get_kill_switch_status")).v === false);
  assert.equal(existsSync(path.join(legacy, "killswitch-state.json")), false);
  assert.equal(existsSync(path.join(legacy, "xray-config.json")), false);
  // Its configuration is gone, not adopted: a core never runs what the account wrote.
  assert.equal(existsSync(path.join(appDataDir(home), "xray-config.json")), false);
  assert.ok(lstatSync(path.join(legacy, "session.pids")).isSymbolicLink());
  assert.equal(readFileSync(secret(), "utf8"), "root only");
});

test("the kill switch's state is the private folder's: engaging it runs the firewall tool", async (t) => {
  if (skip) return t.skip(skip);
  // A state saying "engaged" planted in the old place again is not read.
  const planted = path.join(legacyAppDataDir(home), "killswitch-state.json");
  writeFileSync(planted, JSON.stringify({ active: true }));
  // It is the account's file, as the attack would leave it.
  const account_ = run("id", ["-u", ACCOUNT]).stdout.trim();
  assert.equal(run("chown", ["-h", `${account_}:${account_}`, planted]).status, 0);
  const enabled = await invoke(driver, "enable_kill_switch");
  assert.ok(enabled.ok, JSON.stringify(enabled));
  assert.ok(firewall(home).rules.length > 0, "the block's rules are in the firewall");
  assert.equal((await invoke(driver, "disable_kill_switch")).ok, true);
  assert.equal(firewall(home).rules.length, 0);

  // Nothing the program wrote in the account's folders but the web view's
  // own data and the cores' checked log folder.
  const uid = Number(run("id", ["-u", ACCOUNT]).stdout.trim());
  const ours = owners(process.env.APPDATA).filter(([, owner]) => owner !== uid);
  assert.deepEqual(ours, []);
  const private_ = statSync(appDataDir(home));
  assert.equal(private_.uid, 0);
  assert.equal(private_.mode & 0o777, 0o700);
});
