// Records of the connection engine. A `Server` is what one share link
// describes; groups and complete configurations carry a `kind` so that the
// three can share one list of connect targets.

export interface Server {
  id: string;
  name: string;
  protocol: string;
  address: string;
  port: number;
  uuid?: string;
  password?: string;
  method?: string;
  alterId?: number;
  flow?: string;
  transport: string;
  security: string;
  sni?: string;
  alpn?: string[];
  fingerprint?: string;
  publicKey?: string;
  shortId?: string;
  spiderX?: string;
  wsPath?: string;
  wsHost?: string;
  grpcServiceName?: string;
  subscriptionId?: string;
  latency?: number;
  lastConnected?: number;
}

export type GroupStrategy = "leastLoad" | "leastPing" | "random";

export interface ServerGroup {
  id: string;
  kind: "group";
  name: string;
  memberIds: string[];
  subscriptionId?: string;
  strategy: GroupStrategy | string;
  observatoryIntervalSec?: number;
  lastConnected?: number;
}

export interface RawProfile {
  id: string;
  kind: "raw";
  name: string;
  subscriptionId?: string;
  rawConfig: string;
  primaryAddress?: string;
  latency?: number;
  lastConnected?: number;
}

/** A complete configuration as a subscription body yields it, before the servers store gives it an id. */
export interface RawProfileDraft {
  rawConfig: string;
  name: string;
  primaryAddress: string | null;
}

export type ParsedSubscription =
  | { kind: "raw"; profiles: RawProfileDraft[] }
  | { kind: "uris"; servers: Server[] };

export type ConnectTarget = Server | ServerGroup | RawProfile;

export function isGroup(x: unknown): x is ServerGroup {
  return typeof x === "object" && x !== null && (x as { kind?: unknown }).kind === "group";
}

export function isRawProfile(x: unknown): x is RawProfile {
  return typeof x === "object" && x !== null && (x as { kind?: unknown }).kind === "raw";
}

/** The statistics inbound listens this far above the SOCKS port. */
export const API_PORT_OFFSET = 10;
export const API_INBOUND_TAG = "api-in";
