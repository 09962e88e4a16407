// The tests' servers, groups and raw profiles, and the routing states of the
// configuration builders' tests. A server's name and address follow from its
// id unless given: server({ id: "a" }) is "Server a" at a.example.
import { defaultRouting, routingStore, type RoutingSettings } from "../engine/stores/routingStore";
import type { RawProfile, Server, ServerGroup } from "../engine/types";

export const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

export function server(partial: Partial<Server> = {}): Server {
  const id = partial.id ?? "h";
  return {
    id,
    name: "Server " + id,
    protocol: "vless",
    address: id + ".example",
    port: 443,
    uuid: UUID,
    transport: "tcp",
    security: "none",
    ...partial,
  };
}

export function group(partial: Partial<ServerGroup> = {}): ServerGroup {
  const id = partial.id ?? "g";
  return { id, kind: "group", name: "Group " + id, memberIds: [], strategy: "leastLoad", ...partial };
}

export function rawProfile(partial: Partial<RawProfile> = {}): RawProfile {
  const id = partial.id ?? "p";
  return {
    id,
    kind: "raw",
    name: "Provider " + id,
    rawConfig: JSON.stringify({
      inbounds: [{ protocol: "socks", port: 1 }],
      outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "raw.example", port: 443 }] } }],
    }),
    primaryAddress: "raw.example",
    ...partial,
  };
}

export function setRouting(partial: Partial<RoutingSettings>): void {
  routingStore.setState({ ...structuredClone(defaultRouting), customDns: undefined, ...partial });
}

/** Compares as JSON text, so key order counts. */
export function json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}
