import { defineConfig } from "vitest/config";

// The build output is embedded into the executable, so every name that the
// index page and the scripts refer to is content-hashed and stable per build.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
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
    // The views render the widget kit in jsdom, which takes seconds on a busy machine.
    testTimeout: 20_000,
  },
});
