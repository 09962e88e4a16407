import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { analytics } from "../analytics";
import { isRecord, mergeTyped, pageStorage } from "./persisted";

export interface AppSettings {
  socksPort: number;
  httpPort: number;
  autoConnect: boolean;
  autoStart: boolean;
  autoUpdateSubscriptions: boolean;
  systemProxy: boolean;
  tunMode: boolean;
  killSwitch: boolean;
  theme: "light" | "dark" | "system";
  language: "system" | "en" | "ru";
  logLevel: "debug" | "info" | "warning" | "error" | "none";
  onboardingCompleted: boolean;
}

export const defaultSettings: AppSettings = {
  socksPort: 10808,
  httpPort: 10809,
  autoConnect: false,
  autoStart: true,
  autoUpdateSubscriptions: true,
  systemProxy: true,
  tunMode: true,
  killSwitch: false,
  theme: "dark",
  language: "system",
  logLevel: "warning",
  onboardingCompleted: false,
};

export interface SettingsState extends AppSettings {
  collapsedSubscriptions: string[];
  _hasHydrated: boolean;
  updateSettings: (partial: Partial<AppSettings>) => void;
  resetSettings: () => void;
  toggleSubscriptionCollapse: (subscriptionId: string) => void;
}

export const SETTINGS_STORAGE_KEY = "nimbolane-settings";
export const SETTINGS_VERSION = 3;

export function migrateSettings(persisted: unknown, version: number): unknown {
  if (!isRecord(persisted)) return persisted;
  const state = { ...persisted };
  // Tunnel mode became the default in version 2, the kill switch appeared in 3.
  if (version < 2) state.tunMode = true;
  if (version < 3) state.killSwitch = false;
  return state;
}

export const settingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      ...defaultSettings,
      collapsedSubscriptions: [],
      _hasHydrated: false,
      updateSettings: (partial) => {
        for (const [key, value] of Object.entries(partial)) analytics.settingsChanged(key, value);
        set(partial);
      },
      resetSettings: () => set({ ...defaultSettings, collapsedSubscriptions: [] }),
      toggleSubscriptionCollapse: (subscriptionId) =>
        set((state) => ({
          collapsedSubscriptions: state.collapsedSubscriptions.includes(subscriptionId)
            ? state.collapsedSubscriptions.filter((id) => id !== subscriptionId)
            : [...state.collapsedSubscriptions, subscriptionId],
        })),
    }),
    {
      name: SETTINGS_STORAGE_KEY,
      version: SETTINGS_VERSION,
      storage: createJSONStorage(() => pageStorage),
      migrate: migrateSettings,
      merge: (persisted, current) => ({
        ...mergeTyped(persisted, current),
        collapsedSubscriptions: stringList(isRecord(persisted) ? persisted.collapsedSubscriptions : undefined, current.collapsedSubscriptions),
      }),
      // The flag is written into the state object in place: start-up code
      // polls it, and no subscriber should re-render for it. On a failed read
      // nothing replaced the initial state, which is the one handed in here.
      onRehydrateStorage: (initial) => (state) => {
        (state ?? initial)._hasHydrated = true;
      },
    },
  ),
);

function stringList(value: unknown, fallback: string[]): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : fallback;
}
