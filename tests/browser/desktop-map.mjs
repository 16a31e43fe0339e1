// The records map in the real window under Xvfb: WebKitWebDriver opens the Data Explorer's map view on
// a project of generated logs with matching metadata; the display, captured with xwd, shows the
// station dots and the coloured synctag links, so MapLibre's worker ran from the app's own scheme.
// Run by CTest inside xvfb-run.
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, startWindowSession, webDriverRequest } from "../support/webdriver.mjs";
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
