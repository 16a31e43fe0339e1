// The desktop window under Xvfb: the frame appears (a screenshot of the display is kept) and the
// page's start-up reopens the project of the history through the bridge, which the operation log
// shows as a project_open of the desktop runtime. Then, driven through WebKitWebDriver with the
// native menu reached by synthetic X input, an edit committed just before File > Quit or Close
// Window is in the stored metadata once the program has ended. Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, runXInput, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
import { artifacts, assert, buildDir, core, tempDir, waitFor } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";

const data = tempDir("desktop-data");
const project = join(tempDir("desktop-parent"), "Window Lake");
mkdirSync(project);
core(data, "project_open", { path: project, mode: "normal" });

const window = spawn(join(buildDir, "bin", "corvantiline"), ["--data-dir", data], { stdio: "inherit" });
const log = join(data, "logs", "operations", "current.jsonl");
const desktopOpen = () =>
  existsSync(log) &&
  readFileSync(log, "utf8")
    .split("\n")
    .some((line) => line.includes('"operation":"command.project_open"') && line.includes('"runtime":"desktop"'));
try {
  await waitFor(desktopOpen, "project_open through the bridge in the operation log", 60000);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const dump = spawnSync("xwd", ["-root", "-silent"], { maxBuffer: 64 * 1024 * 1024 });
  assert(dump.status === 0, `xwd failed: ${dump.stderr}`);
  const { width, height, rgba } = decodeXwd(dump.stdout);
  writeFileSync(join(artifacts, "desktop-window.png"), encodePng(width, height, rgba));
  const painted = new Set();
  for (let i = 0; i < rgba.length && painted.size < 3; i += 4 * 97) painted.add(rgba.readUInt32BE(i));
  assert(painted.size >= 3, "the window painted the frame");
  console.log("ok   desktop window reopens the project of the history through the bridge");
} finally {
  window.kill("SIGTERM");
}

// ---- Quit and Close Window save the edit committed just before ----

const xInput = join(buildDir, "bin", "corv-x-input");
const hasWebDriver = spawnSync("sh", ["-c", "command -v WebKitWebDriver"]).status === 0;
if (!existsSync(xInput) || !hasWebDriver) {
  console.log("skip Quit and Close Window (no corv-x-input or WebKitWebDriver)");
} else {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  const wd = webDriverRequest(() => `http://127.0.0.1:${port}`);
  const input = (...args) => runXInput(xInput, ...args);
  // The program WebKitWebDriver started for a session: its one child.
  const sessionProgram = () => {
    const children = readFileSync(`/proc/${driver.pid}/task/${driver.pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
    return children.length === 1 ? Number(children[0]) : null;
  };
  const ended = (pid) => !existsSync(`/proc/${pid}`) || /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  try {
    await waitFor(() => fetch(`http://127.0.0.1:${port}/status`).then(() => true, () => false), "WebKitWebDriver", 20000);
    // File's items: Close Window, then Quit.
    for (const [item, keys] of [["Quit", ["Down", "Down"]], ["Close Window", ["Down"]]]) {
      const data = tempDir("desktop-close");
      const project = join(tempDir("desktop-close-parent"), "Closing Lake");
      mkdirSync(project);
      core(data, "project_open", { path: project, mode: "normal" });
      const sessionId = await startWindowSession(wd, join(buildDir, "bin", "corvantiline"), ["--automation", "--data-dir", data]);
      const run = (script, ...args) => wd("POST", `/session/${sessionId}/execute/sync`, { script, args });
      const program = sessionProgram();
      assert(program !== null, "the session's program");
      await waitFor(() => run("return [...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.includes('Metadata Composer'));"), "the tabs", 60000);
      await waitFor(() => run("return document.querySelector('[data-testid=project-switcher]')?.textContent.includes('Closing Lake') === true;"), "the project reopened", 60000);
      await run("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.includes('Metadata Composer')).click();");
      await waitFor(() => run("return document.querySelector('[data-testid=metadata-save-status]')?.textContent === 'Saved';"), "Saved", 60000);
      const cell = await wd("POST", `/session/${sessionId}/element`, { using: "css selector", value: '[data-metadata-focusable-cell="0:0:0"]' });
      await wd("POST", `/session/${sessionId}/element/${Object.values(cell)[0]}/click`, {});
      const name = `Kept by ${item}`;
      const typed = [...name, "\uE007"].flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]);
      await wd("POST", `/session/${sessionId}/actions`, { actions: [{ type: "key", id: "keyboard", actions: typed }] });
      const rect = await wd("GET", `/session/${sessionId}/window/rect`);
      // File is the menu bar's first entry at the window's top-left.
      input("click", String(rect.x + 16), String(rect.y + 12));
      input("key", ...keys, "Return");
      await waitFor(() => ended(program), `the program ended after ${item}`, 20000);
      const file = join(project, "Corvantiline.project", "expanded-metadata.json");
      const stored = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).stations.map((s) => s.name) : [];
      assert(stored.includes(name), `${item}: the edit is stored (${JSON.stringify(stored)})`);
      await wd("DELETE", `/session/${sessionId}`).catch(() => {});
      console.log(`ok   File > ${item} right after an edit ends with the edit stored`);
    }
  } finally {
    driver.kill("SIGTERM");
  }
}
