// Detail matrix and records map in Chromium against `corvantiline --serve`, with routed answers:
// - matrix pan: a `detail_matrix` answer of 720 rows with every bucket filled (about 175,000 cells) on a
//   1920 x 1080 page; 5 s of horizontal wheel pan, then 5 s of row scrolling; frame intervals
//   (p50/p95/max, frames over 20 ms), body draw times (Canvas 2D), cells per draw, the renderer;
// - map: a `records_map` answer of 10,000 links among 200 stations; answer to summary shown, and
//   the longest main-thread task while the overlay is built.
// Figures are printed, never judged.
import { join } from "node:path";
import { launchBrowser, startServer } from "../../tests/browser/harness.mjs";
import { prepareRecordsProject } from "../../tests/browser/records-fixture.mjs";

const ROWS = 720;
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const f = (value) => (Number.isFinite(value) ? value.toFixed(1) : "—");

const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
const server = await startServer(fixture.data);
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
const page = await context.newPage();
let cellsSent = 0;
const rowIds = Array.from({ length: ROWS }, (_, i) => `VR2W-${100000 + i}`);

await page.route("**/invoke", async (route) => {
  const body = route.request().postDataJSON();
  if (body?.cmd === "detail_matrix_rows") {
    return route.fulfill({
      json: { loaded: true, perspective: body.args.perspective, row_count: ROWS, rows_truncated: false, rows: rowIds },
    });
  }
  if (body?.cmd === "detail_matrix") {
    const a = body.args;
    const cells = [];
    const first = a.bucket_origin_micros + Math.floor((a.range_start_micros - a.bucket_origin_micros) / a.bucket_width_micros) * a.bucket_width_micros;
    for (let row = 0; row < ROWS; row += 1) {
      for (let t = first; t < a.range_end_micros; t += a.bucket_width_micros) {
        const value = ((row * 7919 + t / a.bucket_width_micros) % 250) + 0.5;
        cells.push({ row_index: row, start_micros: t, value, detection_count: 1, distinct_count: 1 });
      }
    }
    cellsSent = cells.length;
    return route.fulfill({
      json: {
        loaded: true,
        range_start_micros: a.range_start_micros,
        range_end_micros: a.range_end_micros,
        bucket_width_micros: a.bucket_width_micros,
        bucket_origin_micros: a.bucket_origin_micros,
        perspective: a.perspective,
        metric: a.metric,
        row_count: ROWS,
        rows_truncated: false,
        cell_count: cells.length,
        cells_truncated: false,
        rows: [],
        cells,
      },
    });
  }
  if (body?.cmd === "records_map") {
    const stations = Array.from({ length: 200 }, (_, i) => ({
      name: `Station ${i}`,
      latitude: 45 + Math.floor(i / 20) * 0.01,
      longitude: -63 + (i % 20) * 0.01,
    }));
    const links = Array.from({ length: 10_000 }, (_, i) => {
      const source = stations[i % 200];
      const target = stations[(i * 7 + 1) % 200];
      return {
        id: `${source.name}->${target.name}#${i}`,
        source_station: source.name,
        target_station: target.name,
        distance_meters: 400,
        count: 10,
        rate_per_hour: (i % 90) / 10,
      };
    });
    const a = body.args;
    return route.fulfill({
      json: {
        loaded: true,
        range_start_micros: a.range_start_micros,
        range_end_micros: a.range_end_micros,
        neighbor_distance_meters: a.neighbor_distance_meters ?? 500,
        viewport_bounds: { min_latitude: 45, min_longitude: -63, max_latitude: 45.09, max_longitude: -62.81 },
        stations,
        synctag_links: links,
        animal_receivers: [],
        synctag_summary: { link_count: links.length, max_rate_per_hour: 8.9 },
        animal_summary: { receiver_count: 0, total_rate_per_hour: 0, max_rate_per_hour: 0 },
        synctag_links_truncated: false,
        animal_receivers_truncated: false,
        total_rows: 0,
        mapped_rows: 0,
        aggregation_source: "bench",
        hour_rollup_fallback_reason: null,
      },
    });
  }
  return route.continue();
});

