// The link and subscription readers at scale: generated, mutated, deeply
// nested and huge input. Nothing throws, every server that comes out is one
// the builders can use, what we export reads back as itself, and no single
// input takes long (the slowest is reported; the bound asserted is generous,
// since a loaded machine must not fail the suite).
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { Server } from "../types";
import { encodeBase64, linkTextBytes } from "./base64";
import { exportShareLink, parseRawProfiles, parseShareLink, parseShareLinks, parseSubscriptionBody } from "./links";

const SLOW_MS = 50;
// What fails the suite: far above SLOW_MS, so that only a reader that really
// goes quadratic (or worse) fails it, never a busy machine.
const BOUND_MS = 10_000;

const slowest = new Map<string, { ms: number; size: number }>();
function timed<T>(what: string, input: string, f: () => T): T {
  const started = performance.now();
  const value = f();
  const ms = performance.now() - started;
  const prev = slowest.get(what);
  if (!prev || ms > prev.ms) slowest.set(what, { ms, size: input.length });
  expect(ms, `${what} on ${input.length} characters`).toBeLessThan(BOUND_MS);
  return value;
}

const PROTOCOLS = new Set(["vless", "vmess", "trojan", "shadowsocks"]);

// What the builders and the servers page rely on in every server a reader accepts.
function expectValid(s: Server) {
  expect(PROTOCOLS.has(s.protocol), `protocol ${s.protocol}`).toBe(true);
  expect(typeof s.address === "string" && s.address.length > 0, "an address").toBe(true);
  expect(Number.isInteger(s.port) && s.port >= 1 && s.port <= 65535, `port ${s.port}`).toBe(true);
  expect(typeof s.id === "string" && s.id.length > 0, "an id").toBe(true);
  expect(typeof s.name === "string" && s.name.length > 0, "a name").toBe(true);
  expect(typeof s.transport === "string" && typeof s.security === "string").toBe(true);
  if (s.protocol === "vless" || s.protocol === "vmess") expect(typeof s.uuid, "a user id").toBe("string");
  if (s.protocol === "shadowsocks") expect(typeof s.method === "string" && s.method.length > 0, "a method").toBe(true);
  if (s.alpn !== undefined) expect(Array.isArray(s.alpn)).toBe(true);
}

function readAll(text: string) {
  const one = timed("parseShareLink", text, () => parseShareLink(text));
  if (one) expectValid(one);
  for (const s of timed("parseShareLinks", text, () => parseShareLinks(text))) expectValid(s);
  const body = timed("parseSubscriptionBody", text, () => parseSubscriptionBody(text));
  if (body.kind === "uris") body.servers.forEach(expectValid);
  else for (const p of body.profiles) expect(() => JSON.parse(p.rawConfig)).not.toThrow();
}

// ---- generated servers

const host = fc.oneof(
  fc.domain(),
  fc.ipV4(),
  fc.constantFrom("h.example", "xn--e1afmkfd.example", "sub.cdn.example"),
);
const text = fc.string({ maxLength: 24 });
const nameText = fc.oneof(fc.string({ minLength: 1, maxLength: 30 }), fc.string({ unit: "binary", minLength: 1, maxLength: 12 }));

