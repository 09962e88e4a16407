// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AnalyticsEvent } from "../engine/analytics";
import { REFRESH_RETRY_MAX_MS, REFRESH_RETRY_MS, STALE_SESSION } from "./authStore";

vi.mock("../bridge/ipc", () => import("../test/bridge"));

const env = (v: unknown) => JSON.stringify(v);
const USER = { id: 42, email: "user@example.org", subscription_plan: "basic", created_at: "2026-01-01" };
const SUB = {
  days_left: 30,
  expires: "2031-01-01T00:00:00Z",
  is_active: true,
  key: "http://127.0.0.1:18080/sub/abc",
  plan: "basic",
};

/** Loads the store afresh over the local storage given, the way a page load does. */
async function load(stored?: unknown) {
  localStorage.clear();
  if (stored !== undefined)
    localStorage.setItem("nimbolane-auth", typeof stored === "string" ? stored : JSON.stringify(stored));
  vi.resetModules();
  // The mocked bridge module is the one the stores were given.
  const { bridge } = (await import("../bridge/ipc")) as unknown as typeof import("../test/bridge");
  bridge.reset();
  const analytics = await import("../engine/analytics");
  const events: AnalyticsEvent[] = [];
  const person: Array<[string, ...unknown[]]> = [];
  analytics.setAnalyticsSink((e) => events.push(e));
  analytics.setAnalyticsPerson({
    identify: (id, props) => person.push(["identify", id, props]),
    reset: () => person.push(["reset"]),
  });
  const { serversStore } = await import("../engine/stores/serversStore");
  const clearUserSubscription = vi.fn();
  serversStore.setState({ clearUserSubscription });
  const { authStore } = await import("./authStore");
  const { apiClient } = await import("./apiClient");
  return {
    bridge,
    authStore,
    apiClient,
    events,
    person,
    clearUserSubscription,
    names: () => events.map((e) => e.event),
  };
}

const stored = () => JSON.parse(localStorage.getItem("nimbolane-auth") ?? "null");
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A command whose answer the test hands out later. */
function held(bridge: Awaited<ReturnType<typeof load>>["bridge"], cmd: Parameters<typeof bridge.on>[0]) {
  const pending: Array<{ resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
  bridge.on(cmd, () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject })));
  return pending;
}

afterEach(() => vi.restoreAllMocks());

describe("restoring", () => {
  it("brings token, user and subscription back and hands the token to the client", async () => {
    const sub = {
      days_remaining: 3,
      expires_at: "x",
      is_active: true,
      subscription_key: "k",
      subscription_url: "k",
      plan: "p",
    };
    const { authStore, apiClient } = await load({
      state: { token: "saved", user: USER, subscription: sub },
      version: 0,
    });
    expect(authStore.getState()).toMatchObject({
      token: "saved",
      user: USER,
      subscription: sub,
      isLoading: false,
      error: null,
    });
    expect(apiClient.getToken()).toBe("saved");
  });

  it.each([
    ["nothing stored", undefined],
    ["a damaged record", "{not json"],
    ["records without a token", { state: { token: "", user: USER }, version: 0 }],
    ["a token of the wrong type", { state: { token: 7, user: USER }, version: 0 }],
  ])("starts signed out from %s", async (_name, record) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { authStore, apiClient } = await load(record);
    expect(authStore.getState()).toMatchObject({ token: null, user: null, subscription: null });
    expect(apiClient.getToken()).toBeNull();
  });

  it("persists only the account, never the sign-in session", async () => {
    const { authStore, bridge } = await load();
    bridge.on("api_app_auth_init", () =>
      env({ data: { session_id: "s1", auth_url: "http://127.0.0.1:18080/auth/app/s1" } }),
    );
    await authStore.getState().initAppAuth();
    expect(Object.keys(stored().state).sort()).toEqual(["subscription", "token", "user"]);
    expect(JSON.stringify(stored())).not.toContain("s1");
  });
});

