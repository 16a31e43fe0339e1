// Screenshots of the Data Explorer in every state a researcher meets, for a person to look at: no
// project, a Dataset without detections, loading, a query failure, the full tab in three groupings,
// points with events, a highlight, the Alt tooltips, the sidebar tabs, collapsed panels and the map.
// Usage: node tests/browser/review-shots.mjs OUT_DIR
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { buildDir, core, launchBrowser, openPage, startServer, tempDir, updateDataset, waitFor } from "./harness.mjs";
import { openDataExplorer, prepareRecordsProject } from "./records-fixture.mjs";

const out = process.argv[2] ?? join(buildDir, "test-artifacts", "review");
mkdirSync(out, { recursive: true });
const log = [];
const SIZES = { 1440: { width: 1440, height: 870 }, 1100: { width: 1100, height: 720 } };
const combos = [["light", 1440], ["dark", 1440], ["light", 1100], ["dark", 1100]];

const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
const made = [fixture.data, dirname(fixture.project)];
const browser = await launchBrowser();

function emptyProject(detRows) {
  const data = tempDir("review-data");
  const project = join(tempDir("review-parent"), "Quiet Lake");
  mkdirSync(project);
  spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), ["--out", project, "--files", "2", "--det-rows", String(detRows)]);
  made.push(data, dirname(project));
  core(data, "project_open", { path: project, mode: "normal" });
  updateDataset(data, project);
  return data;
}

async function onPlain(data, scheme, size, fn) {
  const server = await startServer(data);
  try {
    const { context, page, record } = await openPage(browser, null, { colorScheme: scheme, viewport: SIZES[size] });
    await fn(page, server.url);
    log.push({ scheme, size, warnings: record.warnings, errors: record.errors });
    await context.close();
  } finally {
    await server.stop();
  }
}

const shot = (page, name) => page.screenshot({ path: join(out, `${name}.png`) });
const settle = (page) =>
  waitFor(async () => (await page.locator('[data-testid="detail-matrix"][data-updating="false"] [data-row-id]').count()) > 0, "matrix settled", 30000);

for (const [scheme, size] of process.env.SKIP_FULL ? [] : combos) {
  const tag = `${scheme}-${size}`;
  const noProject = tempDir("review-none");
  made.push(noProject);
  await onPlain(noProject, scheme, size, async (page, url) => {
    await page.goto(url);
    await page.getByRole("tab", { name: "Data Explorer" }).click();
    await page.getByText("No project open").waitFor();
    await shot(page, `no-project-${tag}`);
  });
  await openDataExplorer(browser, fixture.data, async ({ page, record }) => {
    await settle(page);
    await page.waitForTimeout(600);
    await shot(page, `full-receiver-${tag}`);
    for (const [label, name] of [["Receiver station", "station"], ["Animal", "animal"]]) {
      await page.locator("#detection-chart-grouping").click();
      await page.getByRole("option", { name: label, exact: true }).click();
      await settle(page);
      await page.waitForTimeout(400);
      await shot(page, `full-${name}-${tag}`);
    }
    await page.locator("#detection-chart-grouping").click();
    await page.getByRole("option", { name: "Receiver serial", exact: true }).click();
    await settle(page);
    log.push({ tag, step: "full", warnings: [...record.warnings], errors: [...record.errors] });
  }, { context: { colorScheme: scheme, viewport: SIZES[size] } });
}

const LEFT = 104;
const TOP = 34;
async function dragAcross(page, fromX, toX) {
  const box = await page.getByTestId("detail-matrix").boundingBox();
  const y = box.y + TOP + 8;
  await page.mouse.move(box.x + fromX, y);
  await page.mouse.down();
  await page.mouse.move(box.x + (fromX + toX) / 2, y, { steps: 3 });
  await page.mouse.move(box.x + toX, y, { steps: 3 });
  await page.mouse.up();
}
const matrixState = (page) =>
  page.evaluate(() => {
    const root = document.querySelector('[data-testid="detail-matrix"]');
    return {
      mode: root.getAttribute("data-render-mode"),
      updating: root.getAttribute("data-updating") === "true",
      start: Number(root.getAttribute("data-domain-start-micros")),
      end: Number(root.getAttribute("data-domain-end-micros")),
      width: Number(root.getAttribute("data-plot-width")),
    };
  });
