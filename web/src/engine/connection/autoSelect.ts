// Connections the user did not pick by hand: automatic selection pings the
// individual servers, connects to a reachable one and keeps watching outside
// resources through it, switching servers when they stop answering; the
// auto-connect at start-up and when the window is shown from the tray. One
// selection belongs to one connection store, which makes it.
import { invoke } from "../../bridge/ipc";
import { targetDisplayName, type ConnectionStoreApi } from "./controller";
import { errorText, log } from "../log";
import { serversStore } from "../stores/serversStore";
import { settingsStore } from "../stores/settingsStore";
import type { Server } from "../types";

export const MONITOR_INTERVAL_MS = 30000;
export const MIN_SWITCH_INTERVAL_MS = 300000;

// White-list servers only reach an allowed set of sites, which is no use as a
// general connection; bypass servers are a last resort.
const WHITELIST_PATTERN = /(?:whitelist|white[\s_-]*list|бел(?:ый|ые|ого|ому|ым|ом)\s+спис)/iu;
const BYPASS_PATTERN = /обход/iu;

export function isWhitelistServer(server: Pick<Server, "name">): boolean {
  return WHITELIST_PATTERN.test(server.name ?? "");
}

export function isBypassServer(server: Pick<Server, "name">): boolean {
  return BYPASS_PATTERN.test(server.name ?? "") && !isWhitelistServer(server);
}

export interface PingResult {
  server: Server;
  latency: number;
}

// ---------------------------------------------------------------- pings

/** Pings every server at once, stores each latency (-1 when unreachable) and answers the reachable ones in order. */
export async function pingServers(servers: Server[]): Promise<PingResult[]> {
  const results = await Promise.all(
    servers.map(async (server): Promise<PingResult> => {
      let latency: number;
      try {
        latency = Number(await invoke("ping_server", { address: server.address, port: server.port }));
      } catch {
        latency = -1;
      }
      serversStore.getState().updateServer(server.id, { latency });
      return { server, latency };
    }),
  );
  return results.filter((r) => r.latency >= 0);
}

export interface AutoSelect {
  start(): Promise<void>;
  stop(): void;
  tryAutoConnect(reason: string): Promise<void>;
}