// Body draw times: from the body canvas's clear to its restore (the Canvas 2D draw's bracket).
await page.addInitScript(() => {
  const draws = (window.__bodyDraws = []);
  const proto = CanvasRenderingContext2D.prototype;
  const clear = proto.clearRect;
  const restore = proto.restore;
  proto.clearRect = function (...args) {
    if (this.canvas?.dataset?.testid === "detail-matrix-canvas") this.__drawStart = performance.now();
    return clear.apply(this, args);
  };
  proto.restore = function (...args) {
    const result = restore.apply(this, args);
    if (this.__drawStart !== undefined) {
      draws.push(performance.now() - this.__drawStart);
      this.__drawStart = undefined;
    }
    return result;
  };
});

await page.goto(server.url);
await page.getByRole("tab", { name: "Data Explorer" }).click();
await page.getByRole("region", { name: "Navigation" }).getByRole("button", { name: "Fit full dataset" }).click();
// A third of the Dataset, so the pan has room on both sides.
await page.getByRole("region", { name: "Navigation" }).getByRole("button", { name: "Zoom in" }).click();
await page.waitForFunction(() => {
  const root = document.querySelector('[data-testid="detail-matrix"]');
  return root && root.getAttribute("data-updating") === "false" && root.querySelectorAll("[data-row-id]").length > 0;
}, null, { timeout: 60000 });
const renderer = await page.evaluate(() => {
  const gl = document.createElement("canvas").getContext("webgl2");
  const info = gl?.getExtension("WEBGL_debug_renderer_info");
  return { webgl: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl ? gl.getParameter(gl.RENDERER) : "no WebGL2" };
});
const box = await page.getByTestId("detail-matrix").boundingBox();
await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

async function measure(label, wheel) {
  await page.evaluate(() => {
    window.__bodyDraws.length = 0;
    window.__frames = [];
    window.__recording = true;
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__recording) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    await wheel();
    await page.waitForTimeout(16);
  }
  const { frames, draws } = await page.evaluate(() => {
    window.__recording = false;
    return { frames: window.__frames, draws: window.__bodyDraws };
  });
  const intervals = frames.slice(1).map((t, i) => t - frames[i]);
  console.log(
    `${label.padEnd(18)} frames ${String(intervals.length).padStart(4)}  interval p50 ${f(percentile(intervals, 50))} ms  p95 ${f(percentile(intervals, 95))} ms  max ${f(Math.max(...intervals))} ms  over 20 ms ${intervals.filter((v) => v > 20).length}  body draws ${draws.length} avg ${f(draws.reduce((a, b) => a + b, 0) / draws.length)} ms max ${f(Math.max(...draws))} ms`,
  );
}

console.log(`matrix: ${ROWS} rows, ${cellsSent.toLocaleString("en-US")} cells in the answer, page 1920x1080, Canvas 2D heat map; WebGL2 renderer: ${renderer.webgl}`);
await measure("horizontal pan", () => page.mouse.wheel(40, 0));
console.log(`cells in the last answer: ${cellsSent.toLocaleString("en-US")}`);
await measure("row scrolling", () => page.mouse.wheel(0, 60));
console.log(`rows scrolled to ${await page.evaluate(() => document.querySelector(".records-matrix-scroll")?.scrollTop)} px`);

// The map: 10,000 links.
await page.evaluate(() => {
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
  }).observe({ type: "longtask", buffered: false });
});
const started = Date.now();
await page.getByRole("button", { name: "Show map" }).or(page.getByRole("radio", { name: "Show map" })).first().click();
await page.getByTestId("records-map-stat-links").getByText("10,000").waitFor({ timeout: 60000 });
const summaryMs = Date.now() - started;
await page.waitForTimeout(3000);
const longest = await page.evaluate(() => window.__longest);
console.log(`map: 10,000 links among 200 stations; switch to map -> summary shown ${summaryMs} ms; longest main-thread task ${f(longest)} ms (target < 50 ms)`);
await page.screenshot({ path: join(process.env.CORV_BUILD_DIR ?? "build", "test-artifacts", "bench-map-10000.png") });

await browser.close();
await server.stop();
