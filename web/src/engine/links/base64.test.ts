import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { bytesToLatin1, bytesToText, decodeBase64, encodeBase64, linkTextBytes } from "./base64";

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
  return bytes === null ? null : bytesToLatin1(bytes);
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
        expect(bytesToLatin1(bytes)).toBe(Buffer.from(bytes).toString("latin1"));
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
    ["a truncated UTF-8 sequence one per character", bytes(0xd0, 0x9f, 0xd1), "Ð\u009fÑ"],
    ["a byte-order mark as a character", bytes(0xef, 0xbb, 0xbf, 0x61), "\ufeffa"],
  ])("reads %s", (_label, input, text) => {
    expect(bytesToText(new Uint8Array(input))).toBe(text);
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
