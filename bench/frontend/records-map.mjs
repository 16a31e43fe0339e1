// The records map with 10,000 routed links among 200 stations in Chromium against `corvantiline
// --serve`: the longest main-thread task while the map view opens (module load, map, first answer)
// and while new answers of 10,000 links replace the shown one (neighbour radius commits), each with
// the load average it was taken under. With TRACE=1 a performance trace names, for every task of
// 50 ms or more, the trace events and the functions (sampled stacks) that took its time.
// Run alone by `bench/run-records-map` (in Chromium with software compositing, then with GPU
// compositing over the same software GL); `bench/run-matrix-map` runs it after the matrix figures.
// Figures are printed, never judged.
import { rmSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { launchBrowser, startServer } from "../../tests/browser/harness.mjs";
import { prepareRecordsProject } from "../../tests/browser/records-fixture.mjs";
import { longTaskBreakdown, longestTasks, printLongTasks } from "./trace-tasks.mjs";

/**
 * Chromium's switches per way of compositing. Without a GPU Chromium composites in software and reads
 * every WebGL frame back on the page's thread, so each repaint of the map's links is a main-thread
 * task; with GPU compositing (here over the same software GL, as on a machine with a GPU) the page's
 * thread does not wait for it.
 */
export const COMPOSITING = {
  "software compositing (as the benchmarks run)": [],
  "GPU compositing over the same software GL": ["--ignore-gpu-blocklist", "--enable-unsafe-swiftshader", "--use-angle=swiftshader"],
};

const LINKS = 10_000;
const STATIONS = 200;
const f = (value) => (Number.isFinite(value) ? value.toFixed(1) : "—");
const load = () => `load ${loadavg()[0].toFixed(1)}`;

/** A `records_map` answer of 10,000 links among 200 stations; the rates follow the asked radius. */
export function mapAnswer(args) {
  const stations = Array.from({ length: STATIONS }, (_, i) => ({
    name: `Station ${i}`,
    latitude: 45 + Math.floor(i / 20) * 0.01,
    longitude: -63 + (i % 20) * 0.01,
  }));
  const shift = Math.round((args.neighbor_distance_meters ?? 500) / 50);
  const links = Array.from({ length: LINKS }, (_, i) => {
    const source = stations[i % STATIONS];
    const target = stations[(i * 7 + 1) % STATIONS];
    return {
      id: `${source.name}->${target.name}#${i}`,
      source_station: source.name,
      target_station: target.name,
      distance_meters: 400,
      count: 10,
      rate_per_hour: ((i + shift) % (90 + shift)) / 10,
    };
  });
  return {
    loaded: true,
    range_start_micros: args.range_start_micros,
    range_end_micros: args.range_end_micros,
    neighbor_distance_meters: args.neighbor_distance_meters ?? 500,
    viewport_bounds: { min_latitude: 45, min_longitude: -63, max_latitude: 45.09, max_longitude: -62.81 },
    stations,
    synctag_links: links,
    animal_receivers: [],
    synctag_summary: { link_count: links.length, max_rate_per_hour: Math.max(...links.map((l) => l.rate_per_hour)) },
    animal_summary: { receiver_count: 0, total_rate_per_hour: 0, max_rate_per_hour: 0 },
    synctag_links_truncated: false,
    animal_receivers_truncated: false,
    total_rows: 0,
    mapped_rows: 0,
    aggregation_source: "bench",
    hour_rollup_fallback_reason: null,
  };
}

/** Answers the page's `records_map` requests with `mapAnswer`; counts them. */
export async function routeMapAnswers(page) {
  const state = { answered: 0 };
  await page.route("**/invoke", async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd !== "records_map") return route.fallback();
    state.answered += 1;
    return route.fulfill({ json: mapAnswer(body.args) });
  });
  return state;
}

const TRACE_CATEGORIES = [
  "toplevel",
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "v8.execute",
  "disabled-by-default-v8.cpu_profiler",
];

async function observeLongTasks(page) {
  await page.evaluate(() => {
    window.__mapLongest = 0;
    window.__mapLongObserver?.disconnect();
    window.__mapLongObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__mapLongest = Math.max(window.__mapLongest, entry.duration);
    });
    window.__mapLongObserver.observe({ type: "longtask", buffered: false });
  });
}

/**
 * Measures one step (an action and the 3 s after its answer shows) on a page whose map answers are
 * routed: the longest task the page's long-task observer saw (tasks under 50 ms are not reported by
 * it), and with tracing the longest main-thread task of the trace and the breakdown of the long ones.
 */
