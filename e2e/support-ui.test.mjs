// Talking to the service from the window, as a user does: feedback with a
// file while signed out, the support chat with the operator's answer and an
// attachment, and a notification from the stream through the bell. Files are
// picked in the shell's real open dialog under a window manager; the stand-in
// service keeps every upload byte for byte, so what arrived is compared with
// what was picked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  fakeBrowser,
  submitForm,
  freshHome,
  pickInOpenDialog,
  SERVICE,
  screenshotX,
  startProgram,
  startService,
  startWindowManager,
  tool,
  until,
} from "./support.mjs";

const EMAIL = "e2e-support@example.test";

let driver, wm, standin, standinState, home, browser, files;

// The screen as the user sees it, among the build's artefacts under support/.
const shot = (name) => screenshotX(`support/${name}`);

const run = (script, ...args) => driver.execute(script, args);
const click = (testid) =>
  run(`document.querySelector('[data-testid="${testid}"]').click()`);
const exists = (selector) =>
  run(`return !!document.querySelector(arguments[0])`, selector);
const textOf = (selector) =>
  run(
    `return document.querySelector(arguments[0])?.textContent ?? null`,
    selector,
  );

/** Types into a React-controlled field the way the browser reports typing. */
const fill = (testid, value) =>
  run(
    `const [id, value] = arguments;
     const host = document.querySelector('[data-testid="' + id + '"]');
     const field = host.matches('input, textarea') ? host : host.querySelector('input, textarea');
     const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
     field.dispatchEvent(new Event('input', { bubbles: true }));
     field.focus();`,
    testid,
    value,
  );
