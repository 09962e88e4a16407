// How a subscription's end is shown beside its name.
import { formatDate, type Language } from "../../i18n";

const DAY_MS = 86_400_000;

export function expiryText(
  expiresAt: number | undefined | null,
  t: (key: string, params?: Record<string, string | number>) => string,
  now = Date.now(),
  language: Language = "en",
): string | null {
  if (expiresAt === undefined || expiresAt === null) return null;
  const days = Math.ceil((expiresAt - now) / DAY_MS);
  if (days < 0) return t("servers.expired");
  if (days === 0) return t("servers.expiresToday");
  if (days === 1) return t("servers.expiresTomorrow");
  if (days <= 7) return t("servers.expiresInDays", { days });
  return t("servers.expiresOn", { date: formatDate(expiresAt, language) });
}
