import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { bytesToLatin1, decodeBase64, encodeBase64, linkTextBytes } from "./base64";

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

describe("linkTextBytes", () => {
  it.each([
    ["one byte per character up to U+00FF", "ÿé a", [0xff, 0xe9, 0x20, 0x61]],
    ["UTF-8 once any character is wider", "é€", [0xc3, 0xa9, 0xe2, 0x82, 0xac]],
  ])("writes %s", (_label, text, bytes) => {
    expect([...linkTextBytes(text)]).toEqual(bytes);
  });
});
