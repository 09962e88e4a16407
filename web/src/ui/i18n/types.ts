/** A text table: texts by key, with groups one or two levels deep. */
export interface TextTable {
  [key: string]: string | TextTable;
}

export type Language = "en" | "ru";
export type LanguageSetting = "system" | Language;
export type TextParams = Record<string, string | number>;
