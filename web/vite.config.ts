/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath, URL } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The deployment settings the page needs come from the same file the native build compiles in
// (TALVO_DEPLOYMENT_FILE, as for CMake, else the committed local one).
const deploymentFile =
  process.env.TALVO_DEPLOYMENT_FILE ||
  fileURLToPath(new URL("../config/deployment.json", import.meta.url));
const deployment = JSON.parse(readFileSync(deploymentFile, "utf8")) as Record<string, unknown>;
const pageDeployment = Object.fromEntries(
  ["product_api_base", "identity_base_url", "client_id"].map((k) => [
    k,
    typeof deployment[k] === "string" ? deployment[k] : "",
  ]),
);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __TALVO_DEPLOYMENT__: JSON.stringify(pageDeployment) },
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The shell serves the page under script-src 'self': no inline module-preload polyfill.
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The application information, updater and SQL calls are separate chunks that the page
      // loads on first use (src/shell/lazy.ts); naming them as inputs keeps them separate files
      // even before any screen calls them.
      input: {
        index: fileURLToPath(new URL("./index.html", import.meta.url)),
        app: fileURLToPath(new URL("./src/shell/app.ts", import.meta.url)),
        updater: fileURLToPath(new URL("./src/shell/updater/index.ts", import.meta.url)),
        sql: fileURLToPath(new URL("./src/shell/sql/index.ts", import.meta.url)),
        // The API client as a chunk of its own with its exports kept, so that the end-to-end
        // suites can load it into the running page and call it.
        api: fileURLToPath(new URL("./src/api/index.ts", import.meta.url)),
      },
      preserveEntrySignatures: "strict",
      output: {
        // The shell module's core stays in the main script, which the chunks import.
        manualChunks: (id) =>
          /\/src\/(main\.tsx|shell\/(bridge|core|event|channel)\.ts)$/.test(id)
            ? "index"
            : undefined,
      },
    },
  },
  // The browser preview of the built page runs under the same policy as the shell's pages.
  preview: {
    headers: {
      "Content-Security-Policy": [
        "default-src 'self'",
        "script-src 'self'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: asset: blob:",
        "font-src 'self' data:",
        "connect-src 'self' http://127.0.0.1:* http://localhost:* https:",
        "object-src 'none'",
        "base-uri 'none'",
        "frame-ancestors 'none'",
      ].join("; "),
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    css: false,
    restoreMocks: true,
    // A file's first render loads its component libraries, which takes seconds on a busy machine.
    testTimeout: 30_000,
  },
});
