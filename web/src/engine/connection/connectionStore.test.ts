// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import {
  advance,
  deferred,
  flush,
  freshEngine,
  rejects,
  sequence,
  type Engine,
  TEST_NOW,
  useTestClock,
} from "../../test/engine";
import { group, rawProfile, server } from "../../test/fixtures";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

const NOW = TEST_NOW;
const USER = "__nimbolane_user__";

useTestClock();

const a = server({ id: "a", name: "Alpha", protocol: "trojan", password: "pw", subscriptionId: USER });
const b = server({ id: "b", name: "Beta" });

async function connected(e: Engine) {
  await e.s().connect();
  expect(e.s().status).toBe("connected");
  e.clearCalls();
}

describe("connect", () => {
  it("writes the configuration, starts the cores, sets the proxy and the tray, then reports", async () => {
    const e = freshEngine({ servers: [a, b] });
    const { hashString } = await import("../analytics");
    await e.s().connect();

    expect(e.statuses).toEqual(["connecting", "connected"]);
    expect(e.s().error).toBeNull();
    expect(e.names()).toEqual([
      "write_config",
      "start_core",
      "enable_system_proxy",
      "disable_kill_switch",
      "update_tray",
      "get_xray_stats",
      // The first sample is taken at once and refreshes the tray again.
      "update_tray",
    ]);
    const [write] = e.argsOf("write_config");
    expect(write.coreType).toBe("xray");
    const config = JSON.parse(String(write.config));
    expect(config.outbounds[0]).toMatchObject({ protocol: "trojan", tag: "proxy" });
    expect(config.inbounds.map((i: { port: number }) => i.port)).toEqual([10808, 10809, 10818]);
    expect(e.argsOf("start_core")).toEqual([{ tunMode: false, socksPort: 10808, tunInterfaceName: null }]);
    expect(e.argsOf("enable_system_proxy")).toEqual([{ port: 10809 }]);
    expect(e.argsOf("update_tray")[0]).toEqual({
      isConnected: true,
      serverName: "Alpha",
      uploadSpeed: "0 B/s",
      downloadSpeed: "0 B/s",
    });
    expect(e.argsOf("get_xray_stats")).toEqual([{ apiPort: 10818 }]);

    expect(e.logs()).toEqual([
      ["info", "Connecting to Alpha..."],
      ["info", "Connection stage config generation/write: 0 ms"],
      ["info", "Connected to Alpha"],
    ]);
    expect(e.eventsNamed("connection_started")).toEqual([
      expect.objectContaining({
        protocol: "trojan",
        server_address_hash: hashString("a.example"),
        is_own_subscription: true,
        subscription_type: "nimbolane",
        tun_mode: false,
        system_proxy: true,
      }),
    ]);
    expect(e.serversStore.getState().servers.find((s) => s.id === "a")?.lastConnected).toBe(NOW);
  });

  it("leaves the system proxy alone when its setting is off", async () => {
    const e = freshEngine({ servers: [a], settings: { systemProxy: false } });
    await e.s().connect();
    expect(e.s().status).toBe("connected");
    expect(e.count("enable_system_proxy")).toBe(0);
  });

  it("in tunnel mode checks the rights, writes both configurations and names the interface it wrote", async () => {
    const e = freshEngine({ servers: [a], settings: { tunMode: true } });
    await e.s().connect();

    expect(e.names().slice(0, 4)).toEqual(["check_admin_privileges", "write_config", "write_config", "start_core"]);
    const singbox = e.argsOf("write_config")[1];
    expect(singbox.coreType).toBe("singbox");
    const config = JSON.parse(String(singbox.config));
    const name = config.inbounds[0].interface_name;
    expect(name).toMatch(/^tun/);
    expect(config.outbounds[0]).toMatchObject({ type: "socks", server_port: 10808 });
    expect(config.route.rules).toContainEqual({ domain: ["a.example"], action: "route", outbound: "direct" });
    expect(e.argsOf("start_core")).toEqual([{ tunMode: true, socksPort: 10808, tunInterfaceName: name }]);
    // The tunnel carries everything; the system proxy would only get in its way.
    expect(e.count("enable_system_proxy")).toBe(0);
    expect(e.eventsNamed("connection_started")[0]).toMatchObject({ tun_mode: true });
  });

  it("carries on when the rights cannot be checked", async () => {
    const e = freshEngine({ servers: [a], settings: { tunMode: true } });
    e.on("check_admin_privileges", rejects("token query failed"));
    await e.s().connect();
    expect(e.s().status).toBe("connected");
    expect(e.logs()[0]).toEqual(["error", "Failed to check admin privileges: token query failed"]);
  });

  it("connects a group with all its members and a bypass rule for each", async () => {
    const g = group({ id: "g", memberIds: ["a", "gone", "b"], name: "Europe" });
    const e = freshEngine({ servers: [a, b], groups: [g], activeServerId: "g", settings: { tunMode: true } });
    await e.s().connect();

    expect(e.s().status).toBe("connected");
    expect(e.logs()[0]).toEqual(["info", "Connecting to Europe (2 nodes)..."]);
    const [xray, singbox] = e.argsOf("write_config").map((w) => JSON.parse(String(w.config)));
    expect(xray.outbounds.slice(0, 2).map((o: { tag: string }) => o.tag)).toEqual(["bal-0", "bal-1"]);
    expect(singbox.route.rules).toContainEqual({
      domain: ["a.example", "b.example"],
      action: "route",
      outbound: "direct",
    });
    expect(e.eventsNamed("connection_started")[0]).toMatchObject({ protocol: "trojan", is_own_subscription: true });
    expect(e.serversStore.getState().groups[0].lastConnected).toBe(NOW);
    expect(e.argsOf("update_tray")[0]).toMatchObject({ serverName: "Europe" });
  });

  it("connects a provider's complete configuration on our ports", async () => {
    const p = rawProfile({ id: "p", name: "", subscriptionId: "other" });
    const e = freshEngine({ rawProfiles: [p], activeServerId: "p", settings: { tunMode: true } });
    await e.s().connect();

    expect(e.s().status).toBe("connected");
    // A raw profile's own name is shown as it is, even when empty.
    expect(e.logs()[0]).toEqual(["info", "Connecting to  (provider config)..."]);
    const [xray, singbox] = e.argsOf("write_config").map((w) => JSON.parse(String(w.config)));
    expect(xray.inbounds[0]).toMatchObject({ protocol: "socks", port: 10808, listen: "127.0.0.1" });
    expect(singbox.route.rules).toContainEqual({ domain: ["raw.example"], action: "route", outbound: "direct" });
    expect(e.eventsNamed("connection_started")[0]).toMatchObject({ protocol: "vless", is_own_subscription: false });
    expect(e.serversStore.getState().rawProfiles[0].lastConnected).toBe(NOW);
  });

  it.each([
    ["with its primary address", "raw.example"],
    ["without one", undefined],
  ])("hashes a raw profile's address %s", async (_label, primaryAddress) => {
    const e = freshEngine({ rawProfiles: [rawProfile({ id: "p", primaryAddress })], activeServerId: "p" });
    const { hashString } = await import("../analytics");
    await e.s().connect();
    expect(e.eventsNamed("connection_started")[0].server_address_hash).toBe(hashString(primaryAddress ?? "raw"));
  });

  describe("ends in error before connecting", () => {
    it.each([
      ["nothing is selected", { servers: [a], activeServerId: null }, "No server selected", "No server selected"],
      [
        "the group lost all its members",
        { servers: [a], groups: [group({ id: "g", memberIds: ["gone"], name: "Old" })], activeServerId: "g" },
        "Group has no members",
        'Group "Old" has no valid members',
      ],
    ])("when %s, without calling the back end", async (_label, options, error, line) => {
      const e = freshEngine(options);
      await e.s().connect();
      expect(e.s()).toMatchObject({ status: "error", error });
      expect(e.statuses).toEqual(["error"]);
      expect(e.logs()).toEqual([["error", line]]);
      expect(e.calls).toEqual([]);
    });

    it("asks for a restart in tunnel mode without administrator rights and writes nothing", async () => {
      const e = freshEngine({ servers: [a], settings: { tunMode: true } });
      e.on("check_admin_privileges", () => false);
      await e.s().connect();
      expect(e.s()).toMatchObject({ status: "error", error: "NEED_ADMIN" });
      expect(e.statuses).toEqual(["error"]);
      expect(e.names()).toEqual(["check_admin_privileges"]);
      expect(e.logs()).toEqual([["warning", "TUN mode requires admin privileges. Requesting elevation..."]]);
    });
  });

  describe("a failure on the way", () => {
    it.each([
      ["write_config", "Failed to write config: disk full"],
      ["start_core", "Xray exited during start: failed to listen on 10808"],
      ["enable_system_proxy", "Failed to set proxy"],
    ] as const)("at %s leaves the back end's text, a disconnected tray, and the cores stopped", async (cmd, text) => {
      const e = freshEngine({ servers: [a] });
      e.on(cmd, rejects(text));
      await e.s().connect();

      expect(e.s()).toMatchObject({ status: "error", error: text });
      expect(e.statuses).toEqual(["connecting", "error"]);
      expect(e.logs().at(-1)).toEqual(["error", `Connection failed: ${text}`]);
      expect(e.names().slice(e.names().indexOf(cmd) + 1)).toEqual(["update_tray", "stop_core", "disable_system_proxy"]);
      expect(e.argsOf("update_tray")).toEqual([
        { isConnected: false, serverName: null, uploadSpeed: null, downloadSpeed: null },
      ]);
      expect(e.eventsNamed("connection_error")).toEqual([
        expect.objectContaining({ error_message: text, server_protocol: "trojan", tun_mode: false }),
      ]);
      // A command's failure text is not a bug of ours.
      expect(e.eventNames()).not.toContain("$exception");
      expect(e.eventNames()).not.toContain("connection_started");
      // Nothing is polled or watched for a connection that never came up.
      await advance(10000);
      expect(e.count("get_xray_stats")).toBe(0);
      expect(e.count("check_connection_health")).toBe(0);
    });

    it("forgets the tunnel interface name it had chosen", async () => {
      const e = freshEngine({ servers: [a], settings: { tunMode: true } });
      e.on("start_core", rejects("sing-box did not bring up the interface"));
      await e.s().connect();
      expect(e.singbox.currentTunInterfaceName()).toBeNull();
    });

    it("reports a thrown error as an exception too", async () => {
      const p = rawProfile({ id: "p", rawConfig: "[1, 2]" });
      const e = freshEngine({ rawProfiles: [p], activeServerId: "p" });
      await e.s().connect();

      expect(e.s()).toMatchObject({ status: "error", error: "Configuration is not a JSON object" });
      expect(e.count("write_config")).toBe(0);
      expect(e.eventsNamed("connection_error")[0]).toMatchObject({ server_protocol: "raw" });
      expect(e.eventsNamed("$exception")).toEqual([
        expect.objectContaining({ error_message: "Configuration is not a JSON object", context: "connection_failed" }),
      ]);
      expect(e.names()).toEqual(["update_tray", "stop_core", "disable_system_proxy"]);
    });

    it("ignores a failing clean-up and still ends in the connect's own error", async () => {
      const e = freshEngine({ servers: [a] });
      e.on("start_core", rejects("port in use"));
      e.on("stop_core", rejects("no core"));
      e.on("disable_system_proxy", rejects("registry locked"));
      await e.s().connect();
      expect(e.s()).toMatchObject({ status: "error", error: "port in use" });
      expect(e.count("disable_system_proxy")).toBe(1);
    });

    it("starts afresh on the next connect", async () => {
      const e = freshEngine({ servers: [a] });
      e.on("start_core", sequence(rejects("busy"), null));
      await e.s().connect();
      expect(e.s().status).toBe("error");
      await e.s().connect();
      expect(e.s()).toMatchObject({ status: "connected", error: null });
    });
  });

  it("only warns when the kill switch cannot be lifted", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("disable_kill_switch", rejects("netsh failed"));
    await e.s().connect();
    expect(e.s().status).toBe("connected");
    expect(e.logs()).toContainEqual(["warning", "disable_kill_switch on reconnect failed: netsh failed"]);
  });
});

