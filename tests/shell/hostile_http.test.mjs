// Browser mode under hostile requests on the loopback address: oversized and endless headers, slow
// and silent connections, oversized chunked bodies, malformed lengths and pipelining. Each case is
// answered or closed within a generous time ceiling, the server's peak memory stays under a generous
// ceiling, and a legitimate request is answered afterwards. Exact figures: bench/run-hostile.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { MiB, converse, headOf, hostileRequests, peakMemoryBytes, statuses } from "./hostile_requests.mjs";
import { invoke, removeAll, startServer, tempDir } from "./support.mjs";

let server;
let dataDir;

before(async () => {
  dataDir = tempDir("hostile-data");
  server = await startServer(dataDir);
});

after(() => {
  server?.stop();
  removeAll(dataDir);
});

test("hostile requests are refused or closed in bounded time and memory, and the server keeps serving", async () => {
  for (const { label, ceilingMs, feed, expect } of hostileRequests(server)) {
    const result = await converse(server, feed, ceilingMs);
    expect(result);
    assert.ok(result.ms < ceilingMs, `${label}: ${result.ms} ms`);
    const answer = await invoke(server, "project_status");
    assert.ok(answer.ok, `${label}: the next request was not served`);
  }
  assert.ok(peakMemoryBytes(server) < 512 * MiB, `peak memory ${peakMemoryBytes(server)} bytes`);
});

// More silent or slow connections than the server keeps: the oldest that never had a request
// admitted give way, so a new client on a fresh connection is still answered at once.
test("600 silent and slow connections leave legitimate requests on fresh connections answered at once", async () => {
  const sockets = [];
  try {
    for (let i = 0; i < 600; i += 1) {
      const socket = connect({ host: "127.0.0.1", port: server.port });
      socket.on("error", () => {});
      if (i % 2 === 0) socket.on("connect", () => socket.write(`GET / HTTP/1.1\r\nX-Slow: ${i}\r\n`));
      sockets.push(socket);
    }
    await new Promise((r) => setTimeout(r, 500));
    const body = JSON.stringify({ cmd: "project_status" });
    const request = headOf(server, "POST", "/invoke",
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`) + body;
    for (let i = 0; i < 5; i += 1) {
      const result = await converse(server, (s) => s.write(request), 5_000);
      assert.deepEqual(statuses(result.text), [200], `fresh connection ${i}`);
    }
  } finally {
    for (const socket of sockets) socket.destroy();
  }
});

// Past the connection cap with every connection busy or kept alive after a valid call, a new call is
// answered 503 with a Retry-After instead of being closed unanswered; once connections end, calls
// are served again.
test("valid calls past the connection cap are answered 503 with a Retry-After", async () => {
  const body = JSON.stringify({ cmd: "project_status" });
  const request = headOf(server, "POST", "/invoke",
    `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`) + body;
  // One call on a kept-alive connection: the status line and headers of its answer.
  const call = () => new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port: server.port });
    let text = "";
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      text += chunk.toString("latin1");
      if (text.includes("\r\n\r\n")) resolve({ socket, head: text.slice(0, text.indexOf("\r\n\r\n")) });
    });
    socket.on("close", () => resolve({ socket, head: text }));
    socket.on("connect", () => socket.write(request));
  });
  const sockets = [];
  try {
    const heads = [];
    for (let i = 0; i < 540; i += 1) {
      const { socket, head } = await call();
      sockets.push(socket);
      heads.push(head);
    }
    const status = (head) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(head)?.[1] ?? 0);
    assert.deepEqual([...new Set(heads.map(status))].sort(), [200, 503], "every call is answered, 200 or 503");
    const served = heads.filter((head) => status(head) === 200).length;
    assert.ok(served <= 512, `${served} connections served at once`);
    for (const head of heads.filter((h) => status(h) === 503)) assert.match(head, /\r\nRetry-After: 1\r\n/i);
  } finally {
    for (const socket of sockets) socket.destroy();
  }
  await new Promise((r) => setTimeout(r, 300));
  const answer = await invoke(server, "project_status");
  assert.ok(answer.ok, "served again once the connections ended");
});
