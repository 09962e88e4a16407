// Tunnel mode in a program without administrator rights: the connect button
// offers the restart as administrator instead of connecting; Cancel closes
// the offer without an error line, a second press offers it again, and
// "Restart as Admin" starts the program through the system's elevation
// prompt (a stand-in here that records how it was called) and ends this one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  automateOk,
  click,
  freshHome,
  importLinksByDialog,
  ownProgramRunning,
  program,
  runningCores,
  startProgram,
  until,
  untilText,
} from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let home, driver, flag, prompts;

const shown = (css) => driver.execute("return !!document.querySelector(arguments[0])", [css]);

before(async () => {
  home = freshHome("nimbolane-e2e-admin-");
  const shim = path.join(home, "unelevated.so");
  const cc = spawnSync("cc", ["-shared", "-fPIC", "-O2", "-o", shim, path.join(here, "unelevated.c"), "-ldl"], { encoding: "utf8" });
  assert.equal(cc.status, 0, cc.stderr);

  // The elevation prompt: it records the command it was asked to run.
  const bin = path.join(home, "prompt-bin");
  mkdirSync(bin);
  prompts = path.join(home, "prompts.txt");
  for (const name of ["pkexec", "sudo"]) {
    writeFileSync(path.join(bin, name), `#!/bin/sh\nprintf '%s\\n' "$*" >> ${JSON.stringify(prompts)}\n`);
    chmodSync(path.join(bin, name), 0o755);
  }
  process.env.PATH = `${bin}:${process.env.PATH}`;
  flag = path.join(home, "unelevated");
  process.env.NIMBOLANE_E2E_UNELEVATED_FLAG = flag;
  process.env.LD_PRELOAD = shim;
  try {
    driver = await startProgram();
  } finally {
    // Nothing else this test starts is to carry the shim.
    delete process.env.LD_PRELOAD;
  }
  await automateOk(driver, "updateSettings", { tunMode: true, autoConnect: false });
  await importLinksByDialog(driver, '[data-testid="home-have-key"]', "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:9#Tunnel");
  await click(driver, '[data-testid="target-picker"]');
  await click(driver, '[data-testid="picker-entry"]');
  await untilText(driver, '[data-testid="picker-name"]', "Tunnel");
});

after(async () => {
  await driver?.stop().catch(() => undefined);
});

test("tunnel mode without administrator rights offers the restart, which relaunches the program elevated", { timeout: 60_000 }, async () => {
  writeFileSync(flag, "");
  assert.equal((await automateOk(driver, "connection")).status, "disconnected");
  assert.ok(ownProgramRunning(), "the program is seen before it is asked to end");

  await click(driver, '[data-testid="connect-button"]');
  await untilText(driver, '[data-testid="admin-dialog"] h2', "Administrator Rights Required");
  assert.deepEqual(runningCores(), [], "no core starts without the rights");
  await click(driver, '[data-testid="admin-cancel"]');
  await until("the offer closed", async () => !(await shown('[data-testid="admin-dialog"]')));
  // The refusal is the offer's business: no error line for it.
  assert.equal(await shown('[data-testid="home-error"]'), false);
  assert.equal((await automateOk(driver, "connection")).error, "NEED_ADMIN");

  await click(driver, '[data-testid="connect-button"]');
  await until("the offer again", () => shown('[data-testid="admin-dialog"]'));
  assert.equal(existsSync(prompts), false);
  // The program blocks and ends while the click is still being answered: the driver may report it as failed.
  await click(driver, '[data-testid="admin-restart"]').catch(() => undefined);
  await until("the elevation prompt", () => existsSync(prompts), 10_000);
  assert.equal(readFileSync(prompts, "utf8"), `${program} --elevated\n`);
  // This instance ends so that the elevated one takes over.
  await until("the program ended", () => !ownProgramRunning(), 10_000);
});
