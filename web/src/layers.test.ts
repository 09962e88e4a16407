// The import rules of eslint.config.js, on imports written at the places they
// guard: each refusal below is a dependency that would bend the layers.
import path from "node:path";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const web = path.resolve(__dirname, "..");
const eslint = new ESLint({ cwd: web });

async function problems(file: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(source, { filePath: path.join(web, "src", file) });
  return result.messages.map((m) => m.message);
}

describe("layer rules", { timeout: 60_000 }, () => {
  it.each([
    ["engine/stores/x.ts", 'import { App } from "../../ui/app/App";', "the engine layer never imports the ui layer"],
    ["engine/x.ts", 'export const load = () => import("../account/authStore");', "the engine layer never imports the account layer"],
    ["account/x.ts", 'export { App } from "../ui/app/App";', "the account layer never imports the ui layer"],
    ["bridge/x.ts", 'import { log } from "../engine/log";', "the bridge layer never imports the engine layer"],
    ["ui/pages/home/Home.tsx", 'import { invoke } from "../../../bridge/ipc";', "through the engine's and the account's stores"],
    ["ui/dialogs/d/D.tsx", 'import * as ipc from "../../../bridge/ipc";', "through the engine's and the account's stores"],
    ["engine/x.ts", 'import { server } from "../test/fixtures";', "test-only modules never ship"],
    ["ui/app/x.ts", 'import "../../engine/log.test";', "test-only modules never ship"],
  ])("%s: %s is refused", async (file, source, message) => {
    const found = await problems(file, source);
    expect(found).toHaveLength(1);
    expect(found[0]).toContain(message);
  });

  it.each([
    ["engine/connection/x.ts", 'import { invoke } from "../../bridge/ipc";\nimport { log } from "../log";'],
    ["account/x.ts", 'import { serversStore } from "../engine/stores/serversStore";'],
    ["ui/app/x.tsx", 'import { invoke } from "../../bridge/ipc";\nimport { authStore } from "../../account/authStore";'],
    ["ui/pages/home/Home.tsx", 'import { connectionStore } from "../../../engine/connection/connectionStore";'],
    ["engine/x.test.ts", 'import { App } from "../ui/app/App";\nimport { server } from "../test/fixtures";'],
    ["main.tsx", 'import { bootstrap } from "./ui/app/bootstrap";\nvoid import("./automation");'],
  ])("%s: allowed", async (file, source) => {
    expect(await problems(file, source)).toEqual([]);
  });
});
