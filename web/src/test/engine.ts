// A scripted back end for the connection engine's tests. Each test file
// mocks "bridge/ipc" with the fake bridge (./bridge); `freshEngine` builds a
// new connection controller over it, with the stores it reads put back to
// their first state, answers every command the way a healthy back end does,
// and lets a test replace single answers, hold them back or emit events.
import { vi } from "vitest";
import type { CommandName } from "../bridge/commands";
import { bridge } from "./bridge";
export { advance, flush, TEST_NOW, useTestClock } from "./clock";
export { deferred, type Deferred } from "./deferred";
import { setAnalyticsSink, type AnalyticsEvent } from "../engine/analytics";
import * as singbox from "../engine/config/singboxConfig";
import { pingServers } from "../engine/connection/autoSelect";
import { createConnection } from "../engine/connection/connectionStore";
import { refreshTray } from "../engine/connection/controller";
import { logsStore } from "../engine/stores/logsStore";
import { routingStore } from "../engine/stores/routingStore";
import { serversStore } from "../engine/stores/serversStore";
import { settingsStore } from "../engine/stores/settingsStore";
import type { RawProfile, Server, ServerGroup } from "../engine/types";

export type Handler = (args: Record<string, unknown>) => unknown;


/** A handler that rejects with a command's failure text. */
export const rejects =
  (text: unknown): Handler =>
  () => {
    throw text;
  };

/** Answers in turn; the last answer repeats. Plain values are answers, functions are handlers. */
export function sequence(...answers: unknown[]): Handler {
  let i = 0;
  return (args) => {
    const a = answers[Math.min(i++, answers.length - 1)];
    return typeof a === "function" ? (a as Handler)(args) : a;
  };
}

const healthy: Partial<Record<CommandName, Handler>> = {
  check_running_state: () => [false, false],
  check_admin_privileges: () => true,
  write_config: () => null,
  start_core: () => null,
  stop_core: () => null,
  enable_system_proxy: () => null,
  disable_system_proxy: () => null,
  enable_kill_switch: () => null,
  disable_kill_switch: () => null,
  get_xray_stats: () => [0, 0],
  update_tray: () => null,
  check_connection_health: () => "ok",
  probe_tunnel: () => "ok",
  read_core_log: () => "",
  ping_server: () => 50,
  check_vpn_resources: () => [],
};

export interface EngineOptions {
  servers?: Server[];
  groups?: ServerGroup[];
  rawProfiles?: RawProfile[];
  activeServerId?: string | null;
  settings?: Record<string, unknown>;
}

/** Puts a store back to the state it was made with, its operations included. */
function resetStore<T>(store: { getInitialState: () => T; setState: (state: T, replace: true) => void }): void {
  store.setState(store.getInitialState(), true);
}

export function freshEngine(options: EngineOptions = {}) {
  localStorage.clear();
  resetStore(serversStore);
  resetStore(settingsStore);
  resetStore(routingStore);
  resetStore(logsStore);
  singbox.resetTunInterfaceName();
  bridge.reset();
  bridge.answerOthers((cmd, args) => {
    const handler = healthy[cmd as CommandName];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  });

  const console_: Array<[string, string]> = [];
  for (const method of ["log", "error", "warn"] as const) {
    vi.spyOn(console, method).mockImplementation((...parts: unknown[]) => {
      console_.push([method, parts.map((p) => (typeof p === "string" ? p : String(p))).join(" ")]);
    });
  }

  const events: AnalyticsEvent[] = [];
  setAnalyticsSink((e) => events.push(e));

  // Proxy mode unless a test asks for the tunnel: it needs no admin check.
  settingsStore.setState({
    tunMode: false,
    systemProxy: true,
    killSwitch: false,
    autoConnect: false,
    ...options.settings,
  });
  serversStore.setState({
    servers: options.servers ?? [],
    groups: options.groups ?? [],
    rawProfiles: options.rawProfiles ?? [],
    subscriptions: [],
    activeServerId: options.activeServerId === undefined ? (options.servers?.[0]?.id ?? null) : options.activeServerId,
  });

  const connection = createConnection();
  const { store, health, auto } = connection;
  const statuses: string[] = [];
  store.subscribe((s, prev) => {
    if (s.status !== prev.status) statuses.push(s.status);
  });

  return {
    controller: connection.controller,
    store,
    s: () => store.getState(),
    engageKillSwitch: health.engageKillSwitch,
    liftKillSwitch: health.liftKillSwitch,
    watchCoreExitForKillSwitch: health.watchCoreExitForKillSwitch,
    tryAutoConnect: auto.tryAutoConnect,
    followKillSwitchSetting: connection.followKillSwitchSetting,
    pingServers,
    refreshTray,
    serversStore,
    settingsStore,
    singbox,
    events,
    statuses,
    /** Replaces one command's answer. */
    on: (cmd: CommandName, handler: Handler) => bridge.on(cmd, handler),
    calls: bridge.calls,
    names: () => bridge.commands(),
    argsOf: (cmd: CommandName) => bridge.callsOf(cmd),
    count: (cmd: CommandName) => bridge.callsOf(cmd).length,
    clearCalls: () => bridge.calls.splice(0),
    clearLogs: () => logsStore.getState().clearLogs(),
    emit: (event: string, payload: unknown) => bridge.emitEvent(event, payload),
    logs: () => logsStore.getState().logs.map((l) => [l.level, l.message] as [string, string]),
    messages: () => logsStore.getState().logs.map((l) => l.message),
    consoleLines: () => console_.map(([, text]) => text),
    eventNames: () => events.map((e) => e.event),
    eventsNamed: (name: string) => events.filter((e) => e.event === name).map((e) => e.properties),
  };
}

export type Engine = ReturnType<typeof freshEngine>;