export function createAutoSelect(connectionStore: ConnectionStoreApi): AutoSelect {
  let autoSelectGeneration = 0;
  let selectionInProgress: number | null = null;
  let lastSwitchAt = 0;
  const failedServers = new Set<string>();
  let monitorTimer: ReturnType<typeof setInterval> | null = null;

  function cancelMonitor(): void {
    if (monitorTimer !== null) clearInterval(monitorTimer);
    monitorTimer = null;
  }

  const isStale = (generation: number) =>
    generation !== autoSelectGeneration || !connectionStore.getState().autoSelectEnabled;

  // ---------------------------------------------------------------- selection

  async function startAutoSelect(): Promise<void> {
    cancelMonitor();
    const generation = ++autoSelectGeneration;
    lastSwitchAt = 0;
    failedServers.clear();
    connectionStore.setState({ autoSelectEnabled: true, autoSelectPhase: "pinging", error: null });
    monitorTimer = setInterval(() => void monitorCheck(generation), MONITOR_INTERVAL_MS);
    await runSelection(generation, false);
  }

  function stopAutoSelect(): void {
    autoSelectGeneration++;
    cancelMonitor();
    lastSwitchAt = 0;
    failedServers.clear();
    connectionStore.setState({ autoSelectEnabled: false, autoSelectPhase: "idle" });
  }

  function giveUp(message: string): void {
    log("error", message);
    stopAutoSelect();
    connectionStore.setState({ autoSelectPhase: "error" });
  }

  async function runSelection(generation: number, isSwitch: boolean): Promise<void> {
    if (selectionInProgress === generation) return;
    selectionInProgress = generation;
    try {
      const activeId = serversStore.getState().activeServerId;
      connectionStore.setState({ autoSelectPhase: isSwitch ? "switching" : "pinging" });

      const candidates = serversStore
        .getState()
        .servers.filter((s) => !failedServers.has(s.id) && !(isSwitch && s.id === activeId) && !isWhitelistServer(s));
      const regular = candidates.filter((s) => !BYPASS_PATTERN.test(s.name ?? ""));
      const bypass = candidates.filter(isBypassServer);

      let reachable = await pingServers(regular);
      if (isStale(generation)) return;
      let usingBypass = false;
      if (reachable.length === 0) {
        reachable = await pingServers(bypass);
        usingBypass = reachable.length > 0;
      }
      if (isStale(generation)) return;

      const pick = reachable.length > 0 ? reachable[Math.floor(Math.random() * reachable.length)] : null;
      if (!pick) {
        if (isSwitch && connectionStore.getState().status === "connected") {
          // A poor connection beats none: keep it and look again after the usual spacing.
          log("warning", "Auto select: no other reachable server; keeping the current connection");
          lastSwitchAt = Date.now();
          connectionStore.setState({ autoSelectPhase: "monitoring" });
          return;
        }
        giveUp("Auto select: no reachable eligible servers");
        return;
      }
      if (usingBypass) log("warning", "Auto select: regular servers are unavailable; using a bypass server");

      if (connectionStore.getState().status !== "disconnected") {
        await connectionStore.getState().disconnect(isSwitch ? "auto_slow_server" : "auto_select");
        if (isStale(generation)) return;
      }

      serversStore.getState().setActiveServer(pick.server.id);
      connectionStore.setState({ autoSelectPhase: "connecting", error: null });
      log("info", `Auto select: connecting to ${pick.server.name || pick.server.address} (${pick.latency} ms)`);
      await connectionStore.getState().connect();
      if (isStale(generation)) return;

      if (connectionStore.getState().status === "connected") {
        lastSwitchAt = Date.now();
        connectionStore.setState({ autoSelectPhase: "monitoring" });
      } else {
        giveUp("Auto select: selected server could not be connected");
      }
    } finally {
      if (selectionInProgress === generation) selectionInProgress = null;
    }
  }

  async function monitorCheck(generation: number): Promise<void> {
    if (
      isStale(generation) ||
      connectionStore.getState().status !== "connected" ||
      selectionInProgress !== null ||
      Date.now() - lastSwitchAt < MIN_SWITCH_INTERVAL_MS
    ) {
      return;
    }
    // Groups balance by themselves and raw profiles are the provider's; only an
    // individual server is ours to replace.
    const active = serversStore.getState().getActiveServer();
    if (!active) return;

    let failed: string[];
    try {
      const answer = await invoke("check_vpn_resources", { httpPort: settingsStore.getState().httpPort });
      failed = Array.isArray(answer) ? answer.map(String) : [];
    } catch (e) {
      failed = [errorText(e)];
    }
    if (isStale(generation) || failed.length === 0) return;

    failedServers.add(active.id);
    log("warning", `Auto select: VPN resource requests failed (${failed.join(", ")}); switching server`);
    await runSelection(generation, true);
  }

  // ---------------------------------------------------------------- auto-connect

  async function tryAutoConnect(reason: string): Promise<void> {
    const { autoConnect } = settingsStore.getState();
    const servers = serversStore.getState();
    log(
      "info",
      `[AutoConnect] trigger=${reason} autoConnect=${autoConnect} activeServerId=${servers.activeServerId ?? null} status=${connectionStore.getState().status}`,
    );
    if (!autoConnect) {
      log("info", "[AutoConnect] disabled — turn it on in Settings");
      return;
    }

    if (servers.activeServerId === null || !servers.getActiveTarget()) {
      const fallback = servers.rawProfiles[0] ?? servers.groups[0] ?? servers.servers[0];
      if (!fallback) {
        log("warning", "[AutoConnect] no servers to pick from — subscription not synced yet");
        return;
      }
      log("info", `[AutoConnect] no valid active target, falling back to ${targetDisplayName(fallback)}`);
      servers.setActiveServer(fallback.id);
    }

    const target = serversStore.getState().getActiveTarget();
    if (!target) {
      log("warning", `[AutoConnect] target ${serversStore.getState().activeServerId} still not found after fallback`);
      return;
    }
    let { status } = connectionStore.getState();
    // Cores that outlived a reload of the page are adopted by the restore;
    // connecting before it has answered would restart them instead.
    if (status === "disconnected" && !connectionStore.getState().restored) {
      await connectionStore.getState().restoreState();
      ({ status } = connectionStore.getState());
    }
    if (status !== "disconnected") {
      log("info", `[AutoConnect] already ${status}, skipping`);
      return;
    }
    log("info", `[AutoConnect] Connecting to ${targetDisplayName(target)}`);
    await connectionStore.getState().connect();
  }

  return { start: startAutoSelect, stop: stopAutoSelect, tryAutoConnect };
}
