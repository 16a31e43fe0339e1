// The File Manager in the real window under Xvfb, driven through WebKitWebDriver: the table body's
// scroll bars take 12 pixels of their own beside the rows (GTK's overlay bars would lie over the
// last row, and a click on its membership control would reach the bar instead), the header leaves
// the same room, and the search field shows only its own clear button, not the engine's. Screenshots
// of the tab, empty and full, light and dark, and of a hovered membership control's tooltip go to
// build/test-artifacts. Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, runXInput, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
import { artifacts, assert, buildDir, session as coreSession, tempDir, waitFor } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";

const data = tempDir("desktop-files-data");
const project = join(tempDir("desktop-files-parent"), "Window Files");
mkdirSync(project);
const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), [
  "--out", project, "--files", "48", "--det-rows", "40", "--seed", "5",
]);
assert(synth.status === 0, `synth-logs failed: ${synth.stderr}`);
const [scanned] = coreSession(data, project, [{ command: "files_rescan", args: { expectedProjectRoot: project } }]);
assert(scanned.ok?.kind === "scanned", `the project scanned: ${JSON.stringify(scanned).slice(0, 200)}`);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
const wd = webDriverRequest(() => base);

/** The window as the X server holds it, cut to the web view (the menu bar sits above it). */
function viewPixels(inner) {
  const dump = spawnSync("xwd", ["-name", "Corvantiline", "-silent"], { maxBuffer: 1 << 28 });
  assert(dump.status === 0, `xwd failed: ${dump.stderr}`);
  const { width, height, rgba } = decodeXwd(dump.stdout);
  const top = height - inner.height;
  const view = Buffer.alloc(inner.width * inner.height * 4);
  for (let y = 0; y < inner.height; y += 1) rgba.copy(view, y * inner.width * 4, ((top + y) * width) * 4, ((top + y) * width + inner.width) * 4);
  return { width: inner.width, height: inner.height, rgba: view, top };
}

