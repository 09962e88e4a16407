import { buildEffectiveRules, routingStore, type RoutingRule } from "../stores/routingStore";
import { isIpv4Literal } from "./xrayConfig";

type Json = Record<string, unknown>;

/** Plain UDP resolver, and the bootstrap that resolves the DNS-over-HTTPS host. */
export const PUBLIC_DNS_RESOLVER = "1.1.1.1";
export const DEFAULT_DOH_URL = "https://cloudflare-dns.com/dns-query";

// The back end recognises the tunnel by this address.
export const TUN_ADDRESS = "172.19.0.1/30";
const TUN_MTU = 1500;

// The cores and the program itself must never enter the tunnel they build.
const BYPASS_PROCESSES = ["xray.exe", "sing-box.exe", "nimbolane.exe"];

let currentName: string | null = null;

export function currentTunInterfaceName(): string | null {
  return currentName;
}

export function resetTunInterfaceName(): void {
  currentName = null;
}

// A fresh name per connect: Windows can keep a stale adapter of the last run
// around, and a new name never collides with it.
function newInterfaceName(): string {
  return "tun" + Math.random().toString(36).slice(2, 6);
}

function dnsServers(dnsMode: string, customDns: string | undefined): Json[] {
  if (dnsMode === "doh") {
    const url = new URL(customDns || DEFAULT_DOH_URL);
    if (url.protocol !== "https:") throw new Error("DoH server URL must use HTTPS");
    // sing-box takes an IPv6 server without the address brackets.
    const host = url.hostname.replace(/^\[(.*)\]$/, "$1");
    return [
      {
        tag: "remote",
        type: "https",
        server: host,
        server_port: url.port ? Number(url.port) : 443,
        path: url.pathname + url.search,
        tls: { enabled: true, server_name: host },
        domain_resolver: "bootstrap",
      },
      { tag: "bootstrap", type: "udp", server: PUBLIC_DNS_RESOLVER },
    ];
  }
  if (dnsMode === "direct") return [{ tag: "remote", type: "udp", server: customDns || PUBLIC_DNS_RESOLVER }];
  return [{ tag: "remote", type: "udp", server: PUBLIC_DNS_RESOLVER }];
}

export function convertSingboxRule(rule: RoutingRule): Json | null {
  const domain: string[] = [];
  const suffix: string[] = [];
  const regex: string[] = [];
  for (const entry of rule.domains ?? []) {
    if (entry.startsWith("regexp:")) regex.push(entry.slice("regexp:".length));
    else if (entry.startsWith("*.")) suffix.push(entry.slice(2));
    else domain.push(entry);
  }
  const portRange: string[] = [];
  const port: number[] = [];
  for (const entry of rule.ports ?? []) {
    const dash = entry.indexOf("-");
    if (dash >= 0) {
      portRange.push(`${entry.slice(0, dash).trim()}:${entry.slice(dash + 1).trim()}`);
    } else {
      const n = Number.parseInt(entry, 10);
      if (!Number.isNaN(n)) port.push(n);
    }
  }

  const conditions: Json = {};
  if (domain.length > 0) conditions.domain = domain;
  if (suffix.length > 0) conditions.domain_suffix = suffix;
  if (regex.length > 0) conditions.domain_regex = regex;
  if (rule.ips && rule.ips.length > 0) conditions.ip_cidr = [...rule.ips];
  if (rule.geoip?.includes("private")) conditions.ip_is_private = true;
  if (rule.apps && rule.apps.length > 0) conditions.process_name = [...rule.apps];
  if (portRange.length > 0) conditions.port_range = portRange;
  if (port.length > 0) conditions.port = port;
  if (Object.keys(conditions).length === 0) return null;

  const outbound = rule.action === "proxy" ? "proxy" : rule.action === "direct" ? "direct" : "block";
  return { action: "route", outbound, ...conditions };
}

export function buildSingboxConfig(socksPort: number, serverAddresses?: string | string[] | null): Json {
  const name = newInterfaceName();
  currentName = name;
  console.log(`[sing-box config] Using TUN interface: ${name}`);

  const { dnsMode, customDns } = routingStore.getState();
  const servers = dnsServers(dnsMode, customDns);

  const addresses = (typeof serverAddresses === "string" ? [serverAddresses] : (serverAddresses ?? [])).filter(
    (a) => a,
  );
  const ips = addresses.filter(isIpv4Literal).map((a) => a + "/32");
  const domains = addresses.filter((a) => !isIpv4Literal(a));

  const rules: Json[] = [
    { action: "sniff" },
    { process_name: [...BYPASS_PROCESSES], action: "route", outbound: "direct" },
  ];
  if (ips.length > 0) rules.push({ ip_cidr: ips, action: "route", outbound: "direct" });
  if (domains.length > 0) rules.push({ domain: domains, action: "route", outbound: "direct" });
  rules.push({ protocol: "dns", action: "hijack-dns" });
  for (const rule of buildEffectiveRules()) {
    const converted = convertSingboxRule(rule);
    if (converted) rules.push(converted);
  }

  return {
    log: { level: "debug", timestamp: true },
    dns: { servers },
    inbounds: [
      {
        type: "tun",
        tag: "tun-in",
        interface_name: name,
        address: [TUN_ADDRESS],
        mtu: TUN_MTU,
        auto_route: true,
        strict_route: false,
        stack: "gvisor",
      },
    ],
    outbounds: [
      { type: "socks", tag: "proxy", server: "127.0.0.1", server_port: socksPort },
      { type: "direct", tag: "direct" },
      { type: "block", tag: "block" },
    ],
    route: {
      auto_detect_interface: true,
      default_domain_resolver: "remote",
      final: "proxy",
      rules,
    },
  };
}
