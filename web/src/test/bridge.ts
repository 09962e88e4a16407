// The one stand-in for the back-end bridge: test files mock "bridge/ipc" with
// this module. Commands answer from per-test handlers (then from the
// fallback, if one is set, else with nothing) and are recorded; events are
// delivered by `emitEvent`.
import type { CommandName } from "../bridge/commands";
import type { BackendEvent, UnlistenFn } from "../bridge/ipc";

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (e: BackendEvent<unknown>) => void;

const handlers = new Map<string, Handler>();
let fallback: ((cmd: string, args: Record<string, unknown>) => unknown) | null = null;
const listeners = new Map<string, Set<Listener>>();
const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let nextEventId = 1;

export const bridge = {
  calls,
  /** Answers `cmd` with the handler's value; a throw becomes the rejection. */
  on(cmd: CommandName, handler: Handler): void {
    handlers.set(cmd, handler);
  },
  /** Answers every command without a handler of its own; a throw becomes the rejection. */
  answerOthers(answer: (cmd: string, args: Record<string, unknown>) => unknown): void {
    fallback = answer;
  },
  commands(): string[] {
    return calls.map((c) => c.cmd);
  },
  callsOf(cmd: string): Array<Record<string, unknown>> {
    return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },
  listenerCount(event: string): number {
    return listeners.get(event)?.size ?? 0;
  },
  emitEvent(event: string, payload: unknown = null): void {
    for (const l of [...(listeners.get(event) ?? [])]) l({ event, id: nextEventId++, payload });
  },
  reset(): void {
    handlers.clear();
    fallback = null;
    listeners.clear();
    calls.length = 0;
  },
};

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args });
  const handler = handlers.get(cmd);
  if (!handler && !fallback) return Promise.resolve(undefined as T);
  try {
    return Promise.resolve((handler ? handler(args) : fallback!(cmd, args)) as T);
  } catch (e) {
    return Promise.reject(e);
  }
}

export async function listen<T>(event: string, handler: (e: BackendEvent<T>) => void): Promise<UnlistenFn> {
  const set = listeners.get(event) ?? new Set<Listener>();
  listeners.set(event, set);
  const l = handler as Listener;
  set.add(l);
  return () => {
    set.delete(l);
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  bridge.emitEvent(event, payload ?? null);
  return Promise.resolve();
}
