// The single owner of the connection: it turns the chosen target into core
// configurations, a running core pair, the system proxy and the tray's state,
// adopts a connection that survived a window reload, polls the traffic
// counters and tears everything down again. It makes the controller's state
// (controller.ts) and hands it to the health loop (healthCheck.ts) and to
// automatic selection (autoSelect.ts), which never import this module: the
// imports go one way, whatever order the entry points load them in.
import { create } from "zustand";
import { invoke } from "../../bridge/ipc";
import { analytics } from "../analytics";
import { createAutoSelect, type AutoSelect } from "./autoSelect";
import {
  activeTargetName,
  createController,
  refreshTray,
  targetDisplayName,
  type ConnectionState,
  type DisconnectReason,
  type TrafficStats,
} from "./controller";
import { createHealthCheck, type HealthCheck } from "./healthCheck";
import { patchRawConfig, rawProfileAddresses } from "../links/links";
import { errorText, ignore, log } from "../log";
import { serversStore, userSubscriptionId } from "../stores/serversStore";
import { settingsStore } from "../stores/settingsStore";
import { buildSingboxConfig, currentTunInterfaceName, resetTunInterfaceName } from "../config/singboxConfig";
import { API_PORT_OFFSET, isGroup, isRawProfile, type Server } from "../types";
import { buildXrayConfig } from "../config/xrayConfig";

export type { AutoSelectPhase, ConnectionState, ConnectionStatus, DisconnectReason, TrafficStats } from "./controller";
export { formatSpeed, refreshTray, targetDisplayName } from "./controller";
// The root view and the Home page reach every entry point through this module.
export { pingServers } from "./autoSelect";

/** The error that makes the Home page offer a restart with administrator rights. */
export const NEED_ADMIN = "NEED_ADMIN";
const STATS_INTERVAL_MS = 1000;

const zeroTraffic = (): TrafficStats => ({ upload: 0, download: 0, uploadSpeed: 0, downloadSpeed: 0 });

// ---------------------------------------------------------------- the store

