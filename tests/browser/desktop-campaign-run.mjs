// One media-campaign run of the desktop program: the request written beside a fresh folder, the
// program started with --media-campaign, "result.json" awaited under a deadline, the program ended
// by its process id. Used by the end-to-end test and the campaign benchmark (inside xvfb-run).
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { buildDir, tempDir } from "./harness.mjs";

/**
 * `during(folder)` runs beside the program (for input the page cannot make itself); `onResult` runs
 * once the result exists, before the program is ended.
 */
export async function runDesktopCampaign(request, { deadlineMs = 180_000, onResult, during } = {}) {
  const folder = tempDir("campaign-run");
  const requestPath = join(folder, "request.json");
  writeFileSync(requestPath, JSON.stringify(request, null, 2));
  const started = Date.now();
  const child = spawn(join(buildDir, "bin", "corvantiline"), ["--media-campaign", requestPath], {
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, WEBKIT_DISABLE_DMABUF_RENDERER: "1" },
  });
  const resultPath = join(folder, "result.json");
  const beside = during ? during(folder).catch((error) => console.log(`input beside the run failed: ${error}`)) : null;
  try {
    while (!existsSync(resultPath)) {
      if (child.exitCode !== null) throw new Error(`corvantiline ended with status ${child.exitCode} before writing result.json`);
      if (Date.now() - started > deadlineMs) throw new Error(`no result.json within ${deadlineMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    // The shell writes the file in one go and flushes it; give a partial read one retry.
    let text = readFileSync(resultPath, "utf8");
    if (!text.endsWith("\n")) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      text = readFileSync(resultPath, "utf8");
    }
    const wallMs = Date.now() - started;
    if (onResult) await onResult();
    if (beside) await beside;
    return { result: JSON.parse(text), wallMs, folder };
  } finally {
    if (child.exitCode === null) {
      process.kill(child.pid, "SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    }
  }
}
