// Share links and subscription bodies: text in, records out, and back.
// Nothing here logs, reports or writes a store; anything unreadable is
// skipped (null or left out of a list), never thrown.

import { bytesToText, decodeBase64, decodeBase64Text, encodeBase64, linkTextBytes } from "./base64";
import {
  API_INBOUND_TAG,
  API_PORT_OFFSET,
  type ParsedSubscription,
  type RawProfileDraft,
  type Server,
} from "../types";

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Far deeper than any core configuration nests. Deeper text is turned away
// before parsing: the parser takes seconds over a body of nothing but "[",
// and writing such a value back overflows the stack.
const MAX_JSON_DEPTH = 64;

/** The JSON value of a text, or undefined when it is not JSON or nests too deep. */
function readJson(text: string): unknown {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > MAX_JSON_DEPTH) return undefined;
    } else if (c === 0x5d || c === 0x7d) depth--;
  }
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function newId(): string {
  return crypto.randomUUID();
}

// encodeURIComponent's set, but through TextEncoder so that a stray surrogate
// becomes U+FFFD instead of an exception.
const UNRESERVED = /[A-Za-z0-9\-_.!~*'()]/;
function percentEncode(text: string): string {
  let out = "";
  for (const b of new TextEncoder().encode(text)) {
    const ch = String.fromCharCode(b);
    out += b < 0x80 && UNRESERVED.test(ch) ? ch : "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

/** The longest name kept, in characters as the user sees them. */
export const MAX_NAME_LENGTH = 100;
// Enough text to hold MAX_NAME_LENGTH characters of any sane name; only this
// much of a longer one is ever looked at.
const NAME_SCAN_UNITS = MAX_NAME_LENGTH * 8;
const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/**
 * A name as it is kept: a provider's name of any length would be stored and
 * drawn in every list, so a longer one is cut after whole characters (a flag
 * or an emoji is never split) and ends in an ellipsis. Nothing keeps the rest.
 */
export function cutName(name: string): string {
  if (name.length <= MAX_NAME_LENGTH) return name;
  const head = name.slice(0, NAME_SCAN_UNITS);
  const kept: string[] = [];
  let units = 0;
  for (const { segment } of graphemes.segment(head)) {
    // A character that reaches the end of the scanned text may go on beyond it.
    if (head.length < name.length && units + segment.length >= head.length) break;
    kept.push(segment);
    units += segment.length;
    if (kept.length > MAX_NAME_LENGTH) break;
  }
  if (units === name.length && kept.length <= MAX_NAME_LENGTH) return name;
  return kept.slice(0, MAX_NAME_LENGTH - 1).join("").trimEnd() + "\u2026";
}

function splitAlpn(value: string | null): string[] | undefined {
  return value ? value.split(",") : undefined;
}

// ---------------------------------------------------------------- parsing

interface Endpoint {
  address: string;
  port: number;
}

const IPV6_TEXT = /^[0-9A-Fa-f:.]+$/;
const DOTTED_NUMBERS = /^[\d.]+$/;
const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
// White space, controls and the characters that end or split a host in a
// link: none of them can be part of a name a core connects to.
const NOT_IN_HOST = /[\x00-\x20\x7f#%/:<>?@[\\\]^|]/;

function readPort(value: unknown): number | null {
  let port: number;
  if (typeof value === "number") port = value;
  else if (typeof value === "string" && /^\d{1,5}$/.test(value.trim())) port = Number(value.trim());
  else return null;
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}

function readHost(text: string): string | null {
  const host = text.trim();
  const inner = host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
  if (inner.includes(":")) {
    if (!IPV6_TEXT.test(inner)) return null;
    try {
      return new URL(`http://[${inner}]/`).hostname;
    } catch {
      return null;
    }
  }
  if (inner !== host || host === "" || NOT_IN_HOST.test(host)) return null;
  if (DOTTED_NUMBERS.test(host) && !DOTTED_QUAD.test(host)) return null;
  return host;
}

/**
 * The one check every scheme's server passes: a port from 1 to 65535 and a
 * host name or address. An IPv6 address is kept in brackets, in the form the
 * URL parser gives vless and trojan hosts, so that one server reads the same
 * from every scheme and writes back into a valid link.
 */
function readEndpoint(host: string, port: unknown): Endpoint | null {
  const address = readHost(host);
  const number = readPort(port);
  return address === null || number === null ? null : { address, port: number };
}

interface UrlLink {
  address: string;
  port: number;
  name: string;
  user: string;
  query: URLSearchParams;
}

/**
 * vless and trojan links are web addresses in all but scheme; reading them as
 * https addresses gives the platform's own host rules (lower case, punycode,
 * IPv6 brackets, 443 as the default port).
 */
function readUrlLink(link: string, scheme: string): UrlLink | null {
  const url = new URL("https://" + link.slice(scheme.length));
  const endpoint = readEndpoint(url.hostname, url.port || 443);
  if (!endpoint) return null;
  const { address, port } = endpoint;
  // Throws on a malformed percent sequence, which makes the link unreadable.
  const fragment = decodeURIComponent(url.hash.slice(1));
  // The parser splits the user part at its first colon; the link's user part
  // is everything before the "@", so put it back together.
  const user = url.password ? `${url.username}:${url.password}` : url.username;
  return { address, port, name: cutName(fragment || `${address}:${port}`), user, query: url.searchParams };
}

/**
 * The transport's parameters in a vless or trojan link's query. h2 ("http")
 * and xhttp carry their path and host in the same keys as ws; the builder
 * reads them for all three. Their host stays unset unless the link names
 * one: the builder then falls back to the TLS name, not the bare address.
 */
function readTransportQuery(server: Server, query: URLSearchParams): void {
  const transport = server.transport;
  if (transport === "ws") {
    server.wsPath = query.get("path") || "/";
    server.wsHost = query.get("host") || server.address;
  } else if (transport === "http" || transport === "xhttp") {
    server.wsPath = query.get("path") || "/";
    const host = query.get("host");
    if (host) server.wsHost = host;
  }
  if (transport === "grpc") server.grpcServiceName = query.get("serviceName") || "";
}

function parseVless(link: string): Server | null {
  const parts = readUrlLink(link, "vless://");
  if (!parts) return null;
  const { address, port, name, user, query } = parts;
  const transport = query.get("type") || "tcp";
  const security = query.get("security") || "none";
  const server: Server = { id: newId(), name, protocol: "vless", address, port, uuid: user, transport, security };
  const flow = query.get("flow");
  if (flow !== null) server.flow = flow;
  readTransportQuery(server, query);
  if (security === "tls") {
    server.sni = query.get("sni") || address;
    const alpn = splitAlpn(query.get("alpn"));
    if (alpn) server.alpn = alpn;
    server.fingerprint = query.get("fp") || "chrome";
  } else if (security === "reality") {
    server.sni = query.get("sni") || "";
    server.publicKey = query.get("pbk") || "";
    server.shortId = query.get("sid") || "";
    server.spiderX = query.get("spx") || "";
    server.fingerprint = query.get("fp") || "chrome";
  }
  return server;
}

function parseTrojan(link: string): Server | null {
  const parts = readUrlLink(link, "trojan://");
  if (!parts) return null;
  const { address, port, name, user, query } = parts;
  const transport = query.get("type") || "tcp";
  const security = query.get("security") || "tls";
  const server: Server = {
    id: newId(),
    name,
    protocol: "trojan",
    address,
    port,
    password: decodeURIComponent(user),
    transport,
    security,
  };
  readTransportQuery(server, query);
  server.sni = query.get("sni") || address;
  const alpn = splitAlpn(query.get("alpn"));
  if (alpn) server.alpn = alpn;
  server.fingerprint = query.get("fp") || "chrome";
  return server;
}

function parseVmess(link: string): Server | null {
  const text = decodeBase64Text(link.slice("vmess://".length));
  if (text === null) return null;
  const j = readJson(text);
  if (!isObject(j)) return null;

  // A server without a user id cannot be connected to: the core refuses it.
  if (j.id == null) return null;
  const rawPort = j.port;
  const endpoint = readEndpoint(j.add == null ? "" : String(j.add), rawPort);
  if (!endpoint) return null;
  const { address, port } = endpoint;
  const transport = j.net == null || j.net === "" ? "tcp" : String(j.net);
  const security = j.tls === "tls" ? "tls" : "none";
  const name = cutName(j.ps == null || j.ps === "" ? `${j.add}:${rawPort}` : String(j.ps));

  let alterId: number;
  if (typeof j.aid === "string") alterId = Number.parseInt(j.aid, 10) || 0;
  else alterId = typeof j.aid === "number" && j.aid ? j.aid : 0;

  const server: Server = { id: newId(), name, protocol: "vmess", address, port, transport, security, alterId };
  server.uuid = String(j.id);
  if (transport === "ws" || transport === "http") {
    server.wsPath = typeof j.path === "string" && j.path ? j.path : "/";
    server.wsHost = typeof j.host === "string" && j.host ? j.host : address;
  }
  // Every provider's panel writes a gRPC service name into "path".
  if (transport === "grpc") server.grpcServiceName = typeof j.path === "string" ? j.path : "";
  if (security === "tls") {
    server.sni = typeof j.sni === "string" && j.sni ? j.sni : address;
    const alpn = splitAlpn(typeof j.alpn === "string" ? j.alpn : null);
    if (alpn) server.alpn = alpn;
    server.fingerprint = typeof j.fp === "string" && j.fp ? j.fp : "chrome";
  }
  return server;
}

function parseShadowsocks(link: string): Server | null {
  const rest = link.slice("ss://".length);
  const hash = rest.indexOf("#");
  const body = hash >= 0 ? rest.slice(0, hash) : rest;
  const fragment = hash >= 0 ? decodeURIComponent(rest.slice(hash + 1)) : "";

  let method: string;
  let password: string;
  let hostPort: string;
  const at = body.indexOf("@");
  if (at >= 0) {
    // SIP002 writes the user info in the URL-safe alphabet, others in the
    // standard one; the two differ in two letters only.
    const creds = decodeBase64Text(body.slice(0, at).replace(/-/g, "+").replace(/_/g, "/"));
    if (creds === null) return null;
    const colon = creds.indexOf(":");
    if (colon < 0) return null;
    method = creds.slice(0, colon);
    password = creds.slice(colon + 1);
    hostPort = body.slice(at + 1);
  } else {
    // Legacy form: everything is encoded, and the password may itself hold
    // "@", so the host starts after the last one.
    const decoded = decodeBase64Text(body);
    if (decoded === null) return null;
    const colon = decoded.indexOf(":");
    const lastAt = decoded.lastIndexOf("@");
    if (colon < 0 || lastAt < colon) return null;
    method = decoded.slice(0, colon);
    password = decoded.slice(colon + 1, lastAt);
    hostPort = decoded.slice(lastAt + 1);
  }

  // Without a cipher there is nothing the core could connect with.
  if (!method) return null;
  const lastColon = hostPort.lastIndexOf(":");
  if (lastColon <= 0) return null;
  // The port may be followed by a plugin query ("/?plugin=…"), by nothing else.
  const digits = /^(\d+)(?:[/?]|$)/.exec(hostPort.slice(lastColon + 1));
  if (!digits) return null;
  const endpoint = readEndpoint(hostPort.slice(0, lastColon), digits[1]);
  if (!endpoint) return null;
  const { address, port } = endpoint;

  return {
    id: newId(),
    name: cutName(fragment || `${address}:${port}`),
    protocol: "shadowsocks",
    address,
    port,
    method,
    password,
    transport: "tcp",
    security: "none",
  };
}

export function parseShareLink(text: string): Server | null {
  try {
    const link = String(text).trim();
    if (link.startsWith("vless://")) return parseVless(link);
    if (link.startsWith("vmess://")) return parseVmess(link);
    if (link.startsWith("trojan://")) return parseTrojan(link);
    if (link.startsWith("ss://")) return parseShadowsocks(link);
    return null;
  } catch {
    return null;
  }
}

export function parseShareLinks(text: string): Server[] {
  const servers: Server[] = [];
  for (const piece of String(text).split(/[\r\n]+/)) {
    const line = piece.trim();
    if (!line) continue;
    const server = parseShareLink(line);
    if (server) servers.push(server);
  }
  return servers;
}

// ---------------------------------------------------------------- export

function formQuery(pairs: [string, string | undefined][], always: Set<string>): string {
  const q = new URLSearchParams();
  for (const [key, value] of pairs) {
    if (always.has(key)) q.append(key, value ?? "");
    else if (value) q.append(key, value);
  }
  return q.toString();
}

const ALWAYS_WRITTEN = new Set(["type", "security"]);
const PATH_TRANSPORTS = new Set(["ws", "http", "xhttp"]);

function transportQuery(s: Server): [string, string | undefined][] {
  if (PATH_TRANSPORTS.has(s.transport)) return [["path", s.wsPath], ["host", s.wsHost]];
  if (s.transport === "grpc") return [["serviceName", s.grpcServiceName]];
  return [];
}

function exportVless(s: Server): string {
  const pairs: [string, string | undefined][] = [
    ["type", s.transport],
    ["security", s.security],
    ["flow", s.flow],
  ];
  pairs.push(...transportQuery(s));
  if (s.security === "tls") pairs.push(["sni", s.sni], ["alpn", s.alpn?.join(",")], ["fp", s.fingerprint]);
  if (s.security === "reality") {
    pairs.push(["sni", s.sni], ["pbk", s.publicKey], ["sid", s.shortId], ["fp", s.fingerprint], ["spx", s.spiderX]);
  }
  return `vless://${s.uuid ?? ""}@${s.address}:${s.port}?${formQuery(pairs, ALWAYS_WRITTEN)}#${percentEncode(s.name)}`;
}

function exportTrojan(s: Server): string {
  const pairs: [string, string | undefined][] = [
    ["type", s.transport],
    ["security", s.security],
  ];
  pairs.push(...transportQuery(s));
  pairs.push(["sni", s.sni], ["alpn", s.alpn?.join(",")], ["fp", s.fingerprint]);
  const password = percentEncode(s.password ?? "");
  return `trojan://${password}@${s.address}:${s.port}?${formQuery(pairs, ALWAYS_WRITTEN)}#${percentEncode(s.name)}`;
}

function exportVmess(s: Server): string {
  const json = JSON.stringify({
    v: "2",
    ps: s.name,
    add: s.address,
    port: s.port,
    id: s.uuid ?? "",
    aid: s.alterId ?? 0,
    net: s.transport,
    type: "none",
    host: s.wsHost ?? "",
    path: (s.transport === "grpc" ? s.grpcServiceName : s.wsPath) ?? "",
    tls: s.security === "tls" ? "tls" : "",
    sni: s.sni ?? "",
    alpn: s.alpn?.join(",") ?? "",
    fp: s.fingerprint ?? "",
  });
  return "vmess://" + encodeBase64(linkTextBytes(json));
}

function exportShadowsocks(s: Server): string {
  const body = `${s.method ?? ""}:${s.password ?? ""}@${s.address}:${s.port}`;
  return `ss://${encodeBase64(linkTextBytes(body))}#${percentEncode(s.name)}`;
}

export function exportShareLink(server: Server): string {
  switch (server.protocol) {
    case "vless":
      return exportVless(server);
    case "vmess":
      return exportVmess(server);
    case "trojan":
      return exportTrojan(server);
    case "shadowsocks":
      return exportShadowsocks(server);
    default:
      return "";
  }
}

// ---------------------------------------------------------------- subscription bodies

const PLACEHOLDER_ADDRESS = '"address":"0.0.0.0"';
const NIL_UUID = "00000000-0000-0000-0000-000000000000";

export function parseRawProfiles(text: string): RawProfileDraft[] {
  const t = String(text).trim();
  if (!t.startsWith("{") && !t.startsWith("[")) return [];
  const value = readJson(t);
  if (value === undefined) return [];
  const drafts: RawProfileDraft[] = [];
  for (const element of Array.isArray(value) ? value : [value]) {
    if (!isObject(element)) continue;
    if (!Array.isArray(element.outbounds) || element.outbounds.length === 0) continue;
    // The name is all the core's configuration carries "remarks" for (the
    // core ignores it): a name too long to keep is not kept there either.
    if (typeof element.remarks === "string") element.remarks = cutName(element.remarks);
    const rawConfig = JSON.stringify(element);
    // Providers answer an expired or unknown key with a dummy configuration
    // pointing nowhere; it must not show up as a profile.
    if (rawConfig.includes(PLACEHOLDER_ADDRESS) && rawConfig.includes(NIL_UUID)) continue;
    const remarks = element.remarks;
    drafts.push({
      rawConfig,
      name: typeof remarks === "string" && remarks.trim() ? remarks : "Profile",
      primaryAddress: proxyAddresses(element)[0] ?? null,
    });
  }
  return drafts;
}

export function isRawProfileBody(text: string): boolean {
  return parseRawProfiles(text).length > 0;
}

const NON_PROXY_PROTOCOLS = new Set(["freedom", "blackhole", "dns"]);

function firstAddress(list: unknown): string | undefined {
  if (!Array.isArray(list) || list.length === 0 || !isObject(list[0])) return undefined;
  const address = list[0].address;
  return typeof address === "string" && address ? address : undefined;
}

function proxyAddresses(config: unknown): string[] {
  const found: string[] = [];
  const outbounds = isObject(config) && Array.isArray(config.outbounds) ? config.outbounds : [];
  for (const outbound of outbounds) {
    if (!isObject(outbound)) continue;
    if (typeof outbound.protocol === "string" && NON_PROXY_PROTOCOLS.has(outbound.protocol)) continue;
    const settings = isObject(outbound.settings) ? outbound.settings : {};
    for (const address of [firstAddress(settings.vnext), firstAddress(settings.servers)]) {
      if (address !== undefined && !found.includes(address)) found.push(address);
    }
  }
  return found;
}

export function rawProfileAddresses(rawConfig: string): string[] {
  return proxyAddresses(readJson(String(rawConfig)));
}

export function parseSubscriptionBody(text: string): ParsedSubscription {
  const t = String(text).trim();
  const bytes = decodeBase64(t);
  const r = bytes !== null && bytes.length > 0 ? bytesToText(bytes) : t;

  // Text that decodes as Base64 cannot start with "{" or "[", so when r is
  // the decoded body, t is no JSON either: one attempt on r covers both.
  const profiles = parseRawProfiles(r);
  if (profiles.length > 0) return { kind: "raw", profiles };
  return { kind: "uris", servers: parseShareLinks(r) };
}

// ---------------------------------------------------------------- complete configurations

function statsInbound(apiPort: number): Json {
  return {
    tag: API_INBOUND_TAG,
    port: apiPort,
    listen: "127.0.0.1",
    protocol: "dokodemo-door",
    settings: { address: "127.0.0.1" },
  };
}

/**
 * Points a provider's complete configuration at our local ports and makes
 * sure it has the statistics inbound the traffic counters read. Throws when
 * the stored text is not a JSON object: the connect fails then.
 */
export function patchRawConfig(rawConfig: string, socksPort: number, httpPort: number): string {
  const config: unknown = JSON.parse(rawConfig);
  if (!isObject(config)) throw new Error("Configuration is not a JSON object");
  const apiPort = socksPort + API_PORT_OFFSET;
  const inbounds: unknown[] = Array.isArray(config.inbounds) ? config.inbounds : [];

  let sawSocks = false;
  let sawHttp = false;
  let sawStats = false;
  for (const inbound of inbounds) {
    if (!isObject(inbound)) continue;
    if (inbound.protocol === "socks") {
      inbound.port = socksPort;
      inbound.listen = "127.0.0.1";
      sawSocks = true;
    } else if (inbound.protocol === "http") {
      inbound.port = httpPort;
      inbound.listen = "127.0.0.1";
      sawHttp = true;
    } else if (inbound.tag === API_INBOUND_TAG || inbound.protocol === "dokodemo-door") {
      Object.assign(inbound, statsInbound(apiPort));
      sawStats = true;
    }
  }

  if (!sawSocks) {
    inbounds.push({
      tag: "socks-in",
      port: socksPort,
      listen: "127.0.0.1",
      protocol: "socks",
      settings: { auth: "noauth", udp: true },
    });
  }
  if (!sawHttp) {
    inbounds.push({ tag: "http-in", port: httpPort, listen: "127.0.0.1", protocol: "http", settings: {} });
  }

  if (!sawStats) {
    inbounds.push(statsInbound(apiPort));
    if (!isObject(config.routing)) config.routing = {};
    const routing = config.routing as Json;
    const rules: unknown[] = Array.isArray(routing.rules) ? routing.rules : [];
    const routed = rules.some(
      (rule) => isObject(rule) && Array.isArray(rule.inboundTag) && rule.inboundTag.includes(API_INBOUND_TAG),
    );
    if (!routed) rules.unshift({ type: "field", inboundTag: [API_INBOUND_TAG], outboundTag: "api" });
    routing.rules = rules;
    if (config.api == null) config.api = { tag: "api", services: ["StatsService"] };
    if (config.stats == null) config.stats = {};
  }

  if (!isObject(config.policy)) config.policy = {};
  const policy = config.policy as Json;
  if (!isObject(policy.system)) policy.system = {};
  const system = policy.system as Json;
  system.statsOutboundUplink = true;
  system.statsOutboundDownlink = true;

  config.inbounds = inbounds;
  return JSON.stringify(config);
}
