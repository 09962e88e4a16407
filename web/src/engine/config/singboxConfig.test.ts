// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildSingboxConfig, currentTunInterfaceName, resetTunInterfaceName } from "./singboxConfig";
import { GAMING_PRESET, RU_PRESET } from "../stores/routingStore";
import { json, setRouting } from "../../test/fixtures";

type Cfg = Record<string, any>;
const build = (...args: Parameters<typeof buildSingboxConfig>) => buildSingboxConfig(...args) as Cfg;

const fixedRules = [
  { action: "sniff" },
  { process_name: ["xray.exe", "sing-box.exe", "nimbolane.exe"], action: "route", outbound: "direct" },
];
const hijack = { protocol: "dns", action: "hijack-dns" };

let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  setRouting({ mode: "global" });
  resetTunInterfaceName();
  log = vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => log.mockRestore());

describe("interface name", () => {
  it("is new for every build and can be reset", () => {
    expect(currentTunInterfaceName()).toBeNull();
    const names = new Set<string>();
    for (let i = 0; i < 20; i++) {
      const name = build(10808, []).inbounds[0].interface_name;
      expect(name).toMatch(/^tun[0-9a-z]{0,4}$/);
      expect(currentTunInterfaceName()).toBe(name);
      expect(log).toHaveBeenLastCalledWith(`[sing-box config] Using TUN interface: ${name}`);
      names.add(name);
    }
    expect(names.size).toBeGreaterThan(1);
    resetTunInterfaceName();
    expect(currentTunInterfaceName()).toBeNull();
  });

  it("takes the first four base-36 digits of the random fraction", () => {
    const random = vi.spyOn(Math, "random");
    random.mockReturnValueOnce(0.5);
    expect(build(1).inbounds[0].interface_name).toBe("tuni");
    random.mockReturnValueOnce(0.123456789);
    expect(build(1).inbounds[0].interface_name).toBe("tun4fzz");
    random.mockRestore();
  });
});

