// The connection controller's own state, in one object: the store's
// operations, the health loop and automatic selection all read and write the
// same instance, which the connection store creates and hands to each of
// them. A test makes a fresh one instead of reloading modules. Also the
// store's shape, and the small helpers all three use.
import type { StoreApi } from "zustand";
import { invoke } from "../../bridge/ipc";
import { ignore } from "../log";
import { serversStore } from "../stores/serversStore";
import { isGroup, isRawProfile, type ConnectTarget } from "../types";

export type ConnectionStatus = "disconnected" | "connecting" | "connected" | "disconnecting" | "error";
export type AutoSelectPhase = "idle" | "pinging" | "switching" | "connecting" | "monitoring" | "error";
export type DisconnectReason = "user_initiated" | "auto_select" | "auto_slow_server";

export interface TrafficStats {
  upload: number;
  download: number;
  uploadSpeed: number;
  downloadSpeed: number;
}

export interface ConnectionState {
  status: ConnectionStatus;
  error: string | null;
  traffic: TrafficStats;
  restored: boolean;
  autoSelectEnabled: boolean;
  autoSelectPhase: AutoSelectPhase;
  /**
   * Why the last lift of the kill switch failed, while the firewall may still
   * block every connection; null once a lift has worked.
   */
  killSwitchLiftError: string | null;
  /** The health probe found the network itself gone (proxied and direct probes failed). */
  networkOffline: boolean;
  /** The reconnect was given up with the kill switch engaged: the firewall holds all traffic. */
  blockedAfterGiveUp: boolean;

  restoreState: () => Promise<void>;
  connect: () => Promise<void>;
  disconnect: (reason?: DisconnectReason) => Promise<void>;
  startStatsPolling: (apiPort: number) => void;
  stopStatsPolling: () => void;
  updateTraffic: (values: Partial<TrafficStats>) => void;
  startHealthCheck: () => void;
  stopHealthCheck: () => void;
  startAutoSelect: () => Promise<void>;
  stopAutoSelect: () => void;
  tryAutoConnect: (reason: string) => Promise<void>;
  /** Lifts the kill switch once more after a failed lift. */
  retryKillSwitchLift: () => Promise<void>;
}

export type ConnectionStoreApi = StoreApi<ConnectionState>;

export interface Controller {
  /** Queues a connect or disconnect body behind every earlier one. */
  enqueue(body: () => Promise<void>): Promise<void>;
  /**
   * Raised by every disconnect before its body is queued: a connect requested
   * earlier that has not started yet must not bring the connection back, and
   * a health run or reconnect that belongs to an earlier connection stops.
   */
  generation: number;
  /** This page engaged the kill switch: only a kill switch of our own is lifted when health returns. */
  killSwitchEngaged: boolean;
  /**
   * Set only by a connect of this page: a connection adopted after a reload
   * has no known start, so ending it reports no duration.
   */
  startedAt: number | null;
}

export function createController(): Controller {
  // The chain itself never rejects, so one failed body cannot block the next.
  let chain: Promise<void> = Promise.resolve();
  return {
    enqueue(body) {
      const run = chain.then(body);
      chain = run.then(ignore, ignore);
      return run;
    },
    generation: 0,
    killSwitchEngaged: false,
    startedAt: null,
  };
}

// ---------------------------------------------------------------- shared helpers

export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < 1048576) return `${(bytesPerSecond / 1024).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / 1048576).toFixed(1)} MB/s`;
}

export function targetDisplayName(target: ConnectTarget): string {
  if (target.name) return target.name;
  if (isGroup(target)) return "Group";
  if (isRawProfile(target)) return "VPN";
  return target.address;
}

export function activeTargetName(): string | undefined {
  const target = serversStore.getState().getActiveTarget();
  return target ? targetDisplayName(target) : undefined;
}

export function refreshTray(
  connected: boolean,
  serverName?: string,
  uploadSpeed?: number,
  downloadSpeed?: number,
): void {
  invoke("update_tray", {
    isConnected: connected,
    serverName: serverName ?? null,
    uploadSpeed: uploadSpeed === undefined ? null : formatSpeed(uploadSpeed),
    downloadSpeed: downloadSpeed === undefined ? null : formatSpeed(downloadSpeed),
  }).catch(ignore);
}