describe("the operation chain", () => {
  it("runs a second connect pressed at once as nothing", async () => {
    const e = freshEngine({ servers: [a] });
    const start = deferred();
    e.on("start_core", () => start.promise);
    const first = e.s().connect();
    const second = e.s().connect();
    await flush();
    expect(e.s().status).toBe("connecting");
    start.resolve(null);
    await Promise.all([first, second]);

    expect(e.count("start_core")).toBe(1);
    expect(e.count("write_config")).toBe(1);
    expect(e.statuses).toEqual(["connecting", "connected"]);
  });

  it("lets a disconnect win over a connect whose body has not started", async () => {
    const e = freshEngine({ servers: [a] });
    const c = e.s().connect();
    const d = e.s().disconnect();
    await Promise.all([c, d]);

    expect(e.count("write_config")).toBe(0);
    expect(e.count("start_core")).toBe(0);
    expect(e.names()).toEqual(["update_tray", "stop_core", "disable_system_proxy", "disable_kill_switch"]);
    expect(e.s().status).toBe("disconnected");
  });

  it("runs a disconnect only after the connect under way has settled, and drops the connect queued behind it", async () => {
    const e = freshEngine({ servers: [a] });
    const start = deferred();
    e.on("start_core", () => start.promise);
    const first = e.s().connect();
    await flush();
    const queued = e.s().connect();
    const d = e.s().disconnect();
    await flush();
    expect(e.count("stop_core")).toBe(0);

    start.resolve(null);
    await Promise.all([first, queued, d]);
    expect(e.names().filter((n) => n === "start_core" || n === "stop_core")).toEqual(["start_core", "stop_core"]);
    expect(e.statuses).toEqual(["connecting", "connected", "disconnecting", "disconnected"]);
    // The connect that finished before the disconnect body had started its
    // watchers; the disconnect stopped them.
    await advance(20000);
    expect(e.count("check_connection_health")).toBe(0);
  });

  it("keeps going after a body that failed or threw", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("start_core", rejects("boom"));
    await e.s().connect();
    expect(e.s().status).toBe("error");

    const lookup = e.serversStore.getState().getActiveTarget;
    e.serversStore.setState({
      getActiveTarget: () => {
        throw new Error("store damaged");
      },
    });
    await expect(e.s().connect()).rejects.toThrow("store damaged");
    e.serversStore.setState({ getActiveTarget: lookup });
    await e.s().disconnect();
    expect(e.s().status).toBe("disconnected");
    e.on("start_core", () => null);
    await e.s().connect();
    expect(e.s().status).toBe("connected");
  });
});

