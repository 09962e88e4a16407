// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { buildXrayConfig } from "./xrayConfig";
import { CN_PRESET, RU_PRESET } from "../stores/routingStore";
import { UUID, group, json, server, setRouting } from "../../test/fixtures";

type Cfg = Record<string, any>;
const build = (...args: Parameters<typeof buildXrayConfig>) => buildXrayConfig(...args) as Cfg;

const inbounds = (socks: number, http: number) => [
  {
    tag: "socks-in",
    port: socks,
    listen: "127.0.0.1",
    protocol: "socks",
    settings: { auth: "noauth", udp: true },
    sniffing: { enabled: true, destOverride: ["http", "tls"] },
  },
  {
    tag: "http-in",
    port: http,
    listen: "127.0.0.1",
    protocol: "http",
    settings: {},
    sniffing: { enabled: true, destOverride: ["http", "tls"] },
  },
  { tag: "api-in", port: socks + 10, listen: "127.0.0.1", protocol: "dokodemo-door", settings: { address: "127.0.0.1" } },
];
const head = {
  log: { loglevel: "warning", access: "none" },
  stats: {},
  api: { tag: "api", services: ["StatsService"] },
  policy: { system: { statsOutboundUplink: true, statsOutboundDownlink: true } },
};
const tail = [
  { tag: "direct", protocol: "freedom", settings: {} },
  { tag: "block", protocol: "blackhole", settings: {} },
];
const apiRule = { type: "field", inboundTag: ["api-in"], outboundTag: "api" };

beforeEach(() => setRouting({ mode: "global" }));

