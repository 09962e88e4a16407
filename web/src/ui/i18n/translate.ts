// The translation function, kept apart from the provider so that it can be
// used and tested without rendering anything.
import { en } from "./en";
import { ru } from "./ru";
import type { Language, LanguageSetting, TextParams, TextTable } from "./types";

export const translations: Record<Language, TextTable> = { en, ru };

/** The browser's language tag decides "system": Russian for any "ru…" tag, English otherwise. */
export function resolveLanguage(setting: LanguageSetting, browserTag: string | undefined): Language {
  if (setting !== "system") return setting;
  return (browserTag ?? "").toLowerCase().startsWith("ru") ? "ru" : "en";
}

/**
 * The text at a dotted key in the given language. A key that is missing, or
 * that names a group rather than a text, comes back as the key itself, so a
 * gap in a table shows where it is instead of an empty label.
 */
export function translate(language: Language, key: string, params?: TextParams): string {
  let node: string | TextTable = translations[language];
  for (const segment of key.split(".")) {
    if (typeof node !== "object" || !Object.hasOwn(node, segment)) return key;
    node = node[segment];
  }
  if (typeof node !== "string") return key;
  let text = node;
  if (params) {
    // Only the first occurrence of each placeholder is replaced; the texts never repeat one.
    for (const [name, value] of Object.entries(params)) text = text.replace(`{${name}}`, () => String(value));
  }
  return text;
}
