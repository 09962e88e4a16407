// @vitest-environment jsdom
// Generated servers, groups and routing rules, built into configurations and
// handed to the real core's own configuration test: every configuration the
// builder writes for what the core implements must be one it accepts. The
// space is what the development host's core implements (see xrayCore.test.ts);
// no geo data exists here, so rules name domains, addresses and ports only.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import fc from "fast-check";
import { afterAll, describe, expect, it } from "vitest";
import { buildXrayConfig, type XrayTarget } from "./xrayConfig";
import { exportShareLink, parseShareLink, parseRawProfiles, patchRawConfig } from "../links/links";
import { coreMissing, findCore } from "../../test/coreTestSupport";
import { group, setRouting } from "../../test/fixtures";
import type { RoutingRule } from "../stores/routingStore";
import type { Server } from "../types";

const core = findCore();
const dir = mkdtempSync(join(tmpdir(), "nimbolane-config-fuzz-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function coreTest(config: unknown): { ok: boolean; output: string } {
  const file = join(dir, `config-${Math.random().toString(36).slice(2)}.json`);
  writeFileSync(file, JSON.stringify(config));
  const run = spawnSync(core!, ["-test", "-config", file], { encoding: "utf8", timeout: 30_000 });
  return { ok: run.status === 0, output: `${run.stdout}\n${run.stderr}` };
}

const host = fc.oneof(fc.domain(), fc.ipV4());
const token = fc.stringMatching(/^[a-z0-9][a-z0-9.-]{0,20}$/);

// Servers as links would carry them: generated, exported and read back, so
// that what is tested is what an import really produces.
const serverArb: fc.Arbitrary<Server> = fc
  .record({
    protocol: fc.constantFrom("vless", "vmess", "trojan", "shadowsocks"),
    address: host,
    port: fc.integer({ min: 1, max: 65535 }),
    uuid: fc.uuid(),
    password: fc.string({ minLength: 1, maxLength: 30 }),
    method: fc.constantFrom("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
    transport: fc.constantFrom("tcp", "ws", "http"),
    security: fc.constantFrom("none", "tls"),
    sni: token,
    path: fc.stringMatching(/^\/[a-zA-Z0-9/_-]{0,20}$/),
    alpn: fc.subarray(["h2", "http/1.1"], { minLength: 1 }),
    name: fc.string({ minLength: 1, maxLength: 20 }),
  })
  .map((r) => {
    const s: Server = { id: "x", name: r.name, protocol: r.protocol, address: r.address, port: r.port, transport: r.transport, security: r.security };
    if (r.protocol === "vless" || r.protocol === "vmess") s.uuid = r.uuid;
    if (r.protocol === "vless" && r.transport === "http") s.transport = "ws";
    if (r.protocol === "trojan") {
      s.password = r.password;
      s.security = "tls";
      if (r.transport === "http") s.transport = "tcp";
    }
    if (r.protocol === "shadowsocks") Object.assign(s, { method: r.method, password: r.password, transport: "tcp", security: "none" });
    if (s.security === "tls") Object.assign(s, { sni: r.sni, alpn: r.alpn });
    if (s.transport === "ws" || s.transport === "http") Object.assign(s, { wsPath: r.path, wsHost: r.sni });
    return parseShareLink(exportShareLink(s))!;
  });

const ruleArb: fc.Arbitrary<RoutingRule> = fc.record({
  id: fc.uuid(),
  enabled: fc.boolean(),
  name: fc.string({ maxLength: 10 }),
  action: fc.constantFrom("proxy", "direct", "block"),
  domains: fc.array(fc.oneof(fc.domain(), fc.domain().map((d) => "*." + d)), { maxLength: 3 }),
  ips: fc.array(fc.oneof(fc.ipV4(), fc.tuple(fc.ipV4(), fc.integer({ min: 8, max: 32 })).map(([a, n]) => `${a}/${n}`)), { maxLength: 3 }),
  ports: fc.array(fc.oneof(fc.integer({ min: 1, max: 65535 }).map(String), fc.tuple(fc.integer({ min: 1, max: 30000 }), fc.integer({ min: 0, max: 30000 })).map(([a, b]) => `${a}-${a + b}`)), { maxLength: 2 }),
});

const targetArb: fc.Arbitrary<XrayTarget> = fc.oneof(
  { weight: 3, arbitrary: serverArb },
  {
    weight: 1,
    arbitrary: fc
      .tuple(fc.array(serverArb, { minLength: 1, maxLength: 4 }), fc.constantFrom("leastLoad", "random"))
      .map(([members, strategy]) => ({ group: group({ strategy, memberIds: members.map((m) => m.id) }), members })),
  },
);

// Each case runs the core; a busy machine takes its time, which is no fault.
describe.skipIf(!core)("generated configurations pass the real core's test", { timeout: 600_000 }, () => {
  it("servers, groups and routing rules", () => {
    fc.assert(
      fc.property(
        targetArb,
        // Every other mode adds the LAN rules, which need the geo data.
        fc.constant("global"),
        fc.constantFrom("proxy", "direct", "doh"),
        fc.array(ruleArb, { maxLength: 4 }),
        fc.array(fc.stringMatching(/^[a-z0-9_-]{1,12}\.exe$/), { maxLength: 2 }),
        fc.integer({ min: 1024, max: 60000 }),
        (target, mode, dnsMode, rules, excludedApps, socks) => {
          setRouting({ mode, dnsMode, rules, excludedApps, blockAds: false });
          const config = buildXrayConfig(target, socks, socks + 1);
          const result = coreTest(config);
          expect(result.ok, `${result.output}\n${JSON.stringify(config)}`).toBe(true);
        },
      ),
      { numRuns: 60 },
    );
  });

  it("providers' complete configurations after patching", () => {
    const outbound = serverArb.map((s) => (buildXrayConfig(s, 10808, 10809) as { outbounds: unknown[] }).outbounds[0]);
    const provider = fc.record({
      remarks: fc.string({ maxLength: 10 }),
      inbounds: fc.array(
        fc.constantFrom(
          { tag: "in", port: 1080, listen: "0.0.0.0", protocol: "socks", settings: { udp: true } },
          { tag: "web", port: 8080, protocol: "http", settings: {} },
          { tag: "api", port: 9, protocol: "dokodemo-door", settings: { address: "127.0.0.1" } },
        ),
        { maxLength: 3 },
      ),
      outbounds: fc.array(outbound, { minLength: 1, maxLength: 3 }).map((o) => [...o, { tag: "direct", protocol: "freedom" }]),
    });
    fc.assert(
      fc.property(provider, (p) => {
        const drafts = parseRawProfiles(JSON.stringify(p));
        expect(drafts).toHaveLength(1);
        const result = coreTest(JSON.parse(patchRawConfig(drafts[0].rawConfig, 10808, 10809)));
        expect(result.ok, result.output).toBe(true);
      }),
      { numRuns: 20 },
    );
  });
});

coreMissing(core, "generated configurations pass the real core's test");
