// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { bridge } from "../../../test/bridge";
import { apiClient } from "../../../account/apiClient";
import { authStore } from "../../../account/authStore";
import { serversStore } from "../../../engine/stores/serversStore";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { forgetPriceList } from "../../dialogs/plans/PlansDialog";
import { I18nProvider } from "../../i18n";
import { ProfilePage } from "./ProfilePage";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const envelope = (data: unknown, message?: string) => JSON.stringify({ status: "success", data, message });
const refused = (message: string) => JSON.stringify({ status: "error", message });

const USER = { id: 7, email: "ann@example.com", subscription_plan: "basic", referral_code: "ANN-7", referral_bonus_days: 3 };
const activeSub = { days_left: 12, expires: "2027-01-01T00:00:00Z", is_active: true, key: "http://127.0.0.1:1/sub/k", plan: "premium" };
const status: Record<string, unknown> = { has_payment_method: true, payment_method_last4: "4242", auto_renew: true, auto_renew_months: 3, auto_renew_plan: "premium", next_renewal: "2026-12-31T10:00:00Z", last_attempt: null };

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function renderPage() {
  render(
    <I18nProvider>
      <ProfilePage />
    </I18nProvider>,
  );
  await settle();
}

let sync: ReturnType<typeof vi.fn<(url: string, expiry?: string | number | null) => Promise<void>>>;

function signIn(sub: unknown = activeSub) {
  bridge.on("api_get_me", () => envelope(USER));
  bridge.on("api_get_subscription", () => (sub ? envelope(sub) : refused("No subscription")));
  bridge.on("api_auto_renew_status", () => envelope(status));
  authStore.setState({ token: "tok", user: null, subscription: null });
  apiClient.setToken("tok");
}

