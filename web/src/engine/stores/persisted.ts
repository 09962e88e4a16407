import { create } from "zustand";
import type { StateStorage } from "zustand/middleware";
import { logsStore } from "./logsStore";

// Reading back a stored record must never let a foreign or damaged value in:
// each field is taken only when it has the type its default has.

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function mergeTyped<T extends object>(persisted: unknown, current: T): T {
  if (!isRecord(persisted)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const [key, value] of Object.entries(current)) {
    if (typeof value === "function" || !(key in persisted)) continue;
    const stored = persisted[key];
    if (Array.isArray(value) ? Array.isArray(stored) : typeof stored === typeof value && stored !== null) {
      merged[key] = stored;
    }
  }
  return merged as T;
}

// ---------------------------------------------------------------- the page's storage

/** Whether a write of the page's storage was refused (the storage full, the disk full) since the page loaded. */
export interface StorageTroubleState {
  /** The store whose write was refused first, null while every write has worked. */
  refusedStore: string | null;
  /** The user has read the warning; it does not come back in this window's life. */
  dismissed: boolean;
  dismiss: () => void;
}

export const storageTrouble = create<StorageTroubleState>()((set) => ({
  refusedStore: null,
  dismissed: false,
  dismiss: () => set({ dismissed: true }),
}));

/**
 * The web view's local storage for the stores' persistence. A refused write
 * (quota, disk) throws nothing at the store, whose state lives on in memory,
 * and leaves the record that was last saved as it was, whole; the first
 * refusal is told, once, in the log and on screen.
 */
export const pageStorage: StateStorage = {
  getItem: (name) => localStorage.getItem(name),
  removeItem: (name) => localStorage.removeItem(name),
  setItem: (name, value) => {
    try {
      localStorage.setItem(name, value);
    } catch (e) {
      if (storageTrouble.getState().refusedStore !== null) return;
      storageTrouble.setState({ refusedStore: name });
      const why = e instanceof Error ? `${e.name}: ${e.message}` : String(e);
      logsStore.getState().addLog("error", `Saving "${name}" was refused (${why}); the last saved state is kept`);
    }
  },
};
