import { buildEffectiveRules, type RoutingRule } from "../stores/routingStore";
import { API_INBOUND_TAG, API_PORT_OFFSET, type Server, type ServerGroup } from "../types";

export interface GroupTarget {
  group: ServerGroup;
  members: Server[];
}

export type XrayTarget = Server | GroupTarget;

type Json = Record<string, unknown>;

/** Answers plain HTTP on /generate_204 with status 204; the observatory probes members through it. */
export const CONNECTIVITY_CHECK_URL = "http://www.gstatic.com/generate_204";

export const PROXY_TAG = "proxy";
export const BALANCER_TAG = "auto";
export const MEMBER_TAG_PREFIX = "bal-";

const LOOPBACK = "127.0.0.1";
const IPV4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

export function isIpv4Literal(address: string): boolean {
  return IPV4.test(address);
}

function isGroupTarget(target: XrayTarget): target is GroupTarget {
  return "group" in target && "members" in target;
}

const nonEmpty = <T>(list: T[] | undefined): list is T[] => Array.isArray(list) && list.length > 0;

function outboundSettings(s: Server): Json {
  switch (s.protocol) {
    case "vless":
      return {
        vnext: [{ address: s.address, port: s.port, users: [{ id: s.uuid ?? "", flow: s.flow || "", encryption: "none" }] }],
      };
    case "vmess":
      return {
        vnext: [{ address: s.address, port: s.port, users: [{ id: s.uuid ?? "", alterId: s.alterId || 0, security: "auto" }] }],
      };
    case "trojan":
      return { servers: [{ address: s.address, port: s.port, password: s.password ?? "" }] };
    case "shadowsocks":
      return { servers: [{ address: s.address, port: s.port, method: s.method ?? "", password: s.password ?? "" }] };
    default:
      return {};
  }
}

function streamSettings(s: Server): Json {
  const stream: Json = { network: s.transport };
  switch (s.transport) {
    case "ws":
      stream.wsSettings = { path: s.wsPath || "/", headers: s.wsHost ? { Host: s.wsHost } : {} };
      break;
    case "grpc":
      stream.grpcSettings = { serviceName: s.grpcServiceName || "" };
      break;
    case "http":
      stream.httpSettings = { path: s.wsPath || "/", host: s.wsHost ? [s.wsHost] : [] };
      break;
    case "xhttp":
      // A link's own host (a CDN name) goes first; without one the TLS name.
      stream.xhttpSettings = { path: s.wsPath || "/", host: s.wsHost || s.sni || s.address, mode: "auto" };
      break;
  }
  if (s.security === "tls") {
    stream.security = "tls";
    stream.tlsSettings = {
      serverName: s.sni || s.address,
      alpn: nonEmpty(s.alpn) ? s.alpn : ["h2", "http/1.1"],
      fingerprint: s.fingerprint || "chrome",
    };
  } else if (s.security === "reality") {
    stream.security = "reality";
    stream.realitySettings = {
      serverName: s.sni || "",
      publicKey: s.publicKey || "",
      shortId: s.shortId || "",
      fingerprint: s.fingerprint || "chrome",
      spiderX: s.spiderX || "",
    };
  }
  return stream;
}

export function serverOutbound(server: Server, tag: string): Json {
  const outbound: Json = {
    tag,
    protocol: server.protocol,
    settings: outboundSettings(server),
    streamSettings: streamSettings(server),
  };
  // Vision and mux exclude each other: mux is written only without a flow.
  if (!server.flow) outbound.mux = { enabled: false, concurrency: -1 };
  return outbound;
}

/** Traffic to the servers themselves must never loop back into the proxy. */
function serverAddressRules(addresses: string[]): Json[] {
  const present = addresses.filter((a) => a);
  const ips = present.filter(isIpv4Literal);
  const others = present.filter((a) => !isIpv4Literal(a));
  const rules: Json[] = [];
  if (ips.length > 0) rules.push({ type: "field", ip: ips, outboundTag: "direct" });
  if (others.length > 0) rules.push({ type: "field", domain: others.map((a) => "full:" + a), outboundTag: "direct" });
  return rules;
}

