// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { bridge } from "../../../test/bridge";
import { apiClient } from "../../../account/apiClient";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { I18nProvider } from "../../i18n";
import { fetchPriceList, forgetPriceList, PlansDialog } from "./PlansDialog";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const envelope = (data: unknown) => JSON.stringify({ status: "success", data });
const PLANS = {
  plans: {
    basic: { name: "basic", description: "Everyday", devices: 2, prices: { "1d": 30, "1": 300, "3": 810, "12": 2880 } },
    premium: { name: "premium", devices: 5, prices: { "1": 500, "12": 4800 } },
  },
};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

let setOpen: (open: boolean) => void;
function Harness() {
  const [open, set] = useState(true);
  setOpen = set;
  return <PlansDialog open={open} onOpenChange={set} hasActiveSubscription={false} />;
}

async function renderDialog() {
  render(
    <I18nProvider>
      <Harness />
    </I18nProvider>,
  );
  await settle();
}

const byId = (id: string) => screen.getByTestId(id);
const input = (id: string) => {
  const el = byId(id);
  return (el.tagName === "INPUT" ? el : el.querySelector("input")!) as HTMLInputElement;
};
const periods = () => within(byId("periods")).getAllByRole("radio").map((r) => (r as HTMLInputElement).value);
const choosePeriod = (p: string) => fireEvent.click(input(`period-${p}`));
const total = () => byId("total").textContent;

beforeEach(() => {
  forgetPriceList();
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  apiClient.setToken("tok");
  bridge.on("api_get_plans", () => envelope(PLANS));
  bridge.on("plugin:shell|open", () => null);
});

afterEach(() => cleanup());

