// Data Explorer benchmark in browser mode on a project of generated logs (about 10 M detections by
// default): tab opened to overview bars drawn after the time-extent answer, brush commit to the
// diagnostics curve and the first ranked page drawn, frame intervals while the brush is dragged for
// 3 s, the /invoke calls per gesture, and each command's time through the driver on the same
// database (the back end's floor). Figures are printed, never judged. The page runs in a Chromium
// driven through its DevTools protocol alone (bare-chromium.mjs: needs a global WebSocket).
import { spawn, spawnSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { appendFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { buildDir, launchBrowser, startServer, tempDir, updateDataset } from "../../tests/browser/harness.mjs";
import { FRAME_TRACE_CATEGORIES, lateFrames, printLateFrames } from "./trace-tasks.mjs";
import { bareChromiumPage } from "./bare-chromium.mjs";
import { webkitWindowPage } from "./webkit-window.mjs";

const runs = Number(process.env.RUNS ?? 20);
const detections = Number(process.env.DETECTIONS ?? 10_000_000);
const files = Number(process.env.FILES ?? 50);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};
// The machine may be shared: each figure carries the one-minute load average it was taken under.
const line = (name, values, unit = "ms") =>
  values.length === 0 ? console.log(`  ${name.padEnd(44)} (none)`) : console.log(
    `  ${name.padEnd(44)} p50 ${percentile(values, 50).toFixed(1).padStart(8)} ${unit}   p95 ${percentile(values, 95).toFixed(1).padStart(8)} ${unit}   max ${Math.max(...values).toFixed(1).padStart(8)} ${unit}   (n=${values.length}, load ${loadavg()[0].toFixed(1)})`,
  );

// KEEP_PROJECT=DIR keeps the prepared project in DIR and reuses it on the next run, so old and new
// builds can be timed back to back on one database.
function prepare() {
  const kept = process.env.KEEP_PROJECT;
  if (kept && existsSync(join(kept, "Explorer Lake", "Corvantiline.project", "records.duckdb"))) {
    console.log(`reusing the project kept in ${kept}`);
    return { data: join(kept, "data"), project: join(kept, "Explorer Lake") };
  }
  const data = kept ? join(kept, "data") : tempDir("bench-records-data");
  mkdirSync(data, { recursive: true });
  const project = join(kept ?? tempDir("bench-records"), "Explorer Lake");
  const perFile = Math.max(1, Math.round(detections / files));
  const started = Date.now();
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"),
    ["--out", project, "--files", String(files), "--det-rows", String(perFile), "--seed", "17"],
    { stdio: ["ignore", "ignore", "pipe"], encoding: "utf8" });
  if (synth.status !== 0) throw new Error(`synth-logs: ${synth.error?.message ?? synth.stderr}`);
  updateDataset(data, project);
  console.log(`prepared ${files} logs of ${perFile.toLocaleString("en-US")} DET rows each in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return { data, project };
}

/**
 * One command's time through the driver: a session that runs it `repeats` + 1 times less one that runs
 * it once, per extra run, so the process start and the project open cancel out. Each run is one sample.
 */
function driverFloor(data, project, command, args, samples = 5, repeats = 5) {
  const time = (count) => {
    const lines = [{ command: "project_open", args: { path: project, mode: "normal" } }, ...Array.from({ length: count }, () => ({ command, args }))];
    const started = process.hrtime.bigint();
    spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], {
      input: `${lines.map((l) => JSON.stringify(l)).join("\n")}\n`, encoding: "utf8", maxBuffer: 256 << 20,
    });
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  const values = [];
  for (let i = 0; i < samples; i += 1) values.push(Math.max(0, (time(repeats + 1) - time(1)) / repeats));
  return values;
}

// Installed in the page: when each records answer arrives, the paints after, and every /invoke call
// (made by the page or by its workers).
function instrument() {
  window.__bench = { arrivals: [], invokes: [], frames: [], releaseDelays: [] };
  // How long each pointer release waited before the page could handle it.
  window.__bench.pointerups = [];
  // Every long task, for the commit trace.
  window.__bench.allLongTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.allLongTasks.push({ at: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask" });
  // The views' debounce timers (50 ms): when each was armed and when it fired, for the commit trace.
  window.__bench.timers = [];
  const pageSetTimeout = window.setTimeout;
  window.setTimeout = function (handler, delay, ...rest) {
    if (typeof handler !== "function" || !(delay > 0 && delay <= 50)) return pageSetTimeout.call(this, handler, delay, ...rest);
    const timer = { at: performance.now(), delay, fired: null, ended: null };
    window.__bench.timers.push(timer);
    return pageSetTimeout.call(this, (...args) => {
      timer.fired = performance.now();
      try {
        return handler(...args);
      } finally {
        timer.ended = performance.now();
      }
    }, delay, ...rest);
  };
  window.addEventListener("pointerup", (event) => {
    window.__bench.releaseDelays.push(performance.now() - event.timeStamp);
    window.__bench.pointerups.push({ at: event.timeStamp, handled: performance.now() });
  }, true);
  // In the desktop window every command goes through the shell's script-message bridge: its handler
  // is wrapped before the bridge takes it (this runs first), so a call is timed from its post to its
  // reply's arrival (before the page reads the reply). Arguments come camel-cased; the records below
  // keep the names the browser's calls carry.
  const bridge = window.webkit?.messageHandlers?.corvantiline;
  if (bridge) {
    const post = bridge.postMessage.bind(bridge);
    const snake = (args) => Object.fromEntries(Object.entries(args ?? {}).map(([k, v]) => [k.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`), v]));
    bridge.postMessage = (text) => {
      let message = {};
      try {
        message = JSON.parse(text);
      } catch {
        // not a command
      }
      // The page's own instrumentation events are sent only in the window: counted, not listed.
      if (message.cmd === "instrumentation_record") {
        window.__bench.instrumentationCalls = (window.__bench.instrumentationCalls ?? 0) + 1;
        // (An experiment's switch: the events answered at once, never sent.)
        if (window.__benchDropEvents) return Promise.resolve('{"ok":true,"value":{"recorded":false,"session_id":null,"sequence":null},"channels":{}}');
        return post(text);
      }
      const invoke = message.cmd ? { cmd: message.cmd, at: performance.now(), args: message.args ? snake(JSON.parse(message.args)) : null, arrived: null, shows: null } : null;
      if (invoke) window.__bench.invokes.push(invoke);
      return post(text).then((reply) => {
        if (invoke) {
          invoke.arrived = performance.now();
          window.__bench.arrivals.push({ cmd: invoke.cmd, at: invoke.arrived });
          invoke.bytes = reply.length;
          if (invoke.cmd === "ranked_summary") {
            try {
              const answer = JSON.parse(reply).value;
              const first = answer?.rows?.[0];
              if (first) invoke.shows = `${answer.row_count}|${first.id}${first.count.toLocaleString()}`;
            } catch {
              // not an answer
            }
          }
        }
        return reply;
      });
    };
  }
  const original = window.fetch;
  window.fetch = async (...args) => {
    let cmd = null;
    let commandArgs = null;
    try {
      ({ cmd, args: commandArgs } = JSON.parse(args[1]?.body ?? "{}"));
    } catch {
      // not a command
    }
    const invoke = cmd ? { cmd, at: performance.now(), args: commandArgs, arrived: null, shows: null } : null;
    if (invoke) window.__bench.invokes.push(invoke);
    const response = await original(...args);
    if (invoke) {
      const copy = response.clone();
      copy.text().then((text) => {
        invoke.arrived = performance.now();
        window.__bench.arrivals.push({ cmd, at: invoke.arrived });
        // What the ranked table shows for this answer (the table's state below).
        if (cmd !== "ranked_summary") return;
        try {
          const answer = JSON.parse(text);
          const first = answer.rows?.[0];
          if (first) invoke.shows = `${answer.row_count}|${first.id}${first.count.toLocaleString()}`;
        } catch {
          // not an answer
        }
      }, () => {});
    }
    return response;
  };
  // Calls the page hands to a worker (receiver_diagnostics in browser mode) are posted to it as
  // {type: "call", id, body} and answered with a message of the same id.
  // The diagnostics call worker runs with a probe in front of it: when its fetch had the headers,
  // when the body was read, how long JSON.parse took, the call's resource timing (response start and
  // end) and when the reply was posted, each on the page's clock (the worker's clock has another origin).
  const workerProbe = (workerUrl, pageOrigin) => `
    const abs = () => performance.timeOrigin + performance.now();
    let calling = null;
    let reading = null;
    const byId = new Map();
    const pageFetch = self.fetch;
    self.fetch = async (input, init) => {
      const t = { fetch: abs() };
      if (calling !== null) byId.set(calling, t);
      const response = await pageFetch(new URL(input, ${JSON.stringify(pageOrigin)}), init);
      t.headers = abs();
      const read = response.arrayBuffer.bind(response);
      response.arrayBuffer = async () => {
        const body = await read();
        t.body = abs();
        t.bytes = body.byteLength;
        reading = t;
        return body;
      };
      return response;
    };
    const parse = JSON.parse;
    JSON.parse = (...args) => {
      const t = reading;
      const start = abs();
      const value = parse(...args);
      if (t) { t.parse = abs() - start; reading = null; }
      return value;
    };
    const post = self.postMessage.bind(self);
    self.postMessage = (message, ...rest) => {
      const t = message && byId.get(message.id);
      if (t) {
        byId.delete(message.id);
        t.posted = abs();
        const entry = performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/invoke")).at(-1);
        if (entry) { t.responseStart = performance.timeOrigin + entry.responseStart; t.responseEnd = performance.timeOrigin + entry.responseEnd; }
        performance.clearResourceTimings();
        message = { ...message, __probe: t };
      }
      return post(message, ...rest);
    };
    let handler = null;
    Object.defineProperty(self, "onmessage", { configurable: true, get: () => handler, set: (fn) => (handler = fn) });
    self.addEventListener("message", (event) => {
      calling = event.data?.type === "call" ? event.data.id : null;
      try { handler?.(event); } finally { calling = null; }
    });
    await import(${JSON.stringify(workerUrl)});
  `;
  const PageWorker = window.Worker;
  window.Worker = class extends PageWorker {
    constructor(url, options, ...rest) {
      const href = new URL(url, location.href).href;
      const probed = href.includes("diagnostics-answer-worker")
        ? URL.createObjectURL(new Blob([workerProbe(href, location.origin)], { type: "text/javascript" }))
        : url;
      super(probed, options, ...rest);
      // The curves workers: each scene asked (with or without new series, and the slice of the
      // picture's columns when several workers draw it), and its reply with the worker's own drawing time.
      if (options?.name === "diagnostics-curves") {
        const asked = new Map();
        window.__bench.curves ??= [];
        this.addEventListener("message", (event) => {
          const scene = asked.get(event.data?.id);
          if (!scene) return;
          scene.replied = performance.now();
          scene.ms = event.data.ms ?? null;
          scene.received = event.data.receivedAt ? event.data.receivedAt - performance.timeOrigin : null;
          scene.ended = event.data.doneAt ? event.data.doneAt - performance.timeOrigin : null;
        });
        this.postMessage = (message, ...rest) => {
          const scene = { id: message?.id, at: performance.now(), series: message?.series !== undefined, slice: message?.slice?.fromPx ?? null, replied: null, ms: null };
          asked.set(message?.id, scene);
          window.__bench.curves.push(scene);
          return super.postMessage(message, ...rest);
        };
        return;
      }
      const sent = new Map();
      this.addEventListener("message", (event) => {
        const invoke = sent.get(event.data?.id);
        if (!invoke) return;
        sent.delete(event.data.id);
        invoke.arrived = performance.now();
        const probe = event.data.__probe;
        if (probe) {
          const page = (t) => (t === undefined ? null : t - performance.timeOrigin);
          invoke.worker = {
            fetch: page(probe.fetch), responseStart: page(probe.responseStart), responseEnd: page(probe.responseEnd),
            headers: page(probe.headers), body: page(probe.body), parse: probe.parse ?? null, posted: page(probe.posted), bytes: probe.bytes,
          };
        }
        window.__bench.arrivals.push({ cmd: invoke.cmd, at: invoke.arrived });
      });
      this.postMessage = (message, ...rest) => {
        if (message?.type === "call") {
          let call = {};
          try {
            call = JSON.parse(message.body);
          } catch {
            // not a command
          }
          const invoke = { cmd: call.cmd ?? null, at: performance.now(), args: call.args ?? null, arrived: null, shows: null };
          window.__bench.invokes.push(invoke);
          sent.set(message.id, invoke);
        }
        return super.postMessage(message, ...rest);
      };
    }
  };
  // The first overview bar is timed when it enters the document (and its frame is painted), not when
  // the benchmark next gets to look: a round trip from the driver can take longer than the drawing.
  // What the ranked table and the diagnostics chart show, each change with the time of the second
  // frame after it (drawn on screen). The ranked table's state is its row count and first row; the
  // chart's is the range of the answer it draws. The table may be put in whole (after a status line),
  // so states are compared, not the mutations.
  window.__bench.shown = { ranked: [], diagnostics: [] };
  const seen = { ranked: undefined, diagnostics: undefined };
  const note = (kind, state) => {
    if (state === seen[kind]) return;
    seen[kind] = state;
    const change = { state, at: performance.now(), drawn: null };
    window.__bench.shown[kind].push(change);
    requestAnimationFrame(() => requestAnimationFrame(() => (change.drawn = performance.now())));
  };
  new MutationObserver(() => {
    const table = document.querySelector('[data-testid="records-ranked-table"]');
    const first = table?.querySelector('[data-testid="records-ranked-row"]');
    note("ranked", table && first ? `${table.getAttribute("aria-rowcount")}|${first.textContent}` : null);
    note("diagnostics", document.querySelector('[data-testid="diagnostics-chart-plot"]')?.getAttribute("data-answer-range") ?? null);
  }).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["aria-rowcount", "data-answer-range"],
  });
  window.__bench.barsPainted = null;
  new MutationObserver((_, observer) => {
    if (!document.querySelector('[data-testid="overview-histogram-bar"]')) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      window.__bench.barsPainted = performance.now();
    });
  }).observe(document, { subtree: true, childList: true });
}

