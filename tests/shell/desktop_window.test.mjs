// The desktop window under Xvfb, driven through WebKitWebDriver: the window and its page, the
// script-message bridge with its channels and refusals, the policy, and navigation off our page.
// Run inside `xvfb-run` with WEBKIT_DISABLE_DMABUF_RENDERER=1 (the CTest entry does).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
import { windowScreenshotPng } from "./x_screenshot.mjs";
import { app, artifacts, coreSession, generatedProject, removeAll, tempDir } from "./support.mjs";

let driver;
let base;
let session;
let dataDir;

const wd = webDriverRequest(() => base);

// Runs `body` (an async function's text taking `args`) in the page; resolves to its value.
async function inPage(body, ...args) {
  const script = `const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
      .then((value) => done({ value }), (error) => done({ error: String(error && error.message !== undefined ? error.message : error) }));`;
  return wd("POST", `/session/${session}/execute/async`, { script, args });
}

async function waitFor(body, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const result = await wd("POST", `/session/${session}/execute/sync`, { script: body, args: [] });
    if (process.env.CORV_DEBUG) console.error("wait", result);
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${body}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  dataDir = tempDir("window-data");
  const port = await freePort();
  // A benchmark's script, run before the page's own under automation: it sees no bridge yet.
  const script = join(dataDir, "before-page.js");
  writeFileSync(script, "window.__beforePage = { bridge: typeof window.__CORVANTILINE__, handler: typeof window.webkit?.messageHandlers?.corvantiline };");
  driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore", env: { ...process.env, CORVANTILINE_AUTOMATION_SCRIPT: script } });
  base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${base}/status`);
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  session = await startWindowSession(wd, app, ["--automation", "--data-dir", dataDir]);
  if (process.env.CORV_DEBUG) console.error("session", session);
  await waitFor("return document.body && document.body.dataset.ready === 'true';");
});

after(async () => {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  driver?.kill("SIGTERM");
  removeAll(dataDir);
});

test("the window opens 1100 x 720 titled Corvantiline and shows project_status", async () => {
  assert.equal(await wd("GET", `/session/${session}/title`), "Corvantiline");
  const size = await inPage("return [window.innerWidth, window.innerHeight];");
  assert.deepEqual(size.value, [1100, 720]);
  assert.equal((await inPage("return document.querySelector('[data-testid=runtime]').textContent;")).value, "desktop");
  const shown = JSON.parse((await inPage("return document.querySelector('[data-testid=project-status]').textContent;")).value);
  const [reference] = coreSession(tempDir("core-status"), [{ command: "project_status" }]);
  const normalise = (v) => ({ ...v, data_dir: null, records_db_path: null });
  assert.deepEqual(normalise(shown), normalise(reference.ok));
  const rect = await wd("GET", `/session/${session}/window/rect`);
  assert.deepEqual([rect.width, rect.height], [1100, 720]);
  writeFileSync(join(artifacts, "desktop-window.png"), windowScreenshotPng("Corvantiline", rect));
  assert.match(await wd("GET", `/session/${session}/url`), /^corvantiline:\/\/localhost\//);
});

test("under automation the named script runs in the page before the bridge is set up", async () => {
  const seen = await inPage("return window.__beforePage ?? null;");
  assert.deepEqual(seen.value, { bridge: "undefined", handler: "object" });
});

test("the bridge refuses unknown names, other letter cases, ungranted services and bad arguments", async () => {
  const cases = [
    ["logs-inspect", { path: "/" }, "Command logs-inspect not found"],
    ["PROJECT_STATUS", undefined, "Command PROJECT_STATUS not found"],
    ["plugin:window|set_size", {}, "Command plugin:window|set_size not allowed by ACL"],
    ["plugin:window|close", {}, "Command plugin:window|close not allowed by ACL"],
    ["files_set_included", { paths: [], included: true },
      "invalid args `expectedProjectRoot` for command `files_set_included`: command files_set_included missing required key expectedProjectRoot"],
    ["project_open", { path: null },
      "invalid args `path` for command `project_open`: invalid type: null, expected a string"],
  ];
  for (const [cmd, args, text] of cases) {
    const answer = await inPage("return window.__CORVANTILINE__.invoke(args[0], args[1]);", cmd, args ?? null);
    assert.equal(answer.error, text, cmd);
  }
  const bytes = await inPage("return window.__CORVANTILINE__.invoke('settings_set', new Uint8Array([1, 2]));");
  assert.equal(bytes.error,
    "invalid args `settings` for command `settings_set`: command settings_set expected a value for key settings but the IPC call used a bytes payload");
  const geometry = await inPage("return window.__CORVANTILINE__.invoke('plugin:window|inner_size');");
  assert.deepEqual(geometry.value, { width: 1100, height: 720 });
  // The text form answers the value's JSON text unparsed, and fails as the parsed form does.
  const text = await inPage("return window.__CORVANTILINE__.invokeText('plugin:window|inner_size');");
  assert.equal(typeof text.value, "string");
  assert.deepEqual(JSON.parse(text.value), { width: 1100, height: 720 });
  const refused = await inPage("return window.__CORVANTILINE__.invokeText('PROJECT_STATUS');");
  assert.equal(refused.error, "Command PROJECT_STATUS not found");
});

test("files_rescan and project_sync_apply deliver every channel message in order before the answer", async () => {
  const project = generatedProject(12, 2000);
  try {
    const run = await inPage(`
      const bridge = window.__CORVANTILINE__;
      const [project] = args;
      const opened = await bridge.invoke("project_open", { path: project });
      const rescanMessages = [];
      let rescanAnswered = false;
      const rescanChannel = new bridge.Channel((m) => { if (!rescanAnswered) rescanMessages.push(m); });
      const rescan = await bridge.invoke("files_rescan", { expectedProjectRoot: project, onProgress: rescanChannel });
      rescanAnswered = true;
      const paths = rescan.projection.rows.map((r) => r.path);
      await bridge.invoke("files_set_included", { paths, included: true, expectedProjectRoot: project });
      const review = (await bridge.invoke("files_list")).projection.files_review_id;
      const applyMessages = [];
      let applyAnswered = false;
      const applyChannel = new bridge.Channel((m) => { if (!applyAnswered) applyMessages.push(m); });
      const apply = await bridge.invoke("project_sync_apply", {
        onProgress: applyChannel, request: { files_review_id: review, expected_project_root: project } });
      applyAnswered = true;
      const textMessages = [];
      let textAnswered = false;
      const textChannel = new bridge.Channel((m) => { if (!textAnswered) textMessages.push(m); });
      const rescanText = await bridge.invokeText("files_rescan", { expectedProjectRoot: project, onProgress: textChannel });
      textAnswered = true;
      return { opened: opened.kind, rescan: rescan.kind, rescanMessages, apply: apply.kind, applyMessages,
        textRescan: JSON.parse(rescanText).kind, textMessages: textMessages.length };`, project);
    assert.equal(run.error, undefined, run.error);
    const { value } = run;
    assert.equal(value.opened, "opened");
    assert.equal(value.rescan, "scanned");
    assert.equal(value.apply, "applied");
    assert.equal(value.rescanMessages.at(-1).phase, "complete");
    assert.equal(value.applyMessages.at(-1).phase, "complete");
    assert.ok(value.applyMessages.some((m) => m.phase === "ingesting_records"));
    assert.equal(value.textRescan, "scanned");
    assert.ok(value.textMessages > 0, "the text form waits for the channel's messages too");
  } finally {
    removeAll(project);
  }
});

test("an inserted inline script does not run, foreign fetches fail and the view stays on our page", async () => {
  const probe = await inPage(`
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.append(script);
    let foreign = "allowed";
    try { await fetch("http://127.0.0.1:9/"); } catch { foreign = "refused"; }
    return { inline: window.__inlineRan === true, foreign };`);
  assert.deepEqual(probe.value, { inline: false, foreign: "refused" });
  await wd("POST", `/session/${session}/execute/sync`, { script: "window.location.href = 'http://127.0.0.1:9/elsewhere'; return 1;", args: [] });
  await new Promise((r) => setTimeout(r, 500));
  assert.match(await wd("GET", `/session/${session}/url`), /^corvantiline:\/\/localhost\//);
  const opened = await inPage("return window.open('corvantiline://localhost/index.html') === null;");
  assert.equal(opened.value, true);
});