async function step(browser, page, label, act, shown, { trace }) {
  await observeLongTasks(page);
  if (trace) await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const started = Date.now();
  await act();
  await shown();
  const shownMs = Date.now() - started;
  await page.waitForTimeout(3000);
  const observed = await page.evaluate(() => window.__mapLongest);
  const figures = `${label}: answer shown ${shownMs} ms; longest main-thread task ${observed > 0 ? `${f(observed)} ms` : "under 50 ms"} (long-task observer)`;
  if (!trace) {
    console.log(`${figures}  (${load()})`);
    return observed;
  }
  const raw = await browser.stopTracing();
  if (process.env.TRACE_DIR) {
    const { writeFileSync } = await import("node:fs");
    writeFileSync(join(process.env.TRACE_DIR, `${label.replace(/[^a-z0-9]+/gi, "-").slice(0, 60)}.json`), raw);
  }
  const json = JSON.parse(raw.toString("utf8"));
  const { longest, withoutCommit, commit } = longestTasks(json);
  console.log(
    `${figures}, ${f(longest)} ms (trace); without the commits' wait for the GPU process ${f(withoutCommit)} ms, longest commit ${f(commit)} ms  (${load()})`,
  );
  printLongTasks(`  ${label}`, longTaskBreakdown(json, 50));
  return Math.max(observed, longest);
}

/** Opens the map view on a page showing the Data Explorer, then replaces its answer a few times. */
export async function measureRecordsMap(browser, page, { trace = false, changes = 4 } = {}) {
  // The benchmark's own look-ups stay small tasks: handles found before the timing starts, and waits
  // that read one element by its test id every 50 ms.
  const mapSwitch = await page.getByRole("radio", { name: "Show map" }).or(page.getByRole("button", { name: "Show map" })).first().elementHandle();
  const waitForText = (testId, { includes, differsFrom }) =>
    page.waitForFunction(
      ([testId, includes, differsFrom]) => {
        const text = document.querySelector(`[data-testid="${testId}"]`)?.textContent ?? "";
        return includes !== null ? text.includes(includes) : text !== differsFrom;
      },
      [testId, includes ?? null, differsFrom ?? null],
      { timeout: 60000, polling: 50 },
    );
  const figures = [];
  figures.push(
    await step(
      browser,
      page,
      `map: ${LINKS.toLocaleString("en-US")} links among ${STATIONS} stations; switch to map (module, map and first answer)`,
      () => mapSwitch.click(),
      () => waitForText("records-map-stat-links", { includes: "10,000" }),
      { trace },
    ),
  );
  const radius = await page.getByTestId("records-map-neighbor-radius").elementHandle();
  const maxRate = page.getByTestId("records-map-stat-max-rate");
  const changed = [];
  for (let i = 1; i <= changes; i += 1) {
    const before = await maxRate.textContent();
    const value = String(500 + i * 50);
    changed.push(
      await step(
        browser,
        page,
        `map: new answer of ${LINKS.toLocaleString("en-US")} links (radius ${value} m)`,
        async () => {
          await radius.fill(value);
          await radius.press("Enter");
        },
        () => waitForText("records-map-stat-max-rate", { differsFrom: before }),
        { trace },
      ),
    );
  }
  console.log(
    `map: longest task over ${changed.length} new answers: max ${f(Math.max(...changed))} ms (target ≤ 50 ms)  (${load()})`,
  );
  return figures.concat(changed);
}

// Alone: a small generated project (the map's answers are routed), one page at 1920 x 1080.
if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
  process.on("exit", () => {
    rmSync(fixture.data, { recursive: true, force: true });
    rmSync(dirname(fixture.project), { recursive: true, force: true });
  });
  const server = await startServer(fixture.data);
  try {
    for (const [name, args] of Object.entries(COMPOSITING)) {
      console.log(`map in Chromium with ${name}:`);
      const browser = await launchBrowser({ args });
      try {
        const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
        const page = await context.newPage();
        await routeMapAnswers(page);
        await page.goto(server.url);
        await page.getByRole("tab", { name: "Data Explorer" }).click();
        await page.getByRole("region", { name: "Navigation" }).getByRole("button", { name: "Fit full dataset" }).click();
        await page.waitForTimeout(1000);
        await measureRecordsMap(browser, page, { trace: Boolean(process.env.TRACE) });
        if (args.length === 0) await page.screenshot({ path: join(process.env.CORV_BUILD_DIR ?? "build", "test-artifacts", "bench-map-10000.png") });
      } finally {
        await browser.close();
      }
    }
  } finally {
    await server.stop();
  }
}