describe("PlansDialog", () => {
  it("lists the plans and the periods a plan has, with prices and savings", async () => {
    await renderDialog();
    expect(screen.getAllByTestId(/^plan-/).map((c) => c.textContent)).toEqual(["BasicEveryday", "Premium5 device(s)"]);
    expect(periods()).toEqual(["1d", "1", "3", "12"]);
    expect(byId("period-3").closest(".fui-Radio")!.textContent).toBe("3 months810 ₽-10%");
    expect(byId("period-1").closest(".fui-Radio")!.textContent).toBe("1 month300 ₽");
    expect(total()).toBe("300 ₽");

    choosePeriod("3");
    fireEvent.click(byId("plan-premium"));
    expect(periods()).toEqual(["1", "12"]);
    // The period the new plan lacks stays chosen, at no price.
    expect(total()).toBe("0 ₽");
  });

  it("a 1-day period cannot renew and is bought by the day", async () => {
    bridge.on("api_create_payment", () => envelope({ payment_url: "http://127.0.0.1:18080/pay/p1" }));
    await renderDialog();
    expect(input("auto-renew").checked).toBe(true);
    choosePeriod("1d");
    expect(input("auto-renew").checked).toBe(false);
    expect(input("auto-renew").disabled).toBe(true);
    fireEvent.click(byId("plans-pay"));
    await settle();
    expect(bridge.callsOf("api_create_payment")).toEqual([
      { token: "tok", plan: "basic", months: null, days: 1, promoCode: null, recurrent: false },
    ]);
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "http://127.0.0.1:18080/pay/p1" }]);
    expect(screen.queryByTestId("plans-dialog")).toBeNull();
  });

  it("a valid code changes the total, is checked again for a new choice and sent with the payment", async () => {
    bridge.on("api_validate_promo", (a) =>
      envelope(a.months === 12 ? { final_price: 2304, original_price: 2880, discount_percent: 20 } : { discount_percent: 20 }),
    );
    bridge.on("api_create_payment", () => envelope({ payment_url: "http://x/pay/2" }));
    await renderDialog();
    fireEvent.change(input("promo-input"), { target: { value: " welcome20 " } });
    fireEvent.click(byId("promo-apply"));
    await settle();
    expect(bridge.callsOf("api_validate_promo")).toEqual([{ token: "tok", code: "welcome20", plan: "basic", months: 1, days: null }]);
    expect(byId("promo-result").textContent).toBe("Discount 20% applied!");
    expect(total()).toBe("300 ₽240 ₽");

    choosePeriod("12");
    await settle();
    expect(bridge.callsOf("api_validate_promo")[1]).toMatchObject({ plan: "basic", months: 12 });
    expect(total()).toBe("2,880 ₽2,304 ₽");

    fireEvent.click(byId("plans-pay"));
    await settle();
    expect(bridge.callsOf("api_create_payment")[0]).toEqual({
      token: "tok", plan: "basic", months: 12, days: null, promoCode: "welcome20", recurrent: true,
    });
  });

  it("a new text removes the result; a refused code shows the refusal as the result", async () => {
    bridge.on("api_validate_promo", () => {
      throw "Failed to validate promo: HTTP status client error (400 Bad Request)";
    });
    await renderDialog();
    fireEvent.change(input("promo-input"), { target: { value: "NOPE" } });
    fireEvent.keyDown(input("promo-input"), { key: "Enter" });
    await settle();
    expect(byId("promo-result").dataset.valid).toBe("false");
    expect(byId("promo-result").textContent).toBe("Failed to validate promo: HTTP status client error (400 Bad Request)");
    expect(total()).toBe("300 ₽");
    fireEvent.change(input("promo-input"), { target: { value: "NOPE2" } });
    expect(screen.queryByTestId("promo-result")).toBeNull();
    // A code that never counted is not sent again for another plan.
    fireEvent.click(byId("promo-apply"));
    await settle();
    fireEvent.click(byId("plan-premium"));
    await settle();
    expect(bridge.callsOf("api_validate_promo")).toHaveLength(2);
  });

  it("a refused payment shows the service's message under the total and keeps the dialog", async () => {
    bridge.on("api_create_payment", () => {
      throw "Payment API error (HTTP 402): Card declined";
    });
    await renderDialog();
    fireEvent.click(byId("plans-pay"));
    await settle();
    expect(byId("plans-error").textContent).toBe("Payment API error (HTTP 402): Card declined");
    expect(byId("plans-dialog")).toBeTruthy();

    // An answer without a payment page is a failure with the answer's message.
    bridge.on("api_create_payment", () => JSON.stringify({ status: "success", message: "Try later" }));
    fireEvent.click(byId("plans-pay"));
    await settle();
    expect(byId("plans-error").textContent).toBe("Try later");
  });

  it("where no browser opens, keeps the dialog with the payment page's address to copy", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("api_create_payment", () => envelope({ payment_url: "https://pay.example.com/p/42?lang=ru" }));
    bridge.on("plugin:shell|open", () => {
      throw "failed to open: Operation not supported";
    });
    await renderDialog();
    fireEvent.click(byId("plans-pay"));
    await settle();
    expect(byId("plans-dialog")).toBeTruthy();
    expect(byId("plans-address-url").textContent).toBe("https://pay.example.com/p/42?lang=ru");
    expect(screen.queryByTestId("plans-error")).toBeNull();
    act(() => setOpen(false));
    act(() => setOpen(true));
    await settle();
    expect(screen.queryByTestId("plans-address")).toBeNull();
  });

  it("loads the price list once; closing clears the promo and the error", async () => {
    bridge.on("api_validate_promo", () => envelope({ discount_percent: 20 }));
    await renderDialog();
    fireEvent.change(input("promo-input"), { target: { value: "WELCOME20" } });
    fireEvent.click(byId("promo-apply"));
    await settle();
    choosePeriod("3");
    await settle();
    act(() => setOpen(false));
    act(() => setOpen(true));
    await settle();
    expect(bridge.callsOf("api_get_plans")).toHaveLength(1);
    expect(input("promo-input").value).toBe("");
    expect(screen.queryByTestId("promo-result")).toBeNull();
    expect(input("period-3").checked).toBe(true);
  });

  it("mounted anew, opens with the list loaded before; a list the page loads meanwhile takes its place", async () => {
    await renderDialog();
    cleanup();
    let answer!: (reply: string) => void;
    bridge.on("api_get_plans", () => new Promise<string>((r) => (answer = r)));
    render(
      <I18nProvider>
        <Harness />
      </I18nProvider>,
    );
    // In the first frame, and without asking again.
    expect(byId("plan-premium")).toBeTruthy();
    expect(bridge.callsOf("api_get_plans")).toHaveLength(1);
    // The page that opens the dialog asks for the list when it is shown.
    const loaded = fetchPriceList();
    await act(async () => answer(envelope({ plans: { basic: PLANS.plans.basic } })));
    await act(() => loaded);
    expect(screen.queryByTestId("plan-premium")).toBeNull();
    expect(byId("plan-basic")).toBeTruthy();
  });

  it("a price list that cannot be loaded shows only the error", async () => {
    bridge.on("api_get_plans", () => {
      throw "";
    });
    await renderDialog();
    expect(byId("plans-error").textContent).toBe("Failed to load plans");
    expect((byId("plans-pay") as HTMLButtonElement).disabled).toBe(true);
  });
});
