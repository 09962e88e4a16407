export { I18nProvider, useTranslation, type I18nValue } from "./I18nProvider";
export { translate, translations, resolveLanguage } from "./translate";
export { formatDate, formatDateTime, formatTime, localeOf } from "./dates";
export type { Language, LanguageSetting, TextParams, TextTable } from "./types";
