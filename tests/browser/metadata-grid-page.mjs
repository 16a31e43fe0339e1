// Builds the metadata grid's test page (its own Vite entry, kept out of the embedded assets) into the
// build tree and serves it on a loopback port.
import { spawnSync } from "node:child_process";
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { buildDir, root } from "./harness.mjs";

const frontend = join(root, "frontend");
export const pageDir = join(buildDir, "metadata-grid-page");

export function buildGridPage() {
  const vite = join(frontend, "node_modules", ".bin", "vite");
  const run = spawnSync(vite, ["build", "--config", "tests/metadata-grid-page/vite.config.ts", "--outDir", pageDir], { cwd: frontend, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`test page build failed: ${run.stderr || run.stdout}`);
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

/** Serves the built page; resolves to {url, stop}. */
export function serveGridPage() {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(pageDir, path === "/" ? "index.html" : path);
    if (!file.startsWith(pageDir) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, stop: () => new Promise((done) => server.close(done)) });
    });
  });
}
