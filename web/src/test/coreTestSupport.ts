// Finding the real core for the front-end tests that run it: NIMBOLANE_TEST_CORE,
// else an Xray or V2Ray on PATH (the development host has Debian's v2ray).
import { execFileSync } from "node:child_process";
import { it } from "vitest";

export function findCore(): string | null {
  const candidates = [process.env.NIMBOLANE_TEST_CORE, "xray", "v2ray"].filter((c): c is string => !!c);
  for (const c of candidates) {
    try {
      execFileSync(c, ["-version"], { stdio: "ignore", timeout: 10_000 });
      return c;
    } catch {
      /* try the next one */
    }
  }
  return null;
}

/**
 * Says so when `core` is missing: the suite that needs it shows as skipped
 * with the reason, and fails instead where NIMBOLANE_REQUIRE_CORE is set (CI,
 * through scripts/test), so that a machine without the core cannot pass it
 * unseen.
 */
export function coreMissing(core: string | null, suite: string): void {
  if (core) return;
  const why = `no Xray or V2Ray core (NIMBOLANE_TEST_CORE, or xray or v2ray on PATH): ${suite}`;
  if (process.env.NIMBOLANE_REQUIRE_CORE) {
    it(`needs the core: ${suite}`, () => {
      throw new Error(`${why}; NIMBOLANE_REQUIRE_CORE is set`);
    });
  } else {
    it.skip(`skipped, ${why}`, () => {});
  }
}
