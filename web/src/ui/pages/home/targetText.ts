// How the target picker and its menu write a server and its latency.
import type { Server } from "../../../engine/types";

/** "42ms", or null while the latency is unknown or the last measure failed. */
export const latencyText = (latency?: number) => (latency !== undefined && latency >= 0 ? `${latency}ms` : null);

export const serverName = (s: Server) => s.name || `${s.address}:${s.port}`;
