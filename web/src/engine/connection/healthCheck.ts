// Watching a live connection: the back end's health verdict every few
// seconds, a probe that tells a stalled tunnel from an offline machine, the
// reconnects that follow, and the firewall kill switch while the connection
// is down (when the user turned it on). One health loop belongs to one
// controller; the connection store makes it and starts and stops it.
import { invoke, listen, type UnlistenFn } from "../../bridge/ipc";
import { analytics } from "../analytics";
import { refreshTray, type ConnectionStoreApi, type Controller } from "./controller";
import { errorText, ignore, log } from "../log";
import { settingsStore } from "../stores/settingsStore";
import { currentTunInterfaceName, resetTunInterfaceName } from "../config/singboxConfig";
import { API_PORT_OFFSET } from "../types";

export const FIRST_CHECK_DELAY_MS = 8000;
export const CHECK_INTERVAL_MS = 3000;
export const FAILURES_BEFORE_RECONNECT = 2;
export const RECONNECT_ATTEMPT_LIMIT = 3;
export const STALLS_BEFORE_RECONNECT = 2;
export const STALL_RECONNECT_SPACING_MS = 20000;
export const STALL_RECONNECT_ATTEMPTS = 3;
export const RECONNECT_PAUSE_MS = 2000;
export const STALL_ATTEMPT_PAUSE_MS = 3000;
const ERROR_LOG_TAIL = 1000;
const CRASH_LOOP_LOG_TAIL = 2000;

interface Run {
  generation: number;
  connectionGeneration: number;
  socksPort: number;
  httpPort: number;
  tunMode: boolean;
  failures: number;
  attempts: number;
  reconnecting: boolean;
  probing: boolean;
  stalled: number;
  offlineReported: boolean;
}

