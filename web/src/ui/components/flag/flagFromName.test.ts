import { describe, expect, it } from "vitest";
import { flagFromName } from "./flagFromName";

describe("flagFromName", () => {
  it.each([
    ["🇩🇪 Netherlands NL", "DE"],
    ["Fast 🇯🇵🇺🇸 combo", "JP"],
    ["🇺 lone indicator then US", "US"],
    ["uk-london-1", "GB"],
    ["Server In Stock", null],
    ["IN Mumbai", "IN"],
    ["in mumbai", null],
    ["de_frankfurt.2", "DE"],
    ["Amsterdam|nl|03", "NL"],
    ["Tokyo, jp", "JP"],
    ["USA West", null],
    ["Relay IT-Milan", "IT"],
    ["It works", null],
    ["", null],
    ["   ", null],
  ])("%j gives %j", (name, code) => {
    expect(flagFromName(name)).toBe(code);
  });
});