describe("disconnect", () => {
  it("tears everything down and reports how long the connection lasted", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", sequence([0, 0], [1000, 5000]));
    await e.s().connect();
    await advance(65400);
    e.clearCalls();
    await e.s().disconnect();

    expect(e.names()).toEqual(["update_tray", "stop_core", "disable_system_proxy", "disable_kill_switch"]);
    expect(e.argsOf("update_tray")).toEqual([
      { isConnected: false, serverName: null, uploadSpeed: null, downloadSpeed: null },
    ]);
    expect(e.s()).toMatchObject({
      status: "disconnected",
      error: null,
      traffic: { upload: 0, download: 0, uploadSpeed: 0, downloadSpeed: 0 },
    });
    expect(e.statuses.slice(-2)).toEqual(["disconnecting", "disconnected"]);
    expect(e.messages().slice(-2)).toEqual(["Disconnecting...", "Disconnected"]);
    expect(e.eventsNamed("connection_ended")).toEqual([
      expect.objectContaining({
        duration_seconds: 65,
        upload_bytes: 1000,
        download_bytes: 5000,
        disconnect_reason: "user_initiated",
      }),
    ]);
    expect(e.singbox.currentTunInterfaceName()).toBeNull();

    e.clearCalls();
    await advance(30000);
    expect(e.calls).toEqual([]);
  });

  it("passes its reason on and reports a connection's end once", async () => {
    const e = freshEngine({ servers: [a] });
    await e.s().connect();
    await e.s().disconnect("auto_slow_server");
    await e.s().disconnect();
    expect(e.eventsNamed("connection_ended").map((p) => p.disconnect_reason)).toEqual(["auto_slow_server"]);
  });

  it("runs its commands also when nothing is connected", async () => {
    const e = freshEngine();
    await e.s().disconnect();
    expect(e.names()).toEqual(["update_tray", "stop_core", "disable_system_proxy", "disable_kill_switch"]);
    expect(e.s().status).toBe("disconnected");
    expect(e.eventNames()).not.toContain("connection_ended");
  });

  it.each([
    ["disable_kill_switch", "disconnected", null, "disable_kill_switch error: rule busy"],
    ["disable_system_proxy", "disconnected", null, "disable_system_proxy error: rule busy"],
    ["stop_core", "error", "Disconnect failed: rule busy", "stop_core error: rule busy"],
  ] as const)("with %s rejected ends %s", async (cmd, status, error, line) => {
    const e = freshEngine({ servers: [a] });
    await connected(e);
    e.on(cmd, rejects("rule busy"));
    await e.s().disconnect();

    expect(e.s()).toMatchObject({ status, error });
    expect(e.logs()).toContainEqual(["error", line]);
    expect(e.count("stop_core") + e.count("disable_system_proxy") + e.count("disable_kill_switch")).toBe(3);
    if (error) expect(e.logs().at(-1)).toEqual(["error", error]);
    else expect(e.messages().at(-1)).toBe("Disconnected");
  });

  it("says beside Disconnected that a lift failed, and a retry that works clears it", async () => {
    const e = freshEngine({ servers: [a] });
    await connected(e);
    e.on("disable_kill_switch", rejects("netsh did not finish within 30 s"));
    await e.s().disconnect();
    expect(e.s()).toMatchObject({ status: "disconnected", killSwitchLiftError: "netsh did not finish within 30 s" });
    await e.s().retryKillSwitchLift();
    expect(e.s().killSwitchLiftError).toBe("netsh did not finish within 30 s");
    e.on("disable_kill_switch", () => null);
    await e.s().retryKillSwitchLift();
    expect(e.s().killSwitchLiftError).toBeNull();
    expect(e.count("disable_kill_switch")).toBe(3); // the disconnect's and two retries
    // A lift that works at the next disconnect clears it too.
    e.on("disable_kill_switch", rejects("busy"));
    await e.s().disconnect();
    expect(e.s().killSwitchLiftError).toBe("busy");
    e.on("disable_kill_switch", () => null);
    await e.s().disconnect();
    expect(e.s().killSwitchLiftError).toBeNull();
  });

  it("logs every rejection when all three fail", async () => {
    const e = freshEngine();
    for (const cmd of ["stop_core", "disable_system_proxy", "disable_kill_switch"] as const)
      e.on(cmd, rejects(cmd + " down"));
    await e.s().disconnect();
    expect(e.logs().filter(([level]) => level === "error")).toEqual([
      ["error", "stop_core error: stop_core down"],
      ["error", "disable_system_proxy error: disable_system_proxy down"],
      ["error", "disable_kill_switch error: disable_kill_switch down"],
      ["error", "Disconnect failed: stop_core down"],
    ]);
  });
});

