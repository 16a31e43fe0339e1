// The desktop window driven through WebKitWebDriver, offering the page calls the explorer benchmark
// makes on a bare Chromium (bare-chromium.mjs): evaluate, a script run before each document, reloads,
// elements by test id or a button's name, and the mouse (moves with steps while a button is held),
// all through the real window's input path. Run inside an X display (xvfb-run).
//
// The script run before each document reaches the page through the shell's automation seam
// (CORVANTILINE_AUTOMATION_SCRIPT, read only with --automation), so it runs before the page bridge
// is set up, as a browser driver's init script does.
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, startWindowSession, webDriverRequest } from "../../tests/support/webdriver.mjs";
import { buildDir, tempDir, waitFor } from "../../tests/browser/harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Opens the window on `dataDir` (it reopens the project of the history), runs each of `initScripts`
 * (functions, sent as text) before the page's own scripts, and sizes the window so that the page's
 * viewport is `width` by `height` when the display allows. `env` is added to the program's
 * environment (WebKit's own switches, for instance).
 */
export async function webkitWindowPage(dataDir, { width = 1440, height = 870, initScripts = [], env = {} } = {}) {
  const scriptFile = join(tempDir("bench-window-script"), "init.js");
  writeFileSync(scriptFile, initScripts.map((fn) => `(${fn})();`).join("\n"));
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    stdio: "ignore",
    // WebKit's renderer is the program's own choice unless the environment names one.
    env: { ...process.env, ...env, CORVANTILINE_AUTOMATION_SCRIPT: scriptFile },
  });
  const wd = webDriverRequest(() => `http://127.0.0.1:${port}`);
  let session = null;
  const close = async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver.kill("SIGTERM");
  };
  try {
    await waitFor(() => fetch(`http://127.0.0.1:${port}/status`).then(() => true, () => false), "WebKitWebDriver listens", 20000);
    session = await startWindowSession(wd, join(buildDir, "bin", "corvantiline"), ["--automation", "--data-dir", dataDir]);
  } catch (error) {
    await close();
    throw error;
  }
  await wd("POST", `/session/${session}/timeouts`, { script: 180000 });

  // Runs an expression or a function of one argument (both sent as text) in the page, awaiting a promise.
  const evaluate = async (fn, arg) => {
    const expression = typeof fn === "string" ? fn : `(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`;
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${expression})).then((value) => done({ value: value === undefined ? null : value }),
        (error) => done({ error: String(error && error.stack ? error.stack : error) }));`;
    const answer = await wd("POST", `/session/${session}/execute/async`, { script, args: [] });
    if (answer?.error) throw new Error(`page: ${answer.error}`);
    return answer?.value;
  };
  const waitUntil = async (expression, what, timeoutMs = 30000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await evaluate(`Boolean(${expression})`).catch(() => false)) return;
      if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
      await sleep(20);
    }
  };
  // A reload replaces the document: wait for the new one (the old one carries a mark).
  const navigated = async (start) => {
    await evaluate("window.__leaving = true").catch(() => {});
    await start();
    await waitUntil(`!window.__leaving && document.readyState !== "loading"`, "the new document", 120000);
  };
  await waitUntil(`document.readyState !== "loading" && document.body`, "the page", 60000);

  // The page's viewport the size asked for: the window's frame and menu bar are what the two differ by.
  const viewport = await evaluate("({ width: window.innerWidth, height: window.innerHeight })");
  const rect = await wd("GET", `/session/${session}/window/rect`);
  await wd("POST", `/session/${session}/window/rect`, { width: rect.width + width - viewport.width, height: rect.height + height - viewport.height });
  await waitUntil(`window.innerWidth === ${width} && window.innerHeight === ${height}`, `a ${width} x ${height} viewport`, 10000)
    .catch(() => {});

  const mouseAt = { x: 0, y: 0 };
  const pointer = (actions) => wd("POST", `/session/${session}/actions`, {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
  });
  const moveTo = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) });
  const mouse = {
    async move(x, y, { steps = 1 } = {}) {
      const { x: fromX, y: fromY } = mouseAt;
      const moves = [];
      for (let k = 1; k <= steps; k += 1) moves.push(moveTo(fromX + ((x - fromX) * k) / steps, fromY + ((y - fromY) * k) / steps));
      mouseAt.x = x;
      mouseAt.y = y;
      await pointer(moves);
    },
    down: () => pointer([{ type: "pointerDown", button: 0 }]),
    up: () => pointer([{ type: "pointerUp", button: 0 }]),
  };
  const query = (selector) => `document.querySelector(${JSON.stringify(selector)})`;
  const located = (find, what) => ({
    first: () => located(find, what),
    waitFor: ({ timeout = 30000 } = {}) => waitUntil(find, what, timeout),
    boundingBox: () => evaluate(`(() => { const e = ${find}; if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; })()`),
    async click() {
      await waitUntil(find, what);
      const box = await located(find, what).boundingBox();
      await mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await mouse.down();
      await mouse.up();
    },
  });
  // The web process that draws the page (WebKitWebProcess, a child of the program WebKitWebDriver
  // started): where a sampling profile of the page's threads is taken.
  const childrenOf = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const webProcess = () => {
    const seen = [...childrenOf(driver.pid)];
    for (let i = 0; i < seen.length; i += 1) {
      const name = (() => { try { return readFileSync(`/proc/${seen[i]}/comm`, "utf8").trim(); } catch { return ""; } })();
      if (name.startsWith("WebKitWebProces")) return seen[i];
      seen.push(...childrenOf(seen[i]));
    }
    return null;
  };
  return {
    evaluate,
    mouse,
    // The init scripts are given at launch (they must be in place before the first document).
    addInitScript: async () => {
      throw new Error("the window's init scripts are given to webkitWindowPage");
    },
    // The window opens its own page; going elsewhere is refused by its navigation policy.
    goto: () => waitUntil(`document.readyState !== "loading"`, "the page", 60000),
    reload: () => navigated(() => evaluate("setTimeout(() => location.reload(), 0)")),
    waitForFunction: (fn, arg, { timeout = 30000 } = {}) => waitUntil(`(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`, "the page's condition", timeout),
    waitForTimeout: (ms) => sleep(ms),
    getByTestId: (id) => located(query(`[data-testid="${id}"]`), `the element ${id}`),
    getByRole: (role, { name }) => located(
      `[...document.querySelectorAll("button, [role=${role}]")].find((e) => (e.getAttribute("aria-label") ?? e.textContent.trim()) === ${JSON.stringify(name)})`,
      `the ${role} "${name}"`,
    ),
    webProcess,
    close,
  };
}
