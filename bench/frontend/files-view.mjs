// File Manager benchmark in browser mode: projects of 100 and 1,000 scanned receiver logs (from
// corvantiline-synth-logs). For each: the Files view's arrival to its rows painted on reload, a
// scroll from top to bottom (frame times, long tasks), a filter keystroke to rows updated, and the
// header include-all round trip, also in a Chromium driven without an automation library (whose
// network recording slows the reading of large answers). Figures are printed, never judged.
import { spawnSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { buildDir, launchBrowser, startServer, tempDir } from "../../tests/browser/harness.mjs";
import { launchBareChromium } from "./bare-chromium.mjs";

const runs = Number(process.env.RUNS ?? 5);
const sizes = (process.env.FILES ?? "100,1000").split(",").map(Number);
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};
const line = (name, values, unit = "ms") =>
  console.log(`  ${name.padEnd(44)} p50 ${percentile(values, 50).toFixed(1).padStart(8)} ${unit}   p95 ${percentile(values, 95).toFixed(1).padStart(8)} ${unit}   (n=${values.length}, load ${loadavg()[0].toFixed(1)})`);

function prepare(files) {
  const data = tempDir("bench-files-data");
  const project = join(tempDir("bench-files"), `Lake ${files}`);
  // The generator's manifest (megabytes for 1,000 files) is not needed here: only its failure text.
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), ["--out", project, "--files", String(files), "--det-rows", "40", "--seed", "11"],
    { stdio: ["ignore", "ignore", "pipe"], encoding: "utf8" });
  if (synth.status !== 0) throw new Error(`synth-logs: ${synth.error?.message ?? synth.stderr}`);
  const session = (lines) => {
    const input = lines.map((l) => JSON.stringify(l)).join("\n");
    const run = spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], { input: `${input}\n`, encoding: "utf8", maxBuffer: 256 << 20 });
    return run.stdout.split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((a) => !("progress" in a));
  };
  const open = { command: "project_open", args: { path: project, mode: "normal" } };
  session([open, { command: "files_rescan", args: { expectedProjectRoot: project } }]);
  return { data, project };
}

// Installed in the page: when each command is sent, when each Files answer arrives, the click
// events, and the first painted frame after the table's rows change. An answer arrives, with
// `arrival` "body", once a copy of its body is read; with "parsed", once the page's own parse of it
// is done (no copy: the bare browser's figure leaves nothing of the measurement in the page's way).
function instrument({ arrival }) {
  window.__bench = { arrivals: [], paints: [], requests: [] };
  const original = window.fetch;
  window.fetch = async (...args) => {
    let cmd = "";
    try {
      cmd = JSON.parse(args[1]?.body ?? "{}").cmd;
    } catch {
      // not a command
    }
    window.__bench.requests?.push({ cmd, at: performance.now() });
    const response = await original(...args);
    if (cmd !== "files_list" && cmd !== "files_set_included") return response;
    if (arrival === "body") {
      await response.clone().arrayBuffer();
      window.__bench.arrivals.push({ cmd, at: performance.now() });
    } else {
      const json = response.json.bind(response);
      response.json = async () => {
        const value = await json();
        window.__bench.arrivals.push({ cmd, at: performance.now() });
        return value;
      };
    }
    return response;
  };
  document.addEventListener("click", (event) => window.__bench.clicks?.push(event.timeStamp), true);
  new MutationObserver(() => {
    if (!document.querySelector('[data-testid="file-row"]')) return;
    requestAnimationFrame(() => window.__bench.paints.push(performance.now()));
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["aria-label"] });
}

