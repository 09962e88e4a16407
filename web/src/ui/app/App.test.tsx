// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { MemoryRouter, useNavigate, type NavigateFunction } from "./router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));
vi.mock("../../engine/connection/connectionStore", () => import("../../test/connectionStub"));

import { setAnalyticsSink, type AnalyticsEvent } from "../../engine/analytics";
import { logsStore } from "../../engine/stores/logsStore";
import { serversStore } from "../../engine/stores/serversStore";
import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { authStore } from "../../account/authStore";
import { setPushSdkLoader } from "../../account/push/setupPush";
import { App } from "./App";
import { I18nProvider } from "../i18n";
import { ROUTE_PATHS } from "./routes";
import { FIRST_SCREEN_LATEST_MS } from "./firstScreen";
import { bridge } from "../../test/bridge";
import { connectionStore, resetConnection } from "../../test/connectionStub";

const HOUR = 60 * 60 * 1000;

let events: AnalyticsEvent[] = [];
let navigate: NavigateFunction;
let refreshAll: ReturnType<typeof vi.fn>;
let syncUser: ReturnType<typeof vi.fn>;

function Navigator() {
  navigate = useNavigate();
  return null;
}

function renderApp(path = "/", strict = false) {
  const tree = () => {
    const routed = (
      <MemoryRouter initialEntries={[path]}>
        <I18nProvider>
          <App />
        </I18nProvider>
        <Navigator />
      </MemoryRouter>
    );
    return strict ? <StrictMode>{routed}</StrictMode> : routed;
  };
  const result = render(tree());
  return { ...result, renderAgain: () => result.rerender(tree()) };
}

