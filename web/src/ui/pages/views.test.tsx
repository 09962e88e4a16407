// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, useLocation } from "../app/router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));
vi.mock("../../engine/connection/connectionStore", () => import("../../test/connectionStub"));

import { apiClient } from "../../account/apiClient";
import { authStore } from "../../account/authStore";
import { serversStore } from "../../engine/stores/serversStore";
import { settingsStore } from "../../engine/stores/settingsStore";
import type { Server } from "../../engine/types";
import { bridge } from "../../test/bridge";
import { connectionStore, resetConnection } from "../../test/connectionStub";
import { I18nProvider } from "../i18n";
import { HomePage } from "./home/HomePage";
import { formatBytes } from "./home/formatBytes";
import { ServersPage } from "./servers/ServersPage";
import { EditServerDialog } from "../dialogs/editServer/EditServerDialog";

const server = (i: number, extra: Partial<Server> = {}): Server => ({
  id: `s${i}`,
  name: `DE Server ${i}`,
  protocol: "vless",
  address: `10.0.0.${i % 250}`,
  port: 443,
  uuid: "u",
  transport: "tcp",
  security: "none",
  ...extra,
});

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

const show = (view: React.ReactNode) =>
  render(
    <MemoryRouter>
      <I18nProvider>{view}</I18nProvider>
      <Where />
    </MemoryRouter>,
  );

