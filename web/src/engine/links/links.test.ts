import { afterEach, describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import {
  MAX_NAME_LENGTH,
  cutName,
  exportShareLink,
  isRawProfileBody,
  parseRawProfiles,
  parseShareLink,
  parseShareLinks,
  parseSubscriptionBody,
  patchRawConfig,
  rawProfileAddresses,
} from "./links";
import type { Server } from "../types";

// Independent oracles for the fixtures: Node's own Base64.
const b64 = (s: string, enc: BufferEncoding = "latin1") => Buffer.from(s, enc).toString("base64");
const b64url = (s: string) => Buffer.from(s, "latin1").toString("base64url");
const vmess = (o: Record<string, unknown>) => "vmess://" + b64(JSON.stringify(o));

const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

function fields(s: Server | null): Omit<Server, "id"> | null {
  if (!s) return null;
  const { id: _id, ...rest } = s;
  return rest;
}

describe("parseShareLink: vless", () => {
  it("reads an upper-case host without port or name as the platform's URL parser does", () => {
    const s = parseShareLink(`vless://${UUID}@EXAMPLE.COM?security=tls`);
    expect(fields(s)).toEqual({
      name: "example.com:443",
      protocol: "vless",
      address: "example.com",
      port: 443,
      uuid: UUID,
      transport: "tcp",
      security: "tls",
      sni: "example.com",
      fingerprint: "chrome",
    });
    expect(s).not.toHaveProperty("flow");
    expect(s!.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("keeps a flow key that is present but empty", () => {
    const s = parseShareLink(`vless://${UUID}@example.com?security=tls&flow=`);
    expect(s).toHaveProperty("flow", "");
  });

  it("carries no TLS fields without a security key", () => {
    const s = parseShareLink(`vless://${UUID}@example.com:8443`)!;
    expect(s.security).toBe("none");
    expect(s).not.toHaveProperty("sni");
    expect(s).not.toHaveProperty("fingerprint");
    expect(s.port).toBe(8443);
  });

  it("reads reality, ws and grpc parameters with their defaults", () => {
    const reality = parseShareLink(
      `vless://${UUID}@1.2.3.4:443?type=tcp&security=reality&flow=xtls-rprx-vision&pbk=KEY&sid=ab&fp=firefox#R`,
    )!;
    expect(fields(reality)).toEqual({
      name: "R",
      protocol: "vless",
      address: "1.2.3.4",
      port: 443,
      uuid: UUID,
      transport: "tcp",
      security: "reality",
      flow: "xtls-rprx-vision",
      sni: "",
      publicKey: "KEY",
      shortId: "ab",
      spiderX: "",
      fingerprint: "firefox",
    });

    const ws = parseShareLink(`vless://${UUID}@Host.Example:80?type=ws&path=%2Fa+b#n`)!;
    expect([ws.wsPath, ws.wsHost]).toEqual(["/a b", "host.example"]);
    const wsDefault = parseShareLink(`vless://${UUID}@h.example?type=ws`)!;
    expect([wsDefault.wsPath, wsDefault.wsHost]).toEqual(["/", "h.example"]);

    const grpc = parseShareLink(`vless://${UUID}@h.example?type=grpc`)!;
    expect(grpc.grpcServiceName).toBe("");
    expect(grpc).not.toHaveProperty("wsPath");
    const tls = parseShareLink(`vless://${UUID}@h.example?security=tls&alpn=h2,http%2F1.1&sni=s.example`)!;
    expect(tls.alpn).toEqual(["h2", "http/1.1"]);
    expect(tls.sni).toBe("s.example");
  });

  it.each([
    ["IPv6 keeps its brackets", `vless://${UUID}@[2001:DB8::1]:8443`, "[2001:db8::1]", 8443],
    ["international names become punycode", `vless://${UUID}@пример.рф:443`, "xn--e1afmkfd.xn--p1ai", 443],
    ["an explicit 443 reads as the default", `vless://${UUID}@h.example:443`, "h.example", 443],
  ])("%s", (_label, link, address, port) => {
    const s = parseShareLink(link)!;
    expect([s.address, s.port]).toEqual([address, port]);
  });

  it.each([
    ["a percent-encoded UTF-8 name", "#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "Москва"],
    ["a raw UTF-8 name", "#Москва 1", "Москва 1"],
    ["an empty fragment", "#", "h.example:443"],
  ])("names from %s", (_label, fragment, name) => {
    expect(parseShareLink(`vless://${UUID}@h.example${fragment}`)!.name).toBe(name);
  });

  it.each([
    ["a malformed percent sequence in the name", `vless://${UUID}@h.example#100%`],
    ["a percent sequence that is not UTF-8", `vless://${UUID}@h.example#%FF`],
    ["no host", `vless://${UUID}@:443`],
    ["a port out of range", `vless://${UUID}@h.example:70000`],
    ["a scheme in upper case", `VLESS://${UUID}@h.example`],
    ["an unknown scheme", `hysteria2://x@h.example`],
  ])("gives null for %s", (_label, link) => {
    expect(parseShareLink(link)).toBeNull();
  });
});

describe("parseShareLink: trojan", () => {
  it("defaults to tls and always carries sni and fingerprint", () => {
    expect(fields(parseShareLink("trojan://p%40ss%3Aw@Trojan.Example"))).toEqual({
      name: "trojan.example:443",
      protocol: "trojan",
      address: "trojan.example",
      port: 443,
      password: "p@ss:w",
      transport: "tcp",
      security: "tls",
      sni: "trojan.example",
      fingerprint: "chrome",
    });
    const plain = parseShareLink("trojan://pw@t.example:80?security=none&type=ws&host=cdn.example")!;
    expect(plain.security).toBe("none");
    expect([plain.sni, plain.fingerprint, plain.wsHost, plain.wsPath]).toEqual([
      "t.example",
      "chrome",
      "cdn.example",
      "/",
    ]);
  });

  it("keeps a raw colon in the password", () => {
    expect(parseShareLink("trojan://pass:word@t.example")!.password).toBe("pass:word");
  });

  it("gives null for a malformed percent sequence in the password", () => {
    expect(parseShareLink("trojan://p%zz@t.example")).toBeNull();
  });
});

describe("parseShareLink: h2 and xhttp in vless and trojan", () => {
  it.each([
    ["vless h2", `vless://${UUID}@h.example?type=http&path=%2Fh2&host=cdn.example`, { wsPath: "/h2", wsHost: "cdn.example" }],
    ["vless xhttp", `vless://${UUID}@h.example?type=xhttp&path=%2Fx%3Fed%3D1`, { wsPath: "/x?ed=1", wsHost: undefined }],
    ["trojan h2 without path", "trojan://pw@t.example?type=http&host=a.example", { wsPath: "/", wsHost: "a.example" }],
    ["trojan xhttp", "trojan://pw@t.example?type=xhttp&path=/p&host=b.example", { wsPath: "/p", wsHost: "b.example" }],
  ])("reads the path and host of %s", (_label, link, expected) => {
    const s = parseShareLink(link)!;
    expect({ wsPath: s.wsPath, wsHost: s.wsHost }).toEqual(expected);
    // Written back in the same keys.
    const query = new URL(exportShareLink(s).replace(/^\w+:/, "https:")).searchParams;
    expect([query.get("path"), query.get("host")]).toEqual([expected.wsPath, expected.wsHost ?? null]);
  });

  it("leaves the host of h2 and xhttp unset without one, so that the builder uses the TLS name", () => {
    const s = parseShareLink(`vless://${UUID}@203.0.113.1?type=xhttp&security=tls&sni=edge.example`)!;
    expect(s).not.toHaveProperty("wsHost");
    expect(s).not.toHaveProperty("grpcServiceName");
  });
});

describe("parseShareLink: vmess", () => {
  const base = { v: "2", add: "v.example", port: 443, id: UUID, aid: 0, net: "ws", tls: "tls" };

  it("reads a full tls/ws link with its defaults", () => {
    expect(fields(parseShareLink(vmess({ ...base, ps: "Name" })))).toEqual({
      name: "Name",
      protocol: "vmess",
      address: "v.example",
      port: 443,
      uuid: UUID,
      alterId: 0,
      transport: "ws",
      security: "tls",
      wsPath: "/",
      wsHost: "v.example",
      sni: "v.example",
      fingerprint: "chrome",
    });
  });

  it.each([
    ["a port given as text", { port: "443" }, { port: 443 }],
    ["an alter id given as text", { aid: "64" }, { alterId: 64 }],
    ["no net", { net: "" }, { transport: "tcp" }],
    ["tls other than the exact text", { tls: "TLS" }, { security: "none" }],
    ["an empty name", { ps: "" }, { name: "v.example:443" }],
    ["a missing name with a text port", { port: "8080" }, { name: "v.example:8080" }],
  ])("reads %s", (_label, change, expected) => {
    const s = parseShareLink(vmess({ ...base, ...change }))!;
    expect(s).toMatchObject(expected);
  });

  it("reads a UTF-8 name as UTF-8, and bytes that are not UTF-8 one per character", () => {
    const utf8 = "vmess://" + b64(JSON.stringify({ ...base, ps: "Привет 🌍" }), "utf8");
    expect(parseShareLink(utf8)!.name).toBe("Привет 🌍");
    // "Grüße" in Latin-1: the byte 0xFC is no UTF-8, so the old reading holds.
    const latin1 = "vmess://" + b64(JSON.stringify({ ...base, ps: "Grüße" }), "latin1");
    expect(parseShareLink(latin1)!.name).toBe("Grüße");
  });

  it("ignores white space and missing padding but not the URL-safe alphabet", () => {
    // A name chosen so that its Base64 holds "+" and "/" in both alphabets' places.
    const o = { ...base, ps: "??>>~~" };
    const std = b64(JSON.stringify(o));
    expect(std).toMatch(/[+/]/);
    const spaced = std.replace(/=+$/, "").replace(/(.{10})/g, "$1 \n");
    expect(parseShareLink("vmess://" + spaced)!.name).toBe("??>>~~");
    expect(parseShareLink("vmess://" + b64url(JSON.stringify(o)))).toBeNull();
  });

  it.each([
    ["path as the service name", { net: "grpc", path: "svc-1", type: "multi" }, "svc-1"],
    ["no path as an empty service name", { net: "grpc" }, ""],
  ])("reads gRPC with %s", (_label, change, serviceName) => {
    const s = parseShareLink(vmess({ ...base, ...change }))!;
    expect(s.grpcServiceName).toBe(serviceName);
    expect(s).not.toHaveProperty("wsPath");
    const json = JSON.parse(Buffer.from(exportShareLink(s).slice(8), "base64").toString("utf8"));
    expect(json.path).toBe(serviceName);
  });

  it.each([
    ["not Base64", "vmess://{not base64}"],
    ["not JSON", "vmess://" + b64("hello")],
    ["a JSON array", "vmess://" + b64("[1,2]")],
    ["a port that is no number", vmess({ ...base, port: "abc" })],
  ])("gives null for %s", (_label, link) => {
    expect(parseShareLink(link)).toBeNull();
  });
});

describe("parseShareLink: shadowsocks", () => {
  it("splits the encoded user part at its first colon", () => {
    const s = parseShareLink(`ss://${b64("aes-256-gcm:pa:ss:word")}@S.example:8388/?plugin=obfs-local#My%20SS`);
    expect(fields(s)).toEqual({
      name: "My SS",
      protocol: "shadowsocks",
      address: "S.example",
      port: 8388,
      method: "aes-256-gcm",
      password: "pa:ss:word",
      transport: "tcp",
      security: "none",
    });
  });

  it("keeps a password with '@' whole in the legacy form", () => {
    const s = parseShareLink(`ss://${b64("chacha20-ietf-poly1305:p@ss@word@1.2.3.4:8388")}`)!;
    expect([s.method, s.password, s.address, s.port, s.name]).toEqual([
      "chacha20-ietf-poly1305",
      "p@ss@word",
      "1.2.3.4",
      8388,
      "1.2.3.4:8388",
    ]);
  });

  it("reads SIP002's URL-safe user info, also of a UTF-8 password", () => {
    for (const password of ["??>>~~", "ключ-🔑-密码"]) {
      const info = Buffer.from(`aes-256-gcm:${password}`, "utf8").toString("base64url");
      const s = parseShareLink(`ss://${info}@h.example:8388#n`)!;
      expect([s.method, s.password]).toEqual(["aes-256-gcm", password]);
    }
    expect(Buffer.from("aes-256-gcm:??>>~~").toString("base64url")).toMatch(/[-_]/);
  });

  it("reads an IPv6 host at the last colon", () => {
    const s = parseShareLink(`ss://${b64("aes-128-gcm:pw")}@[::1]:443#v6`)!;
    expect([s.address, s.port]).toEqual(["[::1]", 443]);
  });

  it.each([
    ["a plain method and password", "ss://aes-256-gcm:secret@h.example:8388"],
    ["no port", `ss://${b64("aes-256-gcm:pw")}@h.example`],
    ["a port that is not digits", `ss://${b64("aes-256-gcm:pw")}@h.example:x`],
    ["a user part without colon", `ss://${b64("aes-256-gcm")}@h.example:8388`],
    ["a malformed name", `ss://${b64("aes-256-gcm:pw")}@h.example:8388#%E0%A4%A`],
    ["a legacy body without '@'", `ss://${b64("aes-256-gcm:pw")}`],
  ])("gives null for %s", (_label, link) => {
    expect(parseShareLink(link)).toBeNull();
  });
});

describe("parseShareLink: every scheme's server has a port and a host a core can connect to", () => {
  const vm = { v: "2", add: "v.example", port: 443, id: UUID };
  const ss = (hostPort: string) => `ss://${b64("aes-256-gcm:pw")}@${hostPort}#S`;

  it.each([
    ["vmess without an address", vmess({ v: "2", port: 443, id: UUID })],
    ["vmess with an empty address", vmess({ ...vm, add: "" })],
    ["vmess with port 0", vmess({ ...vm, port: 0 })],
    ["vmess with a negative port", vmess({ ...vm, port: -443 })],
    ["vmess with a fractional port", vmess({ ...vm, port: 443.5 })],
    ["vmess with port 65536", vmess({ ...vm, port: 65536 })],
    ["vmess with the port text '12abc'", vmess({ ...vm, port: "12abc" })],
    ["vmess with the port text '-1'", vmess({ ...vm, port: "-1" })],
    ["vmess with an empty port text", vmess({ ...vm, port: "" })],
    ["vmess with a path in the address", vmess({ ...vm, add: "v.example/x" })],
    ["vmess with a space in the address", vmess({ ...vm, add: "v .example" })],
    ["vmess with brackets around a name", vmess({ ...vm, add: "[v.example]" })],
    ["vmess with an address that is no IPv4", vmess({ ...vm, add: "300.1.1.1" })],
    ["vmess with a broken IPv6 address", vmess({ ...vm, add: "2001:db8::1::2" })],
    ["vless with port 0", `vless://${UUID}@h.example:0`],
    ["trojan with port 0", "trojan://pw@t.example:0"],
    ["shadowsocks with port 0", ss("h.example:0")],
    ["shadowsocks with port 65536", ss("h.example:65536")],
    ["shadowsocks with the port '12abc'", ss("h.example:12abc")],
    ["shadowsocks with an unclosed IPv6 bracket", ss("[2001:db8::1:8388")],
    ["shadowsocks with a space in the host", ss("h example:8388")],
  ])("gives null for %s", (_label, link) => {
    expect(parseShareLink(link)).toBeNull();
  });

  it.each([
    ["vmess port 1 as a number", vmess({ ...vm, port: 1 }), "v.example", 1],
    ["vmess port 65535 as text", vmess({ ...vm, port: "65535" }), "v.example", 65535],
    ["vmess on an IPv4 address", vmess({ ...vm, add: "198.51.100.7" }), "198.51.100.7", 443],
    ["shadowsocks with a plugin query", ss("h.example:8388/?plugin=obfs-local"), "h.example", 8388],
    ["shadowsocks port 65535", ss("h.example:65535"), "h.example", 65535],
  ])("reads %s", (_label, link, address, port) => {
    const s = parseShareLink(link)!;
    expect([s.address, s.port]).toEqual([address, port]);
  });

  it.each([
    ["vless", `vless://${UUID}@[2001:DB8:0::1]:8443`],
    ["trojan", "trojan://pw@[2001:db8::1]:8443"],
    ["vmess without brackets", vmess({ ...vm, add: "2001:DB8::1", port: 8443 })],
    ["vmess with brackets", vmess({ ...vm, add: "[2001:db8:0:0::1]", port: "8443" })],
    ["shadowsocks", ss("[2001:db8::1]:8443")],
    ["legacy shadowsocks without brackets", `ss://${b64("aes-256-gcm:p@ss@2001:db8::1:8443")}`],
  ])("writes an IPv6 address of %s in brackets, in one form, and exports it back", (_label, link) => {
    const s = parseShareLink(link)!;
    expect([s.address, s.port]).toEqual(["[2001:db8::1]", 8443]);
    expect(fields(parseShareLink(exportShareLink(s)))).toEqual(fields(s));
  });

  it("drops servers without a usable endpoint from a subscription body", () => {
    const body = [vmess({ ...vm, add: "" }), vmess({ ...vm, ps: "good" }), ss("h.example:0"), `vless://${UUID}@h.example:0`].join("\n");
    for (const b of [body, b64(body)]) {
      const parsed = parseSubscriptionBody(b);
      expect(parsed.kind === "uris" && parsed.servers.map((s) => s.name)).toEqual(["good"]);
    }
  });
});

describe("names of any length", () => {
  const long = (unit: string, n: number) => unit.repeat(n);

  it.each([
    ["a name at the bound", long("a", MAX_NAME_LENGTH), long("a", MAX_NAME_LENGTH)],
    ["one character over it", long("a", MAX_NAME_LENGTH + 1), long("a", MAX_NAME_LENGTH - 1) + "\u2026"],
    ["flags that take two code units each, within the bound", long("🇩🇪", 60), long("🇩🇪", 60)],
    ["flags over the bound, never split", long("🇩🇪", 150), long("🇩🇪", MAX_NAME_LENGTH - 1) + "\u2026"],
    ["a name cut after a space", long("ab ", 50), "ab ".repeat(33).trimEnd() + "\u2026"],
  ])("keeps %s whole or cuts it after whole characters", (_label, name, kept) => {
    expect(cutName(name)).toBe(kept);
  });

  it("cuts a megabyte name on import, in every scheme and in complete configurations", () => {
    const huge = "🇫🇷 " + "Я".repeat(1 << 20);
    const links = [
      `vless://${UUID}@h.example#${encodeURIComponent(huge)}`,
      `trojan://pw@h.example#${huge}`,
      "vmess://" + b64(JSON.stringify({ add: "v.example", port: 1, id: UUID, ps: huge }), "utf8"),
      `ss://${b64("aes-128-gcm:pw")}@h.example:1#${encodeURIComponent(huge)}`,
    ];
    for (const link of links) {
      const s = parseShareLink(link)!;
      expect(s.name.startsWith("🇫🇷 ЯЯЯ")).toBe(true);
      expect([...new Intl.Segmenter().segment(s.name)]).toHaveLength(MAX_NAME_LENGTH);
    }
    const body = JSON.stringify({ remarks: huge, outbounds: [{ protocol: "freedom" }] });
    const parsed = parseSubscriptionBody(body);
    const name = parsed.kind === "raw" ? parsed.profiles[0].name : "";
    expect(name.startsWith("🇫🇷 ЯЯЯ") && [...new Intl.Segmenter().segment(name)].length).toBe(MAX_NAME_LENGTH);
    // Nor is the whole text kept in the stored configuration.
    expect(parsed.kind === "raw" && JSON.parse(parsed.profiles[0].rawConfig).remarks).toBe(name);
  });
});

describe("parseShareLinks", () => {
  it("reads links separated by blank lines and drops unreadable ones", () => {
    const text = `  vless://${UUID}@a.example#A  \r\n\r\n\n  garbage line \r trojan://pw@b.example#B\n\n`;
    expect(parseShareLinks(text).map((s) => s.name)).toEqual(["A", "B"]);
  });
});

describe("exportShareLink", () => {
  it.each([
    [`vless://${UUID}@h.example:443?type=ws&security=tls&path=%2Fp&host=cdn.example&sni=s.example&alpn=h2,http/1.1&fp=safari#Name%201`],
    [`vless://${UUID}@1.2.3.4:8443?security=reality&flow=xtls-rprx-vision&sni=www.example&pbk=K&sid=01&spx=%2F#R`],
    [`vless://${UUID}@[2001:db8::1]:443?type=grpc&serviceName=svc#%F0%9F%8C%8D`],
    ["trojan://p%40ss%3Aw%20x@t.example:443?type=ws&path=/x#T"],
    ["trojan://pw@t.example:443?security=none&alpn=h2"],
  ])("round-trips %s", (link) => {
    const parsed = parseShareLink(link)!;
    expect(parsed).not.toBeNull();
    expect(fields(parseShareLink(exportShareLink(parsed)))).toEqual(fields(parsed));
  });

  it("writes vless parameters in order and leaves out empty ones", () => {
    const s = parseShareLink(`vless://${UUID}@h.example?security=reality&flow=&pbk=K&sni=x.example#a b`)!;
    expect(exportShareLink(s)).toBe(
      `vless://${UUID}@h.example:443?type=tcp&security=reality&sni=x.example&pbk=K&fp=chrome#a%20b`,
    );
  });

  it("writes trojan's TLS parameters whatever the security", () => {
    const s = parseShareLink("trojan://pw@t.example?security=none&type=grpc&serviceName=g")!;
    expect(exportShareLink(s)).toBe(
      "trojan://pw@t.example:443?type=grpc&security=none&serviceName=g&sni=t.example&fp=chrome#t.example%3A443",
    );
  });

  it("writes the vmess JSON with its keys in order", () => {
    const s = parseShareLink(vmess({ add: "v.example", port: "80", id: UUID, net: "ws", path: "/w", ps: "V" }))!;
    const link = exportShareLink(s);
    const json = Buffer.from(link.slice("vmess://".length), "base64").toString("latin1");
    expect(json).toBe(
      JSON.stringify({
        v: "2",
        ps: "V",
        add: "v.example",
        port: 80,
        id: UUID,
        aid: 0,
        net: "ws",
        type: "none",
        host: "v.example",
        path: "/w",
        tls: "",
        sni: "",
        alpn: "",
        fp: "",
      }),
    );
  });

  it("writes back the very bytes of a vmess name read from UTF-8", () => {
    const original = "vmess://" + b64(JSON.stringify({ v: "2", ps: "Привет", add: "v.example", port: 1, id: UUID }), "utf8");
    const exported = exportShareLink(parseShareLink(original)!);
    const json = JSON.parse(Buffer.from(exported.slice(8), "base64").toString("utf8"));
    expect(json.ps).toBe("Привет");
  });

  it.each([
    ["vmess name", { protocol: "vmess", name: "Сервер №1 🌍", transport: "tcp", security: "none" }],
    ["shadowsocks password", { protocol: "shadowsocks", name: "x", method: "aes-256-gcm", password: "пароль", transport: "tcp", security: "none" }],
  ])("writes a %s above U+00FF as UTF-8 instead of failing", (_label, partial) => {
    const server = { id: "x", address: "h.example", port: 1, ...partial } as Server;
    const link = exportShareLink(server);
    const body = link.replace(/^(vmess|ss):\/\//, "").replace(/#.*$/, "");
    const text = Buffer.from(body, "base64").toString("utf8");
    expect(text).toContain(partial.protocol === "vmess" ? "Сервер №1 🌍" : "пароль");
    expect(parseShareLink(link)).not.toBeNull();
  });

  it("writes shadowsocks in the legacy form with padding", () => {
    const s = parseShareLink(`ss://${b64("aes-128-gcm:a:b")}@h.example:8388#n`)!;
    expect(exportShareLink(s)).toBe(`ss://${b64("aes-128-gcm:a:b@h.example:8388")}#n`);
  });

  it("gives the empty text for another protocol", () => {
    expect(exportShareLink({ id: "1", name: "n", protocol: "wireguard", address: "a", port: 1, transport: "tcp", security: "none" })).toBe("");
  });
});

describe("properties", () => {
  const parsers = [parseShareLink, parseShareLinks, parseSubscriptionBody, parseRawProfiles, isRawProfileBody, rawProfileAddresses];
  const prefixes = fc.constantFrom("", "vless://", "vmess://", "trojan://", "ss://", "{", "[");

  it("no parser throws on arbitrary text", () => {
    fc.assert(
      fc.property(prefixes, fc.string({ unit: "binary" }), (prefix, rest) => {
        for (const parse of parsers) parse(prefix + rest);
      }),
      { numRuns: 500 },
    );
  });

  it("no parser throws on Base64 of arbitrary text", () => {
    fc.assert(
      fc.property(fc.constantFrom("vmess://", "ss://", ""), fc.string({ unit: "binary" }), fc.string(), (prefix, body, tail) => {
        for (const parse of parsers) parse(prefix + b64(body, "utf8") + tail);
      }),
      { numRuns: 300 },
    );
  });

  const label = fc.stringMatching(/^[a-z0-9]([a-z0-9-]{0,10}[a-z0-9])?$/);
  const host = fc.oneof(
    fc.tuple(label, label, fc.constantFrom("com", "net", "example")).map((p) => p.join(".")),
    fc.ipV4(),
    fc.constantFrom("[2001:db8::1]", "[::1]", "[fe80::1:2]"),
  );
  const port = fc.integer({ min: 1, max: 65535 });
  const text = fc.string({ unit: "grapheme", minLength: 1, maxLength: 20 });
  const latin1 = fc.string({ unit: fc.integer({ min: 0x20, max: 0xff }).map((c) => String.fromCharCode(c)), minLength: 1, maxLength: 20 });
  const opt = <T,>(a: fc.Arbitrary<T>) => fc.option(a, { nil: undefined });
  const token = fc.stringMatching(/^[A-Za-z0-9_-]{1,12}$/);

  // Servers in the shape parsing gives them, so that a round trip must be exact.
  const vlessServer = fc
    .record({
      name: text,
      address: host,
      port,
      uuid: fc.uuid(),
      transport: fc.constantFrom("tcp", "ws", "grpc", "http", "xhttp"),
      security: fc.constantFrom("none", "tls", "reality"),
      flow: opt(fc.constantFrom("xtls-rprx-vision")),
      path: text,
      wsHost: token,
      h2Host: opt(token),
      svc: opt(token),
      sni: token,
      alpn: opt(fc.array(token, { minLength: 1, maxLength: 3 })),
      fp: token,
      pbk: opt(token),
      sid: opt(token),
      spx: opt(text),
    })
    .map((r) => {
      const s: Server = { id: "", name: r.name, protocol: "vless", address: r.address, port: r.port, uuid: r.uuid, transport: r.transport, security: r.security };
      if (r.flow) s.flow = r.flow;
      if (r.transport === "ws") Object.assign(s, { wsPath: r.path, wsHost: r.wsHost });
      if (r.transport === "http" || r.transport === "xhttp") Object.assign(s, { wsPath: r.path }, r.h2Host ? { wsHost: r.h2Host } : {});
      if (r.transport === "grpc") s.grpcServiceName = r.svc ?? "";
      if (r.security === "tls") Object.assign(s, { sni: r.sni, fingerprint: r.fp }, r.alpn ? { alpn: r.alpn } : {});
      if (r.security === "reality") Object.assign(s, { sni: r.sni, publicKey: r.pbk ?? "", shortId: r.sid ?? "", spiderX: r.spx ?? "", fingerprint: r.fp });
      return s;
    });

  const trojanServer = fc
    .record({ name: text, address: host, port, password: text, transport: fc.constantFrom("tcp", "ws", "grpc", "http", "xhttp"), security: fc.constantFrom("tls", "none", "reality"), path: text, wsHost: token, h2Host: opt(token), svc: opt(token), sni: token, alpn: opt(fc.array(token, { minLength: 1, maxLength: 3 })), fp: token })
    .map((r) => {
      const s: Server = { id: "", name: r.name, protocol: "trojan", address: r.address, port: r.port, password: r.password, transport: r.transport, security: r.security };
      if (r.transport === "ws") Object.assign(s, { wsPath: r.path, wsHost: r.wsHost });
      if (r.transport === "http" || r.transport === "xhttp") Object.assign(s, { wsPath: r.path }, r.h2Host ? { wsHost: r.h2Host } : {});
      if (r.transport === "grpc") s.grpcServiceName = r.svc ?? "";
      return Object.assign(s, { sni: r.sni }, r.alpn ? { alpn: r.alpn } : {}, { fingerprint: r.fp });
    });

  const vmessServer = fc
    .record({ name: fc.oneof(text, latin1), address: host, port, uuid: fc.uuid(), alterId: fc.integer({ min: 0, max: 100 }), transport: fc.constantFrom("tcp", "ws", "http", "grpc"), tls: fc.boolean(), path: fc.oneof(text, latin1), wsHost: token, sni: token, alpn: opt(fc.array(token, { minLength: 1, maxLength: 3 })), fp: token })
    .map((r) => {
      const s: Server = { id: "", name: r.name, protocol: "vmess", address: r.address, port: r.port, uuid: r.uuid, alterId: r.alterId, transport: r.transport, security: r.tls ? "tls" : "none" };
      if (r.transport === "ws" || r.transport === "http") Object.assign(s, { wsPath: r.path, wsHost: r.wsHost });
      if (r.transport === "grpc") s.grpcServiceName = r.path;
      if (r.tls) Object.assign(s, { sni: r.sni }, r.alpn ? { alpn: r.alpn } : {}, { fingerprint: r.fp });
      return s;
    });

  const ssServer = fc
    .record({ name: text, address: host, port, method: fc.constantFrom("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"), password: fc.oneof(text, latin1) })
    .map((r): Server => ({ id: "", name: r.name, protocol: "shadowsocks", address: r.address, port: r.port, method: r.method, password: r.password, transport: "tcp", security: "none" }));

  it.each([
    ["vless", vlessServer],
    ["trojan", trojanServer],
    ["vmess", vmessServer],
    ["shadowsocks", ssServer],
  ])("exported %s links parse back to the same fields", (_label, arb) => {
    fc.assert(
      fc.property(arb, (server) => {
        expect(fields(parseShareLink(exportShareLink(server)))).toEqual(fields(server));
      }),
      { numRuns: 300 },
    );
  });
});

describe("parseSubscriptionBody", () => {
  const links = [`vless://${UUID}@a.example#A`, "trojan://pw@b.example#B"];
  const config = (extra: Record<string, unknown>) => ({
    outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "x.example", port: 443, users: [{ id: UUID }] }] } }],
    ...extra,
  });
  const placeholder = {
    remarks: "expired",
    outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "0.0.0.0", port: 1, users: [{ id: "00000000-0000-0000-0000-000000000000" }] }] } }],
  };

  it.each([
    ["a Base64 link list", b64(links.join("\n"))],
    ["a Base64 link list broken into lines", b64(links.join("\r\n")).replace(/(.{20})/g, "$1\n")],
    ["a plain link list", `\n${links.join("\n\n")}\n`],
  ])("reads %s as links", (_label, body) => {
    const parsed = parseSubscriptionBody(body);
    expect(parsed.kind).toBe("uris");
    expect(parsed.kind === "uris" && parsed.servers.map((s) => s.name)).toEqual(["A", "B"]);
  });

  it("reads a Base64 body's UTF-8 lines as UTF-8 even beside a line that is not UTF-8", () => {
    const body = Buffer.concat([
      Buffer.from("trojan://pw@b.example#Grüße\n", "latin1"),
      Buffer.from("trojan://pw@c.example#🇩🇪 Германия", "utf8"),
    ]).toString("base64");
    const parsed = parseSubscriptionBody(body);
    expect(parsed.kind === "uris" && parsed.servers.map((s) => s.name)).toEqual(["Grüße", "🇩🇪 Германия"]);
  });

  it("reads a JSON object with outbounds as one profile", () => {
    expect(parseSubscriptionBody(JSON.stringify(config({ remarks: "  Fast  " })))).toEqual({
      kind: "raw",
      profiles: [{ name: "  Fast  ", primaryAddress: "x.example", rawConfig: JSON.stringify(config({ remarks: "  Fast  " })) }],
    });
    const unnamed = parseSubscriptionBody(JSON.stringify(config({ remarks: "   " })));
    expect(unnamed.kind === "raw" && unnamed.profiles[0].name).toBe("Profile");
  });

  it("skips the placeholder in an array of configurations, also in Base64", () => {
    const body = JSON.stringify([config({ remarks: "one" }), placeholder, config({ remarks: "two" })], null, 2);
    for (const b of [body, b64(body)]) {
      const parsed = parseSubscriptionBody(b);
      expect(parsed.kind === "raw" && parsed.profiles.map((p) => p.name)).toEqual(["one", "two"]);
    }
    // Written back compact, keys in their order.
    const parsed = parseSubscriptionBody(body);
    expect(parsed.kind === "raw" && parsed.profiles[0].rawConfig).toBe(JSON.stringify(config({ remarks: "one" })));
  });

  it.each([
    ["a provider's error object", '{"error":"subscription expired","code":403}'],
    ["an object with empty outbounds", '{"outbounds":[]}'],
    ["only a placeholder", JSON.stringify(placeholder)],
    ["broken JSON", '{"outbounds":[{'],
    ["an empty body", "   "],
  ])("gives uris without servers for %s", (_label, body) => {
    expect(parseSubscriptionBody(body)).toEqual({ kind: "uris", servers: [] });
  });

  it("does not take a URL-safe Base64 body as Base64", () => {
    const body = b64url(links.join("\n") + "\n??>>");
    expect(body).toMatch(/[-_]/);
    expect(parseSubscriptionBody(body)).toEqual({ kind: "uris", servers: [] });
  });

  it("tells raw bodies apart", () => {
    expect(isRawProfileBody(JSON.stringify(config({})))).toBe(true);
    expect(isRawProfileBody(links.join("\n"))).toBe(false);
  });
});

