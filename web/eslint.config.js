// The front end's layers, checked on every import: the bridge knows nothing
// above it, the engine never reaches the account or the views, the account
// never reaches the views, pages and dialogs reach the back end only through
// the engine's and the account's stores, and nothing that ships imports a test
// double. Only these rules: types are tsc's business, style is prettier's.
import path from "node:path";
import { fileURLToPath } from "node:url";
import babelParser from "@babel/eslint-parser";

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), "src");

/** The layer of a file under src/, by its first folder (and its second under ui/). */
function layerOf(file) {
  const rel = path.relative(src, file).split(path.sep);
  if (rel[0] === "..") return null;
  if (rel[0] === "ui" && ["pages", "dialogs", "components", "hooks"].includes(rel[1])) return "ui/view";
  return rel.length === 1 ? "root" : rel[0];
}

const isTestFile = (file) => /\.(test|bench)\.tsx?$/.test(file) || layerOf(file) === "test";

// What each layer may import, by the imported file's layer.
const allowed = {
  bridge: ["bridge"],
  engine: ["bridge", "engine"],
  account: ["bridge", "engine", "account"],
  ui: ["bridge", "engine", "account", "ui", "ui/view"],
  "ui/view": ["bridge", "engine", "account", "ui", "ui/view"],
  root: ["bridge", "engine", "account", "ui", "ui/view", "root"],
};

const layers = {
  rules: {
    imports: {
      meta: { type: "problem", schema: [] },
      create(context) {
        const file = context.filename;
        const from = layerOf(file);
        if (from === null || isTestFile(file)) return {};
        const check = (node, source) => {
          if (typeof source !== "string" || !source.startsWith(".")) return;
          const target = path.resolve(path.dirname(file), source);
          const to = layerOf(target);
          if (to === null) return;
          if (to === "test" || /\.(test|bench)$/.test(target)) {
            context.report({ node, message: `${source}: test-only modules never ship` });
          } else if (!allowed[from].includes(to)) {
            context.report({ node, message: `${source}: the ${from} layer never imports the ${to} layer` });
          } else if (from === "ui/view" && path.relative(src, target).split(path.sep).join("/") === "bridge/ipc") {
            context.report({ node, message: `${source}: pages reach the back end through the engine's and the account's stores` });
          }
        };
        return {
          ImportDeclaration: (node) => check(node, node.source.value),
          ExportNamedDeclaration: (node) => node.source && check(node, node.source.value),
          ExportAllDeclaration: (node) => check(node, node.source.value),
          ImportExpression: (node) => node.source.type === "Literal" && check(node, node.source.value),
        };
      },
    },
  },
};

const typescript = (isTSX) => ({
  parser: babelParser,
  parserOptions: {
    requireConfigFile: false,
    babelOptions: { babelrc: false, configFile: false, plugins: [["@babel/plugin-syntax-typescript", { isTSX }]] },
  },
});

export default [
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.ts", "src/**/*.tsx"],
    plugins: { layers },
    rules: { "layers/imports": "error" },
  },
  { files: ["src/**/*.ts"], languageOptions: typescript(false) },
  { files: ["src/**/*.tsx"], languageOptions: typescript(true) },
];
