// The Data Explorer in the real window under Xvfb: WebKitWebDriver opens it on a project of generated
// logs with matching metadata. With real X input, Alt held over a matrix bin shows its tooltip, and
// releasing Alt ends it (the web view reports the Alt flag on Alt's own key-up). Then the map view:
// the display, captured with xwd, shows the station dots and the coloured synctag links, so
// MapLibre's worker ran from the app's own scheme. Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, runXInput, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
import { artifacts, assert, buildDir, waitFor } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";
import { prepareRecordsProject } from "./records-fixture.mjs";

const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
const wd = webDriverRequest(() => base);

let session = null;
try {
  await waitFor(() => fetch(`${base}/status`).then(() => true, () => false), "WebKitWebDriver listens");
  session = await startWindowSession(wd, join(buildDir, "bin", "corvantiline"), ["--automation", "--data-dir", fixture.data]);
  const run = (script) => wd("POST", `/session/${session}/execute/sync`, { script, args: [] });
  const click = (selector) =>
    run(`const element = document.querySelector(${JSON.stringify(selector)}); if (!element) return false; element.click(); return true;`);

  await waitFor(() => click('[role="tab"][id$="records"], [role="tab"]:nth-child(3)'), "the Data Explorer tab", 60000);

  const xInput = join(buildDir, "bin", "corv-x-input");
  if (!existsSync(xInput)) {
    console.log("skip Alt release in the window (no corv-x-input)");
  } else {
    const input = (...args) => runXInput(xInput, ...args);
    await waitFor(
      () => run(`const m = document.querySelector('[data-testid="detail-matrix"]');
        return !!m && m.getAttribute("data-render-mode") === "heatmap" && m.getAttribute("data-updating") !== "true" && m.querySelectorAll("[data-row-id]").length > 0;`),
      "the heat map settled",
      60000,
    );
    // The page's own record of the keys and of any data tooltip shown, and where its viewport lies on
    // the screen (learnt from a first click).
    await run(`window.__inspect = { keys: [], tooltipShown: false, offset: null };
      for (const type of ["keydown", "keyup"]) window.addEventListener(type, (e) => window.__inspect.keys.push([type, e.key, e.altKey]), true);
      window.addEventListener("pointerdown", (e) => { window.__inspect.offset ??= [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);
      new MutationObserver(() => { if (document.querySelector('[data-testid="detail-matrix"] [role="tooltip"]')) window.__inspect.tooltipShown = true; })
        .observe(document.body, { childList: true, subtree: true });`);
    const rect = await wd("GET", `/session/${session}/window/rect`);
    // The first click goes to the matrix's axis strip, left of the plot, where it changes nothing.
    const strip = await run(`const r = document.querySelector('[data-testid="detail-matrix"]').getBoundingClientRect(); return [r.left + 20, r.top + 10];`);
    input("click", String(Math.round(rect.x + strip[0])), String(Math.round(rect.y + rect.height - (await run("return window.innerHeight;")) + strip[1])));
    const offset = await waitFor(() => run("return window.__inspect.offset;"), "the page's place on the screen", 10000);
    // The pointer over a bin of the first row (two moves, so the page sees it move there).
    const cell = await run(`const m = document.querySelector('[data-testid="detail-matrix"]').getBoundingClientRect();
      return [m.left + 104 + (m.width - 176) * 0.5, m.top + 34 + 8];`);
    for (const dx of [-3, 0]) input("move", String(Math.round(offset[0] + cell[0] + dx)), String(Math.round(offset[1] + cell[1])));
    input("press", "Alt_L");
    await waitFor(() => run("return window.__inspect.tooltipShown;"), "Alt held over a bin shows its tooltip", 10000)
      .catch(() => undefined);
    input("release", "Alt_L");
    await new Promise((resolve) => setTimeout(resolve, 600));
    const seen = await run(`return { ...window.__inspect, tooltipNow: !!document.querySelector('[data-testid="detail-matrix"] [role="tooltip"]') };`);
    const altUp = seen.keys.find(([type, key]) => type === "keyup" && key === "Alt");
    assert(altUp, `the page saw Alt released: ${JSON.stringify(seen.keys)}`);
    assert(seen.tooltipShown, `Alt held over a bin showed its tooltip: ${JSON.stringify(seen)}`);
    assert(!seen.tooltipNow, `the tooltip ended with Alt's release (Alt flag on that key-up: ${altUp[2]})`);
    console.log(`ok   desktop window: releasing Alt ends the matrix tooltip (Alt flag on its key-up: ${altUp[2]})`);
  }

  await waitFor(() => click('[aria-label="Show map"]'), "the map switch", 60000);
  const stations = fixture.stations.length;
  await waitFor(
    () => run(`return document.querySelectorAll(".maplibregl-marker").length === ${stations} && !!document.querySelector('[data-testid="records-map-maplibre"] canvas');`),
    "station labels over the map",
    60000,
  );
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const state = await run(`return {
    error: document.querySelector('[data-testid="records-map-maplibre"] [role="alert"]')?.textContent ?? null,
    origin: location.origin,
    worker: performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.includes("maplibre-gl-worker")),
  };`);
  assert(state.error === null, `the map loaded: ${state.error}`);
  assert(state.origin.startsWith("corvantiline:"), `the page runs from the app's scheme: ${state.origin}`);

  const dump = spawnSync("xwd", ["-root", "-silent"], { maxBuffer: 64 * 1024 * 1024 });
  assert(dump.status === 0, `xwd failed: ${dump.stderr}`);
  const { width, height, rgba } = decodeXwd(dump.stdout);
  writeFileSync(join(artifacts, "desktop-map.png"), encodePng(width, height, rgba));
  // Links at these rates are dark red (the legend's first step); dots are ringed in near-black.
  let red = 0;
  for (let i = 0; i < rgba.length; i += 4) {
    const [r, g, b] = [rgba[i], rgba[i + 1], rgba[i + 2]];
    if (r > 90 && r - g > 50 && r - b > 50) red += 1;
  }
  assert(red > 60, `the window shows coloured links (${red} red pixels); worker requests: ${state.worker}`);
  console.log(`ok   desktop window: the map shows stations and links from the app's scheme (${red} link pixels)`);
} finally {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  driver.kill("SIGTERM");
}
