// One provider for the whole window: the language follows the setting at once,
// without a restart.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { settingsStore } from "../../engine/stores/settingsStore";
import { languageLoaded, loadLanguage, resolveLanguage, translate } from "./translate";
import type { Language, LanguageSetting, TextParams } from "./types";

export interface I18nValue {
  t: (key: string, params?: TextParams) => string;
  /** The setting as stored. */
  language: LanguageSetting;
  /** The language actually shown. */
  resolvedLanguage: Language;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const language = useStore(settingsStore, (s) => s.language);
  // The system's language is read only when the setting changes.
  const wanted = useMemo(
    () => resolveLanguage(language, typeof navigator === "undefined" ? undefined : navigator.language),
    [language],
  );
  // Until a newly chosen language's table has arrived, the window keeps the language it shows.
  const [, arrived] = useState(0);
  const shown = useRef<Language>("en");
  if (languageLoaded(wanted)) shown.current = wanted;
  const resolvedLanguage = shown.current;
  useEffect(() => {
    if (languageLoaded(wanted)) return;
    let live = true;
    loadLanguage(wanted).then(
      () => live && arrived((n) => n + 1),
      (e: unknown) => console.error("Failed to load the language's texts:", e),
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  const t = useCallback(
    (key: string, params?: TextParams) => translate(resolvedLanguage, key, params),
    [resolvedLanguage],
  );
  const value = useMemo(() => ({ t, language, resolvedLanguage }), [t, language, resolvedLanguage]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useTranslation(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useTranslation must be used within I18nProvider");
  return value;
}
