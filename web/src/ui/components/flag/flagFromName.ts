// A country flag guessed from a server's name alone: an emoji flag if the
// name has one, else the first token that is a country code.

const PLAIN = new Set(
  (
    "US GB UK DE FR NL JP SG HK TW KR CA AU RU BR TR FI SE DK PL ES PT CH IE CZ RO BG HU UA KZ AE IL ZA MX AR CL CO PE " +
    "VN TH MY ID PH CN LU LT LV EE HR RS SK SI MD GE AZ BY NZ PA CR NE"
  ).split(" "),
);

// Codes that are also common words ("In", "it", "No"): only taken when written in capitals.
const WORD_LIKE = new Set("IN IT NO AM BE ME IS AT DO TO SO".split(" "));

const INDICATOR_A = 0x1f1e6;
const INDICATOR_Z = 0x1f1ff;
const isIndicator = (cp: number | undefined) => cp !== undefined && cp >= INDICATOR_A && cp <= INDICATOR_Z;

/** A two-letter country code in capitals, or null when the name suggests none. */
export function flagFromName(name: string): string | null {
  const cps = Array.from(name, (ch) => ch.codePointAt(0));
  for (let i = 0; i + 1 < cps.length; i++) {
    if (isIndicator(cps[i]) && isIndicator(cps[i + 1])) {
      return String.fromCharCode(65 + cps[i]! - INDICATOR_A, 65 + cps[i + 1]! - INDICATOR_A);
    }
  }
  for (const token of name.split(/[\s\-_.,|]+/)) {
    const upper = token.toUpperCase();
    if (PLAIN.has(upper)) return upper === "UK" ? "GB" : upper;
    if (WORD_LIKE.has(upper) && token === upper) return upper;
  }
  return null;
}
