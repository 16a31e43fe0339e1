// Hostile requests against browser mode, shared by the test (tests/shell/hostile_http.test.mjs) and
// the benchmark (bench/hostile/hostile_http.mjs): each case feeds one connection and checks what came
// back once the server answered and closed it, or once its ceiling passed.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { connect } from "node:net";
import { tokenLine } from "./support.mjs";

export const MiB = 1024 * 1024;

export function peakMemoryBytes(server) {
  const status = readFileSync(`/proc/${server.child.pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// Opens a connection, lets `feed` write to it until the first answer bytes arrive, and resolves with
// what came back once the server closes it or `ceilingMs` passes (then `closed` is false).
export function converse(server, feed, ceilingMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = connect({ host: "127.0.0.1", port: server.port });
    const chunks = [];
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString("latin1"), closed, ms: Date.now() - started });
    };
    const timer = setTimeout(() => finish(false), ceilingMs);
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("close", () => finish(true));
    socket.on("error", () => {});
    // A client stops sending once the server has answered, as HTTP clients do on an early final
    // answer; writing on would let the server's close reset the connection and drop the answer.
    socket.on("connect", () => feed(socket, () => done || chunks.length > 0));
  });
}

function drainedOrClosed(socket) {
  return new Promise((resolve) => {
    const done = () => {
      socket.off("drain", done);
      socket.off("close", done);
      resolve();
    };
    socket.on("drain", done);
    socket.on("close", done);
  });
}

// Writes the pieces (strings, or iterables of strings made as they are needed) with back-pressure;
// stops when the connection ends.
async function pour(socket, stopped, pieces) {
  for (const part of pieces) {
    for (const piece of typeof part === "string" ? [part] : part) {
      if (stopped() || socket.destroyed) return;
      if (!socket.write(piece)) await drainedOrClosed(socket);
    }
  }
}

function* repeat(count, piece) {
  for (let i = 0; i < count; i += 1) yield piece;
}

export const statuses = (text) => [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));

export function headOf(server, method, path, extra = "") {
  return `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nOrigin: ${server.origin}\r\n` +
    `${tokenLine(server)}\r\n${extra}`;
}

// The cases against `server`: label, the time ceiling, what is sent, and the check of the answer.
export function hostileRequests(server) {
  const head = (method, path, extra) => headOf(server, method, path, extra);
  const body = JSON.stringify({ cmd: "project_status" });
  // A chunked body of `mib` MiB with the token to `path`, whose bound is `boundMib` MiB: refused with 413.
  const chunkedPastBound = (path, mib, boundMib, ceilingMs) => ({
    label: `a chunked body of ${mib} MiB with the token (the ${boundMib} MiB bound of ${path})`,
    ceilingMs,
    feed: (s, stopped) => pour(s, stopped, [
      head("POST", path, "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"),
      repeat(mib * 4, `40000\r\n${"x".repeat(0x40000)}\r\n`),
      "0\r\n\r\n",
    ]),
    expect: (r) => assert.deepEqual(statuses(r.text), [413]),
  });
  return [
    {
      label: "1 GiB of header lines",
      ceilingMs: 10_000,
      feed: (s, stopped) => pour(s, stopped, [
        `GET / HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n`,
        repeat(16 * 1024, `X-Pad: ${"a".repeat(64 * 1024 - 10)}\r\n`),
      ]),
      expect: (r) => assert.deepEqual(statuses(r.text), [431]),
    },
    {
      label: "one request line of 1 MiB",
      ceilingMs: 10_000,
      feed: (s, stopped) => pour(s, stopped, [`GET /${"a".repeat(MiB)} HTTP/1.1\r\n\r\n`]),
      expect: (r) => assert.deepEqual(statuses(r.text), [431]),
    },
    {
      label: "a header line every second, never finished",
      ceilingMs: 20_000,
      feed: async (s, stopped) => {
        s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n`);
        while (!stopped()) {
          await new Promise((r) => setTimeout(r, 1000));
          if (!s.destroyed) s.write("X-Slow: 1\r\n");
        }
      },
      expect: (r) => assert.equal(r.closed, true),
    },
    {
      label: "a silent connection",
      ceilingMs: 20_000,
      feed: () => {},
      expect: (r) => assert.equal(r.closed, true),
    },
    chunkedPastBound("/invoke/stream", 64, 16, 20_000),
    chunkedPastBound("/invoke", 160, 128, 30_000),
    {
      label: "a chunked body without the token",
      ceilingMs: 10_000,
      feed: (s, stopped) => pour(s, stopped, [
        `POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nOrigin: ${server.origin}\r\nTransfer-Encoding: chunked\r\n\r\n`,
        repeat(64, `40000\r\n${"x".repeat(0x40000)}\r\n`),
      ]),
      expect: (r) => assert.deepEqual(statuses(r.text), [403]),
    },
    {
      label: "a negative Content-Length",
      ceilingMs: 10_000,
      feed: (s) => s.write(head("POST", "/invoke", "Content-Length: -5\r\n\r\n") + body),
      expect: (r) => assert.deepEqual(statuses(r.text), [400]),
    },
    {
      label: "two Content-Length headers that disagree",
      ceilingMs: 10_000,
      feed: (s) => s.write(head("POST", "/invoke", `Content-Length: ${body.length}\r\nContent-Length: 3\r\n\r\n`) + body),
      expect: (r) => assert.deepEqual(statuses(r.text), [400]),
    },
    {
      label: "two pipelined requests, the second asking to close",
      ceilingMs: 10_000,
      feed: (s) => s.write(
        head("POST", "/invoke", `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`) + body +
        head("POST", "/invoke", `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`) + body),
      expect: (r) => {
        assert.deepEqual(statuses(r.text), [200, 200]);
        assert.equal(r.closed, true);
      },
    },
  ];
}