const serverArb: fc.Arbitrary<Server> = fc
  .record({
    protocol: fc.constantFrom("vless", "vmess", "trojan", "shadowsocks"),
    address: host,
    port: fc.integer({ min: 1, max: 65535 }),
    name: nameText,
    uuid: fc.uuid(),
    password: fc.string({ minLength: 1, maxLength: 24 }),
    method: fc.constantFrom("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
    transport: fc.constantFrom("tcp", "ws", "grpc"),
    security: fc.constantFrom("none", "tls"),
    sni: fc.option(fc.domain(), { nil: undefined }),
    wsPath: fc.option(text.map((p) => "/" + p), { nil: undefined }),
  })
  .map((r) => {
    const s: Server = { id: "x", name: r.name, protocol: r.protocol, address: r.address, port: r.port, transport: r.transport, security: r.security };
    if (r.protocol === "vless" || r.protocol === "vmess") s.uuid = r.uuid;
    if (r.protocol === "trojan" || r.protocol === "shadowsocks") s.password = r.password;
    if (r.protocol === "shadowsocks") {
      s.method = r.method;
      s.transport = "tcp";
      s.security = "none";
    }
    if (s.security === "tls" && r.sni) s.sni = r.sni;
    if (s.transport === "ws" && r.wsPath) s.wsPath = r.wsPath;
    return s;
  });

// Thousands of runs each: a busy machine takes its time, which is no fault.
const SUITE = { timeout: 300_000 };

describe("share links at scale", SUITE, () => {
  it("an exported server reads back as the same server", () => {
    fc.assert(
      fc.property(serverArb, (s) => {
        const link = exportShareLink(s);
        const back = timed("parseShareLink", link, () => parseShareLink(link));
        expect(back, link).not.toBeNull();
        expectValid(back!);
        for (const key of ["protocol", "port", "uuid", "password", "method", "transport", "security"] as const)
          expect(back![key], `${key} of ${link}`).toEqual(s[key]);
        expect(back!.address.toLowerCase()).toBe(s.address.toLowerCase());
      }),
      { numRuns: 3000 },
    );
  });

  it("any text at all is read without an exception, and what is accepted is valid", () => {
    const arbitrary = fc.oneof(
      fc.string({ maxLength: 400 }),
      fc.string({ unit: "binary", maxLength: 200 }),
      fc.tuple(fc.constantFrom("vless://", "vmess://", "trojan://", "ss://"), fc.string({ maxLength: 300 })).map(([a, b]) => a + b),
      fc.tuple(fc.constantFrom("vmess://", "ss://"), fc.json()).map(([a, j]) => a + encodeBase64(linkTextBytes(j))),
      fc.tuple(fc.constantFrom("vmess://", "ss://"), fc.string({ maxLength: 120 })).map(([a, j]) => a + encodeBase64(linkTextBytes(j))),
    );
    fc.assert(fc.property(arbitrary, (t) => readAll(t)), { numRuns: 5000 });
  });

  it("mutated links never throw, and what is accepted is valid", () => {
    const mutated = fc
      .tuple(
        serverArb.map(exportShareLink),
        fc.array(
          fc.tuple(fc.nat(), fc.constantFrom("insert", "delete", "replace", "cut"), fc.constantFrom("%", "@", ":", "#", "?", "&", "=", "[", "]", "/", "\u0000", "\uFFFF", "é", "%zz", "%", "+", " ", "\n")),
          { maxLength: 6 },
        ),
      )
      .map(([link, edits]) => {
        let t = link;
        for (const [at, op, piece] of edits) {
          const i = t.length ? at % t.length : 0;
          if (op === "insert") t = t.slice(0, i) + piece + t.slice(i);
          else if (op === "delete") t = t.slice(0, i) + t.slice(i + 1);
          else if (op === "replace") t = t.slice(0, i) + piece + t.slice(i + 1);
          else t = t.slice(0, i);
        }
        return t;
      });
    fc.assert(fc.property(mutated, (t) => readAll(t)), { numRuns: 5000 });
  });

  it("mutated vmess and shadowsocks payloads never throw", () => {
    const vmess = fc
      .record({
        v: fc.oneof(fc.constant("2"), fc.integer()),
        ps: fc.oneof(fc.string(), fc.integer(), fc.constant(null)),
        add: fc.oneof(host, fc.constant(""), fc.integer()),
        port: fc.oneof(fc.integer({ min: -5, max: 70000 }), fc.string({ maxLength: 6 }), fc.constant(null), fc.double()),
        id: fc.oneof(fc.uuid(), fc.constant(""), fc.integer()),
        aid: fc.oneof(fc.integer(), fc.string({ maxLength: 4 })),
        net: fc.oneof(fc.constantFrom("tcp", "ws", "grpc", "http", ""), fc.integer()),
        tls: fc.oneof(fc.constantFrom("tls", "none", ""), fc.boolean()),
        alpn: fc.oneof(fc.string(), fc.array(fc.string()), fc.integer()),
      }, { requiredKeys: [] })
      .map((o) => "vmess://" + encodeBase64(linkTextBytes(JSON.stringify(o))));
    const ss = fc
      .tuple(fc.string({ maxLength: 20 }), fc.string({ maxLength: 20 }), fc.oneof(host, fc.string({ maxLength: 10 })), fc.string({ maxLength: 7 }))
      .chain(([m, p, h, port]) =>
        fc.constantFrom(
          `ss://${encodeBase64(linkTextBytes(`${m}:${p}`))}@${h}:${port}`,
          `ss://${encodeBase64(linkTextBytes(`${m}:${p}@${h}:${port}`))}`,
          `ss://${m}:${p}@${h}:${port}`,
        ),
      );
    fc.assert(fc.property(fc.oneof(vmess, ss), (t) => readAll(t)), { numRuns: 5000 });
  });
});

describe("subscription bodies at scale", SUITE, () => {
  it("a list of links, plain or in Base64, with any line ends, reads as its servers", () => {
    fc.assert(
      fc.property(fc.array(serverArb, { maxLength: 40 }), fc.constantFrom("\n", "\r\n", "\r", "\n\n"), fc.boolean(), (servers, eol, b64) => {
        const plain = servers.map(exportShareLink).join(eol);
        const body = b64 ? encodeBase64(linkTextBytes(plain)) : plain;
        const read = timed("parseSubscriptionBody", body, () => parseSubscriptionBody(body));
        expect(read.kind).toBe("uris");
        if (read.kind !== "uris") return;
        expect(read.servers.map((s) => [s.protocol, s.port])).toEqual(servers.map((s) => [s.protocol, s.port]));
        read.servers.forEach(expectValid);
      }),
      { numRuns: 500 },
    );
  });

  it("complete configurations: any JSON is read without an exception, and every profile is an object with outbounds", () => {
    const configish = fc.oneof(
      fc.json({ maxDepth: 6 }),
      fc.record({ outbounds: fc.array(fc.anything({ maxDepth: 3 }), { maxLength: 4 }), inbounds: fc.anything({ maxDepth: 2 }), remarks: fc.anything({ maxDepth: 1 }) }).map((o) => JSON.stringify(o)),
      fc.array(fc.record({ outbounds: fc.array(fc.object({ maxDepth: 2 }), { minLength: 1, maxLength: 3 }) }), { maxLength: 5 }).map((o) => JSON.stringify(o)),
    );
    fc.assert(
      fc.property(configish, (t) => {
        readAll(t);
        for (const p of timed("parseRawProfiles", t, () => parseRawProfiles(t))) {
          const config = JSON.parse(p.rawConfig);
          expect(Array.isArray(config.outbounds) && config.outbounds.length > 0).toBe(true);
          expect(typeof p.name).toBe("string");
        }
      }),
      { numRuns: 3000 },
    );
  });

  it("deep nesting and huge bodies are read without an exception", () => {
    const deep = "[".repeat(200_000) + "]".repeat(200_000);
    const deepObject = '{"outbounds":'.repeat(50_000) + "[]" + "}".repeat(50_000);
    const unbalanced = "{".repeat(300_000);
    const link = "vless://" + "b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?type=tcp#n";
    const manyLinks = Array.from({ length: 20_000 }, (_, i) => link + i).join("\n");
    const hugeLine = "vless://" + "a".repeat(2_000_000) + "@h.example:443";
    const hugeFragment = link + "#" + "%41".repeat(500_000);
    const hugeBase64 = encodeBase64(linkTextBytes(manyLinks));
    const junk = "\u0000\uFFFF%".repeat(300_000);
    for (const [what, body] of Object.entries({ deep, deepObject, unbalanced, manyLinks, hugeLine, hugeFragment, hugeBase64, junk })) {
      expect(() => readAll(body), what).not.toThrow();
    }
    expect((parseSubscriptionBody(manyLinks) as { servers: Server[] }).servers).toHaveLength(20_000);
    expect((parseSubscriptionBody(hugeBase64) as { servers: Server[] }).servers).toHaveLength(20_000);
  });

  // Inputs the runs above once found, kept as they were found.
  it.each([
    ["a vmess link without a user id", "vmess://eyJhZGQiOi0xLCJwb3J0IjoxfQ=="],
    ["a shadowsocks link without a cipher", "ss://Og==@a.aa:1"],
  ])("%s is not a server", (_what, link) => {
    expect(parseShareLink(link)).toBeNull();
    readAll(link);
  });

  it("reports the slowest input of each reader", () => {
    const lines = [...slowest].map(([what, { ms, size }]) => `${what}: ${ms.toFixed(1)} ms (${size} characters)${ms > SLOW_MS ? " over 50 ms" : ""}`);
    console.log(`slowest inputs:\n  ${lines.join("\n  ")}`);
    expect(slowest.size).toBeGreaterThan(0);
  });
});
