// Dates and the saved card as the profile shows them.
export { formatDate, formatDateTime } from "../../i18n";

/** Four bullets and the card's last digits. */
export const maskedCard = (last4: unknown): string =>
  `•••• ${typeof last4 === "string" || typeof last4 === "number" ? last4 : ""}`.trimEnd();

// The plans the program knows by name; the service's word for any other is shown as it came.
const KNOWN_PLANS = new Set(["trial", "basic", "premium", "ultimate"]);

/** A plan's name in the program's language: the service sends its id ("trial"). */
export function planName(raw: string, t: (key: string) => string): string {
  const id = raw.trim().toLowerCase();
  return KNOWN_PLANS.has(id) ? t(`planNames.${id}`) : raw;
}
