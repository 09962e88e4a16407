// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { deferred, flush, freshEngine, rejects, sequence, type EngineOptions, useTestClock } from "../../test/engine";
import { server } from "../../test/fixtures";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

const CRASH = "xray process crashed";

/** Moves the clock to this many milliseconds after the test's start. */
const to = useTestClock();

/** Loads the engine and connects at time 0; the first check is then due at 8000. */
async function connectedEngine(options: EngineOptions = {}) {
  const e = freshEngine({ servers: [server({ id: "a", name: "Alpha" })], ...options });
  await e.s().connect();
  expect(e.s().status).toBe("connected");
  e.clearCalls();
  e.clearLogs();
  return e;
}

describe("the health loop", () => {
  it("checks 8 s after connecting, then every 3 s, with the settings of its start, and probes after each sound answer", async () => {
    const e = await connectedEngine({ settings: { tunMode: false, socksPort: 2080, httpPort: 2081 } });
    e.settingsStore.setState({ socksPort: 1, httpPort: 2, tunMode: true });
    await to(7999);
    expect(e.count("check_connection_health")).toBe(0);
    await to(8000);
    expect(e.argsOf("check_connection_health")).toEqual([{ tunMode: false, tunInterfaceName: null, socksPort: 2080 }]);
    expect(e.argsOf("probe_tunnel")).toEqual([{ httpPort: 2081, tunMode: false }]);
    await to(14000);
    expect(e.count("check_connection_health")).toBe(3);
    expect(e.count("probe_tunnel")).toBe(3);
  });

  it("passes the tunnel interface name of the connection it watches", async () => {
    const e = await connectedEngine({ settings: { tunMode: true } });
    const name = e.singbox.currentTunInterfaceName();
    expect(name).toMatch(/^tun/);
    await to(8000);
    expect(e.argsOf("check_connection_health")).toEqual([{ tunMode: true, tunInterfaceName: name, socksPort: 10808 }]);
  });

  it("starts a check on time while the previous one has not answered, but never a second probe", async () => {
    const e = await connectedEngine();
    const slow = deferred<string>();
    e.on(
      "check_connection_health",
      sequence(() => slow.promise, "ok"),
    );
    const probe = deferred<string>();
    e.on("probe_tunnel", () => probe.promise);
    await to(11000);
    expect(e.count("check_connection_health")).toBe(2);
    expect(e.count("probe_tunnel")).toBe(1);
    slow.resolve("ok");
    await to(14000);
    expect(e.count("probe_tunnel")).toBe(1);
    probe.resolve("ok");
    await to(17000);
    expect(e.count("probe_tunnel")).toBe(2);
  });

  it("writes a rejected check to the console and goes on", async () => {
    const e = await connectedEngine();
    e.on("check_connection_health", sequence(rejects("bridge busy"), "ok"));
    await to(11000);
    expect(e.consoleLines()).toContain("[HealthCheck] Error: bridge busy");
    expect(e.count("check_connection_health")).toBe(2);
    expect(e.count("stop_core")).toBe(0);
  });

  it("stops with a disconnect, including the delay before the first check", async () => {
    const e = await connectedEngine();
    await to(5000);
    await e.s().disconnect();
    await to(30000);
    expect(e.count("check_connection_health")).toBe(0);
  });

  it("does nothing with an answer that arrives after a disconnect", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    const late = deferred<string>();
    e.on("check_connection_health", () => late.promise);
    await to(8000);
    await e.s().disconnect();
    e.clearCalls();
    late.resolve(CRASH);
    await flush();
    expect(e.calls).toEqual([]);
  });
});

