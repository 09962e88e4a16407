// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));
vi.mock("../../../engine/connection/connectionStore", () => import("../../../test/connectionStub"));

import { serversStore } from "../../../engine/stores/serversStore";
import type { Server } from "../../../engine/types";
import { bridge } from "../../../test/bridge";
import { connectionStore, resetConnection } from "../../../test/connectionStub";
import { translate } from "../../i18n";
import { addSubscriptionFrom } from "../../dialogs/addSubscription/addSubscription";
import { expiryText } from "./expiry";
import { buildRows } from "./rows";
import { deferred } from "../../../test/deferred";
import { isPingingAll, pingAll, PING_ALL_AT_ONCE, subscribePingAll } from "./pingAll";
import {
  playRawProfile,
  playTarget,
  rawProfileEndpoints,
  refreshSubscription,
  selectTarget,
} from "./serverActions";
import { checkedBody } from "./subscriptionChecked";

const t = (key: string, params?: Record<string, string | number>) => translate("en", key, params);
const HOUR = 3_600_000;
const NOW = Date.UTC(2026, 5, 1, 12);

const server = (id: string, extra: Partial<Server> = {}): Server => ({
  id,
  name: id,
  protocol: "shadowsocks",
  address: `${id}.example`,
  port: 443,
  transport: "tcp",
  security: "none",
  ...extra,
});

const ssLink = (name: string) => `ss://${btoa("chacha20-ietf-poly1305:pw")}@198.51.100.1:443#${name}`;

beforeEach(() => {
  bridge.reset();
  resetConnection();
  connectionStore.setState({ status: "disconnected" });
  serversStore.setState({ servers: [], groups: [], rawProfiles: [], subscriptions: [], activeServerId: null });
});
afterEach(() => vi.restoreAllMocks());

describe("expiryText", () => {
  it.each([
    ["no expiry", undefined, null],
    ["10 hours ahead", NOW + 10 * HOUR, "Expires tomorrow"],
    ["30 hours ahead", NOW + 30 * HOUR, "Expires in 2 days"],
    ["7 days ahead", NOW + 7 * 24 * HOUR, "Expires in 7 days"],
    ["passed 5 hours ago", NOW - 5 * HOUR, "Expires today"],
    ["passed 25 hours ago", NOW - 25 * HOUR, "Expired"],
  ])("%s", (_, expiry, text) => {
    expect(expiryText(expiry, t, NOW)).toBe(text);
  });

  it("names the date beyond a week, written the way the program's language writes it", () => {
    expect(expiryText(NOW + 30 * 24 * HOUR, t, NOW, "en")).toBe("Expires 7/1/2026");
    expect(expiryText(NOW + 30 * 24 * HOUR, t, NOW, "ru")).toBe("Expires 01.07.2026");
  });
});

describe("a refreshed body that is a service's error", () => {
  const config = JSON.stringify({
    outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "a.example", port: 443 }] } }],
  });
  it.each([
    ["a known phrase in any case", "DEVICE LIMIT reached", "DEVICE LIMIT reached"],
    ["a JSON message", '{"message":"Key revoked","error":"x"}', "Key revoked"],
    ["a JSON error", '{"status":"error","error":"Unknown key"}', "Unknown key"],
  ])("fails on %s", (_, body, message) => {
    expect(() => checkedBody(body)).toThrow(message);
  });

  it("passes a complete configuration and reads JSON that does not parse as a list", () => {
    expect(checkedBody(config).kind).toBe("raw");
    expect(checkedBody("{not json\n" + ssLink("A"))).toEqual({
      kind: "uris",
      servers: [expect.objectContaining({ name: "A" })],
    });
  });
});

describe("the page's rows", () => {
  it("orders manual servers, each subscription (profiles, groups, servers), manual profiles, manual groups", () => {
    const rows = buildRows(
      {
        servers: [server("m1"), server("s1", { subscriptionId: "sub" }), server("s2", { subscriptionId: "sub" })],
        groups: [
          { id: "g-manual", kind: "group", name: "mine", memberIds: ["m1"], strategy: "leastLoad" },
          { id: "g-sub", kind: "group", name: "auto", memberIds: ["s1"], subscriptionId: "sub", strategy: "leastLoad" },
        ],
        rawProfiles: [
          { id: "r-sub", kind: "raw", name: "p", rawConfig: "{}", subscriptionId: "sub" },
          { id: "r-manual", kind: "raw", name: "q", rawConfig: "{}" },
        ],
        subscriptions: [{ id: "sub", name: "Sub", url: "https://x", updatedAt: 0 }],
        collapsed: [],
      },
      t,
    );
    expect(rows.map((r) => r.key)).toEqual([
      "t:manual",
      "m1",
      "d:sub",
      "s:sub",
      "r-sub",
      "g-sub",
      "s1",
      "s2",
      "t:profiles",
      "r-manual",
      "t:groups",
      "g-manual",
    ]);
    expect(rows.find((r) => r.kind === "subscription")).toMatchObject({ count: 3, servers: 2 });
  });

  it("keeps a collapsed subscription's header only, and is empty with nothing stored", () => {
    const source = {
      servers: [server("s1", { subscriptionId: "sub" })],
      groups: [],
      rawProfiles: [],
      collapsed: ["sub"],
      subscriptions: [{ id: "sub", name: "Sub", url: "u", updatedAt: 0 }],
    };
    expect(buildRows(source, t).map((r) => r.kind)).toEqual(["divider", "subscription"]);
    expect(buildRows({ ...source, servers: [] }, t)).toEqual([]);
  });
});

