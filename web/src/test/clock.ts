// The tests' clock: Vitest's fake timers from a fixed start, and the turns
// that let promises made ready by a timer settle.
import { afterEach, beforeEach, vi } from "vitest";

/** Enough microtask turns for a connect or disconnect body whose commands all answer at once. */
export async function flush(turns = 200): Promise<void> {
  for (let i = 0; i < turns; i++) await Promise.resolve();
}

/** Moves the fake clock and lets every promise that became ready settle. */
export async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

/** The fixed start of every test's fake clock. */
export const TEST_NOW = Date.UTC(2025, 2, 1, 10, 0, 0);

/**
 * Fake timers from `TEST_NOW` for every test of the calling file, real ones
 * again after each; the answer moves the clock to that many milliseconds
 * after the test's start.
 */
export function useTestClock(): (ms: number) => Promise<void> {
  beforeEach(() => {
    vi.useFakeTimers({ now: TEST_NOW });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return (ms) => advance(TEST_NOW + ms - Date.now());
}
