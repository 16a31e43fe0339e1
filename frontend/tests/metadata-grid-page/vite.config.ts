// The metadata grid's test page: its own entry, built by the browser flows and the benchmark into a
// directory of their own, never into the application's dist/ (which the program embeds).
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  plugins: [react(), tailwindcss()],
  base: "./",
  logLevel: "warn",
  build: { emptyOutDir: true, target: "es2022", chunkSizeWarningLimit: 4096 },
});
