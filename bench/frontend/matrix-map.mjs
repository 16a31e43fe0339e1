// Detail matrix and records map in Chromium against `corvantiline --serve`, with routed answers:
// - matrix pan: a `detail_matrix` answer of 720 rows with every bucket filled (about 175,000 cells) on a
//   1920 x 1080 page; 5 s of horizontal wheel pan, then 5 s of row scrolling; frame intervals
//   (p50/p95/max, frames over 20 ms), body draw times (Canvas 2D), cells per draw, the renderer;
// - map: `records_map` answers of 10,000 links among 200 stations (`records-map.mjs`): the longest
//   main-thread task while the map view opens and while new answers replace the shown one;
// - points: windows of 10,000 and 100,000 detections (the back end's cap) through the page's own
//   view-model and body-drawing modules in Chromium, drawn by WebGL2 and by Canvas 2D; view-model and
//   draw ms, and the page's heap with the window held;
// - range change -> cells drawn, on the generated project through the real back end (no routing):
//   p50/p95 from the toolbar click to the matrix drawn for the new range, and the back end's time for
//   `detail_matrix` through the driver as the floor.
// Figures are printed, never judged. The generated project is removed at the end.
import { createRequire } from "node:module";
import { rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser, root, session, startServer } from "../../tests/browser/harness.mjs";
import { prepareRecordsProject } from "../../tests/browser/records-fixture.mjs";
import { mapAnswer, measureRecordsMap } from "./records-map.mjs";

const ROWS = 720;
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const f = (value) => (Number.isFinite(value) ? value.toFixed(1) : "—");
// The machine may be shared: each figure carries the one-minute load average it was taken under.
const load = () => `load ${loadavg()[0].toFixed(1)}`;
let rangeFigures = null;

const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
const removeFixture = () => {
  rmSync(fixture.data, { recursive: true, force: true });
  rmSync(dirname(fixture.project), { recursive: true, force: true });
};
process.on("exit", removeFixture);
const server = await startServer(fixture.data);
const browser = await launchBrowser();