describe("browser sign-in", () => {
  it("opens a session, polls it while pending, and signs in once it is confirmed", async () => {
    const { authStore, apiClient, bridge, events, person, names } = await load();
    bridge.on("api_app_auth_init", () =>
      env({ status: "success", data: { session_id: "s1", auth_url: "http://127.0.0.1:18080/auth/app/s1" } }),
    );
    let confirmed = false;
    bridge.on("api_app_auth_status", () =>
      env({ data: confirmed ? { status: "confirmed", token: "T1", user: USER } : { status: "pending" } }),
    );
    bridge.on("api_get_subscription", () => env({ data: SUB }));

    const init = authStore.getState().initAppAuth();
    expect(authStore.getState().isLoading).toBe(true);
    expect(await init).toEqual({ session_id: "s1", auth_url: "http://127.0.0.1:18080/auth/app/s1" });
    expect(bridge.callsOf("api_app_auth_init")).toEqual([{ deviceInfo: null }]);
    expect(authStore.getState()).toMatchObject({
      isLoading: false,
      appAuthSessionId: "s1",
      appAuthUrl: "http://127.0.0.1:18080/auth/app/s1",
    });

    expect(await authStore.getState().checkAppAuth()).toBe("pending");
    expect(authStore.getState().token).toBeNull();
    confirmed = true;
    expect(await authStore.getState().checkAppAuth()).toBe("confirmed");
    await settle();

    const s = authStore.getState();
    expect(s).toMatchObject({ token: "T1", user: USER, appAuthSessionId: null, appAuthUrl: null });
    expect(bridge.callsOf("api_app_auth_status")).toEqual([{ sessionId: "s1" }, { sessionId: "s1" }]);
    expect(apiClient.getToken()).toBe("T1");
    expect(bridge.callsOf("api_get_subscription")).toEqual([{ token: "T1" }]);
    expect(s.subscription).toMatchObject({ subscription_url: SUB.key, days_remaining: 30 });
    expect(person).toEqual([["identify", "42", { email: USER.email, subscription_plan: "basic" }]]);
    expect(names()).toEqual(["user_logged_in"]);
    expect(events[0].properties.method).toBe("browser");
    expect(stored().state).toMatchObject({ token: "T1", user: USER });
  });

  it.each([
    ["expired", () => env({ data: { status: "expired" } }), "expired"],
    [
      "a refused request",
      () =>
        Promise.reject(
          "Failed to check app auth status: http://127.0.0.1:18080/api/v1/app/auth/status/: status code 500",
        ),
      "expired",
    ],
    ["an envelope error", () => env({ status: "error", message: "Session not found" }), "expired"],
    ["a non-JSON answer", () => "<html>", "expired"],
    ["confirmed without a token", () => env({ data: { status: "confirmed", token: "", user: USER } }), "confirmed"],
    ["confirmed without a user", () => env({ data: { status: "confirmed", token: "T" } }), "confirmed"],
  ])("%s answers %s and signs nobody in", async (_name, answer, status) => {
    const { authStore, bridge, names } = await load();
    authStore.setState({ appAuthSessionId: "s1" });
    bridge.on("api_app_auth_status", answer as () => string);
    expect(await authStore.getState().checkAppAuth()).toBe(status);
    expect(authStore.getState().token).toBeNull();
    expect(names()).toEqual([]);
  });

  it.each([
    ["confirmed", () => env({ data: { status: "confirmed", token: "OLD", user: USER } })],
    ["expired", () => env({ data: { status: "expired" } })],
    ["failed", () => Promise.reject("Failed to check app auth status: http://h/api/v1/app/auth/status/: status code 500")],
  ])("an answer (%s) about a session replaced meanwhile changes nothing", async (_name, answer) => {
    const { authStore, bridge, names } = await load();
    authStore.setState({ appAuthSessionId: "old", appAuthUrl: "https://example.com/auth/old" });
    const pending = held(bridge, "api_app_auth_status");
    const asked = authStore.getState().checkAppAuth();
    authStore.setState({ appAuthSessionId: "new", appAuthUrl: "https://example.com/auth/new" });
    await settle();
    try {
      pending[0].resolve(await (answer as () => Promise<string>)());
    } catch (e) {
      pending[0].reject(e);
    }
    expect(await asked).toBe(STALE_SESSION);
    expect(authStore.getState()).toMatchObject({ token: null, appAuthSessionId: "new", appAuthUrl: "https://example.com/auth/new" });
    expect(names()).toEqual([]);
  });

  it("without a session answers expired and asks nothing", async () => {
    const { authStore, bridge } = await load();
    expect(await authStore.getState().checkAppAuth()).toBe("expired");
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    [
      "a rejected command",
      () => Promise.reject("Failed to init app auth: connection refused"),
      "Failed to init app auth: connection refused",
    ],
    ["an envelope error", () => env({ status: "error", message: "Too many sessions" }), "Too many sessions"],
    ["no data", () => env({ status: "success" }), "Request failed"],
  ])("a session that cannot be opened (%s) becomes the error", async (_name, answer, error) => {
    const { authStore, bridge } = await load();
    bridge.on("api_app_auth_init", answer as () => string);
    expect(await authStore.getState().initAppAuth()).toBeNull();
    expect(authStore.getState()).toMatchObject({ isLoading: false, error, appAuthSessionId: null });
    authStore.getState().clearError();
    expect(authStore.getState().error).toBeNull();
  });

  it("clearAppAuth forgets the session", async () => {
    const { authStore } = await load();
    authStore.setState({ appAuthSessionId: "s", appAuthUrl: "u" });
    authStore.getState().clearAppAuth();
    expect(authStore.getState()).toMatchObject({ appAuthSessionId: null, appAuthUrl: null });
  });
});

