// Browser mode end to end: access rules over plain HTTP, the page in Debian's chromium, every
// bridged command against the headless driver, and the long jobs' streams.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { chromium } from "playwright-core";
import {
  artifacts, bridgedCalls, copyProject, coreSession, generatedProject, invoke, invokeStream, post,
  progressShape, removeAll, startServer, tempDir, tokenLine, TOKEN_HEADER,
} from "./support.mjs";

let server;

// fetch cannot send a Host header of its own; a plain HTTP request can.
function rawGet(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port, path, headers }, (res) => {
      res.resume();
      resolve({ status: res.statusCode, headers: new Map(Object.entries(res.headers)) });
    });
    req.on("error", reject);
    req.end();
  });
}
// A plain HTTP request whose body comes back as sent (fetch would decode it).
function rawRequest(port, path, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port, path, method, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end(body);
  });
}
let dataDir;

before(async () => {
  dataDir = tempDir("serve-data");
  server = await startServer(dataDir);
});

after(() => {
  server?.stop();
  removeAll(dataDir);
});

test("the address line carries a fresh token of at least 128 bits on the loopback address", () => {
  assert.match(server.address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32,}$/);
  // The listening socket is bound to 127.0.0.1 only (0100007F in /proc/net/tcp).
  const port = server.port.toString(16).toUpperCase().padStart(4, "0");
  const listening = readFileSync("/proc/net/tcp", "utf8").split("\n").filter((l) => l.includes(`:${port} `) && / 0A /.test(l));
  assert.ok(listening.length > 0);
  for (const line of listening) assert.match(line.trim().split(/\s+/)[1], /^0100007F:/);
});

