// A scripted back end for the connection engine's tests. Each test file
// mocks "bridge/ipc" with the fake bridge (./bridge); `loadEngine` loads the
// engine afresh over it, answers every command the way a healthy back end
// does, and lets a test replace single answers, hold them back or emit events.
import { vi } from "vitest";
import type { CommandName } from "../bridge/commands";
export { advance, flush, TEST_NOW, useTestClock } from "./clock";
import type { AnalyticsEvent } from "../engine/analytics";
import type { RawProfile, Server, ServerGroup } from "../engine/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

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

export const server = (id: string, partial: Partial<Server> = {}): Server => ({
  id,
  name: "Server " + id,
  protocol: "vless",
  address: id + ".example",
  port: 443,
  uuid: "b831381d-6324-4d53-ad4f-8cda48b30811",
  transport: "tcp",
  security: "none",
  ...partial,
});

export const group = (id: string, memberIds: string[], partial: Partial<ServerGroup> = {}): ServerGroup => ({
  id,
  kind: "group",
  name: "Group " + id,
  memberIds,
  strategy: "leastLoad",
  ...partial,
});

export const rawProfile = (id: string, partial: Partial<RawProfile> = {}): RawProfile => ({
  id,
  kind: "raw",
  name: "Provider " + id,
  rawConfig: JSON.stringify({
    inbounds: [{ protocol: "socks", port: 1 }],
    outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "raw.example", port: 443 }] } }],
  }),
  primaryAddress: "raw.example",
  ...partial,
});

export interface EngineOptions {
  servers?: Server[];
  groups?: ServerGroup[];
  rawProfiles?: RawProfile[];
  activeServerId?: string | null;
  settings?: Record<string, unknown>;
}

export async function loadEngine(options: EngineOptions = {}) {
  vi.resetModules();
  localStorage.clear();
  // The engine's modules were loaded afresh, and so was the bridge under them.
  const { bridge } = (await import("../bridge/ipc")) as unknown as typeof import("./bridge");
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

  const analyticsModule = await import("../engine/analytics");
  const events: AnalyticsEvent[] = [];
  analyticsModule.setAnalyticsSink((e) => events.push(e));

  const connection = await import("../engine/connection/connectionStore");
  const health = await import("../engine/connection/healthCheck");
  const auto = await import("../engine/connection/autoSelect");
  const { serversStore } = await import("../engine/stores/serversStore");
  const { settingsStore } = await import("../engine/stores/settingsStore");
  const { logsStore } = await import("../engine/stores/logsStore");
  const singbox = await import("../engine/config/singboxConfig");

  // Proxy mode unless a test asks for the tunnel: it needs no admin check.
  settingsStore.setState({ tunMode: false, systemProxy: true, killSwitch: false, autoConnect: false, ...options.settings });
  serversStore.setState({
    servers: options.servers ?? [],
    groups: options.groups ?? [],
    rawProfiles: options.rawProfiles ?? [],
    subscriptions: [],
    activeServerId: options.activeServerId === undefined ? (options.servers?.[0]?.id ?? null) : options.activeServerId,
  });

  const store = connection.connectionStore;
  const statuses: string[] = [];
  store.subscribe((s, prev) => {
    if (s.status !== prev.status) statuses.push(s.status);
  });

  return {
    ...connection,
    ...health,
    ...auto,
    store,
    s: () => store.getState(),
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

export type Engine = Awaited<ReturnType<typeof loadEngine>>;
