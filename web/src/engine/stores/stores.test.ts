// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { domainToASCII } from "node:url";
import type { AnalyticsEvent } from "../analytics";
import { domainToAscii, punycode } from "./routingStore";

// Each test loads the stores afresh over the local storage it prepared, the
// way a page load reads the records back.
async function load(stored: Record<string, string> = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  vi.resetModules();
  const analyticsModule = await import("../analytics");
  const events: AnalyticsEvent[] = [];
  analyticsModule.setAnalyticsSink((e) => events.push(e));
  const settings = await import("./settingsStore");
  const routing = await import("./routingStore");
  const logs = await import("./logsStore");
  return { ...settings, ...routing, ...logs, events };
}

const record = (state: unknown, version: number) => JSON.stringify({ state, version });

beforeEach(() => {
  vi.restoreAllMocks();
});

describe("settingsStore", () => {
  it("starts with the defaults and marks itself hydrated without notifying", async () => {
    const { settingsStore, defaultSettings } = await load();
    const s = settingsStore.getState();
    expect(s).toMatchObject({ ...defaultSettings, collapsedSubscriptions: [], _hasHydrated: true });
    expect(defaultSettings).toEqual({
      socksPort: 10808,
      httpPort: 10809,
      autoConnect: false,
      autoStart: true,
      autoUpdateSubscriptions: true,
      systemProxy: true,
      tunMode: true,
      killSwitch: false,
      theme: "dark",
      language: "system",
      logLevel: "warning",
      onboardingCompleted: false,
    });
  });

  it("sets the hydrated flag in place, without a change notification", async () => {
    const { settingsStore } = await load();
    const listener = vi.fn();
    settingsStore.subscribe(listener);
    const before = settingsStore.getState();
    await settingsStore.persist.rehydrate();
    expect(settingsStore.getState()._hasHydrated).toBe(true);
    // Rehydration replaces the state once; the flag itself causes no second notification.
    expect(listener.mock.calls.length).toBeLessThanOrEqual(1);
    expect(before._hasHydrated).toBe(true);
  });

  it("reports every key passed to updateSettings, changed or not, then merges", async () => {
    const { settingsStore, events } = await load();
    settingsStore.getState().updateSettings({ socksPort: 10808, tunMode: false });
    expect(events.map((e) => [e.event, e.properties.setting_name, e.properties.setting_value])).toEqual([
      ["settings_changed", "socksPort", 10808],
      ["settings_changed", "tunMode", false],
    ]);
    expect(events[0].properties).toMatchObject({ app_version: "unknown" });
    expect(events[0].properties.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(settingsStore.getState().tunMode).toBe(false);
  });

  it("writes the standard record after a change", async () => {
    const { settingsStore } = await load();
    settingsStore.getState().updateSettings({ theme: "light" });
    settingsStore.getState().toggleSubscriptionCollapse("sub-1");
    const stored = JSON.parse(localStorage.getItem("nimbolane-settings")!);
    expect(stored.version).toBe(3);
    expect(Object.keys(stored.state)).toEqual([
      "socksPort",
      "httpPort",
      "autoConnect",
      "autoStart",
      "autoUpdateSubscriptions",
      "systemProxy",
      "tunMode",
      "killSwitch",
      "theme",
      "language",
      "logLevel",
      "onboardingCompleted",
      "collapsedSubscriptions",
      "_hasHydrated",
    ]);
    expect(stored.state).toMatchObject({ theme: "light", collapsedSubscriptions: ["sub-1"], _hasHydrated: true });
  });

  it("resets every setting and the collapsed list without reporting", async () => {
    const { settingsStore, events, defaultSettings } = await load({
      "nimbolane-settings": record({ socksPort: 2000, killSwitch: true, collapsedSubscriptions: ["a"] }, 3),
    });
    settingsStore.getState().resetSettings();
    expect(settingsStore.getState()).toMatchObject({ ...defaultSettings, collapsedSubscriptions: [] });
    expect(events).toEqual([]);
  });

  it("toggling the same subscription twice leaves the list as it was", async () => {
    const { settingsStore } = await load({ "nimbolane-settings": record({ collapsedSubscriptions: ["x"] }, 3) });
    const { toggleSubscriptionCollapse } = settingsStore.getState();
    toggleSubscriptionCollapse("y");
    expect(settingsStore.getState().collapsedSubscriptions).toEqual(["x", "y"]);
    toggleSubscriptionCollapse("y");
    expect(settingsStore.getState().collapsedSubscriptions).toEqual(["x"]);
  });

  it.each([
    ["version 1 turns tunnel mode on and the kill switch off", 1, { tunMode: false, killSwitch: true, socksPort: 1234 }, { tunMode: true, killSwitch: false, socksPort: 1234 }],
    ["version 2 keeps tunnel mode and turns the kill switch off", 2, { tunMode: false, killSwitch: true }, { tunMode: false, killSwitch: false }],
    ["version 3 is taken as stored", 3, { tunMode: false, killSwitch: true }, { tunMode: false, killSwitch: true }],
  ])("migrates a record of %s", async (_label, version, state, expected) => {
    const { settingsStore } = await load({ "nimbolane-settings": record(state, version) });
    expect(settingsStore.getState()).toMatchObject({ ...expected, theme: "dark", _hasHydrated: true });
    // A migrated record is written back at the current version.
    expect(JSON.parse(localStorage.getItem("nimbolane-settings")!).version).toBe(3);
  });

  it("keeps defaults for fields an older record lacks", async () => {
    const { settingsStore } = await load({ "nimbolane-settings": record({ theme: "light" }, 2) });
    expect(settingsStore.getState()).toMatchObject({ theme: "light", onboardingCompleted: false, httpPort: 10809 });
  });

  it.each([
    ["corrupt JSON", "{not json"],
    ["a foreign record", JSON.stringify({ hello: "world" })],
    ["a text as state", record("tunMode", 3)],
    ["a list as state", record([1, 2, 3], 1)],
    ["null state of an old version", record(null, 1)],
    ["fields of the wrong types", record({ socksPort: "80", tunMode: "no", collapsedSubscriptions: "a", updateSettings: 1 }, 3)],
  ])("leaves the defaults for %s", async (_label, stored) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { settingsStore, defaultSettings } = await load({ "nimbolane-settings": stored });
    const s = settingsStore.getState();
    expect(s).toMatchObject({ ...defaultSettings, collapsedSubscriptions: [], _hasHydrated: true });
    expect(typeof s.updateSettings).toBe("function");
    s.updateSettings({ socksPort: 1 });
    expect(settingsStore.getState().socksPort).toBe(1);
  });
});

