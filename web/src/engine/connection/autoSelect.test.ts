// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import {
  deferred,
  flush,
  freshEngine,
  rejects,
  type Engine,
  type EngineOptions,
  useTestClock,
} from "../../test/engine";
import { group, rawProfile, server } from "../../test/fixtures";
import type { Server } from "../types";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

/** Moves the clock to this many milliseconds after the test's start. */
const to = useTestClock();

const r1 = server({ id: "r1", name: "Germany" });
const r2 = server({ id: "r2", name: "Netherlands" });
const r3 = server({ id: "r3", name: "Whitehall London" });
const bypass = server({ id: "b1", name: "Обход блокировок" });
const whitelisted = [
  server({ id: "w1", name: "Whitelist DE" }),
  server({ id: "w2", name: "RU White-List" }),
  server({ id: "w3", name: "white_list 2" }),
  server({ id: "w4", name: "WHITE  LIST" }),
  server({ id: "w5", name: "Белый список" }),
  server({ id: "w6", name: "белые  списки" }),
  server({ id: "w7", name: "Обход, белого списка" }),
  server({ id: "w8", name: "Обход белого списка" }),
];

/** Latency per server id; an id left out answers with a refused connection. */
function pings(e: Engine, latencies: Record<string, number>) {
  e.on("ping_server", ({ address }) => {
    const id = String(address).replace(/\.example$/, "");
    if (id in latencies) return latencies[id];
    throw "Connect error: connection refused";
  });
}

const pinged = (e: Engine) => e.argsOf("ping_server").map((a) => String(a.address).replace(/\.example$/, ""));

async function engine(options: EngineOptions, latencies: Record<string, number>) {
  const e = freshEngine({ activeServerId: null, ...options });
  pings(e, latencies);
  const phases: string[] = [];
  e.store.subscribe((s, prev) => {
    if (s.autoSelectPhase !== prev.autoSelectPhase) phases.push(s.autoSelectPhase);
  });
  return { e, phases };
}

describe("pingServers", () => {
  it("pings all at once, stores every latency and answers the reachable ones in the given order", async () => {
    const e = freshEngine({ servers: [r1, r2, r3] });
    const answers = [deferred<number>(), deferred<number>(), deferred<number>()];
    let i = 0;
    e.on("ping_server", () => answers[i++].promise);
    const result = e.pingServers([r3, r1, r2]);
    await flush();
    expect(pinged(e)).toEqual(["r3", "r1", "r2"]);
    expect(e.argsOf("ping_server")[0]).toEqual({ address: "r3.example", port: 443 });

    answers[2].resolve(0);
    answers[1].reject("Connect error: refused");
    answers[0].resolve(80);
    const reachable = await result;
    expect(reachable.map((r) => [r.server.id, r.latency])).toEqual([
      ["r3", 80],
      ["r2", 0],
    ]);
    const latency = (id: string) => e.serversStore.getState().servers.find((s) => s.id === id)?.latency;
    expect([latency("r1"), latency("r2"), latency("r3")]).toEqual([-1, 0, 80]);
  });
});