function xrayDomain(entry: string): string {
  if (entry.startsWith("*.")) return "domain:" + entry.slice(2);
  if (entry.startsWith("regexp:")) return entry;
  return "full:" + entry;
}

export function convertRoutingRule(rule: RoutingRule, isGroup: boolean): Json | null {
  const domain = [...(rule.domains ?? []).map(xrayDomain), ...(rule.geosite ?? []).map((g) => "geosite:" + g)];
  const ip = [...(rule.ips ?? []), ...(rule.geoip ?? []).map((g) => "geoip:" + g)];
  const port = (rule.ports ?? []).join(",");
  if (domain.length === 0 && ip.length === 0 && !port) return null;

  const out: Json = { type: "field" };
  if (rule.action === "direct") out.outboundTag = "direct";
  else if (rule.action === "block") out.outboundTag = "block";
  else if (isGroup) out.balancerTag = BALANCER_TAG;
  else out.outboundTag = PROXY_TAG;
  if (domain.length > 0) out.domain = domain;
  if (ip.length > 0) out.ip = ip;
  if (port) out.port = port;
  return out;
}

function balancer(group: ServerGroup): Json {
  const strategy: Json = { type: group.strategy === "random" ? "random" : "leastLoad" };
  // A group that asks for the fastest member runs on leastLoad with the same
  // latency bound as a leastLoad group.
  if (group.strategy === "leastLoad" || group.strategy === "leastPing") {
    strategy.settings = { maxRTT: "6s", expected: 1, tolerance: 0.2 };
  }
  return { tag: BALANCER_TAG, selector: [MEMBER_TAG_PREFIX], strategy };
}

export function buildXrayConfig(target: XrayTarget, socksPort: number, httpPort: number): Json {
  const group = isGroupTarget(target) ? target.group : null;
  const servers = isGroupTarget(target) ? target.members : [target];
  const sniffing = { enabled: true, destOverride: ["http", "tls"] };

  const outbounds: Json[] = group
    ? servers.map((s, i) => serverOutbound(s, MEMBER_TAG_PREFIX + i))
    : [serverOutbound(servers[0], PROXY_TAG)];
  outbounds.push({ tag: "direct", protocol: "freedom", settings: {} }, { tag: "block", protocol: "blackhole", settings: {} });

  const rules: Json[] = [
    { type: "field", inboundTag: [API_INBOUND_TAG], outboundTag: "api" },
    ...serverAddressRules(servers.map((s) => s.address)),
  ];
  for (const rule of buildEffectiveRules()) {
    const converted = convertRoutingRule(rule, group !== null);
    if (converted) rules.push(converted);
  }
  if (group) rules.push({ type: "field", network: "tcp,udp", balancerTag: BALANCER_TAG });

  const routing: Json = { domainStrategy: "IPIfNonMatch", rules };
  if (group) routing.balancers = [balancer(group)];

  const config: Json = {
    // No access log: it would name every destination the user visits, in the
    // core log whose tail the connection errors and analytics events quote.
    log: { loglevel: "warning", access: "none" },
    stats: {},
    api: { tag: "api", services: ["StatsService"] },
    policy: { system: { statsOutboundUplink: true, statsOutboundDownlink: true } },
    inbounds: [
      {
        tag: "socks-in",
        port: socksPort,
        listen: LOOPBACK,
        protocol: "socks",
        settings: { auth: "noauth", udp: true },
        sniffing,
      },
      { tag: "http-in", port: httpPort, listen: LOOPBACK, protocol: "http", settings: {}, sniffing },
      {
        tag: API_INBOUND_TAG,
        port: socksPort + API_PORT_OFFSET,
        listen: LOOPBACK,
        protocol: "dokodemo-door",
        settings: { address: LOOPBACK },
      },
    ],
    outbounds,
    routing,
  };
  if (group) {
    config.burstObservatory = {
      subjectSelector: [MEMBER_TAG_PREFIX],
      pingConfig: {
        destination: CONNECTIVITY_CHECK_URL,
        interval: `${group.observatoryIntervalSec ?? 30}s`,
        sampling: 1,
        timeout: "3s",
      },
    };
  }
  return config;
}