describe("raw profile endpoints", () => {
  it.each([
    [
      "the first server of every proxy outbound",
      JSON.stringify({
        outbounds: [
          {
            settings: {
              vnext: [
                { address: "a", port: 1 },
                { address: "b", port: 2 },
              ],
            },
          },
          { settings: { servers: [{ address: "c", port: 3 }] } },
          { protocol: "freedom", settings: {} },
        ],
      }),
      "z",
      [
        { address: "a", port: 1 },
        { address: "c", port: 3 },
      ],
    ],
    [
      "the primary address on 443 when none is usable",
      JSON.stringify({ outbounds: [{ settings: { vnext: [{ address: "a" }] } }] }),
      "z",
      [{ address: "z", port: 443 }],
    ],
    ["the primary address when the text does not parse", "{", "z", [{ address: "z", port: 443 }]],
    ["nothing at all", "{}", undefined, []],
  ])("%s", (_, rawConfig, primaryAddress, endpoints) => {
    expect(rawProfileEndpoints({ rawConfig, primaryAddress })).toEqual(endpoints);
  });
});

describe("pings", () => {
  it("pings servers, then profiles, in list order; a failure or no endpoint is -1, a profile takes its best answer", async () => {
    serversStore.setState({
      servers: [server("a"), server("b")],
      groups: [{ id: "g", kind: "group", name: "g", memberIds: ["a", "b"], strategy: "leastLoad" }],
      rawProfiles: [
        {
          id: "r",
          kind: "raw",
          name: "r",
          rawConfig: JSON.stringify({
            outbounds: [
              { settings: { servers: [{ address: "x", port: 1 }] } },
              { settings: { vnext: [{ address: "y", port: 2 }] } },
            ],
          }),
        },
        { id: "none", kind: "raw", name: "n", rawConfig: "{}" },
      ],
    });
    bridge.on("ping_server", async ({ address }) => {
      if (address === "b.example") throw "unreachable";
      return { "a.example": 30, x: 80, y: 45 }[address as string];
    });
    await pingAll();
    const s = serversStore.getState();
    expect(s.servers.map((x) => x.latency)).toEqual([30, -1]);
    expect(s.rawProfiles.map((x) => x.latency)).toEqual([45, -1]);
    expect(s.groups[0]).not.toHaveProperty("latency");
    expect(bridge.callsOf("ping_server").map((a) => a.address)).toEqual(["a.example", "b.example", "x", "y"]);
  });

  it("keeps a bounded number in flight, shows answers as they come, and a second Ping All joins the first", async () => {
    const count = PING_ALL_AT_ONCE * 3;
    serversStore.setState({ servers: Array.from({ length: count }, (_, i) => server(`s${i}`)) });
    const answers = new Map<string, ReturnType<typeof deferred<number>>>();
    let inFlight = 0;
    let most = 0;
    bridge.on("ping_server", async ({ address }) => {
      most = Math.max(most, ++inFlight);
      const d = deferred<number>();
      answers.set(address as string, d);
      try {
        return await d.promise;
      } finally {
        inFlight--;
      }
    });
    const writes = vi.fn();
    const unsubscribeStore = serversStore.subscribe(writes);
    const states: boolean[] = [];
    const unsubscribe = subscribePingAll(() => states.push(isPingingAll()));
    try {
      const run = pingAll();
      expect(pingAll()).toBe(run);
      expect(isPingingAll()).toBe(true);
      await vi.waitFor(() => expect(answers.size).toBe(PING_ALL_AT_ONCE));

      // One server that never answers holds only its own place.
      answers.get("s0.example")!.reject("Connect error: timed out");
      for (let i = 1; i < 10; i++) answers.get(`s${i}.example`)!.resolve(i * 10);
      await vi.waitFor(() => expect(serversStore.getState().servers[1].latency).toBe(10), { timeout: 10_000 });
      expect(serversStore.getState().servers[0].latency).toBe(-1);
      expect(answers.size).toBe(PING_ALL_AT_ONCE + 10);

      for (let i = 0; i < count; i++) {
        await vi.waitFor(() => expect(answers.has(`s${i}.example`)).toBe(true));
        answers.get(`s${i}.example`)!.resolve(i * 10);
      }
      expect(pingAll()).toBe(run);
      await run;
    } finally {
      unsubscribe();
      unsubscribeStore();
    }
    expect(most).toBe(PING_ALL_AT_ONCE);
    expect(bridge.callsOf("ping_server")).toHaveLength(count);
    const latencies = serversStore.getState().servers.map((s) => s.latency);
    expect(latencies).toEqual([-1, ...Array.from({ length: count - 1 }, (_, i) => (i + 1) * 10)]);
    // The list keeps its order, and the answers reached it in a few changes, not one per server.
    expect(serversStore.getState().servers.map((s) => s.id)).toEqual(Array.from({ length: count }, (_, i) => `s${i}`));
    expect(writes.mock.calls.length).toBeLessThan(count / 4);
    expect(states).toEqual([true, false]);
    expect(isPingingAll()).toBe(false);
  });
});