describe("startAutoSelect", () => {
  it("never pings white-list servers and prefers regular ones over bypass servers", async () => {
    const { e, phases } = await engine(
      { servers: [...whitelisted, bypass, r1, r2, r3] },
      { r1: 30, r2: 20, r3: 10, b1: 5 },
    );
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    await e.s().startAutoSelect();

    expect(pinged(e).sort()).toEqual(["r1", "r2", "r3"]);
    expect(e.serversStore.getState().activeServerId).toBe("r2");
    expect(e.s()).toMatchObject({ status: "connected", autoSelectEnabled: true, autoSelectPhase: "monitoring" });
    expect(phases).toEqual(["pinging", "connecting", "monitoring"]);
    expect(e.logs()).toContainEqual(["info", "Auto select: connecting to Netherlands (20 ms)"]);
    expect(e.messages().some((m) => m.includes("bypass"))).toBe(false);
  });

  it("falls back to a bypass server, with a warning, when no regular one answers", async () => {
    const { e } = await engine({ servers: [r1, bypass, r2, whitelisted[0]] }, { b1: 70, w1: 1 });
    await e.s().startAutoSelect();

    expect(pinged(e)).toEqual(["r1", "r2", "b1"]);
    expect(e.serversStore.getState().activeServerId).toBe("b1");
    expect(e.s().status).toBe("connected");
    expect(e.logs()).toContainEqual(["warning", "Auto select: regular servers are unavailable; using a bypass server"]);
    expect(e.logs()).toContainEqual(["info", "Auto select: connecting to Обход блокировок (70 ms)"]);
  });

  it("names a nameless server by its address and takes only individual servers", async () => {
    const nameless = server({ id: "n1", name: "" });
    const { e } = await engine(
      { servers: [nameless], groups: [group({ id: "g", memberIds: ["n1"] })], rawProfiles: [rawProfile({ id: "p" })] },
      { n1: 9 },
    );
    await e.s().startAutoSelect();
    expect(pinged(e)).toEqual(["n1"]);
    expect(e.logs()).toContainEqual(["info", "Auto select: connecting to n1.example (9 ms)"]);
  });

  it("gives up when nothing is reachable", async () => {
    const { e, phases } = await engine({ servers: [r1, bypass] }, {});
    await e.s().startAutoSelect();

    expect(e.logs()).toEqual([["error", "Auto select: no reachable eligible servers"]]);
    expect(e.s()).toMatchObject({ autoSelectEnabled: false, autoSelectPhase: "error", status: "disconnected" });
    expect(phases).toEqual(["pinging", "idle", "error"]);
    expect(e.count("write_config")).toBe(0);
    await to(600000);
    expect(e.count("check_vpn_resources")).toBe(0);
  });

  it("gives up when the chosen server does not connect", async () => {
    const { e } = await engine({ servers: [r1] }, { r1: 10 });
    e.on("start_core", rejects("port busy"));
    await e.s().startAutoSelect();
    expect(e.messages().at(-1)).toBe("Auto select: selected server could not be connected");
    expect(e.s()).toMatchObject({
      autoSelectEnabled: false,
      autoSelectPhase: "error",
      status: "error",
      error: "port busy",
    });
  });

  it("disconnects a connection the user made before connecting the selection", async () => {
    const { e } = await engine({ servers: [r1, r2], activeServerId: "r1" }, { r2: 10 });
    await e.s().connect();
    await e.s().startAutoSelect();
    expect(e.eventsNamed("connection_ended").map((p) => p.disconnect_reason)).toEqual(["auto_select"]);
    expect(e.serversStore.getState().activeServerId).toBe("r2");
    expect(e.s().status).toBe("connected");
  });

  it("drops a selection stopped while its pings run", async () => {
    const { e } = await engine({ servers: [r1] }, {});
    const answer = deferred<number>();
    e.on("ping_server", () => answer.promise);
    const running = e.s().startAutoSelect();
    await flush();
    e.s().stopAutoSelect();
    answer.resolve(10);
    await running;
    expect(e.s()).toMatchObject({ autoSelectEnabled: false, autoSelectPhase: "idle", status: "disconnected" });
    expect(e.count("write_config")).toBe(0);
    expect(e.serversStore.getState().activeServerId).toBeNull();
  });
});

