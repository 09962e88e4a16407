// Finding the real core for the front-end tests that run it: NIMBOLANE_TEST_CORE,
// else an Xray or V2Ray on PATH (the development host has Debian's v2ray).
import { execFileSync } from "node:child_process";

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
