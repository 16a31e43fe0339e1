// Shared pieces of the browser flows: a `corvantiline --serve` process on a data directory, a
// Chromium page that records console warnings, page errors and requested modules, and helpers.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

export const root = new URL("../..", import.meta.url).pathname.replace(/\/$/, "");
export const buildDir = process.env.CORV_BUILD_DIR ?? join(root, "build");
export const artifacts = join(buildDir, "test-artifacts", "browser");
mkdirSync(artifacts, { recursive: true });

// playwright-core is one of the front end's pinned development packages.
const { chromium } = createRequire(join(root, "frontend", "package.json"))("playwright-core");

// Temporary folders of this process, removed when it exits (CORV_KEEP_TEMP=1 keeps them to look at).
const temporaryFolders = [];
process.on("exit", () => {
  if (process.env.CORV_KEEP_TEMP) return;
  for (const folder of temporaryFolders) rmSync(folder, { recursive: true, force: true });
});

export function tempDir(prefix) {
  const folder = mkdtempSync(join(tmpdir(), `corv-${prefix}-`));
  temporaryFolders.push(folder);
  return folder;
}

// Servers still running when this process ends (a flow that threw past its `finally`, an unhandled
// rejection) are stopped with it: a server left behind keeps the test runner's output pipe open, and
// the runner would wait for it until its timeout.
const runningServers = new Set();
process.on("exit", () => {
  for (const child of runningServers) child.kill("SIGKILL");
});

/** Starts browser mode on a data directory; resolves to {url, stop}. */
export function startServer(dataDir) {
  const child = spawn(join(buildDir, "bin", "corvantiline"), ["--data-dir", dataDir, "--serve", "--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  runningServers.add(child);
  child.once("exit", () => runningServers.delete(child));
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`corvantiline --serve exited with ${code}`)));
    lines.once("line", (url) => {
      const stop = () =>
        new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once("exit", done);
          child.kill("SIGTERM");
        });
      resolve({ url: url.trim(), stop });
    });
  });
}

/** Runs one `corvantiline-core` command on a data directory and answers its parsed output. */
export function core(dataDir, command, args) {
  const argv = ["--data-dir", dataDir, command];
  if (args !== undefined) argv.push(JSON.stringify(args));
  const run = spawnSync(join(buildDir, "bin", "corvantiline-core"), argv, { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`${command}: ${run.stderr || run.stdout}`);
  return JSON.parse(run.stdout);
}

/** Chromium for the flows and benchmarks; `args` are switches beside the ones every run takes. */
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: process.env.CORV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", ...args] });
}

/** A page at 1440×870 that keeps what the flows check: warnings, errors, fetched modules. */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 870 }, ...options });
  const page = await context.newPage();
  const record = { warnings: [], errors: [], modules: [], invokes: [] };
  // A records query that a newer request or a cancel superseded answers 400 "… superseded by a newer
  // request". The window's bridge hands that to the page, which drops it; a page whose bridge posts to
  // /invoke (the desktop double) also gets Chromium's "Failed to load resource" line for it. Those
  // lines are not errors of the page: each is dropped once its answer is seen to be a supersession,
  // whichever of the two events comes first.
  let supersededUnmatched = 0;
  const isFailed400 = (message) => message.text().includes("status of 400");
  page.on("console", (message) => {
    if (message.type() === "warning") record.warnings.push(message.text());
    if (message.type() !== "error") return;
    if (isFailed400(message) && supersededUnmatched > 0) {
      supersededUnmatched -= 1;
      return;
    }
    record.errors.push(message.text());
  });
  page.on("response", async (response) => {
    if (response.status() !== 400 || new URL(response.url()).pathname !== "/invoke") return;
    const body = await response.text().catch(() => "");
    if (!body.includes("superseded by a newer request")) return;
    const logged = record.errors.findIndex((text) => text.includes("status of 400"));
    if (logged >= 0) record.errors.splice(logged, 1);
    else supersededUnmatched += 1;
  });
  page.on("pageerror", (error) => record.errors.push(`pageerror: ${error.message}`));
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    const module = /^\/assets\/(.+)-[A-Za-z0-9_-]{8}\.js$/.exec(path);
    if (module) record.modules.push(module[1]);
    if (path === "/invoke") record.invokes.push(request.postDataJSON()?.cmd);
  });
  if (url) await page.goto(url);
  return { context, page, record };
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/**
 * A routed request's answer fetched for a flow to rewrite: its response and parsed JSON, or null when
 * the page gave the request up meanwhile (a superseded query is aborted, which disposes its answer).
 */