beforeEach(() => {
  bridge.reset();
  resetConnection();
  connectionStore.setState({
    status: "disconnected",
    error: null,
    traffic: { upload: 0, download: 0, uploadSpeed: 0, downloadSpeed: 0 },
    autoSelectEnabled: false,
  });
  serversStore.setState({ servers: [], groups: [], rawProfiles: [], subscriptions: [], activeServerId: null });
  settingsStore.setState({ language: "en", collapsedSubscriptions: [] });
  authStore.setState({ token: null, user: null, subscription: null });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1048576, "5.0 MB"],
    [1073741824, "1.00 GB"],
  ])("%d bytes", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("the Servers page", () => {
  it("with nothing stored shows the empty state and a toolbar without Ping All and Clear All", () => {
    show(<ServersPage />);
    expect(screen.getByTestId("servers-empty").textContent).toContain("No servers yet");
    expect(screen.queryByTestId("servers-ping-all")).toBeNull();
    expect(screen.queryByTestId("servers-clear")).toBeNull();
  });

  it("draws only a window of a long list", () => {
    serversStore.setState({ servers: Array.from({ length: 10_000 }, (_, i) => server(i)) });
    show(<ServersPage />);
    const drawn = screen.getAllByTestId("server-card").length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(40);
    // The list is as tall as all of its rows, so the scroll bar tells the truth.
    const inner = screen.getByTestId("servers-list").firstElementChild as HTMLElement;
    expect(inner.style.height).toBe(`${36 + 10_000 * 72}px`);
  });

  it("clears everything only after the user confirmed, and not when the dialog fails", async () => {
    serversStore.setState({ servers: [server(1)] });
    show(<ServersPage />);
    const answers: Array<[() => unknown, number]> = [
      [() => false, 1],
      [() => Promise.reject(new Error("no dialog")), 1],
      [() => Promise.resolve(true), 0],
    ];
    for (const [answer, left] of answers) {
      vi.spyOn(window, "confirm").mockImplementation(answer as never);
      await act(async () => fireEvent.click(screen.getByTestId("servers-clear")));
      expect(window.confirm).toHaveBeenCalledWith("Delete all servers and subscriptions?");
      expect(serversStore.getState().servers).toHaveLength(left);
    }
  });

  it("opens the subscription dialog with a web address from the clipboard, without fetching it", async () => {
    Object.defineProperty(navigator, "clipboard", {
      value: { readText: async () => "https://provider.example/sub" },
      configurable: true,
    });
    show(<ServersPage />);
    fireEvent.click(screen.getByTestId("servers-add"));
    await act(async () => fireEvent.click(await screen.findByTestId("import-clipboard")));
    expect((await screen.findByTestId("subscription-url")) as HTMLInputElement).toHaveProperty(
      "value",
      "https://provider.example/sub",
    );
    expect(bridge.callsOf("fetch_subscription")).toEqual([]);
  });

  it("marks the selected card, green once connected", () => {
    serversStore.setState({ servers: [server(1), server(2)], activeServerId: "s2" });
    connectionStore.setState({ status: "connected" });
    show(<ServersPage />);
    expect(screen.getAllByTestId("server-card").map((c) => c.dataset.state)).toEqual(["idle", "connected"]);
    expect(screen.getAllByTestId("server-card")[1].textContent).toContain("Connected");
  });
});

describe("the edit dialog", () => {
  it("saves the whole draft, with cleared choices removed", () => {
    const onSave = vi.fn();
    show(
      <EditServerDialog
        server={server(1, { flow: "xtls-rprx-vision", security: "tls", alpn: ["h2"] })}
        onClose={() => undefined}
        onSave={onSave}
      />,
    );
    fireEvent.change(screen.getByTestId("edit-port"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("tab", { name: "Authentication" }));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("tab", { name: "Security" }));
    fireEvent.change(screen.getByPlaceholderText("h2, http/1.1"), { target: { value: "h2, , http/1.1," } });
    fireEvent.click(screen.getByTestId("edit-save"));
    const saved = onSave.mock.calls[0][0] as Server;
    expect(saved.port).toBe(0);
    expect("flow" in saved && saved.flow === undefined).toBe(true);
    expect(saved.alpn).toEqual(["h2", "http/1.1"]);
  });
});

describe("the Home page", () => {
  it("with nothing to connect to offers a key and keeps the button disabled", () => {
    show(<HomePage />);
    expect(screen.getByTestId("home-prompt").textContent).toContain("Connect securely with Nimbolane");
    expect(screen.getByTestId("connect-button")).toHaveProperty("disabled", true);
    expect(screen.queryByTestId("target-picker")).toBeNull();
  });

  it("a press connects, stopping the automatic selection first; a press while connected disconnects", async () => {
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    const order: string[] = [];
    const s = connectionStore.getState();
    s.stopAutoSelect.mockImplementation(() => void order.push("stopAutoSelect"));
    s.connect.mockImplementation(async () => void order.push("connect"));
    s.disconnect.mockImplementation(async () => void order.push("disconnect"));
    connectionStore.setState({ autoSelectEnabled: true });
    show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("connect-button")));
    connectionStore.setState({
      status: "connected",
      autoSelectEnabled: false,
      traffic: { upload: 1536, download: 1073741824, uploadSpeed: 0, downloadSpeed: 0 },
    });
    await waitFor(() => expect(screen.getByTestId("traffic-download").textContent).toBe("1.00 GB"));
    expect(screen.getByTestId("traffic-upload").textContent).toBe("1.5 KB");
    await act(async () => fireEvent.click(screen.getByTestId("connect-button")));
    expect(order).toEqual(["stopAutoSelect", "connect", "disconnect"]);
  });

  it("a connection whose target is gone can still be ended from the button", async () => {
    const cases: [string, boolean][] = [
      ["connected", false],
      ["connecting", false],
      ["disconnecting", true],
      ["disconnected", true],
      ["error", true],
    ];
    const disconnect = connectionStore.getState().disconnect;
    for (const [status, disabled] of cases) {
      connectionStore.setState({ status: status as never });
      const view = show(<HomePage />);
      expect([status, screen.getByTestId("connect-button").hasAttribute("disabled")]).toEqual([status, disabled]);
      view.unmount();
    }
    connectionStore.setState({ status: "connected" });
    show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("connect-button")));
    expect(disconnect).toHaveBeenCalledTimes(1);
  });

  it("choosing another target while connected reconnects to it", async () => {
    serversStore.setState({ servers: [server(1), server(2)], activeServerId: "s1" });
    connectionStore.setState({ status: "connected" });
    const order: string[] = [];
    const s = connectionStore.getState();
    s.connect.mockImplementation(async () => void order.push("connect"));
    s.disconnect.mockImplementation(async (reason?: string) => void order.push(`disconnect ${reason}`));
    show(<HomePage />);
    fireEvent.click(screen.getByTestId("target-picker"));
    const entries = await screen.findAllByTestId("picker-entry");
    await act(async () => fireEvent.click(entries[1]));
    expect(serversStore.getState().activeServerId).toBe("s2");
    expect(order).toEqual(["disconnect user_initiated", "connect"]);
  });

  it("offers the restart as administrator; Cancel closes it and no error line shows for it", async () => {
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    show(<HomePage />);
    act(() => connectionStore.setState({ status: "error", error: "NEED_ADMIN" }));
    expect((await screen.findByTestId("admin-dialog")).textContent).toContain("Administrator Rights Required");
    fireEvent.click(screen.getByTestId("admin-cancel"));
    await waitFor(() => expect(screen.queryByTestId("admin-dialog")).toBeNull());
    expect(screen.queryByTestId("home-error")).toBeNull();
    act(() => connectionStore.setState({ error: "Connection failed: boom" }));
    expect(screen.getByTestId("home-error").textContent).toBe("Connection failed: boom");
  });

  it("says when the kill switch could not be lifted and offers to try again", async () => {
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    show(<HomePage />);
    expect(screen.queryByTestId("home-killswitch-stuck")).toBeNull();
    act(() => connectionStore.setState({ status: "disconnected", killSwitchLiftError: "netsh did not finish" }));
    expect(screen.getByTestId("home-killswitch-stuck").textContent).toContain(
      "The kill switch could not be lifted: it still blocks internet traffic.",
    );
    const s = connectionStore.getState();
    s.retryKillSwitchLift.mockImplementation(async () => void connectionStore.setState({ killSwitchLiftError: null }));
    await act(async () => fireEvent.click(screen.getByTestId("home-killswitch-retry")));
    expect(s.retryKillSwitchLift).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId("home-killswitch-stuck")).toBeNull();
  });

  it("a declined elevation leaves the offer open for another try", async () => {
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    bridge.on("request_admin_restart", () => false);
    show(<HomePage />);
    act(() => connectionStore.setState({ status: "error", error: "NEED_ADMIN" }));
    await act(async () => fireEvent.click(await screen.findByTestId("admin-restart")));
    expect(bridge.commands()).toContain("request_admin_restart");
    expect(screen.getByTestId("admin-restart").textContent).toBe("Restart as Admin");
    expect(screen.getByTestId("admin-restart")).toHaveProperty("disabled", false);
  });

  it("an expired subscription's banner opens the magic link, or the web site when there is none", async () => {
    authStore.setState({ token: "tok", user: { id: 1 } as never, subscription: { is_active: false } as never });
    bridge.on("api_get_magic_link", () => {
      throw "api_get_magic_link: offline";
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("home-extend")));
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://nimbolane.com" }]);
    expect(console.error).toHaveBeenCalledWith("Failed to get magic link:", expect.anything());
  });
  it("Get Key signs a newcomer in, and takes a signed-in user without servers to Profile's trial and plans", async () => {
    const view = show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("home-get-key")));
    expect(await screen.findByTestId("login-dialog")).toBeTruthy();
    expect(screen.getByTestId("where").textContent).toBe("/");
    view.unmount();

    authStore.setState({ token: "tok", user: { id: 1 } as never, subscription: null });
    show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("home-get-key")));
    expect(screen.getByTestId("where").textContent).toBe("/profile");
    expect(screen.queryByTestId("login-dialog")).toBeNull();
  });

  it.each(["en", "ru"] as const)("says, in %s, when the network is offline while connected", (language) => {
    settingsStore.setState({ language });
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    connectionStore.setState({ status: "connected" });
    show(<HomePage />);
    expect(screen.queryByTestId("home-offline")).toBeNull();
    act(() => connectionStore.setState({ networkOffline: true } as never));
    expect(screen.getByTestId("home-offline").textContent).toBe(
      language === "en"
        ? "Connected, but the network is offline: nothing gets through until it is back."
        : "Подключено, но сети нет: трафик не пройдёт, пока она не вернётся.",
    );
    act(() => connectionStore.setState({ networkOffline: false } as never));
    expect(screen.queryByTestId("home-offline")).toBeNull();
  });

  it("after a given-up reconnect with the kill switch on, says the internet stays blocked", () => {
    serversStore.setState({ servers: [server(1)], activeServerId: "s1" });
    settingsStore.setState({ killSwitch: true });
    show(<HomePage />);
    act(() =>
      connectionStore.setState({
        status: "error",
        error: "Connection failed: xray not running after 3 attempts",
        blockedAfterGiveUp: true,
      } as never),
    );
    expect(screen.getByTestId("home-killswitch-holding").textContent).toBe(
      "Reconnecting was given up. The kill switch keeps the internet blocked until you connect or turn the kill switch off in Settings.",
    );
    expect(screen.getByTestId("home-error").textContent).toContain("after 3 attempts");
    act(() => settingsStore.setState({ killSwitch: false }));
    expect(screen.queryByTestId("home-killswitch-holding")).toBeNull();
  });

  it("where no browser opens, the banner shows the extension page's address to copy", async () => {
    authStore.setState({ token: "tok", user: { id: 1 } as never, subscription: { is_active: false } as never });
    apiClient.setToken("tok");
    bridge.on("api_get_magic_link", () => JSON.stringify({ status: "success", data: { url: "https://nimbolane.com/m/секрет" } }));
    bridge.on("plugin:shell|open", () => {
      throw "failed to open: Operation not supported";
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    show(<HomePage />);
    await act(async () => fireEvent.click(screen.getByTestId("home-extend")));
    expect(screen.getByTestId("home-extend-address-url").textContent).toBe("https://nimbolane.com/m/секрет");
  });
});
