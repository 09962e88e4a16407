// The front end's bridge to the back end. The shell injects the page-side
// bridge before any script runs; everything here goes through it.
import type { CommandAnswer, CommandName, CommandParams } from "./commands";
import type { EventName, Events } from "./events";

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (e: BackendEvent<unknown>) => void): Promise<() => Promise<unknown>>;
}

declare global {
  interface Window {
    __NIMBOLANE__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = typeof window === "undefined" ? undefined : window.__NIMBOLANE__;
  if (!b) throw "the native bridge is not available";
  return b;
}

/** Calls a back-end command; rejects with the command's failure text. */
export function invoke<C extends CommandName>(cmd: C, ...params: CommandParams<C>): Promise<CommandAnswer<C>> {
  const args = params[0] ?? {};
  try {
    return bridge().invoke(cmd, args) as Promise<CommandAnswer<C>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a back-end event; the returned function ends the subscription. */
export async function listen<E extends EventName>(
  event: E,
  handler: (e: BackendEvent<Events[E]>) => void,
): Promise<UnlistenFn> {
  const stop = await bridge().listen(event, handler as (e: BackendEvent<unknown>) => void);
  return () => {
    void stop().catch(() => undefined);
  };
}

/** Emits an event to every listener of every page, this one included. */
export function emit<E extends EventName>(event: E, payload?: Events[E]): Promise<void> {
  return invoke("plugin:event|emit", { event, payload: payload ?? null }).then(() => undefined);
}