/** Lets every pending promise chain run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

const logLines = () => logsStore.getState().logs.map((l) => `${l.level} ${l.message}`);
const pageViews = () => events.filter((e) => e.event === "page_viewed").map((e) => e.properties.page_name);
const tryAutoConnect = () => connectionStore.getState().tryAutoConnect;

beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
  bridge.on("get_autostart", () => true);
  resetConnection();
  logsStore.getState().clearLogs();
  // The tour has tests of its own; here it would take the window to its steps.
  settingsStore.setState({ ...defaultSettings, onboardingCompleted: true, _hasHydrated: true });
  refreshAll = vi.fn(async () => undefined);
  syncUser = vi.fn(async () => undefined);
  serversStore.setState({
    _hasHydrated: true,
    refreshAllSubscriptions: refreshAll,
    syncUserSubscription: syncUser,
  } as never);
  events = [];
  setAnalyticsSink((e) => events.push(e));
  authStore.setState({ token: null, user: null, subscription: null });
  // The push SDK of a web view without push: each registration ends with one line.
  setPushSdkLoader(async () => ({
    isSupported: async () => false,
    createMessaging: () => null,
    getToken: async () => "",
    onMessage: () => () => undefined,
  }));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("routes", () => {
  it.each(ROUTE_PATHS.map((p) => [p]))("%s shows its page", (path) => {
    const { container } = renderApp(path);
    const pages = container.querySelectorAll("[data-route]");
    expect([...pages].map((p) => p.getAttribute("data-route"))).toEqual([path]);
  });

  it.each([["/nowhere"], ["/Servers"], ["/servers/extra"], ["/index.html"]])(
    "%s matches no route and leaves the content empty",
    (path) => {
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      const { container } = renderApp(path);
      expect(container.querySelector("[data-route]")).toBeNull();
    },
  );

  it("reports a page view for the first page and each change of path, named by the route rule", async () => {
    renderApp("/");
    await settle();
    await act(async () => navigate("/logs"));
    await act(async () => navigate("/logs"));
    await act(async () => navigate("/servers"));
    await act(async () => navigate("/"));
    expect(pageViews()).toEqual(["home", "logs", "servers", "home"]);
  });

  it("reports the first page once under strict mode's double mount", async () => {
    renderApp("/settings", true);
    await settle();
    expect(pageViews()).toEqual(["settings"]);
  });
});

describe("start-up commands", () => {
  it.each([false, true])("restores the connection and settles the kill switch once (strict %s)", async (strict) => {
    const { renderAgain } = renderApp("/", strict);
    await settle();
    renderAgain();
    await settle();
    expect(connectionStore.getState().restoreState).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("sync_kill_switch_on_startup")).toEqual([{}]);
  });

  it("writes a refused kill-switch settlement to the console only", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("sync_kill_switch_on_startup", () => {
      throw "netsh failed";
    });
    renderApp();
    await settle();
    expect(consoleError).toHaveBeenCalledWith("Failed to sync kill switch:", "netsh failed");
    expect(logLines().some((l) => l.includes("kill switch"))).toBe(false);
  });
});

describe("autostart", () => {
  it.each([
    { setting: true, entry: false, sent: [{ enabled: true }] },
    { setting: false, entry: true, sent: [{ enabled: false }] },
    { setting: true, entry: true, sent: [] },
    { setting: false, entry: false, sent: [] },
  ])("setting $setting with the entry $entry sends $sent", async ({ setting, entry, sent }) => {
    settingsStore.setState({ autoStart: setting });
    bridge.on("get_autostart", () => entry);
    renderApp();
    await settle();
    expect(bridge.callsOf("get_autostart")).toHaveLength(1);
    expect(bridge.callsOf("set_autostart")).toEqual(sent);
  });

  it("reconciles again each time the setting changes", async () => {
    let entry = true;
    bridge.on("get_autostart", () => entry);
    bridge.on("set_autostart", (args) => {
      entry = args.enabled as boolean;
    });
    renderApp();
    await settle();
    await act(async () => settingsStore.getState().updateSettings({ autoStart: false }));
    await settle();
    await act(async () => settingsStore.getState().updateSettings({ theme: "light" }));
    await settle();
    await act(async () => settingsStore.getState().updateSettings({ autoStart: true }));
    await settle();
    expect(bridge.callsOf("get_autostart")).toHaveLength(3);
    expect(bridge.callsOf("set_autostart")).toEqual([{ enabled: false }, { enabled: true }]);
    expect(entry).toBe(true);
  });

  it("lets only the latest setting decide when it changes before the entry is read", async () => {
    const answers: Array<(v: boolean) => void> = [];
    bridge.on("get_autostart", () => new Promise<boolean>((resolve) => answers.push(resolve)));
    settingsStore.setState({ autoStart: true });
    renderApp();
    await settle();
    await act(async () => settingsStore.setState({ autoStart: false }));
    await settle();
    expect(answers).toHaveLength(2);
    // The entry is off: the stale "on" must not switch it on.
    answers.forEach((answer) => answer(false));
    await settle();
    expect(bridge.callsOf("set_autostart")).toEqual([]);
  });

  it.each(["get_autostart", "set_autostart"] as const)("writes a refused %s to the console", async (cmd) => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("get_autostart", () => false);
    bridge.on(cmd, () => {
      throw "registry locked";
    });
    renderApp();
    await settle();
    expect(consoleError).toHaveBeenCalledWith("Failed to reconcile autostart:", "registry locked");
  });

  it("waits for the settings to be loaded, also when that happens after the first render", async () => {
    settingsStore.setState({ _hasHydrated: false });
    bridge.on("get_autostart", () => false);
    renderApp();
    await settle();
    expect(bridge.commands()).not.toContain("get_autostart");
    // The flag is set without telling anyone, the way the store's loader does it.
    settingsStore.getState()._hasHydrated = true;
    await advance(250);
    await settle();
    expect(bridge.callsOf("set_autostart")).toEqual([{ enabled: true }]);
  });
});

describe("tray requests", () => {
  it("connects and disconnects on the tray's events, each time", async () => {
    renderApp("/", true);
    await settle();
    expect(bridge.listenerCount("tray-connect")).toBe(1);
    expect(bridge.listenerCount("tray-disconnect")).toBe(1);
    bridge.emitEvent("tray-connect");
    bridge.emitEvent("tray-disconnect");
    bridge.emitEvent("tray-connect");
    const { connect, disconnect } = connectionStore.getState();
    expect(connect).toHaveBeenCalledTimes(2);
    expect(disconnect).toHaveBeenCalledTimes(1);
    // The user's own disconnect: the default reason.
    expect(disconnect.mock.calls[0]).toEqual([]);
  });

  it("stops listening when the view goes away, even before the subscription was in place", async () => {
    const { unmount } = renderApp();
    unmount();
    await settle();
    expect(bridge.listenerCount("tray-connect")).toBe(0);
    expect(bridge.listenerCount("tray-disconnect")).toBe(0);
    expect(bridge.listenerCount("window-shown")).toBe(0);
  });
});

describe("account", () => {
  const envelope = (data: unknown) => JSON.stringify({ status: "success", data });
  const pushAttempts = () => logLines().filter((l) => l === "warning [FCM] not supported in this webview").length;
  const streamCommands = () => bridge.commands().filter((c) => c.startsWith("notifications_stream_"));

  /** Signed in as `token`, with the subscription the service answers. */
  function signedIn(token: string | null, subscription: Record<string, unknown> | null = null) {
    bridge.on("api_get_subscription", () =>
      subscription ? envelope(subscription) : JSON.stringify({ status: "error", message: "none" }),
    );
    bridge.on("api_notifications_latest", () => envelope(null));
    authStore.setState({ token });
  }

  it("does nothing for the account while signed out", async () => {
    signedIn(null, { key: "https://sub.example/k", expires: "2031-01-01T00:00:00Z" });
    authStore.setState({ subscription: { subscription_url: "https://sub.example/k" } as never });
    renderApp();
    await settle();
    await advance(FIRST_SCREEN_LATEST_MS);
    expect(bridge.commands().filter((c) => c.startsWith("api_") || c.startsWith("notifications_"))).toEqual([]);
    expect(pushAttempts()).toBe(0);
    expect(syncUser).not.toHaveBeenCalled();
  });

  it("starts the follow-up work when signed in, and again after signing out and in", async () => {
    settingsStore.setState({ autoUpdateSubscriptions: false });
    signedIn("t1");
    renderApp();
    await settle();
    expect(bridge.callsOf("api_get_subscription")).toEqual([{ token: "t1" }]);
    expect(bridge.callsOf("api_notifications_latest")).toEqual([{ token: "t1" }]);
    expect(bridge.callsOf("notifications_stream_start")).toEqual([{ token: "t1" }]);
    // Web push waits until the first screen is drawn and idle.
    expect(pushAttempts()).toBe(0);
    await advance(FIRST_SCREEN_LATEST_MS);
    expect(pushAttempts()).toBe(1);

    await act(async () => authStore.getState().logout());
    await settle();
    expect(streamCommands()).toEqual(["notifications_stream_start", "notifications_stream_stop"]);
    expect(bridge.listenerCount("notification")).toBe(0);

    await act(async () => authStore.setState({ token: "t2" }));
    await settle();
    expect(bridge.callsOf("api_get_subscription")).toEqual([{ token: "t1" }, { token: "t2" }]);
    expect(bridge.callsOf("notifications_stream_start")).toEqual([{ token: "t1" }, { token: "t2" }]);
    await advance(FIRST_SCREEN_LATEST_MS);
    expect(pushAttempts()).toBe(2);
    expect(bridge.listenerCount("notification")).toBe(1);

    cleanup();
    expect(streamCommands().at(-1)).toBe("notifications_stream_stop");
    expect(bridge.listenerCount("notification")).toBe(0);
  });

  it("runs exactly one feed under strict mode", async () => {
    signedIn("t1");
    renderApp("/", true);
    await settle();
    expect(bridge.listenerCount("notification")).toBe(1);
    // The last command sent wins at the back end.
    expect(streamCommands().at(-1)).toBe("notifications_stream_start");
  });

  it("a notification from the stream lands in the store", async () => {
    const { notificationsStore } = await import("../../account/notifications");
    notificationsStore.getState().clear();
    vi.stubGlobal("Notification", undefined);
    signedIn("t1");
    renderApp();
    await settle();
    bridge.emitEvent("notification", JSON.stringify({ id: 77, title: "Maintenance", body: "tonight" }));
    await settle();
    expect(notificationsStore.getState().items.map((i) => i.id)).toEqual(["77"]);
    vi.unstubAllGlobals();
  });

  it("syncs the servers of the account's subscription whenever its record changes", async () => {
    signedIn("t1", {
      key: "https://sub.example/a",
      expires: "2031-01-01T00:00:00Z",
      days_left: 3,
      is_active: true,
      plan: "basic",
    });
    settingsStore.setState({ autoUpdateSubscriptions: false });
    renderApp();
    await settle();
    expect(syncUser.mock.calls).toEqual([["https://sub.example/a", "2031-01-01T00:00:00Z"]]);

    const record = authStore.getState().subscription!;
    await act(async () =>
      authStore.setState({
        subscription: { ...record, subscription_url: "https://sub.example/b", expires_at: 1900000000 },
      }),
    );
    await act(async () => authStore.setState({ subscription: { ...record, subscription_url: "" } }));
    await act(async () => authStore.setState({ subscription: null }));
    expect(syncUser.mock.calls).toEqual([
      ["https://sub.example/a", "2031-01-01T00:00:00Z"],
      ["https://sub.example/b", 1900000000],
    ]);
  });
});

