// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/ipc", () => import("../test/bridge"));

import { bridge } from "../test/bridge";
import { logsStore } from "../engine/stores/logsStore";
import { apiClient } from "./apiClient";
import {
  ingestNotification,
  normalizeNotification,
  notificationsStore,
  showToast,
  startNotificationFeed,
  type NotificationItem,
} from "./notifications";

const NOW = Date.parse("2026-12-16T12:00:00Z");

// The web view's notification interface, as far as the page uses it.
class FakeNotification {
  static permission: NotificationPermission = "granted";
  static answer: NotificationPermission = "denied";
  static shown: Array<{ title: string; body?: string }> = [];
  static requests = 0;
  static requestPermission = async () => {
    FakeNotification.requests++;
    FakeNotification.permission = FakeNotification.answer;
    return FakeNotification.answer;
  };
  constructor(title: string, options?: NotificationOptions) {
    FakeNotification.shown.push({ title, body: options?.body });
  }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const logLines = () => logsStore.getState().logs.map((l) => `${l.level} ${l.message}`);
const ids = () => notificationsStore.getState().items.map((i) => i.id);
const item = (id: string, extra: Partial<NotificationItem> = {}): NotificationItem => ({
  id,
  title: "T" + id,
  body: "",
  createdAt: NOW,
  read: false,
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  bridge.reset();
  logsStore.getState().clearLogs();
  notificationsStore.getState().clear();
  Object.assign(FakeNotification, { permission: "granted", answer: "denied", shown: [], requests: 0 });
  vi.stubGlobal("Notification", FakeNotification);
  apiClient.setToken("T");
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("normalizeNotification", () => {
  it.each([
    [
      "JSON text with title and body",
      '{"id":7,"title":"Hello","body":"News"}',
      { id: "7", title: "Hello", body: "News", createdAt: NOW },
    ],
    [
      "plain text",
      "  Server maintenance tonight ",
      { id: "t-  Server maintenance tonight ", title: "Nimbolane", body: "  Server maintenance tonight " },
    ],
    ["the message member as body", { title: "", message: "m" }, { title: "Nimbolane", body: "m" }],
    ["the text member as body", { text: "x", body: 5 }, { body: "x" }],
    [
      "a notification member winning over the outer one",
      { id: 1, title: "outer", notification: { title: "inner", body: "b" } },
      { id: "1", title: "inner", body: "b" },
    ],
    ["id 0", { id: 0, title: "zero" }, { id: "0" }],
    [
      "no id: title, body and creation text joined",
      { title: "A", body: "B", created_at: "2026-01-02T03:04:05Z" },
      { id: "A|B|2026-01-02T03:04:05Z", createdAt: Date.parse("2026-01-02T03:04:05Z") },
    ],
    [
      "createdAt when created_at is empty",
      { title: "A", created_at: "", createdAt: "2026-02-01T00:00:00Z" },
      { createdAt: Date.parse("2026-02-01T00:00:00Z") },
    ],
    [
      "a date that does not parse",
      { title: "A", created_at: "yesterday-ish" },
      { createdAt: NOW, id: "A||yesterday-ish" },
    ],
    ["link as url", { title: "A", link: "https://example.org/n" }, { url: "https://example.org/n" }],
    ["url before link", { title: "A", url: "https://a/", link: "https://b/" }, { url: "https://a/" }],
  ])("%s", (_name, raw, expected) => {
    const got = normalizeNotification(raw);
    expect(got).toMatchObject({ read: false, ...expected });
  });

  it.each([
    ["white space", " \n\t"],
    ["the empty text", ""],
    ["a JSON number", "42"],
    ["a quoted JSON string", '"hello"'],
    ["JSON true", "true"],
    ["JSON null", "null"],
    ["a list", "[1,2]"],
    ["neither title nor body", { id: 3, body: 7, url: "https://x/" }],
    ["a number", 5],
  ])("ignores %s", (_name, raw) => {
    expect(normalizeNotification(raw)).toBeNull();
  });

  it("gives an item without url no url member", () => {
    expect(normalizeNotification({ title: "A" })).not.toHaveProperty("url");
  });
});

describe("notificationsStore", () => {
  it("keeps one item per id, newest first", () => {
    const { add } = notificationsStore.getState();
    expect(add(item("a"))).toBe(true);
    expect(add(item("b"))).toBe(true);
    expect(add(item("a", { title: "again" }))).toBe(false);
    expect(ids()).toEqual(["b", "a"]);
    expect(notificationsStore.getState().items[1].title).toBe("Ta");
  });

  it("lets the 51st distinct item push the oldest out", () => {
    for (let i = 1; i <= 51; i++) notificationsStore.getState().add(item(String(i)));
    expect(ids()).toHaveLength(50);
    expect(ids()[0]).toBe("51");
    expect(ids()).not.toContain("1");
    // The one pushed out is new again when it comes back.
    expect(notificationsStore.getState().add(item("1"))).toBe(true);
  });

  it("marks read one or all, and clears", () => {
    const s = notificationsStore.getState();
    s.add(item("a"));
    s.add(item("b"));
    notificationsStore.getState().markRead("a");
    expect(notificationsStore.getState().items.map((i) => i.read)).toEqual([false, true]);
    notificationsStore.getState().markAllRead();
    expect(notificationsStore.getState().items.every((i) => i.read)).toBe(true);
    notificationsStore.getState().clear();
    expect(ids()).toEqual([]);
  });

  it("persists the items with their read flags and reads back only sound ones", async () => {
    notificationsStore.getState().add(item("a", { read: true, url: "https://x/" }));
    const record = JSON.parse(localStorage.getItem("nimbolane-notifications")!);
    expect(record.state.items).toEqual([
      { id: "a", title: "Ta", body: "", createdAt: NOW, read: true, url: "https://x/" },
    ]);

    record.state.items = [
      ...record.state.items,
      { id: "a", title: "duplicate", body: "", createdAt: 1, read: false },
      { id: 5, title: "wrong id", body: "", createdAt: 1 },
      { id: "b", title: "no time", body: "" },
      "junk",
      ...Array.from({ length: 60 }, (_, i) => ({ id: `n${i}`, title: "t", body: "b", createdAt: i, read: false })),
    ];
    localStorage.setItem("nimbolane-notifications", JSON.stringify(record));
    await notificationsStore.persist.rehydrate();
    expect(ids()).toHaveLength(50);
    expect(ids().slice(0, 2)).toEqual(["a", "n0"]);
    expect(notificationsStore.getState().items[0]).toMatchObject({ title: "Ta", read: true });
  });
});

describe("toasts", () => {
  it.each([
    { name: "granted", permission: "granted", plugin: undefined, answer: "denied", shown: 1, requests: 0 },
    {
      name: "denied, asked again and refused",
      permission: "denied",
      plugin: undefined,
      answer: "denied",
      shown: 0,
      requests: 1,
    },
    {
      name: "undecided, the system allows",
      permission: "default",
      plugin: () => true,
      answer: "denied",
      shown: 1,
      requests: 0,
    },
    {
      name: "undecided, the system does not, the user allows",
      permission: "default",
      plugin: () => false,
      answer: "granted",
      shown: 1,
      requests: 1,
    },
    {
      name: "undecided, the shell refuses the plug-in, the user allows",
      permission: "default",
      plugin: () => {
        throw "Command plugin:notification|is_permission_granted not allowed by ACL";
      },
      answer: "granted",
      shown: 1,
      requests: 1,
    },
  ] as const)("$name", async ({ permission, plugin, answer, shown, requests }) => {
    FakeNotification.permission = permission;
    FakeNotification.answer = answer;
    if (plugin) bridge.on("plugin:notification|is_permission_granted", plugin);
    await showToast("Title", "Body");
    expect(FakeNotification.shown).toEqual(shown ? [{ title: "Title", body: "Body" }] : []);
    expect(FakeNotification.requests).toBe(requests);
    expect(logLines()).toEqual([]);
  });

  it("a web view without notifications logs a warning and nothing else", async () => {
    vi.stubGlobal("Notification", undefined);
    await showToast("T", "B");
    expect(logLines()).toHaveLength(1);
    expect(logLines()[0]).toMatch(/^warning \[Notifications\] toast failed: /);
  });

  it("ingest toasts only new items, and only when asked", async () => {
    ingestNotification('{"id":1,"title":"A","body":"a"}', true);
    ingestNotification('{"id":1,"title":"A","body":"a"}', true);
    ingestNotification('{"id":2,"title":"B"}', false);
    ingestNotification("   ", true);
    await settle();
    expect(ids()).toEqual(["2", "1"]);
    expect(FakeNotification.shown).toEqual([{ title: "A", body: "a" }]);
  });
});

describe("the feed", () => {
  const envelope = (data: unknown) => JSON.stringify({ status: "success", data });

  it("stores the latest item quietly, the stream's with a toast, and starts the stream with the token", async () => {
    bridge.on("api_notifications_latest", () => envelope({ id: 10, title: "Latest", body: "old news" }));
    const stop = startNotificationFeed("T");
    await settle();
    expect(bridge.callsOf("notifications_stream_start")).toEqual([{ token: "T" }]);
    expect(bridge.callsOf("api_notifications_latest")).toEqual([{ token: "T" }]);
    expect(ids()).toEqual(["10"]);
    expect(FakeNotification.shown).toEqual([]);

    bridge.emitEvent("notification", JSON.stringify({ id: 11, title: "Fresh", body: "new" }));
    bridge.emitEvent("notification", JSON.stringify({ id: 11, title: "Fresh", body: "new" }));
    bridge.emitEvent("notification", "plain words");
    await settle();
    expect(ids()).toEqual(["t-plain words", "11", "10"]);
    expect(FakeNotification.shown).toEqual([
      { title: "Fresh", body: "new" },
      { title: "Nimbolane", body: "plain words" },
    ]);

    stop();
    expect(bridge.listenerCount("notification")).toBe(0);
    expect(bridge.commands().at(-1)).toBe("notifications_stream_stop");
    bridge.emitEvent("notification", JSON.stringify({ id: 12, title: "late" }));
    expect(ids()).not.toContain("12");
  });

  it("a latest item already held changes nothing", async () => {
    notificationsStore.getState().add(item("10", { read: true, title: "seen" }));
    bridge.on("api_notifications_latest", () => envelope({ id: 10, title: "Latest" }));
    startNotificationFeed("T")();
    await settle();
    expect(notificationsStore.getState().items).toEqual([item("10", { read: true, title: "seen" })]);
  });

  it("a stop before the listener is in place still ends it", async () => {
    const stop = startNotificationFeed("T");
    stop();
    await settle();
    expect(bridge.listenerCount("notification")).toBe(0);
    expect(bridge.commands()).toEqual([
      "api_notifications_latest",
      "notifications_stream_start",
      "notifications_stream_stop",
    ]);
  });

  it("logs failures and goes on: a failed latest fetch still starts the stream", async () => {
    bridge.on("api_notifications_latest", () => Promise.reject("Failed to get notification: status code 401"));
    bridge.on("notifications_stream_start", () => {
      throw "invalid args `token` for command `notifications_stream_start`";
    });
    bridge.on("notifications_stream_stop", () => {
      throw "gone";
    });
    const stop = startNotificationFeed("T");
    await settle();
    // Neither waits for the other, so the lines come in either order.
    expect(logLines().sort()).toEqual([
      "error [Notifications] stream failed: invalid args `token` for command `notifications_stream_start`",
      "warning [Notifications] latest failed: Failed to get notification: status code 401",
    ]);
    expect(() => stop()).not.toThrow();
    await settle();
    expect(logLines()).toHaveLength(2);
  });

  it("an empty latest answer stores nothing", async () => {
    bridge.on("api_notifications_latest", () => envelope(null));
    startNotificationFeed("T");
    await settle();
    expect(ids()).toEqual([]);
    expect(logLines()).toEqual([]);
  });
});
