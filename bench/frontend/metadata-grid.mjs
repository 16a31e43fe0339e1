// The metadata grid on its test page with 5,000 stations of 1 to 6 visual rows: frame times while
// wheel-scrolling from top to bottom, record blocks rendered, the time from a single-cell edit, a 1,000-line block paste and
// a 1,000-line Stations table paste to the next paint, and the address-plan build time. Printed, never judged.
import { launchBrowser, openPage } from "../../tests/browser/harness.mjs";
import { buildGridPage, serveGridPage } from "../../tests/browser/metadata-grid-page.mjs";

const RECORDS = Number(process.env.RECORDS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 3);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
};
const ms = (value) => `${value.toFixed(1)} ms`;

buildGridPage();
const server = await serveGridPage();
const browser = await launchBrowser();

async function openGrid() {
  const opened = await openPage(browser, `${server.url}?records=${RECORDS}`);
  await opened.page.waitForSelector('[data-metadata-focusable-cell="0:0:0"]');
  return opened;
}

/** Wheel-scrolls the body top to bottom; answers the frame intervals and the most record blocks seen. */
async function wheelScroll(page) {
  const body = page.getByTestId("metadata-grid-body");
  const box = await body.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = [];
    window.__blocks = 0;
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      window.__blocks = Math.max(window.__blocks, document.querySelectorAll("[data-metadata-record-row]").length);
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    window.__stopFrames = false;
    requestAnimationFrame(tick);
  });
  for (;;) {
    await page.mouse.wheel(0, 400);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    const done = await body.evaluate((element) => element.scrollTop + element.clientHeight >= element.scrollHeight - 1);
    if (done) break;
  }
  return page.evaluate(() => {
    window.__stopFrames = true;
    return { frames: window.__frames.slice(1), blocks: window.__blocks };
  });
}

/** Dispatches a paste at a cell and answers the time until the next paint. */
function pasteToPaint(page, key, text) {
  return page.evaluate(
    ([cellKey, value]) =>
      new Promise((resolve) => {
        const cell = document.querySelector(`[data-metadata-focusable-cell="${cellKey}"]`);
        cell.focus();
        const data = new DataTransfer();
        data.setData("text/plain", value);
        const started = performance.now();
        cell.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - started), 0));
      }),
    [key, text],
  );
}

const frames = [];
const blocks = [];
const blockPaste = [];
const tablePaste = [];
const planBuild = [];
const cellEdit = [];
for (let run = 0; run < RUNS; run += 1) {
  const { context, page } = await openGrid();
  planBuild.push(await page.evaluate(() => window.__gridPlanBuildMs()));
  const scrolled = await wheelScroll(page);
  frames.push(...scrolled.frames);
  blocks.push(scrolled.blocks);
  await page.getByTestId("metadata-grid-body").evaluate((element) => (element.scrollTop = 0));
  await page.waitForSelector('[data-metadata-focusable-cell="0:0:3"]');
  const lines = Array.from({ length: 1000 }, (_, i) => (40 + (i % 100) / 100).toFixed(2)).join("\n");
  // Single-cell edits: one value pasted into one cell, each on another record.
  for (let edit = 0; edit < 10; edit += 1) cellEdit.push(await pasteToPaint(page, `${edit}:0:0`, `Edited ${run}-${edit}`));
  blockPaste.push(await pasteToPaint(page, "0:0:3", lines));
  const table = ["name\tlatitude\tlongitude\tident", ...Array.from({ length: 1000 }, (_, i) => `Station ${String(i + 1).padStart(5, "0")}\t45.${i}\t-63.${i}\tA69-9001-${i}`)].join("\n");
  tablePaste.push(await pasteToPaint(page, "0:0:0", table));
  await context.close();
}

console.log(`metadata grid, ${RECORDS.toLocaleString()} records of 1-6 visual rows, ${RUNS} runs (Chromium ${browser.version()})`);
console.log(`  wheel scroll top to bottom: frame p50 ${ms(percentile(frames, 50))}, p95 ${ms(percentile(frames, 95))} (budget 16.7 ms), ${frames.length} frames`);
console.log(`  record blocks rendered at most: ${Math.max(...blocks)}`);
console.log(`  single-cell edit to next paint: p50 ${ms(percentile(cellEdit, 50))}, max ${ms(Math.max(...cellEdit))}, ${cellEdit.length} edits`);
console.log(`  1,000-line block paste to next paint: p50 ${ms(percentile(blockPaste, 50))}, max ${ms(Math.max(...blockPaste))}`);
console.log(`  1,000-line Stations table paste to next paint: p50 ${ms(percentile(tablePaste, 50))}, max ${ms(Math.max(...tablePaste))}`);
console.log(`  address plan build (read sheet + plan): p50 ${ms(percentile(planBuild, 50))}, max ${ms(Math.max(...planBuild))}`);
await browser.close();
await server.stop();