describe("subscription refresh", () => {
  it("refreshes at start and then every hour", async () => {
    renderApp();
    await settle();
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(HOUR - 1);
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(refreshAll).toHaveBeenCalledTimes(2);
    await advance(HOUR);
    expect(refreshAll).toHaveBeenCalledTimes(3);
  });

  it("also renews the account's subscription when signed in", async () => {
    authStore.setState({ token: "t" });
    // The service's answer: no subscription (a command that failed would be asked again sooner).
    bridge.on("api_get_subscription", () => JSON.stringify({ status: "error", message: "No subscription" }));
    renderApp();
    await settle();
    // Once for the sign-in, once for the start's refresh.
    expect(bridge.callsOf("api_get_subscription")).toHaveLength(2);
    await advance(HOUR);
    expect(bridge.callsOf("api_get_subscription")).toHaveLength(3);
  });

  it("with the setting off refreshes nothing; turning it on refreshes at once the first time only", async () => {
    settingsStore.setState({ autoUpdateSubscriptions: false });
    renderApp();
    await settle();
    await advance(2 * HOUR);
    expect(refreshAll).not.toHaveBeenCalled();

    await act(async () => settingsStore.setState({ autoUpdateSubscriptions: true }));
    expect(refreshAll).toHaveBeenCalledTimes(1);

    await advance(10 * 60 * 1000);
    await act(async () => settingsStore.setState({ autoUpdateSubscriptions: false }));
    await advance(2 * HOUR);
    expect(refreshAll).toHaveBeenCalledTimes(1);

    await act(async () => settingsStore.setState({ autoUpdateSubscriptions: true }));
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(HOUR - 1);
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(refreshAll).toHaveBeenCalledTimes(2);
  });

  it("starts the hour anew without refreshing when the token changes", async () => {
    renderApp();
    await settle();
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(HOUR / 2);
    await act(async () => authStore.setState({ token: "t" }));
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(HOUR / 2);
    expect(refreshAll).toHaveBeenCalledTimes(1);
    await advance(HOUR / 2);
    expect(refreshAll).toHaveBeenCalledTimes(2);
  });

  it("stops when the view goes away", async () => {
    const { unmount } = renderApp();
    await settle();
    unmount();
    await advance(3 * HOUR);
    expect(refreshAll).toHaveBeenCalledTimes(1);
  });
});

