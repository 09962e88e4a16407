// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { AnalyticsEvent } from "../analytics";
import type { RawProfile } from "../types";
import type { ServersState, Subscription } from "./serversStore";
import { deferred } from "../../test/deferred";
import { UUID, group, server } from "../../test/fixtures";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

const USER = "__nimbolane_user__";
const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);

// Each test loads the store afresh over the local storage it prepared, the way
// a page load reads the record back.
async function load(stored?: string) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem("nimbolane-servers", stored);
  vi.resetModules();
  const analytics = await import("../analytics");
  const events: AnalyticsEvent[] = [];
  analytics.setAnalyticsSink((e) => events.push(e));
  // The fake bridge was loaded afresh with the store; every command it is
  // asked goes to `invoke`, which each test scripts.
  const { bridge } = (await import("../../bridge/ipc")) as unknown as typeof import("../../test/bridge");
  const { serversStore } = await import("./serversStore");
  const { logsStore } = await import("./logsStore");
  const invoke: Mock = vi.fn();
  bridge.reset();
  bridge.answerOthers((cmd, args) => invoke(cmd, args));
  return {
    store: serversStore,
    s: () => serversStore.getState(),
    invoke,
    events,
    eventNames: () => events.map((e) => e.event),
    logs: () => logsStore.getState().logs.map((l) => [l.level, l.message]),
  };
}

type Loaded = Awaited<ReturnType<typeof load>>;

/** Only the data, so that states can be compared before and after. */
const data = (l: Loaded) => {
  const { servers, groups, rawProfiles, subscriptions, activeServerId } = l.s();
  return structuredClone({ servers, groups, rawProfiles, subscriptions, activeServerId });
};

const sub = (id: string, partial: Partial<Subscription> = {}): Subscription => ({
  id,
  name: "Sub " + id,
  url: `https://provider.example/${id}?key=secret-${id}`,
  updatedAt: 1,
  ...partial,
});

const raw = (id: string, partial: Partial<RawProfile> = {}): RawProfile => ({
  id,
  kind: "raw",
  name: "P " + id,
  rawConfig: "{}",
  ...partial,
});

const link = (name: string, host: string, port = 443, scheme = "vless") =>
  scheme === "trojan"
    ? `trojan://pw@${host}:${port}?security=tls#${encodeURIComponent(name)}`
    : `vless://${UUID}@${host}:${port}?security=tls#${encodeURIComponent(name)}`;

const rawConfig = (remarks: string, address: string) => ({
  remarks,
  inbounds: [],
  outbounds: [{ protocol: "vless", settings: { vnext: [{ address, port: 443 }] } }, { protocol: "freedom" }],
});
const rawBody = (...configs: object[]) => JSON.stringify(configs);

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.restoreAllMocks();
  vi.useFakeTimers({ toFake: ["Date"], now: NOW });
});
afterEach(() => vi.useRealTimers());

describe("selection", () => {
  // One id present as a server, a group and a profile shows the lookup order.
  const fixture = {
    servers: [server({ id: "both", address: "s.example" }), server({ id: "s1", address: "a.example" })],
    groups: [group({ id: "both", name: "G both" }), group({ id: "g1", memberIds: ["s1"] })],
    rawProfiles: [raw("both"), raw("g1"), raw("r1")],
  };

  it.each([
    ["nothing selected", null, null],
    ["a server before a group or profile of the same id", "both", "server"],
    ["a group before a profile of the same id", "g1", "group"],
    ["a raw profile", "r1", "raw"],
    ["an id that names nothing", "gone", null],
  ])("getActiveTarget: %s", async (_label, id, kind) => {
    const l = await load();
    l.store.setState({ ...structuredClone(fixture), activeServerId: id });
    const target = l.s().getActiveTarget();
    if (kind === null) expect(target).toBeNull();
    else expect([target!.id, "kind" in target! ? target!.kind : "server"]).toEqual([id, kind]);
  });

  it("getActiveServer looks at servers only", async () => {
    const l = await load();
    l.store.setState({ ...structuredClone(fixture), activeServerId: "g1" });
    expect(l.s().getActiveServer()).toBeNull();
    l.s().setActiveServer("s1");
    expect(l.s().getActiveServer()!.address).toBe("a.example");
  });

  it.each([
    ["a server of the account", "own", [["trojan", true]]],
    ["a server of another subscription", "ext", [["vless", false]]],
    ["a manual server", "manual", [["vless", false]]],
    ["a group", "g", []],
    ["a raw profile", "r", []],
    ["an unknown id", "nope", []],
    ["nothing", null, []],
  ])("setActiveServer with %s stores the id and reports only servers", async (_label, id, reported) => {
    const l = await load();
    l.store.setState({
      servers: [
        server({ id: "own", protocol: "trojan", subscriptionId: USER }),
        server({ id: "ext", subscriptionId: "sub-1" }),
        server({ id: "manual" }),
      ],
      groups: [group({ id: "g", memberIds: ["own"] })],
      rawProfiles: [raw("r")],
    });
    l.s().setActiveServer(id);
    expect(l.s().activeServerId).toBe(id);
    expect(l.events.map((e) => [e.event, e.properties.protocol, e.properties.is_own_subscription])).toEqual(
      reported.map(([p, own]) => ["server_selected", p, own]),
    );
  });
});

