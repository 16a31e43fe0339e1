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
    // The switches Playwright gives Chromium that keep a headless page running as a visible one.
    ["--headless=new", "--no-sandbox", "--no-first-run", "--remote-debugging-port=0", `--user-data-dir=${profile}`,
      "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding",
      "--disable-ipc-flooding-protection", "--hide-scrollbars",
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
  return { evaluate, waitFor, click, close, send };
}

/**
 * The few page calls a benchmark written for Playwright makes, on a bare Chromium: a function
 * evaluated with one argument (both sent as text: the function must not close over anything), a
 * script run before each document, reloads, elements found by test id or by a button's name, and the
 * mouse (moves, with steps, while a button is held). `url` is opened at launch; call `goto` once the
 * init scripts are added.
 */
export async function bareChromiumPage(url, { width = 1440, height = 870 } = {}) {
  const bare = await launchBareChromium(url, { width, height });
  // The viewport itself that size (the window's size counts the browser's own bars).
  await bare.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  const evaluate = (fn, arg) => bare.evaluate(typeof fn === "string" ? fn : `(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`);
  // A navigation replaces the document the page's calls run in: wait for the new one (the old one
  // carries a mark), asking again while the old context goes away.
  const navigated = async (start) => {
    await bare.evaluate("window.__leaving = true").catch(() => {});
    await start();
    const deadline = Date.now() + 120000;
    for (;;) {
      try {
        if (await bare.evaluate(`!window.__leaving && document.readyState !== "loading"`)) return;
      } catch {
        // the context went away mid-call
      }
      if (Date.now() > deadline) throw new Error("timed out: the new document");
      await sleep(20);
    }
  };
  const mouseAt = { x: 0, y: 0, buttons: 0 };
  const dispatch = (type, x, y) => bare.send("Input.dispatchMouseEvent", {
    type, x, y, button: type === "mouseMoved" && mouseAt.buttons === 0 ? "none" : "left", buttons: mouseAt.buttons, clickCount: type === "mouseMoved" ? 0 : 1,
  });
  const mouse = {
    async move(x, y, { steps = 1 } = {}) {
      const { x: fromX, y: fromY } = mouseAt;
      for (let k = 1; k <= steps; k += 1) {
        mouseAt.x = fromX + ((x - fromX) * k) / steps;
        mouseAt.y = fromY + ((y - fromY) * k) / steps;
        await dispatch("mouseMoved", mouseAt.x, mouseAt.y);
      }
    },
    async down() {
      mouseAt.buttons = 1;
      await dispatch("mousePressed", mouseAt.x, mouseAt.y);
    },
    async up() {
      mouseAt.buttons = 0;
      await dispatch("mouseReleased", mouseAt.x, mouseAt.y);
    },
  };
  const query = (selector) => `document.querySelector(${JSON.stringify(selector)})`;
  const located = (find, what) => ({
    first: () => located(find, what),
    waitFor: ({ timeout = 30000 } = {}) => bare.waitFor(find, what, timeout),
    boundingBox: () => evaluate(`(() => { const e = ${find}; if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; })()`),
    async click() {
      await bare.waitFor(find, what);
      const box = await located(find, what).boundingBox();
      await mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await mouse.down();
      await mouse.up();
    },
  });
  return {
    evaluate,
    mouse,
    async addInitScript(fn) {
      await bare.send("Page.enable");
      await bare.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${fn})()` });
    },
    goto: (address) => navigated(() => bare.send("Page.navigate", { url: address })),
    reload: () => navigated(() => bare.send("Page.reload", {})),
    waitForFunction: (fn, arg, { timeout = 30000 } = {}) => bare.waitFor(`(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`, "the page's condition", timeout),
    waitForTimeout: (ms) => sleep(ms),
    getByTestId: (id) => located(query(`[data-testid="${id}"]`), `the element ${id}`),
    getByRole: (role, { name }) => located(
      `[...document.querySelectorAll("button, [role=${role}]")].find((e) => (e.getAttribute("aria-label") ?? e.textContent.trim()) === ${JSON.stringify(name)})`,
      `the ${role} "${name}"`,
    ),
    close: () => bare.close(),
    /** A DevTools protocol call on the page (of the domains that record nothing). */
    send: bare.send,
  };
}