// PAGE_COSTS=1: the page's time in each kind of work it asks the browser for — canvas calls, canvas
// resizes, JSON, layout reads, event handlers, animation-frame callbacks, worker messages — summed
// per name (count, total ms), so that a drag's frames can be split by what they spent. The wrappers
// cost a little themselves: figures taken with them are not compared with figures taken without.
function costProbe() {
  const costs = new Map();
  window.__bench.costs = costs;
  const add = (name, ms) => {
    const entry = costs.get(name) ?? { count: 0, ms: 0 };
    entry.count += 1;
    entry.ms += ms;
    costs.set(name, entry);
  };
  // The page's own phases (checking answers, drawing each canvas, copying pictures: page-phases.ts).
  window.__corvantilinePhases = (name, start, end) => add(`phase: ${name}`, end - start);
  let depth = 0;
  const timed = (name, fn) => function (...args) {
    if (depth > 0) return fn.apply(this, args);
    depth += 1;
    const start = performance.now();
    try {
      return fn.apply(this, args);
    } finally {
      depth -= 1;
      add(name, performance.now() - start);
    }
  };
  const wrap = (target, key, name) => {
    const original = target?.[key];
    if (typeof original === "function") target[key] = timed(name, original);
  };
  for (const key of ["putImageData", "getImageData", "fill", "stroke", "fillRect", "clearRect", "fillText", "measureText"]) {
    wrap(CanvasRenderingContext2D.prototype, key, `canvas ${key}`);
  }
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    const kind = image instanceof ImageBitmap ? "bitmap" : image instanceof HTMLCanvasElement ? "canvas" : "other";
    const start = performance.now();
    try {
      return drawImage.call(this, image, ...rest);
    } finally {
      add(`canvas drawImage of ${kind} (${this.canvas.width}x${this.canvas.height} target)`, performance.now() - start);
    }
  };
  for (const key of ["width", "height"]) {
    const descriptor = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, key);
    Object.defineProperty(HTMLCanvasElement.prototype, key, {
      ...descriptor,
      set(value) {
        const start = performance.now();
        descriptor.set.call(this, value);
        add(`canvas ${key} set`, performance.now() - start);
      },
    });
  }
  if (typeof OffscreenCanvasRenderingContext2D === "function") wrap(OffscreenCanvasRenderingContext2D.prototype, "drawImage", "offscreen canvas drawImage (on the page)");
  if (typeof OffscreenCanvas === "function") {
    wrap(OffscreenCanvas.prototype, "transferToImageBitmap", "OffscreenCanvas transferToImageBitmap (on the page)");
    wrap(OffscreenCanvas.prototype, "getContext", "OffscreenCanvas getContext (on the page)");
  }
  wrap(ImageBitmap.prototype, "close", "ImageBitmap close");
  wrap(JSON, "parse", "JSON.parse");
  wrap(JSON, "stringify", "JSON.stringify");
  wrap(Element.prototype, "getBoundingClientRect", "getBoundingClientRect (layout)");
  wrap(window, "getComputedStyle", "getComputedStyle");
  wrap(Worker.prototype, "postMessage", "Worker postMessage");
  wrap(window, "createImageBitmap", "createImageBitmap");
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = function (callback) {
    return raf.call(window, timed("animation-frame callbacks", callback));
  };
  const listen = EventTarget.prototype.addEventListener;
  const handlers = new WeakMap();
  EventTarget.prototype.addEventListener = function (type, handler, options) {
    if (typeof handler !== "function") return listen.call(this, type, handler, options);
    const name = this instanceof Worker ? "worker message handlers" : `${type} handlers`;
    let wrapped = handlers.get(handler);
    if (!wrapped) {
      wrapped = timed(name, handler);
      handlers.set(handler, wrapped);
    }
    return listen.call(this, type, wrapped, options);
  };
  const remove = EventTarget.prototype.removeEventListener;
  EventTarget.prototype.removeEventListener = function (type, handler, options) {
    return remove.call(this, type, handlers.get(handler) ?? handler, options);
  };
  // A handler set as a property (onmessage) is timed as it is set.
  const timeHandlerProperty = (prototype, name) => {
    const descriptor = Object.getOwnPropertyDescriptor(prototype, "onmessage");
    if (!descriptor?.set) return;
    Object.defineProperty(prototype, "onmessage", {
      ...descriptor,
      set(handler) {
        descriptor.set.call(this, typeof handler === "function" ? timed(name, handler) : handler);
      },
    });
  };
  // React's scheduler runs its slices of rendering as MessageChannel messages; timers run the views' debounces.
  timeHandlerProperty(MessagePort.prototype, "MessageChannel tasks (React's scheduler)");
  timeHandlerProperty(Worker.prototype, "worker message handlers");
  const pageTimeout = window.setTimeout;
  window.setTimeout = function (handler, ...rest) {
    return pageTimeout.call(this, typeof handler === "function" ? timed("timer callbacks", handler) : handler, ...rest);
  };
}

