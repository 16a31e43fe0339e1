// The Metadata tab's save on a large document in browser mode (Chromium against `corvantiline
// --serve`): a station name typed and Enter pressed, to the status "Saved", measured in the page from
// the Enter key to the status change (the autosave delay of 700 ms included), p50 / p95 over RUNS
// edits; the load average beside every figure. The requests are timed in the page only: a listener
// of the automation library that reads a request's body has the browser copy the whole document to
// it, which holds up the page's next request for seconds the user never waits. The document is STATIONS stations (default 50,000), each with a deployment,
// a position and a device attachment with entered texts, stored by `corvantiline-core --session`.
// BUILD_DIR picks the programs, so two builds are compared back to back. Figures are printed only.
// The page's stages of each save are printed beside them, from the Enter key: the request handed to
// fetch (autosave delay and the body's text), its answer's headers (upload and the back end), its
// body read and parsed, and "Saved". PROFILE=1 prints the page's CPU profile of the last save.
import { spawnSync } from "node:child_process";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { buildDir, core, launchBrowser, startServer, tempDir } from "../../tests/browser/harness.mjs";
import { largeDocument, loadAverage as load, printProfile, summary } from "./metadata-document.mjs";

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
  // The page's own marks of each metadata_set: fetch called, headers received, body parsed.
  await page.addInitScript(() => {
    const marks = [];
    window.__fetchMarks = marks;
    const original = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const body = typeof init?.body === "string" ? init.body : "";
      if (!body.startsWith('{"cmd":"metadata_set"')) {
        // Calls made after a save's answer (the load status refresh) are timed too.
        const last = marks[marks.length - 1];
        if (last?.parsed === undefined || last.next !== undefined) return original(input, init);
        const next = { called: performance.now() };
        last.next = next;
        const response = await original(input, init);
        next.answered = performance.now();
        return response;
      }
      const mark = { called: performance.now(), bytesSent: body.length };
      marks.push(mark);
      const response = await original(input, init);
      mark.headers = performance.now();
      const json = response.json.bind(response);
      mark.bytesAnswered = Number(response.headers.get("content-length") ?? NaN);
      response.json = async () => {
        const value = await json();
        mark.parsed = performance.now();
        return value;
      };
      return response;
    };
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
  const stages = { "Enter to fetch called": [], "fetch called to answer headers": [], "answer headers to body parsed": [], "body parsed to Saved": [], "  of which the next call (load status) sent to answered": [] };
  const profiler = process.env.PROFILE ? await context.newCDPSession(page) : null;
  if (profiler) await profiler.send("Profiler.enable");
  let sizes = "";
  for (let i = 0; i < runs; i += 1) {
    await page.locator('[data-metadata-focusable-cell="0:0:0"]').first().click();
    await page.keyboard.press("F2");
    await page.keyboard.press("Control+A");
    await page.keyboard.type(`Renamed ${i}`);
    await page.evaluate(() => {
      window.__saveMarks.saved = [];
      window.__fetchMarks.length = 0;
    });
    const profiling = profiler && i === runs - 1;
    if (profiling) await profiler.send("Profiler.start");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__saveMarks.saved.length > 0, null, { timeout: 600_000, polling: 50 });
    if (profiling) printProfile((await profiler.send("Profiler.stop")).profile);
    const { enter, total, marks } = await page.evaluate(() => ({ enter: window.__saveMarks.enter, total: window.__saveMarks.saved[0], marks: window.__fetchMarks }));
    saved.push(total);
    const mark = marks[0];
    if (mark?.parsed !== undefined) {
      stages["Enter to fetch called"].push(mark.called - enter);
      stages["fetch called to answer headers"].push(mark.headers - mark.called);
      stages["answer headers to body parsed"].push(mark.parsed - mark.headers);
      stages["body parsed to Saved"].push(enter + total - mark.parsed);
      if (mark.next?.answered !== undefined) stages["  of which the next call (load status) sent to answered"].push(mark.next.answered - mark.next.called);
      sizes = `request ${(mark.bytesSent / 1e6).toFixed(1)} MB, answer ${(mark.bytesAnswered / 1e6).toFixed(1)} MB`;
    }
  }
  summary("Enter to Saved (700 ms autosave delay included)", saved);
  for (const [name, values] of Object.entries(stages)) if (values.length > 0) summary(`  ${name}`, values);
  if (sizes) console.log(`  ${sizes}`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