describe("subscription bodies that nest deeply", () => {
  afterEach(() => vi.restoreAllMocks());

  const nested = (depth: number, inner = "") => "[".repeat(depth) + inner + "]".repeat(depth);
  const deepConfig = `{"remarks":"deep","outbounds":${nested(100_000, '{"protocol":"freedom"}')}}`;

  it.each([
    ["a configuration whose outbounds nest 100,000 deep", deepConfig],
    ["a list holding it", `[${deepConfig}]`],
    ["the same in Base64", b64(deepConfig)],
    ["a 10 MiB body of '['", "[".repeat(10 * 1024 * 1024)],
  ])("%s is no profile and nothing throws", (_label, body) => {
    const parse = vi.spyOn(JSON, "parse");
    expect(parseSubscriptionBody(body)).toEqual({ kind: "uris", servers: [] });
    expect(isRawProfileBody(body)).toBe(false);
    expect(parseRawProfiles(body)).toEqual([]);
    // Turned away before the parser sees it: that is what keeps it quick.
    expect(parse).not.toHaveBeenCalled();
  });

  it("parses a configuration once and is not misled by brackets inside strings", () => {
    const config = {
      // Counted as nesting, its brackets alone would pass the depth bound.
      remarks: '[[[[{{{{ "quoted" \\'.repeat(5),
      outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "x.example", port: 443 }] } }],
      extra: JSON.parse(nested(30, "1")),
    };
    const parse = vi.spyOn(JSON, "parse");
    const parsed = parseSubscriptionBody(JSON.stringify(config));
    expect(parse).toHaveBeenCalledTimes(1);
    expect(parsed).toEqual({
      kind: "raw",
      profiles: [{ name: config.remarks, primaryAddress: "x.example", rawConfig: JSON.stringify(config) }],
    });
  });
});