describe("servers", () => {
  it("updateServer merges into the one server and ignores unknown ids", async () => {
    const l = await load();
    l.store.setState({ servers: [server({ id: "a", address: "a.example" }), server({ id: "b", address: "b.example" })] });
    l.s().updateServer("a", { latency: 42, lastConnected: 5 });
    l.s().updateServer("missing", { latency: 1 });
    expect(l.s().servers.map((s) => [s.id, s.address, s.latency, s.lastConnected])).toEqual([
      ["a", "a.example", 42, 5],
      ["b", "b.example", undefined, undefined],
    ]);
  });

  it("imports servers, tied to a subscription only when one is given, and finds them by owner", async () => {
    const l = await load();
    l.s().importServers([server({ id: "m1" }), server({ id: "m2" })]);
    l.s().importServers([server({ id: "x1" })], "sub-1");
    expect(l.s().servers.map((s) => [s.id, s.subscriptionId])).toEqual([
      ["m1", undefined],
      ["m2", undefined],
      ["x1", "sub-1"],
    ]);
    expect(l.s().getManualServers().map((s) => s.id)).toEqual(["m1", "m2"]);
    expect(l.s().getServersBySubscription("sub-1").map((s) => s.id)).toEqual(["x1"]);
    expect(l.s().getServersBySubscription("other")).toEqual([]);
  });

  const removalFixture = () => ({
    servers: [
      server({ id: "m1" }),
      server({ id: "m2" }),
      server({ id: "x1", subscriptionId: "sub-1" }),
      server({ id: "x2", subscriptionId: "sub-1" }),
    ],
    groups: [
      group({ id: "solo", memberIds: ["x1"], subscriptionId: "sub-1" }),
      group({ id: "pair", memberIds: ["x1", "x2"], subscriptionId: "sub-1" }),
      group({ id: "manual", memberIds: ["m2", "x1"] }),
    ],
    rawProfiles: [raw("r1", { subscriptionId: "sub-2" })],
  });

  it.each([
    ["a manual server while a raw profile is selected", "m1", "r1", "r1", ["solo", "pair", "manual"]],
    ["the selected server", "m1", "m1", null, ["solo", "pair", "manual"]],
    ["the last member of the selected group", "x1", "solo", null, ["pair", "manual"]],
    ["one member of the selected group", "x1", "pair", "pair", ["pair", "manual"]],
    ["another server while a server is selected", "m2", "x2", "x2", ["solo", "pair", "manual"]],
  ])("removeServer: %s", async (_label, removed, active, expectedActive, expectedGroups) => {
    const l = await load();
    l.store.setState({ ...removalFixture(), activeServerId: active });
    l.s().removeServer(removed);
    expect(l.s().servers.map((s) => s.id)).not.toContain(removed);
    expect(l.s().activeServerId).toBe(expectedActive);
    expect(l.s().groups.map((g) => g.id)).toEqual(expectedGroups);
    for (const g of l.s().groups) expect(g.memberIds).not.toContain(removed);
  });

  it("removeServer drops a manual group it leaves empty and clears its selection", async () => {
    const l = await load();
    l.store.setState({ servers: [server({ id: "m1" })], groups: [group({ id: "mg", memberIds: ["m1"] })], activeServerId: "mg" });
    l.s().removeServer("m1");
    expect([l.s().groups, l.s().activeServerId]).toEqual([[], null]);
  });

  it("getGroupMembers follows memberIds in their order and skips ids that name no server", async () => {
    const l = await load();
    l.store.setState({ servers: [server({ id: "a" }), server({ id: "b" }), server({ id: "c" })] });
    const members = l.s().getGroupMembers(group({ memberIds: ["c", "gone", "a"] }));
    expect(members.map((s) => s.id)).toEqual(["c", "a"]);
  });

  it("clearServers empties everything, the account's subscription included", async () => {
    const l = await load();
    l.store.setState({ ...removalFixture(), subscriptions: [sub("sub-1"), sub(USER)], activeServerId: "x1" });
    l.s().clearServers();
    expect(data(l)).toEqual({ servers: [], groups: [], rawProfiles: [], subscriptions: [], activeServerId: null });
  });
});

describe("groups and raw profiles", () => {
  it("updates, lists and removes groups, clearing the selection only when it named the group", async () => {
    const l = await load();
    l.store.setState({
      groups: [group({ id: "g1", subscriptionId: "sub-1" }), group({ id: "g2" }), group({ id: "g3" })],
      activeServerId: "g2",
    });
    l.s().updateGroup("g1", { strategy: "leastPing", name: "Renamed" });
    l.s().updateGroup("missing", { name: "x" });
    expect(l.s().groups.map((g) => [g.id, g.name, g.strategy])).toEqual([
      ["g1", "Renamed", "leastPing"],
      ["g2", "Group g2", "leastLoad"],
      ["g3", "Group g3", "leastLoad"],
    ]);
    expect(l.s().getGroupsBySubscription("sub-1").map((g) => g.id)).toEqual(["g1"]);
    expect(l.s().getManualGroups().map((g) => g.id)).toEqual(["g2", "g3"]);
    l.s().removeGroup("g3");
    expect(l.s().activeServerId).toBe("g2");
    l.s().removeGroup("g2");
    expect([l.s().groups.map((g) => g.id), l.s().activeServerId]).toEqual([["g1"], null]);
  });

  it("updates, lists and removes raw profiles, clearing the selection only when it named the profile", async () => {
    const l = await load();
    l.store.setState({ rawProfiles: [raw("r1", { subscriptionId: "sub-1" }), raw("r2")], activeServerId: "r1" });
    l.s().updateRawProfile("r2", { latency: 80 });
    l.s().updateRawProfile("missing", { latency: 1 });
    expect(l.s().rawProfiles.map((p) => p.latency)).toEqual([undefined, 80]);
    expect(l.s().getRawProfilesBySubscription("sub-1").map((p) => p.id)).toEqual(["r1"]);
    l.s().removeRawProfile("r2");
    expect(l.s().activeServerId).toBe("r1");
    l.s().removeRawProfile("r1");
    expect([l.s().rawProfiles, l.s().activeServerId]).toEqual([[], null]);
  });

  describe("createAutoGroupForSubscription", () => {
    it("makes no group for a subscription with a single server", async () => {
      const l = await load();
      l.store.setState({ subscriptions: [sub("sub-1")], servers: [server({ id: "x1", subscriptionId: "sub-1" }), server({ id: "m" })] });
      expect(l.s().createAutoGroupForSubscription("sub-1")).toBeNull();
      expect(l.s().groups).toEqual([]);
    });

    it("groups all of the subscription's servers in store order under the Cyrillic prefix", async () => {
      const l = await load();
      l.store.setState({
        subscriptions: [sub("sub-1", { name: "Провайдер" })],
        servers: [
          server({ id: "x2", subscriptionId: "sub-1" }),
          server({ id: "m" }),
          server({ id: "y", subscriptionId: "sub-2" }),
          server({ id: "x1", subscriptionId: "sub-1" }),
        ],
        groups: [group({ id: "old" })],
      });
      const made = l.s().createAutoGroupForSubscription("sub-1");
      expect(made).toEqual({
        id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
        kind: "group",
        name: "АВТО Провайдер",
        memberIds: ["x2", "x1"],
        subscriptionId: "sub-1",
        strategy: "leastLoad",
        observatoryIntervalSec: 30,
      });
      expect(l.s().groups.map((g) => g.id)).toEqual(["old", made!.id]);
    });

    it.each([
      ["a given name", "Fast ones", "Fast ones"],
      ["an empty name", "", "АВТО Sub sub-1"],
      ["no name", undefined, "АВТО Sub sub-1"],
    ])("names the group from %s", async (_label, name, expected) => {
      const l = await load();
      l.store.setState({
        subscriptions: [sub("sub-1")],
        servers: [server({ id: "a", subscriptionId: "sub-1" }), server({ id: "b", subscriptionId: "sub-1" })],
      });
      expect(l.s().createAutoGroupForSubscription("sub-1", name)!.name).toBe(expected);
    });

    it("trims the prefix alone when the subscription record is unknown", async () => {
      const l = await load();
      l.s().importServers([server({ id: "a" }), server({ id: "b" })], "ghost");
      expect(l.s().createAutoGroupForSubscription("ghost")!.name).toBe("АВТО");
    });
  });
});