describe("buildXrayConfig: single server", () => {
  it("writes a vless reality server with a flow and the LAN rules", () => {
    setRouting({ mode: "bypass-lan" });
    const vless = server({
      address: "203.0.113.7",
      uuid: UUID,
      flow: "xtls-rprx-vision",
      security: "reality",
      publicKey: "PBK",
      shortId: "0a",
    });
    expect(json(build(vless, 10808, 10809))).toBe(
      json({
        ...head,
        inbounds: inbounds(10808, 10809),
        outbounds: [
          {
            tag: "proxy",
            protocol: "vless",
            settings: {
              vnext: [{ address: "203.0.113.7", port: 443, users: [{ id: UUID, flow: "xtls-rprx-vision", encryption: "none" }] }],
            },
            streamSettings: {
              network: "tcp",
              security: "reality",
              realitySettings: { serverName: "", publicKey: "PBK", shortId: "0a", fingerprint: "chrome", spiderX: "" },
            },
          },
          ...tail,
        ],
        routing: {
          domainStrategy: "IPIfNonMatch",
          rules: [
            apiRule,
            { type: "field", ip: ["203.0.113.7"], outboundTag: "direct" },
            { type: "field", outboundTag: "direct", ip: ["geoip:private"] },
            {
              type: "field",
              outboundTag: "direct",
              domain: ["full:localhost", "domain:local"],
              ip: ["127.0.0.0/8", "::1"],
            },
          ],
        },
      }),
    );
  });

  it("writes a vmess ws server without host and security as bare ws with mux", () => {
    const vmess = server({ protocol: "vmess", uuid: UUID, transport: "ws", address: "v.example", port: 80 });
    expect(json(build(vmess, 1080, 1081).outbounds[0])).toBe(
      json({
        tag: "proxy",
        protocol: "vmess",
        settings: { vnext: [{ address: "v.example", port: 80, users: [{ id: UUID, alterId: 0, security: "auto" }] }] },
        streamSettings: { network: "ws", wsSettings: { path: "/", headers: {} } },
        mux: { enabled: false, concurrency: -1 },
      }),
    );
  });

  it.each([
    ["ws with host", { transport: "ws", wsPath: "/p", wsHost: "cdn.example" }, { network: "ws", wsSettings: { path: "/p", headers: { Host: "cdn.example" } } }],
    ["grpc", { transport: "grpc" }, { network: "grpc", grpcSettings: { serviceName: "" } }],
    ["http", { transport: "http", wsHost: "a.example" }, { network: "http", httpSettings: { path: "/", host: ["a.example"] } }],
    ["http without host", { transport: "http" }, { network: "http", httpSettings: { path: "/", host: [] } }],
    ["xhttp without sni", { transport: "xhttp", wsPath: "/x" }, { network: "xhttp", xhttpSettings: { path: "/x", host: "h.example", mode: "auto" } }],
    ["quic", { transport: "quic" }, { network: "quic" }],
    [
      "tls defaults",
      { security: "tls" },
      { network: "tcp", security: "tls", tlsSettings: { serverName: "h.example", alpn: ["h2", "http/1.1"], fingerprint: "chrome" } },
    ],
    [
      "tls as given",
      { security: "tls", sni: "s.example", alpn: ["h2"], fingerprint: "firefox", transport: "xhttp" },
      {
        network: "xhttp",
        xhttpSettings: { path: "/", host: "s.example", mode: "auto" },
        security: "tls",
        tlsSettings: { serverName: "s.example", alpn: ["h2"], fingerprint: "firefox" },
      },
    ],
    ["an unknown security", { security: "xtls" }, { network: "tcp" }],
  ])("stream settings for %s", (_label, partial, expected) => {
    expect(json(build(server(partial), 1, 2).outbounds[0].streamSettings)).toBe(json(expected));
  });

  it.each([
    ["trojan", { protocol: "trojan", password: "pw" }, { servers: [{ address: "h.example", port: 443, password: "pw" }] }],
    [
      "shadowsocks",
      { protocol: "shadowsocks", method: "aes-256-gcm", password: "pw" },
      { servers: [{ address: "h.example", port: 443, method: "aes-256-gcm", password: "pw" }] },
    ],
    ["vless with an empty flow", { uuid: UUID, flow: "" }, { vnext: [{ address: "h.example", port: 443, users: [{ id: UUID, flow: "", encryption: "none" }] }] }],
    ["an unknown protocol", { protocol: "hysteria2" }, {}],
  ])("settings for %s", (_label, partial, expected) => {
    const out = build(server(partial), 1, 2).outbounds[0];
    expect(json(out.settings)).toBe(json(expected));
    expect(out.mux).toEqual({ enabled: false, concurrency: -1 });
  });

  it.each([
    ["an IPv4 address", "198.51.100.20", [{ type: "field", ip: ["198.51.100.20"], outboundTag: "direct" }]],
    ["a host name", "srv.example", [{ type: "field", domain: ["full:srv.example"], outboundTag: "direct" }]],
    ["an IPv6 address", "[2001:db8::1]", [{ type: "field", domain: ["full:[2001:db8::1]"], outboundTag: "direct" }]],
    ["an empty address", "", []],
  ])("sends the server's own address direct for %s", (_label, address, expected) => {
    expect(json(build(server({ address }), 1, 2).routing.rules)).toBe(json([apiRule, ...expected]));
  });

  it("puts the SOCKS, HTTP and API ports where they belong", () => {
    const cfg = build(server({}), 20000, 30000);
    expect(cfg.inbounds.map((i: Cfg) => [i.tag, i.port])).toEqual([
      ["socks-in", 20000],
      ["http-in", 30000],
      ["api-in", 20010],
    ]);
    expect(cfg).not.toHaveProperty("burstObservatory");
    expect(cfg.routing).not.toHaveProperty("balancers");
  });
});

describe("buildXrayConfig: effective rules", () => {
  it("gives the excluded-programs rule no Xray rule", () => {
    setRouting({ mode: "global", excludedApps: ["game.exe"] });
    expect(build(server({ address: "1.2.3.4" }), 1, 2).routing.rules).toHaveLength(2);
  });

  it.each([
    ["a single server", false, { outboundTag: "proxy" }],
    ["a group", true, { balancerTag: "auto" }],
  ])("keeps a port range and targets the proxy of %s", (_label, isGroup, target) => {
    setRouting({ rules: [{ id: "p", enabled: true, name: "ports", action: "proxy", ports: ["1000-2000", "443"] }], mode: "global" });
    const cfg = isGroup
      ? build({ group: group(), members: [server({ address: "a.example" })] }, 1, 2)
      : build(server({ address: "a.example" }), 1, 2);
    expect(json(cfg.routing.rules[2])).toBe(json({ type: "field", ...target, port: "1000-2000,443" }));
  });

  it("converts the Russian and Chinese presets, the ad block and user domains", () => {
    setRouting({
      mode: "global",
      blockAds: true,
      rules: [
        ...RU_PRESET,
        ...CN_PRESET,
        { id: "u", enabled: true, name: "u", action: "block", domains: ["regexp:^ads\\.", "exact.example", "*.suffix.example"], ips: ["10.0.0.0/8"] },
        { id: "empty", enabled: true, name: "nothing", action: "direct" },
      ],
    });
    expect(json(build(server({ address: "" }), 1, 2).routing.rules.slice(1))).toBe(
      json([
        { type: "field", outboundTag: "block", domain: ["geosite:category-ads-all"] },
        { type: "field", outboundTag: "direct", ip: ["geoip:ru"] },
        { type: "field", outboundTag: "direct", domain: ["domain:ru", "domain:xn--p1ai", "domain:su", "geosite:category-ru"] },
        { type: "field", outboundTag: "direct", ip: ["geoip:cn"] },
        { type: "field", outboundTag: "direct", domain: ["geosite:cn"] },
        { type: "field", outboundTag: "block", domain: ["regexp:^ads\\.", "full:exact.example", "domain:suffix.example"], ip: ["10.0.0.0/8"] },
      ]),
    );
  });

  it("reads the routing store at build time", () => {
    setRouting({ mode: "global" });
    const before = build(server({ address: "" }), 1, 2).routing.rules.length;
    setRouting({ mode: "custom" });
    expect(build(server({ address: "" }), 1, 2).routing.rules.length).toBe(before + 2);
  });
});

