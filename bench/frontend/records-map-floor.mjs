// The floor under the records map benchmark: the records map's own style, layers and the benchmark's
// 10,000 link features on a bare MapLibre page (nothing else of the app), in Chromium as the
// benchmarks run it (no GPU: software compositing, which reads every WebGL frame back on the page's
// thread) and with GPU compositing through the same software GL (as on a machine with a GPU). For each
// of nothing, arrows, lines, and both: the longest main-thread task and frame interval of one repaint
// of an unchanged map (three times), and the vertices the renderer built; then the lines drawn with
// fewer vertices, fewer pixels, or over few pixel rows, to show what their cost follows. Figures are printed, never
// judged. Run by `bench/run-records-map-floor`.
import { createServer } from "node:http";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, tempDir } from "../../tests/browser/harness.mjs";
import { COMPOSITING, mapAnswer } from "./records-map.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const require = createRequire(join(frontend, "package.json"));
const esbuild = require("esbuild");

// The records map's area at the benchmark's 1920 x 1080 window.
const [WIDTH, HEIGHT] = (process.env.MAP_SIZE ?? "1560x620").split("x").map(Number);
const load = () => `load ${loadavg()[0].toFixed(1)}`;

const site = tempDir("map-floor");
await esbuild.build({
  entryPoints: [join(here, "records-map-floor-page.ts")],
  bundle: true,
  format: "esm",
  outfile: join(site, "page.js"),
  logLevel: "warning",
  nodePaths: [join(frontend, "node_modules")],
});
const dist = join(frontend, "node_modules", "maplibre-gl", "dist");
copyFileSync(join(dist, "maplibre-gl-worker.mjs"), join(site, "maplibre-gl-worker.mjs"));
copyFileSync(join(dist, "maplibre-gl.css"), join(site, "maplibre-gl.css"));
writeFileSync(
  join(site, "index.html"),
  '<!doctype html><html><head><link rel="stylesheet" href="/maplibre-gl.css"><style>body{margin:0}</style></head><body><div id="map"></div><script type="module" src="/page.js"></script></body></html>',
);
const types = { js: "text/javascript", mjs: "text/javascript", html: "text/html", css: "text/css" };
const server = createServer((request, response) => {
  const path = request.url === "/" ? "/index.html" : request.url.split("?")[0];
  try {
    const body = readFileSync(join(site, path.replace(/\.\./g, "")));
    response.writeHead(200, { "content-type": types[path.split(".").pop()] ?? "application/octet-stream" });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const answer = mapAnswer({ range_start_micros: 0, range_end_micros: 1, neighbor_distance_meters: 500 });
const shows = {
  nothing: { lines: false, arrows: false },
  arrows: { lines: false, arrows: true },
  lines: { lines: true, arrows: false },
  "lines and arrows": { lines: true, arrows: true },
  // Not the records map's picture: what the lines' cost follows.
  "lines with butt caps and miter joins (fewer vertices)": { lines: true, arrows: false, layout: { "line-cap": "butt", "line-join": "miter" } },
  "lines 1 px wide (fewer pixels)": { lines: true, arrows: false, paint: { "line-width": 1 } },
  "lines cut to 1/200 of their length (few pixel rows)": { lines: true, arrows: false, short: true },
};

try {
  console.log(`map floor: ${answer.synctag_links.length.toLocaleString("en-US")} links among ${answer.stations.length} stations on a bare MapLibre page of ${WIDTH} x ${HEIGHT} px`);
  for (const [name, args] of Object.entries(COMPOSITING)) {
    const browser = await launchBrowser({ args });
    try {
      for (const [label, show] of Object.entries(shows)) {
        const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
        const readbacks = { count: 0 };
        page.on("console", (message) => {
          if (message.text().includes("GPU stall due to ReadPixels")) readbacks.count += 1;
        });
        await page.goto(url);
        await page.waitForFunction(() => window.floor);
        await page.evaluate(([w, h, a]) => window.floor.setup(w, h, a), [WIDTH, HEIGHT, answer]);
        await page.evaluate(([a, s]) => window.floor.show(a, s), [answer, show]);
        const vertices = await page.evaluate(() => window.floor.vertices());
        const runs = [];
        for (let i = 0; i < 3; i += 1) runs.push(await page.evaluate(() => window.floor.repaint()));
        const built = show.lines || show.arrows
          ? `; vertices: lines ${vertices["records-map-synctag-links"].toLocaleString("en-US")}, arrows ${vertices["records-map-synctag-arrows"].toLocaleString("en-US")}`
          : "";
        console.log(
          `  ${name}, ${label}: one repaint: longest main-thread task ${runs.map((r) => r.longest.toFixed(0)).join(", ")} ms; frame interval ${runs.map((r) => r.frame.toFixed(0)).join(", ")} ms${built}${readbacks.count > 0 ? "; Chromium reported read-backs of the WebGL frame" : ""}  (${load()})`,
        );
        await page.close();
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  server.close();
}