describe("rawProfileAddresses", () => {
  it("lists proxy addresses from vnext then servers, without repeats", () => {
    const raw = JSON.stringify({
      outbounds: [
        { protocol: "freedom", settings: { servers: [{ address: "skip.example" }] } },
        { protocol: "vless", settings: { vnext: [{ address: "a.example" }, { address: "ignored.example" }] } },
        { protocol: "trojan", settings: { servers: [{ address: "b.example" }] } },
        { protocol: "vmess", settings: { vnext: [{ address: "a.example" }], servers: [{ address: "c.example" }] } },
        { protocol: "dns", settings: { servers: [{ address: "1.1.1.1" }] } },
        { protocol: "shadowsocks", settings: { servers: [{ address: "" }] } },
        null,
      ],
    });
    expect(rawProfileAddresses(raw)).toEqual(["a.example", "b.example", "c.example"]);
  });

  it.each([["not json"], ["{}"], ['{"outbounds":{}}'], ["null"]])("is empty for %s", (raw) => {
    expect(rawProfileAddresses(raw)).toEqual([]);
  });
});

describe("patchRawConfig", () => {
  const patch = (config: unknown) => JSON.parse(patchRawConfig(JSON.stringify(config), 20000, 20001));

  it("adds the three inbounds, the API rule, api and stats to a configuration without inbounds", () => {
    const out = patch({ outbounds: [{ protocol: "freedom" }], routing: { rules: [{ type: "field", outboundTag: "direct" }] } });
    expect(out.inbounds).toEqual([
      { tag: "socks-in", port: 20000, listen: "127.0.0.1", protocol: "socks", settings: { auth: "noauth", udp: true } },
      { tag: "http-in", port: 20001, listen: "127.0.0.1", protocol: "http", settings: {} },
      { tag: "api-in", port: 20010, listen: "127.0.0.1", protocol: "dokodemo-door", settings: { address: "127.0.0.1" } },
    ]);
    expect(out.routing.rules).toEqual([
      { type: "field", inboundTag: ["api-in"], outboundTag: "api" },
      { type: "field", outboundTag: "direct" },
    ]);
    expect(out.api).toEqual({ tag: "api", services: ["StatsService"] });
    expect(out.stats).toEqual({});
    expect(out.policy).toEqual({ system: { statsOutboundUplink: true, statsOutboundDownlink: true } });
  });

  it("turns an existing dokodemo-door inbound into the statistics inbound and adds nothing else", () => {
    const out = patch({
      inbounds: [
        { tag: "metrics", port: 1, listen: "0.0.0.0", protocol: "dokodemo-door", settings: { address: "8.8.8.8", network: "tcp" } },
      ],
      routing: { rules: [] },
      policy: { levels: { 0: {} }, system: { statsInboundUplink: true } },
    });
    expect(out.inbounds[0]).toEqual({ tag: "api-in", port: 20010, listen: "127.0.0.1", protocol: "dokodemo-door", settings: { address: "127.0.0.1" } });
    expect(out.inbounds.map((i: { tag: string }) => i.tag)).toEqual(["api-in", "socks-in", "http-in"]);
    expect(out.routing.rules).toEqual([]);
    expect(out).not.toHaveProperty("api");
    expect(out).not.toHaveProperty("stats");
    expect(out.policy).toEqual({ levels: { 0: {} }, system: { statsInboundUplink: true, statsOutboundUplink: true, statsOutboundDownlink: true } });
  });

  it("moves every SOCKS inbound to the SOCKS port and keeps an existing API rule and api", () => {
    const out = patch({
      inbounds: [
        { tag: "a", port: 1080, listen: "0.0.0.0", protocol: "socks", settings: { udp: false } },
        { tag: "b", port: 1081, protocol: "socks" },
        { tag: "h", port: 8080, protocol: "http" },
      ],
      routing: { rules: [{ type: "field", inboundTag: ["x", "api-in"], outboundTag: "api" }] },
      api: { tag: "api", services: ["HandlerService"] },
    });
    expect(out.inbounds.slice(0, 3)).toEqual([
      { tag: "a", port: 20000, listen: "127.0.0.1", protocol: "socks", settings: { udp: false } },
      { tag: "b", port: 20000, protocol: "socks", listen: "127.0.0.1" },
      { tag: "h", port: 20001, protocol: "http", listen: "127.0.0.1" },
    ]);
    expect(out.inbounds[3].tag).toBe("api-in");
    expect(out.inbounds).toHaveLength(4);
    expect(out.routing.rules).toHaveLength(1);
    expect(out.api).toEqual({ tag: "api", services: ["HandlerService"] });
  });

  it("creates routing when it is missing", () => {
    expect(patch({ outbounds: [] }).routing).toEqual({ rules: [{ type: "field", inboundTag: ["api-in"], outboundTag: "api" }] });
  });

  it.each([["not json"], ["[]"], ["null"]])("throws for %s", (raw) => {
    expect(() => patchRawConfig(raw, 1, 2)).toThrow();
  });
});
