// A Data Explorer project for the matrix and map flows: generated receiver logs in a Dataset, and the
// deployment metadata that matches them, written with metadata_set through the driver. Receivers stand
// at stations in a chain; the first four are 400 m apart (each within 500 m of the next, so the
// generator's neighbour detections become synctag links), the others 2 km apart. Each receiver carries
// its built-in transmitter id; a few detected transmitters are tags on animals. One station is named
// like markup, to prove every station name is set as text.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, join } from "node:path";
import { assert, buildDir, core, openPage, root, session, startServer, tempDir, updateDataset } from "./harness.mjs";

export const MARKUP_STATION = "<img src=x onerror=alert(1)>";
const METRES_PER_DEGREE = 111_320;

export function stationName(index) {
  return index === 2 ? MARKUP_STATION : `Station ${String.fromCharCode(65 + index)}`;
}

export function prepareRecordsProject({ files = 6, detRows = 4000, seed = 11 } = {}) {
  const data = tempDir("records-data");
  const project = join(tempDir("records-parent"), "Bay of Logs");
  mkdirSync(project);
  const run = spawnSync(
    join(buildDir, "bin", "corvantiline-synth-logs"),
    ["--out", project, "--files", String(files), "--det-rows", String(detRows), "--seed", String(seed)],
    { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
  );
  if (run.status !== 0) throw new Error(`corvantiline-synth-logs: ${run.stderr}`);
  const report = JSON.parse(run.stdout);
  core(data, "project_open", { path: project, mode: "normal" });
  updateDataset(data, project);

  const receivers = report.files.map((file, index) => ({
    serial: file.inspection.receiver_serial,
    model: file.inspection.receiver_model,
    builtinId: file.self_transmitter_id,
    station: stationName(index),
  }));
  const extent = withProject(data, project, "dataset_time_extent", {});
  const ranked = withProject(data, project, "ranked_summary", {
    range_start_micros: extent.min_micros,
    range_end_micros: extent.max_micros + 1,
    mode: "transmitter_id",
    transmitter_scope: "all_detected",
    limit: 40,
    offset: 0,
  });
  const tagIds = ranked.rows.filter((row) => !row.receiver_builtin).slice(0, 4).map((row) => row.id);
  let longitude = -63.5;
  const stations = receivers.map((receiver, index) => {
    if (index > 0) longitude += (index < 4 ? 400 : 2000) / (METRES_PER_DEGREE * Math.cos((45 * Math.PI) / 180));
    return {
      name: receiver.station,
      deployments: [
        {
          device_attachments: [{ device_serial: receiver.serial }],
          positions: [{ latitude: 45, longitude }],
        },
      ],
    };
  });
  const animals = tagIds.map((id, index) => ({
    name: `Animal ${index + 1}`,
    deployments: [{ device_attachments: [{ device_serial: `TAG-${index + 1}` }] }],
  }));
  const devices = [
    ...receivers.map((r) => ({ serial_number: r.serial, model: r.model, transmitter_ids: [{ transmitter_id: r.builtinId }] })),
    ...tagIds.map((id, index) => ({ serial_number: `TAG-${index + 1}`, transmitter_ids: [{ transmitter_id: id }] })),
  ];
  const metadata = { schema_version: 1, animals, stations, devices };
  withProject(data, project, "metadata_set", { metadata, expected_project_root: project });
  return { data, project, report, receivers, tagIds, stations, extent };
}

/**
 * A copy of a prepared project in a parent folder of its own, with a data directory of its own: the same
 * Dataset and metadata, for the driver to ask while the page holds the original open. `cp -a` keeps the
 * files' modification times, so the copy's scan evidence still matches its logs.
 */
export function twinOf(fixture) {
  const parent = tempDir("records-parent");
  const copy = spawnSync("cp", ["-a", fixture.project, parent], { encoding: "utf8" });
  if (copy.status !== 0) throw new Error(`copying the project: ${copy.stderr}`);
  return { ...fixture, data: tempDir("records-data"), project: join(parent, basename(fixture.project)) };
}

/** Runs one command in a driver session with the project open; answers its `ok` value. */
export function withProject(data, project, command, args) {
  const [answer] = session(data, project, [{ command, args }]);
  if (!answer?.ok) throw new Error(`${command}: ${JSON.stringify(answer).slice(0, 400)}`);
  return answer.ok;
}

/** Modules of the page compiled for Node (one `export ... from` line each, paths from frontend/). */
export async function compilePageModules(lines) {
  const frontend = join(root, "frontend");
  const { buildSync } = createRequire(join(frontend, "package.json"))("esbuild");
  const outfile = join(tempDir("page-modules"), "modules.mjs");
  buildSync({
    stdin: { contents: lines.join("\n"), resolveDir: frontend, loader: "ts" },
    bundle: true,
    format: "esm",
    platform: "node",
    outfile,
    logLevel: "error",
  });
  return import(outfile);
}

/** Opens the Data Explorer and records the arguments of every records command the page sends. */
export async function openDataExplorer(browser, data, fn, { beforeLoad, context = {} } = {}) {
  const server = await startServer(data);
  try {
    const opened = await openPage(browser, null, context);
    const sent = [];
    opened.page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/invoke") sent.push(request.postDataJSON());
    });
    if (beforeLoad) await beforeLoad(opened.page);
    await opened.page.goto(server.url);
    await opened.page.getByRole("tab", { name: "Data Explorer" }).click();
    // The grouping is a stored preference; every flow starts from receiver rows.
    const grouping = opened.page.locator("#detection-chart-grouping");
    await grouping.waitFor();
    if (!(await grouping.innerText()).includes("Receiver serial")) {
      await grouping.click();
      await opened.page.getByRole("option", { name: "Receiver serial", exact: true }).click();
    }
    // The range is a stored preference too: every flow starts from the whole Dataset.
    await opened.page.getByRole("region", { name: "Navigation" }).getByRole("button", { name: "Fit full dataset" }).click();
    const lastArgs = (command) => sent.filter((call) => call.cmd === command).at(-1)?.args;
    await fn({ ...opened, lastArgs });
    const errors = opened.record.errors.filter((text) => text.startsWith("pageerror"));
    assert(errors.length === 0, `uncaught page errors: ${errors.join(" | ")}`);
    await opened.context.close();
  } finally {
    await server.stop();
  }
}