describe("selecting and connecting", () => {
  const { connect, disconnect } = connectionStore.getState();
  beforeEach(() =>
    serversStore.setState({
      servers: [server("a"), server("b")],
      rawProfiles: [{ id: "r", kind: "raw", name: "r", rawConfig: "{}" }],
      activeServerId: "a",
    }),
  );

  it.each([
    [
      "a click on another card while connected moves the connection",
      "connected",
      () => selectTarget("b"),
      "b",
      ["disconnect", "connect"],
    ],
    ["a click on the selected card does nothing", "connected", () => selectTarget("a"), "a", []],
    ["a click while disconnected only selects", "disconnected", () => selectTarget("b"), "b", []],
    ["play while disconnected connects", "disconnected", () => playTarget("b"), "b", ["connect"]],
    ["play on the connected card keeps the connection", "connected", () => playTarget("a"), "a", []],
    [
      "play on another card while connecting moves to it",
      "connecting",
      () => playTarget("b"),
      "b",
      ["disconnect", "connect"],
    ],
    ["play after a failure only selects", "error", () => playTarget("b"), "b", []],
    [
      "a profile's play while disconnected selects and connects",
      "disconnected",
      () => playRawProfile("r"),
      "r",
      ["connect"],
    ],
    [
      "a profile's play while connected moves the connection",
      "connected",
      () => playRawProfile("r"),
      "r",
      ["disconnect", "connect"],
    ],
  ])("%s", async (_, status, act, selected, calls) => {
    connectionStore.setState({ status });
    const order: string[] = [];
    disconnect.mockImplementation(async () => void order.push("disconnect"));
    connect.mockImplementation(async () => void order.push("connect"));
    await act();
    expect(serversStore.getState().activeServerId).toBe(selected);
    expect(order).toEqual(calls);
  });
});

describe("subscriptions", () => {
  it("adds a link list as a subscription named after its host", async () => {
    bridge.on("fetch_subscription", () => btoa([ssLink("A"), ssLink("B")].join("\n")));
    expect(await addSubscriptionFrom("  https://provider.example/sub/1  ", " ")).toEqual({ ok: true });
    const s = serversStore.getState();
    expect(s.subscriptions).toEqual([
      expect.objectContaining({ name: "provider.example", url: "https://provider.example/sub/1" }),
    ]);
    expect(s.servers.map((x) => [x.name, x.subscriptionId])).toEqual([
      ["A", s.subscriptions[0].id],
      ["B", s.subscriptions[0].id],
    ]);
  });

  it("shows what came back when nothing could be read, and the failure text when the fetch failed", async () => {
    bridge.on("fetch_subscription", () => "  Device   limit\n reached  ");
    expect(await addSubscriptionFrom("https://p.example/s", "P")).toEqual({
      ok: false,
      bytes: 27,
      preview: "Device limit reached",
    });
    bridge.on("fetch_subscription", () => {
      throw "fetch_subscription: timed out";
    });
    expect(await addSubscriptionFrom("https://p.example/s", "P")).toEqual({
      ok: false,
      error: "Failed to fetch subscription",
    });
    expect(serversStore.getState().subscriptions).toEqual([]);
  });

  it("a refresh that meets a service error keeps the servers and says so only on the console", async () => {
    const sub = { id: "sub", name: "P", url: "https://p.example/s", updatedAt: 1 };
    serversStore.setState({ subscriptions: [sub], servers: [server("old", { subscriptionId: "sub" })] });
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("fetch_subscription", () => "Invalid subscription");
    await refreshSubscription(sub);
    expect(serversStore.getState().servers.map((s) => s.id)).toEqual(["old"]);
    expect(consoleError).toHaveBeenCalledWith("Failed to refresh subscription:", expect.any(Error));

    bridge.on("fetch_subscription", () => ssLink("New"));
    await refreshSubscription(sub);
    expect(serversStore.getState().servers.map((s) => s.name)).toEqual(["New"]);
  });
});
