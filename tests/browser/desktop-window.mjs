// The desktop window under Xvfb: the frame appears (a screenshot of the display is kept) and the
// page's start-up reopens the project of the history through the bridge, which the operation log
// shows as a project_open of the desktop runtime. Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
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