describe("adding and removing subscriptions", () => {
  it.each([
    ["an external subscription", "sub-1", "external"],
    ["the account's subscription", USER, "nimbolane"],
  ])("addSubscription of %s reports its type and ties the servers to it", async (_label, id, type) => {
    const l = await load();
    l.store.setState({ servers: [server({ id: "m" })] });
    l.s().addSubscription(sub(id), [server({ id: "a", subscriptionId: "wrong" }), server({ id: "b" })]);
    expect(l.events.map((e) => [e.event, e.properties.subscription_type])).toEqual([["subscription_added", type]]);
    expect(l.s().subscriptions.map((s) => s.id)).toEqual([id]);
    expect(l.s().servers.map((s) => [s.id, s.subscriptionId])).toEqual([
      ["m", undefined],
      ["a", id],
      ["b", id],
    ]);
  });

  it("addRawSubscription reports and ties the profiles to the subscription", async () => {
    const l = await load();
    l.s().addRawSubscription(sub("sub-1"), [raw("r1"), raw("r2", { subscriptionId: "x" })]);
    expect(l.eventNames()).toEqual(["subscription_added"]);
    expect(l.s().rawProfiles.map((p) => [p.id, p.subscriptionId])).toEqual([
      ["r1", "sub-1"],
      ["r2", "sub-1"],
    ]);
  });

  const twoSubscriptions = () => ({
    subscriptions: [sub("sub-1"), sub(USER), sub("sub-2")],
    servers: [
      server({ id: "m" }),
      server({ id: "x1", subscriptionId: "sub-1" }),
      server({ id: "u1", subscriptionId: USER }),
      server({ id: "y1", subscriptionId: "sub-2" }),
    ],
    groups: [
      group({ id: "gx", memberIds: ["x1"], subscriptionId: "sub-1" }),
      group({ id: "gu", memberIds: ["u1"], subscriptionId: USER }),
      group({ id: "manual", memberIds: ["x1", "u1"] }),
    ],
    rawProfiles: [raw("rx", { subscriptionId: "sub-1" }), raw("ru", { subscriptionId: USER }), raw("rm")],
  });

  it.each([
    ["one of its servers", "x1", null],
    ["one of its groups", "gx", null],
    ["one of its raw profiles", "rx", null],
    ["a server of another subscription", "y1", "y1"],
    ["the manual group that listed its server", "manual", "manual"],
  ])("removeSubscription with %s selected", async (_label, active, expectedActive) => {
    const l = await load();
    l.store.setState({ ...twoSubscriptions(), activeServerId: active });
    l.s().removeSubscription("sub-1");
    expect(l.s().subscriptions.map((s) => s.id)).toEqual([USER, "sub-2"]);
    expect(l.s().servers.map((s) => s.id)).toEqual(["m", "u1", "y1"]);
    expect(l.s().groups.map((g) => g.id)).toEqual(["gu", "manual"]);
    // The manual group is the user's own: it keeps the now dangling id.
    expect(l.s().groups[1].memberIds).toEqual(["x1", "u1"]);
    expect(l.s().rawProfiles.map((p) => p.id)).toEqual(["ru", "rm"]);
    expect(l.s().activeServerId).toBe(expectedActive);
  });

  it("removeSubscription refuses the account's subscription", async () => {
    const l = await load();
    l.store.setState({ ...twoSubscriptions(), activeServerId: "u1" });
    const before = data(l);
    l.s().removeSubscription(USER);
    expect(data(l)).toEqual(before);
  });

  it("clearUserSubscription removes the account's servers, groups and profiles and its selection", async () => {
    const l = await load();
    l.store.setState({ ...twoSubscriptions(), activeServerId: "ru" });
    l.s().clearUserSubscription();
    const s = l.s();
    expect(s.subscriptions.map((x) => x.id)).toEqual(["sub-1", "sub-2"]);
    expect(s.servers.map((x) => x.id)).toEqual(["m", "x1", "y1"]);
    expect(s.groups.map((x) => x.id)).toEqual(["gx", "manual"]);
    expect(s.rawProfiles.map((x) => x.id)).toEqual(["rx", "rm"]);
    expect(s.activeServerId).toBeNull();
  });

  it("removing an unknown subscription changes nothing", async () => {
    const l = await load();
    l.store.setState({ ...twoSubscriptions(), activeServerId: "m" });
    const before = data(l);
    l.s().removeSubscription("nope");
    expect(data(l)).toEqual(before);
  });
});

