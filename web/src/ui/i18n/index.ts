export { I18nProvider, useTranslation, type I18nValue } from "./I18nProvider";
export { LANGUAGES, languageLoaded, loadLanguage, translate, resolveLanguage } from "./translate";
export { formatDate, formatDateTime, formatTime, localeOf } from "./dates";
export type { Language, LanguageSetting, TextParams, TextTable } from "./types";