describe("restoreState", () => {
  it("adopts a running core pair and starts polling and watching it", async () => {
    const e = freshEngine({ servers: [a], settings: { socksPort: 20000 } });
    e.on("check_running_state", () => [true, false]);
    await e.s().restoreState();

    expect(e.argsOf("check_running_state")).toEqual([{ socksPort: 20000 }]);
    expect(e.s()).toMatchObject({ status: "connected", error: null, restored: true });
    expect(e.logs()).toEqual([["info", "Restored connection state: xray=true, sing-box=false"]]);
    expect(e.argsOf("update_tray")[0]).toEqual({
      isConnected: true,
      serverName: "Alpha",
      uploadSpeed: "0 B/s",
      downloadSpeed: "0 B/s",
    });
    expect(e.argsOf("get_xray_stats")).toEqual([{ apiPort: 20010 }]);
    await advance(8000);
    expect(e.argsOf("check_connection_health")).toEqual([{ tunMode: false, tunInterfaceName: null, socksPort: 20000 }]);

    // Adopted, not started here: its end has no known duration to report.
    await e.s().disconnect();
    expect(e.eventNames()).not.toContain("connection_ended");
  });

  it("takes over a kill switch engaged before the page was loaded again: the first sound check lifts it", async () => {
    const e = freshEngine({ servers: [a], settings: { killSwitch: true } });
    e.on("check_running_state", () => [true, false]);
    e.on("get_kill_switch_status", () => true);
    e.on("check_connection_health", () => "ok");
    await e.s().restoreState();
    expect(e.s()).toMatchObject({ status: "connected" });
    expect(e.count("disable_kill_switch")).toBe(0);
    await advance(8000);
    expect(e.count("disable_kill_switch")).toBe(1);
  });

  it("names no server when nothing is selected", async () => {
    const e = freshEngine({ servers: [a], activeServerId: null });
    e.on("check_running_state", () => [true, true]);
    await e.s().restoreState();
    expect(e.argsOf("update_tray")[0]).toMatchObject({ isConnected: true, serverName: null });
  });

  it.each([
    ["no core runs", () => [false, false], []],
    ["the back end cannot tell", rejects("bridge gone"), ["Failed to restore state: bridge gone"]],
  ])("stays disconnected when %s", async (_label, handler, consoleLines) => {
    const e = freshEngine({ servers: [a] });
    e.on("check_running_state", handler);
    await e.s().restoreState();
    expect(e.s()).toMatchObject({ status: "disconnected", restored: true });
    expect(e.consoleLines()).toEqual(consoleLines);
    expect(e.names()).toEqual(["check_running_state"]);
  });

  it("asks once, also when called twice at the same time", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("check_running_state", () => [true, false]);
    await Promise.all([e.s().restoreState(), e.s().restoreState()]);
    await e.s().restoreState();
    expect(e.count("check_running_state")).toBe(1);
    expect(e.messages().filter((m) => m.startsWith("Restored"))).toHaveLength(1);
  });

  it("does not adopt the cores when a disconnect came first", async () => {
    const e = freshEngine({ servers: [a] });
    const answer = deferred();
    e.on("check_running_state", () => answer.promise);
    const restoring = e.s().restoreState();
    await e.s().disconnect();
    answer.resolve([true, false]);
    await restoring;

    expect(e.s()).toMatchObject({ status: "disconnected", restored: true });
    e.clearCalls();
    await advance(10000);
    expect(e.calls).toEqual([]);
  });
});

