// Data Explorer flows: the overview and its navigation, the diagnostics chart, the ranked detections,
// supersession of quick range changes, the status panel and refused answers, in Debian's Chromium
// against `corvantiline --serve` on projects of generated logs. Screenshots go to build/test-artifacts.
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import {
  artifacts, assert, buildDir, core, fetchRoutedJson, fulfillRouted, invoke, noUncaughtErrors, openPage, runFlows, session,
  startServer, tempDir, updateDataset, waitFor,
} from "./harness.mjs";
import { compilePageModules } from "./records-fixture.mjs";

const shots = join(artifacts, "records");
mkdirSync(shots, { recursive: true });

/** The page's own timeline arithmetic, compiled for Node, so the flows expect what the functions give. */
const TL = await compilePageModules([
  'export * from "./records/timeline.ts";',
  'export * from "./records/time-bins.ts";',
  'export { navigationTargets, selectionRange } from "./records/overview-geometry.ts";',
]);

/** A project folder of generated logs (DET rows per file as given). */
function makeProject(name, { files = 3, detRows = 400, seed = 11 } = {}) {
  const project = join(tempDir("parent"), name);
  mkdirSync(project, { recursive: true });
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), [
    "--out", project, "--files", String(files), "--det-rows", String(detRows), "--seed", String(seed),
  ], { encoding: "utf8" });
  if (synth.status !== 0) throw new Error(`synth-logs failed: ${synth.stderr}`);
  assert(readdirSync(project).length >= files, "the generator wrote its logs");
  const report = JSON.parse(synth.stdout);
  return { project, detections: report.totals.record_type_totals.DET ?? 0 };
}

/** A data directory with the project applied and left current, so the page reopens it. */
function preparedData(name, options) {
  const data = tempDir("data");
  const { project, detections } = makeProject(name, options);
  const applied = updateDataset(data, project);
  return { data, project, applied, detections };
}

/** The Dataset's first and last detection through the driver. */
function driverExtent(data, project) {
  const extent = driverQuery(data, project, "dataset_time_extent", {});
  return { startMicros: extent.min_micros, endMicros: extent.max_micros };
}

/** One records query through the driver, in a session that has the project open. */
function driverQuery(data, project, command, args) {
  const [answer] = session(data, project, [{ command, args }]);
  if (!answer?.ok) throw new Error(`${command} through the driver: ${JSON.stringify(answer).slice(0, 300)}`);
  return answer.ok;
}

async function withPage(browser, data, fn, options = {}) {
  const server = await startServer(data);
  try {
    const opened = await openPage(browser, null, options.context ?? {});
    if (options.beforeLoad) await options.beforeLoad(opened.page);
    await opened.page.goto(server.url);
    await fn(opened);
    await opened.context.close();
  } finally {
    await server.stop();
  }
}

const readoutOf = (page) => page.getByTestId("detail-range-readout");
function parseReadout(text) {
  const [a, b] = text.split(" → ").map((part) => Date.parse(part.replace(" UTC", "Z").replace(" ", "T")) * 1000);
  return { startMicros: a, endMicros: b };
}
async function readRange(page) {
  return parseReadout(await readoutOf(page).textContent());
}
const fmt = (range) => `${TL.formatUtcTimestamp(range.startMicros)} → ${TL.formatUtcTimestamp(range.endMicros)}`;
async function expectReadout(page, range, what) {
  const want = fmt(range);
  await waitFor(async () => (await readoutOf(page).textContent()) === want, `${what}: readout ${want}, have ${await readoutOf(page).textContent()}`, 5000);
}

async function openExplorer(page) {
  await page.getByTestId("overview-histogram-bar").first().waitFor({ timeout: 30000 });
}

/** The overview plot's rectangle in page coordinates (margins 104/72 and 18/34 of the SVG). */
async function overviewPlot(page) {
  const box = await page.getByTestId("overview-plot-surface").boundingBox();
  return { left: box.x + 104, top: box.y + 18, width: box.width - 176, height: box.height - 52 };
}