describe("failed checks", () => {
  it("engages the kill switch for a single failure and lifts it once health returns", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    e.on("check_connection_health", sequence(CRASH, "ok"));
    await to(8000);
    expect(e.count("enable_kill_switch")).toBe(1);
    expect(e.logs()).toEqual([["info", `Kill switch engaged (${CRASH})`]]);
    expect(e.consoleLines()).toContain(`[HealthCheck] transient failure 1/2: ${CRASH}`);
    expect(e.count("probe_tunnel")).toBe(0);

    await to(17000);
    expect(e.count("disable_kill_switch")).toBe(1);
    expect(e.logs()).toEqual([
      ["info", `Kill switch engaged (${CRASH})`],
      ["info", "Kill switch lifted (health recovered)"],
    ]);
    expect(e.count("stop_core")).toBe(0);
    expect(e.count("enable_kill_switch")).toBe(1);
  });

  it("never drops a connection that carries traffic for a port that answered too late, and does once nothing moves", async () => {
    const e = await connectedEngine();
    const text = "xray SOCKS port 10808 not responding";
    let total = 0;
    let moving = true;
    e.on("get_xray_stats", () => {
      if (moving) total += 1000;
      return [total, total];
    });
    // Each check's attempts take their time, as they do when the port does not answer.
    e.on("check_connection_health", () => new Promise<string>((resolve) => setTimeout(() => resolve(text), 2500)));
    await to(40000);
    expect(e.count("stop_core")).toBe(0);
    expect(e.consoleLines()).toContain(`[HealthCheck] ${text}, but the connection carries traffic: not a failure`);
    expect(e.logs()).toEqual([]);

    moving = false;
    await to(60000);
    expect(e.count("stop_core")).toBeGreaterThan(0);
    expect(e.messages()).toContain(`Connection lost: ${text} - reconnecting... (attempt 1/3)`);
  });

  it("reads the core's totals anew after a port that answered too late, since the check held the poll's answers meanwhile", async () => {
    const e = await connectedEngine();
    const text = "xray SOCKS port 10808 not responding";
    let total = 0;
    let checking = false;
    let held: Array<() => void> = [];
    e.on("get_xray_stats", () => {
      total += 1000;
      const value = [total, total];
      if (!checking) return value;
      // Answered only after the check, as the thread that answers calls was held by it.
      return new Promise((resolve) => held.push(() => resolve(value)));
    });
    e.on("check_connection_health", () => {
      checking = true;
      return new Promise<string>((resolve) =>
        setTimeout(() => {
          checking = false;
          const replies = held;
          held = [];
          setTimeout(() => replies.forEach((r) => r()), 50);
          resolve(text);
        }, 2500),
      );
    });
    await to(40000);
    expect(e.count("stop_core")).toBe(0);
    expect(e.count("enable_kill_switch")).toBe(0);
    expect(e.consoleLines()).toContain(`[HealthCheck] ${text}, but the connection carries traffic: not a failure`);
  });

  it("with the kill switch off, reconnects 2 s after the second failure in a row without touching the firewall", async () => {
    const e = await connectedEngine();
    const text = "xray SOCKS port 10808 not responding";
    e.on("check_connection_health", sequence(text, text, "ok"));
    e.on("read_core_log", () => "x".repeat(500) + "y".repeat(1000));
    await to(11000);

    expect(e.argsOf("read_core_log")).toEqual([{ core: "xray" }]);
    expect(e.logs()).toEqual([["error", `Connection lost: ${text} - reconnecting... (attempt 1/3)`]]);
    expect(e.eventsNamed("connection_error")).toEqual([
      expect.objectContaining({
        error_message: text,
        core: "xray",
        reconnect_attempt: 1,
        tun_mode: false,
        core_log_tail: "y".repeat(1000),
      }),
    ]);
    expect(e.names().slice(-2)).toEqual(["stop_core", "disable_system_proxy"]);

    await to(12999);
    expect(e.count("write_config")).toBe(0);
    await to(13000);
    expect(e.count("write_config")).toBe(1);
    expect(e.count("start_core")).toBe(1);
    // The connect sends its usual lift; the loop itself never engaged anything.
    expect(e.count("disable_kill_switch")).toBe(1);
    expect(e.count("enable_kill_switch")).toBe(0);
    expect(e.s()).toMatchObject({ status: "connected", error: null });
    expect(e.messages()).toContain("Reconnected successfully");
    expect(e.statuses.slice(-3)).toEqual(["disconnected", "connecting", "connected"]);
  });

  it("sends the kill switch on every failure but logs it once, and a reconnect forgets it", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    e.on("check_connection_health", sequence(CRASH, CRASH, "ok"));
    await to(13000);
    expect(e.count("enable_kill_switch")).toBe(3);
    expect(e.messages().filter((m) => m.startsWith("Kill switch engaged"))).toEqual([`Kill switch engaged (${CRASH})`]);
    expect(e.s().status).toBe("connected");
    await to(30000);
    // Only the connect's own lift: the flag went with the successful connect.
    expect(e.count("disable_kill_switch")).toBe(1);
    expect(e.messages()).not.toContain("Kill switch lifted (health recovered)");
  });

  it.each([
    ["sing-box process crashed", "sing-box"],
    ["TUN interface removed", "xray"],
    [CRASH, "xray"],
  ])("reads the log of the core that %s names", async (text, core) => {
    const e = await connectedEngine();
    e.on("check_connection_health", () => text);
    await to(11000);
    expect(e.argsOf("read_core_log")).toEqual([{ core }]);
    expect(e.eventsNamed("connection_error")[0]).toMatchObject({ core });
  });

  it("goes on without the log when it cannot be read", async () => {
    const e = await connectedEngine();
    e.on("check_connection_health", sequence(CRASH, CRASH, "ok"));
    e.on("read_core_log", rejects("file missing"));
    await to(13000);
    expect(e.eventsNamed("connection_error")[0]).toMatchObject({ core_log_tail: "<no log: file missing>" });
    expect(e.s().status).toBe("connected");
  });

  it("connects nothing when the user disconnects during the pause", async () => {
    const e = await connectedEngine();
    e.on("check_connection_health", () => CRASH);
    await to(12000);
    await e.s().disconnect();
    await to(20000);
    expect(e.count("write_config")).toBe(0);
    expect(e.s().status).toBe("disconnected");
    expect(e.messages()).not.toContain("Reconnected successfully");
  });

  it("leaves the connect's error when the reconnect fails, and stops acting", async () => {
    const e = await connectedEngine();
    e.on("check_connection_health", () => CRASH);
    e.on("start_core", rejects("Xray exited during start"));
    await to(13000);
    expect(e.s()).toMatchObject({ status: "error", error: "Xray exited during start" });
    expect(e.messages()).not.toContain("Reconnected successfully");
    const checks = e.count("check_connection_health");
    await to(40000);
    expect(e.count("check_connection_health")).toBe(checks);
  });

  describe("consecutive reconnects", () => {
    const crashLoop = async (options: EngineOptions, coreLog: string) => {
      const e = await connectedEngine(options);
      e.on("check_connection_health", () => CRASH);
      e.on("read_core_log", () => coreLog);
      // Failures at 8 and 11 s reconnect at 13 s; that run fails at 21 and 24 s
      // and reconnects at 26 s; the third run's failures at 34 and 37 s give up.
      await to(37000);
      return e;
    };

    it("count up across the runs and give up at the third attempt", async () => {
      const coreLog = "a".repeat(100) + "b".repeat(2000);
      const e = await crashLoop({ settings: { killSwitch: true } }, coreLog);
      const giveUp = `Connection failed: ${CRASH} after 3 attempts`;

      expect(e.logs().filter(([level]) => level === "error")).toEqual([
        ["error", `Connection lost: ${CRASH} - reconnecting... (attempt 1/3)`],
        ["error", `Connection lost: ${CRASH} - reconnecting... (attempt 2/3)`],
        ["error", `Connection lost: ${CRASH} - reconnecting... (attempt 3/3)`],
        ["error", giveUp],
        ["error", `xray output:\n${coreLog}`],
      ]);
      expect(e.eventsNamed("connection_error").map((p) => p.reconnect_attempt)).toEqual([1, 2, 3]);
      expect(e.eventsNamed("$exception")).toEqual([
        expect.objectContaining({
          error_message: `core crash loop: ${CRASH}`,
          context: "health_check_crash_loop",
          core: "xray",
          reconnect_attempts: 3,
          core_log_tail: "b".repeat(2000),
        }),
      ]);
      expect(e.s()).toMatchObject({ status: "error", error: giveUp });
      expect(e.argsOf("update_tray").at(-1)).toEqual({
        isConnected: false,
        serverName: null,
        uploadSpeed: null,
        downloadSpeed: null,
      });
      expect(e.count("start_core")).toBe(2);
      expect(e.singbox.currentTunInterfaceName()).toBeNull();

      // The last stop comes from the give-up; the kill switch stays engaged.
      const afterGiveUp = e.names().slice(e.names().lastIndexOf("read_core_log"));
      expect(afterGiveUp).toContain("stop_core");
      expect(afterGiveUp).toContain("disable_system_proxy");
      expect(afterGiveUp).not.toContain("disable_kill_switch");

      e.clearCalls();
      await to(60000);
      expect(e.count("check_connection_health")).toBe(0);
      expect(e.count("get_xray_stats")).toBe(0);
    });

    it("leave a disconnect made while the give-up engages the kill switch as it is", async () => {
      const e = await connectedEngine({ settings: { killSwitch: true } });
      e.on("check_connection_health", () => CRASH);
      await to(36000);
      const engaging = deferred();
      e.on("enable_kill_switch", () => engaging.promise);
      await to(37000);
      await e.s().disconnect();
      engaging.resolve(null);
      await to(60000);

      expect(e.s()).toMatchObject({ status: "disconnected", error: null });
      expect(e.messages().filter((m) => m.includes("attempt 3/3") || m.includes("after 3 attempts"))).toEqual([]);
      expect(e.eventsNamed("$exception")).toEqual([]);
    });

    it.each(["stop_core", "disable_system_proxy"] as const)(
      "leave a disconnect made while the give-up awaits %s as it is",
      async (cmd) => {
        const e = await connectedEngine({ settings: { killSwitch: true } });
        e.on("check_connection_health", () => CRASH);
        await to(36000);
        const held = deferred();
        e.on(cmd, () => held.promise);
        await to(37000);
        expect(e.messages()).toContain(`Connection failed: ${CRASH} after 3 attempts`);
        const disconnecting = e.s().disconnect();
        await flush();
        held.resolve(null);
        await disconnecting;
        await to(60000);

        expect(e.s()).toMatchObject({ status: "disconnected", error: null });
        expect(e.statuses.at(-1)).toBe("disconnected");
        expect(e.argsOf("update_tray").at(-1)).toMatchObject({ isConnected: false });
      },
    );

    it("write no core output line for an empty log", async () => {
      const e = await crashLoop({}, "");
      expect(e.messages().filter((m) => m.includes("output:"))).toEqual([]);
      expect(e.s().status).toBe("error");
    });

    it("start again from 1 after a sound answer", async () => {
      const e = await connectedEngine();
      e.on("check_connection_health", sequence(CRASH, CRASH, "ok", CRASH, CRASH, "ok"));
      await to(29000);
      expect(e.messages().filter((m) => m.startsWith("Connection lost"))).toEqual([
        `Connection lost: ${CRASH} - reconnecting... (attempt 1/3)`,
        `Connection lost: ${CRASH} - reconnecting... (attempt 1/3)`,
      ]);
      expect(e.s().status).toBe("connected");
    });

    it("start again from 1 when the user connects after a failed reconnect", async () => {
      const e = await connectedEngine();
      e.on("check_connection_health", () => CRASH);
      e.on("start_core", sequence(rejects("core failed"), null));
      await to(13000);
      expect(e.s().status).toBe("error");
      await e.s().connect();
      await to(13000 + 11000);
      expect(e.messages().filter((m) => m.startsWith("Connection lost"))).toEqual([
        `Connection lost: ${CRASH} - reconnecting... (attempt 1/3)`,
        `Connection lost: ${CRASH} - reconnecting... (attempt 1/3)`,
      ]);
    });
  });
});

