// A stand-in for the connection store in view tests: the operations the
// root view calls, recorded.
import { vi } from "vitest";
import { create } from "zustand";

export const NEED_ADMIN = "NEED_ADMIN";

export const connectionStore = create(() => ({
  status: "disconnected" as string,
  error: null as string | null,
  traffic: { upload: 0, download: 0, uploadSpeed: 0, downloadSpeed: 0 },
  autoSelectEnabled: false,
  killSwitchLiftError: null as string | null,
  retryKillSwitchLift: vi.fn(async () => undefined),
  stopAutoSelect: vi.fn(() => undefined),
  restoreState: vi.fn(async () => undefined),
  connect: vi.fn(async () => undefined),
  disconnect: vi.fn(async (_reason?: string) => undefined),
  tryAutoConnect: vi.fn((_reason: string): unknown => undefined),
}));

export function resetConnection(): void {
  const s = connectionStore.getState();
  for (const f of [s.restoreState, s.connect, s.disconnect, s.tryAutoConnect, s.retryKillSwitchLift]) f.mockReset();
  connectionStore.setState({ killSwitchLiftError: null });
  s.tryAutoConnect.mockImplementation(() => undefined);
}
