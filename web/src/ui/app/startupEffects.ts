// The root view's effects: they tie the stores to the back end at start and
// for as long as the page lives (hiding the window to the tray ends none of
// them). App calls these hooks in a fixed order, which is also the order in
// which their effects first run.
import { useEffect, useRef } from "react";
import { useLocation } from "./router";
import { connectionStore } from "../../engine/connection/connectionStore";
import { analytics } from "../../engine/analytics";
import { errorText, log } from "../../engine/log";
import { serversStore } from "../../engine/stores/serversStore";
import { settingsStore } from "../../engine/stores/settingsStore";
import { invoke } from "../../bridge/ipc";
import { listenUntilCleanup } from "../../bridge/listenUntilCleanup";
import { authStore } from "../../account/authStore";
import { startNotificationFeed } from "../../account/notifications";
import { afterFirstScreen } from "./firstScreen";

const loadPush = () => import("../../account/push/setupPush");

export const SUBSCRIPTION_REFRESH_MS = 60 * 60 * 1000;
export const AUTO_CONNECT_TICK_MS = 250;
export const HYDRATION_WAIT_MS = 5000;

/** Runs the body once for the life of the view (strict mode's second mount included); the body is read on the first run only. */
function useOnce(body: () => void): void {
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    body();
  }, []);
}

/** Automatic connect; the reason tells why. A failure of the call is logged, never thrown. */
function autoConnect(reason: string): void {
  const report = (e: unknown) => log("error", "[AutoConnect] tryAutoConnect threw: " + errorText(e));
  try {
    Promise.resolve(connectionStore.getState().tryAutoConnect(reason)).catch(report);
  } catch (e) {
    report(e);
  }
}

export function usePageViews(): void {
  const { pathname } = useLocation();
  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (reported.current === pathname) return;
    reported.current = pathname;
    analytics.pageViewed(pathname);
  }, [pathname]);
}

/** Adopts a connection whose cores outlived a reload of the page. */
export function useRestoreConnection(): void {
  useOnce(() => void connectionStore.getState().restoreState());
}

/** Settles a kill switch that an earlier run left engaged. */
export function useKillSwitchSync(): void {
  useOnce(() => {
    invoke("sync_kill_switch_on_startup").catch((e) => console.error("Failed to sync kill switch:", e));
  });
}

/** Keeps the start-at-log-on entry in step with the setting. */
export function useAutostartSync(): void {
  const hydrated = settingsStore((s) => s._hasHydrated);
  const autoStart = settingsStore((s) => s.autoStart);
  useEffect(() => {
    if (!hydrated) return;
    // A quick change of the setting makes the earlier check stale: only the
    // latest value may decide what the entry becomes.
    let current = true;
    invoke("get_autostart")
      .then((enabled) => {
        if (current && enabled !== autoStart) return invoke("set_autostart", { enabled: autoStart });
      })
      .catch((e) => console.error("Failed to reconcile autostart:", e));
    return () => {
      current = false;
    };
  }, [hydrated, autoStart]);
}

/** The tray menu's connect and disconnect. */
export function useTrayRequests(): void {
  useEffect(() => {
    const stopConnect = listenUntilCleanup("tray-connect", () => void connectionStore.getState().connect());
    const stopDisconnect = listenUntilCleanup("tray-disconnect", () => void connectionStore.getState().disconnect());
    return () => {
      stopConnect();
      stopDisconnect();
    };
  }, []);
}

/**
 * The account's follow-up work while a token is set: its subscription, web
 * push, the notification feed, and the servers of its subscription.
 */