describe("the monitor", () => {
  /** Auto select connected to r1 at time 0; Math.random always takes the first reachable server. */
  async function monitoring(
    servers: Server[] = [r1, r2, r3],
    latencies: Record<string, number> = { r1: 10, r2: 20, r3: 30 },
  ) {
    const got = await engine({ servers }, latencies);
    vi.spyOn(Math, "random").mockReturnValue(0);
    await got.e.s().startAutoSelect();
    expect(got.e.serversStore.getState().activeServerId).toBe("r1");
    got.e.clearCalls();
    got.phases.splice(0);
    return got;
  }

  it("checks the resources only 5 minutes after the last switch", async () => {
    const { e } = await monitoring();
    await to(299999);
    expect(e.count("check_vpn_resources")).toBe(0);
    await to(300000);
    expect(e.argsOf("check_vpn_resources")).toEqual([{ httpPort: 10809 }]);
    expect(e.count("ping_server")).toBe(0);
  });

  it("switches away from a server whose resources fail and never back to any failed one", async () => {
    const { e, phases } = await monitoring();
    e.on("check_vpn_resources", () => ["youtube", "general-internet"]);
    await to(300000);

    expect(e.logs()).toContainEqual([
      "warning",
      "Auto select: VPN resource requests failed (youtube, general-internet); switching server",
    ]);
    expect(pinged(e)).toEqual(["r2", "r3"]);
    expect(e.eventsNamed("connection_ended").map((p) => p.disconnect_reason)).toEqual(["auto_slow_server"]);
    expect(e.serversStore.getState().activeServerId).toBe("r2");
    expect(phases).toEqual(["switching", "connecting", "monitoring"]);
    expect(e.s().status).toBe("connected");

    e.clearCalls();
    await to(599999);
    expect(e.count("check_vpn_resources")).toBe(0);
    await to(600000);
    expect(pinged(e)).toEqual(["r3"]);
    expect(e.serversStore.getState().activeServerId).toBe("r3");
  });

  it("counts a rejected resource check as a failure", async () => {
    const { e } = await monitoring();
    e.on("check_vpn_resources", rejects("Task error: cancelled"));
    await to(300000);
    expect(e.messages()).toContain(
      "Auto select: VPN resource requests failed (Task error: cancelled); switching server",
    );
    expect(e.serversStore.getState().activeServerId).toBe("r2");
  });

  it("keeps the current connection when no other server answers, and waits another 5 minutes", async () => {
    const { e, phases } = await monitoring();
    e.on("check_vpn_resources", () => ["youtube"]);
    pings(e, { r1: 10 });
    await to(300000);

    expect(e.logs()).toContainEqual([
      "warning",
      "Auto select: no other reachable server; keeping the current connection",
    ]);
    expect(phases).toEqual(["switching", "monitoring"]);
    expect(e.count("stop_core")).toBe(0);
    expect(e.s()).toMatchObject({ status: "connected", autoSelectEnabled: true });
    expect(e.serversStore.getState().activeServerId).toBe("r1");
    await to(599999);
    expect(e.count("check_vpn_resources")).toBe(1);
    await to(600000);
    expect(e.count("check_vpn_resources")).toBe(2);
  });

  it("never checks while the active target is a group", async () => {
    const { e } = await monitoring([r1, r2], { r1: 10, r2: 20 });
    e.serversStore.setState({ groups: [group({ id: "g", memberIds: ["r1", "r2"] })], activeServerId: "g" });
    e.on("check_vpn_resources", () => ["youtube"]);
    await to(900000);
    expect(e.count("check_vpn_resources")).toBe(0);
  });

  it("rests while the connection is down and after a stop", async () => {
    const { e } = await monitoring();
    await e.s().disconnect();
    await to(400000);
    expect(e.count("check_vpn_resources")).toBe(0);
    e.s().stopAutoSelect();
    expect(e.s()).toMatchObject({ autoSelectEnabled: false, autoSelectPhase: "idle" });
    await e.s().connect();
    await to(1000000);
    expect(e.count("check_vpn_resources")).toBe(0);
  });

  it("forgets the failed servers when started again", async () => {
    const { e } = await monitoring([r1, r2], { r1: 10, r2: 20 });
    e.on("check_vpn_resources", () => ["youtube"]);
    await to(300000);
    expect(e.serversStore.getState().activeServerId).toBe("r2");
    e.clearCalls();
    await e.s().startAutoSelect();
    expect(pinged(e)).toEqual(["r1", "r2"]);
  });
});

