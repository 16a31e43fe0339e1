// The desktop program end to end in media-campaign mode under Xvfb: a TB-example project is built,
// the page plays its cue plan in the real window and the shell writes result.json; a second run
// whose cue waits for a text that never appears ends rejected with the time-out; a third waits for
// the legal dialog that synthetic X input opens from the native Help menu.
import { campaignRequest, cuesFrom, makeCampaignProject, metadataGridBuilt, stationsOverviewRequest } from "./campaign-project.mjs";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runDesktopCampaign } from "./desktop-campaign-run.mjs";
import { artifacts, assert, buildDir, tempDir, waitFor } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";
import { runXInput } from "../support/webdriver.mjs";

/** The display as it stands, kept as a test artifact (the window with its menu bar and the page). */
function keepScreenshot(name) {
  const dump = spawnSync("xwd", ["-root", "-silent"], { maxBuffer: 64 * 1024 * 1024 });
  if (dump.status !== 0) return;
  const { width, height, rgba } = decodeXwd(dump.stdout);
  writeFileSync(join(artifacts, name), encodePng(width, height, rgba));
}

const data = tempDir("campaign-core");
const project = makeCampaignProject(data);

{
  const request = stationsOverviewRequest(project);
  const { result } = await runDesktopCampaign(request, { onResult: () => keepScreenshot("desktop-campaign.png") });
  const played = result.cues.map((cue) => `${cue.cueIndex}:${cue.action}:${cue.status}`).join(" ");
  assert(result.status === "passed", `status ${result.status}: ${JSON.stringify(result.rejection)}; cues ${played}`);
  assert(result.runId === request.runId && result.recipeId === "stations-overview", "run id and recipe echoed");
  assert(result.recipeSha256 === request.recipe.sha256, "recipe digest echoed");
  assert(result.rejection === null, "no rejection");
  assert(result.setup.length === request.cuePlan.setup.length && result.setup.every((entry) => entry.status === "passed"), "setup records");
  assert(result.cues.length === request.cuePlan.cues.length && result.cues.every((cue) => cue.status === "passed"), "one passed record per cue");
  const inner = result.window?.innerSize;
  assert(inner?.width === 1440 && inner?.height === 870, `window ${JSON.stringify(result.window)}`);
  console.log(`ok   desktop campaign passed (${result.cues.length} cues${metadataGridBuilt ? ", metadata grid included" : ""})`);
}

{
  const request = campaignRequest(project, {
    setup: [],
    cues: cuesFrom([
      [{ action: "pause" }, 300],
      [{ action: "wait-for-text", text: "A text the page never shows", timeoutMs: 1000 }, 2000],
    ]),
    visibleDurationMs: 2300,
  });
  const { result } = await runDesktopCampaign(request);
  assert(result.status === "rejected", `status ${result.status}`);
  assert(result.rejection?.message === "Timed out waiting for Corvantiline UI after 1000 ms", `rejection ${JSON.stringify(result.rejection)}`);
  assert(result.cues.map((cue) => cue.status).join() === "passed,rejected", "the waiting cue is rejected");
  console.log("ok   desktop campaign times out waiting for the interface");
}

// The native Help menu: the page's "Legal Information…" item, chosen with the pointer and the keys,
// opens the legal dialog that the campaign's cue waits for.
const xInput = join(buildDir, "bin", "corv-x-input");
if (existsSync(xInput)) {
  const request = campaignRequest(project, {
    setup: [
      { stepIndex: 0, action: "wait-for-text", step: { action: "wait-for-text", text: "TB-example", timeoutMs: 60000 } },
      { stepIndex: 1, action: "wait-for-dialog", step: { action: "wait-for-dialog", name: "Legal information", timeoutMs: 60000 } },
    ],
    cues: cuesFrom([[{ action: "pause" }, 500]]),
    visibleDurationMs: 500,
  });
  const input = (...args) => runXInput(xInput, ...args);
  const { result } = await runDesktopCampaign(request, {
    during: async (folder) => {
      // The campaign opens its project once the page has started (and put its item into Help).
      const log = join(folder, "app-data", "logs", "operations", "current.jsonl");
      await waitFor(() => existsSync(log) && readFileSync(log, "utf8").includes('"operation":"command.project_open"'), "the campaign's project open", 60000);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      // File is the menu bar's first entry at the window's top-left; Help is four entries to the right.
      input("click", "16", "12");
      input("key", "Right", "Right", "Right", "Right", "Down");
      keepScreenshot("desktop-help-menu.png");
      input("key", "Return");
    },
    onResult: () => keepScreenshot("desktop-legal-dialog.png"),
  });
  assert(result.status === "passed", `the legal dialog from the Help menu: ${JSON.stringify(result.rejection)}`);
  console.log("ok   the native Help menu's Legal Information… item opens the legal dialog");
}