describe("logsStore", () => {
  it("keeps the last 500 entries with rising ids, also after clearing", async () => {
    const { logsStore } = await load();
    const { addLog, clearLogs } = logsStore.getState();
    for (let i = 1; i <= 501; i++) addLog("info", `line ${i}`);
    const logs = logsStore.getState().logs;
    expect(logs).toHaveLength(500);
    expect([logs[0].id, logs[0].message, logs[499].id]).toEqual([2, "line 2", 501]);
    expect(logs[499].timestamp).toBeInstanceOf(Date);
    clearLogs();
    addLog("error", "after");
    expect(logsStore.getState().logs).toMatchObject([{ id: 502, level: "error", message: "after" }]);
  });

  it("is not persisted", async () => {
    const { logsStore } = await load();
    logsStore.getState().addLog("info", "x");
    expect(localStorage.length).toBe(0);
  });
});

describe("routingStore", () => {
  it("adds the Russian preset once and removes its rules, edited ones too", async () => {
    const { routingStore, RU_PRESET } = await load();
    const r = () => routingStore.getState();
    r().addRule({ enabled: true, name: "mine", action: "proxy", domains: ["a.example"] });
    r().setBypassRu(true);
    r().setBypassRu(true);
    expect(r().rules.map((x) => x.id).slice(1)).toEqual(["ru-geoip", "ru-domains"]);
    expect(r().rules.slice(1)).toEqual(RU_PRESET);
    expect(r().bypassRu).toBe(true);
    r().updateRule("ru-domains", { name: "edited", domains: ["*.ru"] });
    r().setBypassRu(false);
    expect(r().rules.map((x) => x.name)).toEqual(["mine"]);
    expect(r().bypassRu).toBe(false);
  });

  it.each([
    ["setBypassCn", "cn-", ["cn-geoip", "cn-domains"]],
    ["setGamingMode", "gaming-", ["gaming-steam", "gaming-epic", "gaming-gog", "gaming-ea", "gaming-ubisoft", "gaming-battlenet", "gaming-riot"]],
  ] as const)("%s adds and removes its preset", async (setter, prefix, ids) => {
    const { routingStore } = await load();
    routingStore.getState()[setter](true);
    expect(routingStore.getState().rules.map((x) => x.id)).toEqual(ids);
    routingStore.getState()[setter](false);
    expect(routingStore.getState().rules.filter((x) => x.id.startsWith(prefix))).toEqual([]);
  });

  it("gives each gaming platform its own suffixes in the fixed counts", async () => {
    const { GAMING_PRESET } = await load();
    expect(GAMING_PRESET.map((r) => [r.name, r.domains!.length])).toEqual([
      ["Steam", 5],
      ["Epic Games", 3],
      ["GOG", 2],
      ["EA / Origin", 2],
      ["Ubisoft", 2],
      ["Battle.net", 2],
      ["Riot Games", 2],
    ]);
    const all = GAMING_PRESET.flatMap((r) => r.domains!);
    expect(new Set(all).size).toBe(all.length);
    for (const d of all) expect(d).toMatch(/^\*\.[a-z0-9-]+(\.[a-z0-9-]+)+$/);
    expect(GAMING_PRESET.every((r) => r.enabled && r.action === "direct")).toBe(true);
  });

  it("edits, toggles, reorders and deletes rules", async () => {
    const { routingStore } = await load();
    const r = () => routingStore.getState();
    for (const name of ["a", "b", "c"]) r().addRule({ enabled: true, name, action: "direct", ports: ["443"] });
    const ids = r().rules.map((x) => x.id);
    expect(new Set(ids).size).toBe(3);
    r().reorderRules(0, 2);
    expect(r().rules.map((x) => x.name)).toEqual(["b", "c", "a"]);
    r().toggleRule(ids[1]);
    expect(r().rules.find((x) => x.id === ids[1])!.enabled).toBe(false);
    r().deleteRule(ids[2]);
    expect(r().rules.map((x) => x.name)).toEqual(["b", "a"]);
    r().reorderRules(5, 0);
    expect(r().rules.map((x) => x.name)).toEqual(["b", "a"]);
  });

  describe("buildEffectiveRules", () => {
    it.each([
      ["global mode without rules", { mode: "global" }, []],
      ["bypass-lan", { mode: "bypass-lan" }, ["lan-private", "lan-localhost"]],
      ["custom", { mode: "custom" }, ["lan-private", "lan-localhost"]],
      ["trackers only", { mode: "global", blockTrackers: true }, ["block-ads"]],
      ["everything", { excludedApps: ["game.exe"], blockAds: true }, ["excluded-apps", "block-ads", "lan-private", "lan-localhost"]],
    ])("%s", async (_label, change, ids) => {
      const { routingStore, buildEffectiveRules } = await load();
      routingStore.setState(change);
      expect(buildEffectiveRules().map((r) => r.id)).toEqual(ids);
    });

    it("writes the fixed block and excluded-programs rules", async () => {
      const { routingStore, buildEffectiveRules } = await load();
      routingStore.setState({ mode: "global", blockTrackers: true, excludedApps: ["a.exe", "b.exe"] });
      expect(buildEffectiveRules()).toEqual([
        { id: "excluded-apps", enabled: true, name: "Excluded apps", action: "direct", apps: ["a.exe", "b.exe"] },
        { id: "block-ads", enabled: true, name: "Block ads & trackers", action: "block", geosite: ["category-ads-all"] },
      ]);
    });

    it("keeps a disabled stored lan- rule out, and the LAN preset with it", async () => {
      const { routingStore, buildEffectiveRules } = await load();
      routingStore.setState({
        rules: [
          { id: "lan-private", enabled: false, name: "Private networks", action: "direct", geoip: ["private"] },
          { id: "u1", enabled: true, name: "user", action: "block", ports: ["25"] },
          { id: "u2", enabled: false, name: "off", action: "block", ports: ["26"] },
        ],
      });
      expect(buildEffectiveRules().map((r) => r.id)).toEqual(["u1"]);
    });
  });

  it("writes international domain entries in their ASCII form and stores them as the user wrote them", async () => {
    const { routingStore, buildEffectiveRules } = await load();
    const r = () => routingStore.getState();
    r().setBypassRu(true);
    r().addRule({ enabled: true, name: "mine", action: "proxy", domains: ["Пример.РФ", "*.Bücher.example", "regexp:^рф$", "Mixed.Example"] });
    expect(buildEffectiveRules().map((x) => x.domains)).toEqual([
      undefined,
      ["localhost", "*.local"],
      undefined,
      ["*.ru", "*.xn--p1ai", "*.su"],
      ["xn--e1afmkfd.xn--p1ai", "*.xn--bcher-kva.example", "regexp:^рф$", "Mixed.Example"],
    ]);
    expect(r().rules.find((x) => x.id === "ru-domains")!.domains).toEqual(["*.ru", "*.рф", "*.su"]);
    expect(JSON.parse(localStorage.getItem("nimbolane-routing")!).state.rules[2].domains[0]).toBe("Пример.РФ");
  });

  it("persists under its key at version 2 and reads it back", async () => {
    const first = await load();
    first.routingStore.getState().setDnsMode("doh");
    first.routingStore.getState().setCustomDns("https://dns.example/q");
    const stored = localStorage.getItem("nimbolane-routing")!;
    expect(JSON.parse(stored).version).toBe(2);
    const second = await load({ "nimbolane-routing": stored });
    expect(second.routingStore.getState()).toMatchObject({ dnsMode: "doh", customDns: "https://dns.example/q", mode: "bypass-lan" });
  });

  it("does not use a record of another version", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { routingStore } = await load({ "nimbolane-routing": record({ mode: "global", blockAds: true }, 1) });
    expect(routingStore.getState()).toMatchObject({ mode: "bypass-lan", blockAds: false });
    expect(error).toHaveBeenCalledWith("State loaded from storage couldn't be migrated since no migrate function was provided");
  });

  it.each([
    ["corrupt JSON", "]["],
    ["rules that are not rules", record({ rules: [null, "x", { id: 1 }, { id: "ok", enabled: true, name: "n", action: "direct", domains: "a" }], excludedApps: [1, "a.exe"] }, 2)],
    ["a foreign record", JSON.stringify([1, 2])],
  ])("survives %s with the defaults", async (_label, stored) => {
    const { routingStore, buildEffectiveRules } = await load({ "nimbolane-routing": stored });
    expect(routingStore.getState().rules).toEqual([]);
    expect(buildEffectiveRules().map((r) => r.id).slice(-2)).toEqual(["lan-private", "lan-localhost"]);
  });
});