describe("updateSubscription", () => {
  const a = server({ id: "old-a", address: "a.example", port: 443, protocol: "vless", subscriptionId: "sub-1" });
  const b = server({ id: "old-b", address: "b.example", port: 443, protocol: "vless", subscriptionId: "sub-1" });
  const fixture = () => ({
    subscriptions: [sub("sub-1"), sub("sub-2")],
    servers: [a, server({ id: "m", address: "m.example" }), b, server({ id: "y", address: "a.example", subscriptionId: "sub-2" })],
    rawProfiles: [raw("rp", { subscriptionId: "sub-1" })],
  });

  it.each([
    ["reappears: it stays selected under its new id", "old-a", [server({ id: "new-a", address: "a.example" })], "new-a"],
    ["is gone: nothing is selected", "old-a", [server({ id: "new-b", address: "b.example" })], null],
    ["reappears on another port: nothing is selected", "old-a", [server({ id: "new-a", address: "a.example", port: 8443 })], null],
    ["reappears with another protocol: nothing is selected", "old-a", [server({ id: "new-a", address: "a.example", protocol: "trojan" })], null],
    [
      "reappears twice: the first match is taken",
      "old-a",
      [server({ id: "first", address: "a.example" }), server({ id: "second", address: "a.example" })],
      "first",
    ],
    ["belongs to another subscription: it stays", "y", [server({ id: "new-b", address: "b.example" })], "y"],
    ["is a manual server: it stays", "m", [], "m"],
    ["is a raw profile of the subscription: it stays", "rp", [], "rp"],
  ])("when the selected server %s", async (_label, active, fresh, expected) => {
    const l = await load();
    l.store.setState({ ...fixture(), activeServerId: active });
    l.s().updateSubscription("sub-1", fresh);
    expect(l.s().activeServerId).toBe(expected);
  });

  it("puts the new servers after the others, renews updatedAt and leaves raw profiles alone", async () => {
    const l = await load();
    l.store.setState(fixture());
    l.s().updateSubscription("sub-1", [server({ id: "n1", address: "n.example" }), server({ id: "n2", subscriptionId: "sub-9" })]);
    expect(l.s().servers.map((s) => [s.id, s.subscriptionId])).toEqual([
      ["m", undefined],
      ["y", "sub-2"],
      ["n1", "sub-1"],
      ["n2", "sub-1"],
    ]);
    expect(l.s().subscriptions.map((s) => s.updatedAt)).toEqual([NOW, 1]);
    expect(l.s().rawProfiles.map((p) => p.id)).toEqual(["rp"]);
  });

  it("maps the subscription's group members by endpoint, the last duplicate winning, and keeps foreign ids", async () => {
    const l = await load();
    l.store.setState({
      ...fixture(),
      groups: [
        group({ id: "auto", memberIds: ["old-b", "m", "old-a"], subscriptionId: "sub-1" }),
        group({ id: "emptied", memberIds: ["old-b"], subscriptionId: "sub-1" }),
        group({ id: "manual", memberIds: ["old-a", "old-b"] }),
        group({ id: "other", memberIds: ["old-a"], subscriptionId: "sub-2" }),
      ],
    });
    l.s().updateSubscription("sub-1", [
      server({ id: "a1", address: "a.example" }),
      server({ id: "c", address: "c.example" }),
      server({ id: "a2", address: "a.example" }),
    ]);
    expect(l.s().groups.map((g) => [g.id, g.memberIds])).toEqual([
      // old-b vanished, "m" named no server of this subscription, old-a became the last a.example.
      ["auto", ["m", "a2"]],
      ["manual", ["old-a", "old-b"]],
      ["other", ["old-a"]],
    ]);
  });

  it("clears the selection of a group the refresh removed", async () => {
    const l = await load();
    l.store.setState({ ...fixture(), groups: [group({ id: "auto", memberIds: ["old-b"], subscriptionId: "sub-1" })], activeServerId: "auto" });
    l.s().updateSubscription("sub-1", [server({ id: "n", address: "n.example" })]);
    expect([l.s().groups, l.s().activeServerId]).toEqual([[], null]);
  });

  it("changes nothing for a subscription that does not exist", async () => {
    const l = await load();
    l.store.setState({ ...fixture(), activeServerId: "old-a" });
    const before = data(l);
    l.s().updateSubscription("gone", [server({ id: "n" })]);
    l.s().updateRawSubscription("gone", [raw("n")]);
    expect(data(l)).toEqual(before);
  });
});