test("calls without the token, with a wrong one, a foreign Host or a foreign or missing Origin are refused", async () => {
  const call = (path, headers, cmd = "project_status") => post(server, path, { cmd }, headers);
  const cases = [
    ["invoke without the token", () => call("/invoke", { [TOKEN_HEADER]: "" })],
    ["invoke with a wrong token", () => call("/invoke", { [TOKEN_HEADER]: "0".repeat(64) })],
    ["invoke with the token twice", () => call("/invoke", { [TOKEN_HEADER]: `${server.token}, ${server.token}` })],
    ["invoke with the token only in the address", () => post({ ...server, token: "" }, `/invoke?token=${server.token}`, { cmd: "project_status" })],
    ["invoke with the token only in a cookie", () => call("/invoke", { [TOKEN_HEADER]: "", Cookie: `corvantiline_token=${server.token}` })],
    ["stream without the token", () => call("/invoke/stream", { [TOKEN_HEADER]: "" }, "files_rescan")],
    ["foreign Host", () => rawGet(server.port, "/", { Host: "evil.example" })],
    ["invoke with a foreign Origin", () => call("/invoke", { Origin: "http://evil.example" })],
    ["invoke without Origin", () => post(server, "/invoke", { cmd: "instrumentation_set_enabled", args: { enabled: true } }, { Origin: "" })],
    ["stream with a foreign Origin", () => call("/invoke/stream", { Origin: "http://127.0.0.1:1" })],
  ];
  for (const [label, request] of cases) {
    const response = await request();
    assert.equal(response.status, 403, label);
    for (const key of response.headers.keys()) assert.ok(!key.startsWith("access-control-"), `${label}: ${key}`);
  }
  // A cross-origin page would have to ask first for the custom header: the preflight is refused.
  const preflight = await fetch(`${server.origin}/invoke`, {
    method: "OPTIONS",
    headers: { Origin: "http://evil.example", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": TOKEN_HEADER },
  });
  assert.equal(preflight.status, 403);
  assert.equal(preflight.headers.get("access-control-allow-origin"), null);
  // Nothing ran: the refused call would have opened an instrumentation session.
  assert.equal((await invoke(server, "instrumentation_status")).ok.enabled, false);
});

test("the page and its assets need no token, set no cookie and name no referrer; the page carries the policy", async () => {
  for (const path of ["/", "/?token=whatever", "/corvantiline-icon.png"]) {
    const response = await fetch(server.origin + path);
    assert.equal(response.status, 200, path);
    assert.equal(response.headers.get("set-cookie"), null, path);
    assert.equal(response.headers.get("referrer-policy"), "no-referrer", path);
  }
  const response = await fetch(server.address);
  const policy = response.headers.get("content-security-policy");
  assert.match(policy, /connect-src 'self';/);
  assert.doesNotMatch(policy, /unsafe-eval|1420|1421|script-src/);
  const icon = await fetch(`${server.origin}/corvantiline-icon.png`);
  assert.equal(icon.headers.get("content-type"), "image/png");
  assert.equal(icon.headers.get("content-security-policy"), null);
});

test("assets go out as stored Brotli to a client that accepts it, else decompressed, the same bytes either way", async () => {
  const page = join(import.meta.dirname, "../../desktop/page");
  const script = readdirSync(join(page, "assets")).find((name) => name.endsWith(".js"));
  const files = [
    ["/", "index.html", "text/html; charset=utf-8"],
    [`/assets/${script}`, `assets/${script}`, "text/javascript; charset=utf-8"],
    ["/corvantiline-icon.png", "corvantiline-icon.png", "image/png"],
  ];
  const encodings = [
    // Accept-Encoding sent, whether Brotli comes back
    [undefined, false],
    ["gzip, deflate", false],
    ["br;q=0, gzip", false],
    ["br", true],
    ["gzip, deflate, br, zstd", true],
    ["gzip;q=1.0, BR;q=0.5", true],
    ["*", true],
  ];
  for (const [path, file, type] of files) {
    const expected = readFileSync(join(page, file));
    for (const [accept, brotli] of encodings) {
      const label = `${path} with ${accept ?? "no Accept-Encoding"}`;
      const headers = { Host: `127.0.0.1:${server.port}`, ...(accept ? { "Accept-Encoding": accept } : {}) };
      const response = await rawRequest(server.port, path, { headers });
      assert.equal(response.status, 200, label);
      assert.equal(response.headers["content-type"], type, label);
      assert.equal(response.headers.vary, "Accept-Encoding", label);
      assert.equal(response.headers["content-encoding"], brotli ? "br" : undefined, label);
      assert.equal(Number(response.headers["content-length"]), response.body.length, label);
      assert.deepEqual(brotli ? brotliDecompressSync(response.body) : response.body, expected, label);
    }
  }
  // Command answers are never compressed either: the peer is on the same machine.
  const answer = await rawRequest(server.port, "/invoke", {
    method: "POST",
    headers: { Host: `127.0.0.1:${server.port}`, Origin: server.origin, [TOKEN_HEADER]: server.token, "Accept-Encoding": "br",
      "Content-Type": "application/json" },
    body: JSON.stringify({ cmd: "project_status" }),
  });
  assert.equal(answer.headers["content-encoding"], undefined);
  assert.deepEqual(JSON.parse(answer.body.toString()), (await invoke(server, "project_status")).ok);
});

test("every bridged command answers as the headless driver does", async () => {
  const reference = coreSession(tempDir("core-data"), bridgedCalls.map((c) => ({ command: c.cmd, args: c.core })));
  for (const [i, call] of bridgedCalls.entries()) {
    const answer = await invoke(server, call.cmd, call.args);
    const expected = reference[i];
    if (expected.error !== undefined) {
      assert.equal(answer.error, expected.error, call.cmd);
    } else {
      // Paths of the two data directories differ; the rest is equal.
      const normalise = (v) => JSON.parse(JSON.stringify(v).replaceAll(dataDir, "DATA").replace(/\/tmp\/corv-shell-core-data-[^/"]+/g, "DATA"));
      assert.deepEqual(normalise(answer.ok), normalise(expected.ok), call.cmd);
    }
  }
});

test("refusals: unknown names, case variants, the access list, argument rejections and bad bodies", async () => {
  const cases = [
    [{ cmd: "logs-inspect", args: { path: "/" } }, 404, "Command logs-inspect not found"],
    [{ cmd: "Project_Status" }, 404, "Command Project_Status not found"],
    [{ cmd: "metadata_import_tag_sheet", args: {} }, 404, "Command metadata_import_tag_sheet not found"],
    [{ cmd: "plugin:window|set_size", args: {} }, 403, "Command plugin:window|set_size not allowed by ACL"],
    [{ cmd: "range_summary", args: { range_start_micros: 1 } }, 400,
      "invalid args `rangeEndMicros` for command `range_summary`: command range_summary missing required key rangeEndMicros"],
    ['{"cmd":"range_summary","args":{"range_start_micros":1.0e3,"range_end_micros":2}}', 400,
      "invalid args `rangeStartMicros` for command `range_summary`: invalid type: floating point `1000.0`, expected i64"],
    [{ cmd: "ranked_summary", args: { range_start_micros: 1, range_end_micros: 2, mode: "events", limit: -1 } }, 400,
      "invalid args `limit` for command `ranked_summary`: invalid value: integer `-1`, expected u32"],
    [{ cmd: "records_map", args: { range_start_micros: 1, range_end_micros: 2, mode: "animal_detections" } }, 400,
      "invalid args `transmitterScope` for command `records_map`: command records_map missing required key transmitterScope"],
    [{ cmd: "detail_matrix_rows", args: { perspective: "receiver_serial", transmitter_scope: "criteria" } }, 400,
      "invalid args `transmitterScope` for command `detail_matrix_rows`: invalid type: unit variant, expected struct variant"],
    [{ cmd: "project_sync_apply", args: { files_review_id: "x" } }, 400,
      "invalid args `request` for command `project_sync_apply`: missing field `expected_project_root`"],
    [{ cmd: "legal_document_save", args: { suggested_filename: "Legal Notice.md", contents: "x" } }, 400,
      "The legal-document filename is invalid."],
    [{ cmd: "legal_document_save", args: { suggested_filename: "notice.md", contents: "x" } }, 400,
      "native dialogs are not available in browser mode"],
    [{ cmd: "media_campaign_finish", args: { result: {} } }, 400, "media campaign mode is not active"],
  ];
  for (const [body, status, text] of cases) {
    const response = await post(server, "/invoke", body);
    assert.equal(response.status, status, String(body.cmd ?? body));
    assert.equal((await response.json()).error, text, String(body.cmd ?? body));
  }
  const bad = [
    ["not JSON", "{cmd:", 400],
    ["not an object", "[1,2]", 400],
    ["binary", new Uint8Array([0, 159, 146, 150]), 400],
    ["cmd of the wrong type", JSON.stringify({ cmd: 5 }), 400],
  ];
  for (const [label, body, status] of bad) {
    const response = await post(server, "/invoke", body);
    assert.equal(response.status, status, label);
    assert.equal(typeof (await response.json()).error, "string", label);
  }
  assert.deepEqual((await invoke(server, "media_campaign_context")).ok, null);
});

// What comes back on one connection for `head` (request line and headers) followed by `body`.
function rawExchange(port, head, body) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port });
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("close", () => resolve(Buffer.concat(chunks).toString("utf8")));
    socket.on("error", reject);
    socket.on("connect", () => socket.write(head + body));
  });
}

