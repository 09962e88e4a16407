// The real program's start-up, tray, window hiding, second launch and Exit,
// with its tray item exported to a fake tray host on a private session bus.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { closeSync, copyFileSync, chmodSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { PrivateBus, TrayHost } from "./trayhost.mjs";
import {
  CORE_IMAGES,
  PROXY_KEY,
  appDataDir,
  legacyAppDataDir,
  buildDir,
  exited,
  freshHome,
  invoke as invokeIn,
  processesIn,
  program,
  proxyEnable,
  reg,
  startProgram,
  until,
} from "./support.mjs";

const testcore = path.join(buildDir, "fixtures", "testcore");

let home, bus, host, driver, leftover, unrelated;

const leaveProxyOn = () => {
  assert.equal(reg("add", PROXY_KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f").status, 0);
  assert.equal(reg("add", PROXY_KEY, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:10809", "/f").status, 0);
};

// The test core under a core's file name: a copy, so that the image name is that name.
function installCore(dir, name) {
  mkdirSync(dir, { recursive: true });
  const target = path.join(dir, name);
  if (!existsSync(target)) {
    copyFileSync(testcore, target);
    chmodSync(target, 0o755);
  }
  return target;
}

before(async () => {
  home = freshHome("nimbolane-e2e-tray-");
  bus = await PrivateBus.start();
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  host = await TrayHost.start(process.env);

  // What an earlier run that was killed left behind: a core recorded in the
  // session file, still running, and the system proxy pointing at it.
  leaveProxyOn();
  leftover = spawn(installCore(`${home}/leftover`, "xray.exe"), ["--ignore-term", "--lifetime-ms", "120000"], {
    stdio: "ignore",
  });
  await until("the leftover core", () => processesIn(`${home}/leftover`).length === 1);
  mkdirSync(appDataDir(home), { recursive: true, mode: 0o700 });
  writeFileSync(`${appDataDir(home)}/session.pids`, `xray:${leftover.pid}\n`);
  // An earlier version's session file, in the place it kept it (a folder the
  // user's unelevated side owns), naming a process that is no core of ours
  // although its image is called like one.
  unrelated = spawn(installCore(`${home}/unrelated`, "xray.exe"), ["--ignore-term", "--lifetime-ms", "120000"], {
    stdio: "ignore",
  });
  await until("the unrelated process", () => processesIn(`${home}/unrelated`).length === 1);
  mkdirSync(legacyAppDataDir(home), { recursive: true });
  writeFileSync(`${legacyAppDataDir(home)}/session.pids`, `xray:${unrelated.pid}\n`);

  driver = await startProgram({ automation: false });
  await host.waitForItem();
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  leftover?.kill("SIGKILL");
  unrelated?.kill("SIGKILL");
  host?.stop();
  bus?.stop();
});
// Whatever way this file's run ends, the bus and the host do not outlive it.
process.on("exit", () => {
  for (const p of [leftover, unrelated, host?.proc, bus?.proc]) p?.kill("SIGKILL");
});

const invoke = (cmd, args = {}) => invokeIn(driver, cmd, args);

// Records every delivery of these events in the page, in order, from now on
// (the listeners of an earlier call are removed first).
const recordEvents = (names) =>
  driver.executeAsync(
    `const [names, done] = arguments;
     Promise.all((window.__stops ?? []).map(stop => stop())).then(() => {
       window.__seen = [];
       return Promise.all(names.map(n => window.__NIMBOLANE__.listen(n, () => window.__seen.push(n))));
     }).then(stops => { window.__stops = stops; done(true); });`,
    [names],
  );
const seen = () => driver.execute("return window.__seen");
const visibility = () => driver.execute("return document.visibilityState");

const DISCONNECTED_MENU = [
  { label: "○ Disconnected", enabled: false, separator: false },
  { label: "", enabled: true, separator: true },
  { label: "Connect", enabled: true, separator: false },
  { label: "", enabled: true, separator: true },
  { label: "Show Window", enabled: true, separator: false },
  { label: "", enabled: true, separator: true },
  { label: "Exit", enabled: true, separator: false },
];
const withoutIds = (menu) => menu.map(({ id, ...rest }) => rest);

test("start-up ends the recorded leftover core, removes the session file and switches the proxy off", async () => {
  const { signal } = await exited(leftover, 10_000);
  assert.equal(signal, "SIGKILL");
  assert.equal(existsSync(`${legacyAppDataDir(home)}/session.pids`), false);
  assert.equal(existsSync(`${appDataDir(home)}/session.pids`), false);
  // The earlier version's record was removed unread: what it named runs on.
  assert.equal(processesIn(`${home}/unrelated`).length, 1);
  assert.equal(unrelated.exitCode, null);
  await until("the proxy switched off", () => proxyEnable() === "0x0");
});

test("right after start the tray shows the disconnected tooltip and menu", async () => {
  const props = await host.props();
  assert.equal(props.Title, "Nimbolane - Disconnected");
  assert.equal(props.Status, "Active");
  assert.ok(existsSync(path.join(props.IconThemePath, `${props.IconName}.png`)), "the icon file is there");
  assert.deepEqual(withoutIds(await host.menu()), DISCONNECTED_MENU);
});

test("update_tray changes the exported tooltip, and the menu only when the connection changes", async () => {
  assert.deepEqual(
    await invoke("update_tray", { isConnected: true, serverName: "nl_1", uploadSpeed: "1 KB/s", downloadSpeed: "2 KB/s" }),
    { ok: true, v: null },
  );
  assert.equal((await host.props()).Title, "Nimbolane - Connected\nnl_1\n↑ 1 KB/s ↓ 2 KB/s");
  const connected = await host.menu();
  assert.deepEqual(
    connected.filter((e) => !e.separator).map((e) => e.label),
    ["● nl_1", "Disconnect", "Show Window", "Exit"],
  );

  // The once-a-second update: new speeds, same server. A rebuilt menu would
  // come with new entry ids.
  await invoke("update_tray", { isConnected: true, serverName: "nl_1", uploadSpeed: "5 KB/s" });
  assert.equal((await host.props()).Title, "Nimbolane - Connected\nnl_1\n↑ 5 KB/s ↓ 2 KB/s");
  assert.deepEqual(await host.menu(), connected);

  await invoke("update_tray", { isConnected: false });
  assert.equal((await host.props()).Title, "Nimbolane - Disconnected");
  assert.deepEqual(withoutIds(await host.menu()), DISCONNECTED_MENU);
});

test("Connect and Disconnect in the menu ask the front end", async () => {
  await recordEvents(["tray-connect", "tray-disconnect"]);
  await host.click("Connect");
  await until("tray-connect", async () => (await seen()).length > 0);
  await invoke("update_tray", { isConnected: true, serverName: null });
  await host.click("Disconnect");
  await until("tray-disconnect", async () => (await seen()).length > 1);
  assert.deepEqual(await seen(), ["tray-connect", "tray-disconnect"]);
  await invoke("update_tray", { isConnected: false });
});

test("closing the window hides it; a second launch shows it again and the front end hears of it", async () => {
  await recordEvents(["window-shown"]);
  assert.equal(await visibility(), "visible");
  assert.deepEqual(await invoke("plugin:window|close"), { ok: true, v: null });
  await until("the window hidden", async () => (await visibility()) === "hidden");

  // The second launch's own "--minimized" means nothing to the first instance.
  const second = spawn(program, ["--minimized"], { env: process.env, stdio: "ignore" });
  const { code } = await exited(second, 10_000);
  assert.equal(code, 0);
  await until("window-shown", async () => (await seen()).length > 0);
  await until("the window shown", async () => (await visibility()) === "visible");
  assert.deepEqual(await seen(), ["window-shown"]);

  const { items, icons_ever } = await host.items();
  assert.equal(items.length, 1, "one tray item");
  assert.equal(icons_ever, 1, "the second launch made no tray of its own");
});

test("Show Window in the menu brings the hidden window back", async () => {
  await recordEvents(["window-shown"]);
  await invoke("plugin:window|close");
  await until("the window hidden", async () => (await visibility()) === "hidden");
  await host.click("Show Window");
  await until("window-shown", async () => (await seen()).length > 0);
  await until("the window shown", async () => (await visibility()) === "visible");
  assert.deepEqual(await seen(), ["window-shown"]);
});

// The program's own window as the X server sees it: "IsViewable" or "IsUnMapped".
const mapState = () =>
  /Map State:\s+(\S+)/.exec(spawnSync("xwininfo", ["-name", "Nimbolane"], { encoding: "utf8" }).stdout)?.[1];

// A program that never shows its tray item is ended here, and what it wrote
// is part of the failure: a late item is otherwise a riddle.
let plainStarts = 0;
async function startPlain(args) {
  const log = `${home}/plain-${++plainStarts}.log`;
  const out = openSync(log, "w");
  const proc = spawn(program, args, { env: process.env, stdio: ["ignore", out, out] });
  closeSync(out);
  try {
    await host.waitForItem();
  } catch (e) {
    // Read before it is ended here: a program that handed over and left says so by its exit.
    const state = proc.exitCode !== null || proc.signalCode !== null ? `exit ${proc.exitCode ?? proc.signalCode}` : "still running";
    await stopPlain(proc).catch(() => undefined);
    const tail = readFileSync(log, "utf8").split("\n").slice(-30).join("\n");
    throw new Error(`${e.message}; the program (${state}) wrote:\n${tail}`);
  }
  return proc;
}

async function stopPlain(proc) {
  proc.kill("SIGKILL");
  await exited(proc, 10_000);
  await until("its tray item gone", async () => (await host.items()).items.length === 0);
}

test("a start with --minimized hides the window, one without keeps it shown", async () => {
  await driver.stop();
  driver = null;
  await until("the first instance's tray item gone", async () => (await host.items()).items.length === 0);

  let proc = await startPlain([]);
  try {
    await until("the window shown", () => mapState() === "IsViewable");
  } finally {
    await stopPlain(proc);
  }

  proc = await startPlain(["--minimized"]);
  try {
    // The tray is there, and once the setup hook has run the window is hidden.
    assert.equal((await host.props()).Title, "Nimbolane - Disconnected");
    await until("the window hidden", () => mapState() === "IsUnMapped");
  } finally {
    await stopPlain(proc);
  }
});

// Exit ends the cores this program recorded and started, and nothing else:
// another program's processes of the same image names go on running. Where
// the system allows it, the program and the cores run in a process namespace
// of their own, so that nothing else on this machine is touched.
const ownNamespace = spawnSync("unshare", ["--pid", "--fork", "--mount-proc", "true"]).status === 0;

test("Exit switches the proxy off, ends only the cores it recorded and exits 0", { timeout: 60_000 }, async () => {
  const cores = `${home}/cores`;
  for (const name of [...CORE_IMAGES, "bystander.exe"]) installCore(cores, name);
  // Started from one shell, which records two of the cores in the session
  // file once told the program has started (its start-up sweep is over), as
  // the program does for the cores it starts, reports the program's exit
  // code and stays until told to go (with a namespace, its end ends everything in it).
  const script = `
    for c in ${[...CORE_IMAGES, "bystander.exe"].join(" ")}; do
      "$CORES/$c" --ignore-term --lifetime-ms 120000 >/dev/null 2>&1 &
      [ "$c" = xray.exe ] && xray=$!
      [ "$c" = sing-box-x86_64-pc-windows-msvc.exe ] && singbox=$!
    done
    "$PROGRAM" --minimized >/dev/null 2>&1 &
    program=$!
    read _
    (umask 077; printf 'xray:%s\nsing-box:%s\n' "$xray" "$singbox" >> "$SESSION")
    echo recorded
    wait $program
    echo "exit $?"
    read _`;
  const env = { ...process.env, CORES: cores, PROGRAM: program, SESSION: `${appDataDir(home)}/session.pids` };
  const runner = ownNamespace
    ? spawn("unshare", ["--pid", "--fork", "--mount-proc", "sh", "-c", script], { env, stdio: ["pipe", "pipe", "inherit"] })
    : spawn("sh", ["-c", script], { env, stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  runner.stdout.on("data", (d) => (out += d));
  try {
    await until("the cores running", () => processesIn(cores).length === CORE_IMAGES.length + 1);
    await host.waitForItem();
    assert.equal((await host.props()).Title, "Nimbolane - Disconnected");
    // Connected through the system proxy, as far as the registry goes.
    await until("the start-up switch-off", () => proxyEnable() === "0x0");
    leaveProxyOn();
    runner.stdin.write("\n");
    await until("the cores recorded", () => out.includes("recorded"));

    await host.click("Exit", { noreply: true });
    const line = await until("the program's exit", () => /exit (\d+)/.exec(out));
    assert.equal(Number(line[1]), 0);
    assert.deepEqual(
      processesIn(cores)
        .map((p) => p.name)
        .sort(),
      ["bystander.exe", "sing-box.exe", "xray-x86_64-pc-windows-msvc.exe"],
    );
    assert.equal(proxyEnable(), "0x0");
  } finally {
    for (const p of processesIn(cores)) process.kill(p.pid, "SIGKILL");
    runner.stdin.end();
    await exited(runner, 10_000).catch(() => runner.kill("SIGKILL"));
  }
});