describe("the tunnel probe", () => {
  it("reports an offline spell once and starts nothing", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", sequence("offline", "offline", "offline", "ok", "offline"));
    await to(20000);
    expect(e.logs()).toEqual([
      ["warning", "Network appears offline; waiting for it to return"],
      ["warning", "Network appears offline; waiting for it to return"],
    ]);
    expect(e.count("probe_tunnel")).toBe(5);
    expect(e.count("stop_core")).toBe(0);
  });

  it("writes a rejected probe to the console only", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", sequence(rejects("probe task failed"), "ok"));
    await to(11000);
    expect(e.consoleLines()).toContain("[HealthCheck] Probe error: probe task failed");
    expect(e.count("probe_tunnel")).toBe(2);
    expect(e.logs()).toEqual([]);
  });

  it("does not count an offline answer between stalls", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", sequence("stalled", "offline", "stalled", "ok"));
    await to(20000);
    expect(e.count("stop_core")).toBe(0);
  });

  it("reconnects a stalled tunnel after two stalls, and again only 20 s after the last such reconnect began", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    e.on("probe_tunnel", () => "stalled");
    await to(8000);
    expect(e.consoleLines()).toContain("[HealthCheck] stalled probe 1/2");
    expect(e.count("stop_core")).toBe(0);

    await to(11000);
    expect(e.logs()).toEqual([
      ["warning", "Tunnel stalled (core alive, no data) - reconnecting..."],
      ["info", "Kill switch engaged (tunnel stalled)"],
    ]);
    expect(e.eventsNamed("connection_error")).toEqual([
      expect.objectContaining({ error_message: "tunnel stalled", tun_mode: false }),
    ]);
    expect(e.names().slice(-3)).toEqual(["enable_kill_switch", "stop_core", "disable_system_proxy"]);

    await to(13000);
    expect(e.s().status).toBe("connected");
    expect(e.messages()).toContain("Reconnected after stall");

    // The new run probes at 21, 24, 27 and 30 s: all within 20 s of 11 s.
    await to(30000);
    expect(e.count("stop_core")).toBe(1);
    expect(e.consoleLines()).toContain("[HealthCheck] stalled probe 4/2");
    await to(33000);
    expect(e.count("stop_core")).toBe(2);
  });

  it("tries the stall reconnect three times, 3 s apart, then leaves the last error", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", () => "stalled");
    e.on("start_core", rejects("no core"));
    await to(13000);
    expect(e.count("start_core")).toBe(1);
    await to(15999);
    expect(e.count("start_core")).toBe(1);
    await to(19000);
    expect(e.count("start_core")).toBe(3);
    await to(40000);
    expect(e.count("start_core")).toBe(3);
    expect(e.messages().filter((m) => m.startsWith("Reconnect after stall failed"))).toEqual([
      "Reconnect after stall failed (attempt 1/3)",
      "Reconnect after stall failed (attempt 2/3)",
      "Reconnect after stall failed (attempt 3/3)",
    ]);
    expect(e.s()).toMatchObject({ status: "error", error: "no core" });
    expect(e.messages()).not.toContain("Reconnected after stall");
  });

  // The poll of the lost connection would go on telling the tray "connected"
  // and asking a core that is not there, once a second.
  it.each([
    ["a failed check", "check_connection_health", CRASH],
    ["a stalled tunnel", "probe_tunnel", "stalled"],
  ] as const)("stops the traffic poll when the reconnect after %s fails", async (_, cmd, answer) => {
    const e = await connectedEngine();
    e.on(cmd, () => answer);
    e.on("start_core", rejects("no core"));
    await to(30000);
    expect(e.s()).toMatchObject({ status: "error", error: "no core" });

    e.clearCalls();
    await to(40000);
    expect(e.count("get_xray_stats")).toBe(0);
    expect(e.argsOf("update_tray").filter((a) => a.isConnected)).toEqual([]);
  });

  it("stops the stall reconnect when the user disconnects between attempts", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", () => "stalled");
    e.on("start_core", rejects("no core"));
    await to(14000);
    await e.s().disconnect();
    await to(40000);
    expect(e.count("start_core")).toBe(1);
    expect(e.s().status).toBe("disconnected");
  });
});

