// Browser mode under the hostile requests of tests/shell/hostile_requests.mjs: per case the time until
// the server answered and closed (or the ceiling), the answer's status lines, and the server's peak
// resident memory afterwards; then the time of a legitimate call while 600 silent or slow connections
// stay open. Printed, never judged. Run through bench/run-hostile.

import { connect } from "node:net";
import { MiB, converse, hostileRequests, peakMemoryBytes } from "../../tests/shell/hostile_requests.mjs";
import { invoke, removeAll, startServer, tempDir } from "../../tests/shell/support.mjs";

const dataDir = tempDir("bench-hostile");
const server = await startServer(dataDir);
try {
  console.log(`${"case".padEnd(52)} ${"ms".padStart(7)} ${"peak MiB".padStart(9)}  statuses`);
  for (const { label, ceilingMs, feed } of hostileRequests(server)) {
    const result = await converse(server, feed, ceilingMs);
    const statuses = [...result.text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => m[1]).join(",");
    const peak = (peakMemoryBytes(server) / MiB).toFixed(1);
    console.log(`${label.padEnd(52)} ${String(result.ms).padStart(7)} ${peak.padStart(9)}  ${statuses || "-"}${result.closed ? " closed" : " open at ceiling"}`);
  }
  const sockets = Array.from({ length: 600 }, (_, i) => {
    const socket = connect({ host: "127.0.0.1", port: server.port });
    socket.on("error", () => {});
    if (i % 2 === 0) socket.on("connect", () => socket.write("GET / HTTP/1.1\r\nX-Slow: 1\r\n"));
    return socket;
  });
  await new Promise((r) => setTimeout(r, 500));
  const times = [];
  for (let i = 0; i < 20; i += 1) {
    const started = performance.now();
    await invoke(server, "project_status");
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  console.log(`project_status beside 600 silent or slow connections: p50 ${times[10].toFixed(1)} ms, p95 ${times[18].toFixed(1)} ms`);
  for (const socket of sockets) socket.destroy();
  console.log("before (cpp-httplib 0.11.4, thread per connection): 1 GiB of headers 2.45 GB resident and no answer; "
    + "a 768 MiB chunked body 936 MB; 300 silent connections blocked clients for about 60 s");
} finally {
  server.stop();
  removeAll(dataDir);
}
