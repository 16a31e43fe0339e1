// The detail matrix's scroll bar in the real window under Xvfb, started as a user starts it: the
// thin bar beside the rows shows only while the pointer is over the matrix or focus is inside it,
// 10 pixels wide with its thumb inset by 2 on each side. The window's classic GTK bars (the
// shared-memory renderer) would draw their own always-shown track and thumb there instead; a window
// under WebKitWebDriver draws overlay bars, so the driver only learns where the matrix lies, and the
// pixels are read from a window of its own, driven by real X input. Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, runXInput, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
import { artifacts, assert, buildDir, core, waitFor } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";
import { prepareRecordsProject } from "./records-fixture.mjs";

const program = join(buildDir, "bin", "corvantiline");
const xInput = join(buildDir, "bin", "corv-x-input");
if (!existsSync(xInput)) {
  console.log("skip the matrix's scroll bar in the window (no corv-x-input)");
  process.exit(0);
}
const input = (...args) => runXInput(xInput, ...args);

// Twenty receivers: more rows than the matrix shows in the window's default size. The window opens on
// the Data Explorer in the light theme.
const fixture = prepareRecordsProject({ files: 20, detRows: 300 });
const { settings } = core(fixture.data, "settings_get");
core(fixture.data, "settings_set", { settings: { ...settings, theme: "light", active_tab: "records" } });

/** Where the matrix lies in the window, from a session of WebKitWebDriver (page coordinates). */
async function matrixGeometry() {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  const wd = webDriverRequest(() => `http://127.0.0.1:${port}`);
  let session = null;
  try {
    await waitFor(() => fetch(`http://127.0.0.1:${port}/status`).then(() => true, () => false), "WebKitWebDriver listens");
    session = await startWindowSession(wd, program, ["--automation", "--data-dir", fixture.data]);
    const run = (script) => wd("POST", `/session/${session}/execute/sync`, { script, args: [] });
    await waitFor(() => run("return document.querySelectorAll('[data-testid=detail-matrix] [data-row-id] button').length > 0;"), "the matrix rows", 60000);
    const rect = await wd("GET", `/session/${session}/window/rect`);
    const page = await run(`
      const box = (element) => { const r = element.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
      const scroll = document.querySelector("[data-testid=detail-matrix] .records-matrix-scroll");
      return {
        inner: { width: innerWidth, height: innerHeight },
        scroll: box(scroll),
        overflows: scroll.scrollHeight > scroll.clientHeight,
        label: box(scroll.querySelector("[data-row-id] button")),
        header: box(document.querySelector("[data-testid=project-switcher]")),
      };`);
    return { ...page, window: rect };
  } finally {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver.kill("SIGTERM");
  }
}

const geometry = await matrixGeometry();
assert(geometry.overflows, `the matrix rows overflow its body: ${JSON.stringify(geometry)}`);
// The page starts below the window's top by its menu bar; X coordinates are the screen's.
const pageTop = geometry.window.y + geometry.window.height - geometry.inner.height;
const screenX = (x) => String(Math.round(geometry.window.x + x));
const screenY = (y) => String(Math.round(pageTop + y));

/** The screen's pixels; `at(x, y)` reads one in page coordinates as 0xRRGGBB. */
function screen(name) {
  const dump = spawnSync("xwd", ["-root", "-silent"], { maxBuffer: 1 << 28 });
  assert(dump.status === 0, `xwd failed: ${dump.stderr}`);
  const { width, height, rgba } = decodeXwd(dump.stdout);
  writeFileSync(join(artifacts, `${name}.png`), encodePng(width, height, rgba));
  const at = (x, y) => rgba.readUInt32BE(((pageTop + y) * width + geometry.window.x + x) * 4) >>> 8;
  return { at };
}

// The 10 pixels at the scroll box's right edge, from its top to its bottom: each row's colours.
const { scroll } = geometry;
const gutter = (shot) =>
  Array.from({ length: Math.floor(scroll.bottom - scroll.top) }, (_, y) =>
    Array.from({ length: 10 }, (_, x) => shot.at(Math.round(scroll.right) - 10 + x, Math.round(scroll.top) + y)),
  );

/** The rows of the gutter where something is drawn over its background (the top-left pixel's colour). */
function drawnRows(rows) {
  const background = rows[0][0];
  return rows.filter((row) => row.some((pixel) => pixel !== background)).map((row) => row.map((pixel) => pixel !== background));
}

const window = spawn(program, ["--data-dir", fixture.data], { stdio: "inherit" });
try {
  // Away: over the page header beside the project switcher (inside the window: without a window
  // manager the keyboard focus follows the pointer, and a pointer outside would take it away).
  const away = [screenX(geometry.header.right + 120), screenY((geometry.header.top + geometry.header.bottom) / 2)];
  const label = [screenX(geometry.label.left + 20), screenY((geometry.label.top + geometry.label.bottom) / 2)];
  const over = [screenX((scroll.left + scroll.right) / 2), screenY((scroll.top + scroll.bottom) / 2)];
  input("move", ...away);
  // The matrix is drawn once its first row label shows and the picture stays the same.
  let previous = "";
  await waitFor(() => {
    const shot = screen("desktop-matrix-away");
    let text = 0;
    for (let x = Math.round(geometry.label.left) + 2; x < geometry.label.right - 2; x += 1) {
      if (shot.at(x, Math.round((geometry.label.top + geometry.label.bottom) / 2)) !== shot.at(Math.round(geometry.label.left) + 1, Math.round(geometry.label.top) + 1)) text += 1;
    }
    const now = JSON.stringify(gutter(shot));
    const settled = text > 0 && now === previous;
    previous = now;
    return settled;
  }, "the matrix drawn in the window", 60000);

  const hidden = drawnRows(gutter(screen("desktop-matrix-away")));
  assert(hidden.length === 0, `no bar beside the rows with the pointer away (${hidden.length} rows drawn in the gutter)`);
  console.log("ok   desktop window: the matrix shows no scroll bar with the pointer away");

  input("move", ...over);
  await new Promise((resolve) => setTimeout(resolve, 400));
  const hovered = gutter(screen("desktop-matrix-over"));
  const thumb = drawnRows(hovered);
  // The thumb spans some rows; across its middle it fills the six inner columns only.
  const middle = thumb[Math.floor(thumb.length / 2)];
  assert(thumb.length >= 16 && thumb.length < hovered.length, `a thumb shorter than the body (${thumb.length} of ${hovered.length} rows)`);
  assert(JSON.stringify(middle) === JSON.stringify([false, false, true, true, true, true, true, true, false, false]),
    `a 10-pixel bar with its thumb inset by 2 each side: ${JSON.stringify(middle)}`);
  console.log("ok   desktop window: the pointer over the matrix shows its thin 10-pixel bar");

  // Focus inside (a receiver label takes it from a click), the pointer away again.
  input("click", ...label);
  input("move", ...away);
  await new Promise((resolve) => setTimeout(resolve, 400));
  const focused = gutter(screen("desktop-matrix-focus"));
  assert(JSON.stringify(focused) === JSON.stringify(hovered), "focus inside the matrix shows the same bar with the pointer away");
  console.log("ok   desktop window: focus inside the matrix shows its bar with the pointer away");
} finally {
  window.kill("SIGTERM");
}
