import { describe, expect, it } from "vitest";
import { formatPrice, periodSaving, planTitle, totalOf, type PromoResult } from "./pricing";

describe("periodSaving", () => {
  const prices = { "1d": 30, "1": 300, "3": 810, "12": 2880 };
  it.each([
    ["1d", 0],
    ["1", 0],
    ["3", 10],
    ["12", 20],
  ])("period %s saves %d %%", (period, saving) => {
    expect(periodSaving(prices, period)).toBe(saving);
  });

  it("rounds halves up, both per month and in percent", () => {
    // 3 months at 1000 is 333.33 a month: 1 - 333/400 = 16.75 % -> 17.
    expect(periodSaving({ "1": 400, "3": 1000 }, "3")).toBe(17);
    // 12 months at 1194 is 99.5 a month -> 100: exactly 50 %.
    expect(periodSaving({ "1": 200, "12": 1194 }, "12")).toBe(50);
  });

  it("is 0 without a monthly price to compare against", () => {
    expect(periodSaving({ "1": 0, "3": 810 }, "3")).toBe(0);
    expect(periodSaving({ "3": 810 }, "3")).toBe(0);
  });
});

describe("totalOf", () => {
  const valid = (p: Omit<Extract<PromoResult, { valid: true }>, "valid">): PromoResult => ({ valid: true, ...p });
  it.each<[string, number, PromoResult | null, { total: number; former: number | null }]>([
    ["no promo", 300, null, { total: 300, former: null }],
    ["a refused promo", 300, { valid: false, message: "no" }, { total: 300, former: null }],
    ["percent only", 300, valid({ discount_percent: 20 }), { total: 240, former: 300 }],
    ["percent rounds halves up", 45, valid({ discount_percent: 10 }), { total: 41, former: 45 }],
    ["the service's final price", 300, valid({ final_price: 250, original_price: 310, discount_percent: 20 }), { total: 250, former: 310 }],
    ["final price without original", 300, valid({ final_price: 240, original_price: 0 }), { total: 240, former: 300 }],
    ["final price of nothing", 300, valid({ final_price: 0, original_price: 300 }), { total: 0, former: 300 }],
    ["a price that did not change", 300, valid({ final_price: 300, original_price: 300 }), { total: 300, former: null }],
    ["a valid code without a discount", 300, valid({ discount_percent: 0 }), { total: 300, former: null }],
  ])("%s", (_, base, promo, expected) => {
    expect(totalOf(base, promo)).toEqual(expected);
  });
});

describe("how plans and prices read", () => {
  it("capitalises each word of the plan's name, else of its id", () => {
    expect(planTitle("basic", { name: "family plus" })).toBe("Family Plus");
    expect(planTitle("premium", {})).toBe("Premium");
  });

  it("groups the number the locale's way and ends with the rouble sign", () => {
    expect(formatPrice(2880, "en")).toBe("2,880 ₽");
    expect(formatPrice(2880, "ru").replace(/\s/g, " ")).toBe("2 880 ₽");
  });
});
