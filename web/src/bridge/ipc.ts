// The front end's bridge to the back end. The shell injects the page-side
// bridge before any script runs; everything here goes through it.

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
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a back-end event; the returned function ends the subscription. */
export async function listen<T>(event: string, handler: (e: BackendEvent<T>) => void): Promise<UnlistenFn> {
  const stop = await bridge().listen(event, handler as (e: BackendEvent<unknown>) => void);
  return () => {
    void stop().catch(() => undefined);
  };
}

/** Emits an event to every listener of every page, this one included. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload: payload ?? null });
}
