// The onboarding tour in the real window: at a first start it runs through
// its six steps on their pages, and once finished it stays away, across a
// reload and a new start of the program, until the tour is asked for again
// (the setting the Settings page's Show Onboarding button clears). Each step
// is photographed from the X server in both themes and languages.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { assertColours, automateOk, buildDir, freshHome, pageSettled, startProgram, until } from "./support.mjs";

const shots = path.join(buildDir, "e2e-shots", "onboarding");
const STEPS = [
  ["welcome", "/"],
  ["servers", "/servers"],
  ["connection", "/"],
  ["routing", "/routing"],
  ["settings", "/settings"],
  ["done", "/"],
];

let driver;

function shot(name) {
  mkdirSync(shots, { recursive: true });
  const r = spawnSync("import", ["-window", "root", path.join(shots, `${name}.png`)], { timeout: 10_000 });
  if (r.status !== 0) throw new Error(`import: ${r.stderr}`);
}

const state = () =>
  driver.execute(
    `const o = document.querySelector('[data-testid=onboarding]');
     return o && { step: o.getAttribute('data-step'), path: location.pathname,
                   counter: document.querySelector('[data-testid=onboarding-counter]').textContent,
                   title: document.querySelector('[data-testid=onboarding-card]').getAttribute('aria-label') };`,
  );
const click = (testid) => driver.execute(`document.querySelector('[data-testid=${testid}]').click(); return true;`);

/** Runs the tour from its first step to Get Started, photographing each step as `label`. */
async function runTour(label, firstTitle) {
  const seen = [];
  for (let i = 0; i < STEPS.length; i++) {
    await until(`step ${i + 1}`, async () => (await state())?.step === STEPS[i][0], 10_000);
    // The frames settle 150 ms after a step and move for 0.3 s.
    await new Promise((r) => setTimeout(r, 700));
    const s = await state();
    seen.push([s.step, s.path, s.counter]);
    if (i === 0) assert.equal(s.title, firstTitle);
    if (i === 0 && label === "en-dark") assertFirstStartColours();
    shot(`${label}-${i + 1}-${s.step}`);
    if (i === 1) {
      // The user stays on the step's page: a navigation away is undone.
      await driver.execute("document.querySelector(\"[data-onboarding='nav-routing']\").click(); return true;");
      await new Promise((r) => setTimeout(r, 300));
      assert.equal((await state()).path, "/servers");
    }
    await click("onboarding-next");
  }
  assert.deepEqual(
    seen,
    STEPS.map(([step, p], i) => [step, p, `${i + 1} / 6`]),
  );
  await until("the tour ended", async () => (await state()) === null, 10_000);
  assert.equal(await driver.execute("return location.pathname"), "/");
}

/** The colour the X server shows at a point of the window, as "#rrggbb". */
function windowColour(x, y) {
  const wid = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Nimbolane$"], { encoding: "utf8" }).stdout.trim().split("\n")[0];
  const g = Object.fromEntries(
    spawnSync("xdotool", ["getwindowgeometry", "--shell", wid], { encoding: "utf8" })
      .stdout.trim()
      .split("\n")
      .map((l) => l.split("="))
      .map(([k, v]) => [k, Number(v)]),
  );
  const out = spawnSync("import", ["-window", "root", "-crop", `1x1+${g.X + x}+${g.Y + y}`, "-depth", "8", "txt:-"], { encoding: "utf8" }).stdout;
  return /#([0-9A-Fa-f]{6})/.exec(out)[0].toLowerCase();
}

// bench/startup decides that a first start's screen is on screen from these points alone.
function assertFirstStartColours() {
  assertColours(
    [windowColour(450, 16), windowColour(100, 300), windowColour(615, 300), windowColour(522, 366)],
    // Title bar and navigation under the tour's shade, the card's face, its Next button.
    ["#050505", "#080808", "#292929", "#115ea3"],
  );
}

after(async () => {
  await driver?.stop().catch(() => undefined);
});

test("the tour runs at first start, never again after finishing, until asked for again", { timeout: 240_000 }, async () => {
  freshHome("nimbolane-e2e-onboarding-");
  driver = await startProgram({ tour: true });
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
  await runTour("en-dark", "Welcome to Nimbolane!");
  // Kept where the settings persist, so the next start knows.
  assert.equal(await driver.execute("return JSON.parse(localStorage.getItem('nimbolane-settings')).state.onboardingCompleted"), true);

  // Finished: not on a reload, not at the next start of the program.
  await driver.navigate("app://localhost/index.html");
  await pageSettled(driver, "!!window.__nimbolaneAutomation");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await state(), null);
  await driver.stop();
  driver = await startProgram({ tour: true });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await state(), null);

  // Show Onboarding clears the setting: the tour starts again from its first step.
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await automateOk(driver, "updateSettings", { onboardingCompleted: false });
  await runTour("ru-light", "Добро пожаловать в Nimbolane!");
});