describe("the statistics poll", () => {
  it("turns the growth of the totals into speeds every second and shows them in the tray", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", sequence([100, 200], [2148, 3272], [2148, 3272]));
    await connected(e);
    await advance(1000);

    expect(e.s().traffic).toEqual({ upload: 2148, download: 3272, uploadSpeed: 2048, downloadSpeed: 3072 });
    expect(e.argsOf("update_tray")).toEqual([
      { isConnected: true, serverName: "Alpha", uploadSpeed: "2.0 KB/s", downloadSpeed: "3.0 KB/s" },
    ]);
    expect(e.consoleLines()).toContain("[Stats] up: 2148, down: 3272, upSpeed: 2048, downSpeed: 3072");

    await advance(1000);
    expect(e.s().traffic).toMatchObject({ uploadSpeed: 0, downloadSpeed: 0 });
  });

  it("measures the first sample after restoreState against zero totals", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("check_running_state", () => [true, false]);
    // The statistics query spawns the core's API client: its answer takes time.
    e.on("get_xray_stats", () => new Promise((resolve) => setTimeout(() => resolve([500_000, 2_000_000]), 250)));
    await e.s().restoreState();
    await advance(250);

    expect(e.s().traffic).toEqual({
      upload: 500_000,
      download: 2_000_000,
      uploadSpeed: 2_000_000,
      downloadSpeed: 8_000_000,
    });
  });

  it("shows no speed rather than an infinite one when no time has passed", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", () => [4096, 8192]);
    await connected(e);
    expect(e.s().traffic).toEqual({ upload: 4096, download: 8192, uploadSpeed: 0, downloadSpeed: 0 });
  });

  it("skips a failed sample so that the next one spans the longer interval", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", sequence([100, 100], rejects("xray api failed"), [2100, 4100]));
    await connected(e);
    await advance(1000);
    expect(e.s().traffic).toMatchObject({ upload: 100, download: 100 });
    expect(e.consoleLines()).toContain("[Stats] Error polling stats: xray api failed");
    await advance(1000);
    expect(e.s().traffic).toEqual({ upload: 2100, download: 4100, uploadSpeed: 1000, downloadSpeed: 2000 });
  });

  it("never shows a negative speed when the totals start again from zero", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", sequence([9000, 9000], [10, 20]));
    await connected(e);
    await advance(1000);
    expect(e.s().traffic).toEqual({ upload: 10, download: 20, uploadSpeed: 0, downloadSpeed: 0 });
  });

  it("asks again only once the slow answer is in, and measures across the whole wait", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", sequence([0, 0]));
    await connected(e);
    const slow = deferred();
    e.on("get_xray_stats", () => slow.promise);
    e.clearCalls();
    await advance(3500);
    expect(e.count("get_xray_stats")).toBe(1);

    slow.resolve([3000, 6000]);
    await flush();
    expect(e.s().traffic).toMatchObject({ upload: 3000, download: 6000 });
    e.on("get_xray_stats", () => [3000, 6000]);
    await advance(1000);
    expect(e.count("get_xray_stats")).toBe(2);
  });

  it("drops a sample that answers after the poll was stopped", async () => {
    const e = freshEngine({ servers: [a] });
    await connected(e);
    const late = deferred();
    e.on("get_xray_stats", () => late.promise);
    await advance(1000);
    await e.s().disconnect();
    e.clearCalls();
    late.resolve([7777, 8888]);
    await flush();

    expect(e.s().traffic).toEqual({ upload: 0, download: 0, uploadSpeed: 0, downloadSpeed: 0 });
    expect(e.calls).toEqual([]);
  });

  it("keeps the last values when stopped and restarts a running poll instead of doubling it", async () => {
    const e = freshEngine({ servers: [a] });
    e.on("get_xray_stats", () => [10, 20]);
    e.s().startStatsPolling(1);
    e.s().startStatsPolling(2);
    await flush();
    e.clearCalls();
    await advance(1000);
    expect(e.argsOf("get_xray_stats")).toEqual([{ apiPort: 2 }]);
    e.s().stopStatsPolling();
    await advance(5000);
    expect(e.count("get_xray_stats")).toBe(1);
    expect(e.s().traffic).toMatchObject({ upload: 10, download: 20 });
  });
});

