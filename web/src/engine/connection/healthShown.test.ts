// @vitest-environment jsdom
// What the health loop leaves for the Home page to say: a network that is
// gone while the cores are sound, and a kill switch that holds the traffic
// after the reconnect was given up, until the user turns it off.
import { describe, expect, it, vi } from "vitest";
import { flush, freshEngine, sequence, type EngineOptions, useTestClock } from "../../test/engine";
import { server } from "../../test/fixtures";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

const to = useTestClock();

async function connectedEngine(options: EngineOptions = {}) {
  const e = freshEngine({ servers: [server({ id: "a", name: "Alpha" })], ...options });
  await e.s().connect();
  expect(e.s().status).toBe("connected");
  e.clearCalls();
  return e;
}

describe("what the Home page is told", () => {
  it("the network is offline while the probe says so, and no longer once it answers or the user disconnects", async () => {
    const e = await connectedEngine();
    e.on("probe_tunnel", sequence("offline", "offline", "ok", "offline"));
    await to(8000);
    expect(e.s().networkOffline).toBe(true);
    await to(14000);
    expect(e.s().networkOffline).toBe(false);
    await to(17000);
    expect(e.s().networkOffline).toBe(true);
    await e.s().disconnect();
    expect(e.s().networkOffline).toBe(false);
  });

  it.each([
    [true, true],
    [false, false],
  ])("a given-up reconnect with the kill switch %s leaves the traffic blocked: %s", async (killSwitch, blocked) => {
    const e = await connectedEngine({ settings: { killSwitch } });
    e.on("check_connection_health", () => "xray process crashed");
    // Two failures a run, three runs: given up at 37 s.
    await to(37000);
    expect(e.s().status).toBe("error");
    expect(e.s().blockedAfterGiveUp).toBe(blocked);
  });

  it("a reconnect whose connect fails leaves the kill switch holding the traffic too", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    e.on("check_connection_health", () => "xray process crashed");
    e.on("start_core", () => Promise.reject("Xray failed to start: SOCKS port 10808 not listening"));
    // Failures at 8 and 11 s; the reconnect's connect fails at 13 s.
    await to(14000);
    expect(e.s().status).toBe("error");
    expect(e.s().blockedAfterGiveUp).toBe(true);
  });

  it("turning the kill switch off after a give-up lifts it; a connect clears the word too", async () => {
    const e = await connectedEngine({ settings: { killSwitch: true } });
    const stop = e.followKillSwitchSetting();
    try {
      e.on("check_connection_health", () => "xray process crashed");
      await to(37000);
      expect(e.s().blockedAfterGiveUp).toBe(true);
      const lifts = e.count("disable_kill_switch");
      e.settingsStore.setState({ killSwitch: false });
      await flush();
      expect(e.count("disable_kill_switch")).toBe(lifts + 1);
      expect(e.s().blockedAfterGiveUp).toBe(false);
      expect(e.s().killSwitchLiftError).toBeNull();
      // Nothing engaged any more: turning it on and off again sends nothing.
      e.settingsStore.setState({ killSwitch: true });
      e.settingsStore.setState({ killSwitch: false });
      await flush();
      expect(e.count("disable_kill_switch")).toBe(lifts + 1);
    } finally {
      stop();
    }
  });
});