let session = null;
try {
  await waitFor(() => fetch(`${base}/status`).then(() => true, () => false), "WebKitWebDriver listens");
  session = await startWindowSession(wd, join(buildDir, "bin", "corvantiline"), ["--automation", "--data-dir", data]);
  const run = (script, ...args) => wd("POST", `/session/${session}/execute/sync`, { script, args });
  const element = async (selector) =>
    Object.values(await wd("POST", `/session/${session}/element`, { using: "css selector", value: selector }))[0];
  const inner = await (async () => {
    await waitFor(() => run("return document.querySelector('#files-tab') !== null;"), "the tabs", 60000);
    await run("document.querySelector('#files-tab').click();");
    await waitFor(() => run("return document.querySelectorAll('[data-testid=file-row]').length > 10;"), "the file rows", 60000).catch(async (error) => {
      console.error(await run("return document.body.innerText.slice(0, 800);"));
      throw error;
    });
    return run("return { width: innerWidth, height: innerHeight };");
  })();
  const shot = (name) => {
    const { width, height, rgba } = viewPixels(inner);
    writeFileSync(join(artifacts, `${name}.png`), encodePng(width, height, rgba));
  };

  // ---- The body's scroll bars beside the rows, the header padded to match ----
  await new Promise((resolve) => setTimeout(resolve, 800));
  const bars = await run(`
    const body = document.querySelector("[data-testid=files-table-body]");
    const header = document.querySelector("[data-testid=files-table-header]");
    body.scrollTop = body.scrollHeight;
    const style = getComputedStyle(body);
    const borders = (a, b) => parseFloat(style[a]) + parseFloat(style[b]);
    return {
      vertical: body.offsetWidth - body.clientWidth - borders("borderLeftWidth", "borderRightWidth"),
      horizontal: body.offsetHeight - body.clientHeight - borders("borderTopWidth", "borderBottomWidth"),
      overflowsSideways: body.scrollWidth > body.clientWidth,
      headerPadding: getComputedStyle(header).paddingRight,
    };`);
  assert(bars.overflowsSideways, "the table is wider than the window (a horizontal scroll bar is needed)");
  assert(bars.vertical === 12 && bars.horizontal === 12, `12-pixel scroll bars beside the rows: ${JSON.stringify(bars)}`);
  assert(bars.headerPadding === "12px", `the header leaves the scroll bar's room: ${bars.headerPadding}`);
  console.log("ok   desktop window: the Files table's scroll bars take 12 pixels beside the rows");

  // ---- The last row's membership control takes a click ----
  await waitFor(
    () => run("const b = document.querySelector('[data-testid=files-table-body]'); return b.scrollTop + b.clientHeight >= b.scrollHeight - 1;"),
    "scrolled to the last row",
  );
  const last = await run("return document.querySelectorAll('[data-testid=file-row]').length && Math.max(...[...document.querySelectorAll('[data-testid=file-row]')].map((r) => Number(r.dataset.index)));");
  const boxSelector = `[data-testid=file-row][data-index="${last}"] input[type=checkbox]`;
  const before = await run(`return document.querySelector(${JSON.stringify(boxSelector)}).getAttribute("aria-label");`);
  assert(before.startsWith("Include "), `the last row starts excluded: ${before}`);
  shot("desktop-files-last-row");
  // A real click of the X display where the control is drawn (the web driver would refuse a covered
  // element outright, and a user's click goes wherever the pointer is).
  const centre = await run(`const r = document.querySelector(${JSON.stringify(boxSelector)}).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  const xInput = join(buildDir, "bin", "corv-x-input");
  // Where the page starts below the window's top (its menu bar), for X coordinates.
  const pageTop = existsSync(xInput) ? viewPixels(inner).top : 0;
  if (existsSync(xInput)) {
    const rect = await wd("GET", `/session/${session}/window/rect`);
    runXInput(xInput, "click", String(rect.x + centre.x), String(rect.y + pageTop + centre.y));
  } else {
    const box = await element(boxSelector);
    await wd("POST", `/session/${session}/actions`, {
      actions: [{
        type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": box }, x: 0, y: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      }],
    });
    await wd("DELETE", `/session/${session}/actions`);
  }
  await waitFor(
    () => run(`return document.querySelector(${JSON.stringify(boxSelector)})?.getAttribute("aria-label").startsWith("Exclude ") === true;`),
    "the last row included by a click on its control",
    20000,
  );
  console.log("ok   desktop window: a click on the last row's membership control includes it");
  // The pointer leaves the control (its tooltip would cover the screenshots).
  if (existsSync(xInput)) {
    const rect = await wd("GET", `/session/${session}/window/rect`);
    runXInput(xInput, "click", String(rect.x + 20), String(rect.y + pageTop + inner.height - 8));
  }

  // ---- The search field shows its own clear button only ----
  const search = await element("input[type=search]");
  await wd("POST", `/session/${session}/element/${search}/value`, { text: "l" });
  await waitFor(() => run("return document.querySelector('[aria-label=\"Clear file search\"]') !== null;"), "the clear button");
  await new Promise((resolve) => setTimeout(resolve, 400));
  const field = await run(`
    const r = document.querySelector("input[type=search]").getBoundingClientRect();
    const clear = document.querySelector('[aria-label="Clear file search"]').getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom), clearLeft: Math.floor(clear.left) };`);
  await run("document.querySelector('input[type=search]').blur();");
  await new Promise((resolve) => setTimeout(resolve, 300));
  const pixels = viewPixels(inner);
  shot("desktop-files-search");
  // Between the typed letter and our clear button the field is empty: no engine cancel icon there.
  const at = (x, y) => pixels.rgba.readUInt32BE((y * pixels.width + x) * 4) >>> 8;
  const background = at(field.left + 40, Math.round((field.top + field.bottom) / 2));
  let marked = 0;
  for (let y = field.top + 6; y < field.bottom - 6; y += 1) {
    for (let x = field.left + 40; x < field.clearLeft - 2; x += 1) if (at(x, y) !== background) marked += 1;
  }
  assert(marked === 0, `the engine's own cancel button is hidden (${marked} drawn pixels beside the clear button)`);
  console.log("ok   desktop window: the search field shows only its own clear button");
  await run("document.querySelector('[aria-label=\"Clear file search\"]').click();");

  // ---- A hovered cell shows the page's own tooltip, not a native title ----
  // The pointer rests on the first row's membership control (real X input); the tooltip is the
  // kit's popup in the page, drawn into the window, and no element there carries a title.
  const hoverTooltipShot = async (theme) => {
    const rect = await wd("GET", `/session/${session}/window/rect`);
    await run("document.querySelector('[data-testid=files-table-body]').scrollTo(0, 0);");
    await waitFor(() => run("return document.querySelector('[data-testid=file-row][data-index=\"0\"]') !== null;"), "the first row");
    const box = await run(`const r = document.querySelector('[data-testid=file-row][data-index="0"] [data-testid=file-membership]').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
    runXInput(xInput, "move", String(rect.x + box.x), String(rect.y + pageTop + box.y));
    await waitFor(() => run("return document.querySelector('[data-slot=tooltip-content]')?.textContent ?? null;").then((text) => text === "Excluded from the Dataset."), "the kit tooltip over the membership control");
    const natives = await run("return document.querySelectorAll('[data-testid=files-table] [title], [data-testid=files-toolbar] [title]:not([data-testid=scan-files-button]):not([data-testid=dataset-update-button])').length;");
    assert(natives === 0, `no native titles in the table or toolbar (${natives})`);
    await new Promise((resolve) => setTimeout(resolve, 300));
    shot(`desktop-files-tooltip-${theme}`);
    runXInput(xInput, "move", String(rect.x + 20), String(rect.y + pageTop + inner.height - 8));
    await waitFor(() => run("return document.querySelector('[data-slot=tooltip-content]') === null;"), "the tooltip hides when the pointer leaves");
    console.log(`ok   desktop window: a hovered membership control shows the kit tooltip (${theme})`);
  };

  // ---- Screenshots: full and empty, light and dark ----
  for (const theme of ["Light", "Dark"]) {
    await run("document.querySelector('[aria-label=\"Change theme\"]').click();");
    await waitFor(() => run(`return [...document.querySelectorAll('[role=menuitemradio]')].some((i) => i.textContent.includes(${JSON.stringify(theme)}));`), "the theme menu");
    await run(`[...document.querySelectorAll('[role=menuitemradio]')].find((i) => i.textContent.includes(${JSON.stringify(theme)})).click();`);
    await new Promise((resolve) => setTimeout(resolve, 600));
    shot(`desktop-files-full-${theme.toLowerCase()}`);
    if (existsSync(xInput)) await hoverTooltipShot(theme.toLowerCase());
    const input = await element("input[type=search]");
    await wd("POST", `/session/${session}/element/${input}/value`, { text: "zzz-nothing" });
    await waitFor(() => run("return document.body.textContent.includes('No files match the current filter.');"), "no match");
    await new Promise((resolve) => setTimeout(resolve, 300));
    shot(`desktop-files-empty-${theme.toLowerCase()}`);
    await run("document.querySelector('[aria-label=\"Clear file search\"]').click();");
  }
} finally {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  driver.kill("SIGTERM");
}
