// Lint for the JavaScript outside the web interface: the end-to-end suites, the benchmark
// scripts and the bridge script the shell injects into each web view. The packages are the web
// interface's own (web/node_modules); the web interface has its own config in web/.
import { createRequire } from "node:module";

const require = createRequire(new URL("./web/package.json", import.meta.url));
const js = require("@eslint/js");
const globals = require("globals");

export default [
  { ignores: ["web/**", "build*/**", "node_modules/**"] },
  {
    files: ["tests/e2e/**/*.mjs", "tools/**/*.mjs"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: "module",
      globals: { ...globals.node },
    },
    rules: {
      ...js.configs.recommended.rules,
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["shell/bridge.js", "shell/gtk/announce.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
  },
];
