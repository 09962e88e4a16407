// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/ipc", () => import("../test/bridge"));

import { bridge } from "../test/bridge";
import { authStore } from "./authStore";
import { newChatSessionId, supportChatStore, type ChatMessage } from "./supportChatStore";

const env = (v: unknown) => JSON.stringify(v);
const chat = () => supportChatStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function held(cmd: Parameters<typeof bridge.on>[0]) {
  const pending: Array<{ resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
  bridge.on(cmd, () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject })));
  return pending;
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
  chat().stopPolling();
  supportChatStore.setState({
    messages: [],
    sessionId: "",
    lastMessageId: 0,
    sending: false,
    error: null,
    unreadCount: 0,
  });
  authStore.setState({ token: null });
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
});

afterEach(() => {
  chat().stopPolling();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("session id", () => {
  it("is made once, 32 lower-case hex characters, and kept", () => {
    expect(newChatSessionId()).toMatch(/^[0-9a-f]{32}$/);
    expect(newChatSessionId()).not.toBe(newChatSessionId());
    chat().init();
    const id = chat().sessionId;
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    chat().init();
    expect(chat().sessionId).toBe(id);
    expect(JSON.parse(localStorage.getItem("nimbolane-support-chat")!).state.sessionId).toBe(id);
  });

  it("does not change with signing in or out", () => {
    chat().init();
    const id = chat().sessionId;
    authStore.setState({ token: "T" });
    authStore.setState({ token: null });
    chat().init();
    expect(chat().sessionId).toBe(id);
  });
});

describe("sending", () => {
  beforeEach(() => supportChatStore.setState({ sessionId: "s1" }));

  it.each([
    ["signed out", null, null],
    ["signed in", "T", "T"],
    ["with an empty token", "", null],
  ])("%s sends the trimmed text with token %s and takes the id from the answer", async (_name, token, sent) => {
    authStore.setState({ token });
    bridge.on("api_support_send_message", () => env({ status: "success", data: { message_id: 9 } }));
    await chat().send("  hello there \n");
    expect(bridge.callsOf("api_support_send_message")).toEqual([{ token: sent, sessionId: "s1", text: "hello there" }]);
    expect(chat().messages).toEqual([
      expect.objectContaining({ id: 9, sender: "user", text: "hello there", pending: false }),
    ]);
    expect(chat().sending).toBe(false);
  });

  it.each([
    ["the answer's own message_id", { message_id: 4 }, 4],
    ["no id at all, still sent", { status: "error" }, null],
  ])("takes %s", async (_name, answer, id) => {
    bridge.on("api_support_send_message", () => env(answer));
    await chat().send("x");
    expect(chat().messages[0]).toMatchObject({ id, pending: false });
  });

  it("sends nothing for white space alone", async () => {
    await chat().send("   \t");
    expect(bridge.calls).toEqual([]);
    expect(chat().messages).toEqual([]);
  });

  it.each([
    [
      "a rejected command",
      () => Promise.reject("Failed to send message: status code 502"),
      "Failed to send message: status code 502",
    ],
    [
      "a refusal with the service's reason",
      () => Promise.reject("Сообщение слишком длинное\nFailed to send message: http://h/api/support/message: status code 413"),
      "Сообщение слишком длинное",
    ],
    ["an answer that is not JSON", () => "<html>bad gateway", "is not valid JSON"],
  ])("on %s keeps the message pending and shows the error", async (_name, answer, error) => {
    bridge.on("api_support_send_message", answer as () => string);
    await chat().send("help");
    expect(chat().messages).toEqual([expect.objectContaining({ id: null, text: "help", pending: true })]);
    expect(chat().sending).toBe(false);
    expect(chat().error).toContain(error);
    expect(chat().error).not.toContain("status code 413");
    chat().clearError();
    expect(chat().error).toBeNull();
  });

  it("ignores a send or an attachment while one is under way", async () => {
    const answers = held("api_support_send_message");
    const first = chat().send("one");
    await chat().send("two");
    await chat().sendAttachment("/tmp/a.png", "a.png", "");
    expect(chat().messages.map((m) => m.text)).toEqual(["one"]);
    answers[0].resolve(env({ data: { message_id: 1 } }));
    await first;
    expect(bridge.commands()).toEqual(["api_support_send_message"]);
  });

  it("an attachment shows its caption, or the clip and the file name, and takes id and image from the answer", async () => {
    bridge.on("api_support_send_attachment", (args) =>
      env(
        args.caption
          ? { data: { messageId: 5, imageUrl: "/files/5" } }
          : { message_id: 6, image_url: "https://x/6.png" },
      ),
    );
    await chat().sendAttachment("/home/u/shot.png", "shot.png", "");
    await chat().sendAttachment("/home/u/log.txt", "log.txt", "my log");
    expect(bridge.callsOf("api_support_send_attachment")).toEqual([
      { token: null, sessionId: "s1", filePath: "/home/u/shot.png", caption: null },
      { token: null, sessionId: "s1", filePath: "/home/u/log.txt", caption: "my log" },
    ]);
    expect(chat().messages.map(({ id, text, imageUrl, pending }) => ({ id, text, imageUrl, pending }))).toEqual([
      { id: 6, text: "📎 shot.png", imageUrl: "https://x/6.png", pending: false },
      { id: 5, text: "my log", imageUrl: "/files/5", pending: false },
    ]);
  });
});

describe("polling", () => {
  const msgs = [
    { id: 1, sender: "operator", text: "Hi" },
    { id: 2, sender: "user", message: "my question", created_at: "2026-12-16T10:00:00Z" },
    { id: 3, sender: "support", text: "answer", image_url: "/files/3" },
  ];

  it("makes a session at the first start and polls with after 0 at once, then every 3 s", async () => {
    bridge.on("api_support_poll", () => env({ data: [] }));
    chat().startPolling();
    chat().startPolling();
    await settle();
    const sessionId = chat().sessionId;
    expect(sessionId).toMatch(/^[0-9a-f]{32}$/);
    expect(bridge.callsOf("api_support_poll")).toEqual([{ token: null, sessionId, after: 0 }]);
    await vi.advanceTimersByTimeAsync(2999);
    expect(bridge.callsOf("api_support_poll")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("api_support_poll")).toHaveLength(2);
    chat().stopPolling();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.callsOf("api_support_poll")).toHaveLength(2);
  });

  it.each([
    ["a bare list", msgs],
    ["a list under data", { status: "success", data: msgs }],
    ["a list under messages", { messages: msgs }],
    ["a list under messages inside data", { data: { messages: msgs } }],
  ])("reads %s the same way", async (_name, answer) => {
    supportChatStore.setState({ sessionId: "s1" });
    bridge.on("api_support_poll", () => env(answer));
    chat().startPolling();
    await settle();
    expect(chat().messages.map(({ id, sender, text, imageUrl }) => ({ id, sender, text, imageUrl }))).toEqual([
      { id: 1, sender: "operator", text: "Hi", imageUrl: null },
      { id: 2, sender: "user", text: "my question", imageUrl: null },
      { id: 3, sender: "operator", text: "answer", imageUrl: "/files/3" },
    ]);
    expect(chat().messages[1].createdAt).toBe("2026-12-16T10:00:00Z");
    expect(chat().lastMessageId).toBe(3);
    expect(chat().unreadCount).toBe(2);
  });

  it("drops messages without an id and those already held; counts only new operator messages", async () => {
    supportChatStore.setState({
      sessionId: "s1",
      messages: [{ id: 7, sender: "operator", text: "old", createdAt: "x" }],
      lastMessageId: 7,
    });
    bridge.on("api_support_poll", () =>
      env([
        { id: 7, sender: "operator", text: "old again" },
        { id: null, text: "no id" },
        { id: 0, text: "zero" },
        { text: "missing" },
        { id: 8, sender: "operator" },
        { id: 12, sender: "operator", text: "b" },
        { id: 10, sender: "operator", text: "c" },
        { id: 11, sender: "user", text: "mine" },
      ]),
    );
    chat().startPolling();
    await settle();
    expect(bridge.callsOf("api_support_poll")[0].after).toBe(7);
    expect(chat().messages.map((m) => m.id)).toEqual([7, 8, 12, 10, 11]);
    expect(chat().unreadCount).toBe(3);
    expect(chat().lastMessageId).toBe(12);
    chat().markRead();
    expect(chat().unreadCount).toBe(0);
  });

  it("a poll that fails is written to the console and the next one recovers", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    supportChatStore.setState({ sessionId: "s1" });
    let fail = true;
    bridge.on("api_support_poll", () =>
      fail ? Promise.reject("Failed to poll: status code 503") : env([{ id: 1, text: "back" }]),
    );
    chat().startPolling();
    await settle();
    expect(warn).toHaveBeenCalledWith("[SupportChat] poll error:", "Failed to poll: status code 503");
    expect(chat().error).toBeNull();
    fail = false;
    await vi.advanceTimersByTimeAsync(3000);
    expect(chat().messages.map((m) => m.text)).toEqual(["back"]);
  });

  it("keeps, and stores, only the last 100 messages", async () => {
    supportChatStore.setState({ sessionId: "s1" });
    bridge.on("api_support_poll", () =>
      env(Array.from({ length: 150 }, (_, i) => ({ id: i + 1, sender: "operator", text: `m${i + 1}` }))),
    );
    chat().startPolling();
    await settle();
    expect(chat().messages).toHaveLength(100);
    expect(chat().messages[0].text).toBe("m51");
    expect(chat().lastMessageId).toBe(150);
    const stored = JSON.parse(localStorage.getItem("nimbolane-support-chat")!).state;
    expect(stored.messages).toHaveLength(100);
    expect(Object.keys(stored).sort()).toEqual(["lastMessageId", "messages", "sessionId"]);
  });

  it("starts no poll while the last one is out, and polls again at the first tick after it answered", async () => {
    supportChatStore.setState({ sessionId: "s1" });
    const answers = held("api_support_poll");
    chat().startPolling();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(answers).toHaveLength(1);
    // Leaving the page and coming back while it is out starts none either.
    chat().stopPolling();
    chat().startPolling();
    await settle();
    expect(answers).toHaveLength(1);
    answers[0].resolve(env([{ id: 5, sender: "operator", text: "once" }]));
    await settle();
    expect(chat().messages.map((m) => m.id)).toEqual([5]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(answers).toHaveLength(2);
    expect(bridge.callsOf("api_support_poll")[1].after).toBe(5);
    // A failed poll frees the way too.
    answers[1].reject("Failed to poll: status code 503");
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await settle();
    await vi.advanceTimersByTimeAsync(3000);
    expect(answers).toHaveLength(3);
    answers[2].resolve(env([{ id: 5, sender: "operator", text: "once" }]));
    await settle();
    expect(chat().messages.map((m) => m.id)).toEqual([5]);
    expect(chat().unreadCount).toBe(1);
  });

  it("reads back only sound stored messages", async () => {
    const good: ChatMessage = { id: 1, sender: "user", text: "t", createdAt: "2026-01-01T00:00:00Z" };
    localStorage.setItem(
      "nimbolane-support-chat",
      JSON.stringify({
        state: {
          messages: [good, { id: 2 }, "junk", { ...good, id: 3, sender: "robot" }],
          sessionId: "kept",
          lastMessageId: "9",
        },
        version: 0,
      }),
    );
    await supportChatStore.persist.rehydrate();
    expect(chat().sessionId).toBe("kept");
    expect(chat().lastMessageId).toBe(0);
    expect(chat().messages).toEqual([good, { ...good, id: 3, sender: "operator" }]);
  });
});
