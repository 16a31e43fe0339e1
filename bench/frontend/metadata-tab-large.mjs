// The Metadata tab on a large document in Chromium against `corvantiline --serve`: the time from
// choosing the tab to the grid's first cell, one PageDown and each of 12 characters typed into a cell
// (key press to the next paint), and the page's JavaScript heap. The document has STATIONS stations
// (default 50,000, about 42 MB as the back end writes it) of one deployment period with one position and
// one attachment each, and one device per attachment. Printed with the load average, never judged.
// Baseline on this machine before the grid kept its model across renders (load average 52 on 8 cores):
// grid shown 19.1 s, PageDown 6.0 s, a typed character p50 1.3 s / p95 2.6 s, heap 526 MiB; after (load
// average 43): 15.0 s, 240 ms, 35 ms / 95 ms, 356 MiB.
import { mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { core, launchBrowser, openPage, startServer, tempDir } from "../../tests/browser/harness.mjs";
import { printProfile } from "./metadata-document.mjs";

const STATIONS = Number(process.env.STATIONS ?? 50000);
const RUNS = Number(process.env.RUNS ?? 2);

function documentText(stations) {
  const time = (day) => new Date(Date.UTC(2023, 0, 1 + day)).toISOString().replace(".000Z", "Z");
  const document = { schema_version: 1, animals: [], stations: [], devices: [], updated_at: null };
  for (let s = 0; s < stations; s += 1) {
    document.stations.push({
      name: `Station ${s}`,
      deployments: [
        {
          start_time: time(s % 300),
          end_time: time((s % 300) + 150),
          positions: [{ start_time: null, end_time: null, latitude: 45 + s / 1e4, longitude: -63 - s / 1e4, depth: 12 }],
          device_attachments: [{ device_serial: `S${s}`, start_time: null, end_time: null, height: 1.5 }],
        },
      ],
    });
    document.devices.push({ serial_number: `S${s}`, model: "VR2W", notes: null, transmitter_ids: [{ transmitter_id: `A69-1601-${s}` }] });
  }
  return JSON.stringify(document, null, 2);
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
};
const ms = (value) => `${Math.round(value).toLocaleString("en")} ms`;

/** Every key press from now on records the time from its keydown to the next paint. */
const recordKeyPaints = (page) =>
  page.evaluate(() => {
    window.__paints = [];
    window.addEventListener(
      "keydown",
      () => {
        const started = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__paints.push(performance.now() - started), 0));
      },
      true,
    );
  });

/** Presses keys one after another, each once the previous one has painted; answers their times. */
async function pressToPaint(page, keys) {
  const times = [];
  for (const key of keys) {
    const before = await page.evaluate(() => window.__paints.length);
    await page.keyboard.press(key);
    await page.waitForFunction((count) => window.__paints.length > count, before, { timeout: 120_000 });
    times.push(await page.evaluate(() => window.__paints[window.__paints.length - 1]));
  }
  return times;
}

const text = documentText(STATIONS);
const data = tempDir("data");
const project = join(tempDir("parent"), "Large Lake");
mkdirSync(project, { recursive: true });
core(data, "project_open", { path: project, mode: "normal" });
writeFileSync(join(project, "Corvantiline.project", "expanded-metadata.json"), text);
const server = await startServer(data);
const browser = await launchBrowser();
const shown = [];
const pageDown = [];
const typed = [];
const heaps = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const { page, context } = await openPage(browser, server.url);
    await page.getByTestId("project-switcher").waitFor();
    const started = Date.now();
    await page.getByRole("tab", { name: "Metadata Composer" }).click();
    await page.locator('[data-metadata-focusable-cell="0:0:0"]').waitFor({ timeout: 120_000 });
    shown.push(Date.now() - started);
    await recordKeyPaints(page);
    await page.locator('[data-metadata-focusable-cell="0:0:0"]').click();
    await page.waitForTimeout(300);
    const profiler = process.env.PROFILE ? await context.newCDPSession(page) : null;
    if (profiler) {
      await profiler.send("Profiler.enable");
      await profiler.send("Profiler.start");
    }
    pageDown.push(...(await pressToPaint(page, ["PageDown", "PageDown", "PageDown"])));
    // The characters go to the name cell the PageDowns reached (the first opens its editor).
    typed.push(...(await pressToPaint(page, [..."RenamedBay42"])));
    if (profiler) printProfile((await profiler.send("Profiler.stop")).profile);
    await page.keyboard.press("Escape");
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    heaps.push((await cdp.send("Runtime.getHeapUsage")).usedSize);
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
}

const load = loadavg().map((value) => value.toFixed(2)).join(" ");
console.log(`metadata tab, ${STATIONS.toLocaleString("en")} stations (${(text.length / 1e6).toFixed(1)} MB), ${RUNS} runs, load average ${load}`);
console.log(`  tab chosen to grid shown:      p50 ${ms(percentile(shown, 50))}, max ${ms(Math.max(...shown))}`);
console.log(`  PageDown to next paint:        p50 ${ms(percentile(pageDown, 50))}, max ${ms(Math.max(...pageDown))} (${pageDown.length} presses)`);
console.log(`  typed character to next paint: p50 ${ms(percentile(typed, 50))}, p95 ${ms(percentile(typed, 95))}, max ${ms(Math.max(...typed))} (${typed.length} characters)`);
console.log(`  JavaScript heap after a collection: ${(Math.max(...heaps) / 2 ** 20).toFixed(0)} MiB`);