const flows = {
  async "overview bars, tooltip, brushing and the seven toolbar buttons"(browser) {
    const { data, detections } = preparedData("Overview Lake", { files: 3, detRows: 400 });
    await withPage(browser, data, async ({ page, record }) => {
      // The page's own ranked_summary calls in flight, and when the last one started or ended.
      const ranking = { inFlight: new Set(), lastActivity: Date.now() };
      page.on("request", (request) => {
        if (!request.url().endsWith("/invoke") || !request.postData()?.includes('"ranked_summary"')) return;
        ranking.inFlight.add(request);
        ranking.lastActivity = Date.now();
      });
      for (const event of ["requestfinished", "requestfailed"]) {
        page.on(event, (request) => {
          if (ranking.inFlight.delete(request)) ranking.lastActivity = Date.now();
        });
      }
      await openExplorer(page);
      const extentAnswer = await invoke(page, "dataset_time_extent");
      const extent = { startMicros: extentAnswer.min_micros, endMicros: extentAnswer.max_micros };
      const domain = TL.normalizeExtent(extent);
      const rung = TL.chooseBinForSpan(domain.endMicros - domain.startMicros).bin;
      const histogram = await invoke(page, "density_histogram", {
        range_start_micros: domain.startMicros, range_end_micros: domain.endMicros, bucket_width_micros: rung.widthMicros,
        bucket_origin_micros: TL.binStartMicros(domain.startMicros, rung), include_received_detections: true,
        include_self_transmissions: true, transmitter_scope: "all_detected",
      });
      const total = histogram.buckets.reduce((sum, bucket) => sum + bucket.count, 0);
      assert(total === detections && total > 0, `the buckets' counts sum to the generated detections: ${total} vs ${detections}`);
      await waitFor(async () => (await page.getByTestId("overview-histogram-bar").count()) === histogram.buckets.length,
        `one bar per bucket (${histogram.buckets.length})`);

      // Alt held over a bar: the bucket's Bin, Count and Rate.
      const bar = page.getByTestId("overview-histogram-bar").nth(Math.floor(histogram.buckets.length / 2));
      const barBox = await bar.boundingBox();
      await page.mouse.move(barBox.x + barBox.width / 2, barBox.y + barBox.height - 2);
      await page.keyboard.down("Alt");
      await page.mouse.move(barBox.x + barBox.width / 2, barBox.y + barBox.height - 1);
      const tooltip = page.getByRole("tooltip");
      await tooltip.waitFor();
      const tip = await tooltip.innerText();
      for (const part of ["Bin", "Count", "Rate"]) assert(tip.includes(part), `bin tooltip shows ${part}: ${tip}`);
      await page.screenshot({ path: join(shots, "overview-tooltip.png") });
      await page.keyboard.up("Alt");
      await tooltip.waitFor({ state: "detached" });

      let timeline = TL.timelineFromExtent(extent);
      const range = (t) => ({ startMicros: t.rangeStartMicros, endMicros: t.rangeEndMicros });
      await expectReadout(page, range(timeline), "first timeline");
      const button = (name) => page.getByRole("button", { name, exact: true });

      // "Pan later" at the Dataset's end and a click under 4 px change nothing.
      await button("Pan later").click();
      await page.waitForTimeout(200);
      await expectReadout(page, range(timeline), "Pan later at the end");
      const plot = await overviewPlot(page);
      await page.mouse.move(plot.left + plot.width * 0.3, plot.top + plot.height / 2);
      await page.mouse.down();
      await page.mouse.move(plot.left + plot.width * 0.3 + 3, plot.top + plot.height / 2);
      await page.mouse.up();
      await page.waitForTimeout(200);
      await expectReadout(page, range(timeline), "a 3 px click");

      // A brushed selection from 30 % to 55 % of the plot.
      const timeAt = (x) => domain.startMicros + ((x - plot.left) / plot.width) * (domain.endMicros - domain.startMicros);
      const x0 = plot.left + plot.width * 0.3;
      const x1 = plot.left + plot.width * 0.55;
      // A slow brush drag, the pointer held: every view works on the preview (the committed range with
      // the preview applied) and asks for it before the release; the label gives the selection's length.
      const asked = [];
      const onRequest = (request) => {
        if (!request.url().includes("/invoke")) return;
        const body = request.postDataJSON();
        if (["receiver_diagnostics", "ranked_summary", "detail_matrix"].includes(body?.cmd)) asked.push({ cmd: body.cmd, args: body.args });
      };
      page.on("request", onRequest);
      const covers = (args, r) => args.range_start_micros <= r.startMicros && args.range_end_micros >= r.endMicros;
      const durationLabel = () => page.locator('[data-testid="overview-plot-surface"] svg > g:last-child > text').textContent();
      const committedLabel = await durationLabel();
      const xMid = (x0 + x1) / 2;
      const held = TL.selectionRange(timeAt(x0), timeAt(xMid), domain);
      await page.mouse.move(x0, plot.top + plot.height / 2);
      await page.mouse.down();
      await page.mouse.move(xMid, plot.top + plot.height / 2, { steps: 4 });
      const heldLabel = TL.formatDuration(held.endMicros - held.startMicros);
      await waitFor(async () => (await durationLabel()) === heldLabel, `the label gives the selection's length ${heldLabel} (committed ${committedLabel}), have ${await durationLabel()}`);
      await waitFor(async () => asked.some((a) => a.cmd === "ranked_summary" && a.args.range_start_micros === held.startMicros && a.args.range_end_micros === held.endMicros)
        && asked.some((a) => a.cmd === "receiver_diagnostics" && covers(a.args, held))
        && asked.some((a) => a.cmd === "detail_matrix" && covers(a.args, held)),
        `the held preview's range is asked by the three views before the release: ${asked.map((a) => `${a.cmd} ${a.args.range_start_micros}..${a.args.range_end_micros}`).join(", ")}`);
      await page.mouse.move(x1, plot.top + plot.height / 2, { steps: 4 });
      await page.mouse.up();
      const selected = TL.selectionRange(timeAt(x0), timeAt(x1), domain);
      timeline = TL.setTimelineRange(timeline, extent, selected.startMicros, selected.endMicros);
      const committedRange = range(timeline);
      await expectReadout(page, committedRange, "brushed selection");
      // After the release the committed range's answers are drawn: its ranking, its diagnostics.
      // This call shares the ranked family with the page's own requests, so either may supersede the
      // other. A superseded answer of the page's is shown as the failure it is, so the page's own
      // request must be answered first; this one is asked again until it is answered.
      await waitFor(async () => ranking.inFlight.size === 0 && Date.now() - ranking.lastActivity > 500, "the page's ranking answered");
      const ranked = await waitFor(async () => {
        const answer = await invoke(page, "ranked_summary", {
          range_start_micros: committedRange.startMicros, range_end_micros: committedRange.endMicros, mode: "transmitter_id",
          transmitter_scope: "all_detected", limit: 1000, offset: 0,
        });
        return Array.isArray(answer?.rows) ? answer : null;
      }, "the committed range's ranking through /invoke");
      const footer = page.getByTestId("records-ranked-footer");
      const wantFooter = ranked.rows.length > 0 ? `${ranked.rows.length.toLocaleString("en-US")} of ${ranked.row_count.toLocaleString("en-US")}` : "—";
      await waitFor(async () => (await footer.innerText()) === wantFooter, `the committed range's ranking ${wantFooter}, have ${await footer.innerText()}`);
      if (ranked.rows.length > 0) {
        const cells = await page.getByTestId("records-ranked-row").first().getByRole("cell").allInnerTexts();
        assert(cells[1] === ranked.rows[0].id, `the committed range's first ranked row: ${cells[1]} vs ${ranked.rows[0].id}`);
      }
      const diagnosticsRange = await page.getByTestId("diagnostics-chart-plot").getAttribute("data-answer-range");
      await waitFor(async () => {
        const [start, end] = ((await page.getByTestId("diagnostics-chart-plot").getAttribute("data-answer-range")) ?? "").split("..").map(Number);
        return start <= committedRange.startMicros && end >= committedRange.endMicros;
      }, `the diagnostics drawn answer covers the committed range (was ${diagnosticsRange})`);
      page.off("request", onRequest);
      await page.screenshot({ path: join(shots, "overview-brushed.png") });

      // The seven buttons, each mirrored by the timeline functions.
      const length = () => timeline.rangeEndMicros - timeline.rangeStartMicros;
      const steps = [
        ["Zoom in", () => TL.zoomTimeline(timeline, extent, "in", 1, timeline.cursorMicros)],
        ["Pan earlier", () => TL.panTimeline(timeline, extent, -length())],
        ["Zoom out", () => TL.zoomTimeline(timeline, extent, "out", 1, timeline.cursorMicros)],
        ["Pan later", () => TL.panTimeline(timeline, extent, length())],
        ["Jump to dataset start", () => {
          const t = TL.navigationTargets(range(timeline), extent.startMicros, extent.endMicros).jumpStart;
          return TL.setTimelineRange(timeline, extent, t.startMicros, t.endMicros);
        }],
        ["Jump to dataset end", () => {
          const t = TL.navigationTargets(range(timeline), extent.startMicros, extent.endMicros).jumpEnd;
          return TL.setTimelineRange(timeline, extent, t.startMicros, t.endMicros);
        }],
        ["Fit full dataset", () => TL.setTimelineRange(timeline, extent, domain.startMicros, domain.endMicros)],
      ];
      for (const [name, next] of steps) {
        timeline = next() ?? timeline;
        await button(name).click();
        await expectReadout(page, range(timeline), name);
      }

      // The left handle dragged right moves only the start.
      await button("Zoom in").click();
      timeline = TL.zoomTimeline(timeline, extent, "in", 1, timeline.cursorMicros) ?? timeline;
      await expectReadout(page, range(timeline), "zoom before the handle drag");
      const handle = await page.getByTestId("overview-brush-left-handle").boundingBox();
      await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
      await page.mouse.down();
      await page.mouse.move(handle.x + handle.width / 2 + 40, handle.y + handle.height / 2, { steps: 5 });
      await page.mouse.up();
      await waitFor(async () => (await readRange(page)).startMicros > timeline.rangeStartMicros, "the left handle moved the start");
      const resized = await readRange(page);
      assert(resized.endMicros >= timeline.rangeEndMicros && resized.startMicros < resized.endMicros, "the end stays put");
      assert(!record.invokes.includes("instrumentation_record"), "no instrumentation_record in browser mode");
      noUncaughtErrors(record);
    });
  },

  async "status panel texts"(browser) {
    const text = async (page) => page.getByTestId("records-status-panel").innerText();
    const explorer = (page) => page.getByRole("tab", { name: "Data Explorer" }).click();
    // No project.
    await withPage(browser, tempDir("data"), async ({ page, record }) => {
      await explorer(page);
      await waitFor(async () => (await text(page)).includes("No project open"), "no project");
      assert((await text(page)).includes("Open a project folder to explore its Dataset."), "no project body");
      await page.screenshot({ path: join(shots, "status-no-project-light-1440.png") });
      noUncaughtErrors(record);
    });
    // Files without DET rows.
    const empty = preparedData("Quiet Lake", { files: 2, detRows: 0 });
    await withPage(browser, empty.data, async ({ page }) => {
      await waitFor(async () => (await page.getByTestId("records-status-panel").count()) > 0 && (await text(page)).includes("No detection records"), "no DET rows");
      assert((await text(page)).includes("The current Dataset contains no DET rows."), "no DET rows body");
      await page.screenshot({ path: join(shots, "status-no-det-rows-light-1440.png") });
    });
    // A database awaiting repair, opened for repair.
    const broken = preparedData("Repair Lake", { files: 2, detRows: 50 });
    const { rmSync } = await import("node:fs");
    rmSync(broken.applied.status.records_db_path, { force: true });
    core(broken.data, "project_close");
    await withPage(browser, broken.data, async ({ page }) => {
      await page.getByText(/No current project/).first().waitFor();
      await page.getByTestId("project-switcher").getByRole("button").first().click();
      await page.getByRole("menuitem", { name: "Choose new directory…" }).click();
      const dialog = page.getByTestId("project-folder-dialog");
      await dialog.getByRole("textbox").fill(broken.project);
      await dialog.getByRole("button", { name: "Open" }).click();
      await page.getByTestId("records-recovery-dialog").getByRole("button", { name: "Open for repair" }).click();
      await explorer(page);
      await waitFor(async () => (await text(page)).includes("Dataset database needs repair"), "repair title");
      await page.screenshot({ path: join(shots, "status-repair-light-1440.png") });
    });
    // A running apply: its stream is held until the tab has shown the update.
    const busyData = tempDir("data");
    const { project: busyProject } = makeProject("Busy Lake", { files: 2, detRows: 50 });
    const [scanned] = session(busyData, busyProject, [{ command: "files_rescan", args: { expectedProjectRoot: busyProject } }]);
    const paths = scanned.ok.projection.rows.map((row) => row.path);
    session(busyData, busyProject, [{ command: "files_set_included", args: { paths, included: true, expectedProjectRoot: busyProject } }]);
    await withPage(browser, busyData, async ({ page }) => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/invoke/stream", async (route) => {
        await held;
        await route.continue().catch(() => {});
      });
      await page.getByText(/Current project: /).waitFor();
      await page.getByRole("tab", { name: "File Manager" }).click();
      await page.getByRole("button", { name: "Update Dataset" }).click();
      await page.getByTestId("sync-progress-dialog").waitFor();
      // The progress dialog is modal; the tab is switched the way a script would, behind it.
      await page.evaluate(() => {
        const tabs = [...document.querySelectorAll('[role="tab"]')];
        tabs.find((tab) => tab.textContent.includes("Data Explorer"))?.click();
      });
      await waitFor(async () => (await page.getByTestId("records-status-panel").count()) > 0 && (await text(page)).includes("Updating Dataset"), "a running apply");
      assert((await text(page)).includes("The Data Explorer tab will refresh when the Dataset is updated."), "apply body");
      await page.screenshot({ path: join(shots, "status-updating-light-1440.png") });
      // After the apply the tab reads the new extent before anything else: held here, it shows "Reading dataset…".
      let releaseExtent;
      const extentHeld = new Promise((resolve) => (releaseExtent = resolve));
      await page.route("**/invoke", async (route) => {
        if (route.request().postDataJSON()?.cmd === "dataset_time_extent") await extentHeld;
        await route.continue().catch(() => {});
      });
      release();
      await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached", timeout: 60000 });
      await waitFor(async () => (await page.getByTestId("records-status-panel").count()) > 0 && (await text(page)) === "Reading dataset…", "reading the new extent");
      releaseExtent();
      await openExplorer(page);
    });
  },

  async "ranked table: driver counts, paging, highlights"(browser) {
    const { data, project } = preparedData("Ranked Lake", { files: 3, detRows: 600 });
    // The driver answers first: the page's server holds the project while it runs.
    const extent = driverExtent(data, project);
    const first = TL.timelineFromExtent(extent);
    const answer = driverQuery(data, project, "ranked_summary", {
      range_start_micros: first.rangeStartMicros, range_end_micros: first.rangeEndMicros, mode: "transmitter_id",
      transmitter_scope: "all_detected", limit: 1000, offset: 0,
    });
    assert(answer.rows.length > 0, "the driver ranks transmitters");
    await withPage(browser, data, async ({ page, record }) => {
      await openExplorer(page);
      const rows = page.getByTestId("records-ranked-row");
      await rows.first().waitFor({ timeout: 20000 });
      await expectReadout(page, { startMicros: first.rangeStartMicros, endMicros: first.rangeEndMicros }, "first timeline");
      const count = Math.min(10, answer.rows.length);
      for (let i = 0; i < count; i += 1) {
        const cells = await rows.nth(i).getByRole("cell").allInnerTexts();
        assert(cells[1] === answer.rows[i].id && cells[2] === answer.rows[i].count.toLocaleString("en-US"),
          `row ${i}: ${cells.join("|")} vs ${answer.rows[i].id} ${answer.rows[i].count}`);
      }
      const footer = page.getByTestId("records-ranked-footer");
      const wantFooter = `${answer.rows.length.toLocaleString("en-US")} of ${answer.row_count.toLocaleString("en-US")}`;
      await waitFor(async () => (await footer.innerText()) === wantFooter, `footer ${wantFooter}, have ${await footer.innerText()}`);

      // Click, Enter, Escape and "Clear highlights".
      await rows.nth(0).click();
      await waitFor(async () => (await rows.nth(0).getAttribute("aria-selected")) === "true", "click highlights");
      await rows.nth(1).focus();
      await page.keyboard.press("Enter");
      await waitFor(async () => (await rows.nth(1).getAttribute("aria-selected")) === "true", "Enter highlights");
      await page.screenshot({ path: join(shots, "ranked-highlighted.png") });
      await page.keyboard.press("Escape");
      await waitFor(async () => (await page.locator('[data-testid="records-ranked-row"][aria-selected="true"]').count()) === 0, "Escape clears");
      await rows.nth(2).click();
      await page.getByRole("button", { name: "Clear highlights" }).click();
      await waitFor(async () => (await page.locator('[data-testid="records-ranked-row"][aria-selected="true"]').count()) === 0, "Clear highlights clears");

      // A routed answer of 2,500 rows: scrolling near the end of the first 1,000 asks for offset 1,000.
      const offsets = [];
      await page.route("**/invoke", async (route) => {
        const body = route.request().postDataJSON();
        if (body?.cmd !== "ranked_summary") return route.continue();
        const offset = body.args.offset ?? 0;
        offsets.push(offset);
        const page_rows = Array.from({ length: 1000 }, (_, i) => ({ id: `A69-9${String(offset + i).padStart(5, "0")}`, count: 5000 - offset - i, receiver_builtin: false }));
        await route.fulfill({ json: { loaded: true, mode: "transmitter_id", rows: page_rows, row_count: 2500, total_count: 1e6 } });
      });
      await page.getByRole("button", { name: "Zoom in", exact: true }).click();
      await waitFor(async () => (await footer.innerText()) === "1,000 of 2,500", "first routed page");
      const scroller = page.locator('[data-testid="records-ranked-table"] [role="rowgroup"]').nth(1);
      await scroller.evaluate((element) => (element.scrollTop = element.scrollHeight));
      await waitFor(async () => (await footer.innerText()) === "2,000 of 2,500", `second page (asked ${offsets.join(",")})`);
      assert(offsets.includes(1000), `asked for offset 1,000: ${offsets.join(",")}`);
      // The second page is asked once; the rows it adds are not near enough to the end to ask a third.
      assert(offsets.filter((o) => o === 1000).length === 1 && !offsets.includes(2000), `paging asked offset 1,000 once and no further: ${offsets.join(",")}`);
      await page.unroute("**/invoke");

      // A new range hides the table until its rows come (the status says so meanwhile), and its rows
      // start at the top, though the earlier rows were scrolled.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/invoke", async (route) => {
        if (route.request().postDataJSON()?.cmd === "ranked_summary") await held;
        return route.continue();
      });
      // A range not asked before (an answer held by the page's query cache would come at once).
      await page.getByRole("button", { name: "Zoom in", exact: true }).click();
      await waitFor(async () => (await page.getByTestId("records-ranked-status").innerText().catch(() => "")) === "Updating…", "Updating… while the new range's rows come");
      assert(await page.getByTestId("records-ranked-table").isHidden(), "no table without rows");
      release();
      await waitFor(async () => / of /.test(await footer.innerText()), `the new range's footer, have ${await footer.innerText()}`);
      assert(await page.getByTestId("records-ranked-table").isVisible(), "the table is shown with its rows");
      assert((await scroller.evaluate((element) => element.scrollTop)) === 0, "a new range's rows start at the top");
      assert((await page.getByTestId("records-ranked-row").first().getAttribute("aria-rowindex")) === "2", "the first row is the first ranked");
      await page.unroute("**/invoke");
      noUncaughtErrors(record);
    });
  },

  async "diagnostics: series, receiver change, Ctrl-wheel and horizontal wheel"(browser) {
    const { data } = preparedData("Diagnostics Lake", { files: 3, detRows: 300 });
    await withPage(browser, data, async ({ page, record }) => {
      await openExplorer(page);
      const title = page.locator("section[aria-label='Diagnostics'] h2");
      await waitFor(async () => (await title.innerText()).startsWith("Diagnostics: "), "diagnostics title", 20000);
      const extentAnswer = await invoke(page, "dataset_time_extent");
      const extent = { startMicros: extentAnswer.min_micros, endMicros: extentAnswer.max_micros };
      const visible = await readRange(page);
      const answer = await waitFor(async () => {
        const asked = await invoke(page, "receiver_diagnostics", { range_start_micros: visible.startMicros, range_end_micros: visible.endMicros });
        return Array.isArray(asked?.quantities) ? asked : null;
      }, "the visible range's diagnostics through /invoke");
      const noise = answer.quantities.find((q) => `${q.key} ${q.label}`.toLowerCase().includes("noise"));
      const ambient = answer.quantities.find((q) => /ambient.*temp|temp.*ambient/.test(`${q.key} ${q.label}`.toLowerCase()));
      if (noise && ambient) {
        const want = `Diagnostics: ${noise.label} and ${ambient.label}`;
        await waitFor(async () => (await title.innerText()) === want, `title ${want}, have ${await title.innerText()}`);
      }
      const amberPixels = () => page.locator("section[aria-label='Diagnostics'] canvas").evaluate((canvas) => {
        const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        let n = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 100 && Math.abs(data[i] - 217) < 30 && Math.abs(data[i + 1] - 119) < 30 && data[i + 2] < 60) n += 1;
        return n;
      });
      await waitFor(async () => (await amberPixels()) > 20, "the amber series is drawn", 20000);
      await page.screenshot({ path: join(shots, "diagnostics-full-light-1440.png") });

      // A receiver change never shows the previous receiver's curve: its answer is held meanwhile.
      const serials = [...answer.serials].sort();
      const current = await page.locator("section[aria-label='Diagnostics'] .font-table-mono").first().innerText();
      const other = serials.find((serial) => serial !== current);
      if (other) {
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/invoke", async (route) => {
          const body = route.request().postDataJSON();
          if (body?.cmd === "receiver_diagnostics" && body.args.serial === other) await held;
          await route.continue().catch(() => {});
        });
        await page.getByRole("tab", { name: "Diagnostics", exact: true }).click();
        await page.getByRole("combobox", { name: "Diagnostic receiver" }).click();
        await page.getByRole("option", { name: other, exact: true }).click();
        await waitFor(async () => (await amberPixels()) === 0, "the previous receiver's curve is gone while the new one loads");
        release();
        await waitFor(async () => (await amberPixels()) > 0, "the new receiver's curve", 20000);
        await page.unroute("**/invoke");
        await page.getByRole("tab", { name: "Detections", exact: true }).click();
      }

      // Ctrl-wheel: three −40 px steps zoom in once around the pointer.
      let timeline = TL.timelineFromExtent(extent);
      const before = await readRange(page);
      assert(before.startMicros === timeline.rangeStartMicros, "starts at the first timeline");
      const surface = page.getByTestId("diagnostics-chart-plot");
      const box = await surface.boundingBox();
      const x = box.x + box.width * 0.25;
      // The three steps are one burst only when they come within the burst window of each other, which
      // separate automation round trips do not promise on a loaded machine: they are dispatched together.
      await page.mouse.move(x, box.y + box.height / 2);
      await page.evaluate(({ x, y }) => {
        const target = document.elementFromPoint(x, y);
        for (let i = 0; i < 3; i += 1) {
          target.dispatchEvent(new WheelEvent("wheel", { deltaY: -40, deltaMode: 0, ctrlKey: true, clientX: x, clientY: y, bubbles: true, cancelable: true }));
        }
      }, { x, y: box.y + box.height / 2 });
      const domain = TL.detailDisplayRange(before.startMicros, before.endMicros);
      const anchor = Math.floor(domain.startMicros + ((x - box.x) / box.width) * (domain.endMicros - domain.startMicros));
      timeline = TL.zoomTimeline(timeline, extent, "in", 1, anchor);
      await expectReadout(page, { startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros }, "Ctrl-wheel zoom");

      // A horizontal wheel pans by the accumulated movement rounded to whole bins of the visible span.
      const zoomed = await readRange(page);
      const dx = Math.round(box.width / 4);
      await page.mouse.wheel(dx, 0);
      const zoomedDomain = TL.detailDisplayRange(zoomed.startMicros, zoomed.endMicros);
      const bin = TL.chooseBinForSpan(zoomed.endMicros - zoomed.startMicros).bin.widthMicros;
      const shift = TL.roundToMultiple(dx * ((zoomedDomain.endMicros - zoomedDomain.startMicros) / box.width), bin);
      timeline = TL.panTimeline(timeline, extent, shift) ?? timeline;
      await expectReadout(page, { startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros }, "horizontal wheel pan");
      const panned = await readRange(page);
      assert(panned.startMicros > zoomed.startMicros && (panned.startMicros - zoomed.startMicros) % bin === 0, "panned later in whole bins");

      // The map view keeps the diagnostics panel below it, and its rail's Diagnostics tab offers every
      // receiver the charts view offers.
      const receiverOptions = async () => {
        await page.getByRole("tab", { name: "Diagnostics", exact: true }).click();
        const select = page.getByRole("combobox", { name: "Diagnostic receiver" });
        await waitFor(async () => !(await select.isDisabled()), "the receiver control is enabled");
        await select.click();
        await page.getByRole("option").first().waitFor();
        const options = await page.getByRole("option").allInnerTexts();
        await page.keyboard.press("Escape");
        await page.getByRole("option").first().waitFor({ state: "detached" });
        return options.map((o) => o.trim());
      };
      const chartsOffer = await receiverOptions();
      assert(chartsOffer.length > 1 || serials.length < 2, `the charts view offers the receivers: ${chartsOffer.join(",")}`);
      await page.getByRole("radio", { name: "Show map" }).or(page.getByRole("button", { name: "Show map" })).first().click();
      await page.getByTestId("records-map-companion-rail").waitFor();
      await waitFor(async () => (await title.innerText()).startsWith("Diagnostics: "), "the diagnostics panel under the map");
      await waitFor(async () => (await amberPixels()) > 0, "the diagnostics curve under the map", 20000);
      const mapOffers = await receiverOptions();
      assert(JSON.stringify(mapOffers) === JSON.stringify(chartsOffer), `the map rail offers the charts view's receivers: ${mapOffers.join(",")} vs ${chartsOffer.join(",")}`);
      await page.getByRole("tab", { name: "Overview", exact: true }).click();
      await page.screenshot({ path: join(shots, "map-diagnostics-light-1440.png") });
      noUncaughtErrors(record);
    });
  },

  async "diagnostics: the curves drawn in a worker are those the page draws, pixel for pixel"(browser) {
    const { data } = preparedData("Pixel Lake", { files: 3, detRows: 300 });
    // The same scene twice: drawn in the workers (each a slice of the picture, put together on the
    // page), then on the page's own thread (a page without OffscreenCanvas draws there, as before the
    // workers).
    const pictures = [];
    for (const inWorker of [true, false]) {
      const beforeLoad = inWorker ? undefined : (page) => page.addInitScript(() => delete globalThis.OffscreenCanvas);
      await withPage(browser, data, async ({ page, record }) => {
        await openExplorer(page);
        const plot = page.getByTestId("diagnostics-chart-plot");
        await waitFor(async () => (await plot.getAttribute("data-answer-range")) !== null, "the diagnostics curves are drawn", 20000);
        const drawers = page.workers().filter((worker) => worker.url().includes("diagnostics-picture-worker"));
        const expected = inWorker ? await page.evaluate(() => Math.max(1, Math.min(3, Math.floor(navigator.hardwareConcurrency / 4)))) : 0;
        assert(drawers.length === expected, `${expected} curves workers: ${drawers.map((w) => w.url()).join(", ")}`);
        const read = () => page.locator("section[aria-label='Diagnostics'] canvas").evaluate((canvas) => {
          const { data: rgba } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
          return { width: canvas.width, height: canvas.height, rgba: Array.from(rgba) };
        });
        // Settled: the same pixels a moment apart.
        let last = null;
        const settled = await waitFor(async () => {
          const now = await read();
          const same = last && JSON.stringify(now) === JSON.stringify(last);
          last = now;
          if (!same) await page.waitForTimeout(300);
          return same ? now : null;
        }, "the diagnostics canvas settles", 20000);
        pictures.push(settled);
        noUncaughtErrors(record);
      }, { beforeLoad });
    }
    const [worker, own] = pictures;
    assert(worker.width === own.width && worker.height === own.height, `same canvas size: ${worker.width}x${worker.height} and ${own.width}x${own.height}`);
    let differing = 0;
    let drawn = 0;
    for (let i = 0; i < own.rgba.length; i += 4) {
      if (own.rgba[i + 3] > 0) drawn += 1;
      if (own.rgba[i] !== worker.rgba[i] || own.rgba[i + 1] !== worker.rgba[i + 1] || own.rgba[i + 2] !== worker.rgba[i + 2] || own.rgba[i + 3] !== worker.rgba[i + 3]) differing += 1;
    }
    assert(drawn > 100, `the curves cover pixels (${drawn})`);
    assert(differing === 0, `${differing} of ${own.rgba.length / 4} pixels differ between the worker's drawing and the page's`);
  },

  async "supersession: held and reordered answers"(browser) {
    const { data, project } = preparedData("Quick Lake", { files: 3, detRows: 500 });
    const extent = driverExtent(data, project);
    let timeline = TL.timelineFromExtent(extent);
    const length = () => timeline.rangeEndMicros - timeline.rangeStartMicros;
    const moves = [
      ["Zoom in", () => TL.zoomTimeline(timeline, extent, "in", 1, timeline.cursorMicros)],
      ["Zoom in", () => TL.zoomTimeline(timeline, extent, "in", 1, timeline.cursorMicros)],
      ["Pan earlier", () => TL.panTimeline(timeline, extent, -length())],
      ["Zoom out", () => TL.zoomTimeline(timeline, extent, "out", 1, timeline.cursorMicros)],
      ["Zoom in", () => TL.zoomTimeline(timeline, extent, "in", 1, timeline.cursorMicros)],
    ].map(([name, next]) => {
      timeline = next() ?? timeline;
      return name;
    });
    const final = { startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros };
    const answer = driverQuery(data, project, "ranked_summary", {
      range_start_micros: final.startMicros, range_end_micros: final.endMicros, mode: "transmitter_id",
      transmitter_scope: "all_detected", limit: 1000, offset: 0,
    });
    await withPage(browser, data, async ({ page, record }) => {
      await openExplorer(page);
      await page.getByTestId("records-ranked-row").first().waitFor({ timeout: 20000 });
      const held = [];
      // What reached the server, in order: each query call of a held family, each cancel of one, and
      // each cancel's answer as it went back to the page. A replaced call is ended by the page and
      // cancelled in the back end; the family's next call waits for that cancel's answer.
      const families = ["density_histogram", "receiver_diagnostics", "ranked_summary"];
      const seen = [];
      let abandoned = 0;
      page.on("requestfailed", (request) => {
        if (families.includes(request.postDataJSON()?.cmd)) abandoned += 1;
      });
      await page.route("**/invoke", async (route) => {
        const request = route.request();
        const body = request.postDataJSON();
        const cmd = body?.cmd;
        if (cmd === "records_query_cancel") {
          seen.push({ kind: "cancel", family: body.args.family });
          const response = await route.fetch().catch(() => null);
          seen.push({ kind: "cancel answered", family: body.args.family });
          if (response) await route.fulfill({ response }).catch(() => {});
          else await route.abort().catch(() => {});
          return;
        }
        if (!families.includes(cmd)) return route.continue();
        seen.push({ kind: "call", family: cmd });
        const response = await route.fetch().catch(() => null);
        held.push(async () => {
          if (response) await route.fulfill({ response }).catch(() => {});
          else await route.abort().catch(() => {});
        });
      });
      for (const name of moves) {
        await page.getByRole("button", { name, exact: true }).click();
        await page.waitForTimeout(90);
      }
      await expectReadout(page, final, "the newest range");
      // Release everything held so far, newest first, then whatever the page asks afterwards.
      for (let round = 0; round < 20; round += 1) {
        const batch = held.splice(0).reverse();
        for (const release of batch) await release();
        await page.waitForTimeout(150);
        if (held.length === 0 && round > 3) break;
      }
      await page.unroute("**/invoke");
      const footer = page.getByTestId("records-ranked-footer");
      const want = answer.rows.length > 0 ? `${answer.rows.length.toLocaleString("en-US")} of ${answer.row_count.toLocaleString("en-US")}` : "—";
      await waitFor(async () => (await footer.innerText()) === want, `the newest range's ranking (${want}), have ${await footer.innerText()}`);
      if (answer.rows.length > 0) {
        const first = await page.getByTestId("records-ranked-row").first().getByRole("cell").allInnerTexts();
        assert(first[1] === answer.rows[0].id, `first ranked row of the newest range: ${first[1]} vs ${answer.rows[0].id}`);
      }
      const cancels = seen.filter((e) => e.kind === "cancel");
      assert(abandoned > 0 && cancels.length > 0, `replaced requests ended at the page (${abandoned}) and cancelled in the back end (${cancels.length})`);
      // After each cancel, its family's next call comes only once that cancel was answered.
      seen.forEach((event, at) => {
        if (event.kind !== "cancel") return;
        const next = seen.findIndex((e, i) => i > at && e.family === event.family && e.kind !== "cancel");
        assert(next < 0 || seen[next].kind === "cancel answered",
          `${event.family}: a call was sent before the cancel of the one it replaced was answered (${JSON.stringify(seen.slice(at))})`);
      });
      await expectReadout(page, final, "still the newest range");
      noUncaughtErrors(record);
    });
  },

  async "refused answers and screenshots"(browser) {
    const { data } = preparedData("Shape Lake", { files: 2, detRows: 300 });
    // Tampered answers: a count as text, a missing field, buckets not a list.
    await withPage(browser, data, async ({ page, record }) => {
      await page.route("**/invoke", async (route) => {
        const body = route.request().postDataJSON();
        if (!["density_histogram", "ranked_summary", "receiver_diagnostics"].includes(body?.cmd)) return route.continue();
        const fetched = await fetchRoutedJson(route);
        if (!fetched) return;
        const { response, json } = fetched;
        if (body.cmd === "density_histogram" && json.buckets?.length) json.buckets[0].count = String(json.buckets[0].count);
        if (body.cmd === "ranked_summary") delete json.row_count;
        if (body.cmd === "receiver_diagnostics") json.rows = "not a list";
        await fulfillRouted(route, { response, json });
      });
      await page.getByText("Dataset query failed").first().waitFor({ timeout: 30000 });
      await waitFor(async () => (await page.getByTestId("records-ranked-status").innerText()) === "Dataset query failed", "ranked failure text");
      assert((await page.getByTestId("records-ranked-footer").innerText()) === "—", "ranked footer dash");
      await waitFor(async () => (await page.getByTestId("chart-overlay").allInnerTexts()).filter((t) => t === "Dataset query failed").length >= 2, "overview and diagnostics failure overlays");
      // The brush is still usable over the empty plot.
      const before = await readRange(page);
      const plot = await overviewPlot(page);
      await page.mouse.move(plot.left + plot.width * 0.2, plot.top + plot.height / 2);
      await page.mouse.down();
      await page.mouse.move(plot.left + plot.width * 0.4, plot.top + plot.height / 2, { steps: 5 });
      await page.mouse.up();
      await waitFor(async () => (await readRange(page)).startMicros !== before.startMicros, "the brush still works");
      await page.screenshot({ path: join(shots, "error-light-1440.png") });
      noUncaughtErrors(record);
    });
    // Loading, full and empty states in both themes and sizes.
    for (const [scheme, width, height] of [["light", 1440, 870], ["dark", 1440, 870], ["light", 1100, 720], ["dark", 1100, 720]]) {
      const context = { viewport: { width, height }, colorScheme: scheme };
      await withPage(browser, data, async ({ page }) => {
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/invoke", async (route) => {
          if (route.request().postDataJSON()?.cmd === "dataset_time_extent") await held;
          await route.continue().catch(() => {});
        });
        await page.getByText("Reading dataset…").waitFor({ timeout: 20000 });
        await page.screenshot({ path: join(shots, `loading-${scheme}-${width}.png`) });
        release();
        await openExplorer(page);
        await page.getByTestId("records-ranked-row").first().waitFor({ timeout: 20000 });
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(shots, `full-${scheme}-${width}.png`) });
        await page.getByRole("tab", { name: "Overview", exact: true }).click();
        await page.screenshot({ path: join(shots, `full-overview-tab-${scheme}-${width}.png`) });
        await page.getByRole("tab", { name: "Diagnostics", exact: true }).click();
        await page.screenshot({ path: join(shots, `full-diagnostics-tab-${scheme}-${width}.png`) });
      }, { context });
      await withPage(browser, tempDir("data"), async ({ page }) => {
        await page.getByRole("tab", { name: "Data Explorer" }).click();
        await page.getByTestId("records-status-panel").waitFor();
        await page.screenshot({ path: join(shots, `empty-${scheme}-${width}.png`) });
      }, { context });
    }
  },
};

await runFlows(flows);
