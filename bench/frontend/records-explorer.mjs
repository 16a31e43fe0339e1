// Data Explorer benchmark in browser mode on a project of generated logs (about 10 M detections by
// default): tab opened to overview bars drawn after the time-extent answer, brush commit to the
// diagnostics curve and the first ranked page drawn, frame intervals while the brush is dragged for
// 3 s, the /invoke calls per gesture, and each command's time through the driver on the same
// database (the back end's floor). Figures are printed, never judged.
import { spawnSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { buildDir, launchBrowser, startServer, tempDir, updateDataset } from "../../tests/browser/harness.mjs";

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

// Installed in the page: when each records answer arrives, the paints after, and every /invoke call.
function instrument() {
  window.__bench = { arrivals: [], invokes: [], frames: [], releaseDelays: [] };
  // How long each pointer release waited before the page could handle it.
  window.addEventListener("pointerup", (event) => window.__bench.releaseDelays.push(performance.now() - event.timeStamp), true);
  const original = window.fetch;
  window.fetch = async (...args) => {
    let cmd = null;
    let commandArgs = null;
    try {
      ({ cmd, args: commandArgs } = JSON.parse(args[1]?.body ?? "{}"));
    } catch {
      // not a command
    }
    if (cmd) window.__bench.invokes.push({ cmd, at: performance.now(), args: commandArgs });
    const response = await original(...args);
    if (cmd) {
      const copy = response.clone();
      copy.arrayBuffer().then(() => window.__bench.arrivals.push({ cmd, at: performance.now() }), () => {});
    }
    return response;
  };
  // The first overview bar is timed when it enters the document (and its frame is painted), not when
  // the benchmark next gets to look: a round trip from the driver can take longer than the drawing.
  // When the ranked table changed in the document and whether it then showed rows. The page may take
  // an answer in before this wrapper's own copy of the response has been read, so a change is matched
  // to the request by when the request was sent (a new range first empties the table).
  // The table may be put in whole (after a status line), so its state is compared, not the mutations.
  window.__bench.rankedChanges = [];
  let rankedShown = null;
  new MutationObserver(() => {
    const table = document.querySelector('[data-testid="records-ranked-table"]');
    const first = table?.querySelector('[data-testid="records-ranked-row"]');
    const state = table ? `${table.getAttribute("aria-rowcount")}|${first?.textContent ?? ""}` : null;
    if (state === rankedShown) return;
    rankedShown = state;
    window.__bench.rankedChanges.push({ at: performance.now(), rows: first !== null && first !== undefined });
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["aria-rowcount"] });
  window.__bench.barsPainted = null;
  new MutationObserver((_, observer) => {
    if (!document.querySelector('[data-testid="overview-histogram-bar"]')) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      window.__bench.barsPainted = performance.now();
    });
  }).observe(document, { subtree: true, childList: true });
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

  const server = await startServer(data);
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 870 } });
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(server.url);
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
    const stages = { diagSent: [], diagWait: [], rankedSent: [], rankedWait: [], rankedShown: [] };
    // COMMIT_RUNS=0 times only the drags.
    const commitRuns = Number(process.env.COMMIT_RUNS ?? runs);
    await page.evaluate(() => window.__bench.releaseDelays.splice(0));
    for (let i = 0; i < commitRuns; i += 1) {
      // A new range every run: a range asked before would be served from the cache without a request.
      const from = plot.left + plot.width * (0.05 + ((i * 0.037) % 0.8));
      const to = from + plot.width * (0.06 + (i % 3) * 0.01);
      const before = await page.evaluate(() => ({ invokes: window.__bench.invokes.length, arrivals: window.__bench.arrivals.length }));
      await page.mouse.move(from, y);
      await page.mouse.down();
      await page.mouse.move(to, y, { steps: 4 });
      const upAt = await page.evaluate(() => performance.now());
      await page.mouse.up();
      const run = await page.evaluate(async ([invokeMark, arrivalMark, start]) => {
        const b = window.__bench;
        const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
        const stage = (cmd) => {
          const sent = b.invokes.slice(invokeMark).find((c) => c.cmd === cmd && c.at >= start)?.at ?? null;
          const arrived = b.arrivals.slice(arrivalMark).find((a) => a.cmd === cmd && a.at >= start)?.at ?? null;
          return { sent, arrived };
        };
        const deadline = start + 10000;
        let diag = stage("receiver_diagnostics");
        let ranked = stage("ranked_summary");
        let diagDrawn = null;
        while (performance.now() < deadline) {
          diag = stage("receiver_diagnostics");
          ranked = stage("ranked_summary");
          if (diag.arrived !== null && diagDrawn === null) diagDrawn = await frames();
          const shown = ranked.sent === null ? undefined : b.rankedChanges.find((c) => c.at >= ranked.sent && c.rows)?.at;
          if (diagDrawn !== null && ranked.arrived !== null && shown !== undefined) {
            const rankedDrawn = await frames();
            return { diag, ranked, shown, done: Math.max(diagDrawn, rankedDrawn) - start };
          }
          await new Promise((resolve) => setTimeout(resolve, 2));
        }
        return { diag, ranked, shown: null, done: Number.NaN };
      }, [before.invokes, before.arrivals, upAt]);
      if (Number.isFinite(run.done)) {
        commit.push(run.done);
        stages.diagSent.push(run.diag.sent - upAt);
        stages.diagWait.push(run.diag.arrived - run.diag.sent);
        stages.rankedSent.push(run.ranked.sent - upAt);
        stages.rankedWait.push(run.ranked.arrived - run.ranked.sent);
        stages.rankedShown.push(Math.max(0, run.shown - run.ranked.arrived));
      } else {
        const at = (t) => (t === null ? "never" : `${(t - upAt).toFixed(0)} ms`);
        console.log(`  (run ${i + 1}: not drawn within 10 s; left out. receiver_diagnostics sent ${at(run.diag.sent)}, answered ${at(run.diag.arrived)}; ranked_summary sent ${at(run.ranked.sent)}, answered ${at(run.ranked.arrived)})`);
      }
      await page.waitForTimeout(150);
      calls.push(await page.evaluate((mark) => window.__bench.invokes.length - mark, before.invokes));
    }
    if (commit.length > 0) {
      const p50 = (values) => (values.length > 0 ? percentile(values, 50).toFixed(1) : "-");
      line(`brush commit → diagnostics and ranked drawn`, commit);
      console.log(`    driver: receiver_diagnostics p50 ${p50(diagnosticsFloor)} ms, ranked_summary p50 ${p50(rankedFloor)} ms`);
      line("  release → receiver_diagnostics sent", stages.diagSent);
      line("  receiver_diagnostics sent → answered", stages.diagWait);
      line("  release → ranked_summary sent", stages.rankedSent);
      line("  ranked_summary sent → answered", stages.rankedWait);
      line("  ranked_summary answered → rows shown", stages.rankedShown);
    }
    if (calls.length > 0) line("/invoke calls per brush gesture", calls, "  ");

    line("pointer release handled after (brush commits)", await page.evaluate(() => window.__bench.releaseDelays.splice(0)));

    // Frame intervals while a handle is dragged back and forth for 3 s, with the diagnostics panel open
    // and then collapsed (the same drag: the panel's share of each frame is the difference).
    const drag = async () => {
      // Every view settles on the committed range first, so both drags start alike.
      await page.waitForTimeout(1500);
      const handle = await page.getByTestId("overview-brush-left-handle").boundingBox();
      await page.evaluate(() => {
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
      const startX = handle.x + handle.width / 2;
      await page.mouse.move(startX, handle.y + handle.height / 2);
      await page.mouse.down();
      const until = Date.now() + 3000;
      let step = 0;
      while (Date.now() < until) {
        step += 1;
        await page.mouse.move(startX + 60 * Math.sin(step / 8), handle.y + handle.height / 2);
      }
      await page.mouse.up();
      await page.waitForTimeout(300);
      return page.evaluate(() => {
        window.__bench.framing = false;
        window.__bench.observer.disconnect();
        const frames = window.__bench.frames.slice(1);
        return { frames, longTasks: window.__bench.longTasks, release: window.__bench.releaseDelays };
      });
    };
    const report = (label, result) => {
      line(`frame interval while dragging (${label})`, result.frames);
      console.log(`  ${"".padEnd(44)} longest task ${Math.max(0, ...result.longTasks).toFixed(0)} ms, ${result.longTasks.length} tasks over 50 ms; release handled after ${result.release.map((d) => d.toFixed(0)).join(", ")} ms`);
    };
    const open = await drag();
    report("diagnostics open", open);
    await page.getByRole("button", { name: "Collapse diagnostics panel" }).click();
    const collapsed = await drag();
    report("diagnostics collapsed", collapsed);
    await page.getByRole("button", { name: "Expand diagnostics panel" }).click();
    console.log(`  frame p95 open / collapsed: ${(percentile(open.frames, 95) / percentile(collapsed.frames, 95)).toFixed(2)} (load ${loadavg()[0].toFixed(1)})`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

await main();