describe("buildSingboxConfig", () => {
  it("writes the whole configuration for one IPv4 server", () => {
    vi.spyOn(Math, "random").mockReturnValueOnce(0.5);
    expect(json(build(10808, "203.0.113.9"))).toBe(
      json({
        log: { level: "debug", timestamp: true },
        dns: { servers: [{ tag: "remote", type: "udp", server: "1.1.1.1" }] },
        inbounds: [
          {
            type: "tun",
            tag: "tun-in",
            interface_name: "tuni",
            address: ["172.19.0.1/30"],
            mtu: 1500,
            auto_route: true,
            strict_route: false,
            stack: "gvisor",
          },
        ],
        outbounds: [
          { type: "socks", tag: "proxy", server: "127.0.0.1", server_port: 10808 },
          { type: "direct", tag: "direct" },
          { type: "block", tag: "block" },
        ],
        route: {
          auto_detect_interface: true,
          default_domain_resolver: "remote",
          final: "proxy",
          rules: [...fixedRules, { ip_cidr: ["203.0.113.9/32"], action: "route", outbound: "direct" }, hijack],
        },
      }),
    );
  });

  it.each([
    ["a list of mixed addresses", ["1.2.3.4", "h.example", "", "[::1]", "5.6.7.8"], [
      { ip_cidr: ["1.2.3.4/32", "5.6.7.8/32"], action: "route", outbound: "direct" },
      { domain: ["h.example", "[::1]"], action: "route", outbound: "direct" },
    ]],
    ["a host name", "h.example", [{ domain: ["h.example"], action: "route", outbound: "direct" }]],
    ["no addresses", undefined, []],
    ["an empty text", "", []],
  ])("sends %s direct", (_label, addresses, expected) => {
    expect(json(build(1, addresses as string[]).route.rules)).toBe(json([...fixedRules, ...expected, hijack]));
  });

  describe("DNS", () => {
    it.each([
      ["proxy", { dnsMode: "proxy", customDns: "9.9.9.9" }, [{ tag: "remote", type: "udp", server: "1.1.1.1" }]],
      ["direct without a resolver", { dnsMode: "direct", customDns: "" }, [{ tag: "remote", type: "udp", server: "1.1.1.1" }]],
      ["direct with a resolver", { dnsMode: "direct", customDns: "9.9.9.9" }, [{ tag: "remote", type: "udp", server: "9.9.9.9" }]],
      ["an unknown mode", { dnsMode: "fancy" }, [{ tag: "remote", type: "udp", server: "1.1.1.1" }]],
      [
        "DoH by default",
        { dnsMode: "doh" },
        [
          {
            tag: "remote",
            type: "https",
            server: "cloudflare-dns.com",
            server_port: 443,
            path: "/dns-query",
            tls: { enabled: true, server_name: "cloudflare-dns.com" },
            domain_resolver: "bootstrap",
          },
          { tag: "bootstrap", type: "udp", server: "1.1.1.1" },
        ],
      ],
      [
        "DoH with port and query",
        { dnsMode: "doh", customDns: "https://DNS.Example:8443/q?ct=json" },
        [
          {
            tag: "remote",
            type: "https",
            server: "dns.example",
            server_port: 8443,
            path: "/q?ct=json",
            tls: { enabled: true, server_name: "dns.example" },
            domain_resolver: "bootstrap",
          },
          { tag: "bootstrap", type: "udp", server: "1.1.1.1" },
        ],
      ],
    ])("%s", (_label, routing, servers) => {
      setRouting({ mode: "global", ...routing });
      expect(json(build(1).dns.servers)).toBe(json(servers));
    });

    it("refuses DoH without https", () => {
      setRouting({ dnsMode: "doh", customDns: "http://dns.example/dns-query" });
      expect(() => build(1)).toThrow("DoH server URL must use HTTPS");
    });

    it("lets an unparseable DoH address fail the build", () => {
      setRouting({ dnsMode: "doh", customDns: "not a url" });
      expect(() => build(1)).toThrow(TypeError);
    });
  });

  describe("effective rules", () => {
    const converted = () => build(1, []).route.rules.slice(fixedRules.length + 1);

    it("converts the LAN preset", () => {
      setRouting({ mode: "bypass-lan" });
      expect(json(converted())).toBe(
        json([
          { action: "route", outbound: "direct", ip_is_private: true },
          { action: "route", outbound: "direct", domain: ["localhost"], domain_suffix: ["local"], ip_cidr: ["127.0.0.0/8", "::1"] },
        ]),
      );
    });

    it("keeps only the domain part of the Russian preset and drops the ad block", () => {
      setRouting({ mode: "global", blockAds: true, rules: structuredClone([...RU_PRESET]) });
      expect(json(converted())).toBe(json([{ action: "route", outbound: "direct", domain_suffix: ["ru", "xn--p1ai", "su"] }]));
    });

    it("sends excluded programs direct", () => {
      setRouting({ mode: "global", excludedApps: ["game.exe", "Tool.EXE"] });
      expect(json(converted())).toBe(json([{ action: "route", outbound: "direct", process_name: ["game.exe", "Tool.EXE"] }]));
    });

    it("writes every kind of condition in order, ports as numbers and ranges", () => {
      setRouting({
        mode: "global",
        rules: [
          {
            id: "all",
            enabled: true,
            name: "all",
            action: "proxy",
            domains: ["regexp:^x\\d+\\.example$", "a.example", "*.b.example"],
            ips: ["10.0.0.0/8"],
            geoip: ["private", "ru"],
            apps: ["a.exe"],
            ports: ["1000-2000", "443", "https"],
          },
          { id: "blk", enabled: true, name: "b", action: "reject", ports: ["25"] },
          { id: "cc", enabled: true, name: "countries", action: "direct", geoip: ["cn"], geosite: ["cn"] },
        ],
      });
      expect(json(converted())).toBe(
        json([
          {
            action: "route",
            outbound: "proxy",
            domain: ["a.example"],
            domain_suffix: ["b.example"],
            domain_regex: ["^x\\d+\\.example$"],
            ip_cidr: ["10.0.0.0/8"],
            ip_is_private: true,
            process_name: ["a.exe"],
            port_range: ["1000:2000"],
            port: [443],
          },
          { action: "route", outbound: "block", port: [25] },
        ]),
      );
    });

    it("sends the gaming platforms direct by suffix", () => {
      setRouting({ mode: "global", rules: structuredClone([...GAMING_PRESET]) });
      const rules = converted();
      expect(rules).toHaveLength(7);
      expect(rules[0]).toEqual({ action: "route", outbound: "direct", domain_suffix: GAMING_PRESET[0].domains!.map((d) => d.slice(2)) });
    });
  });
});