// The operation log's records of one operation name so far.
function loggedOperations(data, operation) {
  const dir = join(data, "logs", "operations");
  let text = "";
  try {
    text = readFileSync(join(dir, "current.jsonl"), "utf8");
  } catch {
    return [];
  }
  return text.split("\n").filter((line) => line.includes(`"operation":"${operation}"`));
}

test("metadata_set's arguments beside the document are refused by the shell as the window words it, nothing logged", async () => {
  const before = loggedOperations(dataDir, "command.metadata_set").length;
  const cases = [
    [{ metadata: { schema_version: 1 }, expected_project_root: 5 },
      "invalid args `expectedProjectRoot` for command `metadata_set`: invalid type: integer `5`, expected a string"],
    [{ metadata: { schema_version: 1 }, with_revision: "yes" },
      "invalid args `withRevision` for command `metadata_set`: invalid type: string \"yes\", expected a boolean"],
    [{ expected_project_root: "/p" },
      "invalid args `metadata` for command `metadata_set`: command metadata_set missing required key metadata"],
  ];
  for (const [args, text] of cases) {
    const refused = await invoke(server, "metadata_set", args);
    assert.deepEqual(refused, { error: text, status: 400 }, JSON.stringify(args));
  }
  assert.equal(loggedOperations(dataDir, "command.metadata_set").length, before);
  // The same call with arguments of the right kinds reaches the core, which refuses it (no project is
  // open) and logs it.
  const reached = await invoke(server, "metadata_set", { metadata: { schema_version: 1 }, expected_project_root: "/p" });
  assert.equal(reached.status, 400);
  assert.ok(!reached.error.startsWith("invalid args `"), reached.error);
  assert.equal(loggedOperations(dataDir, "command.metadata_set").length, before + 1);
});