// The totals the statistics poll last read: they move only while the core
// carries traffic.
function trafficTotal(connectionStore: ConnectionStoreApi): number {
  const { upload, download } = connectionStore.getState().traffic;
  return (upload ?? 0) + (download ?? 0);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const stopCores = async () => {
  await invoke("stop_core").catch(ignore);
  await invoke("disable_system_proxy").catch(ignore);
};

export interface HealthCheck {
  start(): void;
  stop(): void;
  engageKillSwitch(reason: string): Promise<void>;
  liftKillSwitch(reason: string): Promise<void>;
  /** Engages the kill switch as soon as a core dies under a live connection; the health loop reconnects. */
  watchCoreExitForKillSwitch(): Promise<UnlistenFn>;
}

export function createHealthCheck(controller: Controller, connectionStore: ConnectionStoreApi): HealthCheck {
  let healthGeneration = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastStallReconnectAt = 0;

  // Every reconnect ends its run: a successful one starts a new run through
  // connect. The attempt count is handed over to that run, so that consecutive
  // reconnects with no sound check between them count up to the give-up; an
  // "ok" answer, or any connect that is not a reconnect, starts again from 0.
  let carriedAttempts: number | null = null;

  function cancelTimer(): void {
    if (timer !== null) {
      clearTimeout(timer);
      clearInterval(timer);
    }
    timer = null;
  }

  function alive(run: Run): boolean {
    return (
      run.generation === healthGeneration &&
      run.connectionGeneration === controller.generation &&
      connectionStore.getState().status === "connected"
    );
  }

  // ---------------------------------------------------------------- kill switch

  async function engageKillSwitch(reason: string): Promise<void> {
    if (!settingsStore.getState().killSwitch) return;
    try {
      await invoke("enable_kill_switch");
      if (!controller.killSwitchEngaged) log("info", `Kill switch engaged (${reason})`);
      controller.killSwitchEngaged = true;
    } catch (e) {
      log("error", `Kill switch failed (${reason}): ${errorText(e)}`);
    }
  }

  async function liftKillSwitch(reason: string): Promise<void> {
    if (!controller.killSwitchEngaged) return;
    // Cleared before the call: checks overlap, and two sound answers must not lift twice.
    controller.killSwitchEngaged = false;
    try {
      await invoke("disable_kill_switch");
      connectionStore.setState({ killSwitchLiftError: null });
      log("info", `Kill switch lifted (${reason})`);
    } catch (e) {
      log("warning", `Kill switch lift failed (${reason}): ${errorText(e)}`);
      connectionStore.setState({ killSwitchLiftError: errorText(e) });
    }
  }

  function watchCoreExitForKillSwitch(): Promise<UnlistenFn> {
    return listen("core-exited", (event) => {
      const payload = event.payload;
      if (!payload || payload.expected !== false) return;
      const { status } = connectionStore.getState();
      if (status !== "connected" && status !== "connecting") return;
      void engageKillSwitch(`${payload.core} died`);
    });
  }

  // ---------------------------------------------------------------- the loop

  function startHealthCheck(): void {
    cancelTimer();
    const generation = ++healthGeneration;
    const { socksPort, httpPort, tunMode } = settingsStore.getState();
    const run: Run = {
      generation,
      connectionGeneration: controller.generation,
      socksPort,
      httpPort,
      tunMode,
      failures: 0,
      attempts: carriedAttempts ?? 0,
      reconnecting: false,
      probing: false,
      stalled: 0,
      offlineReported: false,
    };
    timer = setTimeout(() => {
      if (generation !== healthGeneration) return;
      // Checks start on time even while an earlier one waits for its answer:
      // a back end that hangs is itself a sign of trouble.
      timer = setInterval(() => void check(run), CHECK_INTERVAL_MS);
      void check(run);
    }, FIRST_CHECK_DELAY_MS);
  }

  function stopHealthCheck(): void {
    healthGeneration++;
    cancelTimer();
  }

  async function check(run: Run): Promise<void> {
    if (connectionStore.getState().status !== "connected" || run.reconnecting || !alive(run)) return;
    const totalBefore = trafficTotal(connectionStore);
    try {
      const verdict = await invoke("check_connection_health", {
        tunMode: run.tunMode,
        tunInterfaceName: currentTunInterfaceName(),
        socksPort: run.socksPort,
      });
      if (!alive(run)) return;

      if (verdict === "ok") {
        run.failures = 0;
        run.attempts = 0;
        if (controller.killSwitchEngaged) void liftKillSwitch("health recovered");
        if (!run.probing && !run.reconnecting) void probe(run);
        return;
      }

      const text = String(verdict);
      // A port that did not answer in time while traffic went through the
      // core meanwhile is a core too busy to take a new connection at once
      // (a loaded machine), not a lost one: restarting it would drop what it carries.
      // The check holds the thread that answers the page's calls (the statistics
      // poll's among them) while it waits, so the core's totals are read once
      // more now: grown since before the check, the core carries traffic.
      const carriesTraffic = text.includes("not responding") && (await totalsGrewSince(run, totalBefore));
      if (!alive(run)) return;
      if (carriesTraffic) {
        console.log(`[HealthCheck] ${text}, but the connection carries traffic: not a failure`);
        return;
      }
      run.failures++;
      void engageKillSwitch(text);
      if (run.failures < FAILURES_BEFORE_RECONNECT) {
        console.log(`[HealthCheck] transient failure ${run.failures}/${FAILURES_BEFORE_RECONNECT}: ${text}`);
        return;
      }

      run.failures = 0;
      run.reconnecting = true;
      run.attempts++;
      try {
        await reconnect(run, text);
      } finally {
        run.reconnecting = false;
      }
    } catch (e) {
      console.error("[HealthCheck] Error:", e);
    }
  }

  async function totalsGrewSince(run: Run, totalBefore: number): Promise<boolean> {
    if (trafficTotal(connectionStore) > totalBefore) return true;
    try {
      const [up, down] = await invoke("get_xray_stats", { apiPort: run.socksPort + API_PORT_OFFSET });
      return up + down > totalBefore;
    } catch {
      // No answer from the core's own statistics either: nothing shows it alive.
      return false;
    }
  }

  async function reconnect(run: Run, text: string): Promise<void> {
    const core = text.includes("sing-box") ? "sing-box" : "xray";
    let coreLog: string;
    try {
      coreLog = String(await invoke("read_core_log", { core }));
    } catch (e) {
      coreLog = `<no log: ${errorText(e)}>`;
    }
    if (!alive(run)) return;

    await engageKillSwitch("reconnect starting");
    // A disconnect while the switch was being engaged has ended this run: the
    // give-up below would otherwise overwrite its "disconnected" with an error.
    if (!alive(run)) return;
    log("error", `Connection lost: ${text} - reconnecting... (attempt ${run.attempts}/${RECONNECT_ATTEMPT_LIMIT})`);
    analytics.connectionError(text, {
      core,
      reconnect_attempt: run.attempts,
      tun_mode: run.tunMode,
      core_log_tail: coreLog.slice(-ERROR_LOG_TAIL),
    });

    const store = connectionStore.getState();
    if (run.attempts >= RECONNECT_ATTEMPT_LIMIT) {
      const giveUp = `Connection failed: ${text} after ${RECONNECT_ATTEMPT_LIMIT} attempts`;
      log("error", giveUp);
      if (coreLog) log("error", `${core} output:\n${coreLog}`);
      analytics.captureException(new Error(`core crash loop: ${text}`), {
        context: "health_check_crash_loop",
        core,
        reconnect_attempts: run.attempts,
        core_log_tail: coreLog.slice(-CRASH_LOOP_LOG_TAIL),
      });
      await stopCores();
      // A disconnect made while the cores were being stopped owns the state now.
      if (!alive(run)) return;
      resetTunInterfaceName();
      store.stopStatsPolling();
      stopHealthCheck();
      connectionStore.setState({
        status: "error",
        error: giveUp,
        networkOffline: false,
        blockedAfterGiveUp: controller.killSwitchEngaged,
      });
      refreshTray(false);
      // The kill switch stays as it is: with the cores crashing, holding traffic is what the user asked for.
      return;
    }

    await stopCores();
    await sleep(RECONNECT_PAUSE_MS);
    if (!alive(run)) return;

    connectionStore.setState({ status: "disconnected", error: null });
    carriedAttempts = run.attempts;
    try {
      await connectionStore.getState().connect();
      if (connectionStore.getState().status === "connected") log("info", "Reconnected successfully");
    } catch (e) {
      log("error", `Reconnect failed: ${errorText(e)}`);
    } finally {
      carriedAttempts = null;
    }
  }

  async function probe(run: Run): Promise<void> {
    run.probing = true;
    try {
      const verdict = await invoke("probe_tunnel", { httpPort: run.httpPort, tunMode: run.tunMode });
      if (!alive(run)) return;

      connectionStore.setState({ networkOffline: verdict === "offline" });
      if (verdict === "ok") {
        run.stalled = 0;
        run.offlineReported = false;
        return;
      }
      if (verdict === "offline") {
        // Reconnecting cannot help a machine without a network; say so once per spell.
        run.stalled = 0;
        if (!run.offlineReported) {
          log("warning", "Network appears offline; waiting for it to return");
          run.offlineReported = true;
        }
        return;
      }

      run.stalled++;
      console.log(`[HealthCheck] stalled probe ${run.stalled}/${STALLS_BEFORE_RECONNECT}`);
      if (run.stalled < STALLS_BEFORE_RECONNECT || Date.now() - lastStallReconnectAt < STALL_RECONNECT_SPACING_MS)
        return;
      run.stalled = 0;
      await stallReconnect(run);
    } catch (e) {
      console.error("[HealthCheck] Probe error:", e);
    } finally {
      run.probing = false;
    }
  }

  async function stallReconnect(run: Run): Promise<void> {
    run.reconnecting = true;
    lastStallReconnectAt = Date.now();
    try {
      log("warning", "Tunnel stalled (core alive, no data) - reconnecting...");
      analytics.connectionError("tunnel stalled", { tun_mode: run.tunMode });
      await engageKillSwitch("tunnel stalled");
      await stopCores();
      await sleep(RECONNECT_PAUSE_MS);
      if (!alive(run)) return;

      for (let n = 1; n <= STALL_RECONNECT_ATTEMPTS; n++) {
        connectionStore.setState({ status: "disconnected", error: null });
        await connectionStore.getState().connect();
        if (connectionStore.getState().status === "connected") {
          log("info", "Reconnected after stall");
          return;
        }
        if (controller.generation !== run.connectionGeneration) return;
        log("warning", `Reconnect after stall failed (attempt ${n}/${STALL_RECONNECT_ATTEMPTS})`);
        await sleep(STALL_ATTEMPT_PAUSE_MS);
        if (controller.generation !== run.connectionGeneration) return;
      }
    } catch (e) {
      log("error", `Stall reconnect failed: ${errorText(e)}`);
    } finally {
      run.reconnecting = false;
    }
  }

  return {
    start: startHealthCheck,
    stop: stopHealthCheck,
    engageKillSwitch,
    liftKillSwitch,
    watchCoreExitForKillSwitch,
  };
}
