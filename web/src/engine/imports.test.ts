// The engine's modules import in one direction: a cycle works only while no
// module of it uses an imported binding while loading, and the entry points
// load the engine in different orders, so the first such use breaks one of
// them. Imports of types alone vanish from the build and cannot close one.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

type Sources = Record<string, string>;

/** The runtime imports of a module's text: relative specifiers, type-only imports left out. */
function runtimeImports(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?(?:([^;]*?)\s+from\s+)?["']([^"']+)["']/gm)) {
    const [, typeOnly, clause, specifier] = m;
    if (typeOnly || !specifier.startsWith(".")) continue;
    const names = clause?.match(/^\{([^}]*)\}$/)?.[1];
    if (names !== undefined && names.split(",").every((n) => n.trim() === "" || /^type\s/.test(n.trim()))) continue;
    found.push(specifier);
  }
  return found;
}

/** The first import cycle among the modules, as the chain of files that closes it, or null. */
function findCycle(sources: Sources): string[] | null {
  const resolve = (from: string, specifier: string) => {
    const base = path.posix.join(path.posix.dirname(from), specifier);
    return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((f) => f in sources);
  };
  const done = new Set<string>();
  const visit = (file: string, chain: string[]): string[] | null => {
    const at = chain.indexOf(file);
    if (at >= 0) return [...chain.slice(at), file];
    if (done.has(file)) return null;
    for (const specifier of runtimeImports(sources[file])) {
      const target = resolve(file, specifier);
      const cycle = target && visit(target, [...chain, file]);
      if (cycle) return cycle;
    }
    done.add(file);
    return null;
  };
  for (const file of Object.keys(sources).sort()) {
    const cycle = visit(file, []);
    if (cycle) return cycle;
  }
  return null;
}

function engineSources(): Sources {
  const root = path.resolve(__dirname, "..");
  const sources: Sources = {};
  for (const entry of readdirSync(path.join(root, "engine"), { recursive: true, encoding: "utf8" })) {
    const file = path.posix.join("engine", entry.split(path.sep).join("/"));
    if (/\.tsx?$/.test(file) && !/\.(test|bench)\.tsx?$/.test(file))
      sources[file] = readFileSync(path.join(root, file), "utf8");
  }
  return sources;
}

describe("the engine's imports", () => {
  it("form no cycle", () => {
    const sources = engineSources();
    expect(Object.keys(sources)).toContain("engine/connection/connectionStore.ts");
    expect(findCycle(sources)).toBeNull();
  });

  it.each([
    [
      "a cycle through a re-export",
      {
        "s/a.ts": 'import { b } from "./b";',
        "s/b.ts": 'import {\n  c,\n} from "./c";',
        "s/c.ts": 'export { a } from "./a";',
      },
      ["s/a.ts", "s/b.ts", "s/c.ts", "s/a.ts"],
    ],
    ["a module that imports itself", { "s/a.ts": 'import "./a";' }, ["s/a.ts", "s/a.ts"]],
    [
      "a cycle across folders",
      { "s/a.ts": 'import { b } from "../t/b";', "t/b.ts": 'import { a } from "../s/a";' },
      ["s/a.ts", "t/b.ts", "s/a.ts"],
    ],
    [
      "imports of types alone",
      {
        "s/a.ts": 'import type { B } from "./b";',
        "s/b.ts": 'import { type A } from "./a";\nexport type { A } from "./a";',
      },
      null,
    ],
    [
      "imports in one direction",
      { "s/a.ts": 'import { b, type B } from "./b";', "s/b.ts": 'import { c } from "./c";', "s/c.ts": "" },
      null,
    ],
  ])("the finder on %s", (_, sources, cycle) => {
    expect(findCycle(sources as Sources)).toEqual(cycle);
  });
});