test("/invoke saves a metadata document past 16 MiB and refuses a body past 128 MiB with 413, serving on", async () => {
  const project = tempDir("large-body-project");
  const data = tempDir("large-body-data");
  const large = await startServer(data);
  try {
    assert.equal((await invoke(large, "project_open", { path: project })).ok.kind, "opened");
    const devices = Array.from({ length: 17 }, (_, i) => ({ serial_number: `SN-${i}`, notes: `${i}:${"n".repeat(1024 * 1024)}` }));
    const body = JSON.stringify({ cmd: "metadata_set", args: { metadata: { schema_version: 1, devices }, expected_project_root: project } });
    assert.ok(body.length > 17 * 1024 * 1024);
    const saved = await post(large, "/invoke", body);
    assert.equal(saved.status, 200);
    assert.deepEqual((await saved.json()).metadata.devices.map((d) => d.notes), devices.map((d) => d.notes));
    const read = await invoke(large, "metadata_get", { expected_project_root: project });
    assert.deepEqual(read.ok.metadata.devices.map((d) => d.notes), devices.map((d) => d.notes));

    // A declared length past the bound is answered before any of the body is read; the text names
    // the bound, which the page shows as the save's error.
    const over = 128 * 1024 * 1024 + 1;
    const head = `POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${large.port}\r\nOrigin: ${large.origin}\r\n` +
      `${tokenLine(large)}\r\nContent-Type: application/json\r\nContent-Length: ${over}\r\n\r\n`;
    const refused = await rawExchange(large.port, head, '{"cmd":"metadata_set","args":{');
    assert.match(refused, /^HTTP\/1\.1 413 /);
    assert.match(refused, /"error":"request body is too large \(the limit is 128 MiB\)"/);
    // Any other request keeps the small bound: /invoke/stream takes no document.
    const stream = await post(large, "/invoke/stream", JSON.stringify({ cmd: "project_status", args: { pad: "x".repeat(17 * 1024 * 1024) } }));
    assert.equal(stream.status, 413);
    assert.equal((await stream.json()).error, "request body is too large (the limit is 16 MiB)");
    assert.ok((await invoke(large, "project_status")).ok);
  } finally {
    large.stop();
    removeAll(project, data);
  }
});

test("the page shows project_status in chromium; inline script and foreign fetches are refused", async () => {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await page.goto(server.address);
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.textContent("[data-testid=runtime]"), "browser");
    const shown = JSON.parse(await page.textContent("[data-testid=project-status]"));
    assert.deepEqual(shown, (await invoke(server, "project_status")).ok);
    await page.screenshot({ path: join(artifacts, "browser-page.png") });
    const probe = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.append(script);
      let foreign = "allowed";
      try {
        await fetch("http://127.0.0.2:9/", { mode: "no-cors" });
      } catch {
        foreign = "refused";
      }
      return { inline: window.__inlineRan === true, foreign };
    });
    assert.deepEqual(probe, { inline: false, foreign: "refused" });
  } finally {
    await browser.close();
  }
});

test("files_rescan and project_sync_apply stream every progress message in order before the answer", async () => {
  const project = generatedProject();
  const reference = copyProject(project);
  const refData = tempDir("core-ref");
  const streamData = tempDir("stream-data");
  const streamServer = await startServer(streamData);
  try {
    assert.equal((await invoke(streamServer, "project_open", { path: project })).ok.kind, "opened");
    const rescan = await invokeStream(streamServer, "files_rescan", { expected_project_root: project });
    assert.equal(rescan.at(-1).type, "result");
    assert.equal(rescan.at(-1).payload.kind, "scanned");
    assert.ok(rescan.slice(0, -1).every((e) => e.type === "progress" && e.payload.operation === "files_rescan"));
    const include = rescan.at(-1).payload.projection.rows.map((r) => r.path);
    await invoke(streamServer, "files_set_included", { paths: include, included: true, expected_project_root: project });
    const review = (await invoke(streamServer, "files_list")).ok.projection.files_review_id;
    const apply = await invokeStream(streamServer, "project_sync_apply", { files_review_id: review, expected_project_root: project });
    assert.equal(apply.at(-1).type, "result");
    assert.equal(apply.at(-1).payload.kind, "applied");

    // The driver on a copy of the project sends the same messages in the same order.
    const core = coreSession(refData, [
      { command: "project_open", args: { path: reference } },
      { command: "files_rescan", args: { expected_project_root: reference } },
      { command: "files_set_included", args: { paths: include, included: true, expected_project_root: reference } },
      { command: "files_list" },
    ]);
    const coreRescan = core.filter((l) => l.progress?.operation === "files_rescan").map((l) => l.progress);
    assert.deepEqual(progressShape(rescan.slice(0, -1).map((e) => e.payload)), progressShape(coreRescan));
    const coreReview = core.at(-1).ok.projection.files_review_id;
    const coreApply = coreSession(refData, [
      { command: "project_open", args: { path: reference } },
      { command: "project_sync_apply", args: { files_review_id: coreReview, expected_project_root: reference } },
    ]).filter((l) => l.progress).map((l) => l.progress);
    const phases = (messages) => messages.map((m) => m.phase).filter((p, i, all) => p !== all[i - 1]);
    assert.deepEqual(phases(apply.slice(0, -1).map((e) => e.payload)), phases(coreApply));
    assert.equal(apply.length - 1, coreApply.length);
  } finally {
    streamServer.stop();
    removeAll(project, reference, refData, streamData);
  }
});