const pressEnter = (testid) =>
  run(
    `const host = document.querySelector('[data-testid="' + arguments[0] + '"]');
     const field = host.matches('input') ? host : host.querySelector('input');
     field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    testid,
  );

/** The stand-in's control interface. */
const control = (p, body) => standin.control(p, body);

/** The uploads the stand-in kept for one kind, oldest first, with their meta and bytes. */
function uploads(kind) {
  const dir = path.join(standinState, "uploads");
  if (!existsSync(dir)) return [];
  return readdirSync(dir)
    .filter((d) => d.startsWith(`${kind}-`))
    .sort((a, b) => Number(a.split("-").pop()) - Number(b.split("-").pop()))
    .map((d) => {
      const folder = path.join(dir, d);
      const meta = JSON.parse(
        readFileSync(path.join(folder, "meta.json"), "utf8"),
      );
      const stored = readdirSync(folder).filter((f) => f !== "meta.json");
      return {
        meta,
        files: Object.fromEntries(
          stored.map((f) => [f, readFileSync(path.join(folder, f))]),
        ),
      };
    });
}

before(async () => {
  home = freshHome("nimbolane-e2e-support-");
  browser = fakeBrowser(home);
  files = mkdtempSync(path.join(tmpdir(), "nimbolane-e2e-files-"));
  wm = await startWindowManager();
  standin = await startService(home);
  standinState = path.join(home, "standin");
  await control("settings", { operator_delay: 1 });
  driver = await startProgram();
  await until("the frame", () => exists("[data-testid=nav]"), 30_000);
  await driver.executeAsync(
    `const done = arguments[0]; window.__nimbolaneAutomation.updateSettings({ language: "en", theme: "dark" }); requestAnimationFrame(() => done(null));`,
  );
});

after(async () => {
  await driver?.stop();
  standin?.stop();
  wm?.stop();
});

test(
  "signed out, feedback with a file arrives whole with the typed texts",
  { timeout: 90_000 },
  async () => {
    const log = path.join(files, "nimbolane report.log");
    const bytes = Buffer.concat([
      Buffer.from("line one\r\nстрока два\n"),
      Buffer.from([0, 1, 2, 255]),
    ]);
    writeFileSync(log, bytes);

    await click("feedback-trigger");
    await until("the feedback dialog", () =>
      exists("[data-testid=feedback-dialog]"),
    );
    await fill("feedback-subject", "Slow start");
    await fill("feedback-message", "  It takes a minute to connect.  ");
    await fill("feedback-email", "visitor@example.test");
    await pickInOpenDialog(() => click("feedback-select-file"), log);
    await until(
      "the file shown",
      async () =>
        (await textOf("[data-testid=feedback-file]")) ===
        "nimbolane report.log",
    );
    await shot("feedback-filled");
    await click("feedback-send");
    await until(
      "the success line",
      () => exists("[data-testid=feedback-success]"),
      20_000,
    );
    await shot("feedback-sent");
    await until(
      "the dialog closed",
      async () => !(await exists("[data-testid=feedback-dialog]")),
      10_000,
    );

    const [sent] = uploads("feedback");
    assert.ok(sent, "the stand-in kept the feedback");
    const field = (name) =>
      sent.meta.parts.find((p) => p.name === name && p.filename === null)
        ?.value ?? null;
    assert.deepEqual(
      {
        message: field("message"),
        subject: field("subject"),
        email: field("email"),
      },
      {
        message: "It takes a minute to connect.",
        subject: "Slow start",
        email: "visitor@example.test",
      },
    );
    const stored = Object.values(sent.files);
    assert.equal(stored.length, 1);
    assert.ok(stored[0].equals(bytes), "the file's bytes arrived unchanged");
  },
);

test(
  "signed in, the support chat: a message, the operator's answer through the poll, an attachment",
  { timeout: 120_000 },
  async () => {
    // Signed in as a user does: the dialog opens the session's page in the browser, the user confirms it there.
    await click("nav-login");
    await until("the sign-in dialog", () => exists("[data-testid=login-start]"));
    await click("login-start");
    const authUrl = await until(
      "the sign-in page opened in the browser",
      () => browser.opened().find((a) => a.startsWith(`${SERVICE}/auth/app/`)) ?? null,
      15_000,
    );
    await submitForm(authUrl, /\/confirm$/, { email: EMAIL });
    await until("signed in", () => exists("[data-testid=nav-support]"), 20_000);

    await click("nav-support");
    await until(
      "the chat page",
      () => exists("[data-testid=page-chat]"),
      15_000,
    );
    await fill("chat-input", "Hello, my connection drops");
    await pressEnter("chat-input");
    assert.equal(
      await run(
        `return document.querySelector('[data-testid=chat-input] input, input[data-testid=chat-input]').value`,
      ),
      "",
    );
    await until(
      "the operator's answer",
      () =>
        run(
          `return document.querySelectorAll('[data-testid=chat-message][data-sender=operator]').length`,
        ),
      20_000,
    );
    // Read while the page is open.
    assert.equal(
      await exists(
        "[data-testid=nav-support] .fui-Badge, [data-testid=support-unread]",
      ),
      false,
    );

    const image = path.join(files, "screen.png");
    const png = Buffer.from(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
        "1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082",
      "hex",
    );
    writeFileSync(image, png);
    await fill("chat-input", "the screen");
    await pickInOpenDialog(() => click("chat-attach"), image);
    await until(
      "the attachment sent",
      () =>
        run(
          `return [...document.querySelectorAll('[data-testid=chat-message][data-sender=user]')].some(m => m.dataset.pending === 'false' && m.textContent.includes('the screen'))`,
        ),
      20_000,
    );
    await shot("chat");
    const [attachment] = uploads("support");
    assert.ok(attachment, "the stand-in kept the attachment");
    const stored = Object.values(attachment.files);
    assert.equal(stored.length, 1);
    assert.ok(stored[0].equals(png), "the picture's bytes arrived unchanged");
  },
);

test(
  "a notification from the stream raises the bell; opening it marks it read and opens its link",
  { timeout: 60_000 },
  async () => {
    await until(
      "the bell",
      () => exists("[data-testid=notification-bell]"),
      15_000,
    );
    await until(
      "the stream open",
      async () => {
        await control("notify", {
          id: "e2e-1",
          title: "Maintenance tonight",
          body: "Servers restart at 02:00",
          url: "https://example.org/status",
        });
        return run(
          `return !!document.querySelector('[data-testid=notification-badge]')`,
        );
      },
      30_000,
      2_000,
    );
    assert.equal(await textOf("[data-testid=notification-badge]"), "1");
    await click("notification-bell");
    await until("the list", () => exists("[data-testid=notification-item]"));
    await shot("bell-open");
    await click("notification-item");
    await until(
      "the link opened in the browser",
      () => browser.opened().includes("https://example.org/status"),
      15_000,
    );
    assert.equal(
      await run(
        `return document.querySelector('[data-testid=notification-item]').dataset.read`,
      ),
      "true",
    );
    assert.equal(await exists("[data-testid=notification-badge]"), false);
  },
);
