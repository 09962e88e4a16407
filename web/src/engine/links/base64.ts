// Base64 by the forgiving rule of web platforms (the one `atob` follows),
// written out here so that Node, jsdom and the web view agree exactly and a
// large subscription body decodes without a detour through `atob`'s errors.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUES = new Int8Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) VALUES[ALPHABET.charCodeAt(i)] = i;

const isAsciiWhitespace = (c: number) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d;
const EQUALS = 0x3d;

/**
 * Decodes standard Base64; null when the text is not Base64 by the forgiving
 * rule: ASCII white space is ignored, at most two "=" may end a length that
 * divides by four, and a length leaving 1 by four is refused. One pass, so a
 * body that is not Base64 (a link list) is turned away at its first colon.
 */
export function decodeBase64(text: string): Uint8Array | null {
  const out = new Uint8Array(Math.floor((text.length * 3) / 4) + 3);
  let buffer = 0;
  let bits = 0;
  let o = 0;
  let count = 0;
  let padding = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (isAsciiWhitespace(c)) continue;
    count++;
    if (c === EQUALS) {
      padding++;
      continue;
    }
    const v = c < 128 && padding === 0 ? VALUES[c] : -1;
    if (v < 0) return null;
    buffer = ((buffer << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (buffer >> bits) & 0xff;
    }
  }
  if (padding > 0 && (padding > 2 || count % 4 !== 0)) return null;
  if ((count - padding) % 4 === 1) return null;
  return out.subarray(0, o);
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/** The length of the valid UTF-8 sequence at `i`, or 0 when the byte there starts none. */
function utf8SequenceAt(bytes: Uint8Array, i: number): number {
  const b = bytes[i];
  const cont = (k: number, lo = 0x80, hi = 0xbf) => i + k < bytes.length && bytes[i + k] >= lo && bytes[i + k] <= hi;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    const second = b === 0xe0 ? cont(1, 0xa0) : b === 0xed ? cont(1, 0x80, 0x9f) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const second = b === 0xf0 ? cont(1, 0x90) : b === 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

/** UTF-8 where the bytes are UTF-8, and each other byte as the character of its code. */
function mixedText(bytes: Uint8Array): string {
  const parts: string[] = [];
  let start = 0;
  let i = 0;
  const flushValid = (end: number) => {
    if (end > start) parts.push(strictUtf8.decode(bytes.subarray(start, end)));
  };
  while (i < bytes.length) {
    if (bytes[i] < 0x80) {
      i++;
      continue;
    }
    const n = utf8SequenceAt(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    flushValid(i);
    parts.push(String.fromCharCode(bytes[i]));
    start = ++i;
  }
  flushValid(i);
  return parts.join("");
}

/**
 * The text behind decoded bytes. Providers write UTF-8, so bytes that are
 * UTF-8 are read as UTF-8 (pure ASCII reads the same either way); only the
 * bytes that are not keep the one-byte-per-character reading, so that a link
 * of another encoding reads as it always did, and one such line in a list
 * does not change how the others read. A byte-order mark is kept as a
 * character (a trim takes it off a body; a password keeps its bytes).
 */
export function bytesToText(bytes: Uint8Array): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return mixedText(bytes);
  }
}

/** Base64 text read as `bytesToText` reads its bytes; null when it is not Base64. */
export function decodeBase64Text(text: string): string | null {
  const bytes = decodeBase64(text);
  return bytes === null ? null : bytesToText(bytes);
}

/** Standard Base64 with padding. */
export function encodeBase64(bytes: Uint8Array): string {
  let s = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    s += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
  }
  const left = bytes.length - i;
  if (left === 1) {
    const n = bytes[i] << 16;
    s += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + "==";
  } else if (left === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    s += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + "=";
  }
  return s;
}

/**
 * The bytes behind a text that goes into a Base64 link body: UTF-8, the way
 * links are read back (and the way other clients read them), so an exported
 * server imports as itself. A text read from bytes that were not UTF-8 is
 * written as the UTF-8 of the characters it was read as, which reads back as
 * the same text.
 */
export function linkTextBytes(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}
