// Dates, times and numbers in the program's language, never the browser's:
// a Russian window writes "15.01.2027, 20:42:36" everywhere, an English one
// "1/15/2027, 8:42:36 PM".
import type { Language } from "./types";

export const localeOf = (language: Language) => (language === "ru" ? "ru-RU" : "en-US");

function dateOf(value: unknown): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = value instanceof Date ? value : new Date(value as string | number);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The date alone; "-" for a missing or unreadable one. */
export const formatDate = (value: unknown, language: Language): string =>
  dateOf(value)?.toLocaleDateString(localeOf(language)) ?? "-";

/** Date and time; "-" for a missing or unreadable one. */
export const formatDateTime = (value: unknown, language: Language): string =>
  dateOf(value)?.toLocaleString(localeOf(language)) ?? "-";

/** Hours and minutes; empty for an unreadable time. */
export const formatTime = (value: unknown, language: Language): string =>
  dateOf(value)?.toLocaleTimeString(localeOf(language), { hour: "2-digit", minute: "2-digit" }) ?? "";