async function measure(browser, files) {
  const { data, project } = prepare(files);
  const server = await startServer(data);
  const context = await browser.newContext({ viewport: { width: 1440, height: 870 } });
  await context.addInitScript(instrument, { arrival: "body" });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByText("Current project:").waitFor();
  await page.getByRole("tab", { name: "File Manager" }).click();
  await page.getByTestId("files-table").waitFor();
  await page.waitForTimeout(1200); // the tab choice is saved, so reloads open the File Manager

  const log = (what) => process.env.BENCH_TRACE && console.error(`${new Date().toISOString()} ${what}`);
  log("ready");
  const arrival = [];
  for (let i = 0; i < runs; i += 1) {
    await page.reload();
    await page.getByTestId("file-row").first().waitFor();
    await page.waitForTimeout(200);
    arrival.push(await page.evaluate(() => {
      const at = window.__bench.arrivals.find((a) => a.cmd === "files_list")?.at ?? 0;
      return (window.__bench.paints.find((p) => p >= at) ?? at) - at;
    }));
  }

  log("arrival done");
  const scroll = await page.evaluate(async () => {
    const body = document.querySelector('[data-testid="files-table-body"]');
    const frames = [];
    const longTasks = [];
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)));
    try {
      observer.observe({ type: "longtask", buffered: false });
    } catch {
      // long tasks unsupported
    }
    let last = performance.now();
    const step = Math.max(48, body.clientHeight / 2);
    for (let guard = 0; guard < 10000 && body.scrollTop + body.clientHeight < body.scrollHeight - 1; guard += 1) {
      const before = body.scrollTop;
      body.scrollTop += step;
      if (body.scrollTop === before) break;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    observer.disconnect();
    return { frames, longTasks };
  });

  log("scroll done");
  const search = page.getByRole("searchbox", { name: "Search files" });
  const target = (await page.getByTestId("file-name").allInnerTexts())[4];
  const keystroke = [];
  for (let i = 0; i < runs; i += 1) {
    await search.fill("");
    await page.waitForTimeout(150);
    const before = await page.getByTestId("files-table").getAttribute("aria-rowcount");
    const start = Date.now();
    await search.fill(target); // one input event, as one keystroke gives
    await page.waitForFunction((b) => document.querySelector('[data-testid="files-table"]')?.getAttribute("aria-rowcount") !== b, before);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    keystroke.push(Date.now() - start);
  }
  await search.fill("");

  log("filter done");
  const roundTrip = [];
  // Stages of each round trip, in page time: click to request sent, request to answer read, answer
  // to rows repainted; and the number of commands the page sent meanwhile.
  const stages = { click: [], backEnd: [], page: [], requests: [] };
  // The same round trip in the page's own clock, from the click event as the page received it (the
  // automation's own steps before it are left out): to the first frame that shows the new rows, and to
  // the frame where the controls are enabled again (after the status refresh that follows).
  const fromClick = { repainted: [], ready: [] };
  for (let i = 0; i < runs; i += 1) {
    const header = page.getByRole("checkbox", { name: /all shown files/ });
    await header.waitFor();
    const name = await header.getAttribute("aria-label");
    const clickedAt = await page.evaluate(() => {
      window.__bench.arrivals = [];
      window.__bench.requests = [];
      window.__bench.clicks = [];
      window.__bench.paints = [];
      return performance.now();
    });
    const start = Date.now();
    await header.click();
    await page.waitForFunction((n) => {
      const box = document.querySelector('[data-testid="files-membership-all"]');
      return box && box.getAttribute("aria-label") !== n && !box.disabled;
    }, name, { timeout: 60000 });
    const doneAt = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
    roundTrip.push(Date.now() - start);
    const { arrivals, requests, clicks, paints } = await page.evaluate(() => window.__bench);
    const answered = arrivals.find((a) => a.cmd === "files_set_included")?.at ?? doneAt;
    const sent = requests.find((r) => r.cmd === "files_set_included")?.at ?? clickedAt;
    stages.click.push(sent - clickedAt);
    stages.backEnd.push(answered - sent);
    stages.page.push(doneAt - answered);
    stages.requests.push(requests.length);
    const clickEvent = clicks[0] ?? clickedAt;
    fromClick.repainted.push((paints.find((p) => p >= answered) ?? doneAt) - clickEvent);
    fromClick.ready.push(doneAt - clickEvent);
  }

  console.log(`${files} files (${project})`);
  line("Files view arrival to rows painted", arrival);
  line("scroll top to bottom, frame time", scroll.frames);
  console.log(`  ${"scroll long tasks".padEnd(44)} ${scroll.longTasks.length} (longest ${Math.max(0, ...scroll.longTasks).toFixed(1)} ms)`);
  line("filter keystroke to rows updated", keystroke);
  line("header include-all round trip (automation)", roundTrip);
  line("  click event to rows repainted", fromClick.repainted);
  line("  click event to controls enabled", fromClick.ready);
  line("  click to request sent", stages.click);
  line("  request to answer read (back end, transfer)", stages.backEnd);
  line("  answer to rows repainted (page)", stages.page);
  console.log(`  ${"  commands sent per round trip".padEnd(44)} ${stages.requests.join(", ")}`);
  await context.close();
  const bare = await bareRoundTrips(server.url);
  console.log("  the same round trip in a Chromium without automation (no debugger recording the network):");
  line("  click event to rows repainted", bare.repainted);
  line("  click event to controls enabled", bare.ready);
  line("  click event to request sent", bare.sent);
  line("  request to answer parsed", bare.answered);
  await server.stop();
}

// The header include-all round trip in a Chromium without automation, in the page's own clock. The
// server's data directory already opens the project on the File Manager.
async function bareRoundTrips(url) {
  const page = await launchBareChromium(url);
  const out = { repainted: [], ready: [], sent: [], answered: [] };
  try {
    const box = `document.querySelector('[data-testid="files-membership-all"]')`;
    await page.waitFor(`${box} && !${box}.disabled && document.querySelector('[data-testid="file-row"]')`, "the Files view");
    await new Promise((r) => setTimeout(r, 1000));
    await page.evaluate(`(${instrument})({ arrival: "parsed" })`);
    for (let i = 0; i < runs; i += 1) {
      const name = await page.evaluate(`${box}.getAttribute("aria-label")`);
      const at = await page.evaluate(`(() => {
        Object.assign(window.__bench, { requests: [], arrivals: [], clicks: [], paints: [] });
        const r = ${box}.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];
      })()`);
      await page.click(at[0], at[1]);
      await page.waitFor(`${box} && ${box}.getAttribute("aria-label") !== ${JSON.stringify(name)} && !${box}.disabled`, "the round trip", 60000);
      const doneAt = await page.evaluate("new Promise((r) => requestAnimationFrame(() => r(performance.now())))");
      const { requests, arrivals, clicks, paints } = await page.evaluate("window.__bench");
      const clickEvent = clicks[0];
      const sent = requests.find((r) => r.cmd === "files_set_included")?.at;
      const answered = arrivals.find((a) => a.cmd === "files_set_included")?.at;
      if (clickEvent === undefined || sent === undefined || answered === undefined) throw new Error("a round trip without its click, request or answer");
      out.repainted.push((paints.find((p) => p >= answered) ?? doneAt) - clickEvent);
      out.ready.push(doneAt - clickEvent);
      out.sent.push(sent - clickEvent);
      out.answered.push(answered - sent);
      await new Promise((r) => setTimeout(r, 300));
    }
  } finally {
    await page.close();
  }
  return out;
}

const browser = await launchBrowser();
console.log(`File Manager in browser mode (Chromium 1440x870), ${runs} runs each, ${cpus().length} cores; baseline: the 100-file project`);
console.log("Include-all round trip on 1,000 files: target p50 <= 300 ms; 3.3 s p50, 4.7 s p95 before the review id was written directly");
for (const files of sizes) await measure(browser, files);
await browser.close();