describe("the kill switch helpers", () => {
  it("engage nothing while the setting is off", async () => {
    const e = freshEngine();
    await e.engageKillSwitch("test");
    expect(e.calls).toEqual([]);
  });

  it("send the command on every engage, log it once, and lift once", async () => {
    const e = freshEngine({ settings: { killSwitch: true } });
    await e.engageKillSwitch("one");
    await e.engageKillSwitch("two");
    await Promise.all([e.liftKillSwitch("back"), e.liftKillSwitch("back")]);
    await e.liftKillSwitch("again");
    expect(e.names()).toEqual(["enable_kill_switch", "enable_kill_switch", "disable_kill_switch"]);
    expect(e.logs()).toEqual([
      ["info", "Kill switch engaged (one)"],
      ["info", "Kill switch lifted (back)"],
    ]);
  });

  it("log failures and forget the flag even when lifting failed", async () => {
    const e = freshEngine({ settings: { killSwitch: true } });
    e.on("enable_kill_switch", sequence(rejects("netsh failed"), null));
    await e.engageKillSwitch("first");
    await e.liftKillSwitch("nothing engaged");
    await e.engageKillSwitch("second");
    e.on("disable_kill_switch", rejects("rules stuck"));
    await e.liftKillSwitch("done");
    await e.liftKillSwitch("done again");
    expect(e.logs()).toEqual([
      ["error", "Kill switch failed (first): netsh failed"],
      ["info", "Kill switch engaged (second)"],
      ["warning", "Kill switch lift failed (done): rules stuck"],
    ]);
    expect(e.count("disable_kill_switch")).toBe(1);
  });
});

describe("watchCoreExitForKillSwitch", () => {
  it.each([
    ["connected", false, true],
    ["connecting", false, true],
    ["disconnecting", false, false],
    ["disconnected", false, false],
    ["error", false, false],
    ["connected", true, false],
  ] as const)("with status %s and expected %s engages: %s", async (status, expected, engages) => {
    const e = freshEngine({ settings: { killSwitch: true } });
    await e.watchCoreExitForKillSwitch();
    e.store.setState({ status });
    e.emit("core-exited", { core: "sing-box", exit_code: null, expected });
    await flush();
    expect(e.count("enable_kill_switch")).toBe(engages ? 1 : 0);
    expect(e.logs()).toEqual(engages ? [["info", "Kill switch engaged (sing-box died)"]] : []);
  });

  it("leaves the reconnect to the health loop", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    await e.watchCoreExitForKillSwitch();
    e.emit("core-exited", { core: "xray", exit_code: 1, expected: false });
    await to(7000);
    expect(e.names().filter((n) => n !== "get_xray_stats" && n !== "update_tray")).toEqual(["enable_kill_switch"]);
    expect(e.s().status).toBe("connected");
  });
});
