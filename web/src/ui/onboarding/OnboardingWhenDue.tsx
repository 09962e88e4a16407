// The tour's code is wanted on a first start (and when the user asks for the
// tour again), not on every start: it is fetched before the first screen only
// when the tour is due then, and otherwise with the rest once the first screen
// is idle.
import { Suspense } from "react";
import { useStore } from "zustand";
import { settingsStore, type SettingsState } from "../../engine/stores/settingsStore";
import { lazyPart } from "../app/lazyPart";

const Tour = lazyPart(() => import("./Onboarding").then((m) => m.Onboarding));

const due = (s: SettingsState) => s._hasHydrated && !s.onboardingCompleted;

/** The tour's code when this start shows the tour, else nothing to wait for. */
export function tourForFirstScreen(): Promise<unknown> | null {
  return due(settingsStore.getState()) ? Tour.preload() : null;
}

export function OnboardingWhenDue() {
  const shown = useStore(settingsStore, due);
  if (!shown) return null;
  return (
    <Suspense fallback={null}>
      <Tour.Component />
    </Suspense>
  );
}
