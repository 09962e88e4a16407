import { describe, expect, it } from "vitest";
import backend from "../test/backendCommands.json";
import { COMMANDS } from "./commands";

// The dispatcher's table as the back end's tests write it: name, mode and
// argument keys with their kinds in reading order.
interface BackendRow {
  name: string;
  mode: string;
  args: [string, string][];
}

const rows = backend as BackendRow[];
const ours = Object.entries(COMMANDS).filter(([, row]) => row.mode !== "plugin");

describe("command table", () => {
  it("names every command of the dispatcher and no other", () => {
    const missing = rows.map((r) => r.name).filter((name) => !(name in COMMANDS));
    const unknown = ours.map(([name]) => name).filter((name) => !rows.some((r) => r.name === name));
    expect({ missing, unknown }).toEqual({ missing: [], unknown: [] });
  });

  it.each(rows.map((r) => [r.name, r] as const))("%s: same mode and argument keys and kinds, in order", (name, row) => {
    const entry = COMMANDS[name as keyof typeof COMMANDS];
    expect(entry).toBeDefined();
    expect({ mode: entry.mode, args: Object.entries(entry.args) }).toEqual({ mode: row.mode, args: row.args });
  });

  it("leaves the shell's plug-in commands out of the dispatcher's names", () => {
    for (const [name, row] of Object.entries(COMMANDS)) expect(row.mode === "plugin").toBe(name.startsWith("plugin:"));
  });
});