export function useAccountFollowUp(): { token: string | null; fetchSubscription: () => Promise<unknown> } {
  const token = authStore((s) => s.token);
  const subscription = authStore((s) => s.subscription);
  const fetchSubscription = authStore((s) => s.fetchSubscription);
  const syncUserSubscription = serversStore((s) => s.syncUserSubscription);

  useEffect(() => {
    if (token) void fetchSubscription();
  }, [token, fetchSubscription]);

  useEffect(() => {
    // Web push is no part of the first screen, nor is its code, which a
    // signed-out start never needs; a sign-out before then leaves nothing to register.
    if (token) afterFirstScreen(() => (authStore.getState().token ? loadPush().then((m) => m.setupPush()) : undefined));
  }, [token]);

  // Exactly one feed while a token is set; a new token (or none) ends it.
  useEffect(() => {
    if (!token) return;
    return startNotificationFeed(token);
  }, [token]);

  useEffect(() => {
    const url = subscription?.subscription_url;
    if (token && url) void syncUserSubscription(url, subscription.expires_at);
  }, [token, subscription, syncUserSubscription]);

  return { token, fetchSubscription };
}

/**
 * Renews every subscription (and the account's) once when the view first sees
 * the setting on, then every hour. Turning the setting off and on again, or
 * signing in, restarts the hour without renewing at once.
 */
export function useSubscriptionRefresh(token: string | null, fetchSubscription: () => Promise<unknown>): void {
  const enabled = settingsStore((s) => s.autoUpdateSubscriptions);
  const refreshAllSubscriptions = serversStore((s) => s.refreshAllSubscriptions);
  const refreshedOnce = useRef(false);
  useEffect(() => {
    if (!enabled) return;
    const refresh = () => {
      void refreshAllSubscriptions();
      if (token) void fetchSubscription();
    };
    if (!refreshedOnce.current) {
      refreshedOnce.current = true;
      refresh();
    }
    const timer = setInterval(refresh, SUBSCRIPTION_REFRESH_MS);
    return () => clearInterval(timer);
  }, [enabled, token, refreshAllSubscriptions, fetchSubscription]);
}

/**
 * Connects automatically once both stores have loaded what they saved. The
 * hydration flags change without telling anyone, so they are polled; when
 * both are seen set, `onHydrated` (read once, so it must be stable) lets the
 * view render again so that effects that wait for the flags see them too.
 */
export function useAutoConnectWatcher(onHydrated: () => void): void {
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    const armedAt = Date.now();
    log(
      "info",
      `[AutoConnect] boot watcher armed (settingsHydrated=${settingsStore.getState()._hasHydrated}, serverHydrated=${serversStore.getState()._hasHydrated})`,
    );
    let tick = 0;
    const timer = setInterval(() => {
      try {
        tick += 1;
        if (done.current) {
          clearInterval(timer);
          return;
        }
        const settings = settingsStore.getState()._hasHydrated;
        const servers = serversStore.getState()._hasHydrated;
        if (tick % 4 === 0)
          log("info", `[AutoConnect] tick ${tick} settingsHydrated=${settings} serverHydrated=${servers}`);
        if (!settings || !servers) {
          if (Date.now() - armedAt > HYDRATION_WAIT_MS) {
            log(
              "warning",
              `[AutoConnect] gave up waiting for hydration after 5s (settings=${settings} server=${servers})`,
            );
            clearInterval(timer);
          }
          return;
        }
        done.current = true;
        clearInterval(timer);
        onHydrated();
        autoConnect("startup");
      } catch (e) {
        log("error", "[AutoConnect] watcher tick threw: " + errorText(e));
      }
    }, AUTO_CONNECT_TICK_MS);
    return () => clearInterval(timer);
  }, []);
}

/** Every showing of the window from the tray may connect, once both stores are loaded. */
export function useWindowShownAutoConnect(): void {
  const settingsHydrated = settingsStore((s) => s._hasHydrated);
  const serversHydrated = serversStore((s) => s._hasHydrated);
  useEffect(() => {
    if (!settingsHydrated || !serversHydrated) return;
    return listenUntilCleanup("window-shown", () => autoConnect("window-shown"));
  }, [settingsHydrated, serversHydrated]);
}