describe("updateRawSubscription", () => {
  const fixture = () => ({
    subscriptions: [sub("sub-1"), sub("sub-2")],
    servers: [server({ id: "x1", subscriptionId: "sub-1" })],
    groups: [group({ id: "gx", memberIds: ["x1"], subscriptionId: "sub-1" })],
    rawProfiles: [
      raw("keep", { name: "Germany", subscriptionId: "sub-1", lastConnected: 111, latency: 50 }),
      raw("rename", { name: "Old name", subscriptionId: "sub-1", lastConnected: 222 }),
      raw("other", { name: "Germany", subscriptionId: "sub-2", lastConnected: 333 }),
    ],
  });
  const incoming = (name: string, cfg = "{}") => raw("draft-" + name, { name, rawConfig: cfg });

  it("keeps id and lastConnected by name, gives renamed profiles new ids, and puts the new ones last", async () => {
    const l = await load();
    l.store.setState(fixture());
    // A time the caller left on a profile is not this profile's history.
    const renamed = { ...incoming("New name", '{"b":1}'), lastConnected: 999 };
    l.s().updateRawSubscription("sub-1", [renamed, incoming("Germany", '{"a":1}')]);
    const ps = l.s().rawProfiles;
    expect(ps.map((p) => [p.id, p.name, p.subscriptionId, p.lastConnected])).toEqual([
      ["other", "Germany", "sub-2", 333],
      [expect.any(String), "New name", "sub-1", undefined],
      ["keep", "Germany", "sub-1", 111],
    ]);
    expect(ps[1].id).not.toMatch(/^(rename|draft-)/);
    expect(ps[1]).not.toHaveProperty("lastConnected");
    expect(ps[2].rawConfig).toBe('{"a":1}');
    expect(l.s().subscriptions.map((s) => s.updatedAt)).toEqual([NOW, 1]);
    // Servers and groups of the subscription are another matter.
    expect(l.s().servers.map((s) => s.id)).toEqual(["x1"]);
    expect(l.s().groups.map((g) => g.id)).toEqual(["gx"]);
  });

  it.each([
    ["a renamed profile", "rename", null],
    ["a profile whose name came back", "keep", "keep"],
    ["a server of the subscription", "x1", "x1"],
    ["a group of the subscription", "gx", "gx"],
  ])("with %s selected", async (_label, active, expected) => {
    const l = await load();
    l.store.setState({ ...fixture(), activeServerId: active });
    l.s().updateRawSubscription("sub-1", [incoming("Germany"), incoming("New name")]);
    expect(l.s().activeServerId).toBe(expected);
  });

  it("gives each old id to one new profile only when names repeat", async () => {
    const l = await load();
    l.store.setState({
      subscriptions: [sub("sub-1")],
      rawProfiles: [
        raw("x-1", { name: "X", subscriptionId: "sub-1", lastConnected: 1 }),
        raw("x-2", { name: "X", subscriptionId: "sub-1", lastConnected: 2 }),
      ],
      activeServerId: "x-2",
    });
    l.s().updateRawSubscription("sub-1", [incoming("X", "1"), incoming("X", "2"), incoming("X", "3")]);
    const ps = l.s().rawProfiles;
    expect(ps.map((p) => [p.rawConfig, p.lastConnected])).toEqual([
      ["1", 1],
      ["2", 2],
      ["3", undefined],
    ]);
    expect(ps.slice(0, 2).map((p) => p.id)).toEqual(["x-1", "x-2"]);
    expect(new Set(ps.map((p) => p.id)).size).toBe(3);
    // The second "X" stays the selected one.
    expect(l.s().activeServerId).toBe("x-2");
  });
});