/** One connection controller: its state, its store, its health loop and its automatic selection. */
export function createConnection() {
  const controller = createController();
  let statsTimer: ReturnType<typeof setInterval> | null = null;
  // A sample still on its way when its poll is cancelled must not write traffic
  // (or a "connected" tray) after the disconnect that cancelled it.
  let statsPollGeneration = 0;
  let restoring: Promise<void> | null = null;
  // Made right after the store, which they watch; its operations run only later.
  let health!: HealthCheck;
  let auto!: AutoSelect;

  const store = create<ConnectionState>()((set, get) => {
    async function restoreBody(): Promise<void> {
      const { socksPort } = settingsStore.getState();
      const generation = controller.generation;
      try {
        const [xray, singbox] = await invoke("check_running_state", { socksPort });
        // A connect or disconnect that came first owns the connection now.
        if (!xray || generation !== controller.generation || get().status !== "disconnected") {
          set({ restored: true });
          return;
        }
        log("info", `Restored connection state: xray=${xray}, sing-box=${singbox}`);
        // A page loaded again under a live connection (its web view crashed)
        // takes over a kill switch engaged before it: the first sound check lifts it.
        try {
          if ((await invoke("get_kill_switch_status")) === true) controller.killSwitchEngaged = true;
        } catch (e) {
          console.error("Failed to read the kill switch's state:", e);
        }
        if (generation !== controller.generation || get().status !== "disconnected") {
          set({ restored: true });
          return;
        }
        set({ status: "connected", error: null, restored: true });
        refreshTray(true, activeTargetName(), 0, 0);
        get().startStatsPolling(socksPort + API_PORT_OFFSET);
        get().startHealthCheck();
      } catch (e) {
        console.error("Failed to restore state:", e);
        set({ restored: true });
      }
    }

    // A reconnect runs while the lost connection's traffic poll still does: a
    // failed attempt must end it, or it goes on reporting "connected" to the
    // tray and asking for statistics every second.
    function failed(error: string): void {
      get().stopStatsPolling();
      // A reconnect that failed leaves the kill switch the health loop engaged:
      // the firewall holds the traffic until the user connects or turns it off.
      set({ status: "error", error, blockedAfterGiveUp: controller.killSwitchEngaged });
    }

    async function connectBody(generation: number): Promise<void> {
      if (generation !== controller.generation) return;
      const { status } = get();
      if (status === "connecting" || status === "connected") return;

      const servers = serversStore.getState();
      const target = servers.getActiveTarget();
      if (!target) {
        log("error", "No server selected");
        failed("No server selected");
        return;
      }

      const raw = isRawProfile(target) ? target : null;
      let members: Server[] = [];
      if (isGroup(target)) {
        members = servers.getGroupMembers(target);
        if (members.length === 0) {
          log("error", `Group "${target.name}" has no valid members`);
          failed("Group has no members");
          return;
        }
      } else if (!raw) {
        members = [target as Server];
      }

      // One reading of the settings for the whole attempt: a change meanwhile
      // takes effect at the next connect.
      const { socksPort, httpPort, tunMode, systemProxy } = settingsStore.getState();
      const name = raw ? raw.name : targetDisplayName(target);

      if (tunMode) {
        try {
          const admin = await invoke("check_admin_privileges");
          if (admin === false) {
            log("warning", "TUN mode requires admin privileges. Requesting elevation...");
            failed(NEED_ADMIN);
            return;
          }
        } catch (e) {
          log("error", `Failed to check admin privileges: ${errorText(e)}`);
        }
      }

      set({ status: "connecting", error: null, networkOffline: false, blockedAfterGiveUp: false });
      const suffix = isGroup(target) ? ` (${members.length} nodes)` : raw ? " (provider config)" : "";
      log("info", `Connecting to ${name}${suffix}...`);

      const first = members[0];
      const started = Date.now();
      try {
        let xrayConfig: string;
        if (raw) xrayConfig = patchRawConfig(raw.rawConfig, socksPort, httpPort);
        else if (isGroup(target))
          xrayConfig = JSON.stringify(buildXrayConfig({ group: target, members }, socksPort, httpPort));
        else xrayConfig = JSON.stringify(buildXrayConfig(first, socksPort, httpPort));
        await invoke("write_config", { config: xrayConfig, coreType: "xray" });

        if (tunMode) {
          const bypass = raw ? rawProfileAddresses(raw.rawConfig) : members.map((m) => m.address);
          await invoke("write_config", {
            config: JSON.stringify(buildSingboxConfig(socksPort, bypass)),
            coreType: "singbox",
          });
        }
        log("info", `Connection stage config generation/write: ${Date.now() - started} ms`);

        await invoke("start_core", { tunMode, socksPort, tunInterfaceName: currentTunInterfaceName() });
        if (!tunMode && systemProxy) await invoke("enable_system_proxy", { port: httpPort });

        // A kill switch left engaged by the health loop must not outlive the
        // connection that replaces the lost one.
        invoke("disable_kill_switch").then(
          () => set({ killSwitchLiftError: null }),
          (e: unknown) => {
            log("warning", `disable_kill_switch on reconnect failed: ${errorText(e)}`);
            set({ killSwitchLiftError: errorText(e) });
          },
        );
        // A successful connect sends its own disable_kill_switch; nothing is engaged after it.
        controller.killSwitchEngaged = false;

        set({ status: "connected", error: null });
        refreshTray(true, name, 0, 0);
        log("info", `Connected to ${name}`);
        const now = Date.now();
        controller.startedAt = now;

        analytics.connectionStarted({
          protocol: first ? first.protocol : "vless",
          serverAddress: first?.address || raw?.primaryAddress || "raw",
          isOwnSubscription: (first ?? raw)?.subscriptionId === userSubscriptionId,
          tunMode,
          systemProxy,
        });

        if (isGroup(target)) servers.updateGroup(target.id, { lastConnected: now });
        else if (raw) servers.updateRawProfile(raw.id, { lastConnected: now });
        else servers.updateServer(target.id, { lastConnected: now });

        get().startStatsPolling(socksPort + API_PORT_OFFSET);
        get().startHealthCheck();
      } catch (e) {
        const message = errorText(e);
        log("error", `Connection failed: ${message}`);
        failed(message);
        refreshTray(false);
        analytics.connectionError(message, { server_protocol: first ? first.protocol : "raw", tun_mode: tunMode });
        // A command's rejection is its failure text; only our own throws are bugs worth a report.
        if (e instanceof Error) analytics.captureException(e, { context: "connection_failed" });
        resetTunInterfaceName();
        await invoke("stop_core").catch(ignore);
        await invoke("disable_system_proxy").catch(ignore);
      }
    }

    async function disconnectBody(reason: DisconnectReason): Promise<void> {
      if (controller.startedAt !== null) {
        const { upload, download } = get().traffic;
        analytics.connectionEnded(Math.round((Date.now() - controller.startedAt) / 1000), upload, download, reason);
        controller.startedAt = null;
      }
      get().stopHealthCheck();
      get().stopStatsPolling();
      resetTunInterfaceName();

      set({ status: "disconnecting", error: null, traffic: zeroTraffic() });
      refreshTray(false);
      log("info", "Disconnecting...");

      const [stop, proxy, killSwitch] = await Promise.allSettled([
        invoke("stop_core"),
        invoke("disable_system_proxy"),
        invoke("disable_kill_switch"),
      ]);
      if (stop.status === "rejected") log("error", `stop_core error: ${errorText(stop.reason)}`);
      if (proxy.status === "rejected") log("error", `disable_system_proxy error: ${errorText(proxy.reason)}`);
      if (killSwitch.status === "rejected") log("error", `disable_kill_switch error: ${errorText(killSwitch.reason)}`);
      // "Disconnected" alone would read as a working network; a block the
      // lift left in force is said beside it, with a way to lift it again.
      set({ killSwitchLiftError: killSwitch.status === "rejected" ? errorText(killSwitch.reason) : null });

      if (stop.status === "rejected") {
        const text = `Disconnect failed: ${errorText(stop.reason)}`;
        set({ status: "error", error: text });
        log("error", text);
        return;
      }
      set({ status: "disconnected", error: null, networkOffline: false, blockedAfterGiveUp: false });
      log("info", "Disconnected");
    }

    return {
      status: "disconnected",
      error: null,
      traffic: zeroTraffic(),
      restored: false,
      autoSelectEnabled: false,
      autoSelectPhase: "idle",
      killSwitchLiftError: null,
      networkOffline: false,
      blockedAfterGiveUp: false,

      restoreState: () => {
        if (get().restored) return Promise.resolve();
        // The root view may run its effects twice; one question to the back end is enough.
        restoring ??= restoreBody().finally(() => {
          restoring = null;
        });
        return restoring;
      },

      connect: () => {
        const generation = controller.generation;
        return controller.enqueue(() => connectBody(generation));
      },

      disconnect: (reason = "user_initiated") => {
        controller.generation++;
        get().stopHealthCheck();
        return controller.enqueue(() => disconnectBody(reason));
      },

      startStatsPolling: (apiPort) => {
        get().stopStatsPolling();
        const poll = statsPollGeneration;
        let lastUp = 0;
        let lastDown = 0;
        let lastAt = Date.now();
        // With the core gone an answer takes seconds; a tick that finds one
        // still on its way is skipped, so the queries never pile up.
        let inFlight = false;

        const sample = async () => {
          if (inFlight) return;
          inFlight = true;
          try {
            const [up, down] = await invoke("get_xray_stats", { apiPort });
            if (poll !== statsPollGeneration) return;
            const now = Date.now();
            const elapsed = (now - lastAt) / 1000;
            // Totals shrink when the core was restarted underneath us: no negative speeds.
            const uploadSpeed = elapsed > 0 ? Math.max(0, (up - lastUp) / elapsed) : 0;
            const downloadSpeed = elapsed > 0 ? Math.max(0, (down - lastDown) / elapsed) : 0;
            console.log(`[Stats] up: ${up}, down: ${down}, upSpeed: ${uploadSpeed}, downSpeed: ${downloadSpeed}`);
            lastUp = up;
            lastDown = down;
            lastAt = now;
            get().updateTraffic({ upload: up, download: down, uploadSpeed, downloadSpeed });
          } catch (e) {
            console.error("[Stats] Error polling stats:", e);
          } finally {
            inFlight = false;
          }
        };

        void sample();
        statsTimer = setInterval(() => void sample(), STATS_INTERVAL_MS);
      },

      stopStatsPolling: () => {
        statsPollGeneration++;
        if (statsTimer !== null) clearInterval(statsTimer);
        statsTimer = null;
      },

      updateTraffic: (values) => {
        const traffic = { ...get().traffic, ...values };
        set({ traffic });
        refreshTray(true, activeTargetName(), traffic.uploadSpeed, traffic.downloadSpeed);
      },

      startHealthCheck: () => health.start(),
      stopHealthCheck: () => health.stop(),
      startAutoSelect: () => auto.start(),
      stopAutoSelect: () => auto.stop(),
      tryAutoConnect: (reason) => auto.tryAutoConnect(reason),
      retryKillSwitchLift: async () => {
        try {
          await invoke("disable_kill_switch");
          set({ killSwitchLiftError: null });
          log("info", "Kill switch lifted (retry)");
        } catch (e) {
          set({ killSwitchLiftError: errorText(e) });
          log("error", `disable_kill_switch error: ${errorText(e)}`);
        }
      },
    };
  });
  health = createHealthCheck(controller, store);
  auto = createAutoSelect(store);
  /** Lifts the kill switch when the user turns it off while it holds the traffic of a lost connection. */
  const followKillSwitchSetting = () =>
    settingsStore.subscribe((now, before) => {
      if (before.killSwitch && !now.killSwitch && controller.killSwitchEngaged) {
        void health.liftKillSwitch("turned off in settings").then(() => store.setState({ blockedAfterGiveUp: false }));
      }
    });
  return { controller, store, health, auto, followKillSwitchSetting };
}

export type Connection = ReturnType<typeof createConnection>;

const connection = createConnection();
// What the user asked for when they turn the kill switch off is the internet back.
connection.followKillSwitchSetting();

/** The program's connection store. */
export const connectionStore = connection.store;
export const { engageKillSwitch, liftKillSwitch, watchCoreExitForKillSwitch } = connection.health;
export const { tryAutoConnect } = connection.auto;