test("project_status answers while an apply holds the lock behind more waiting calls than workers", async () => {
  const project = generatedProject(48, 6000);
  const data = tempDir("lock-data");
  const lockServer = await startServer(data);
  try {
    await invoke(lockServer, "project_open", { path: project });
    const rescan = await invokeStream(lockServer, "files_rescan", { expected_project_root: project });
    const paths = rescan.at(-1).payload.projection.rows.map((r) => r.path);
    await invoke(lockServer, "files_set_included", { paths, included: true, expected_project_root: project });
    const review = (await invoke(lockServer, "files_list")).ok.projection.files_review_id;
    let applyDone = false;
    const applying = invokeStream(lockServer, "project_sync_apply", { files_review_id: review, expected_project_root: project })
      .then((lines) => { applyDone = true; return lines; });
    await new Promise((r) => setTimeout(r, 150));
    const waiting = Array.from({ length: 24 }, () => invoke(lockServer, "load_status"));
    await new Promise((r) => setTimeout(r, 50));
    const status = await invoke(lockServer, "project_status");
    const settings = await invoke(lockServer, "settings_get");
    assert.equal(applyDone, false, "the apply ended before the status answered; make the project larger");
    assert.equal(status.ok.project_path, project);
    assert.ok(settings.ok.settings);
    assert.equal((await applying).at(-1).payload.kind, "applied");
    for (const answer of await Promise.all(waiting)) assert.ok(answer.ok, JSON.stringify(answer));
  } finally {
    lockServer.stop();
    removeAll(project, data);
  }
});

test("a client gone mid-stream leaves the job and the server running", async () => {
  const project = generatedProject(16, 3000);
  const data = tempDir("gone-data");
  const goneServer = await startServer(data);
  try {
    await invoke(goneServer, "project_open", { path: project });
    const controller = new AbortController();
    const response = await post(goneServer, "/invoke/stream", { cmd: "files_rescan", args: { expected_project_root: project } },
      {}).catch(() => null);
    // Read one chunk, then drop the connection.
    const reader = response.body.getReader();
    await reader.read();
    await reader.cancel();
    controller.abort();
    // The rescan finishes on its own: a later files_list sees its published scan.
    let listed;
    for (let i = 0; i < 100; i += 1) {
      listed = await invoke(goneServer, "files_list");
      if (listed.ok?.projection?.rows?.length) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(listed.ok.projection.rows.length > 0);
    assert.equal((await invoke(goneServer, "project_status")).ok.project_path, project);
  } finally {
    goneServer.stop();
    removeAll(project, data);
  }
});

test("application_quit ends the process at once with status 0 and no answer", async () => {
  const data = tempDir("quit-data");
  const quitting = await startServer(data);
  try {
    const exited = new Promise((resolve) => quitting.child.once("exit", (code, signal) => resolve({ code, signal })));
    const answer = await post(quitting, "/invoke", { cmd: "application_quit" }).then(() => "answered", () => "no answer");
    assert.equal(answer, "no answer");
    assert.deepEqual(await exited, { code: 0, signal: null });
  } finally {
    removeAll(data);
  }
});
