// @vitest-environment jsdom
// Share links and subscription bodies in the shapes providers publish them:
// names and passwords in UTF-8 behind Base64, h2 and xhttp links with their
// path and host, vmess over gRPC. Each server is followed through to what a
// user and the core meet: the name shown, the flag drawn, the class automatic
// selection gives it, and the outbound the core is configured with.
import { beforeEach, describe, expect, it } from "vitest";
import { buildXrayConfig } from "../config/xrayConfig";
import { isBypassServer, isWhitelistServer } from "../connection/autoSelect";
import { flagFromName } from "../../ui/components/flag/flagFromName";
import { linksOfFileText } from "../../ui/components/imports/imports";
import { setRouting } from "../../test/fixtures";
import { exportShareLink, parseShareLink, parseSubscriptionBody, patchRawConfig } from "./links";
import type { Server } from "../types";

type Json = Record<string, any>;
const UUID = "2d1b4b7e-0c3e-4c58-9a4c-6a0f3f0b9c11";
const utf8b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const vmess = (o: Record<string, unknown>) => "vmess://" + utf8b64(JSON.stringify(o));

type AutoClass = "white-list" | "bypass" | "ordinary";
const autoClass = (s: Pick<Server, "name">): AutoClass =>
  isWhitelistServer(s) ? "white-list" : isBypassServer(s) ? "bypass" : "ordinary";

/** The proxy outbound of the configuration the core is started with. */
function coreOutbound(server: Server): Json {
  const config = JSON.parse(JSON.stringify(buildXrayConfig(server, 10808, 10809))) as Json;
  return config.outbounds.find((o: Json) => o.tag === "proxy");
}

const SS_PASSWORD = "пароль-密码-🔑";
const ssSip002 = `ss://${utf8b64(`chacha20-ietf-poly1305:${SS_PASSWORD}`)}@ss.example.net:8388#${encodeURIComponent("🇩🇪 Германия")}`;
const ssLegacy = `ss://${utf8b64(`aes-256-gcm:${SS_PASSWORD}@[2001:db8::7]:8389`)}#${encodeURIComponent("🇳🇱 Нидерланды")}`;

interface Row {
  name: string;
  flag: string | null;
  cls: AutoClass;
  /** What the core's outbound must hold. */
  core: Json;
}

