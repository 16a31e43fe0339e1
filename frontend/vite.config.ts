import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import { legalPackagePlugin } from "./legal/legal-package-build";
import { shellPreloadPlugin, vendorChunk } from "./vendor-chunks";

const { version } = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as { version: string };
// The release time is the build's own unless SOURCE_DATE_EPOCH fixes it (reproducible builds).
const epoch = Number(process.env.SOURCE_DATE_EPOCH);
const releaseTimestamp = new Date(Number.isFinite(epoch) && epoch > 0 ? epoch * 1000 : Date.now()).toISOString().replace(/\.\d{3}Z$/, "Z");

// The built page is embedded in the program: every file lands in assets/ as
// "<name>-<8-character tag>.<ext>", the page shell and icon at the root.
export default defineConfig({
  plugins: [
    react(),
    tailwindcss(),
    legalPackagePlugin(new URL("./legal/documents", import.meta.url).pathname),
    shellPreloadPlugin(),
  ],
  base: "/",
  define: {
    __APP_VERSION__: JSON.stringify(version),
    __RELEASE_TIMESTAMP__: JSON.stringify(releaseTimestamp),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        manualChunks: vendorChunk,
      },
    },
  },
  // Workers (the diagnostics curves) are named like every other asset.
  worker: {
    format: "es",
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  test: {
    include: ["**/*.test.ts"],
    environment: "node",
  },
});
