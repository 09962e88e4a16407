// The plans dialog's arithmetic: savings of the longer periods, the total
// with a promo code, and how prices read.
import { localeOf, type Language } from "../../i18n";

export const PLAN_IDS = ["basic", "premium", "ultimate"] as const;
export const PERIODS = ["1d", "1", "3", "12"] as const;
export type Period = (typeof PERIODS)[number];

export interface Plan {
  name?: string;
  description?: string;
  devices?: number;
  prices?: Partial<Record<string, number>>;
}

export interface PriceList {
  plans?: Record<string, Plan>;
}

/** A validation that passed carries the service's figures; one that failed, its text. */
export type PromoResult =
  | { valid: true; final_price?: number | null; original_price?: number | null; discount_percent?: number | null }
  | { valid: false; message: string };

/** Halves go up, as the service rounds. */
const round = (x: number) => Math.floor(x + 0.5);

const monthsOf = (period: string) => (period === "1d" ? 0 : Number(period));

/** How much a period saves per month against the monthly price, in whole percent. */
export function periodSaving(prices: Plan["prices"], period: string): number {
  if (period === "1d" || period === "1") return 0;
  const price = prices?.[period];
  const monthly = prices?.["1"];
  if (typeof price !== "number" || typeof monthly !== "number") return 0;
  const base = round(monthly);
  if (base === 0) return 0;
  const perMonth = round(price / monthsOf(period));
  return round((1 - perMonth / base) * 100);
}

/** The total to pay and, when a promo changes it, the former price struck through. */
export function totalOf(base: number, promo: PromoResult | null): { total: number; former: number | null } {
  let total = base;
  let former: number | null = null;
  if (promo?.valid) {
    if (promo.final_price !== undefined && promo.final_price !== null) {
      total = promo.final_price;
      former = promo.original_price ? promo.original_price : base;
    } else if (promo.discount_percent) {
      total = round(base * (1 - promo.discount_percent / 100));
      former = base;
    }
  }
  return { total, former: former !== null && former !== total ? former : null };
}

export { localeOf };

export const formatPrice = (n: number, language: Language) => `${n.toLocaleString(localeOf(language))} ₽`;

/** The plan's own name, else its id, each word with a capital. */
export const planTitle = (id: string, plan: Plan | undefined) =>
  (plan?.name || id).replace(/(^|\s)(\S)/g, (_, space: string, c: string) => space + c.toUpperCase());

export const periodLabelKey = (period: string) => (period === "1d" ? "subscription.period_1d" : `subscription.months_${period}`);
