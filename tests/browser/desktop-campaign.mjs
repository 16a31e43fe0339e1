// The desktop program end to end in media-campaign mode under Xvfb: a TB-example project is built,
// the page plays its cue plan in the real window and the shell writes result.json; a second run
// whose cue waits for a text that never appears ends rejected with the time-out.
import { campaignRequest, cuesFrom, makeCampaignProject, metadataGridBuilt, stationsOverviewRequest } from "./campaign-project.mjs";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { runDesktopCampaign } from "./desktop-campaign-run.mjs";
import { artifacts, assert, tempDir } from "./harness.mjs";
import { decodeXwd, encodePng } from "./png.mjs";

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
