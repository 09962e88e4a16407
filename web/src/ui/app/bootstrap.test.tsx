// @vitest-environment jsdom
import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settingsStore } from "../../engine/stores/settingsStore";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));
vi.mock("../../engine/connection/connectionStore", () => import("../../test/connectionStub"));

import { setAnalyticsSink, type AnalyticsEvent } from "../../engine/analytics";
import { bootstrap } from "./bootstrap";
import { bridge } from "../../test/bridge";
import { resetConnection } from "../../test/connectionStub";

let events: AnalyticsEvent[] = [];
let root: Root | null = null;
let container: HTMLElement;

const named = (name: string) => events.filter((e) => e.event === name);

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function start(parts: Parameters<typeof bootstrap>[1] = {}) {
  await act(async () => {
    root = bootstrap(container, parts);
  });
  await settle();
}

beforeEach(() => {
  bridge.reset();
  bridge.on("plugin:app|version", () => "0.6.7");
  bridge.on("get_autostart", () => true);
  resetConnection();
  events = [];
  setAnalyticsSink((e) => events.push(e));
  container = document.createElement("div");
  container.id = "root";
  document.body.append(container);
  window.history.replaceState(null, "", "/");
  // The tour would take the window to its own first page.
  settingsStore.setState({ onboardingCompleted: true });
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("bootstrap", () => {
  it("starts the exit watchers at once and analytics once the first screen is drawn; reports the opening once analytics is up", { timeout: 120_000 }, async () => {
    let finish!: () => void;
    const order: string[] = [];
    const initAnalytics = vi.fn(() => {
      // Before the pages' code, which may take many idle slots to arrive.
      order.push(`analytics, parts prefetched: ${performance.getEntriesByName("parts-prefetched").length}`);
      return new Promise<void>((resolve) => (finish = resolve));
    });
    const forAnalytics = vi.fn(() => void order.push("exits for analytics"));
    const forKillSwitch = vi.fn(() => void order.push("exits for kill switch"));
    await act(async () => {
      root = bootstrap(container, { initAnalytics, watchCoreExitForAnalytics: forAnalytics, watchCoreExitForKillSwitch: forKillSwitch });
      // Asked before any timer could run (a busy machine may take longer than
      // the first screen's latest moment to get through the render below).
      expect(order).toEqual(["exits for analytics", "exits for kill switch"]);
    });
    await settle();
    await vi.waitFor(() => expect(order).toHaveLength(3), { timeout: 20_000 });
    expect(order[2]).toBe("analytics, parts prefetched: 0");
    // Every page's code through the test's module transform: slow on a loaded machine.
    await vi.waitFor(() => expect(performance.getEntriesByName("parts-prefetched")).toHaveLength(1), { timeout: 100_000 });
    expect(named("app_opened")).toEqual([]);
    finish();
    await settle();
    expect(named("app_opened")).toHaveLength(1);
    expect(initAnalytics).toHaveBeenCalledTimes(1);
  });

  it.each([
    [1499, 1],
    [1500, 2],
    [61_400, 61],
  ])("reports app_closed %i ms after loading as %i s", async (ms, seconds) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2030-05-01T10:00:00Z"));
    const add = vi.spyOn(window, "addEventListener");
    await start();
    const onUnload = add.mock.calls.find(([type]) => type === "beforeunload")?.[1] as () => void;
    vi.setSystemTime(new Date(Date.parse("2030-05-01T10:00:00Z") + ms));
    onUnload();
    expect(named("app_closed").map((e) => e.properties.session_duration_seconds)).toEqual([seconds]);
  });

  it("opens on Home when the window loads the page as /index.html, and shows the version out of sight", async () => {
    window.history.replaceState(null, "", "/index.html?from=tray#top");
    await start();
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/?from=tray#top");
    expect(container.querySelector('[data-route="/"]')).not.toBeNull();
    expect(named("page_viewed").map((e) => e.properties.page_name)).toEqual(["home"]);
    const version = container.querySelector<HTMLElement>("[data-testid=version]");
    expect(version?.textContent).toBe("0.6.7");
    expect(version?.hidden).toBe(true);
  });

  it("keeps any other start address", async () => {
    window.history.replaceState(null, "", "/logs");
    await start();
    expect(window.location.pathname).toBe("/logs");
    expect(container.querySelector('[data-route="/logs"]')).not.toBeNull();
  });

  it("renders the page even when a watcher cannot start", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({
      watchCoreExitForAnalytics: () => {
        throw new Error("no bridge");
      },
      watchCoreExitForKillSwitch: () => Promise.reject("listen refused"),
    });
    expect(container.querySelector('[data-route="/"]')).not.toBeNull();
    expect(consoleError).toHaveBeenCalledWith(new Error("no bridge"));
    expect(consoleError).toHaveBeenCalledWith("listen refused");
    await vi.waitFor(() => expect(named("app_opened")).toHaveLength(1), { timeout: 20_000 });
  });
});
