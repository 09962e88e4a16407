import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { bytesToText, decodeBase64, encodeBase64, linkTextBytes } from "./base64";

// Node's atob follows the web platform's forgiving rule; it is the oracle.
function viaAtob(text: string): string | null {
  try {
    return atob(text);
  } catch {
    return null;
  }
}
const decoded = (text: string) => {
  const bytes = decodeBase64(text);
  return bytes === null ? null : Buffer.from(bytes).toString("latin1");
};

describe("decodeBase64", () => {
  it.each([
    ["ab==", "i"],
    ["abc=", "i\u00b7"],
    [" a b\tc\n=", "i\u00b7"],
    ["ab\f==\n", "i"],
    ["", ""],
    ["ab=", null],
    ["a===", null],
    ["abcde", null],
    ["ab=c", null],
    ["abc==", null],
    ["ab-_", null],
    ["YQ\u00a0==", null],
  ])("%j gives %j", (text, expected) => {
    expect(decoded(text)).toBe(expected);
  });

  it("agrees with the platform's forgiving rule", () => {
    const ch = fc.constantFrom(..."AZaz09+/=-_: \t\n\r\f\v\u00a0");
    fc.assert(
      fc.property(fc.string({ unit: ch, maxLength: 24 }), (text) => {
        expect(decoded(text)).toBe(viaAtob(text));
      }),
      { numRuns: 3000 },
    );
  });

  it("round-trips bytes of any length, short and long", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 3000 }), (bytes) => {
        const text = encodeBase64(bytes);
        expect(text).toBe(Buffer.from(bytes).toString("base64"));
        expect(decodeBase64(text)).toEqual(bytes);
      }),
      { numRuns: 300 },
    );
  });
});

describe("bytesToText", () => {
  const bytes = (...b: number[]) => new Uint8Array(b);
  it.each([
    ["UTF-8 as UTF-8", Buffer.from("🇩🇪 Германия", "utf8"), "🇩🇪 Германия"],
    ["ASCII as itself", Buffer.from("vless://a@b", "utf8"), "vless://a@b"],
    ["bytes that are not UTF-8 one per character", bytes(0x47, 0x72, 0xfc, 0xdf, 0x65), "Grüße"],
    ["a truncated UTF-8 sequence: what is UTF-8 as UTF-8, the rest one per character", bytes(0xd0, 0x9f, 0xd1), "П\u00d1"],
    ["a Latin-1 line beside a UTF-8 one, each as written", Buffer.concat([Buffer.from("Grüße\n", "latin1"), Buffer.from("Москва", "utf8")]), "Grüße\nМосква"],
    ["overlong forms and surrogates one per character", bytes(0xc0, 0xaf, 0xed, 0xa0, 0x80), "\u00c0\u00af\u00ed\u00a0\u0080"],
    ["a byte-order mark as a character", bytes(0xef, 0xbb, 0xbf, 0x61), "\ufeffa"],
  ])("reads %s", (_label, input, text) => {
    expect(bytesToText(new Uint8Array(input))).toBe(text);
  });

  // The platform's own decoder, asked one character at a time: the longest
  // valid UTF-8 character at each place, or else that one byte.
  function oracle(b: Uint8Array): string {
    const strict = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
    let out = "";
    for (let i = 0; i < b.length; ) {
      let taken = 0;
      for (let n = 1; n <= 4 && i + n <= b.length && !taken; n++) {
        try {
          const ch = strict.decode(b.subarray(i, i + n));
          if ([...ch].length === 1) {
            out += ch;
            taken = n;
          }
        } catch {
          // not a whole character yet
        }
      }
      if (!taken) {
        out += String.fromCharCode(b[i]);
        taken = 1;
      }
      i += taken;
    }
    return out;
  }

  it("reads every byte string as the platform's decoder reads it character by character", () => {
    const bytesLike = fc.oneof(
      fc.uint8Array({ maxLength: 48 }),
      fc.array(fc.oneof(fc.string({ unit: "grapheme", maxLength: 4 }).map((t) => [...Buffer.from(t, "utf8")]), fc.uint8Array({ maxLength: 3 }).map((x) => [...x])), { maxLength: 12 })
        .map((chunks) => new Uint8Array(chunks.flat())),
    );
    fc.assert(
      fc.property(bytesLike, (b) => {
        expect(bytesToText(b)).toBe(oracle(b));
      }),
      { numRuns: 3000 },
    );
  });

  it("reads back what linkTextBytes writes, whatever the text", () => {
    fc.assert(
      fc.property(fc.string({ unit: "grapheme" }), (text) => {
        expect(bytesToText(linkTextBytes(text))).toBe(text);
      }),
    );
    // A text once read one byte per character keeps its characters too.
    expect(bytesToText(linkTextBytes("Grüße"))).toBe("Grüße");
  });
});