const cases: Array<[string, string, Row]> = [
  [
    "vmess with a Chinese name",
    vmess({ v: "2", ps: "微信公众号 多彩的大千世界", add: "hk.example.org", port: "443", id: UUID, aid: "0", net: "ws", path: "/ray", host: "cdn.example.org", tls: "tls" }),
    {
      name: "微信公众号 多彩的大千世界",
      flag: null,
      cls: "ordinary",
      core: { protocol: "vmess", streamSettings: { network: "ws", wsSettings: { path: "/ray", headers: { Host: "cdn.example.org" } } } },
    },
  ],
  [
    "vmess with a Persian name and a flag",
    vmess({ v: "2", ps: "🇮🇷 سرور ایران | همراه اول", add: "ir.example.org", port: 8080, id: UUID, aid: 0, net: "tcp" }),
    { name: "🇮🇷 سرور ایران | همراه اول", flag: "IR", cls: "ordinary", core: { protocol: "vmess", streamSettings: { network: "tcp" } } },
  ],
  [
    "vmess with emoji in the name",
    vmess({ v: "2", ps: "🇺🇸 US 🚀 Fast ⚡", add: "us.example.org", port: 443, id: UUID, net: "tcp" }),
    { name: "🇺🇸 US 🚀 Fast ⚡", flag: "US", cls: "ordinary", core: { settings: { vnext: [{ address: "us.example.org", port: 443 }] } } },
  ],
  [
    "vmess over gRPC with its service name in path",
    vmess({ v: "2", ps: "🇸🇬 Сингапур gRPC", add: "sg.example.org", port: 443, id: UUID, net: "grpc", path: "GunService-7", type: "gun", tls: "tls", sni: "sg.example.org" }),
    { name: "🇸🇬 Сингапур gRPC", flag: "SG", cls: "ordinary", core: { streamSettings: { network: "grpc", grpcSettings: { serviceName: "GunService-7" } } } },
  ],
  [
    "shadowsocks SIP002 with a UTF-8 password",
    ssSip002,
    {
      name: "🇩🇪 Германия",
      flag: "DE",
      cls: "ordinary",
      core: { protocol: "shadowsocks", settings: { servers: [{ address: "ss.example.net", port: 8388, method: "chacha20-ietf-poly1305", password: SS_PASSWORD }] } },
    },
  ],
  [
    "legacy shadowsocks with a UTF-8 password",
    ssLegacy,
    {
      name: "🇳🇱 Нидерланды",
      flag: "NL",
      cls: "ordinary",
      core: { settings: { servers: [{ address: "[2001:db8::7]", port: 8389, method: "aes-256-gcm", password: SS_PASSWORD }] } },
    },
  ],
  [
    "vless over xhttp with its path and host",
    `vless://${UUID}@203.0.113.9:443?type=xhttp&security=tls&sni=edge.example.com&path=%2Fxh%2Fapi%3Fed%3D2048&host=front.example.com&mode=auto#${encodeURIComponent("🇫🇮 Финляндия xhttp")}`,
    {
      name: "🇫🇮 Финляндия xhttp",
      flag: "FI",
      cls: "ordinary",
      core: { streamSettings: { network: "xhttp", xhttpSettings: { path: "/xh/api?ed=2048", host: "front.example.com" }, tlsSettings: { serverName: "edge.example.com" } } },
    },
  ],
  [
    "vless over h2 with a white-list name",
    `vless://${UUID}@h2.example.com:2053?type=http&security=tls&path=%2Fh2-tunnel&host=h2.example.com#${encodeURIComponent("🇷🇺 Белый список | Москва h2")}`,
    {
      name: "🇷🇺 Белый список | Москва h2",
      flag: "RU",
      cls: "white-list",
      core: { streamSettings: { network: "http", httpSettings: { path: "/h2-tunnel", host: ["h2.example.com"] } } },
    },
  ],
  [
    "trojan over h2 with a bypass name",
    `trojan://${encodeURIComponent("секрет")}@jp.example.com:443?type=http&path=%2Fvideo&host=static.example.com#${encodeURIComponent("🇯🇵 Обход блокировок h2")}`,
    {
      name: "🇯🇵 Обход блокировок h2",
      flag: "JP",
      cls: "bypass",
      core: { settings: { servers: [{ password: "секрет" }] }, streamSettings: { network: "http", httpSettings: { path: "/video", host: ["static.example.com"] } } },
    },
  ],
];

describe("providers' share links", () => {
  beforeEach(() => setRouting({ mode: "global" }));

  it.each(cases)("%s", (_label, link, row) => {
    const server = parseShareLink(link)!;
    expect(server, link).not.toBeNull();
    expect(server.name).toBe(row.name);
    expect(flagFromName(server.name)).toBe(row.flag);
    expect(autoClass(server)).toBe(row.cls);
    expect(coreOutbound(server)).toMatchObject(row.core);
    // Exported and read again, it is the same server and reaches the core the same way.
    const again = parseShareLink(exportShareLink(server))!;
    expect({ ...again, id: "" }).toEqual({ ...server, id: "" });
    expect(coreOutbound(again)).toEqual(coreOutbound(server));
  });

  it("hands the core the password's own UTF-8 bytes", () => {
    for (const link of [ssSip002, ssLegacy]) {
      // The configuration reaches the core as a UTF-8 file; the core reads the password from it.
      const file = Buffer.from(JSON.stringify(coreOutbound(parseShareLink(link)!)), "utf8");
      const password = JSON.parse(file.toString("utf8")).settings.servers[0].password as string;
      expect(Buffer.from(password, "utf8").equals(Buffer.from(SS_PASSWORD, "utf8"))).toBe(true);
    }
  });
});

