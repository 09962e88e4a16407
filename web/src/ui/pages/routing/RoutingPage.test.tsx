// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));
vi.mock("../../../engine/connection/connectionStore", () => import("../../../test/connectionStub"));

import { bridge } from "../../../test/bridge";
import { connectionStore, resetConnection } from "../../../test/connectionStub";
import { defaultRouting, routingStore, type RoutingRule } from "../../../engine/stores/routingStore";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { I18nProvider } from "../../i18n";
import { RoutingPage } from "./RoutingPage";

// The message bar measures itself; jsdom has no layout to observe.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const banner = () => screen.queryByTestId("reconnect-banner");
const setStatus = (status: string) => act(() => connectionStore.setState({ status }));

function renderPage() {
  return render(
    <I18nProvider>
      <RoutingPage />
    </I18nProvider>,
  );
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

const rule = (id: string, content: Partial<RoutingRule> = {}): RoutingRule => ({
  id,
  enabled: true,
  name: id,
  action: "proxy",
  ...content,
});

beforeEach(() => {
  bridge.reset();
  resetConnection();
  connectionStore.setState({ status: "disconnected" });
  routingStore.setState({ ...structuredClone(defaultRouting), customDns: undefined });
  settingsStore.setState({ ...defaultSettings, language: "en" });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the reconnect banner", () => {
  it("shows after a change while connected, and Reconnect disconnects and connects again", async () => {
    connectionStore.setState({ status: "connected" });
    renderPage();
    expect(banner()).toBeNull();
    fireEvent.click(screen.getByTestId("mode-global"));
    expect(routingStore.getState().mode).toBe("global");
    expect(banner()).not.toBeNull();
    expect(banner()!.textContent).toContain("Reconnect Required");

    vi.useFakeTimers();
    const { disconnect, connect } = connectionStore.getState();
    disconnect.mockImplementation(async () => void connectionStore.setState({ status: "disconnected" }));
    fireEvent.click(screen.getByTestId("reconnect"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(disconnect).toHaveBeenCalledTimes(1);
    expect(banner()).toBeNull();
    expect(connect).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(connect).toHaveBeenCalledTimes(1);
  });

  it("never shows for changes made while disconnected, not even after connecting", () => {
    renderPage();
    fireEvent.click(screen.getByTestId("mode-custom"));
    fireEvent.click(screen.getByTestId("block-ads-switch"));
    expect(routingStore.getState().blockAds).toBe(true);
    setStatus("connected");
    expect(banner()).toBeNull();
  });

  it("goes away when the connection ends some other way", () => {
    connectionStore.setState({ status: "connected" });
    renderPage();
    fireEvent.click(screen.getByTestId("bypass-ru-switch"));
    expect(banner()).not.toBeNull();
    setStatus("disconnected");
    setStatus("connected");
    expect(banner()).toBeNull();
  });
});

describe("the mode cards", () => {
  it("offer the three modes and mark the stored one", () => {
    renderPage();
    expect(screen.getAllByTestId(/^mode-/).map((c) => c.dataset.testid)).toEqual(["mode-global", "mode-bypass-lan", "mode-custom"]);
    expect(screen.getByTestId("mode-bypass-lan").dataset.selected).toBe("true");
  });
});

describe("DNS", () => {
  it.each([
    ["proxy", null],
    ["direct", { example: "1.1.1.1", placeholder: "1.1.1.1" }],
    ["doh", { example: "https://cloudflare-dns.com/dns-query", placeholder: "https://..." }],
  ])("in %s mode the custom server row is %j", (dnsMode, row) => {
    routingStore.setState({ dnsMode });
    renderPage();
    const input = screen.queryByTestId("custom-dns");
    if (!row) return expect(input).toBeNull();
    const field = (input!.tagName === "INPUT" ? input : input!.querySelector("input")) as HTMLInputElement;
    expect(field.placeholder).toBe(row.placeholder);
    expect(screen.getByText(row.example)).toBeTruthy();
  });

  it("every keystroke of the server is stored and, while connected, asks for a reconnect", () => {
    connectionStore.setState({ status: "connected" });
    routingStore.setState({ dnsMode: "direct", customDns: "8.8" });
    renderPage();
    const input = screen.getByTestId("custom-dns");
    const field = (input.tagName === "INPUT" ? input : input.querySelector("input")) as HTMLInputElement;
    expect(field.value).toBe("8.8");
    fireEvent.change(field, { target: { value: "8.8." } });
    expect(routingStore.getState().customDns).toBe("8.8.");
    expect(banner()).not.toBeNull();
  });
});

describe("excluded applications", () => {
  it("only points to TUN mode while it is off", () => {
    settingsStore.setState({ tunMode: false });
    renderPage();
    expect(screen.getByTestId("enable-tun-for-apps")).toBeTruthy();
    expect(screen.queryByTestId("manual-app")).toBeNull();
    expect(screen.getByTestId("split-tunneling-hint")).toBeTruthy();
  });

  it("adds a typed name trimmed, once, and empties the input in every case", () => {
    connectionStore.setState({ status: "connected" });
    routingStore.setState({ excludedApps: ["chrome.exe"] });
    renderPage();
    const input = () => within(screen.getByTestId("manual-app")).queryByRole("textbox") ?? (screen.getByTestId("manual-app") as HTMLInputElement);
    const type = (text: string) => fireEvent.change(input(), { target: { value: text } });

    type("chrome.exe");
    fireEvent.keyDown(input(), { key: "Enter" });
    expect(routingStore.getState().excludedApps).toEqual(["chrome.exe"]);
    expect((input() as HTMLInputElement).value).toBe("");
    expect(banner()).toBeNull();

    type("   ");
    expect((screen.getByTestId("add-app") as HTMLButtonElement).disabled).toBe(true);

    type("  Telegram.exe ");
    fireEvent.click(screen.getByTestId("add-app"));
    expect(routingStore.getState().excludedApps).toEqual(["chrome.exe", "Telegram.exe"]);
    expect(banner()).not.toBeNull();
    expect(screen.getByText("2 app(s) excluded")).toBeTruthy();
  });

  it("removes every entry of a name with its chip", () => {
    routingStore.setState({ excludedApps: ["a.exe", "b.exe", "a.exe"] });
    renderPage();
    const chip = screen.getAllByTestId("excluded-app")[0];
    fireEvent.click(within(chip).getByRole("button"));
    expect(routingStore.getState().excludedApps).toEqual(["b.exe"]);
  });

  it("a picker whose process list fails shows no programs and keeps the exclusions", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("get_running_processes", () => {
      throw "snapshot failed";
    });
    routingStore.setState({ excludedApps: ["gone.exe"] });
    renderPage();
    fireEvent.click(screen.getByTestId("select-running"));
    await settle();
    expect(screen.getByTestId("apps-empty").textContent).toBe("No running applications");
    expect(error).toHaveBeenCalledWith("Failed to get processes:", "snapshot failed");
    expect(screen.getByTestId("apps-apply").textContent).toBe("Apply (1)");
    fireEvent.click(screen.getByTestId("apps-apply"));
    expect(routingStore.getState().excludedApps).toEqual(["gone.exe"]);
    error.mockRestore();
  });

  it("the picker searches, ticks and applies in the order of selection", async () => {
    bridge.on("get_running_processes", () => ["Chrome.exe", "steam.exe", "chromium"]);
    routingStore.setState({ excludedApps: ["chrome.exe-old", "steam.exe"] });
    renderPage();
    fireEvent.click(screen.getByTestId("select-running"));
    await settle();
    const search = within(screen.getByTestId("apps-picker")).getByPlaceholderText("Search applications");
    fireEvent.change(search, { target: { value: "CHROM" } });
    expect(screen.getAllByTestId("running-app").map((r) => r.dataset.name)).toEqual(["Chrome.exe", "chromium"]);
    fireEvent.change(search, { target: { value: "zzz" } });
    expect(screen.getByTestId("apps-empty").textContent).toBe("No applications found");
    fireEvent.change(search, { target: { value: "" } });
    const row = (name: string) => screen.getAllByTestId("running-app").find((r) => r.dataset.name === name)!;
    fireEvent.click(row("chromium"));
    fireEvent.click(row("steam.exe"));
    fireEvent.click(row("Chrome.exe"));
    fireEvent.click(row("steam.exe"));
    fireEvent.click(screen.getByTestId("apps-apply"));
    expect(routingStore.getState().excludedApps).toEqual(["chrome.exe-old", "chromium", "Chrome.exe", "steam.exe"]);
  });
});

describe("custom rules", () => {
  it("disables moving past either end", () => {
    routingStore.setState({ rules: [rule("a"), rule("b")] });
    const { rerender } = renderPage();
    const buttons = (id: string) =>
      screen.getAllByTestId(id).map((b) => (b as HTMLButtonElement).disabled);
    expect(buttons("rule-up")).toEqual([true, false]);
    expect(buttons("rule-down")).toEqual([false, true]);
    fireEvent.click(screen.getAllByTestId("rule-down")[0]);
    expect(routingStore.getState().rules.map((r) => r.id)).toEqual(["b", "a"]);
    act(() => routingStore.setState({ rules: [rule("only")] }));
    rerender(
      <I18nProvider>
        <RoutingPage />
      </I18nProvider>,
    );
    expect(buttons("rule-up")).toEqual([true]);
    expect(buttons("rule-down")).toEqual([true]);
  });

  it("a new rule needs a name; what the fields hold is parsed into the rule", () => {
    renderPage();
    fireEvent.click(screen.getByTestId("add-rule"));
    const dialog = screen.getByTestId("rule-dialog");
    const save = within(dialog).getByTestId("rule-save") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    const field = (id: string) => {
      const el = within(dialog).getByTestId(id);
      return (el.tagName === "INPUT" || el.tagName === "TEXTAREA" ? el : el.querySelector("input,textarea")) as HTMLInputElement;
    };
    fireEvent.change(field("rule-name-input"), { target: { value: " " } });
    expect(save.disabled).toBe(false);
    fireEvent.change(field("rule-domains"), { target: { value: "a.com\n" } });
    // The line break just typed stays in the field for the next entry.
    expect(field("rule-domains").value).toBe("a.com\n");
    fireEvent.change(field("rule-domains"), { target: { value: "a.com\n*.b.org" } });
    fireEvent.change(field("rule-geoip"), { target: { value: "ru, " } });
    expect(field("rule-geoip").value).toBe("ru, ");
    fireEvent.change(field("rule-geoip"), { target: { value: "ru, cn" } });
    fireEvent.change(field("rule-ports"), { target: { value: "1000-2000" } });
    fireEvent.click(save);
    const [stored] = routingStore.getState().rules;
    expect(stored).toMatchObject({ name: " ", action: "direct", enabled: true, domains: ["a.com", "*.b.org"], geoip: ["ru", "cn"], ports: ["1000-2000"] });
    expect(stored.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(screen.getByTestId("rule-summary").textContent).toBe("2 domains | geoip:ru,cn | ports:1000-2000");
  });

  it("a rule edited with TUN mode off keeps its applications", () => {
    settingsStore.setState({ tunMode: false });
    routingStore.setState({ rules: [rule("r1", { apps: ["game.exe"], domains: ["x.com"] })] });
    renderPage();
    fireEvent.click(screen.getByTestId("rule-edit"));
    const dialog = screen.getByTestId("rule-dialog");
    expect(within(dialog).queryByTestId("rule-apps")).toBeNull();
    expect(dialog.textContent).toContain("Edit Rule");
    const name = within(dialog).getByTestId("rule-name-input");
    fireEvent.change(name.tagName === "INPUT" ? name : name.querySelector("input")!, { target: { value: "renamed" } });
    fireEvent.click(within(dialog).getByTestId("rule-save"));
    expect(routingStore.getState().rules).toEqual([rule("r1", { name: "renamed", apps: ["game.exe"], domains: ["x.com"] })]);
  });

  it("a rule without conditions says so; delete removes it at once", () => {
    routingStore.setState({ rules: [rule("bare")] });
    renderPage();
    expect(screen.getByTestId("rule-summary").textContent).toBe("No conditions set");
    fireEvent.click(screen.getByTestId("rule-delete"));
    expect(routingStore.getState().rules).toEqual([]);
    expect(screen.getByTestId("no-rules")).toBeTruthy();
  });
});
