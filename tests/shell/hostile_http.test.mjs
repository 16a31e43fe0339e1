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
