// A small WebDriver client for the desktop window's tests under Xvfb: a free loopback port for
// WebKitWebDriver, the JSON request helper that throws with the driver's own error value, and real X
// input through corv-x-input.
import { spawnSync } from "node:child_process";
import { createServer } from "node:net";

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/**
 * Sends one WebDriver command to the driver at `base()` (a function, so callers may learn the
 * address later); resolves to the answer's `value`. CORV_DEBUG prints each exchange.
 */
export function webDriverRequest(base) {
  return async function wd(method, path, body) {
    const response = await fetch(base() + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await response.json();
    if (process.env.CORV_DEBUG) console.error(method, path, JSON.stringify(json).slice(0, 200));
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
}

/** Starts the program `binary` with `args` in a new session of the driver `wd`; resolves to its id. */
export async function startWindowSession(wd, binary, args) {
  const created = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
  });
  return created.sessionId;
}

/** Runs the X input helper `tool` (corv-x-input) with `args`; throws with its error text when it fails. */
export function runXInput(tool, ...args) {
  const run = spawnSync(tool, args, { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`corv-x-input ${args.join(" ")}: ${run.stderr}`);
}
