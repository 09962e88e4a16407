// What ships is the product build (Vite's "production" mode). The automation
// entry points and the test doubles exist for the test build and the unit
// tests only; this builds both modes and looks at the modules each bundle
// holds and at the code it carries.
import path from "node:path";
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";

const web = path.resolve(__dirname, "..");

async function bundle(mode: string): Promise<{ modules: string[]; code: string }> {
  const result = await build({
    root: web,
    configFile: path.join(web, "vite.config.ts"),
    mode,
    logLevel: "silent",
    build: { write: false },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RollupOutput[];
  const chunks = outputs.flatMap((o) => o.output).filter((o): o is Rollup.OutputChunk => o.type === "chunk");
  const modules = chunks
    .flatMap((c) => Object.keys(c.modules))
    .filter((id) => id.startsWith(path.join(web, "src")))
    .map((id) => path.relative(path.join(web, "src"), id).split(path.sep).join("/"));
  return { modules, code: chunks.map((c) => c.code).join("\n") };
}

const testOnly = (module: string) => module.startsWith("test/") || /\.(test|bench)\.tsx?$/.test(module);

describe("the product build", { timeout: 180_000 }, () => {
  it("carries neither the automation entry points nor any test-only module", async () => {
    const product = await bundle("production");
    expect(product.modules).toContain("main.tsx");
    expect(product.modules).toContain("engine/connection/connectionStore.ts");
    expect(product.modules).not.toContain("automation.ts");
    expect(product.modules.filter(testOnly)).toEqual([]);
    expect(product.code).not.toContain("__nimbolaneAutomation");
  });

  it("is told apart from the test build, which does carry them", async () => {
    const automation = await bundle("automation");
    expect(automation.modules).toContain("automation.ts");
    expect(automation.code).toContain("__nimbolaneAutomation");
    expect(automation.modules.filter(testOnly)).toEqual([]);
  });
});
