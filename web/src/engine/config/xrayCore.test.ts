// @vitest-environment jsdom
// The generated configurations go through the real core's own configuration
// test. The development host's core implements vmess, vless without flow,
// trojan and shadowsocks AEAD over tcp, ws and h2 with TLS; it refuses xhttp,
// which serves as the check that a refusal is seen at all. The core is found
// as NIMBOLANE_TEST_CORE or on PATH; without one the suite says it skipped,
// and CI (NIMBOLANE_REQUIRE_CORE) fails.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildXrayConfig, type XrayTarget } from "./xrayConfig";
import { patchRawConfig } from "../links/links";
import { coreMissing, findCore } from "../../test/coreTestSupport";
import { UUID, group, server, setRouting } from "../../test/fixtures";
import type { RoutingRule } from "../stores/routingStore";

const core = findCore();
const dir = mkdtempSync(join(tmpdir(), "nimbolane-core-test-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function coreTest(config: unknown): { ok: boolean; output: string } {
  const file = join(dir, `config-${Math.random().toString(36).slice(2)}.json`);
  writeFileSync(file, JSON.stringify(config));
  const run = spawnSync(core!, ["-test", "-config", file], { encoding: "utf8", timeout: 30_000 });
  return { ok: run.status === 0, output: `${run.stdout}\n${run.stderr}` };
}

// Rules without geo data: the development host ships no geoip/geosite files.
const userRules: RoutingRule[] = [
  { id: "a", enabled: true, name: "domains", action: "direct", domains: ["exact.example", "*.suffix.example", "regexp:^ads\\."] },
  { id: "b", enabled: true, name: "ips", action: "block", ips: ["10.0.0.0/8", "192.168.1.1"] },
  { id: "c", enabled: true, name: "ports", action: "proxy", ports: ["1000-2000", "443"] },
];

const tls = { security: "tls", sni: "s.example", alpn: ["h2", "http/1.1"], fingerprint: "chrome" };
const members = [
  server({ address: "10.1.1.1", uuid: UUID }),
  server({ protocol: "trojan", address: "t.example", password: "pw", ...tls }),
  server({ protocol: "shadowsocks", address: "10.2.2.2", method: "chacha20-ietf-poly1305", password: "x" }),
];

const cases: [string, XrayTarget][] = [
  ["vless tcp tls", server({ uuid: UUID, ...tls })],
  ["vless ws", server({ uuid: UUID, transport: "ws", wsPath: "/ws", wsHost: "cdn.example" })],
  ["vmess ws tls on an IPv4 address", server({ protocol: "vmess", uuid: UUID, address: "198.51.100.4", transport: "ws", ...tls })],
  ["vmess h2", server({ protocol: "vmess", uuid: UUID, transport: "http", wsHost: "h2.example", ...tls })],
  ["vmess tcp with alter id", server({ protocol: "vmess", uuid: UUID, alterId: 4 })],
  ["trojan tcp tls", server({ protocol: "trojan", password: "secret", ...tls })],
  ["trojan ws tls", server({ protocol: "trojan", password: "secret", transport: "ws", ...tls })],
  ["shadowsocks aes-256-gcm", server({ protocol: "shadowsocks", method: "aes-256-gcm", password: "p@ss:w" })],
  ["a leastLoad group of three", { group: group(), members }],
  ["a random group of three", { group: group({ strategy: "random", observatoryIntervalSec: 60 }), members }],
];

describe.skipIf(!core)("generated Xray configurations pass the core's own test", () => {
  it.each(cases)("%s", (_label, target) => {
    setRouting({ mode: "global", rules: userRules, excludedApps: ["game.exe"], blockAds: false });
    const result = coreTest(buildXrayConfig(target, 10808, 10809));
    expect(result.output).toContain("Configuration OK");
    expect(result.ok).toBe(true);
  });

  it("a provider's configuration after patching", () => {
    const provider = {
      remarks: "Provider",
      inbounds: [{ tag: "in", port: 1080, listen: "0.0.0.0", protocol: "socks", settings: { udp: true } }],
      outbounds: [
        {
          tag: "proxy",
          protocol: "vless",
          settings: { vnext: [{ address: "p.example", port: 443, users: [{ id: UUID, encryption: "none" }] }] },
          streamSettings: { network: "ws", security: "tls", wsSettings: { path: "/p" } },
        },
        { tag: "direct", protocol: "freedom" },
      ],
      routing: { rules: [{ type: "field", ip: ["10.0.0.0/8"], outboundTag: "direct" }] },
    };
    const result = coreTest(JSON.parse(patchRawConfig(JSON.stringify(provider), 10808, 10809)));
    expect(result.output).toContain("Configuration OK");
  });

  it("sees a refusal of the core", () => {
    setRouting({ mode: "global" });
    const result = coreTest(buildXrayConfig(server({ uuid: UUID, transport: "xhttp" }), 10808, 10809));
    expect(result.ok).toBe(false);
  });
});

coreMissing(core, "generated Xray configurations pass the core's own test");