describe("buildXrayConfig: group", () => {
  const members = [
    server({ address: "10.1.1.1", uuid: UUID }),
    server({ protocol: "trojan", address: "t.example", password: "pw", security: "tls" }),
    server({ protocol: "shadowsocks", address: "10.2.2.2", method: "aes-128-gcm", password: "x" }),
  ];

  it("balances three members behind the observatory", () => {
    setRouting({ mode: "global", rules: [{ id: "r", enabled: true, name: "r", action: "proxy", domains: ["*.example.org"] }] });
    const cfg = build({ group: group(), members }, 10808, 10809);
    expect(json(cfg)).toBe(
      json({
        ...head,
        inbounds: inbounds(10808, 10809),
        outbounds: [
          {
            tag: "bal-0",
            protocol: "vless",
            settings: { vnext: [{ address: "10.1.1.1", port: 443, users: [{ id: UUID, flow: "", encryption: "none" }] }] },
            streamSettings: { network: "tcp" },
            mux: { enabled: false, concurrency: -1 },
          },
          {
            tag: "bal-1",
            protocol: "trojan",
            settings: { servers: [{ address: "t.example", port: 443, password: "pw" }] },
            streamSettings: {
              network: "tcp",
              security: "tls",
              tlsSettings: { serverName: "t.example", alpn: ["h2", "http/1.1"], fingerprint: "chrome" },
            },
            mux: { enabled: false, concurrency: -1 },
          },
          {
            tag: "bal-2",
            protocol: "shadowsocks",
            settings: { servers: [{ address: "10.2.2.2", port: 443, method: "aes-128-gcm", password: "x" }] },
            streamSettings: { network: "tcp" },
            mux: { enabled: false, concurrency: -1 },
          },
          ...tail,
        ],
        routing: {
          domainStrategy: "IPIfNonMatch",
          rules: [
            apiRule,
            { type: "field", ip: ["10.1.1.1", "10.2.2.2"], outboundTag: "direct" },
            { type: "field", domain: ["full:t.example"], outboundTag: "direct" },
            { type: "field", balancerTag: "auto", domain: ["domain:example.org"] },
            { type: "field", network: "tcp,udp", balancerTag: "auto" },
          ],
          balancers: [
            {
              tag: "auto",
              selector: ["bal-"],
              strategy: { type: "leastLoad", settings: { maxRTT: "6s", expected: 1, tolerance: 0.2 } },
            },
          ],
        },
        burstObservatory: {
          subjectSelector: ["bal-"],
          pingConfig: { destination: "http://www.gstatic.com/generate_204", interval: "30s", sampling: 1, timeout: "3s" },
        },
      }),
    );
  });

  it.each([
    ["random", undefined, { type: "random" }],
    ["leastPing", 45, { type: "leastLoad", settings: { maxRTT: "6s", expected: 1, tolerance: 0.2 } }],
    ["leastLoad", 10, { type: "leastLoad", settings: { maxRTT: "6s", expected: 1, tolerance: 0.2 } }],
  ])("runs a %s group with its strategy and interval", (strategy, interval, expected) => {
    const cfg = build({ group: group({ strategy, observatoryIntervalSec: interval }), members }, 1, 2);
    expect(json(cfg.routing.balancers[0].strategy)).toBe(json(expected));
    expect(cfg.burstObservatory.pingConfig.interval).toBe(`${interval ?? 30}s`);
  });
});
