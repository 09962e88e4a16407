// Test builds only (Vite mode "automation"): what the end-to-end tests and
// benches cannot do through a control of the pages they use — the settings
// and the routing mode (their pages are elsewhere), and reading the
// connection's state and the log back. Importing, connecting and
// disconnecting go through the pages' own controls. Nothing here is in a
// product build.
import { connectionStore } from "./engine/connection/connectionStore";
import { logsStore } from "./engine/stores/logsStore";
import { routingStore, type RoutingMode } from "./engine/stores/routingStore";
import { settingsStore, type AppSettings } from "./engine/stores/settingsStore";

export interface Automation {
  updateSettings(partial: Partial<AppSettings>): void;
  setRoutingMode(mode: RoutingMode): void;
  /** The connection's state as plain data. */
  connection(): { status: string; error: string | null; traffic: Record<string, number> };
  logs(): { level: string; message: string }[];
}

declare global {
  interface Window {
    __nimbolaneAutomation?: Automation;
  }
}

export const automation: Automation = {
  updateSettings: (partial) => settingsStore.getState().updateSettings(partial),
  setRoutingMode: (mode) => routingStore.getState().applyPreset(mode),
  connection() {
    const { status, error, traffic } = connectionStore.getState();
    return { status, error, traffic: { ...traffic } };
  },
  logs: () => logsStore.getState().logs.map(({ level, message }) => ({ level, message })),
};

window.__nimbolaneAutomation = automation;
