// @vitest-environment jsdom
// Every store that persists reads its record back while its module is being
// loaded, before any page code runs. A merge that trips over something not
// yet defined at that moment throws, and the store silently keeps its
// defaults: the user's state is gone at the next write. Each row here loads
// its module afresh over a record such as the program writes, full of
// non-default values, and expects every field back.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { group, rawProfile, server } from "../../test/fixtures";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

const record = (state: unknown, version: number) => JSON.stringify({ state, version });

const userRule = {
  id: "6b0f7c1e-1111-4c1e-9a55-000000000001",
  enabled: false,
  name: "Work",
  action: "proxy",
  domains: ["*.corp.example", "regexp:^git\\."],
  ips: ["198.51.100.0/24"],
  geoip: ["cn"],
  geosite: ["category-ru"],
  ports: ["443", "1000-2000"],
  apps: ["code.exe"],
};

interface Row {
  name: string;
  key: string;
  version: number;
  state: Record<string, unknown>;
  load: () => Promise<Record<string, unknown>>;
}

const rows: Row[] = [
  {
    name: "settings",
    key: "nimbolane-settings",
    version: 3,
    state: {
      socksPort: 20808,
      httpPort: 20809,
      autoConnect: true,
      autoStart: false,
      autoUpdateSubscriptions: false,
      systemProxy: false,
      tunMode: false,
      killSwitch: true,
      theme: "light",
      language: "ru",
      logLevel: "debug",
      onboardingCompleted: true,
      collapsedSubscriptions: ["sub-1"],
    },
    load: async () => (await import("../../engine/stores/settingsStore")).settingsStore.getState() as never,
  },
  {
    name: "servers",
    key: "nimbolane-servers",
    version: 1,
    state: {
      servers: [server({ id: "a" }), server({ id: "b", subscriptionId: "sub-1", protocol: "trojan", password: "p" })],
      groups: [group({ id: "g", memberIds: ["a"] }), group({ id: "sg", subscriptionId: "sub-1", memberIds: ["b"] })],
      rawProfiles: [rawProfile({ id: "p" }), rawProfile({ id: "sp", subscriptionId: "sub-2" })],
      subscriptions: [
        {
          id: "sub-1",
          name: "Provider",
          url: "https://sub.example/a",
          updatedAt: 1_700_000_000_000,
          expiresAt: 1_900_000_000_000,
        },
        { id: "sub-2", name: "Raw", url: "https://sub.example/raw", updatedAt: 1_700_000_000_001, kind: "raw" },
      ],
      activeServerId: "sg",
    },
    load: async () => (await import("../../engine/stores/serversStore")).serversStore.getState() as never,
  },
  {
    name: "routing",
    key: "nimbolane-routing",
    version: 2,
    state: {
      mode: "custom",
      rules: [
        userRule,
        { id: "ru-geoip", enabled: true, name: "Russian IPs", action: "direct", geoip: ["ru"] },
        {
          id: "ru-domains",
          enabled: true,
          name: "Russian domains",
          action: "direct",
          geosite: ["category-ru"],
          domains: ["*.ru"],
        },
      ],
      dnsMode: "doh",
      customDns: "https://dns.example/dns-query",
      blockAds: true,
      blockTrackers: true,
      bypassRu: true,
      bypassCn: false,
      gamingMode: false,
      excludedApps: ["steam.exe", "game.exe"],
    },
    load: async () => (await import("../../engine/stores/routingStore")).routingStore.getState() as never,
  },
  {
    name: "account",
    key: "nimbolane-auth",
    version: 0,
    state: {
      token: "tok-1",
      user: { id: 7, email: "user@example.com", referral_code: "REF7" },
      subscription: {
        is_active: true,
        plan: "premium",
        expires_at: "2027-01-15T00:00:00Z",
        subscription_url: "https://s/a",
      },
    },
    load: async () => (await import("../../account/authStore")).authStore.getState() as never,
  },
  {
    name: "notifications",
    key: "nimbolane-notifications",
    version: 0,
    state: {
      items: [
        {
          id: "n2",
          title: "Maintenance",
          body: "Tonight",
          createdAt: 1_765_000_000_000,
          read: false,
          url: "https://site.example/n2",
        },
        { id: "n1", title: "Welcome", body: "Hello", createdAt: 1_764_000_000_000, read: true },
      ],
    },
    load: async () => (await import("../../account/notifications")).notificationsStore.getState() as never,
  },
  {
    name: "support chat",
    key: "nimbolane-support-chat",
    version: 0,
    state: {
      messages: [
        { id: 2, sender: "operator", text: "Hello", createdAt: "2026-12-16T20:40:00Z", imageUrl: "/img/2.png" },
        { id: 3, sender: "user", text: "Hi", createdAt: "2026-12-16T20:42:36Z" },
      ],
      sessionId: "chat-1",
      lastMessageId: 3,
    },
    load: async () => (await import("../../account/supportChatStore")).supportChatStore.getState() as never,
  },
];

beforeEach(() => {
  localStorage.clear();
  vi.resetModules();
});

describe("a persisted store read back at module load", () => {
  it.each(rows)("$name keeps every stored field", async ({ key, version, state, load }) => {
    localStorage.setItem(key, record(state, version));
    const loaded = await load();
    for (const [field, value] of Object.entries(state)) expect([field, loaded[field]]).toEqual([field, value]);
    // Nothing rewrote the record with defaults on the way in.
    expect(JSON.parse(localStorage.getItem(key)!).state).toMatchObject(state);
  });
});
