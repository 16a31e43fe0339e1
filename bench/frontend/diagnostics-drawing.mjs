// The diagnostics curves drawing on real answers: receiver_diagnostics answers of the kept Data
// Explorer project (bench/run-records-explorer with KEEP_PROJECT) through the driver, drawn in a
// Chromium worker on an OffscreenCanvas as the curves worker draws them, by this tree's drawing and by
// the baseline's (BASELINE, a git revision, ce7e0b7 by default). Per scene: the drawing and its bitmap,
// its parts (each stroke and fill flushed on its own), and the pixels where the two drawings differ.
// Figures are printed, never judged. Run by `bench/run-diagnostics-drawing`.
import { execFileSync, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildDir, launchBrowser, tempDir } from "../../tests/browser/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const frontend = join(root, "frontend");
const require = createRequire(join(frontend, "package.json"));
const esbuild = require("esbuild");
const load = () => `load ${loadavg()[0].toFixed(1)}`;

const kept = process.env.KEEP_PROJECT;
if (!kept) throw new Error("KEEP_PROJECT=DIR: the project kept by `KEEP_PROJECT=DIR bench/run-records-explorer`");
const data = join(kept, "data");
const project = join(kept, "Explorer Lake");
const repeats = Number(process.env.REPEATS ?? 9);
const baseline = process.env.BASELINE ?? "ce7e0b7";
const serial = process.env.SERIAL ?? "451379";

// Answers through the driver, all in one session.
function answers(argsList) {
  const lines = [{ command: "project_open", args: { path: project, mode: "normal" } }, ...argsList.map((args) => ({ command: "receiver_diagnostics", args }))];
  const run = spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], {
    input: `${lines.map((l) => JSON.stringify(l)).join("\n")}\n`, encoding: "utf8", maxBuffer: 1 << 30,
  });
  const outputs = run.stdout.trim().split("\n").slice(1).map((l) => JSON.parse(l));
  return outputs.map((o, i) => {
    if (!o.ok) throw new Error(`receiver_diagnostics ${JSON.stringify(argsList[i])}: ${JSON.stringify(o)}`);
    return o.ok;
  });
}

// The baseline's drawing and decimation next to each other; what else they import is this tree's.
const old = tempDir("diagnostics-baseline");
mkdirSync(join(old, "baseline"), { recursive: true });
for (const name of ["diagnostics-drawing", "diagnostics-decimation"]) {
  writeFileSync(join(old, "baseline", `${name}.ts`), execFileSync("git", ["-C", root, "show", `${baseline}:frontend/records/${name}.ts`], { encoding: "utf8" }));
}
const baselineImports = {
  name: "baseline",
  setup(build) {
    build.onResolve({ filter: /^baseline\// }, (args) => ({ path: join(old, `${args.path}.ts`) }));
    build.onResolve({ filter: /^\.\.?\// }, (args) => {
      if (!args.importer.startsWith(old)) return undefined;
      const local = join(old, "baseline", `${args.path.replace(/^\.\//, "")}.ts`);
      if (["diagnostics-drawing", "diagnostics-decimation"].some((n) => local.endsWith(`/${n}.ts`))) return { path: local };
      return { path: join(frontend, "records", `${args.path.replace(/^\.\//, "")}.ts`) };
    });
  },
};
const worker = (await esbuild.build({
  entryPoints: [join(here, "diagnostics-drawing-worker.ts")],
  bundle: true,
  format: "iife",
  platform: "browser",
  write: false,
  logLevel: "error",
  plugins: [baselineImports],
  nodePaths: [join(frontend, "node_modules")],
})).outputFiles[0].text;

const extent = JSON.parse(spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], {
  input: `${JSON.stringify({ command: "project_open", args: { path: project, mode: "normal" } })}\n${JSON.stringify({ command: "dataset_time_extent", args: {} })}\n`,
  encoding: "utf8",
}).stdout.trim().split("\n").at(-1)).ok;
const span = extent.max_micros - extent.min_micros;
// Query windows (twice the visible range: the domain is their middle half) like a brush commit's, a
// zoomed-in one (discs) and a wide one.
const at = (fraction) => extent.min_micros + Math.floor(span * fraction);
const windows = [
  ["commit window (14 % of the span)", at(0.41), at(0.55)],
  ["wide window (30 %)", at(0.35), at(0.65)],
  ["narrow window (4 %: discs)", at(0.45), at(0.49)],
];
const argsList = windows.flatMap(([, start, end]) => [false, true].map((aggregate) => ({
  range_start_micros: start, range_end_micros: end, serial, include_aggregate: aggregate,
})));
const got = answers(argsList);
const width = Number(process.env.PLOT_WIDTH ?? 904);
const height = Number(process.env.PLOT_HEIGHT ?? 145);
const specs = [];
windows.forEach(([name], w) => {
  const [plain, aggregate] = [got[2 * w], got[2 * w + 1]];
  for (const dpr of [1, 2]) {
    specs.push({ name: `${name}, dpr ${dpr}`, answer: plain, left: "noise_mv", right: "ambient_temperature_c", showRange: false, domain: [0.25, 0.75], width, height, dpr });
  }
  specs.push({ name: `${name}, min/max both, dpr 1`, answer: aggregate, left: "noise_mv", right: "ambient_temperature_c", showRange: true, domain: [0.25, 0.75], width, height, dpr: 1 });
});

const browser = await launchBrowser();
try {
  const page = await (await browser.newContext()).newPage();
  await page.setContent("<!doctype html><body></body>");
  const reply = await page.evaluate(([code, message]) => new Promise((resolve) => {
    const w = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
    w.onmessage = ({ data: d }) => resolve(d);
    w.onerror = (e) => resolve({ error: e.message });
    w.postMessage(message);
  }), [worker, { specs, repeats, dump: Boolean(process.env.DUMP) }]);
  if (reply.error) throw new Error(reply.error);
  console.log(`diagnostics curves drawing: plot ${width} x ${height} CSS px, serial ${serial}, baseline ${baseline}, ${repeats} repeats (medians), ${load()}`);
  for (const r of reply.results) {
    const fmt = (d) => `${d.total.toFixed(1).padStart(6)} ms  (${Object.entries(d.parts).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(", ")})`;
    console.log(`  ${r.name}: ${r.finite[0].toLocaleString("en-US")} / ${r.finite[1].toLocaleString("en-US")} values`);
    console.log(`    old ${fmt(r.old)}`);
    console.log(`    new ${fmt(r.new)}`);
    for (const s of r.sliced) {
      console.log(`    new in ${s.count} slices (one worker each): slowest ${Math.max(...s.ms).toFixed(1)} ms (${s.ms.map((ms) => ms.toFixed(1)).join(", ")}); ${s.differing} pixels differ from the whole`);
      if (process.env.SLICE_DEBUG) console.log(`      cuts ${s.cuts}: ${s.where}`);
    }
    if (r.images) {
      mkdirSync(process.env.DUMP, { recursive: true });
      r.images.forEach((url, k) => writeFileSync(join(process.env.DUMP, `${r.name.replace(/[^a-z0-9]+/gi, "-")}-${["old", "new", "diff"][k]}.png`), Buffer.from(url.split(",")[1], "base64")));
    }
    console.log(`    pixels: ${r.covered[0]} / ${r.covered[1]} covered (old / new) of ${r.pixels}; ${r.differing} differ, largest premultiplied channel difference ${r.maxDiff} (<=2: ${r.diffs[0]}, <=8: ${r.diffs[1]}, <=32: ${r.diffs[2]}, more: ${r.diffs[3]})`);
  }
  console.log(`  (${load()})`);
} finally {
  await browser.close();
}