describe("start-up auto-connect", () => {
  it("connects once with the reason startup once both stores are loaded", async () => {
    renderApp("/", true);
    await settle();
    expect(tryAutoConnect()).not.toHaveBeenCalled();
    await advance(250);
    expect(tryAutoConnect().mock.calls).toEqual([["startup"]]);
    await advance(10_000);
    expect(tryAutoConnect()).toHaveBeenCalledTimes(1);
    expect(logLines()).toContain("info [AutoConnect] boot watcher armed (settingsHydrated=true, serverHydrated=true)");
  });

  it("waits for a store that loads late and then listens for the window being shown", async () => {
    serversStore.setState({ _hasHydrated: false });
    renderApp();
    await settle();
    expect(bridge.listenerCount("window-shown")).toBe(0);
    await advance(1000);
    serversStore.getState()._hasHydrated = true;
    expect(tryAutoConnect()).not.toHaveBeenCalled();
    await advance(250);
    expect(tryAutoConnect().mock.calls).toEqual([["startup"]]);
    await settle();
    expect(bridge.listenerCount("window-shown")).toBe(1);
    expect(logLines()).toEqual([
      "info [AutoConnect] boot watcher armed (settingsHydrated=true, serverHydrated=false)",
      "info [AutoConnect] tick 4 settingsHydrated=true serverHydrated=false",
    ]);
  });

  it("gives up after 5 s when a store never loads, and never listens for the window being shown", async () => {
    serversStore.setState({ _hasHydrated: false });
    renderApp();
    await settle();
    await advance(5000);
    expect(logLines().filter((l) => l.startsWith("warning"))).toEqual([]);
    await advance(250);
    await advance(60_000);
    expect(logLines()).toEqual([
      "info [AutoConnect] boot watcher armed (settingsHydrated=true, serverHydrated=false)",
      ...[4, 8, 12, 16, 20].map((n) => `info [AutoConnect] tick ${n} settingsHydrated=true serverHydrated=false`),
      "warning [AutoConnect] gave up waiting for hydration after 5s (settings=true server=false)",
    ]);
    // Loading now is too late for this start.
    serversStore.getState()._hasHydrated = true;
    await advance(1000);
    bridge.emitEvent("window-shown");
    expect(tryAutoConnect()).not.toHaveBeenCalled();
    expect(bridge.listenerCount("window-shown")).toBe(0);
  });

  it.each([
    ["an error", () => Promise.reject(new Error("no target")), "no target"],
    [
      "a thrown error",
      () => {
        throw new Error("store gone");
      },
      "store gone",
    ],
    [
      "a thrown text",
      () => {
        throw "plain text";
      },
      "plain text",
    ],
  ])("logs %s from tryAutoConnect", async (_name, impl, text) => {
    tryAutoConnect().mockImplementation(impl);
    renderApp();
    await settle();
    await advance(250);
    await settle();
    expect(logLines()).toContain(`error [AutoConnect] tryAutoConnect threw: ${text}`);
  });

  it("logs a failing tick and keeps watching", async () => {
    renderApp();
    await settle();
    let broken = true;
    const state = serversStore.getState();
    Object.defineProperty(state, "_hasHydrated", {
      configurable: true,
      get() {
        if (broken) {
          broken = false;
          throw new Error("storage gone");
        }
        return true;
      },
    });
    await advance(250);
    expect(logLines()).toContain("error [AutoConnect] watcher tick threw: storage gone");
    expect(tryAutoConnect()).not.toHaveBeenCalled();
    await advance(250);
    expect(tryAutoConnect().mock.calls).toEqual([["startup"]]);
    Object.defineProperty(state, "_hasHydrated", { configurable: true, writable: true, value: true });
  });
});

describe("window shown", () => {
  it("asks for an automatic connect each time the window is shown", async () => {
    const { unmount } = renderApp();
    await settle();
    await advance(250);
    bridge.emitEvent("window-shown");
    bridge.emitEvent("window-shown");
    expect(tryAutoConnect().mock.calls).toEqual([["startup"], ["window-shown"], ["window-shown"]]);
    unmount();
    bridge.emitEvent("window-shown");
    expect(tryAutoConnect()).toHaveBeenCalledTimes(3);
  });
});
