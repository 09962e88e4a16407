// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { bridge } from "../../../test/bridge";
import { setAnalyticsSink, type AnalyticsEvent } from "../../../engine/analytics";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { I18nProvider } from "../../i18n";
import { SettingsPage } from "./SettingsPage";

let events: AnalyticsEvent[];

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function renderPage() {
  render(
    <I18nProvider>
      <SettingsPage />
    </I18nProvider>,
  );
  await settle();
}

const control = (id: string) => {
  const el = screen.getByTestId(id);
  return (el.tagName === "INPUT" ? el : el.querySelector("input")!) as HTMLInputElement;
};

beforeEach(() => {
  bridge.reset();
  events = [];
  setAnalyticsSink((e) => events.push(e));
  settingsStore.setState({ ...defaultSettings, language: "en" });
  bridge.on("plugin:app|version", () => "0.6.7");
  bridge.on("get_autostart", () => true);
});

afterEach(() => cleanup());

describe("when shown", () => {
  it("shows the version and leaves an entry that matches the setting alone", async () => {
    await renderPage();
    expect(screen.getByTestId("settings-version").textContent).toBe("Nimbolane v0.6.7");
    expect(bridge.commands()).toContain("get_autostart");
    expect(bridge.callsOf("set_autostart")).toEqual([]);
  });

  it("makes the start-at-log-on entry follow the setting", async () => {
    bridge.on("get_autostart", () => false);
    await renderPage();
    expect(bridge.callsOf("set_autostart")).toEqual([{ enabled: true }]);
  });

  it("says at the switch when the program runs as another account than the one signed in", async () => {
    await renderPage();
    expect(screen.queryByTestId("settings-autoStart-account")).toBeNull();
    cleanup();
    bridge.on("get_autostart_account", () => ({ signedIn: "DESKTOP\\Мария", runsAs: "DESKTOP\\Admin" }));
    await renderPage();
    expect(screen.getByTestId("settings-autoStart-account").textContent).toBe(
      "You are signed in to Windows as DESKTOP\\Мария, and Nimbolane runs as the administrator DESKTOP\\Admin: it cannot start by itself when you sign in. Start with Windows works when you sign in with an administrator's account.",
    );
  });
});

describe("ports", () => {
  it.each([
    ["1080", 1080],
    ["0", 10808],
    ["", 10808],
    ["70000", 70000],
  ])("typing %j stores %d", async (typed, stored) => {
    await renderPage();
    fireEvent.change(control("settings-socksPort"), { target: { value: typed } });
    expect(settingsStore.getState().socksPort).toBe(stored);
  });

  it("the HTTP port falls back to its own default", async () => {
    await renderPage();
    fireEvent.change(control("settings-httpPort"), { target: { value: "0" } });
    expect(settingsStore.getState().httpPort).toBe(10809);
    expect(events.map((e) => [e.event, e.properties.setting_name, e.properties.setting_value])).toEqual([["settings_changed", "httpPort", 10809]]);
  });
});

describe("start with Windows", () => {
  it("writes the setting only once the entry has changed", async () => {
    settingsStore.setState({ autoStart: false });
    bridge.on("get_autostart", () => false);
    await renderPage();
    fireEvent.click(control("settings-autoStart"));
    await settle();
    expect(bridge.callsOf("set_autostart")).toEqual([{ enabled: true }]);
    expect(settingsStore.getState().autoStart).toBe(true);
    expect(control("settings-autoStart").checked).toBe(true);
  });

  it("a refused change leaves the switch and the setting as they were", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    settingsStore.setState({ autoStart: false });
    bridge.on("get_autostart", () => false);
    bridge.on("set_autostart", () => {
      throw "reg add failed: denied";
    });
    await renderPage();
    fireEvent.click(control("settings-autoStart"));
    await settle();
    expect(settingsStore.getState().autoStart).toBe(false);
    expect(control("settings-autoStart").checked).toBe(false);
    expect(error).toHaveBeenCalledWith("Failed to set autostart:", "reg add failed: denied");
    error.mockRestore();
  });
});

describe("switches", () => {
  it("the system proxy cannot be changed in TUN mode but shows what is stored", async () => {
    settingsStore.setState({ tunMode: true, systemProxy: false });
    await renderPage();
    expect(control("settings-systemProxy").disabled).toBe(true);
    expect(control("settings-systemProxy").checked).toBe(false);
    fireEvent.click(control("settings-tunMode"));
    expect(settingsStore.getState().tunMode).toBe(false);
    expect(control("settings-systemProxy").disabled).toBe(false);
  });

  it("Reset to Defaults restores every default without touching the entry itself", async () => {
    settingsStore.setState({ tunMode: false, systemProxy: false, killSwitch: true, theme: "light", autoStart: false });
    bridge.on("get_autostart", () => false);
    await renderPage();
    fireEvent.click(screen.getByTestId("settings-reset"));
    const s = settingsStore.getState();
    expect([s.tunMode, s.systemProxy, s.killSwitch, s.theme, s.autoStart]).toEqual([true, true, false, "dark", true]);
    await settle();
    expect(bridge.callsOf("set_autostart")).toEqual([]);
  });

  it("Show Onboarding makes the tour due again", async () => {
    settingsStore.setState({ onboardingCompleted: true });
    await renderPage();
    fireEvent.click(screen.getByTestId("settings-show-onboarding"));
    expect(settingsStore.getState().onboardingCompleted).toBe(false);
  });
});
