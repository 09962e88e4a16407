// The translation function, kept apart from the provider so that it can be
// used and tested without rendering anything. English comes with the first
// screen; another language's table is fetched when a window shows it (before
// its first screen, see bootstrap) or once the first screen is idle, so that
// a switch in the settings finds it there.
import { en } from "./en";
import type { Language, LanguageSetting, TextParams, TextTable } from "./types";

const tables: Partial<Record<Language, TextTable>> = { en };
const fetchers: Record<Exclude<Language, "en">, () => Promise<TextTable>> = {
  ru: () => import("./ru").then((m) => m.ru),
};
const fetching = new Map<Language, Promise<void>>();

export const LANGUAGES = ["en", "ru"] as const satisfies readonly Language[];

export function languageLoaded(language: Language): boolean {
  return tables[language] !== undefined;
}

/** Fetches a language's table once; a failed fetch may be tried again. */
export function loadLanguage(language: Language): Promise<void> {
  if (language === "en" || tables[language]) return Promise.resolve();
  let pending = fetching.get(language);
  if (!pending) {
    pending = fetchers[language]().then(
      (table) => void (tables[language] = table),
      (e: unknown) => {
        fetching.delete(language);
        throw e;
      },
    );
    fetching.set(language, pending);
  }
  return pending;
}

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
  let node: string | TextTable = tables[language] ?? en;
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