export async function fetchRoutedJson(route) {
  try {
    const response = await route.fetch();
    return { response, json: await response.json() };
  } catch (error) {
    if (/disposed|closed/i.test(String(error?.message ?? error))) return null;
    throw error;
  }
}

/** Hands a rewritten answer to the page, unless the page has given the request up meanwhile. */
export async function fulfillRouted(route, options) {
  await route.fulfill(options).catch((error) => {
    if (!/disposed|closed|already handled/i.test(String(error?.message ?? error))) throw error;
  });
}

/** Rewrites the answer of every `command` call on its way to the page with `change(answer)`. */
export const rewriteAnswers = (page, command, change) =>
  page.route("**/invoke", async (route) => {
    if (route.request().postDataJSON()?.cmd !== command) return route.fallback();
    const fetched = await fetchRoutedJson(route);
    if (!fetched) return;
    await fulfillRouted(route, { response: fetched.response, body: JSON.stringify(change(fetched.json)) });
  });

/** Calls a command from the page, as the page itself would in browser mode (with the tab's token). */
export const invoke = (page, cmd, args = {}) =>
  page.evaluate(async ([c, a]) => {
    const headers = { "Content-Type": "application/json", "X-Corvantiline-Token": sessionStorage.getItem("corvantiline.accessToken") ?? "" };
    return (await fetch("/invoke", { method: "POST", headers, body: JSON.stringify({ cmd: c, args: a }) })).json();
  }, [cmd, args]);

export function noUncaughtErrors(record) {
  const errors = record.errors.filter((text) => text.startsWith("pageerror"));
  assert(errors.length === 0, `uncaught page errors: ${errors.join(" | ")}`);
}

export async function waitFor(check, message, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out: ${message}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Runs command lines in one `corvantiline-core --session` with the project open; answers the final answers. */
export function session(dataDir, project, lines) {
  const input = [{ command: "project_open", args: { path: project, mode: "normal" } }, ...lines]
    .map((line) => JSON.stringify(line))
    .join("\n");
  const run = spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", dataDir, "--session"], {
    input: `${input}\n`,
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
  const answers = run.stdout.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
  return answers.filter((answer) => !("progress" in answer)).slice(1);
}

/** Scans a project folder, includes every file and updates the Dataset, as the File Manager would. */
export function updateDataset(dataDir, project) {
  const [scan] = session(dataDir, project, [{ command: "files_rescan", args: { expectedProjectRoot: project } }]);
  const paths = scan.ok.projection.rows.map((row) => row.path);
  session(dataDir, project, [{ command: "files_set_included", args: { paths, included: true, expectedProjectRoot: project } }]);
  const [listed] = session(dataDir, project, [{ command: "files_list", args: {} }]);
  const [applied] = session(dataDir, project, [
    {
      command: "project_sync_apply",
      args: { files_review_id: listed.ok.projection.files_review_id, expected_project_root: project },
    },
  ]);
  if (applied.ok?.kind !== "applied") throw new Error(`Dataset update failed: ${JSON.stringify(applied).slice(0, 300)}`);
  return applied.ok;
}

/** Runs each named flow (or those whose name contains argv[2]) in one browser; exits 1 when any failed. */
export async function runFlows(flows) {
  const only = process.argv[2];
  const browser = await launchBrowser();
  let failed = 0;
  let ran = 0;
  for (const [name, flow] of Object.entries(flows)) {
    if (only && !name.includes(only)) continue;
    ran += 1;
    const started = Date.now();
    try {
      await flow(browser);
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${name}: ${error.stack ?? error}`);
    }
  }
  await browser.close();
  if (ran === 0) {
    console.log(`FAIL no flow matches "${only}"`);
    failed += 1;
  }
  process.exit(failed === 0 ? 0 : 1);
}