beforeEach(() => {
  forgetPriceList();
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  authStore.setState({ token: null, user: null, subscription: null, isLoading: false, error: null });
  apiClient.setToken(null);
  sync = vi.fn(async (_url: string, _expiry?: string | number | null) => undefined);
  serversStore.setState({ syncUserSubscription: sync });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("ProfilePage", () => {
  it("signed out offers the sign-in and asks the service nothing", async () => {
    await renderPage();
    expect(screen.getByTestId("page-profile").dataset.signedIn).toBe("false");
    expect(screen.getByTestId("profile-login").textContent).toBe("Login");
    expect(bridge.commands().filter((c) => c.startsWith("api_"))).toEqual([]);
  });

  it("shows the account, its subscription, the auto-renewal and the referral code", async () => {
    signIn();
    await renderPage();
    expect(bridge.commands()).toEqual(expect.arrayContaining(["api_get_me", "api_get_subscription", "api_auto_renew_status"]));
    expect(screen.getByTestId("profile-email").textContent).toBe("ann@example.com");
    expect(screen.getByTestId("profile-plan").textContent).toBe("Premium");
    expect(screen.getByTestId("profile-status").textContent).toBe("Active");
    expect(screen.getByTestId("profile-days").textContent).toBe("(12 days remaining)");
    expect(screen.queryByTestId("profile-trial")).toBeNull();
    expect(screen.getByTestId("profile-buy").textContent).toBe("Extend Subscription");
    expect(screen.getByTestId("auto-renew-card-text").textContent).toBe("•••• 4242");
    expect(screen.getByTestId("auto-renew-plan").textContent).toBe("Premium · 3 mo.");
    expect(screen.getByTestId("referral-code").textContent).toBe("ANN-7");
    expect(screen.getByTestId("referral-card").textContent).toContain("3 days");
  });

  it("asks for the price list when shown, and its plans dialog opens with it without asking again", async () => {
    signIn();
    bridge.on("api_get_plans", () => envelope({ plans: { basic: { name: "basic", prices: { "1": 300 } } } }));
    await renderPage();
    expect(bridge.callsOf("api_get_plans")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("profile-buy"));
    await settle();
    expect(screen.getByTestId("plan-basic")).toBeTruthy();
    expect(bridge.callsOf("api_get_plans")).toHaveLength(1);
  });

  it("an inactive subscription offers the trial and buying; none at all hides the auto-renewal", async () => {
    signIn({ ...activeSub, is_active: false, days_left: 0 });
    await renderPage();
    expect(screen.getByTestId("profile-status").textContent).toBe("Inactive");
    expect(screen.getByTestId("profile-trial")).toBeTruthy();
    expect(screen.getByTestId("profile-buy").textContent).toBe("Buy Subscription");
    expect(screen.queryByTestId("profile-days")).toBeNull();
    expect(screen.getByTestId("auto-renew-card")).toBeTruthy();
    cleanup();

    signIn(null);
    await renderPage();
    expect(screen.getByTestId("profile-plan").textContent).toBe("Basic");
    expect(screen.queryByTestId("auto-renew-card")).toBeNull();
    expect(screen.queryByTestId("profile-expires")).toBeNull();
  });

  it("a trial loads the account's servers and says so; the message goes after 5 s", async () => {
    signIn({ ...activeSub, is_active: false });
    bridge.on("api_activate_trial", () => envelope({ key: "http://127.0.0.1:1/sub/t", expires: "2027-01-04T00:00:00Z" }));
    await renderPage();
    vi.useFakeTimers();
    fireEvent.click(screen.getByTestId("profile-trial"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(sync).toHaveBeenCalledWith("http://127.0.0.1:1/sub/t", "2027-01-04T00:00:00Z");
    expect(screen.getByTestId("profile-message").textContent).toBe("Trial activated successfully!");
    await act(() => vi.advanceTimersByTimeAsync(4900));
    expect(screen.queryByTestId("profile-message")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.queryByTestId("profile-message")).toBeNull();
  });

  it("a refused trial shows the service's words, else the page's own", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    signIn({ ...activeSub, is_active: false });
    bridge.on("api_activate_trial", () => refused("The trial has already been used"));
    await renderPage();
    fireEvent.click(screen.getByTestId("profile-trial"));
    await settle();
    expect(screen.getByTestId("profile-message").textContent).toBe("The trial has already been used");
    expect(screen.getByTestId("profile-message").dataset.kind).toBe("error");
    // The service's refusal as the back end passes it on: its reason, then the technical text.
    bridge.on("api_activate_trial", () => {
      throw "Пробный период уже использован\nFailed to activate trial: http://127.0.0.1:18600/api/v1/subscription/trial: status code 400";
    });
    fireEvent.click(screen.getByTestId("profile-trial"));
    await settle();
    expect(screen.getByTestId("profile-message").textContent).toBe("Пробный период уже использован");
    bridge.on("api_activate_trial", () => {
      throw "";
    });
    fireEvent.click(screen.getByTestId("profile-trial"));
    await settle();
    expect(screen.getByTestId("profile-message").textContent).toBe("Failed to activate trial");
    error.mockRestore();
  });

  it("refresh reloads the account, the card and the servers", async () => {
    signIn();
    await renderPage();
    const before = bridge.callsOf("api_auto_renew_status").length;
    fireEvent.click(screen.getByTestId("profile-refresh"));
    await settle();
    expect(bridge.callsOf("api_auto_renew_status").length).toBe(before + 1);
    expect(sync).toHaveBeenLastCalledWith(activeSub.key, activeSub.expires);
    expect(screen.getByTestId("profile-message").textContent).toBe("Profile updated successfully");
  });

  it.each([
    ["trial", "en", "Trial"],
    ["trial", "ru", "Пробный"],
    ["Premium", "ru", "Премиум"],
    ["family-2026", "ru", "family-2026"],
  ])("names the plan %s in %s as %s", async (plan, language, shown) => {
    settingsStore.setState({ language: language as "en" | "ru" });
    signIn({ ...activeSub, plan });
    await renderPage();
    expect(screen.getByTestId("profile-plan").textContent).toBe(shown);
  });

  it.each([
    ["a 500", () => Promise.reject("Internal server error\nFailed to get user info: http://h/api/v1/account/me: status code 500")],
    ["broken JSON", () => "{\"status\":\"succ"],
  ])("an outage (%s) keeps the account on screen and says it could not be refreshed", async (_, fail) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    signIn();
    authStore.setState({ user: USER as never });
    bridge.on("api_get_me", fail as () => string);
    bridge.on("api_get_subscription", fail as () => string);
    await renderPage();
    expect(screen.getByTestId("page-profile").dataset.signedIn).toBe("true");
    expect(screen.getByTestId("profile-email").textContent).toBe("ann@example.com");
    expect(screen.getByTestId("profile-not-refreshed").textContent).toBe(
      "The account could not be refreshed. Your servers are kept; the program will try again.",
    );
    fireEvent.click(screen.getByTestId("profile-refresh"));
    await settle();
    expect(screen.getByTestId("profile-message").textContent).toBe("Failed to refresh profile");
    // The service answers again.
    signIn();
    authStore.setState({ user: USER as never });
    fireEvent.click(screen.getByTestId("profile-refresh"));
    await settle();
    expect(screen.queryByTestId("profile-not-refreshed")).toBeNull();
    authStore.getState().logout();
  });

  it("after the payment page was opened, the window's return refreshes the subscription and its servers", async () => {
    signIn({ ...activeSub, is_active: false });
    bridge.on("api_get_plans", () => envelope({ plans: { basic: { name: "basic", prices: { "1": 300 } } } }));
    bridge.on("api_create_payment", () => envelope({ payment_url: "https://pay.example.com/p/1" }));
    await renderPage();
    bridge.emitEvent("window-shown");
    await settle();
    const before = bridge.callsOf("api_get_subscription").length;
    expect(before).toBeGreaterThan(0);
    fireEvent.click(screen.getByTestId("profile-buy"));
    await settle();
    fireEvent.click(screen.getByTestId("plans-pay"));
    await settle();
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://pay.example.com/p/1" }]);
    expect(bridge.callsOf("api_get_subscription")).toHaveLength(before);
    bridge.on("api_get_subscription", () => envelope(activeSub));
    bridge.emitEvent("window-shown");
    await settle();
    expect(bridge.callsOf("api_get_subscription")).toHaveLength(before + 1);
    expect(screen.getByTestId("profile-status").textContent).toBe("Active");
    expect(sync).toHaveBeenLastCalledWith(activeSub.key, activeSub.expires);
  });

  it("Logout signs out", async () => {
    signIn();
    await renderPage();
    fireEvent.click(screen.getByTestId("profile-logout"));
    await settle();
    expect(authStore.getState().token).toBeNull();
    expect(screen.getByTestId("page-profile").dataset.signedIn).toBe("false");
  });
});

describe("AutoRenewCard", () => {
  it("switching on without a period sends no months; the card's unlinking reloads the status", async () => {
    signIn();
    let current: Record<string, unknown> = { ...status, auto_renew: false, auto_renew_months: 0 };
    bridge.on("api_auto_renew_status", () => envelope(current));
    bridge.on("api_auto_renew_set", () => {
      current = { ...current, auto_renew: true, auto_renew_months: 1 };
      return envelope(current, "Auto-renewal enabled");
    });
    bridge.on("api_unlink_card", () => {
      current = { ...current, has_payment_method: false, payment_method_last4: null, auto_renew: false };
      return envelope(current, "Card unlinked");
    });
    await renderPage();
    const card = screen.getByTestId("auto-renew-card");
    const toggle = () => within(card).getByRole("switch") as HTMLInputElement;
    fireEvent.click(toggle());
    await settle();
    expect(bridge.callsOf("api_auto_renew_set")).toEqual([{ token: "tok", enable: true, months: null }]);
    expect(toggle().checked).toBe(true);

    fireEvent.click(screen.getByTestId("auto-renew-unlink"));
    await settle();
    expect(bridge.callsOf("api_unlink_card")).toEqual([{ token: "tok" }]);
    expect(screen.getByTestId("auto-renew-card-text").textContent).toBe("No card linked");
    expect(toggle().disabled).toBe(true);
  });

  it("a refused change shows the service's text in the card and keeps the status", async () => {
    signIn();
    bridge.on("api_auto_renew_set", () => {
      throw "Payment API error (HTTP 402): Card declined";
    });
    await renderPage();
    fireEvent.click(within(screen.getByTestId("auto-renew-card")).getByRole("switch"));
    await settle();
    expect(screen.getByTestId("auto-renew-error").textContent).toBe("Payment API error (HTTP 402): Card declined");
    expect(screen.getByTestId("auto-renew-card-text").textContent).toBe("•••• 4242");
  });

  it("loads again when the window gets the focus back", async () => {
    signIn();
    await renderPage();
    const before = bridge.callsOf("api_auto_renew_status").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(bridge.callsOf("api_auto_renew_status").length).toBe(before + 1);
  });
});
