// metadata_set of a large document through `corvantiline-core --session` (the request line written
// to the driver's standard input, to its answer line read back), p50 / p95 over RUNS saves, beside
// V8 doing the floor of the same work in this process: JSON.parse of the request's text, the
// document written with two-space indentation, and that text written to a file and fsynced. The
// load average stands beside every figure. STATIONS sets the document's size (37,300 stations are
// about 31.7 MB of file text); BUILD_DIR picks the driver, so two builds are compared back to back.
import { spawn } from "node:child_process";
import { closeSync, fsyncSync, mkdirSync, openSync, statSync, writeSync } from "node:fs";
import { join } from "node:path";
import { buildDir, core, tempDir } from "../../tests/browser/harness.mjs";
import { largeDocument, loadAverage as load, summary } from "./metadata-document.mjs";

const stations = Number(process.env.STATIONS ?? 37_300);
const runs = Number(process.env.RUNS ?? 5);
const data = tempDir("bench-driver-data");
const project = join(tempDir("bench-driver-parent"), "Driver Lake");
mkdirSync(project);
core(data, "project_open", { path: project, mode: "normal" });
const line = JSON.stringify({ command: "metadata_set", args: { metadata: largeDocument(stations) } }) + "\n";

const driver = spawn(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", data, "--session"], { stdio: ["pipe", "pipe", "inherit"] });
// The answer line arrives in pipe-sized chunks: they are kept apart and only the newest is searched
// for the line feed, so a large answer is joined once rather than rescanned on every chunk.
let pending = [];
let answered = null;
driver.stdout.setEncoding("utf8");
driver.stdout.on("data", (chunk) => {
  const cut = chunk.indexOf("\n");
  if (cut < 0 || !answered) {
    pending.push(chunk);
    return;
  }
  pending.push(chunk.slice(0, cut));
  const answer = pending.join("");
  pending = [chunk.slice(cut + 1)];
  const done = answered;
  answered = null;
  done(answer);
});
const send = (text) =>
  new Promise((resolve, reject) => {
    const start = performance.now();
    answered = (answer) => (answer.startsWith('{"ok"') ? resolve(performance.now() - start) : reject(new Error(answer.slice(0, 300))));
    driver.stdin.write(text);
  });
const save = () => send(line);

const driven = [];
await send(JSON.stringify({ command: "project_open", args: { path: project, mode: "normal" } }) + "\n");
await save();
const file = join(project, "Corvantiline.project", "expanded-metadata.json");
console.log(`${stations} stations: ${(statSync(file).size / 1e6).toFixed(1)} MB of file text, ${(line.length / 1e6).toFixed(1)} MB request line; driver of ${buildDir}`);
for (let i = 0; i < runs; i += 1) driven.push(await save());
driver.stdin.end();

const floor = [];
const copy = join(tempDir("bench-driver-floor"), "copy.json");
for (let i = 0; i < runs; i += 1) {
  const start = performance.now();
  const request = JSON.parse(line);
  const text = JSON.stringify(request.args.metadata, null, 2);
  const fd = openSync(copy, "w");
  writeSync(fd, text);
  fsyncSync(fd);
  closeSync(fd);
  floor.push(performance.now() - start);
}
summary("metadata_set through corvantiline-core --session", driven);
summary("floor: V8 JSON.parse + indented write + fsync", floor);
