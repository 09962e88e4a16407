// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { supportChatStore, type ChatMessage } from "../../../account/supportChatStore";
import { SITE_BASE } from "../../../engine/site";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { bridge } from "../../../test/bridge";
import { I18nProvider } from "../../i18n";
import { attachmentName, ChatPage } from "./ChatPage";

const operator = (id: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  sender: "operator",
  text: `answer ${id}`,
  createdAt: "2026-12-16T10:05:00Z",
  ...extra,
});

function renderPage() {
  return render(
    <FluentProvider theme={webDarkTheme}>
      <I18nProvider>
        <ChatPage />
      </I18nProvider>
    </FluentProvider>,
  );
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const input = () =>
  screen.getByTestId("chat-input").querySelector("input") ?? (screen.getByTestId("chat-input") as HTMLInputElement);
const typeText = async (value: string) => {
  await act(async () => {
    fireEvent.change(input(), { target: { value } });
  });
};
const pressEnter = async (shiftKey = false) => {
  await act(async () => {
    fireEvent.keyDown(input(), { key: "Enter", shiftKey });
  });
};

beforeEach(() => {
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  supportChatStore.getState().stopPolling();
  supportChatStore.setState({
    messages: [],
    sessionId: "s-1",
    lastMessageId: 0,
    sending: false,
    error: null,
    unreadCount: 0,
  });
  bridge.on("api_support_poll", () => JSON.stringify({ status: "success", data: { messages: [] } }));
});
afterEach(() => {
  supportChatStore.getState().stopPolling();
  cleanup();
});

describe("ChatPage", () => {
  it("polls while open, keeps the unread count at zero, stops when left and polls at once on return", async () => {
    supportChatStore.setState({ unreadCount: 3 });
    const first = renderPage();
    await settle();
    expect(bridge.callsOf("api_support_poll").length).toBeGreaterThanOrEqual(1);
    expect(supportChatStore.getState().unreadCount).toBe(0);
    await act(async () => {
      supportChatStore.setState((s) => ({ messages: [...s.messages, operator(5)], unreadCount: s.unreadCount + 1 }));
    });
    expect(supportChatStore.getState().unreadCount).toBe(0);
    first.unmount();
    const polled = bridge.callsOf("api_support_poll").length;
    await new Promise((r) => setTimeout(r, 3100));
    expect(bridge.callsOf("api_support_poll").length).toBe(polled);
    renderPage();
    await settle();
    expect(bridge.callsOf("api_support_poll").length).toBe(polled + 1);
  }, 10_000);

  it("empty: the invitation; Enter with an empty input or Shift+Enter sends nothing", async () => {
    renderPage();
    await settle();
    expect(screen.getByTestId("chat-list").textContent).toContain("Write us a message");
    await typeText("   ");
    await pressEnter();
    await typeText("hello");
    await pressEnter(true);
    expect(bridge.callsOf("api_support_send_message")).toEqual([]);
    expect((screen.getByTestId("chat-send") as HTMLButtonElement).disabled).toBe(false);
  });

  it("Enter sends, clears the input at once; a failed send keeps the spinner and shows the error until typing", async () => {
    let answer: (v: string) => void = () => undefined;
    bridge.on("api_support_send_message", () => new Promise<string>((r) => (answer = r)));
    renderPage();
    await settle();
    await typeText("  my problem ");
    await pressEnter();
    expect(input().value).toBe("");
    expect(bridge.callsOf("api_support_send_message")).toEqual([{ token: null, sessionId: "s-1", text: "my problem" }]);
    // While the send is under way a second Enter does nothing.
    await typeText("again");
    await pressEnter();
    expect(bridge.callsOf("api_support_send_message")).toHaveLength(1);
    await act(async () => {
      answer("not json");
    });
    await settle();
    expect(screen.getByTestId("chat-error")).toBeTruthy();
    expect(screen.getAllByTestId("chat-pending")).toHaveLength(1);
    await typeText("again!");
    expect(screen.queryByTestId("chat-error")).toBeNull();
  });

  it("an attachment takes the typed text as caption and clears the input; a cancelled dialog does nothing", async () => {
    bridge.on("api_support_send_attachment", () =>
      JSON.stringify({ status: "success", data: { message_id: 9, image_url: "/media/9.png" } }),
    );
    let picked: string | null = null;
    bridge.on("plugin:dialog|open", () => picked);
    renderPage();
    await settle();
    await typeText("see this");
    await act(async () => {
      fireEvent.click(screen.getByTestId("chat-attach"));
    });
    await settle();
    expect(bridge.callsOf("api_support_send_attachment")).toEqual([]);
    expect(input().value).toBe("see this");
    picked = "C:\\Users\\me\\Pictures\\shot.png";
    await act(async () => {
      fireEvent.click(screen.getByTestId("chat-attach"));
    });
    await settle();
    expect(bridge.callsOf("api_support_send_attachment")).toEqual([
      { token: null, sessionId: "s-1", filePath: "C:\\Users\\me\\Pictures\\shot.png", caption: "see this" },
    ]);
    expect(bridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: {
        multiple: false,
        filters: [{ name: "Files", extensions: ["png", "jpg", "jpeg", "gif", "pdf", "txt", "log", "zip"] }],
      },
    });
    expect(input().value).toBe("");
    const img = screen.getByTestId("chat-message").querySelector("img")!;
    expect(img.getAttribute("src")).toBe(SITE_BASE + "/media/9.png");
  });

  it("service images: a path is under the site, an https address as it is; the full view closes from the overlay, not the image", async () => {
    supportChatStore.setState({
      messages: [operator(1, { imageUrl: "/a.png" }), operator(2, { imageUrl: "https://cdn.example.org/b.png" })],
    });
    renderPage();
    await settle();
    const images = screen.getAllByTestId("chat-message").map((m) => m.querySelector("img")!);
    expect(images.map((i) => i.getAttribute("src"))).toEqual([SITE_BASE + "/a.png", "https://cdn.example.org/b.png"]);
    await act(async () => {
      fireEvent.click(images[1]);
    });
    const view = screen.getByTestId("chat-image-view");
    await act(async () => {
      fireEvent.click(view.querySelector("img")!);
    });
    expect(screen.getByTestId("chat-image-view")).toBeTruthy();
    await act(async () => {
      fireEvent.click(view);
    });
    expect(screen.queryByTestId("chat-image-view")).toBeNull();
  });

  it.each([
    ["C:\\Users\\me\\a.log", "a.log"],
    ["/home/me/b.zip", "b.zip"],
    ["C:\\dir\\", "file"],
    ["plain.txt", "plain.txt"],
  ])("the attachment name of %s is %s", (path, name) => {
    expect(attachmentName(path)).toBe(name);
  });
});