async function zoomToPoints(page) {
  await settle(page);
  let s = await matrixState(page);
  const busiest = fixture.extent.min_micros + (fixture.extent.max_micros - fixture.extent.min_micros) * 0.45;
  const x0 = LEFT + ((busiest - s.start) / (s.end - s.start)) * s.width;
  await dragAcross(page, x0, x0 + Math.max(6, (s.width * 4 * 86_400e6) / (s.end - s.start)));
  await waitFor(async () => { s = await matrixState(page); return !s.updating && s.end - s.start < 10 * 86_400e6; }, "days", 30000);
  await dragAcross(page, LEFT + 10, LEFT + 10 + (s.width * 6 * 3_600e6) / (s.end - s.start));
  await waitFor(async () => { s = await matrixState(page); return !s.updating && s.mode === "points"; }, "points", 30000);
  await page.waitForTimeout(500);
}
async function altAt(page, x, y, name) {
  await page.mouse.move(x, y);
  await page.keyboard.down("Alt");
  await page.mouse.move(x + 1, y);
  await page.waitForTimeout(700);
  await shot(page, name);
  await page.keyboard.up("Alt");
}

for (const [scheme, size] of combos) {
  const tag = `${scheme}-${size}`;
  if (!process.env.ONLY_MAP) await openDataExplorer(browser, fixture.data, async ({ page, record }) => {
    await settle(page);
    await page.waitForTimeout(400);
    // Alt tooltips: an overview bar near the right edge, a matrix cell near the right edge.
    const bars = page.getByTestId("overview-histogram-bar");
    const bar = await bars.nth((await bars.count()) - 3).boundingBox();
    await altAt(page, bar.x + bar.width / 2, bar.y + bar.height - 2, `tip-overview-${tag}`);
    const m = await page.getByTestId("detail-matrix").boundingBox();
    const s0 = await matrixState(page);
    await altAt(page, m.x + LEFT + s0.width * 0.97, m.y + TOP + 16 * 3 + 8, `tip-cell-right-${tag}`);
    await altAt(page, m.x + LEFT + s0.width * 0.5, m.y + TOP + 8, `tip-cell-${tag}`);
    // Sidebar tabs.
    for (const name of ["Overview", "Diagnostics"]) {
      await page.getByRole("tab", { name, exact: true }).click();
      await page.waitForTimeout(300);
      await shot(page, `sidebar-${name.toLowerCase()}-${tag}`);
    }
    await page.getByRole("tab", { name: "Detections", exact: true }).click();
    // Collapsed columns and rows.
    await page.getByRole("button", { name: "Collapse right sidebar" }).click();
    await page.getByRole("button", { name: "Collapse overview panel" }).click();
    const diag = page.getByRole("button", { name: /Collapse diagnostics/ });
    if ((await diag.count()) > 0) await diag.first().click();
    await page.waitForTimeout(600);
    await shot(page, `collapsed-${tag}`);
    await page.getByRole("button", { name: "Expand right sidebar" }).click();
    await page.getByRole("button", { name: "Expand overview panel" }).click();
    const diagOpen = page.getByRole("button", { name: /Expand diagnostics/ });
    if ((await diagOpen.count()) > 0) await diagOpen.first().click();
    // Points with events, a highlight, a detection tooltip.
    await zoomToPoints(page);
    await shot(page, `points-${tag}`);
    await page.getByTestId("records-ranked-row").first().click();
    await page.waitForTimeout(600);
    await shot(page, `points-highlight-${tag}`);
    const dot = await page.evaluate(() => {
      const root = document.querySelector('[data-testid="detail-matrix"]');
      return root ? root.getBoundingClientRect().toJSON() : null;
    });
    if (dot) await altAt(page, dot.x + dot.width * 0.6, dot.y + TOP + 8, `tip-points-${tag}`);
    log.push({ tag, step: "details", warnings: [...record.warnings], errors: [...record.errors] });
  }, { context: { colorScheme: scheme, viewport: SIZES[size] } });

  await openDataExplorer(browser, fixture.data, async ({ page, record }) => {
    await page.getByRole("button", { name: "Show map" }).first().click();
    await waitFor(async () => (await page.locator(".maplibregl-marker").count()) === fixture.stations.length, "labels", 30000);
    await page.waitForTimeout(1500);
    await shot(page, `map-synctag-${tag}`);
    const markers = await page.locator(".maplibregl-marker").evaluateAll((ms) => ms.map((mk) => mk.getBoundingClientRect().toJSON()));
    const [a, b] = markers;
    await altAt(page, (a.x + b.x) / 2 - 10, (a.y + b.y) / 2 + a.height / 2 + 12 + 5, `tip-map-${tag}`);
    await page.getByRole("radio", { name: "Show animal detection map" }).or(page.getByRole("button", { name: "Show animal detection map" })).first().click();
    await page.waitForTimeout(2000);
    await shot(page, `map-animals-${tag}`);
    log.push({ tag, step: "map", warnings: [...record.warnings], errors: [...record.errors] });
  }, { context: { colorScheme: scheme, viewport: SIZES[size] } });
}