describe("tryAutoConnect", () => {
  const G = group({ id: "g", memberIds: ["r1", "r2"], name: "Everywhere" });

  it("does nothing but say so while the setting is off", async () => {
    const e = freshEngine({ servers: [r1] });
    e.tryAutoConnect("startup");
    await flush();
    expect(e.logs()).toEqual([
      ["info", "[AutoConnect] trigger=startup autoConnect=false activeServerId=r1 status=disconnected"],
      ["info", "[AutoConnect] disabled — turn it on in Settings"],
    ]);
    expect(e.calls).toEqual([]);
  });

  it("falls back to the group when nothing is selected and connects it", async () => {
    const e = freshEngine({
      servers: [r1, r2],
      groups: [G],
      activeServerId: null,
      settings: { autoConnect: true },
    });
    e.s().tryAutoConnect("window-shown");
    await flush();

    expect(e.logs().slice(0, 3)).toEqual([
      ["info", "[AutoConnect] trigger=window-shown autoConnect=true activeServerId=null status=disconnected"],
      ["info", "[AutoConnect] no valid active target, falling back to Everywhere"],
      ["info", "[AutoConnect] Connecting to Everywhere"],
    ]);
    expect(e.serversStore.getState().activeServerId).toBe("g");
    expect(e.s().status).toBe("connected");
    const config = JSON.parse(String(e.argsOf("write_config")[0].config));
    expect(config.outbounds.slice(0, 2).map((o: { tag: string }) => o.tag)).toEqual(["bal-0", "bal-1"]);
  });

  it.each([
    [
      "a raw profile before a group and a server",
      { rawProfiles: [rawProfile({ id: "p" })], groups: [G], servers: [r1, r2] },
      "p",
    ],
    ["the first server when there is nothing else", { servers: [r2, r1] }, "r2"],
    ["a replacement for a selection that names nothing", { servers: [r1], activeServerId: "ghost" }, "r1"],
  ])("picks %s", async (_label, options, id) => {
    const e = freshEngine({ activeServerId: null, ...options, settings: { autoConnect: true } });
    e.tryAutoConnect("startup");
    expect(e.serversStore.getState().activeServerId).toBe(id);
  });

  it("waits for servers when there are none", async () => {
    const e = freshEngine({ settings: { autoConnect: true } });
    e.tryAutoConnect("startup");
    await flush();
    expect(e.logs().at(-1)).toEqual(["warning", "[AutoConnect] no servers to pick from — subscription not synced yet"]);
    expect(e.calls).toEqual([]);
  });

  // At start the root view asks whether cores outlived a reload while the
  // stores load; a live connection is adopted, never restarted.
  it.each([
    ["adopts a live connection", [true, false], 0, "[AutoConnect] already connected, skipping"],
    ["connects when nothing was left running", [false, false], 1, "Connected to Germany"],
  ] as const)("waits for a slow restore, then %s", async (_label, running, starts, last) => {
    const e = freshEngine({ servers: [r1], settings: { autoConnect: true } });
    const answer = deferred();
    e.on("check_running_state", () => answer.promise);
    const restoring = e.s().restoreState();
    const connecting = e.s().tryAutoConnect("startup");
    await flush();
    expect(e.names()).toEqual(["check_running_state"]);

    answer.resolve(running);
    await Promise.all([restoring, connecting]);
    await flush();
    expect(e.s().status).toBe("connected");
    expect(e.count("check_running_state")).toBe(1);
    expect(e.count("start_core")).toBe(starts);
    expect(e.messages()).toContain(last);
  });

  it("leaves a connection under way alone", async () => {
    const e = freshEngine({ servers: [r1], settings: { autoConnect: true } });
    e.store.setState({ status: "connecting" });
    e.tryAutoConnect("window-shown");
    await flush();
    expect(e.logs()).toEqual([
      ["info", "[AutoConnect] trigger=window-shown autoConnect=true activeServerId=r1 status=connecting"],
      ["info", "[AutoConnect] already connecting, skipping"],
    ]);
    expect(e.calls).toEqual([]);
  });
});
