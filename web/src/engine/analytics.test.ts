// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/ipc", () => import("../test/bridge"));

import { bridge } from "../test/bridge";
import {
  analytics,
  hashString,
  scrubText,
  setAnalyticsSink,
  watchCoreExitForAnalytics,
  type AnalyticsEvent,
} from "./analytics";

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
    expect(events[0].properties).toMatchObject({
      setting_name: "theme",
      setting_value: "light",
      app_version: "unknown",
    });
  });

  it.each([
    [() => analytics.connectionEnded(5, 1, 2, ""), "connection_ended", { disconnect_reason: "user_initiated" }],
    [() => analytics.connectionEnded(5, 1, 2, "health"), "connection_ended", { disconnect_reason: "health" }],
    [() => analytics.pageViewed("/"), "page_viewed", { page_name: "home" }],
    [() => analytics.pageViewed("/servers"), "page_viewed", { page_name: "servers" }],
    [() => analytics.subscriptionAdded(true), "subscription_added", { subscription_type: "nimbolane" }],
    [
      () =>
        analytics.connectionStarted({
          protocol: "vless",
          serverAddress: "abc",
          isOwnSubscription: false,
          tunMode: true,
          systemProxy: false,
        }),
      "connection_started",
      {
        protocol: "vless",
        server_address_hash: "17862",
        is_own_subscription: false,
        subscription_type: "external",
        tun_mode: true,
        system_proxy: false,
      },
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

describe("scrubbing", () => {
  it.each([
    [
      "a visited name in a core log line",
      "2026/12/16 10:00:00 [Info] accepted tcp:www.example.com:443 [proxy]",
      "2026/12/16 10:00:00 [Info] accepted tcp:<host>:443 [proxy]",
    ],
    ["IPv4 with a port", "dial tcp 203.0.113.7:8443: i/o timeout", "dial tcp <ip>:8443: i/o timeout"],
    [
      "loopback too",
      "SOCKS port 127.0.0.1:10808 is owned by another process",
      "SOCKS port <ip>:10808 is owned by another process",
    ],
    [
      "IPv6",
      "from [2001:db8::5]:53 and fe80::1 and 2001:0db8:0000:0000:0000:ff00:0042:8329",
      "from [<ip>]:53 and <ip> and <ip>",
    ],
    [
      "an address",
      "Failed to get user info: https://api.nimbolane.com/api/v1/account/me: status code 500",
      "Failed to get user info: <url> status code 500",
    ],
    ["a share link", "bad link vless://0b6c@edge.example.net:443?security=tls#My%20server", "bad link <url>"],
    [
      "a Windows user folder",
      "open C:\\Users\\Jane.Doe\\AppData\\Local\\Temp\\Nimbolane\\logs\\xray.log: denied",
      "open <home>\\AppData\\Local\\Temp\\Nimbolane\\logs\\xray.log: denied",
    ],
    ["a user folder with forward slashes", "c:/users/jane/x.txt", "<home>/x.txt"],
    ["a home folder here", "/home/jane/.config/x and /root/y", "<home>/.config/x and <home>/y"],
    ["punycode names", "lookup xn--e1afmkfd.xn--p1ai failed", "lookup <host> failed"],
    [
      "names in other scripts",
      "accepted tcp:пример.рф:443 and tcp:例子.中国:80 and udp:نمونه.ایران:53 [proxy]",
      "accepted tcp:<host>:443 and tcp:<host>:80 and udp:<host>:53 [proxy]",
    ],
    [
      "a destination without a dot",
      "[Warning] app/dispatcher: default route for tcp:intranet:8080 and udp:nas-🏠:53",
      "[Warning] app/dispatcher: default route for tcp:<host>:8080 and udp:<host>:53",
    ],
    [
      "a full HTTP path",
      "accepted http://news.example.com/2026/секрет?q=1 [http-in -> proxy]",
      "accepted <url> [http-in -> proxy]",
    ],
  ])("%s", (_name, text, scrubbed) => {
    expect(scrubText(text)).toBe(scrubbed);
  });

  it.each([
    ["times and versions", "12:34:56.789 v2ray 4.34.0 Nimbolane/1.0 WebKit/605.1.15"],
    ["the program's files", "xray.exe exited; see sing-box.log and xray-config.json, session.pids"],
    ["words and ports", "core crash loop: port 10808 refused (attempt 3/3)"],
    ["C++ names", "std::runtime_error in Connection::start"],
    ["sentences in other scripts", "Не удалось подключиться. Повторите попытку; 连接失败。"],
  ])("leaves %s alone", (_name, text) => {
    expect(scrubText(text)).toBe(text);
  });

  it("keeps addresses of the page's own origin, so stack traces still point into the program", () => {
    vi.stubGlobal("location", { origin: "app://localhost", href: "app://localhost/servers" });
    try {
      expect(scrubText("connect@app://localhost/assets/index-Ab12.js:3:14 via http://evil.example/x.js")).toBe(
        "connect@app://localhost/assets/index-Ab12.js:3:14 via <url>",
      );
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("reaches every text of every event, nested ones too", () => {
    analytics.connectionError("xray failed: dial 198.51.100.2:443", {
      core: "xray",
      core_log_tail: "accepted tcp:mail.example.org:993\naccepted udp:8.8.8.8:53",
      nested: { list: ["a.example.com", 5, null] },
    });
    analytics.captureException(new Error("Request to https://sub.example.com/k failed"), {
      context: "connection_failed",
    });
    expect(events[0].properties).toMatchObject({
      error_message: "xray failed: dial <ip>:443",
      core_log_tail: "accepted tcp:<host>:993\naccepted udp:<ip>:53",
      nested: { list: ["<host>", 5, null] },
    });
    expect(events[1].properties).toMatchObject({
      $exception_message: "Request to <url> failed",
      error_message: "Request to <url> failed",
    });
    expect(JSON.stringify(events)).not.toMatch(/example|198\.51|8\.8\.8\.8/);
  });
});

describe("core exits", () => {
  it.each([
    [{ core: "xray", exit_code: null, expected: false }, "terminated_external"],
    [{ core: "sing-box", exit_code: 1, expected: false }, "code_1_terminate_or_generic"],
    [{ core: "xray", exit_code: 0, expected: false }, "self_exit"],
    [{ core: "xray", exit_code: -9, expected: false }, "self_exit"],
  ])("an unexpected exit %j is reported as %s", async (payload, signature) => {
    bridge.reset();
    const stop = await watchCoreExitForAnalytics();
    bridge.emitEvent("core-exited", { ...payload, ts: 1 });
    stop();
    expect(
      events.map((e) => [e.event, e.properties.core, e.properties.exit_code, e.properties.kill_signature]),
    ).toEqual([["core_process_exit", payload.core, payload.exit_code, signature]]);
  });

  it("an expected exit sends nothing", async () => {
    bridge.reset();
    const stop = await watchCoreExitForAnalytics();
    bridge.emitEvent("core-exited", { core: "xray", exit_code: null, expected: true, ts: 1 });
    stop();
    expect(events).toEqual([]);
  });
});

describe("initAnalytics", () => {
  interface Recorded {
    inits: Array<[string, Record<string, unknown>]>;
    registered: Record<string, unknown>[];
    captured: Array<[string, Record<string, unknown>]>;
    people: unknown[];
    /** Every call the SDK took, in order. */
    calls: string[];
  }

  /** A fresh module over a recording SDK, with the build's key and address set. */
  async function fresh(version: () => unknown, key = "phc_" + "a".repeat(44)) {
    vi.resetModules();
    vi.stubEnv("VITE_ANALYTICS_KEY", key);
    vi.stubEnv("VITE_ANALYTICS_HOST", "http://127.0.0.1:18080/ingest");
    const ipc = (await import("../bridge/ipc")) as unknown as typeof import("../test/bridge");
    ipc.bridge.reset();
    ipc.bridge.on("plugin:app|version", version);
    const mod = await import("./analytics");
    const rec: Recorded = { inits: [], registered: [], captured: [], people: [], calls: [] };
    let loads = 0;
    const sdk = {
      init(key: string, options: Record<string, unknown>) {
        rec.inits.push([key, options]);
        (options.loaded as (s: typeof sdk) => void)(sdk);
      },
      register: (p: Record<string, unknown>) => void rec.registered.push(p),
      capture: (e: string, p: Record<string, unknown>) => void (rec.calls.push(e), rec.captured.push([e, p])),
      identify: (id: string, p: Record<string, unknown>) =>
        void (rec.calls.push("identify"), rec.people.push(["identify", id, p])),
      reset: () => void (rec.calls.push("reset"), rec.people.push(["reset"])),
    };
    mod.setAnalyticsSdkLoader(async () => {
      loads++;
      return sdk;
    });
    return { mod, rec, loads: () => loads, bridge: ipc.bridge };
  }

  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it("starts the SDK once with the program's options and registers the common properties", async () => {
    const { mod, rec, loads } = await fresh(() => "0.6.7");
    // A page view from before the start waits for the SDK.
    mod.analytics.pageViewed("/");
    await Promise.all([mod.initAnalytics(), mod.initAnalytics()]);
    await mod.initAnalytics();
    expect(loads()).toBe(1);
    expect(rec.inits).toHaveLength(1);
    const [key, options] = rec.inits[0];
    expect(key).toMatch(/^phc_[A-Za-z0-9]{44}$/);
    expect(options).toMatchObject({
      api_host: "http://127.0.0.1:18080/ingest",
      autocapture: false,
      capture_pageview: false,
      persistence: "localStorage",
      capture_dead_clicks: true,
    });
    expect(rec.registered).toEqual([{ app_version: "0.6.7", platform: "windows", app_name: "Nimbolane" }]);
    mod.analytics.feedbackSent(true);
    expect(rec.captured.map(([e, p]) => [e, p.page_name ?? p.has_attachment, p.app_version])).toEqual([
      ["page_viewed", "home", "0.6.7"],
      ["feedback_sent", true, "0.6.7"],
    ]);
    expect(rec.captured[1][1].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("keeps the version unknown when the shell cannot tell it", async () => {
    const { mod, rec } = await fresh(() => {
      throw "Command plugin:app|version not allowed by ACL";
    });
    await mod.initAnalytics();
    mod.analytics.trialActivated();
    expect(rec.registered[0].app_version).toBe("unknown");
    expect(rec.captured[0][1].app_version).toBe("unknown");
  });

  it("identifies and resets the person through the SDK; the scrub spares the e-mail", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    await mod.initAnalytics();
    mod.identifyUser("42", "jane@example.org", { subscription_plan: "basic" });
    mod.resetAnalyticsUser();
    expect(rec.people).toEqual([
      ["identify", "42", { email: "jane@example.org", subscription_plan: "basic" }],
      ["reset"],
    ]);
  });

  it("a sign-in before the SDK is up identifies the person before the queued events go out", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    mod.identifyUser("42", "jane@example.org", { subscription_plan: "basic" });
    mod.analytics.userLoggedIn();
    await mod.initAnalytics();
    expect(rec.people).toEqual([["identify", "42", { email: "jane@example.org", subscription_plan: "basic" }]]);
    expect(rec.calls).toEqual(["identify", "user_logged_in"]);
  });

  it("only the last change of person made before the start is applied", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    mod.identifyUser("42", "jane@example.org");
    mod.resetAnalyticsUser();
    await mod.initAnalytics();
    expect(rec.people).toEqual([["reset"]]);
  });

  it("sends each event as it happens, so that a reload or an exit loses none", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    await mod.initAnalytics();
    expect(rec.inits[0][1]).toMatchObject({ request_batching: false });
  });

  it("scrubs what the SDK itself is about to send", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    await mod.initAnalytics();
    const beforeSend = rec.inits[0][1].before_send as (e: unknown) => unknown;
    expect(
      beforeSend({
        event: "$dead_click",
        properties: { $current_url: "http://203.0.113.9/", $elements: [{ $el_text: "de-fra-1.example.net" }] },
        $set: { email: "jane@example.org", note: "10.0.0.1" },
      }),
    ).toEqual({
      event: "$dead_click",
      properties: { $current_url: "<url>", $elements: [{ $el_text: "<host>" }] },
      $set: { email: "jane@example.org", note: "<ip>" },
    });
  });

  it("reports uncaught errors and unhandled rejections, a plain-text reason as an error of that text", async () => {
    const { mod, rec } = await fresh(() => "1.0.0");
    await mod.initAnalytics();
    window.dispatchEvent(
      new ErrorEvent("error", {
        error: new TypeError("x is undefined"),
        message: "ignored",
        filename: "app://localhost/assets/index.js",
        lineno: 3,
        colno: 9,
      }),
    );
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    const rejection = Object.assign(new Event("unhandledrejection"), { reason: "tunnel went away" });
    window.dispatchEvent(rejection);
    const exceptions = rec.captured.filter(([e]) => e === "$exception").map(([, p]) => p);
    expect(exceptions).toHaveLength(3);
    expect(exceptions[0]).toMatchObject({
      $exception_type: "TypeError",
      $exception_message: "x is undefined",
      type: "uncaught_error",
      lineno: 3,
      colno: 9,
    });
    expect(exceptions[1]).toMatchObject({
      $exception_type: "Error",
      $exception_message: "Script error.",
      type: "uncaught_error",
    });
    expect(exceptions[2]).toMatchObject({
      $exception_type: "Error",
      $exception_message: "tunnel went away",
      type: "unhandled_rejection",
    });
    expect(exceptions[2]).not.toHaveProperty("timestamp");
  });

  it("a build without a key loads no SDK and still reports errors to nowhere without failing", async () => {
    const { mod, loads, rec } = await fresh(() => "1.0.0", "");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await mod.initAnalytics();
    expect(warn).toHaveBeenCalledWith("[Analytics] not started:", "no project key or ingestion address in this build");
    expect(loads()).toBe(0);
    expect(() => mod.analytics.appOpened()).not.toThrow();
    expect(rec.captured).toEqual([]);
  });
});
