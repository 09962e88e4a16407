// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { authStore } from "../../../account/authStore";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { bridge } from "../../../test/bridge";
import { I18nProvider } from "../../i18n";
import { UpdateDialog } from "./UpdateDialog";
// Loaded up front: the dialog asks for it only once an update is found, and its first load here takes a while.
import "./UpdateOffer";
import { notesOf, notesToShow, SKIP_COUNT_KEY, SKIP_VERSION_KEY } from "./updateRules";

const FOUND = {
  rid: 1,
  version: "0.7.0",
  currentVersion: "0.6.7",
  date: null,
  body: JSON.stringify({ notes_en: "Faster connects", notes_ru: "Быстрее подключение" }),
};

// A few turns of the event loop: the offer's code is fetched when an update is found.
async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

async function start(found: unknown = FOUND) {
  bridge.on("plugin:updater|check", () => found);
  render(
    <FluentProvider theme={webDarkTheme}>
      <I18nProvider>
        <UpdateDialog />
      </I18nProvider>
    </FluentProvider>,
  );
  await flush();
}

const dialog = () => screen.queryByTestId("update-dialog");

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  settingsStore.setState({ ...defaultSettings, language: "en", _hasHydrated: true });
  authStore.setState({ token: null });
});
afterEach(() => cleanup());

describe("UpdateDialog", () => {
  it("checks once with the account's token and shows the version and the notes", async () => {
    authStore.setState({ token: "tok-1" });
    await start();
    expect(bridge.callsOf("plugin:updater|check")).toEqual([{ headers: { Authorization: "Bearer tok-1" } }]);
    expect(dialog()).not.toBeNull();
    expect(screen.getByTestId("update-version").textContent).toBe("0.7.0");
    expect(screen.getByTestId("update-notes").textContent).toBe("Faster connects");
    expect(screen.getByText("Update Available")).toBeTruthy();
  });

  it("checks without a header when signed out, and a failed check shows nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("plugin:updater|check", () => {
      throw "could not reach the update server: Connection refused";
    });
    render(
      <I18nProvider>
        <UpdateDialog />
      </I18nProvider>,
    );
    await flush();
    expect(bridge.callsOf("plugin:updater|check")).toEqual([{}]);
    expect(dialog()).toBeNull();
    expect(error).toHaveBeenCalledWith("Update check failed:", "could not reach the update server: Connection refused");
    error.mockRestore();
  });

  it("Later hides the same version on the next two starts and offers it on the third", async () => {
    const seen: Array<[boolean, string | null]> = [];
    for (let run = 0; run < 5; run++) {
      await start();
      seen.push([dialog() !== null, localStorage.getItem(SKIP_COUNT_KEY)]);
      if (run === 0) fireEvent.click(screen.getByTestId("update-later"));
      cleanup();
      bridge.reset();
    }
    expect(localStorage.getItem(SKIP_VERSION_KEY)).toBe("0.7.0");
    // Shown, then postponed ("1"); hidden at "2" and "3"; shown at the third start with "1" again; hidden at "2".
    expect(seen).toEqual([
      [true, null],
      [false, "2"],
      [false, "3"],
      [true, "1"],
      [false, "2"],
    ]);
  });

  it("a different version than the one postponed is offered and the count is left alone", async () => {
    localStorage.setItem(SKIP_VERSION_KEY, "0.6.9");
    localStorage.setItem(SKIP_COUNT_KEY, "2");
    await start();
    expect(dialog()).not.toBeNull();
    expect(localStorage.getItem(SKIP_COUNT_KEY)).toBe("2");
  });

  it("installs with progress, restarts, and keeps the dialog open with the error after a failure", async () => {
    let events: (e: unknown) => void = () => undefined;
    let finish: (ok: boolean) => void = () => undefined;
    bridge.on("plugin:updater|download_and_install", (args) => {
      // The shell reports on the event name the page chose.
      events = (payload) => bridge.emitEvent(String(args.event), payload);
      return new Promise((resolve, reject) => {
        finish = (ok) => (ok ? resolve(null) : reject("the update's signature does not match the package"));
      });
    });
    await start();
    fireEvent.click(screen.getByTestId("update-now"));
    await flush();
    expect(bridge.callsOf("plugin:updater|download_and_install")[0].rid).toBe(1);
    expect(screen.getByTestId("update-now").textContent).toContain("Installing...");
    expect((screen.getByTestId("update-later") as HTMLButtonElement).disabled).toBe(true);
    events({ event: "Started", data: { contentLength: 400 } });
    events({ event: "Progress", data: { chunkLength: 100 } });
    await flush();
    expect(screen.getByText("Downloading... 25%")).toBeTruthy();
    // Escape does not close it while installing.
    fireEvent.keyDown(screen.getByTestId("update-dialog"), { key: "Escape" });
    await flush();
    expect(dialog()).not.toBeNull();
    finish(false);
    await flush();
    expect(screen.getByTestId("update-error").textContent).toBe(
      "Update failed: the update's signature does not match the package",
    );
    expect(bridge.commands()).not.toContain("plugin:process|restart");
    expect(localStorage.getItem(SKIP_VERSION_KEY)).toBeNull();

    fireEvent.click(screen.getByTestId("update-now"));
    await flush();
    events({ event: "Started", data: {} });
    events({ event: "Progress", data: { chunkLength: 100 } });
    await flush();
    expect(screen.getByText("Downloading... 0%")).toBeTruthy();
    events({ event: "Finished" });
    finish(true);
    await flush();
    expect(bridge.commands()).toContain("plugin:process|restart");
  });

  it("shows the Russian notes in a Russian window", async () => {
    settingsStore.setState({ language: "ru" });
    await start();
    expect(screen.getByTestId("update-notes").textContent).toBe("Быстрее подключение");
    expect(screen.getByText("Обновить сейчас", { exact: false })).toBeTruthy();
  });
});

describe("release notes", () => {
  it.each([
    ["a JSON object with both texts", FOUND.body, "Faster connects", "Быстрее подключение"],
    ["plain text", "Bug fixes", "Bug fixes", "Bug fixes"],
    ["a JSON object without notes fields", '{"x":1}', '{"x":1}', '{"x":1}'],
    ["a JSON object with notes", '{"notes":"One","notes_en":"Two"}', "One", "One"],
    ["an empty Russian text", '{"notes_en":"Two","notes_ru":""}', "Two", "Two"],
    ["a JSON array", "[1]", "[1]", "[1]"],
    ["none", null, "", ""],
  ])("%s", (_, body, en, ru) => {
    const notes = notesOf("1.0.0", body);
    expect(notesToShow(notes, "en", "ru-RU")).toBe(en);
    expect(notesToShow(notes, "ru", "en-US")).toBe(ru);
  });

  it("a system language is Russian only for a lower-case ru tag", () => {
    const notes = notesOf("1.0.0", FOUND.body);
    expect(notesToShow(notes, "system", "ru-RU")).toBe("Быстрее подключение");
    expect(notesToShow(notes, "system", "RU")).toBe("Faster connects");
    expect(notesToShow(notes, "system", "en-GB")).toBe("Faster connects");
  });
});