describe("signing out", () => {
  it("clears the account everywhere and reports it before forgetting the person", async () => {
    const { authStore, apiClient, names, person, clearUserSubscription } = await load({
      state: { token: "T", user: USER, subscription: null },
      version: 0,
    });
    authStore.setState({ error: "old" });
    authStore.getState().logout();
    expect(authStore.getState()).toMatchObject({ token: null, user: null, subscription: null, error: null });
    expect(apiClient.getToken()).toBeNull();
    expect(names()).toEqual(["user_logged_out"]);
    expect(person).toEqual([["reset"]]);
    expect(clearUserSubscription).toHaveBeenCalledTimes(1);
    expect(stored().state.token).toBeNull();
  });
});

describe("refreshing", () => {
  const signedIn = { state: { token: "T", user: USER, subscription: null }, version: 0 };

  const refusal = (status: number) => `Unauthorized\nFailed to get user info: http://127.0.0.1:1/api/v1/account/me: status code ${status}`;
  const outages: Array<[string, () => unknown]> = [
    ["a 500 with the service's words", () => Promise.reject("Internal server error\nFailed: http://h/api/v1/account/me: status code 500")],
    ["a 502 without them", () => Promise.reject("Failed: http://h/api/v1/account/me: status code 502")],
    ["broken JSON", () => '{"status":"success","data":{"id":4'],
    ["no network", () => Promise.reject("Failed to get user info: http://h/api/v1/account/me: Could not resolve host: h")],
  ];

  it.each([401, 403])("fetchUser signs out when the service refuses the token (%i)", async (status) => {
    const { authStore, bridge, clearUserSubscription } = await load(signedIn);
    bridge.on("api_get_me", () => env({ data: { ...USER, email: "new@example.org" } }));
    await authStore.getState().fetchUser();
    expect(authStore.getState().user?.email).toBe("new@example.org");
    bridge.on("api_get_me", () => Promise.reject(refusal(status)));
    await authStore.getState().fetchUser();
    expect(authStore.getState().token).toBeNull();
    expect(clearUserSubscription).toHaveBeenCalledTimes(1);
  });

  it.each(outages)("fetchUser keeps the account and its servers through %s, says so, and asks again later", async (_, fail) => {
    vi.useFakeTimers();
    try {
      const { authStore, bridge, clearUserSubscription, names } = await load({
        state: { token: "T", user: USER, subscription: SUB },
        version: 0,
      });
      bridge.on("api_get_me", fail as () => string);
      await authStore.getState().fetchUser();
      expect(authStore.getState()).toMatchObject({ token: "T", user: USER });
      expect(authStore.getState().subscription?.plan).toBe("basic");
      expect(authStore.getState().refreshFailure).toBeTruthy();
      expect(clearUserSubscription).not.toHaveBeenCalled();
      expect(names()).not.toContain("user_logged_out");

      // Asked again after the first wait, then after twice as long.
      await vi.advanceTimersByTimeAsync(REFRESH_RETRY_MS - 1);
      expect(bridge.callsOf("api_get_me")).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.callsOf("api_get_me")).toHaveLength(2);
      bridge.on("api_get_me", () => env({ data: { ...USER, email: "back@example.org" } }));
      await vi.advanceTimersByTimeAsync(REFRESH_RETRY_MS * 2);
      expect(bridge.callsOf("api_get_me")).toHaveLength(3);
      expect(authStore.getState().user?.email).toBe("back@example.org");
      expect(authStore.getState().refreshFailure).toBeNull();
      // Sound again: nothing more is scheduled.
      await vi.advanceTimersByTimeAsync(REFRESH_RETRY_MAX_MS * 2);
      expect(bridge.callsOf("api_get_me")).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("fetchSubscription keeps the last record through an outage, clears it on the service's no, signs out on a refused token", async () => {
    const { authStore, bridge, names } = await load(signedIn);
    bridge.on("api_get_subscription", () => env({ data: SUB }));
    await authStore.getState().fetchSubscription();
    expect(authStore.getState().subscription?.plan).toBe("basic");
    for (const [, fail] of outages) {
      bridge.on("api_get_subscription", fail as () => string);
      await authStore.getState().fetchSubscription();
      expect(authStore.getState().subscription?.plan).toBe("basic");
      expect(authStore.getState().refreshFailure).toBeTruthy();
    }
    bridge.on("api_get_subscription", () => env({ status: "error", message: "No subscription" }));
    await authStore.getState().fetchSubscription();
    expect(authStore.getState()).toMatchObject({ token: "T", user: USER, subscription: null, refreshFailure: null });
    expect(names()).toEqual([]);
    bridge.on("api_get_subscription", () => Promise.reject(refusal(401)));
    await authStore.getState().fetchSubscription();
    expect(authStore.getState().token).toBeNull();
    authStore.getState().logout();
  });

  it("signed out, neither asks anything", async () => {
    const { authStore, bridge } = await load();
    await authStore.getState().fetchUser();
    await authStore.getState().fetchSubscription();
    expect(bridge.calls).toEqual([]);
  });

  it("an answer that arrives after the token was cleared writes nothing back", async () => {
    const { authStore, bridge, names } = await load(signedIn);
    const subs = held(bridge, "api_get_subscription");
    const users = held(bridge, "api_get_me");
    const subDone = authStore.getState().fetchSubscription();
    const userDone = authStore.getState().fetchUser();
    authStore.getState().logout();
    subs[0].resolve(env({ data: SUB }));
    users[0].reject("Failed to get user info: status code 401");
    await Promise.all([subDone, userDone]);
    expect(authStore.getState()).toMatchObject({ token: null, user: null, subscription: null });
    expect(stored().state).toEqual({ token: null, user: null, subscription: null });
    // One sign-out, the user's; the stale failure does not sign out again.
    expect(names()).toEqual(["user_logged_out"]);
  });

  it("an answer for an earlier account does not land on the next one", async () => {
    const { authStore, bridge } = await load(signedIn);
    const subs = held(bridge, "api_get_subscription");
    const first = authStore.getState().fetchSubscription();
    authStore.setState({ token: "T2" });
    subs[0].resolve(env({ data: SUB }));
    await first;
    expect(authStore.getState().subscription).toBeNull();
  });
});
