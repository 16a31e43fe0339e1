// Shared pieces of the shell's end-to-end tests: the programs under test, a generated project,
// the browser-mode server, and the headless driver as the reference for answers.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, cpSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const bin = process.env.CORV_BIN_DIR ?? join(import.meta.dirname, "../../build/bin");
// The shell's tests drive the program built with the minimal page (its markers are what they read).
export const app = process.env.CORV_APP ?? join(bin, "corvantiline-shell-probe");
export const core = join(bin, "corvantiline-core");
export const artifacts = process.env.CORV_ARTIFACT_DIR ?? join(import.meta.dirname, "../../build/shell-artifacts");
mkdirSync(artifacts, { recursive: true });

export function tempDir(label) {
  return mkdtempSync(join(tmpdir(), `corv-shell-${label}-`));
}

// A project folder of generated receiver logs; large enough that an apply takes a moment.
export function generatedProject(files = 24, detRows = 4000) {
  const dir = tempDir("project");
  const out = spawnSync(join(bin, "corvantiline-synth-logs"),
    ["--out", dir, "--files", String(files), "--det-rows", String(detRows), "--seed", "15"], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`synth-logs failed: ${out.stderr}`);
  return dir;
}

export function copyProject(dir) {
  const copy = tempDir("copy");
  cpSync(dir, copy, { recursive: true });
  return copy;
}

// Starts `corvantiline --serve`; resolves once its address line arrived.
export async function startServer(dataDir, extraArgs = []) {
  const child = spawn(app, ["--data-dir", dataDir, "--serve", "--port", "0", ...extraArgs], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`server exited ${code}`)));
  });
  const url = new URL(address);
  return {
    child,
    address,
    origin: url.origin,
    port: Number(url.port),
    token: url.searchParams.get("token"),
    stop() {
      child.kill("SIGTERM");
    },
  };
}

// The header every call to the endpoints carries; the page takes the token from its address.
export const TOKEN_HEADER = "X-Corvantiline-Token";

export function tokenLine(server) {
  return `${TOKEN_HEADER}: ${server.token}`;
}

// One POST to the server with the page's headers (override any of them).
export async function post(server, path, body, headers = {}) {
  return fetch(server.origin + path, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Origin: server.origin,
      [TOKEN_HEADER]: server.token,
      ...headers,
    },
    body: typeof body === "string" || body instanceof Uint8Array ? body : JSON.stringify(body),
  });
}

export async function invoke(server, cmd, args) {
  const response = await post(server, "/invoke", args === undefined ? { cmd } : { cmd, args });
  const body = await response.json();
  return response.ok ? { ok: body } : { error: body.error, status: response.status };
}

// /invoke/stream: the envelopes in arrival order.
export async function invokeStream(server, cmd, args) {
  const response = await post(server, "/invoke/stream", { cmd, args });
  const text = await response.text();
  return text.split("\n").filter((line) => line.trim()).map((line) => JSON.parse(line));
}

// Runs requests through `corvantiline-core --session`; answers as {ok} / {error}, progress as
// {progress} lines in between.
export function coreSession(dataDir, requests) {
  const input = requests.map((r) => JSON.stringify({ command: r.command, args: r.args })).join("\n") + "\n";
  const out = spawnSync(core, ["--data-dir", dataDir, "--session"], { input, encoding: "utf8", maxBuffer: 1 << 28 });
  if (out.status !== 0) throw new Error(`core session failed: ${out.stderr}`);
  return out.stdout.split("\n").filter((line) => line.trim()).map((line) => JSON.parse(line));
}

export function removeAll(...dirs) {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
}

// Progress messages without their paths, which differ between two copies of a project.
export function progressShape(messages) {
  return messages.map(({ current_path, ...rest }) => ({ ...rest, has_path: current_path !== null }));
}

// The page's argument tables: for each core-bridged command, arguments with snake_case top-level
// keys as the page sends them, and the core argument object the wrapper must build from them.
export const bridgedCalls = [
  { cmd: "project_status", core: undefined },
  { cmd: "project_history_get", core: undefined },
  { cmd: "settings_get", core: undefined },
  { cmd: "load_status", core: undefined },
  { cmd: "files_list", core: undefined },
  { cmd: "project_close", core: undefined },
  { cmd: "dataset_time_extent", core: undefined },
  { cmd: "records_query_cancel", args: { family: "detail_matrix" }, core: { family: "detail_matrix", scope: null } },
  { cmd: "metadata_get", args: {}, core: { expected_project_root: null } },
  {
    cmd: "files_set_included",
    args: { paths: ["a.csv"], included: true, expected_project_root: "/nowhere" },
    core: { paths: ["a.csv"], included: true, expected_project_root: "/nowhere" },
  },
  { cmd: "project_open", args: { path: "/nowhere/at/all" }, core: { path: "/nowhere/at/all", mode: null } },
  {
    cmd: "density_histogram",
    args: { range_start_micros: 0, range_end_micros: 3600000000, bucket_width_micros: 60000000 },
    core: {
      range_start_micros: 0, range_end_micros: 3600000000, bucket_width_micros: 60000000, bucket_origin_micros: 0,
      include_received_detections: null, include_self_transmissions: null, transmitter_scope: null,
    },
  },
  {
    cmd: "event_markers",
    args: { range_start_micros: 0, range_end_micros: 10 },
    core: { range_start_micros: 0, range_end_micros: 10 },
  },
  {
    cmd: "det_range_summary",
    args: { start_micros: 0, end_micros: 10 },
    core: { start_micros: 0, end_micros: 10 },
  },
  {
    cmd: "range_summary",
    args: { range_start_micros: 0, range_end_micros: 10, transmitter_scope: { criteria: {} } },
    core: {
      range_start_micros: 0, range_end_micros: 10, transmitter_scope: { criteria: { specific_ids: [] } },
      include_received_detections: null, include_self_transmissions: null,
    },
  },
  {
    cmd: "records_map",
    args: { range_start_micros: 0, range_end_micros: 10, mode: "animal_detections", transmitter_scope: "all_detected" },
    core: {
      range_start_micros: 0, range_end_micros: 10, mode: "animal_detections", neighbor_distance_meters: null,
      transmitter_scope: "all_detected",
    },
  },
  {
    cmd: "metadata_find_devices_from_logs",
    args: {},
    core: { min_external_detection_count: null, apply: false, expected_project_root: null, expected_records_build_id: null },
  },
];
