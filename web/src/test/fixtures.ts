// Servers and routing states shared by the configuration builders' tests.
import { defaultRouting, routingStore, type RoutingSettings } from "../engine/stores/routingStore";
import type { Server, ServerGroup } from "../engine/types";

export const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

export function server(partial: Partial<Server>): Server {
  return {
    id: "id-" + (partial.address ?? "x"),
    name: "n",
    protocol: "vless",
    address: "h.example",
    port: 443,
    transport: "tcp",
    security: "none",
    ...partial,
  };
}

export function group(partial: Partial<ServerGroup> = {}): ServerGroup {
  return { id: "g", kind: "group", name: "G", memberIds: [], strategy: "leastLoad", ...partial };
}

export function setRouting(partial: Partial<RoutingSettings>): void {
  routingStore.setState({ ...structuredClone(defaultRouting), customDns: undefined, ...partial });
}

/** Compares as JSON text, so key order counts. */
export function json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}
