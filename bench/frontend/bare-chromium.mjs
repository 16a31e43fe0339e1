// A Chromium driven through its DevTools protocol with only the Runtime and Input domains: no
// automation library, so the browser does not record network traffic for a debugger (Playwright
// always enables the Network domain, and with it Chromium keeps a copy of every response body; on a
// multi-megabyte answer that costs tens of milliseconds the user never pays). Needs a global
// WebSocket (Node 22, or Node 20 with --experimental-websocket).
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { tempDir } from "../../tests/browser/harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function launchBareChromium(url, { width = 1440, height = 870 } = {}) {
  if (typeof WebSocket !== "function") throw new Error("no global WebSocket: run node with --experimental-websocket");
  const profile = tempDir("bench-bare-chromium");
  const child = spawn(process.env.CORV_CHROMIUM ?? "/usr/bin/chromium",
    ["--headless=new", "--no-sandbox", "--no-first-run", "--remote-debugging-port=0", `--user-data-dir=${profile}`,
      `--window-size=${width},${height}`, url], { stdio: "ignore" });
  const portFile = join(profile, "DevToolsActivePort");
  for (let i = 0; i < 200 && !existsSync(portFile); i += 1) await sleep(50);
  if (!existsSync(portFile)) {
    child.kill("SIGKILL");
    throw new Error("Chromium did not open its debugging port");
  }
  const port = readFileSync(portFile, "utf8").split("\n")[0];
  let target;
  for (let i = 0; i < 100 && !target; i += 1) {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    target = targets.find((t) => t.type === "page" && t.url.startsWith(url));
    if (!target) await sleep(50);
  }
  if (!target) {
    child.kill("SIGKILL");
    throw new Error("no page target");
  }
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve);
    socket.addEventListener("error", reject);
  });
  let lastId = 0;
  const pending = new Map();
  socket.addEventListener("message", (message) => {
    const reply = JSON.parse(message.data);
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.error) waiting.reject(new Error(`${reply.error.message}`));
    else waiting.resolve(reply.result);
  });
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      pending.set(lastId, { resolve, reject });
      socket.send(JSON.stringify({ id: lastId, method, params }));
    });
  /** Evaluates `expression` in the page (awaiting a promise) and answers its value. */
  const evaluate = async (expression) => {
    const result = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) throw new Error(`page: ${result.exceptionDetails.exception?.description ?? result.exceptionDetails.text}`);
    return result.result.value;
  };
  /** Waits until `expression` is truthy in the page. */
  const waitFor = async (expression, what, timeoutMs = 30000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await evaluate(`Boolean(${expression})`)) return;
      if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
      await sleep(20);
    }
  };
  /** A left click at client coordinates, as the input pipeline delivers a real one. */
  const click = async (x, y) => {
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    await send("Input.dispatchMouseEvent", { type: "mousePressed", x, y, button: "left", clickCount: 1 });
    await send("Input.dispatchMouseEvent", { type: "mouseReleased", x, y, button: "left", clickCount: 1 });
  };
  const close = async () => {
    socket.close();
    child.kill("SIGKILL");
  };
  return { evaluate, waitFor, click, close };
}
