// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { MemoryRouter, useLocation } from "../app/router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));
vi.mock("../../engine/connection/connectionStore", () => import("../../test/connectionStub"));

import { authStore } from "../../account/authStore";
import { supportChatStore } from "../../account/supportChatStore";
import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { bridge } from "../../test/bridge";
import { connectionStore } from "../../test/connectionStub";
import { I18nProvider } from "../i18n";
import { Layout } from "./Layout";

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

function renderAt(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <FluentProvider theme={webDarkTheme}>
        <I18nProvider>
          <Layout>
            <Where />
          </Layout>
        </I18nProvider>
      </FluentProvider>
    </MemoryRouter>,
  );
}

const entries = () =>
  [...document.querySelectorAll("[data-onboarding^='nav-']")].map((e) => e.getAttribute("data-onboarding"));
const texts = () =>
  [...document.querySelectorAll("[role='tab']")].map((e) => e.querySelector("[data-nav-label]")?.textContent);
const selected = () =>
  document.querySelector("[role='tab'][aria-selected='true']")?.getAttribute("data-onboarding") ?? null;

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

beforeEach(() => {
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  authStore.setState({ token: null });
  supportChatStore.setState({ unreadCount: 0 });
  connectionStore.setState({ status: "disconnected" });
});
afterEach(cleanup);

describe("Layout", () => {
  it("signed out: five entries, the feedback button and the sign-in link", async () => {
    renderAt("/");
    await settle();
    expect(entries()).toEqual(["nav-home", "nav-servers", "nav-routing", "nav-logs", "nav-settings"]);
    expect(texts()).toEqual(["Home", "Servers", "Routing", "Logs", "Settings"]);
    expect(screen.getByTestId("feedback-trigger")).toBeTruthy();
    expect(screen.getByTestId("nav-login").textContent).toBe("Login and get a key");
    expect(screen.queryByTestId("nav-support")).toBeNull();
    expect(screen.queryByTestId("notification-bell")).toBeNull();
    fireEvent.click(screen.getByTestId("nav-login"));
    // The dialog is fetched on first use.
    expect(await screen.findByTestId("login-dialog", {}, { timeout: 10_000 })).toBeTruthy();
  });

  it("signed in: six entries, the Support button with its unread badge, and the bell", async () => {
    authStore.setState({ token: "tok" });
    renderAt("/");
    await settle();
    expect(entries()).toEqual(["nav-home", "nav-servers", "nav-routing", "nav-profile", "nav-logs", "nav-settings"]);
    expect(screen.queryByTestId("nav-login")).toBeNull();
    expect(screen.queryByTestId("feedback-trigger")).toBeNull();
    expect(screen.getByTestId("notification-bell")).toBeTruthy();
    expect(screen.queryByTestId("support-unread")).toBeNull();
    act(() => supportChatStore.setState({ unreadCount: 3 }));
    expect(screen.getByTestId("support-unread").textContent).toBe("3");
    fireEvent.click(screen.getByTestId("nav-support"));
    expect(screen.getByTestId("where").textContent).toBe("/chat");
    expect(selected()).toBeNull();
    // Signing out takes Profile away at once.
    act(() => authStore.setState({ token: null }));
    expect(entries()).not.toContain("nav-profile");
  });

  it("selects the entry of the current path and navigates on a click", async () => {
    renderAt("/logs");
    await settle();
    expect(selected()).toBe("nav-logs");
    fireEvent.click(screen.getByTestId("nav-servers"));
    expect(screen.getByTestId("where").textContent).toBe("/servers");
    expect(selected()).toBe("nav-servers");
    act(() => settingsStore.setState({ language: "ru" }));
    expect(texts()).toEqual(["Главная", "Серверы", "Маршрутизация", "Логи", "Настройки"]);
    expect(screen.getByTestId("nav-login").textContent).toBe("Войти и получить ключ");
  });
});

describe("the navigation's keys", () => {
  it("one entry takes the focus from outside; the arrows move it round, Home and End to the ends", async () => {
    renderAt("/routing");
    await settle();
    const tab = (id: string) => screen.getByTestId(id);
    expect(
      ["nav-home", "nav-servers", "nav-routing", "nav-logs", "nav-settings"].map((id) => tab(id).tabIndex),
    ).toEqual([-1, -1, 0, -1, -1]);
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    tab("nav-routing").focus();
    press("ArrowDown");
    expect(document.activeElement).toBe(tab("nav-logs"));
    press("End");
    press("ArrowDown");
    expect(document.activeElement).toBe(tab("nav-home"));
    press("ArrowUp");
    expect(document.activeElement).toBe(tab("nav-settings"));
    press("Home");
    expect(document.activeElement).toBe(tab("nav-home"));
    // Moving the focus selects nothing; the page stays.
    expect(screen.getByTestId("where").textContent).toBe("/routing");
  });
});

describe("TitleBar", () => {
  it("shows the status as it is and the maximise icon the window's real state", async () => {
    let maximized = false;
    bridge.on("plugin:window|is_maximized", () => maximized);
    renderAt("/");
    await settle();
    const button = () => screen.getByTestId("window-maximize").getAttribute("data-maximized");
    expect(button()).toBe("false");
    maximized = true;
    bridge.emitEvent("window://resize", { width: 1280, height: 800 });
    await settle();
    expect(button()).toBe("true");
    act(() => connectionStore.setState({ status: "disconnecting" }));
    expect(screen.getByTestId("status-text").textContent).toBe("disconnecting");

    fireEvent.click(screen.getByTestId("window-minimize"));
    fireEvent.click(screen.getByTestId("window-maximize"));
    fireEvent.click(screen.getByTestId("window-close"));
    expect(
      bridge.commands().filter((c) => c.startsWith("plugin:window|") && c !== "plugin:window|is_maximized"),
    ).toEqual(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
  });

  it("stops following the window once it is gone", async () => {
    const { unmount } = renderAt("/");
    await settle();
    expect(bridge.listenerCount("window://resize")).toBe(1);
    unmount();
    await settle();
    expect(bridge.listenerCount("window://resize")).toBe(0);
  });
});