describe("refreshAllSubscriptions", () => {
  const setUp = async (state: Partial<ServersState>) => {
    const l = await load();
    l.store.setState(state);
    return l;
  };

  it("refreshes each subscription but the account's, in order, one after another", async () => {
    const l = await setUp({ subscriptions: [sub("s1"), sub(USER), sub("s2")] });
    const first = deferred<string>();
    const second = deferred<string>();
    l.invoke.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const run = l.s().refreshAllSubscriptions();
    await flush();
    expect(l.invoke.mock.calls).toEqual([["fetch_subscription", { url: sub("s1").url }]]);
    first.resolve(link("A", "a.example"));
    await flush();
    expect(l.invoke.mock.calls[1]).toEqual(["fetch_subscription", { url: sub("s2").url }]);
    second.resolve(rawBody(rawConfig("R1", "r1.example"), rawConfig("R2", "r2.example")));
    await run;
    expect(l.invoke).toHaveBeenCalledTimes(2);
    expect(l.events.map((e) => [e.event, e.properties.server_count])).toEqual([
      ["subscription_refreshed", 1],
      ["subscription_refreshed", 2],
    ]);
    expect(l.s().servers.map((s) => [s.address, s.subscriptionId])).toEqual([["a.example", "s1"]]);
    expect(l.s().rawProfiles).toEqual([
      { id: expect.any(String), kind: "raw", name: "R1", subscriptionId: "s2", rawConfig: JSON.stringify(rawConfig("R1", "r1.example")), primaryAddress: "r1.example" },
      { id: expect.any(String), kind: "raw", name: "R2", subscriptionId: "s2", rawConfig: JSON.stringify(rawConfig("R2", "r2.example")), primaryAddress: "r2.example" },
    ]);
    expect(l.s().subscriptions.map((s) => s.updatedAt)).toEqual([NOW, 1, NOW]);
  });

  it("keeps raw profile ids by name across refreshes and leaves out an unknown primary address", async () => {
    const l = await setUp({ subscriptions: [sub("s1")] });
    const noAddress = { remarks: "Bare", outbounds: [{ protocol: "freedom" }] };
    l.invoke.mockResolvedValue(rawBody(rawConfig("R1", "r1.example"), noAddress));
    await l.s().refreshAllSubscriptions();
    const firstIds = l.s().rawProfiles.map((p) => p.id);
    l.s().updateRawProfile(firstIds[0], { lastConnected: 77 });
    await l.s().refreshAllSubscriptions();
    expect(l.s().rawProfiles.map((p) => p.id)).toEqual(firstIds);
    expect(l.s().rawProfiles[0].lastConnected).toBe(77);
    expect(l.s().rawProfiles[1]).not.toHaveProperty("primaryAddress");
  });

  it("goes on past a failed fetch and writes the failure to the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const l = await setUp({ subscriptions: [sub("s1", { name: "Broken" }), sub("s2")] });
    l.invoke
      .mockRejectedValueOnce("All subscription probes returned an empty or unreadable response")
      .mockResolvedValueOnce(link("B", "b.example"));
    await expect(l.s().refreshAllSubscriptions()).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith(
      "Failed to refresh subscription Broken:",
      "All subscription probes returned an empty or unreadable response",
    );
    expect(l.s().subscriptions.map((s) => s.updatedAt)).toEqual([1, NOW]);
    expect(l.s().servers.map((s) => s.subscriptionId)).toEqual(["s2"]);
    expect(l.logs()).toEqual([]);
  });

  it.each([
    ["an empty body", ""],
    ["an error object of the provider", JSON.stringify({ error: "expired" })],
    ["text without links", "hello"],
  ])("leaves a subscription answering %s as it was and reports nothing", async (_label, body) => {
    const l = await setUp({ subscriptions: [sub("s1")], servers: [server({ id: "x", subscriptionId: "s1" })], activeServerId: "x" });
    const before = data(l);
    l.invoke.mockResolvedValue(body);
    await l.s().refreshAllSubscriptions();
    expect(data(l)).toEqual(before);
    expect(l.events).toEqual([]);
  });

  it.each([
    ["links to configurations", [server({ id: "x", subscriptionId: "s1" })], [], rawBody(rawConfig("R", "r.example")), [["x"], ["R"]]],
    ["configurations to links", [], [raw("r", { subscriptionId: "s1" })], link("A", "a.example"), [[expect.any(String)], ["P r"]]],
  ])("a subscription turning from %s keeps the old kind beside the new", async (_label, servers, rawProfiles, body, [serverIds, profileNames]) => {
    const l = await setUp({ subscriptions: [sub("s1")], servers, rawProfiles });
    l.invoke.mockResolvedValue(body);
    await l.s().refreshAllSubscriptions();
    expect(l.s().servers.map((s) => s.id)).toEqual(serverIds);
    expect(l.s().rawProfiles.map((p) => p.name)).toEqual(profileNames);
  });

  it("drops what it fetched for a subscription removed meanwhile", async () => {
    const l = await setUp({ subscriptions: [sub("s1"), sub("s2")] });
    const pending = deferred<string>();
    l.invoke.mockReturnValueOnce(pending.promise).mockResolvedValueOnce(rawBody(rawConfig("R", "r.example")));
    const run = l.s().refreshAllSubscriptions();
    await flush();
    l.s().removeSubscription("s1");
    pending.resolve(link("A", "a.example"));
    await run;
    expect(l.s().servers).toEqual([]);
    expect(l.s().subscriptions.map((s) => s.id)).toEqual(["s2"]);
    expect(l.s().rawProfiles.map((p) => p.subscriptionId)).toEqual(["s2"]);
    expect(l.events.map((e) => e.properties.server_count)).toEqual([1]);
  });

  it("keeps changes made while a fetch is under way and takes its list once", async () => {
    const l = await setUp({
      subscriptions: [sub("s1")],
      servers: [server({ id: "old", address: "a.example", subscriptionId: "s1" })],
    });
    const pending = deferred<string>();
    l.invoke.mockReturnValueOnce(pending.promise);
    const run = l.s().refreshAllSubscriptions();
    await flush();
    l.s().importServers([server({ id: "manual", address: "m.example" })]);
    l.s().setActiveServer("old");
    l.s().addSubscription(sub("late"), [server({ id: "late-1" })]);
    pending.resolve(link("A", "a.example"));
    await run;
    expect(l.invoke).toHaveBeenCalledTimes(1);
    const s = l.s();
    expect(s.servers.map((x) => x.id).slice(0, 2)).toEqual(["manual", "late-1"]);
    // The selection made during the fetch followed its server to the new id.
    expect(s.activeServerId).toBe(s.servers[2].id);
    expect(s.servers[2]).toMatchObject({ address: "a.example", subscriptionId: "s1" });
  });
});

