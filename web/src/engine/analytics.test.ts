import { afterEach, describe, expect, it } from "vitest";
import { analytics, hashString, setAnalyticsSink, type AnalyticsEvent } from "./analytics";

let events: AnalyticsEvent[] = [];
setAnalyticsSink((e) => events.push(e));
afterEach(() => {
  events = [];
});

describe("hashString", () => {
  it.each([
    ["abc", "17862"],
    ["", "0"],
    // Java's famous string whose hash is the lowest 32-bit value.
    ["polygenelubricants", "80000000"],
    ["a longer text that wraps many times", Math.abs(hashOracle("a longer text that wraps many times")).toString(16)],
  ])("%j gives %s", (text, hash) => {
    expect(hashString(text)).toBe(hash);
  });
});

function hashOracle(text: string): number {
  let h = 0n;
  for (const c of text) h = BigInt.asIntN(32, h * 31n + BigInt(c.charCodeAt(0)));
  return Number(h);
}

describe("analytics helpers", () => {
  it("adds the version and an ISO timestamp to named events", () => {
    analytics.settingsChanged("theme", "light");
    expect(events).toHaveLength(1);
    expect(events[0].event).toBe("settings_changed");
    expect(Object.keys(events[0].properties)).toEqual(["setting_name", "setting_value", "app_version", "timestamp"]);
    expect(events[0].properties).toMatchObject({ setting_name: "theme", setting_value: "light", app_version: "unknown" });
  });

  it.each([
    [() => analytics.connectionEnded(5, 1, 2, ""), "connection_ended", { disconnect_reason: "user_initiated" }],
    [() => analytics.connectionEnded(5, 1, 2, "health"), "connection_ended", { disconnect_reason: "health" }],
    [() => analytics.pageViewed("/"), "page_viewed", { page_name: "home" }],
    [() => analytics.pageViewed("/servers"), "page_viewed", { page_name: "servers" }],
    [() => analytics.subscriptionAdded(true), "subscription_added", { subscription_type: "nimbolane" }],
    [
      () => analytics.connectionStarted({ protocol: "vless", serverAddress: "abc", isOwnSubscription: false, tunMode: true, systemProxy: false }),
      "connection_started",
      { protocol: "vless", server_address_hash: "17862", is_own_subscription: false, subscription_type: "external", tun_mode: true, system_proxy: false },
    ],
  ])("sends %#", (call, event, properties) => {
    call();
    expect(events[0]).toMatchObject({ event, properties });
  });

  it("never lets a failing sink break the caller", () => {
    const restore = setAnalyticsSink(() => {
      throw new Error("sdk down");
    });
    expect(() => analytics.trialActivated()).not.toThrow();
    setAnalyticsSink(restore);
  });
});