async function main() {
  console.log(`Data Explorer benchmark: ${detections.toLocaleString("en-US")} detections, ${runs} runs, ${cpus().length} cores`);
  const { data, project } = prepare();
  const extent = JSON.parse(spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], {
    input: `${JSON.stringify({ command: "project_open", args: { path: project, mode: "normal" } })}\n${JSON.stringify({ command: "dataset_time_extent", args: {} })}\n`,
    encoding: "utf8",
  }).stdout.trim().split("\n").at(-1)).ok;
  const span = extent.max_micros - extent.min_micros;
  const range = { range_start_micros: extent.min_micros + Math.floor(span * 0.3), range_end_micros: extent.min_micros + Math.floor(span * 0.45) };
  // DRIVER_FLOORS=0 leaves out the driver's figures (while iterating on the page alone).
  let diagnosticsFloor = [];
  let rankedFloor = [];
  if (process.env.DRIVER_FLOORS !== "0") {
    console.log("back end through the driver (the floor):");
    line("dataset_time_extent", driverFloor(data, project, "dataset_time_extent", {}));
    line("density_histogram (about 200 bins, unaligned)", driverFloor(data, project, "density_histogram", {
      range_start_micros: extent.min_micros, range_end_micros: extent.max_micros + 1, bucket_width_micros: Math.max(1_000_000, Math.ceil(span / 200)),
      include_received_detections: true, include_self_transmissions: true, transmitter_scope: "all_detected",
    }));
    diagnosticsFloor = driverFloor(data, project, "receiver_diagnostics", range);
    line("receiver_diagnostics (15 % of the span)", diagnosticsFloor);
    rankedFloor = driverFloor(data, project, "ranked_summary", {
      ...range, mode: "transmitter_id", transmitter_scope: "all_detected", limit: 1000, offset: 0,
    });
    line("ranked_summary (first page)", rankedFloor);
  }

  // EXPLORER_PAGE=window runs the page in the desktop window (WebKitGTK) driven through
  // WebKitWebDriver, inside an X display (bench/run-records-explorer-window); else in Chromium
  // against --serve.
  const inWindow = process.env.EXPLORER_PAGE === "window";
  const probes = process.env.PAGE_COSTS === "1" ? [costProbe] : [];
  // DROP_EVENTS=1 (an experiment): the window's page instrumentation events are answered at once, never sent.
  if (process.env.DROP_EVENTS === "1") probes.push(() => { window.__benchDropEvents = true; });
  // NO_WEBGL=1 (an experiment): the page gets no WebGL2 context, so the detail matrix draws its points
  // through its 2D fallback; what WebGL costs the browser is then the difference it makes.
  if (process.env.NO_WEBGL === "1") {
    probes.push(() => {
      const getContext = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === "webgl2" || kind === "webgl" ? null : getContext.call(this, kind, ...rest);
      };
    });
  }
  // PAGE_STYLE=CSS adds a style sheet to the page (to take a view out of the drawing, say): what a
  // view costs the browser is then the difference it makes.
  if (process.env.PAGE_STYLE) {
    probes.push(new Function(`document.addEventListener("DOMContentLoaded", () => {
      const style = document.createElement("style");
      style.textContent = ${JSON.stringify(process.env.PAGE_STYLE)};
      document.head.append(style);
    });`));
  }
  const server = inWindow ? null : await startServer(data);
  // The page runs in a Chromium without automation unless a trace is asked for: Playwright turns on
  // the browser's network recording, which copies every answer's body (megabytes per commit, on the
  // threads that receive them) where the user's browser copies nothing. BROWSER=playwright measures
  // under Playwright anyway.
  const playwright = !inWindow && (process.env.BROWSER === "playwright" || Boolean(process.env.DRAG_TRACE));
  let browser = null;
  let page;
  if (inWindow) {
    page = await webkitWindowPage(data, { width: 1440, height: 870, initScripts: [instrument, ...probes] });
  } else if (playwright) {
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1440, height: 870 } });
    await context.addInitScript(instrument);
    for (const probe of probes) await context.addInitScript(probe);
    page = await context.newPage();
  } else {
    page = await bareChromiumPage("about:blank", { width: 1440, height: 870 });
    await page.addInitScript(instrument);
    for (const probe of probes) await page.addInitScript(probe);
  }
  console.log(`page in ${inWindow ? "the desktop window (WebKitGTK under WebKitWebDriver)" : playwright ? "Chromium under Playwright" : "Chromium without automation (Playwright's network recording left out)"}`);
  if (inWindow) console.log(`  viewport ${await page.evaluate("`${window.innerWidth} x ${window.innerHeight}`")}`);
  const cdp = playwright ? await page.context().newCDPSession(page) : page;
  // The page's JavaScript heap once a full collection has run: what the page still holds (Chromium only).
  const heapLine = async (name) => {
    if (inWindow) return;
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    console.log(`  ${name.padEnd(44)} ${(usedSize / 1e6).toFixed(1).padStart(8)} MB   (load ${loadavg()[0].toFixed(1)})`);
  };
  try {
    await page.goto(server?.url);
    await page.getByTestId("overview-histogram-bar").first().waitFor({ timeout: 120000 });

    const opening = [];
    for (let i = 0; i < runs; i += 1) {
      await page.reload();
      await page.getByTestId("overview-histogram-bar").first().waitFor({ timeout: 120000 });
      await page.waitForFunction(() => window.__bench.barsPainted !== null);
      opening.push(await page.evaluate(() => {
        const extentAt = window.__bench.arrivals.find((a) => a.cmd === "dataset_time_extent")?.at ?? 0;
        return window.__bench.barsPainted - extentAt;
      }));
    }
    // The overview's own request (its grid aligned to the bin rung, so a roll-up can serve it).
    const overviewArgs = await page.evaluate(() => window.__bench.invokes.find((i) => i.cmd === "density_histogram")?.args);
    if (overviewArgs && process.env.DRIVER_FLOORS !== "0") line("density_histogram (the overview's request)", driverFloor(data, project, "density_histogram", overviewArgs));
    console.log("page:");
    line("tab opened → overview bars (after extent)", opening);

    const surface = await page.getByTestId("overview-plot-surface").boundingBox();
    const plot = { left: surface.x + 104, top: surface.y + 18, width: surface.width - 176, height: surface.height - 52 };
    const y = plot.top + plot.height / 2;
    const commit = [];
    const calls = [];
    // Per stage of a commit: pointer release -> request sent, sent -> answer arrived, and for the
    // ranked table its answer arrived -> rows shown.
    const stages = { diagSent: [], diagWait: [], diagShown: [], diagPainted: [], rankedSent: [], rankedWait: [], rankedShown: [], diagSplit: new Map() };
    const split = (name, value) => {
      if (value === null || !Number.isFinite(value)) return;
      if (!stages.diagSplit.has(name)) stages.diagSplit.set(name, []);
      stages.diagSplit.get(name).push(value);
    };
    let sentBeforeRelease = 0;
    // COMMIT_RUNS=0 times only the drags.
    const commitRuns = Number(process.env.COMMIT_RUNS ?? runs);
    // FIRST_COMMIT=N starts at the N-th range of the sequence (the kept project's receiver has
    // diagnostics from about the 10th on: FIRST_COMMIT=9 RUNS=11 times only commits that draw curves).
    const firstCommit = Number(process.env.FIRST_COMMIT ?? 0);
    await page.evaluate(() => window.__bench.releaseDelays.splice(0));
    for (let i = 0; i < commitRuns; i += 1) {
      // A new range every run: a range asked before would be served from the cache without a request.
      const k = i + firstCommit;
      const from = plot.left + plot.width * (0.05 + ((k * 0.037) % 0.8));
      const to = from + plot.width * (0.06 + (k % 3) * 0.01);
      const before = await page.evaluate(() => ({ invokes: window.__bench.invokes.length }));
      await page.mouse.move(from, y);
      await page.mouse.down();
      await page.mouse.move(to, y, { steps: 4 });
      const upAt = await page.evaluate(() => performance.now());
      await page.mouse.up();
      // The commit is drawn once the chart and the table show the answers of the last requests their
      // families sent, and nothing newer follows for a while (a preview may still be asked just after
      // the release). The last requests may have been sent before the release: a slow drag's last
      // preview is the committed range, which the page then does not ask again.
      const run = await page.evaluate(async ([invokeMark, start]) => {
        const b = window.__bench;
        const last = (cmd) => b.invokes.filter((c) => c.cmd === cmd && (cmd !== "ranked_summary" || c.args?.offset === 0)).at(-1) ?? null;
        const since = (list) => {
          const current = list.at(-1);
          return current ? { state: current.state, at: current.at, drawn: current.drawn } : null;
        };
        const quiet = 300;
        const deadline = start + 10000;
        let outcome = null;
        while (performance.now() < deadline) {
          const diag = last("receiver_diagnostics");
          const ranked = last("ranked_summary");
          const chart = since(b.shown.diagnostics);
          const table = since(b.shown.ranked);
          const asked = b.invokes.slice(invokeMark).filter((c) => c.cmd === "receiver_diagnostics" || c.cmd === "ranked_summary");
          const lastSent = Math.max(...asked.map((c) => c.at), start);
          outcome = { diag, ranked, chart, table };
          const chartOk = diag?.arrived != null && chart?.drawn != null && chart.state === `${diag.args.range_start_micros}..${diag.args.range_end_micros}`;
          const tableOk = ranked?.shows != null && table?.drawn != null && table.state === ranked.shows;
          if (chartOk && tableOk && performance.now() - lastSent >= quiet) {
            // A state shown before the release counts from the release.
            const drawn = Math.max(chart.drawn, table.drawn, start);
            const shownAt = b.shown.ranked.at(-1).at;
            return { ...outcome, done: drawn - start, rankedShownAt: Math.max(shownAt, start) };
          }
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        return { ...outcome, done: Number.NaN };
      }, [before.invokes, upAt]);
      if (Number.isFinite(run.done)) {
        commit.push(run.done);
        if (run.diag.at < upAt || run.ranked.at < upAt) sentBeforeRelease += 1;
        stages.diagSent.push(Math.max(0, run.diag.at - upAt));
        stages.diagWait.push(run.diag.arrived - run.diag.at);
        // The answer on the page -> its curves put on the canvas, and painted (two frames later).
        stages.diagShown.push(Math.max(0, run.chart.at - Math.max(run.diag.arrived, upAt)));
        stages.diagPainted.push(Math.max(0, run.chart.drawn - Math.max(run.diag.arrived, upAt)));
        const w = run.diag.worker;
        if (w) {
          split("posted to the worker -> its fetch", w.fetch - run.diag.at);
          split("fetch -> response start (back end, first byte)", w.responseStart - w.fetch);
          split("response start -> response end (body bytes)", w.responseEnd - w.responseStart);
          split("response end -> worker has the whole body", w.body - w.responseEnd);
          split("JSON.parse in the worker", w.parse);
          split("parsed -> reply posted (check, columns)", w.posted - w.body - (w.parse ?? 0));
          split("reply posted -> page has it", run.diag.arrived - w.posted);
          split("answer size (MB)", w.bytes / 1e6);
        }
        stages.rankedSent.push(Math.max(0, run.ranked.at - upAt));
        stages.rankedWait.push(run.ranked.arrived - run.ranked.at);
        stages.rankedShown.push(Math.max(0, run.rankedShownAt - Math.max(run.ranked.arrived, upAt)));
      } else {
        const at = (t) => (t === null || t === undefined ? "never" : `${(t - upAt).toFixed(0)} ms`);
        console.log(`  (run ${i + 1}: not drawn within 10 s; left out. last receiver_diagnostics sent ${at(run.diag?.at)}, answered ${at(run.diag?.arrived)}, chart shows ${run.chart?.state ?? "nothing"}; last ranked_summary sent ${at(run.ranked?.at)}, answered ${at(run.ranked?.arrived)}, table shows ${run.table?.state ?? "nothing"} for ${run.ranked?.shows ?? "no rows"})`);
      }
      await page.waitForTimeout(150);
      calls.push(await page.evaluate((mark) => window.__bench.invokes.length - mark, before.invokes));
      if (process.env.TRACE_COMMITS === "1") {
        // Each call of the gesture from the release: when it was sent and answered, and its range.
        const traced = await page.evaluate(([mark, up]) => window.__bench.invokes.slice(mark).map((c) => ({
          cmd: c.cmd, args: c.args, sent: c.at - up, answered: c.arrived === null ? null : c.arrived - up,
          range: c.args?.range_start_micros === undefined ? "" : `${c.args.range_start_micros}..${c.args.range_end_micros}`,
        })), [before.invokes, upAt]);
        if (process.env.TRACE_ARGS) appendFileSync(process.env.TRACE_ARGS, `${JSON.stringify(traced)}\n`);
        const up = await page.evaluate((start) => window.__bench.pointerups.at(-1) ?? { at: start, handled: start }, upAt);
        const tasks = await page.evaluate((start) => window.__bench.allLongTasks.filter((t) => t.at > start - 1000).map((t) => `${(t.at - start).toFixed(0)}+${t.duration.toFixed(0)}`).join(" "), upAt);
        console.log(`  run ${i + 1}: drawn ${run.done.toFixed(0)} ms after the release (pointerup at ${(up.at - upAt).toFixed(0)}, handled at ${(up.handled - upAt).toFixed(0)}; long tasks ${tasks})`);
        // The timers of up to 50 ms armed after the release that fired: armed at +delay -> fired (ran for).
        const timers = await page.evaluate(([from, start]) => window.__bench.timers.filter((t) => t.at >= from && t.fired !== null)
          .map((t) => `${(t.at - start).toFixed(0)}+${t.delay}->${(t.fired - start).toFixed(0)}(${(t.ended - t.fired).toFixed(0)})`).join(" "), [up.at, upAt]);
        console.log(`    timers after the pointerup (armed+delay->fired(ran ms)): ${timers}`);
        for (const c of traced) {
          console.log(`    ${c.cmd.padEnd(22)} sent ${c.sent.toFixed(0).padStart(6)}  answered ${c.answered === null ? "     -" : c.answered.toFixed(0).padStart(6)}  ${c.range}`);
        }
        // The curves worker's scenes around the commit and when the chart showed each answer.
        const curves = await page.evaluate((start) => ({
          scenes: (window.__bench.curves ?? []).filter((s) => s.at > start - 500).map((s) =>
            `${s.slice ? "  [slice from " + s.slice + "] " : ""}${(s.at - start).toFixed(0)}${s.series ? "+series" : ""}->${s.replied === null ? "-" : (s.replied - start).toFixed(0)} (in worker ${s.received == null ? "-" : (s.received - start).toFixed(0)}..${s.ended == null ? "-" : (s.ended - start).toFixed(0)}, ${s.ms === null ? "-" : s.ms.toFixed(0)} ms)`),
          shown: window.__bench.shown.diagnostics.filter((c) => c.at > start - 500).map((c) => `${(c.at - start).toFixed(0)}/${c.drawn === null ? "-" : (c.drawn - start).toFixed(0)}`),
        }), upAt);
        console.log(`    curves asked->answered (worker ms): ${curves.scenes.join("  ")}`);
        console.log(`    answer range shown/painted: ${curves.shown.join("  ")}`);
        const marks = await page.evaluate((start) => performance.getEntries().filter((e) => e.name.startsWith("dbg:") && e.startTime > start - 300)
          .map((e) => `${(e.startTime - start).toFixed(0)}${e.duration ? `+${e.duration.toFixed(0)}` : ""} ${e.name.slice(4).replace(/(\d{6})\d{10}/g, "$1")}`), upAt);
        if (marks.length > 0) console.log(`    marks: ${marks.join(" | ")}`);
      }
    }
    if (commit.length > 0) {
      const p50 = (values) => (values.length > 0 ? percentile(values, 50).toFixed(1) : "-");
      line(`brush commit → diagnostics and ranked drawn`, commit);
      if (sentBeforeRelease > 0) console.log(`    (in ${sentBeforeRelease} of ${commit.length} commits the last preview was the committed range: asked before the release, counted from it)`);
      console.log(`    driver: receiver_diagnostics p50 ${p50(diagnosticsFloor)} ms, ranked_summary p50 ${p50(rankedFloor)} ms`);
      line("  release → receiver_diagnostics sent", stages.diagSent);
      line("  receiver_diagnostics sent → answered", stages.diagWait);
      line("  receiver_diagnostics answered → curves shown", stages.diagShown);
      line("  receiver_diagnostics answered → curves painted", stages.diagPainted);
      line("  release → ranked_summary sent", stages.rankedSent);
      for (const [name, values] of stages.diagSplit) line(`    ${name}`, values, name.includes("MB") ? "MB" : "ms");
      line("  ranked_summary sent → answered", stages.rankedWait);
      line("  ranked_summary answered → rows shown", stages.rankedShown);
    }
    if (calls.length > 0) line("/invoke calls per brush gesture", calls, "  ");
    await heapLine("JS heap after the commits (collected)");

    line("pointer release handled after (brush commits)", await page.evaluate(() => window.__bench.releaseDelays.splice(0)));
    // DRAGS=0 leaves out the drags.
    if (process.env.DRAGS === "0") return;

    // Frame intervals while a handle is dragged back and forth for 3 s, with the diagnostics panel open
    // and then collapsed (the same drag: the panel's share of each frame is the difference).
    // DRAG_TRACE=PREFIX traces each drag in Chromium (PREFIX-open.json, PREFIX-collapsed.json) and
    // prints its late frames with the main-thread task that held each.
    const traced = process.env.DRAG_TRACE;
    const drag = async (label) => {
      // Every view settles on the committed range first, so both drags start alike.
      await page.waitForTimeout(1500);
      if (traced) await browser.startTracing(page, { path: `${traced}-${label}.json`, categories: FRAME_TRACE_CATEGORIES });
      // The frames at rest first: the same counting with nothing moving (what a drag's frames are set against).
      const idle = await page.evaluate(async () => {
        const frames = [];
        let last = performance.now();
        const until = last + 2000;
        await new Promise((resolve) => {
          const tick = (now) => {
            frames.push(now - last);
            last = now;
            if (now < until) requestAnimationFrame(tick);
            else resolve();
          };
          requestAnimationFrame(tick);
        });
        return frames.slice(1);
      });
      const handle = await page.getByTestId("overview-brush-left-handle").boundingBox();
      await page.evaluate(() => {
        window.__bench.costs?.clear();
        window.__bench.frames = [];
        window.__bench.longTasks = [];
        window.__bench.releaseDelays = [];
        window.__bench.observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) window.__bench.longTasks.push(entry.duration);
        });
        window.__bench.observer.observe({ type: "longtask" });
        let last = performance.now();
        const tick = (now) => {
          window.__bench.frames.push(now - last);
          last = now;
          if (window.__bench.framing) requestAnimationFrame(tick);
        };
        window.__bench.framing = true;
        requestAnimationFrame(tick);
      });
      // WINDOW_PERF=PREFIX samples the window's web process during each drag (perf, PREFIX-open.data,
      // PREFIX-collapsed.data): native time by library and symbol (JavaScript shows as JIT addresses).
      const sampled = process.env.WINDOW_PERF && page.webProcess?.()
        ? spawn("perf", ["record", "-F", "499", ...(process.env.WINDOW_PERF_CALLS ?? "-g").split(" "), "-o", `${process.env.WINDOW_PERF}-${label}.data`, "-p", String(page.webProcess()), "--", "sleep", "3.2"], { stdio: "ignore" })
        : null;
      // The window's page thread (the web process's main thread): its CPU time over the drag, and its
      // minor page faults, fresh memory it touched, the shared buffers each painted update is handed
      // to the window in among them (4 KiB each). The instrumentation events the page sent meanwhile
      // are counted too (the window's page only).
      const pagePid = page.webProcess?.() ?? null;
      const pageThreadStat = () => {
        if (!pagePid) return null;
        const fields = readFileSync(`/proc/${pagePid}/task/${pagePid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
        return { ms: ((Number(fields[11]) + Number(fields[12])) * 1000) / 100, faults: Number(fields[7]) };
      };
      const statBefore = pageThreadStat();
      const eventsBefore = await page.evaluate(() => window.__bench.instrumentationCalls ?? 0);
      const startX = handle.x + handle.width / 2;
      await page.mouse.move(startX, handle.y + handle.height / 2);
      await page.mouse.down();
      const until = Date.now() + 3000;
      let step = 0;
      while (Date.now() < until) {
        step += 1;
        await page.mouse.move(startX + 60 * Math.sin(step / 8), handle.y + handle.height / 2);
      }
      const moves = step;
      await page.mouse.up();
      await page.waitForTimeout(300);
      const result = await page.evaluate(() => {
        window.__bench.framing = false;
        window.__bench.observer.disconnect();
        const frames = window.__bench.frames.slice(1);
        const longTasksReported = PerformanceObserver.supportedEntryTypes?.includes("longtask") ?? false;
        return { frames, longTasks: window.__bench.longTasks, longTasksReported, release: window.__bench.releaseDelays };
      });
      Object.assign(result, { idle, moves });
      const statAfter = pageThreadStat();
      result.pageThreadMs = statBefore && statAfter ? statAfter.ms - statBefore.ms : null;
      result.pageThreadFaults = statBefore && statAfter ? statAfter.faults - statBefore.faults : null;
      result.events = (await page.evaluate(() => window.__bench.instrumentationCalls ?? 0)) - eventsBefore;
      result.costs = await page.evaluate(() => (window.__bench.costs ? [...window.__bench.costs].sort((a, b) => b[1].ms - a[1].ms).slice(0, 30) : null));
      if (sampled) await new Promise((resolve) => (sampled.exitCode !== null ? resolve() : sampled.on("exit", resolve)));
      if (traced) {
        await browser.stopTracing();
        printLateFrames(`traced drag (diagnostics ${label})`, lateFrames(JSON.parse(readFileSync(`${traced}-${label}.json`, "utf8"))));
      }
      return result;
    };
    const report = (label, result) => {
      line(`frame interval at rest (${label})`, result.idle);
      line(`frame interval while dragging (${label})`, result.frames);
      const bound = 1.5 * percentile(result.idle, 95) + 8;
      console.log(`  ${"".padEnd(44)} ${result.moves} pointer moves in 3 s; drag p95 ${percentile(result.frames, 95).toFixed(1)} ms against 1.5 × rest p95 + 8 = ${bound.toFixed(1)} ms`);
      // p95 moves in whole frames: the count of late frames shows a change that does not cross a frame.
      const late = result.frames.filter((ms) => ms > 20).length;
      if (result.pageThreadMs !== null) console.log(`  ${"".padEnd(44)} page thread busy ${result.pageThreadMs.toFixed(0)} ms of the drag's ~3300 ms (CPU time); ${result.events} instrumentation events sent`);
      if (result.pageThreadFaults !== null) {
        const perFrame = result.pageThreadFaults / Math.max(1, result.frames.length);
        console.log(`  ${"".padEnd(44)} page thread: ${result.pageThreadFaults} minor page faults, ${perFrame.toFixed(0)} a frame (${((perFrame * 4096) / (1440 * 870 * 4)).toFixed(2)} × a 1440 × 870 picture)`);
      }
      for (const [name, { count, ms }] of result.costs ?? []) console.log(`      ${name.padEnd(60)} ${String(count).padStart(6)} calls ${ms.toFixed(1).padStart(9)} ms`);
      console.log(`  ${"".padEnd(44)} ${late} of ${result.frames.length} frames over 20 ms; ${result.longTasksReported ? `longest task ${Math.max(0, ...result.longTasks).toFixed(0)} ms, ${result.longTasks.length} tasks over 50 ms` : "long tasks not reported by this browser"}; release handled after ${result.release.map((d) => d.toFixed(0)).join(", ")} ms`);
    };
    const open = await drag("open");
    report("diagnostics open", open);
    await page.getByRole("button", { name: "Collapse diagnostics panel" }).click();
    const collapsed = await drag("collapsed");
    report("diagnostics collapsed", collapsed);
    await page.getByRole("button", { name: "Expand diagnostics panel" }).click();
    console.log(`  frame p95 open / collapsed: ${(percentile(open.frames, 95) / percentile(collapsed.frames, 95)).toFixed(2)} (load ${loadavg()[0].toFixed(1)})`);
    await heapLine("JS heap after the drags (collected)");
  } finally {
    await (browser ?? page).close();
    await server?.stop();
  }
}

await main();
