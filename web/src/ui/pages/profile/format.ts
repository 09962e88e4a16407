// Dates and the saved card as the profile shows them.
import type { Language } from "../../i18n";
import { localeOf } from "../../dialogs/plans/pricing";

function dateOf(value: unknown): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = new Date(value as string | number);
  return Number.isNaN(d.getTime()) ? null : d;
}

export const formatDate = (value: unknown, language: Language): string =>
  dateOf(value)?.toLocaleDateString(localeOf(language)) ?? "-";

export const formatDateTime = (value: unknown, language: Language): string =>
  dateOf(value)?.toLocaleString(localeOf(language)) ?? "-";

/** Four bullets and the card's last digits. */
export const maskedCard = (last4: unknown): string =>
  `•••• ${typeof last4 === "string" || typeof last4 === "number" ? last4 : ""}`.trimEnd();
