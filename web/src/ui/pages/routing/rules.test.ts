import { describe, expect, it } from "vitest";
import type { RoutingRule } from "../../../engine/stores/routingStore";
import { linesOf, listOf, matching, ruleSummary, toggled } from "./rules";

const rule = (content: Partial<RoutingRule>): RoutingRule => ({ id: "r", enabled: true, name: "r", action: "direct", ...content });

describe("ruleSummary", () => {
  it.each([
    [{ domains: ["a.com", "*.b.org"], geoip: ["ru", "cn"], ports: ["1000-2000"] }, "2 domains | geoip:ru,cn | ports:1000-2000"],
    [
      { domains: ["x"], ips: ["10.0.0.0/8", "1.1.1.1"], geoip: ["private"], geosite: ["google", "category-ads"], apps: ["a.exe"], ports: ["80", "443"] },
      "1 domains | 2 IPs | geoip:private | geosite:google,category-ads | 1 apps | ports:80,443",
    ],
    // Empty lists count as absent; protocols are never shown.
    [{ domains: [], ips: [], apps: [] }, null],
    [{ protocols: ["bittorrent"] } as Partial<RoutingRule>, null],
    [{}, null],
  ])("%j reads %j", (content, summary) => {
    expect(ruleSummary(rule(content))).toBe(summary);
  });
});

describe("the rule dialog's fields", () => {
  it("a multi-line field keeps each line as typed and drops only empty lines", () => {
    expect(linesOf(" a.com\n\n*.b.org \r\nregexp:.*\\.ru$\n")).toEqual([" a.com", "*.b.org ", "regexp:.*\\.ru$"]);
    expect(linesOf("")).toEqual([]);
  });

  it("a one-line list is split at commas and trimmed", () => {
    expect(listOf(" ru, cn ,, private ,")).toEqual(["ru", "cn", "private"]);
    expect(listOf(" , ")).toEqual([]);
  });
});

describe("the running-programs picker", () => {
  it("keeps the excluded names first and puts a name picked again at the end", () => {
    let s = new Set(["a.exe", "b.exe"]);
    s = toggled(s, "c.exe");
    s = toggled(s, "a.exe");
    s = toggled(s, "a.exe");
    expect([...s]).toEqual(["b.exe", "c.exe", "a.exe"]);
  });

  it("searches without regard to case, in the order received", () => {
    expect(matching(["Chrome.exe", "xray.exe", "chromedriver"], "CHROME")).toEqual(["Chrome.exe", "chromedriver"]);
    expect(matching(["b", "a"], "")).toEqual(["b", "a"]);
  });
});
