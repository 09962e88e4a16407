// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { notificationsStore, type NotificationItem } from "../../../account/notifications";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { bridge } from "../../../test/bridge";
import { I18nProvider } from "../../i18n";
import { badgeText, NotificationBell } from "./NotificationBell";
// Loaded up front: the bell asks for it on its first click, and its first load here takes a while.
import "./NotificationList";

const item = (id: string, extra: Partial<NotificationItem> = {}): NotificationItem => ({
  id,
  title: `title ${id}`,
  body: `body ${id}`,
  createdAt: Date.UTC(2026, 11, 1),
  read: false,
  ...extra,
});

function renderBell() {
  return render(
    <FluentProvider theme={webDarkTheme}>
      <I18nProvider>
        <NotificationBell />
      </I18nProvider>
    </FluentProvider>,
  );
}

const badge = () => screen.queryByTestId("notification-badge")?.textContent ?? null;
// The list's code arrives after the first click (the first screen has not prefetched it here).
const toggle = async () => {
  await act(async () => {
    fireEvent.click(screen.getByTestId("notification-bell"));
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
};

beforeEach(() => {
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  notificationsStore.setState({ items: [] });
});
afterEach(cleanup);

describe("NotificationBell", () => {
  it.each([
    [0, null],
    [1, "1"],
    [9, "9"],
    [10, "9+"],
    [50, "9+"],
  ])("%i unread show the badge %s", (unread, text) => {
    expect(badgeText(unread)).toBe(text);
    notificationsStore.setState({
      items: [...Array.from({ length: unread }, (_, i) => item(`u${i}`)), item("seen", { read: true })],
    });
    renderBell();
    expect(badge()).toBe(text);
  });

  it("opening and closing the list without a click clears the badge", async () => {
    notificationsStore.setState({ items: [item("a"), item("b")] });
    renderBell();
    expect(badge()).toBe("2");
    await toggle();
    expect(screen.getAllByTestId("notification-item")).toHaveLength(2);
    await toggle();
    expect(badge()).toBeNull();
    expect(notificationsStore.getState().items.every((i) => i.read)).toBe(true);
  });

  it.each([
    ["https://example.org/news", true],
    ["HTTP://example.org/", true],
    ["mailto:support@example.org", false],
    ["/relative/path", false],
    [undefined, false],
  ])("a row with the link %s is marked read; opened in the browser: %s", async (url, opened) => {
    notificationsStore.setState({ items: [item("x", url ? { url } : {}), item("y")] });
    renderBell();
    await toggle();
    await act(async () => {
      fireEvent.click(screen.getAllByTestId("notification-item")[0]);
    });
    const byId = Object.fromEntries(notificationsStore.getState().items.map((i) => [i.id, i.read]));
    expect(byId).toEqual({ x: true, y: false });
    expect(bridge.callsOf("plugin:shell|open")).toEqual(opened ? [{ path: url }] : []);
  });

  it.each([
    ["en", "12/1/2026"],
    ["ru", "01.12.2026"],
  ] as const)("writes a row's time in the program's language (%s), whatever the browser's", async (language, date) => {
    settingsStore.setState({ language });
    notificationsStore.setState({ items: [item("a", { createdAt: new Date(2026, 11, 1, 20, 42, 36).getTime() })] });
    renderBell();
    await toggle();
    const time = screen.getByTestId("notification-time").textContent ?? "";
    expect(time.startsWith(date)).toBe(true);
    expect(time).toContain(language === "ru" ? "20:42:36" : "8:42:36 PM");
  });

  it("Clear all empties the list while the pop-over stays open", async () => {
    notificationsStore.setState({ items: [item("a")] });
    renderBell();
    await toggle();
    await act(async () => {
      fireEvent.click(screen.getByTestId("notification-clear"));
    });
    expect(notificationsStore.getState().items).toEqual([]);
    expect(screen.getByTestId("notification-list").textContent).toContain("No notifications");
    expect(screen.queryByTestId("notification-clear")).toBeNull();
  });
});