// Loading, failure and a Dataset without detections.
const noDet = process.env.ONLY_MAP ? null : emptyProject(0);
for (const [scheme, size] of process.env.ONLY_MAP ? [] : combos.slice(0, 2)) {
  const tag = `${scheme}-${size}`;
  await onPlain(noDet, scheme, size, async (page, url) => {
    await page.goto(url);
    await page.getByRole("tab", { name: "Data Explorer" }).click();
    await page.getByText("No detection records").waitFor();
    await shot(page, `no-detections-${tag}`);
  });
  await onPlain(fixture.data, scheme, size, async (page, url) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/invoke", async (route) => {
      const cmd = route.request().postDataJSON()?.cmd;
      if (["density_histogram", "detail_matrix", "detail_matrix_rows", "receiver_diagnostics", "ranked_summary"].includes(cmd)) await held;
      await route.continue().catch(() => {});
    });
    await page.goto(url);
    await page.getByRole("tab", { name: "Data Explorer" }).click();
    await page.waitForTimeout(2500);
    await shot(page, `loading-${tag}`);
    release();
    await page.unroute("**/invoke");
  });
  await onPlain(fixture.data, scheme, size, async (page, url) => {
    await page.route("**/invoke", async (route) => {
      const cmd = route.request().postDataJSON()?.cmd;
      if (!["density_histogram", "detail_matrix", "receiver_diagnostics", "ranked_summary"].includes(cmd)) return route.continue();
      await route.fulfill({ status: 500, json: { error: "Binder Error: Referenced column \"receiver_serial\" not found in FROM clause" } });
    });
    await page.goto(url);
    await page.getByRole("tab", { name: "Data Explorer" }).click();
    await page.waitForTimeout(3000);
    await shot(page, `failure-${tag}`);
  });
  await onPlain(fixture.data, scheme, size, async (page, url) => {
    await page.route("**/invoke", async (route) => {
      if (route.request().postDataJSON()?.cmd !== "dataset_time_extent") return route.continue();
      await route.fulfill({ status: 500, json: { error: "Binder Error: Referenced column \"receiver_serial\" not found in FROM clause" } });
    });
    await page.goto(url);
    await page.getByRole("tab", { name: "Data Explorer" }).click();
    await page.waitForTimeout(2000);
    await shot(page, `extent-failure-${tag}`);
  });
}

writeFileSync(join(out, "console.json"), JSON.stringify(log, null, 2));
await browser.close();
// Generated projects are large: leave nothing behind in the temporary directory.
for (const dir of made) rmSync(dir, { recursive: true, force: true });