describe("formatSpeed", () => {
  it.each([
    [0, "0 B/s"],
    [512, "512 B/s"],
    [1023.4, "1023 B/s"],
    [1023.6, "1024 B/s"],
    [1024, "1.0 KB/s"],
    [1536, "1.5 KB/s"],
    [1048575, "1024.0 KB/s"],
    [1048576, "1.0 MB/s"],
    [2.5 * 1048576, "2.5 MB/s"],
  ])("%d bytes per second reads %s", async (value, text) => {
    const { formatSpeed } = await import("./connectionStore");
    expect(formatSpeed(value)).toBe(text);
  });
});

describe("targetDisplayName", () => {
  it.each([
    ["a named server", server({ id: "s", name: "Paris" }), "Paris"],
    ["a nameless server", server({ id: "s", name: "", address: "10.0.0.1" }), "10.0.0.1"],
    ["a nameless group", group({ id: "g", memberIds: [], name: "" }), "Group"],
    ["a nameless raw profile", rawProfile({ id: "p", name: "" }), "VPN"],
    ["a named raw profile", rawProfile({ id: "p", name: "Work" }), "Work"],
  ])("gives %s", async (_label, target, name) => {
    const { targetDisplayName } = await import("./connectionStore");
    expect(targetDisplayName(target)).toBe(name);
  });
});

describe("refreshTray", () => {
  it("ignores a tray that cannot be updated", async () => {
    const e = freshEngine();
    e.on("update_tray", rejects("no tray"));
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      e.refreshTray(true, "X", 1024);
      await flush();
      await vi.advanceTimersByTimeAsync(0);
    } finally {
      process.off("unhandledRejection", unhandled);
    }
    expect(e.argsOf("update_tray")).toEqual([
      { isConnected: true, serverName: "X", uploadSpeed: "1.0 KB/s", downloadSpeed: null },
    ]);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