describe("syncUserSubscription", () => {
  const twoLinks = [link("One", "one.example"), link("Two", "two.example", 8443, "trojan")].join("\n");

  it("creates the account's subscription from a link list, reports it and logs the parse without secrets", async () => {
    const l = await load();
    l.store.setState({ subscriptions: [sub("s1")], servers: [server({ id: "m" })] });
    l.invoke.mockResolvedValue(twoLinks);
    const url = "https://service.example/sub/SECRETKEY";
    await l.s().syncUserSubscription(url, "2025-02-01T00:00:00Z");
    expect(l.invoke.mock.calls).toEqual([["fetch_subscription", { url }]]);
    expect(l.s().subscriptions[1]).toEqual({
      id: USER,
      name: "Nimbolane",
      url,
      updatedAt: NOW,
      expiresAt: Date.UTC(2025, 1, 1),
    });
    expect(l.s().servers.map((s) => [s.address, s.subscriptionId])).toEqual([
      ["m.example", undefined],
      ["one.example", USER],
      ["two.example", USER],
    ]);
    expect(l.events.map((e) => [e.event, e.properties.subscription_type])).toEqual([["subscription_added", "nimbolane"]]);
    expect(l.logs()).toEqual([["info", `User subscription parsed as: URI list, 2 servers — response length ${twoLinks.length} bytes`]]);
    expect(JSON.stringify(l.logs())).not.toMatch(/SECRETKEY|vless:|trojan:/);
  });

  it("refreshes an existing record in place: its url stays, the selection follows, no event", async () => {
    const l = await load();
    l.store.setState({
      subscriptions: [sub(USER, { url: "https://stored.example/u", expiresAt: 5 }), sub("s1")],
      servers: [
        server({ id: "u-one", address: "one.example", subscriptionId: USER }),
        server({ id: "u-gone", address: "gone.example", subscriptionId: USER }),
        server({ id: "m" }),
      ],
      groups: [group({ id: "gu", memberIds: ["u-one", "u-gone"], subscriptionId: USER })],
      rawProfiles: [raw("ru", { subscriptionId: USER })],
      activeServerId: "u-one",
    });
    l.invoke.mockResolvedValue(twoLinks);
    await l.s().syncUserSubscription("https://new.example/u");
    const s = l.s();
    expect(s.subscriptions).toEqual([{ ...sub(USER, { url: "https://stored.example/u" }), updatedAt: NOW }, sub("s1")]);
    expect(s.servers.map((x) => [x.address, x.subscriptionId])).toEqual([
      ["m.example", undefined],
      ["one.example", USER],
      ["two.example", USER],
    ]);
    expect(s.activeServerId).toBe(s.servers[1].id);
    expect(s.activeServerId).not.toBe("u-one");
    // The account's group follows its servers rather than keeping ids that name nothing.
    expect(s.groups).toEqual([group({ id: "gu", memberIds: [s.servers[1].id], subscriptionId: USER })]);
    expect(s.rawProfiles.map((p) => p.id)).toEqual(["ru"]);
    expect(l.events).toEqual([]);
  });

  it("turns the account's subscription into complete configurations in one step", async () => {
    const l = await load();
    l.store.setState({
      subscriptions: [sub(USER, { url: "https://stored.example/u" }), sub("s1")],
      servers: [server({ id: "u1", subscriptionId: USER }), server({ id: "x1", subscriptionId: "s1" })],
      groups: [
        group({ id: "gu", memberIds: ["u1"], subscriptionId: USER }),
        group({ id: "manual", memberIds: ["u1", "x1"] }),
      ],
      rawProfiles: [
        raw("keep", { name: "DE", subscriptionId: USER, lastConnected: 9 }),
        raw("drop", { name: "Gone", subscriptionId: USER }),
        raw("x-de", { name: "DE", subscriptionId: "s1" }),
      ],
    });
    const body = rawBody(rawConfig("DE", "de.example"), rawConfig("🇫🇷 FR", "fr.example"));
    l.invoke.mockResolvedValue(body);
    const listener = vi.fn();
    l.store.subscribe(listener);
    await l.s().syncUserSubscription("https://new.example/u", 1767225600000);
    expect(listener).toHaveBeenCalledTimes(1);
    const s = l.s();
    expect(s.subscriptions).toEqual([sub("s1"), { ...sub(USER, { url: "https://stored.example/u" }), updatedAt: NOW, expiresAt: 1767225600000 }]);
    expect(s.servers.map((x) => x.id)).toEqual(["x1"]);
    expect(s.rawProfiles.map((p) => [p.id === "keep" ? "keep" : "new", p.name, p.subscriptionId, p.lastConnected, p.primaryAddress])).toEqual([
      ["new", "DE", "s1", undefined, undefined],
      ["keep", "DE", USER, 9, "de.example"],
      ["new", "🇫🇷 FR", USER, undefined, "fr.example"],
    ]);
    expect(s.rawProfiles[0].id).toBe("x-de");
    expect(s.groups.map((g) => [g.id, g.memberIds])).toEqual([["manual", ["u1", "x1"]]]);
    expect(l.events).toEqual([]);
    // The length counts UTF-16 code units, so the flag's two symbols count four.
    expect(body.length).not.toBe(new TextEncoder().encode(body).length);
    expect(l.logs()).toEqual([["info", `User subscription parsed as: raw xray JSON, 2 profiles — response length ${body.length} bytes`]]);
  });

  it.each([
    ["a profile that kept its name", "keep", "keep"],
    ["a profile that went away", "drop", null],
    ["an account server", "u1", null],
    ["a server of another subscription", "x1", "x1"],
    ["a manual group", "manual", "manual"],
    ["the account's group of its former servers", "gu", null],
  ])("a raw sync with %s selected", async (_label, active, expected) => {
    const l = await load();
    l.store.setState({
      servers: [server({ id: "u1", subscriptionId: USER }), server({ id: "x1", subscriptionId: "s1" })],
      groups: [group({ id: "manual", memberIds: ["x1"] }), group({ id: "gu", memberIds: ["u1"], subscriptionId: USER })],
      rawProfiles: [raw("keep", { name: "DE", subscriptionId: USER }), raw("drop", { name: "Gone", subscriptionId: USER })],
      activeServerId: active,
    });
    l.invoke.mockResolvedValue(rawBody(rawConfig("DE", "de.example")));
    await l.s().syncUserSubscription("https://service.example/u");
    expect(l.s().activeServerId).toBe(expected);
    expect(l.s().subscriptions).toEqual([{ id: USER, name: "Nimbolane", url: "https://service.example/u", updatedAt: NOW }]);
  });

  it("changes nothing for a link list without servers, but still logs the parse", async () => {
    const l = await load();
    l.store.setState({ subscriptions: [sub(USER)], servers: [server({ id: "u1", subscriptionId: USER })], activeServerId: "u1" });
    const before = data(l);
    l.invoke.mockResolvedValue("nothing here");
    await l.s().syncUserSubscription("https://service.example/u", "2030-01-01");
    expect(data(l)).toEqual(before);
    expect(l.logs()).toEqual([["info", "User subscription parsed as: URI list, 0 servers — response length 12 bytes"]]);
  });

  it.each([
    ["a failure text from the back end", "All subscription probes returned an empty or unreadable response", "All subscription probes returned an empty or unreadable response"],
    ["an error object", new Error("bridge gone"), "bridge gone"],
  ])("on %s logs the error, leaves the store and resolves", async (_label, failure, message) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const l = await load();
    l.store.setState({ subscriptions: [sub(USER)], servers: [server({ id: "u1", subscriptionId: USER })] });
    const before = data(l);
    l.invoke.mockRejectedValue(failure);
    await expect(l.s().syncUserSubscription("https://service.example/u")).resolves.toBeUndefined();
    expect(data(l)).toEqual(before);
    expect(error).toHaveBeenCalledWith("Failed to sync user subscription:", failure);
    expect(l.logs()).toEqual([["error", `Failed to sync user subscription: ${message}`]]);
  });

  it.each([
    ["an ISO text", "2025-03-01T10:00:00.000Z", Date.UTC(2025, 2, 1, 10)],
    ["milliseconds", 1700000000000, 1700000000000],
    ["no expiry", undefined, undefined],
    ["null", null, undefined],
    ["an unreadable date", "soon", undefined],
  ])("reads the expiry from %s", async (_label, expiry, expected) => {
    const l = await load();
    l.invoke.mockResolvedValue(link("A", "a.example"));
    await l.s().syncUserSubscription("https://service.example/u", expiry);
    const record = l.s().subscriptions[0];
    expect(record.expiresAt).toBe(expected);
    if (expected === undefined) expect(record).not.toHaveProperty("expiresAt");
  });

  it("drops a fetch that was under way when the account signed out", async () => {
    const l = await load();
    l.store.setState({ subscriptions: [sub(USER)], servers: [server({ id: "u1", subscriptionId: USER }), server({ id: "m" })] });
    const pending = deferred<string>();
    l.invoke.mockReturnValueOnce(pending.promise);
    const run = l.s().syncUserSubscription("https://service.example/u");
    await flush();
    l.s().clearUserSubscription();
    pending.resolve(link("A", "a.example"));
    await run;
    expect(data(l)).toMatchObject({ subscriptions: [], servers: [{ id: "m" }] });
    expect(l.events).toEqual([]);

    // A sync started after the sign-out is a new sign-in's and counts.
    l.invoke.mockResolvedValueOnce(link("A", "a.example"));
    await l.s().syncUserSubscription("https://service.example/u");
    expect(l.s().subscriptions.map((s) => s.id)).toEqual([USER]);
  });

  it("keeps changes made while its fetch was under way", async () => {
    const l = await load();
    const pending = deferred<string>();
    l.invoke.mockReturnValueOnce(pending.promise);
    const run = l.s().syncUserSubscription("https://service.example/u");
    await flush();
    l.s().importServers([server({ id: "m" })]);
    l.s().setActiveServer("m");
    pending.resolve(rawBody(rawConfig("DE", "de.example")));
    await run;
    expect(l.s().servers.map((s) => s.id)).toEqual(["m"]);
    expect(l.s().activeServerId).toBe("m");
    expect(l.s().rawProfiles.map((p) => p.name)).toEqual(["DE"]);
  });
});

