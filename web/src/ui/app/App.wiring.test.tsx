// @vitest-environment jsdom
// The root view against the real connection store: only the back end is faked.
import { act, cleanup, render } from "@testing-library/react";
import { MemoryRouter } from "./router";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

import { connectionStore } from "../../engine/connection/connectionStore";
import { logsStore } from "../../engine/stores/logsStore";
import { serversStore } from "../../engine/stores/serversStore";
import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { server } from "../../test/fixtures";
import { App } from "./App";
import { I18nProvider } from "../i18n";
import { bridge } from "../../test/bridge";

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  bridge.reset();
  bridge.on("check_running_state", () => [false, false]);
  bridge.on("get_autostart", () => true);
  bridge.on("get_xray_stats", () => [0, 0]);
  logsStore.getState().clearLogs();
  settingsStore.setState({
    ...defaultSettings,
    autoConnect: true,
    tunMode: false,
    systemProxy: false,
    autoUpdateSubscriptions: false,
    onboardingCompleted: true,
    _hasHydrated: true,
  });
  serversStore.setState({
    servers: [server({ id: "s1", name: "Local", address: "127.0.0.1" })],
    groups: [],
    rawProfiles: [],
    activeServerId: "s1",
    _hasHydrated: true,
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

it("restores, connects automatically at start, and follows the tray's disconnect and connect", async () => {
  render(
    <MemoryRouter>
      <I18nProvider>
        <App />
      </I18nProvider>
    </MemoryRouter>,
  );
  await settle();
  expect(bridge.callsOf("check_running_state")).toEqual([{ socksPort: 10808 }]);

  await act(() => vi.advanceTimersByTimeAsync(250));
  await settle();
  expect(logsStore.getState().logs.map((l) => l.message)).toContain(
    "[AutoConnect] trigger=startup autoConnect=true activeServerId=s1 status=disconnected",
  );
  expect(bridge.callsOf("start_core")).toHaveLength(1);
  expect(connectionStore.getState().status).toBe("connected");

  bridge.emitEvent("tray-disconnect");
  await settle();
  expect(bridge.commands()).toContain("stop_core");
  expect(connectionStore.getState().status).toBe("disconnected");

  bridge.emitEvent("tray-connect");
  await settle();
  expect(bridge.callsOf("start_core")).toHaveLength(2);
  expect(connectionStore.getState().status).toBe("connected");

  // Shown again while connected: the automatic connect looks and leaves it be.
  bridge.emitEvent("window-shown");
  await settle();
  expect(logsStore.getState().logs.at(-1)?.message).toBe("[AutoConnect] already connected, skipping");
  expect(bridge.callsOf("start_core")).toHaveLength(2);

  await act(async () => void connectionStore.getState().disconnect());
  await settle();
});
