// Dates and the saved card as the profile shows them.
export { formatDate, formatDateTime } from "../../i18n";

/** Four bullets and the card's last digits. */
export const maskedCard = (last4: unknown): string =>
  `•••• ${typeof last4 === "string" || typeof last4 === "number" ? last4 : ""}`.trimEnd();