describe("providers' subscription bodies", () => {
  const names = ["🇩🇪 Германия", "Обход 1", "🇷🇺 Белый список", "🇺🇦 Київ", "🇰🇿 Қазақстан"];
  const rawLinks = [
    ssSip002,
    `trojan://pw@bypass.example.com:443#Обход 1`,
    `vless://${UUID}@wl.example.com:443?security=tls#🇷🇺 Белый список`,
    vmess({ v: "2", ps: "🇺🇦 Київ", add: "ua.example.org", port: 443, id: UUID }),
    `vless://${UUID}@kz.example.com:443#🇰🇿 Қазақстан`,
  ];
  const percentEncoded = rawLinks.map((l) => l.replace(/#(.*)$/, (_m, n: string) => "#" + encodeURIComponent(decodeURIComponent(n))));

  it.each([
    ["plain, with raw UTF-8 names", rawLinks.join("\n")],
    ["plain, with percent-encoded names", percentEncoded.join("\r\n")],
    ["in Base64, with raw UTF-8 names", utf8b64(rawLinks.join("\n"))],
    ["in Base64 broken into lines", utf8b64(percentEncoded.join("\n")).replace(/(.{76})/g, "$1\n")],
  ])("reads the same names, flags and classes %s", (_label, body) => {
    const parsed = parseSubscriptionBody(body);
    expect(parsed.kind).toBe("uris");
    const servers = parsed.kind === "uris" ? parsed.servers : [];
    expect(servers.map((s) => s.name)).toEqual(names);
    expect(servers.map((s) => flagFromName(s.name))).toEqual(["DE", null, "RU", "UA", "KZ"]);
    expect(servers.map(autoClass)).toEqual(["ordinary", "bypass", "white-list", "ordinary", "ordinary"]);
    expect(servers[0].password).toBe(SS_PASSWORD);
  });

  it("reads a file of links in Base64 the same way", () => {
    const servers = parseSubscriptionBody(linksOfFileText(utf8b64(rawLinks.join("\n")) + "\n"));
    expect(servers.kind === "uris" && servers.servers.map((s) => s.name)).toEqual(names);
  });

  it("reads a Base64-wrapped array of complete configurations with Cyrillic remarks", () => {
    const profile = (remarks: string, address: string, password: string) => ({
      remarks,
      inbounds: [{ tag: "socks", protocol: "socks", port: 1080, listen: "0.0.0.0" }],
      outbounds: [
        { tag: "proxy", protocol: "shadowsocks", settings: { servers: [{ address, port: 8388, method: "aes-128-gcm", password }] } },
        { tag: "direct", protocol: "freedom" },
      ],
    });
    const body = utf8b64(JSON.stringify([profile("🇳🇱 Нидерланды — Амстердам", "nl.example.org", "ключ🔑"), profile("Обход блокировок", "by.example.org", "x")], null, 2));
    const parsed = parseSubscriptionBody(body);
    expect(parsed.kind).toBe("raw");
    const profiles = parsed.kind === "raw" ? parsed.profiles : [];
    expect(profiles.map((p) => [p.name, flagFromName(p.name), p.primaryAddress])).toEqual([
      ["🇳🇱 Нидерланды — Амстердам", "NL", "nl.example.org"],
      ["Обход блокировок", null, "by.example.org"],
    ]);
    const config = JSON.parse(patchRawConfig(profiles[0].rawConfig, 10808, 10809)) as Json;
    expect(config.remarks).toBe("🇳🇱 Нидерланды — Амстердам");
    expect(config.outbounds[0].settings.servers[0].password).toBe("ключ🔑");
  });
});