// ---- Range change -> cells drawn, through the real back end ----
// Installed in the page of the range changes: every /invoke call (sent, answer's headers, body read,
// the page's own JSON parse), the body canvas's Canvas 2D draws, and the commit in which the matrix
// stops updating. The stages of each change are taken from these against the click.
function rangeProbes() {
  const probe = (window.__rangeProbe = { invokes: [], draws: [], settled: [], longTasks: [], pictureDraws: [] });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.longTasks.push({ start: entry.startTime, end: entry.startTime + entry.duration });
  }).observe({ type: "longtask" });
  const original = window.fetch;
  window.fetch = async (...args) => {
    let cmd = null;
    try {
      ({ cmd } = JSON.parse(args[1]?.body ?? "{}"));
    } catch {
      // not a command
    }
    const call = cmd ? { cmd, sent: performance.now(), headers: null, body: null, parseStart: null, parsed: null } : null;
    if (call) probe.invokes.push(call);
    const response = await original(...args);
    if (!call) return response;
    call.headers = performance.now();
    console.timeStamp(cmd === "detail_matrix" ? "matrix headers" : `${cmd} headers`);
    // The page's own read of the answer: body received, then parsed.
    response.json = async () => {
      const text = await response.text();
      call.body = performance.now();
      console.timeStamp(cmd === "detail_matrix" ? "matrix body" : `${cmd} body`);
      call.parseStart = call.body;
      const value = JSON.parse(text);
      call.parsed = performance.now();
      return value;
    };
    return response;
  };
  // Calls a worker sends for the page (the diagnostics' and the detail matrix's): sent when posted to
  // the worker, read when its reply reaches the page, parsed once the page's handler took it.
  const PageWorker = window.Worker;
  const setHandler = Object.getOwnPropertyDescriptor(PageWorker.prototype, "onmessage").set;
  window.Worker = class extends PageWorker {
    constructor(...args) {
      super(...args);
      const calls = (this.__calls = new Map());
      let handler = null;
      Object.defineProperty(this, "onmessage", {
        get: () => handler,
        set: (fn) => {
          handler = fn;
          setHandler.call(this, fn && ((event) => {
            const call = calls.get(event.data?.id);
            if (call) {
              calls.delete(event.data.id);
              call.headers = call.body = call.parseStart = performance.now();
              console.timeStamp(call.cmd === "detail_matrix" ? "matrix body" : `${call.cmd} body`);
            }
            const result = fn.call(this, event);
            if (call) call.parsed = performance.now();
            return result;
          }));
        },
      });
    }
    postMessage(message, ...rest) {
      if (message?.type === "call") {
        const call = { cmd: message.command, worker: true, sent: performance.now(), headers: null, body: null, parseStart: null, parsed: null };
        probe.invokes.push(call);
        this.__calls.set(message.id, call);
      }
      return super.postMessage(message, ...rest);
    }
  };
  const proto = CanvasRenderingContext2D.prototype;
  const clear = proto.clearRect;
  const restore = proto.restore;
  proto.clearRect = function (...args) {
    if (this.canvas?.dataset?.testid === "detail-matrix-canvas" && this.__drawStart === undefined) this.__drawStart = performance.now();
    // The heat map's picture: a canvas off the document, wider than the plot by a padding on each side
    // (the diagnostics chart's picture has the plot's width).
    const plot = document.querySelector('[data-testid="detail-matrix"]')?.getAttribute("data-plot-width");
    if (!this.canvas.isConnected && plot && this.canvas.width > 1.5 * Number(plot) * devicePixelRatio) probe.pictureDraws.push(performance.now());
    return clear.apply(this, args);
  };
  proto.restore = function (...args) {
    const result = restore.apply(this, args);
    if (this.__drawStart !== undefined) {
      probe.draws.push({ start: this.__drawStart, end: performance.now() });
      this.__drawStart = undefined;
    }
    return result;
  };
  // The commit that shows the matrix settled: its layout effects (the body draw) have run when the
  // observer's callback comes.
  new MutationObserver(() => {
    const root = document.querySelector('[data-testid="detail-matrix"]');
    if (!root) return;
    const state = {
      at: performance.now(),
      updating: root.getAttribute("data-updating"),
      domain: `${root.getAttribute("data-domain-start-micros")}:${root.getAttribute("data-domain-end-micros")}`,
    };
    const last = probe.settled.at(-1);
    if (!last || last.updating !== state.updating || last.domain !== state.domain) probe.settled.push(state);
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-updating", "data-domain-start-micros", "data-domain-end-micros"] });
}

{
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  await context.addInitScript(rangeProbes);
  const matrixArgs = [];
  const otherArgs = new Map();
  page.on("request", (request) => {
    if (new URL(request.url()).pathname !== "/invoke") return;
    const body = request.postDataJSON();
    if (body?.cmd === "detail_matrix") matrixArgs.push(body.args);
    else if (["event_markers", "ranked_summary", "receiver_diagnostics", "density_histogram"].includes(body?.cmd)) {
      if (!otherArgs.has(body.cmd)) otherArgs.set(body.cmd, []);
      otherArgs.get(body.cmd).push(body.args);
    }
  });
  await page.goto(server.url);
  await page.getByRole("tab", { name: "Data Explorer" }).click();
  const settled = () =>
    page.waitForFunction(() => {
      const root = document.querySelector('[data-testid="detail-matrix"]');
      return root && root.getAttribute("data-updating") === "false" && root.querySelectorAll("[data-row-id]").length > 0;
    }, null, { timeout: 60000 });
  await settled();
  // Each change is timed in the page: from the click to the first frame in which the matrix shows
  // the new domain and no longer updates (its cells drawn). The stages come from the probes.
  const timed = (name) =>
    page.evaluate((name) => new Promise((resolve) => {
      const probe = window.__rangeProbe;
      const root = document.querySelector('[data-testid="detail-matrix"]');
      const button = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === name || b.textContent?.trim() === name);
      if (!button || button.disabled) return resolve(null);
      const before = `${root.getAttribute("data-domain-start-micros")}:${root.getAttribute("data-domain-end-micros")}`;
      const marks = { invokes: probe.invokes.length, draws: probe.draws.length, settled: probe.settled.length };
      const started = performance.now();
      button.click();
      const handled = performance.now();
      // A move that changes nothing (a pan at the Dataset's edge) is not counted.
      const give = setTimeout(() => resolve(null), 5000);
      const tick = () => {
        const now = `${root.getAttribute("data-domain-start-micros")}:${root.getAttribute("data-domain-end-micros")}`;
        // Drawn: in the heat map, the picture the body shows was drawn exactly once the matrix stopped
        // updating (a moved picture of earlier cells may stand in until then); points draw at once.
        // The draw must come after this change's detail_matrix answer was parsed (a draw for another
        // answer, events for one, shows earlier cells), or, answered from the page's cache, after the
        // matrix last said it was updating.
        const asked = probe.invokes.slice(marks.invokes).filter((c) => c.cmd === "detail_matrix");
        const busy = asked.length
          ? (asked.at(-1).parsed ?? Infinity)
          : (probe.settled.slice(marks.settled).filter((s) => s.updating === "true").at(-1)?.at ?? started);
        const pictureDrawn = probe.pictureDraws.find((at) => at >= busy);
        const heatmap = root.getAttribute("data-render-mode") === "heatmap";
        if (now !== before && root.getAttribute("data-updating") === "false" && (!heatmap || pictureDrawn !== undefined)) {
          clearTimeout(give);
          const drawn = performance.now();
          // What the probes saw for this change, after the frame's paint has been handed on.
          const rel = (t) => (t === null || t === undefined ? null : t - started);
          const invokes = probe.invokes.slice(marks.invokes).map((c) => ({
            cmd: c.cmd, worker: c.worker === true, sent: rel(c.sent), headers: rel(c.headers), body: rel(c.body), parsed: rel(c.parsed),
          }));
          const resources = performance.getEntriesByType("resource")
            .filter((e) => e.name.endsWith("/invoke") && e.startTime >= started)
            .map((e) => ({ start: rel(e.startTime), requestStart: rel(e.requestStart), responseStart: rel(e.responseStart), responseEnd: rel(e.responseEnd) }));
          performance.clearResourceTimings();
          const domainShown = probe.settled.slice(marks.settled).find((s) => s.domain === now);
          return resolve({
            total: drawn - started,
            handled: handled - started,
            domainShown: rel(domainShown?.at),
            // Commits of the new domain with the matrix no longer updating (one may come between the
            // debounce and the request's start); the stages take the first after the answer.
            settledAt: probe.settled.slice(marks.settled).filter((s) => s.domain === now && s.updating === "false").map((s) => rel(s.at)),
            // The first commit after which the matrix did not update and showed the answer's cells.
            pictureDrawnAt: rel(pictureDrawn),
            draws: probe.draws.slice(marks.draws).map((d) => ({ start: rel(d.start), end: rel(d.end) })),
            longTasks: probe.longTasks.filter((t) => t.end > started && t.start < drawn).reduce((sum, t) => sum + Math.min(t.end, drawn) - Math.max(t.start, started), 0),
            invokes,
            resources,
          });
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }), name);
  const moves = ["Zoom in", "Pan earlier", "Pan later", "Pan later", "Pan earlier", "Zoom in", "Pan earlier", "Pan later", "Zoom out", "Zoom out"];
  const changes = [];
  const rounds = Number(process.env.RANGE_ROUNDS ?? 4);
  // RANGE_TRACE=file.json: a Chromium performance trace of the range changes, to see what the page's
  // main thread runs between an answer's arrival and its read.
  if (process.env.RANGE_TRACE) {
    await browser.startTracing(page, {
      path: process.env.RANGE_TRACE,
      categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.stack", "loading", "toplevel", "v8.execute", "blink.user_timing", "scheduler", "blink", "disabled-by-default-v8.cpu_profiler"],
    });
  }
  for (let round = 0; round < rounds; round += 1) {
    for (const name of moves) {
      const change = await timed(name);
      if (change !== null) changes.push(change);
      await page.waitForTimeout(150);
    }
  }
  if (process.env.RANGE_TRACE) await browser.stopTracing();
  // The last change's calls again from the page, once the page is quiet: detail_matrix alone, then
  // with the change's other queries at once (as the page asks them), so the back end's time through
  // browser mode splits into its own and the share that comes from the queries beside it.
  const replay = await page.evaluate(async ([matrix, others]) => {
    const headers = { "Content-Type": "application/json", "X-Corvantiline-Token": sessionStorage.getItem("corvantiline.accessToken") ?? "" };
    const call = async ([cmd, args]) => {
      const t0 = performance.now();
      await (await fetch("/invoke", { method: "POST", headers, body: JSON.stringify({ cmd, args }) })).text();
      return performance.now() - t0;
    };
    const alone = [];
    const together = [];
    for (let i = 0; i < 15; i += 1) {
      alone.push(await call(matrix));
      together.push((await Promise.all([matrix, ...others].map(call)))[0]);
    }
    return { alone, together, light: await call(["dataset_time_extent", {}]) };
  }, [
    ["detail_matrix", matrixArgs.at(-1)],
    // The queries nearly every change asks beside detail_matrix (not one asked now and then).
    [...otherArgs].filter(([, list]) => list.length >= matrixArgs.length / 2).map(([command, list]) => [command, list.at(-1)]),
  ]);
  await context.close();
  rangeFigures = {
    changes,
    replay,
    args: matrixArgs.slice(-12),
    others: [...otherArgs].map(([command, list]) => ({ command, args: list.slice(-12) })),
    load: load(),
  };
}

// ONLY=range runs the range changes and their floor alone (while iterating on that path).
const rangeOnly = process.env.ONLY === "range";

// ---- Points: 10,000 and 100,000 detections through the page's own modules ----
if (!rangeOnly) {
  const { buildSync } = createRequire(join(root, "frontend", "package.json"))("esbuild");
  const bundle = buildSync({
    stdin: {
      contents: [
        'export { buildDetailMatrixViewModel, createDetectionGroupCache } from "./records/detail-matrix-view-model.ts";',
        'export { drawMatrixBodyCanvas } from "./records/detail-matrix-rendering.ts";',
        'export { drawScatterBodyWebgl } from "./records/detail-matrix-scatter-webgl.ts";',
      ].join("\n"),
      resolveDir: join(root, "frontend"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    globalName: "BenchModules",
    platform: "browser",
    write: false,
    logLevel: "error",
  }).outputFiles[0].text;
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await page.setContent("<!doctype html><body style='margin:0'></body>");
  await page.addScriptTag({ content: bundle });
  const webgl = await page.evaluate(() => {
    const gl = document.createElement("canvas").getContext("webgl2");
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl ? gl.getParameter(gl.RENDERER) : "no WebGL2";
  });
  console.log(`points: page modules in Chromium, body 1816x1000 CSS px, 60 receiver rows of 16 px; WebGL2 renderer: ${webgl}`);
  for (const count of [10_000, 100_000]) {
    await cdp.send("HeapProfiler.collectGarbage");
    const heapBefore = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const result = await page.evaluate((count) => {
      const M = window.BenchModules;
      const ROWS = 60;
      const rows = Array.from({ length: ROWS }, (_, i) => `VR2W-${100000 + i}`);
      const start = Date.UTC(2024, 5, 1) * 1000;
      const span = 6 * 3_600_000_000;
      const detWindowRows = Array.from({ length: count }, (_, i) => ({
        "Serial Number": rows[(i * 7919) % ROWS],
        device_time_micros: start + Math.floor((i / count) * span),
        "Full ID": `A69-1602-${1000 + (i % 97)}`,
        "Detection Type": "PPM",
        is_receiver_builtin_transmitter_id: i % 13 === 0,
        is_self_transmission: false,
      }));
      const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
      const buildTimes = [];
      let viewModel = null;
      for (let rep = 0; rep < 5; rep += 1) {
        const t0 = performance.now();
        viewModel = M.buildDetailMatrixViewModel(
          { rows, cells: [], eventRows: [], detWindowRows, points: true, perspective: "receiver_serial", detectionGroupCacheKey: null },
          M.createDetectionGroupCache(),
        );
        buildTimes.push(performance.now() - t0);
      }
      window.__held = { detWindowRows, viewModel };
      const plotWidth = 1816;
      const canvasHeight = 1000;
      const virtualRows = viewModel.displayRows.map((_, index) => ({ index, start: index * 16, size: 16 }));
      const common = {
        virtualRows,
        displayRows: viewModel.displayRows,
        detectionsByRow: viewModel.detectionsByRow,
        canvasTop: 0,
        canvasHeight,
        plotWidth,
        domainStartMicros: start,
        domainEndMicros: start + span,
        detectionOpacity: 1,
      };
      const highlights = {
        highlightedTransmitters: new Set(),
        highlightColorByTransmitter: new Map(),
        highlightedReceivers: new Set(),
        colorByTransmitter: new Map(),
      };
      const canvasFor = () => {
        const canvas = document.createElement("canvas");
        canvas.style.cssText = `width:${plotWidth}px;height:${canvasHeight}px;display:block`;
        document.body.replaceChildren(canvas);
        return canvas;
      };
      // WebGL2: the module's own stage total, and the time until the GPU is done (a 1-pixel read).
      const glCanvas = canvasFor();
      const glTotals = [];
      const glFinished = [];
      let glStats = null;
      for (let rep = 0; rep < 7; rep += 1) {
        const t0 = performance.now();
        const drew = M.drawScatterBodyWebgl({ ...common, ...highlights, canvas: glCanvas, onStats: (s) => (glStats = s) });
        if (!drew) break;
        const gl = glCanvas.getContext("webgl2");
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
        glFinished.push(performance.now() - t0);
        glTotals.push(glStats.total_ms);
      }
      // Canvas 2D, as after a fallback: a new canvas element.
      const c2Canvas = canvasFor();
      const c2Times = [];
      let c2Stats = null;
      for (let rep = 0; rep < 5; rep += 1) {
        c2Stats = M.drawMatrixBodyCanvas({
          ...common,
          canvas: c2Canvas,
          highlights,
          cellsByRow: new Map(),
          points: true,
          cellWidth: 0,
          bands: [],
          focusedBandId: null,
          xOf: (t) => ((t - start) / span) * plotWidth,
          primaryTickTimes: [],
        });
        if (c2Stats) c2Times.push(c2Stats.total_ms);
      }
      return {
        build: { median: median(buildTimes), max: Math.max(...buildTimes) },
        gl: glTotals.length
          ? { first: glTotals[0], median: median(glTotals.slice(1)), finished: median(glFinished.slice(1)), points: glStats.point_count, bytes: glStats.point_buffer_bytes }
          : null,
        c2: c2Times.length ? { first: c2Times[0], median: median(c2Times.slice(1)), points: c2Stats.point_count } : null,
      };
    }, count);
    await cdp.send("HeapProfiler.collectGarbage");
    const heapHeld = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    await page.evaluate(() => (window.__held = null));
    const mb = (bytes) => (bytes / 1048576).toFixed(1);
    const gl = result.gl
      ? `WebGL2 draw ${f(result.gl.first)} ms first (context, upload), ${f(result.gl.median)} ms again, ${f(result.gl.finished)} ms to GPU done; ${result.gl.points.toLocaleString("en-US")} points, buffer ${mb(result.gl.bytes)} MB`
      : "WebGL2 did not draw";
    const c2 = result.c2 ? `Canvas 2D draw ${f(result.c2.first)} ms first, ${f(result.c2.median)} ms again` : "Canvas 2D did not draw";
    console.log(
      `points ${count.toLocaleString("en-US").padStart(7)}: view model ${f(result.build.median)} ms (max ${f(result.build.max)}); ${gl}; ${c2}; heap ${mb(heapHeld)} MB with the window held (${mb(heapHeld - heapBefore)} MB more than before)`,
    );
  }
  await context.close();
}
// ---- Matrix pan and row scrolling over routed answers; the records map ----
if (!rangeOnly) {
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
    if (body?.cmd === "records_map") return route.fulfill({ json: mapAnswer(body.args) });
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
      `${label.padEnd(18)} frames ${String(intervals.length).padStart(4)}  interval p50 ${f(percentile(intervals, 50))} ms  p95 ${f(percentile(intervals, 95))} ms  max ${f(Math.max(...intervals))} ms  over 20 ms ${intervals.filter((v) => v > 20).length}  body draws ${draws.length} avg ${f(draws.reduce((a, b) => a + b, 0) / draws.length)} ms max ${f(Math.max(...draws))} ms  (${load()})`,
    );
  }

  // The matrix's own row list (the ranked table's list shares its scroll-bar class).
  const matrixScrollTop = () => page.evaluate(() => document.querySelector('[data-testid="detail-matrix"] .records-matrix-scroll')?.scrollTop ?? null);

  console.log(`matrix: ${ROWS} rows, ${cellsSent.toLocaleString("en-US")} cells in the answer, page 1920x1080, Canvas 2D heat map; WebGL2 renderer: ${renderer.webgl}`);
  await measure("horizontal pan", () => page.mouse.wheel(40, 0));
  console.log(`cells in the last answer: ${cellsSent.toLocaleString("en-US")}`);
  // The pan's wheel stream has fixed the gesture's axis to horizontal; the axis is free again once the
  // wheel has rested for a moment, and the row scrolling starts from the top of the list.
  await page.waitForTimeout(400);
  await page.evaluate(() => {
    const scroller = document.querySelector('[data-testid="detail-matrix"] .records-matrix-scroll');
    if (scroller) scroller.scrollTop = 0;
  });
  // Down for the first half, back up for the second, so the list never sits at its end.
  let scrollStart = null;
  let scrolled = 0;
  await measure("row scrolling", async () => {
    scrollStart ??= Date.now();
    const down = Date.now() - scrollStart < 2500;
    await page.mouse.wheel(0, down ? 60 : -60);
    scrolled = Math.max(scrolled, (await matrixScrollTop()) ?? 0);
  });
  console.log(`rows scrolled to ${scrolled} px at most (list of ${ROWS} rows), ${await matrixScrollTop()} px at the end`);

  // The map: 10,000 links, opened and then given new answers.
  await measureRecordsMap(browser, page, { trace: Boolean(process.env.TRACE) });
  await page.screenshot({ path: join(process.env.CORV_BUILD_DIR ?? "build", "test-artifacts", "bench-map-10000.png") });
}

await browser.close();
await server.stop();

// The floor: the back end's time for `detail_matrix` through the driver, for the arguments the page
// sent last. One session runs them all after the project is open; a session with only the first
// command measures the opening, and the difference over the rest is the time per command.
{
  const { changes, args, others, replay, load: measuredUnder } = rangeFigures;
  const times = changes.map((c) => c.total);
  const timeSession = (list) => {
    const t0 = performance.now();
    session(fixture.data, fixture.project, list);
    return performance.now() - t0;
  };
  const driverMs = (command, argsList) => {
    const lines = argsList.map((a) => ({ command, args: a }));
    const one = Math.min(timeSession(lines.slice(0, 1)), timeSession(lines.slice(0, 1)));
    const all = timeSession(lines);
    return lines.length > 1 ? (all - one) / (lines.length - 1) : NaN;
  };
  const perCommand = driverMs("detail_matrix", args);
  const lines = args;
  console.log(
    `range change -> cells drawn (${changes.length} changes, generated project of 6 logs x 3,000 detection rows, 50 ms debounce included): p50 ${f(percentile(times, 50))} ms  p95 ${f(percentile(times, 95))} ms  max ${f(Math.max(...times))} ms; floor: detail_matrix through the driver ${f(perCommand)} ms per command (${lines.length} commands in one session, ${load()}); floor + debounce + 60 ms = ${f(perCommand + 50 + 60)} ms  (page figures: ${measuredUnder})`,
  );
  // The other queries the same range changes asked, alone through the driver: the back end's work
  // that runs beside detail_matrix.
  const otherFloors = others.map(({ command, args: list }) => `${command} ${f(driverMs(command, list))} ms`);
  console.log(`  the same changes' other queries through the driver, each alone: ${otherFloors.join(", ") || "none"} (${load()})`);
  console.log(
    `  the last change's detail_matrix again from the quiet page: alone p50 ${f(percentile(replay.alone, 50))} ms p95 ${f(percentile(replay.alone, 95))} ms; with the change's other queries at once p50 ${f(percentile(replay.together, 50))} ms p95 ${f(percentile(replay.together, 95))} ms; a light call (dataset_time_extent) ${f(replay.light)} ms (${measuredUnder})`,
  );
  printRangeStages(changes, measuredUnder);
  // RANGE_DUMP=FILE keeps each change's probe record (times in ms from its click) to look at.
  if (process.env.RANGE_DUMP) writeFileSync(process.env.RANGE_DUMP, JSON.stringify({ changes, args, others }, null, 1));
}

// The stages of each range change, from the probes: p50/p95 over the changes that have the stage.
// A change whose `detail_matrix` answer was still fresh in the page's cache (a pan back to a range
// seen a moment ago) asks nothing: its stages are the commit, the debounce and the draw alone.
function printRangeStages(changes, measuredUnder) {
  const stages = new Map();
  const add = (name, value) => {
    if (value === null || value === undefined || !Number.isFinite(value)) return;
    if (!stages.has(name)) stages.set(name, []);
    stages.get(name).push(value);
  };
  const others = new Map();
  let asked = 0;
  let idleBeforeRequest = 0;
  for (const c of changes) {
    add("click -> handler returned", c.handled);
    add("click -> new domain committed", c.domainShown);
    // The matrix's request of this change: the last detail_matrix sent (an earlier one was superseded).
    const matrix = c.invokes.filter((i) => i.cmd === "detail_matrix").at(-1);
    c.settled = c.settledAt.find((at) => at >= (matrix?.parsed ?? 0)) ?? null;
    if (c.settledAt[0] < (matrix?.sent ?? -Infinity)) idleBeforeRequest += 1;
    for (const i of c.invokes) if (i.cmd !== "detail_matrix") others.set(i.cmd, (others.get(i.cmd) ?? 0) + 1);
    if (matrix) {
      asked += 1;
      add("committed -> detail_matrix sent (debounce)", matrix.sent - (c.domainShown ?? 0));
      // Resource timing of the same call: the entry that starts closest to the fetch call.
      // A call a worker sent has no resource timing in the page.
      const entry = matrix.worker ? null : c.resources.reduce((best, e) => (best === null || Math.abs(e.start - matrix.sent) < Math.abs(best.start - matrix.sent) ? e : best), null);
      if (entry && entry.requestStart > 0) {
        add("sent -> request on the wire (browser queue)", entry.requestStart - matrix.sent);
        add("request -> first byte (back end + transport)", entry.responseStart - entry.requestStart);
        add("first byte -> last byte", entry.responseEnd - entry.responseStart);
        add("last byte -> page read the body (main thread busy)", matrix.body - entry.responseEnd);
        add("  of which first byte -> the page's fetch resolved", matrix.headers - entry.responseStart);
      }
      add("sent -> page read the body (all of the above)", matrix.body - matrix.sent);
      add("body -> JSON parsed", matrix.parsed - matrix.body);
      add("parsed -> settled commit (check, render, view model, draw)", c.settled - matrix.parsed);
      // In the heat map: the picture drawn from the answer's cells (in the settled commit, or later when
      // a moved picture of earlier cells is held meanwhile).
      if (c.pictureDrawnAt !== null) add("parsed -> heat map drawn exactly from the answer", c.pictureDrawnAt - matrix.parsed);
      const inFlight = c.invokes.filter((i) => i !== matrix && i.sent < matrix.headers && (i.headers ?? Infinity) > matrix.sent).map((i) => i.cmd);
      add("other calls in flight with detail_matrix", inFlight.length);
    } else {
      add("cache: committed -> settled commit", c.settled - (c.domainShown ?? 0));
    }
    const draws = c.draws.filter((d) => d.end <= (c.settled ?? Infinity));
    if (draws.length) add("body draws before the settled commit (ms, summed)", draws.reduce((sum, d) => sum + d.end - d.start, 0));
    add("cells drawn -> next frame", c.total - Math.max(c.settled ?? 0, c.pictureDrawnAt ?? 0));
    add("main-thread long tasks from the click to the frame (summed)", c.longTasks);
    add("click -> cells drawn", c.total);
  }
  console.log(`range change stages (${changes.length} changes, ${asked} asked detail_matrix; page figures: ${measuredUnder}):`);
  for (const [name, values] of stages) {
    const count = name.startsWith("other calls") ? "" : " ms";
    console.log(`  ${name.padEnd(60)} p50 ${f(percentile(values, 50)).padStart(6)}${count}  p95 ${f(percentile(values, 95)).padStart(6)}${count}  (n=${values.length})`);
  }
  console.log(`  changes with a commit of the new domain marked not updating before detail_matrix was sent: ${idleBeforeRequest}`);
  console.log(`  other /invoke calls of the range changes: ${[...others].map(([cmd, n]) => `${cmd} ${n}`).join(", ") || "none"}`);
}
