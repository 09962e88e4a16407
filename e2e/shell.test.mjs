// The real program in a real window: the page comes from the embedded table
// through the app scheme, and the bridge carries commands and events.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import path from "node:path";
import { freshHome, invoke as invokeIn, program, startProgram } from "./support.mjs";

let driver;
before(async () => {
  // Each run gets its own user folders, so the single-instance guard and the
  // stored state never meet a developer's own instance.
  freshHome("nimbolane-e2e-");
  driver = await startProgram({ automation: false });
});

after(async () => {
  await driver?.stop();
});

const invoke = (cmd, args = {}) => invokeIn(driver, cmd, args);

test("the page loads from the embedded table and shows the product", async () => {
  assert.equal(await driver.title(), "Nimbolane");
  const version = await driver.waitFor(`return document.querySelector('[data-testid=version]')?.textContent`);
  assert.equal(version, "0.6.7");
  const shot = await driver.screenshot();
  assert.equal(shot.subarray(1, 4).toString(), "PNG");
  if (process.env.NIMBOLANE_E2E_SHOTS) writeFileSync(path.join(process.env.NIMBOLANE_E2E_SHOTS, "window.png"), shot);
});

test("a command round trip answers JSON", async () => {
  assert.deepEqual(await invoke("check_admin_privileges"), { ok: true, v: true });
  assert.deepEqual(await invoke("plugin:app|version"), { ok: true, v: "0.6.7" });
});

test("refusals carry the shell's exact texts", async () => {
  assert.deepEqual(await invoke("plugin:window|set_title", { title: "x" }), {
    ok: false,
    e: "Command plugin:window|set_title not allowed by ACL",
  });
  assert.deepEqual(await invoke("Check_admin_privileges"), { ok: false, e: "Command Check_admin_privileges not found" });
  const bad = await invoke("plugin:shell|open", { path: "file:///etc/passwd" });
  assert.equal(bad.ok, false);
});

test("an event reaches its listener and not after unlisten", async () => {
  // No waiting for a while: the first ping is awaited, and after the stop a
  // mark on a listener that stays follows the second. Events come in the
  // order they were emitted, so by the mark's arrival the second ping would
  // have come too.
  const got = await driver.executeAsync(`
    const done = arguments[0];
    const bridge = window.__NIMBOLANE__;
    const emit = (event, payload) => bridge.invoke("plugin:event|emit", { event, payload });
    const seen = [];
    let pinged, marked;
    const ping = new Promise((r) => (pinged = r));
    const mark = new Promise((r) => (marked = r));
    Promise.all([
      bridge.listen("e2e-ping", (e) => (seen.push(e.payload), pinged())),
      bridge.listen("e2e-mark", () => marked()),
    ]).then(async ([stop]) => {
      await emit("e2e-ping", { n: 1 });
      await ping;
      await stop();
      await emit("e2e-ping", { n: 2 });
      await emit("e2e-mark", null);
      await mark;
      done(seen);
    }, (e) => done(String(e)));`);
  assert.deepEqual(got, [{ n: 1 }]);
});

test("unknown routes answer the index page", async () => {
  await driver.navigate("app://localhost/servers");
  const version = await driver.waitFor(`return document.querySelector('[data-testid=version]')?.textContent`);
  assert.equal(version, "0.6.7");
});

test("the page cannot be sent away, framed or extended, and only its bridge is heard", async () => {
  // A script sending the window elsewhere loads nothing: the page stays ours.
  await driver.execute(`location.href = "http://127.0.0.1:9/elsewhere"`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await driver.execute("return location.origin"), "app://localhost");
  assert.deepEqual(await invoke("check_admin_privileges"), { ok: true, v: true });

  // Neither a frame (not even of our own origin) nor an inline script gets in.
  const blocked = await driver.executeAsync(`
    const done = arguments[0];
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
    const frame = document.createElement("iframe");
    frame.src = "app://localhost/index.html";
    document.body.append(frame);
    const script = document.createElement("script");
    script.textContent = "window.__injected = true";
    document.head.append(script);
    setTimeout(() => { frame.remove(); done({ seen, injected: window.__injected === true }); }, 500);`);
  assert.equal(blocked.injected, false);
  assert.ok(blocked.seen.includes("frame-src"), JSON.stringify(blocked.seen));
  assert.ok(blocked.seen.includes("script-src") || blocked.seen.includes("script-src-elem"), JSON.stringify(blocked.seen));

  // A message that does not come through the bridge is refused, whatever it asks.
  const direct = await driver.executeAsync(`
    const done = arguments[0];
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "check_admin_privileges", args: {} }))
      .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`);
  assert.equal(direct.ok, false);
  assert.match(direct.e, /not allowed/);
});

test("a second launch hands over to the running instance and exits 0", async () => {
  const second = spawn(program, ["--minimized"], { env: process.env, stdio: "ignore" });
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      second.kill("SIGKILL");
      reject(new Error("the second instance did not exit"));
    }, 10_000);
    second.on("exit", (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  assert.equal(code, 0);
  // The first instance is still there and answering.
  assert.deepEqual(await invoke("check_admin_privileges"), { ok: true, v: true });
});