describe("persistence", () => {
  const record = (state: unknown, version = 1) => JSON.stringify({ state, version });

  it("writes the five data fields under its key after a change and reads them back", async () => {
    const first = await load();
    first.s().addSubscription(sub("s1"), [server({ id: "x1", address: "x.example" }), server({ id: "x2" })]);
    first.s().createAutoGroupForSubscription("s1");
    first.s().addRawSubscription(sub("s2"), [raw("r1", { lastConnected: 3 })]);
    first.s().setActiveServer("r1");
    const stored = localStorage.getItem("nimbolane-servers")!;
    const parsed = JSON.parse(stored);
    expect(parsed.version).toBe(1);
    expect(Object.keys(parsed.state)).toEqual(["servers", "groups", "rawProfiles", "subscriptions", "activeServerId"]);
    const before = data(first);

    const second = await load(stored);
    expect(data(second)).toEqual(before);
    expect(second.s()._hasHydrated).toBe(true);
    expect(second.s().getActiveTarget()!.id).toBe("r1");
  });

  it("marks itself hydrated with nothing stored, in place and without a notification", async () => {
    const l = await load();
    expect(l.s()._hasHydrated).toBe(true);
    expect(localStorage.getItem("nimbolane-servers")).toBeNull();
    const listener = vi.fn();
    l.store.subscribe(listener);
    const before = l.s();
    await l.store.persist.rehydrate();
    expect(before._hasHydrated).toBe(true);
    expect(listener.mock.calls.length).toBeLessThanOrEqual(1);
  });

  it("reads back only entries of the right shape", async () => {
    const good = server({ id: "ok" });
    const l = await load(
      record({
        servers: [good, null, "x", { id: 1 }, { ...good, id: "noport", port: "443" }],
        groups: [group({ id: "g" }), { id: "bad", kind: "group", name: "B", memberIds: [1] }, { id: "r", kind: "raw" }],
        rawProfiles: [raw("r"), { id: "norc", kind: "raw", name: "N" }],
        subscriptions: [sub("s"), { id: "s2", name: "n" }],
        activeServerId: 42,
      }),
    );
    expect(l.s().servers.map((s) => s.id)).toEqual(["ok"]);
    expect(l.s().groups.map((g) => g.id)).toEqual(["g"]);
    expect(l.s().rawProfiles.map((p) => p.id)).toEqual(["r"]);
    expect(l.s().subscriptions.map((s) => s.id)).toEqual(["s"]);
    expect(l.s().activeServerId).toBeNull();
  });

  it.each([
    ["corrupt JSON", "{nope"],
    ["a list as state", record([1, 2])],
    ["lists that are not lists", record({ servers: "a", groups: {}, activeServerId: "x" })],
  ])("survives %s and stays usable", async (_label, stored) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const l = await load(stored);
    expect(l.s()).toMatchObject({ servers: [], groups: [], rawProfiles: [], subscriptions: [], _hasHydrated: true });
    l.s().importServers([server({ id: "a" })]);
    expect(l.s().getManualServers().map((s) => s.id)).toEqual(["a"]);
  });
});
