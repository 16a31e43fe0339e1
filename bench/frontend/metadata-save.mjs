// The Metadata tab's save on a large document in browser mode (Chromium against `corvantiline
// --serve`): a station name typed and Enter pressed, to the status "Saved", measured in the page from
// the Enter key to the status change (the autosave delay of 700 ms included), p50 / p95 over RUNS
// edits; the metadata_set request beside it (request sent to answer received); the load average
// beside every figure. The document is STATIONS stations (default 50,000), each with a deployment,
// a position and a device attachment with entered texts, stored by `corvantiline-core --session`.
// BUILD_DIR picks the programs, so two builds are compared back to back. Figures are printed only.
import { spawnSync } from "node:child_process";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { buildDir, core, launchBrowser, startServer, tempDir } from "../../tests/browser/harness.mjs";
import { largeDocument, loadAverage as load, summary } from "./metadata-document.mjs";

const stations = Number(process.env.STATIONS ?? 50_000);
const runs = Number(process.env.RUNS ?? 3);
const data = tempDir("bench-save-data");
const project = join(tempDir("bench-save-parent"), "Large Lake");
mkdirSync(project, { recursive: true });
core(data, "project_open", { path: project, mode: "normal" });
const line = JSON.stringify({ command: "metadata_set", args: { metadata: largeDocument(stations) } });
const stored = spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], {
  input: `${JSON.stringify({ command: "project_open", args: { path: project, mode: "normal" } })}\n${line}\n`,
  maxBuffer: 1 << 30,
  encoding: "utf8",
});
if (stored.status !== 0 || !stored.stdout.split("\n")[1]?.startsWith('{"ok"')) throw new Error(`storing the document failed: ${stored.stdout.slice(0, 300)} ${stored.stderr}`);
const file = join(project, "Corvantiline.project", "expanded-metadata.json");
console.log(`${stations} stations, ${(statSync(file).size / 1e6).toFixed(1)} MB of file text; programs of ${buildDir}`);

const server = await startServer(data);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 870 } });
  const page = await context.newPage();
  const requests = [];
  page.on("requestfinished", (request) => {
    if (new URL(request.url()).pathname !== "/invoke" || request.postDataJSON()?.cmd !== "metadata_set") return;
    const t = request.timing();
    requests.push(t.responseEnd);
  });
  await page.goto(server.url);
  const shownStart = Date.now();
  await page.getByRole("tab", { name: "Metadata Composer" }).click();
  await page.getByTestId("metadata-stations-table").waitFor({ timeout: 600_000 });
  await page.waitForFunction(() => document.querySelector('[data-testid="metadata-save-status"]')?.textContent === "Saved", null, { timeout: 600_000 });
  console.log(`grid shown ${Date.now() - shownStart} ms after the tab was chosen (load ${load()})`);
  // The status's changes and the Enter key, timed in the page.
  await page.evaluate(() => {
    const marks = { enter: 0, unsaved: false, saved: [] };
    window.__saveMarks = marks;
    window.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      marks.enter = performance.now();
      marks.unsaved = false;
    }, true);
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="metadata-save-status"]')?.textContent;
      if (marks.enter === 0) return;
      if (text !== "Saved") marks.unsaved = true;
      else if (marks.unsaved) marks.saved.push(performance.now() - marks.enter);
    }).observe(document.body, { subtree: true, characterData: true, childList: true });
  });
  const saved = [];
  for (let i = 0; i < runs; i += 1) {
    await page.locator('[data-metadata-focusable-cell="0:0:0"]').first().click();
    await page.keyboard.press("F2");
    await page.keyboard.press("Control+A");
    await page.keyboard.type(`Renamed ${i}`);
    await page.evaluate(() => (window.__saveMarks.saved = []));
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__saveMarks.saved.length > 0, null, { timeout: 600_000, polling: 50 });
    saved.push(await page.evaluate(() => window.__saveMarks.saved[0]));
  }
  summary("Enter to Saved (700 ms autosave delay included)", saved);
  summary("metadata_set request sent to answer received", requests.slice(-runs));
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
