import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { build, type Plugin, type Rollup } from "vite";
import { defineConfig } from "vitest/config";

const PUSH_WORKER = "firebase-messaging-sw.js";

/**
 * The push service worker, built into one classic script of its own (a
 * worker cannot load the page's module chunks) with the same build settings
 * as the page, and served at the root as the worker's scope requires.
 */
function pushWorker(): Plugin {
  let mode = "production";
  return {
    name: "nimbolane-push-worker",
    apply: "build",
    configResolved(config) {
      mode = config.mode;
    },
    async generateBundle() {
      const result = await build({
        configFile: false,
        root: __dirname,
        mode,
        logLevel: "silent",
        publicDir: false,
        build: {
          write: false,
          minify: true,
          emptyOutDir: false,
          lib: {
            entry: path.join(__dirname, "src/account/push/serviceWorker.ts"),
            formats: ["iife"],
            name: "pushWorker",
            fileName: () => PUSH_WORKER,
          },
        },
      });
      const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RollupOutput[];
      const chunk = outputs.flatMap((o) => o.output).find((o): o is Rollup.OutputChunk => o.type === "chunk");
      if (!chunk) throw new Error("the push worker built to nothing");
      this.emitFile({ type: "asset", fileName: PUSH_WORKER, source: chunk.code });
    },
  };
}

// Where the page finds a country's flag (components/flag/Flag.tsx).
const FLAGS_PATH = "flags";
const FLAG_SOURCE = path.join(__dirname, "node_modules/flag-icons/flags/4x3");

/**
 * The flag set's images at fixed addresses ("/flags/de.svg"), so that a flag
 * costs its own image and the page carries no style sheet naming every
 * country's.
 */
function flagImages(): Plugin {
  return {
    name: "nimbolane-flag-images",
    apply: "build",
    generateBundle() {
      for (const file of readdirSync(FLAG_SOURCE)) {
        if (!/^[a-z]{2}\.svg$/.test(file)) continue;
        this.emitFile({ type: "asset", fileName: `${FLAGS_PATH}/${file}`, source: readFileSync(path.join(FLAG_SOURCE, file)) });
      }
    },
  };
}

// The build output is embedded into the executable, so every name that the
// index page and the scripts refer to is content-hashed and stable per build.
export default defineConfig({
  base: "/",
  plugins: [pushWorker(), flagImages()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // No preload helper: the parts' code is fetched once the first screen is
    // idle anyway (ui/app/lazyPart.ts), and the helper itself was part of the
    // first screen's load.
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      // The widget kit marks its modules "use client" for server-rendering
      // frameworks; a bundle for the web view has no server side, and Rollup
      // says so once per module (thousands of lines a build) while dropping it.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" && warning.message.includes('"use client"')) return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/languages.ts"],
    // The views render the widget kit in jsdom, which takes seconds on a busy machine.
    testTimeout: 20_000,
  },
});