describe("domainToAscii", () => {
  // The samples of the Punycode standard (RFC 3492, section 7.1).
  it.each([
    ["Arabic (Egyptian)", "\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F", "egbpdaj6bu4bxfgehfvwxn"],
    ["Chinese (simplified)", "\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"],
    ["Czech", "Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"],
    ["Russian", "почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"],
    ["Spanish", "Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"],
    ["Vietnamese", "T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"],
    ["Japanese with digits and capitals", "3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"],
    ["a label beyond the BMP", "\u{1F600}", "e28h"],
    ["ASCII only", "-> $1.00 <-", "-> $1.00 <--"],
  ])("encodes the %s sample", (_label, text, encoded) => {
    expect(punycode(text)).toBe(encoded);
  });

  it.each([
    ["рф", "xn--p1ai"],
    ["пример.рф", "xn--e1afmkfd.xn--p1ai"],
    ["ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"],
    ["münchen.de", "xn--mnchen-3ya.de"],
    ["faß.de", "xn--fa-hia.de"],
    ["ΑΣ.gr", "xn--mxa0b.gr"],
    ["ＥＸＡＭＰＬＥ。中国", "example.xn--fiqs8s"],
    ["Already.ASCII", "Already.ASCII"],
    ["xn--p1ai", "xn--p1ai"],
  ])("writes %s as %s", (name, ascii) => {
    expect(domainToAscii(name)).toBe(ascii);
  });

  it("agrees with the platform's own IDNA conversion", () => {
    const letters = [..."abcdefghijklmnopqrstuvwxyz0123456789абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЖЯàáâãäåæçèéêëìíîïñòóôõöøùúûüýþÿÀÉÖÜαβγδεζηθικλμνξοπρστυφχψωΑΒΣΩ中国网络测试"];
    const label = fc.array(fc.constantFrom(...letters), { minLength: 1, maxLength: 20 }).map((c) => c.join(""));
    fc.assert(
      fc.property(fc.array(label, { minLength: 1, maxLength: 4 }), (labels) => {
        // Ends in a name, not a number: the platform reads a numeric last label as an IPv4 address.
        const name = [...labels, "example"].join(".");
        expect(domainToAscii(name)).toBe(/^[\x00-\x7f]*$/.test(name) ? name : domainToASCII(name));
      }),
      { numRuns: 500 },
    );
  });
});
