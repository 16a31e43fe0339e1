// Cue timing of the desktop program in media-campaign mode (run inside xvfb-run by
// bench/run-campaign): RUNS runs of the stations-overview plan, then p50/p95 of the cues' start and
// end lateness and the runs' wall time. Printed, never judged; the baseline is the plan itself
// (lateness 0 ms) and the run's planned visible duration.
import { makeCampaignProject, stationsOverviewRequest } from "../../tests/browser/campaign-project.mjs";
import { runDesktopCampaign } from "../../tests/browser/desktop-campaign-run.mjs";
import { tempDir } from "../../tests/browser/harness.mjs";

const runs = Number(process.env.RUNS ?? 3);
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const line = (label, values) =>
  console.log(`${label.padEnd(22)} p50 ${percentile(values, 50).toFixed(1).padStart(8)} ms   p95 ${percentile(values, 95).toFixed(1).padStart(8)} ms   (n=${values.length})`);

const project = makeCampaignProject(tempDir("bench-campaign"));
const starts = [];
const ends = [];
const walls = [];
let planned = 0;
for (let run = 0; run < runs; run += 1) {
  const request = stationsOverviewRequest(project);
  planned = request.cuePlan.visibleDurationMs;
  const { result, wallMs } = await runDesktopCampaign(request);
  if (result.status !== "passed") console.log(`run ${run + 1}: ${result.status} (${result.rejection?.message})`);
  for (const cue of result.cues) {
    starts.push(cue.startLatenessMs);
    if (cue.endLatenessMs !== null) ends.push(cue.endLatenessMs);
  }
  walls.push(wallMs);
}
console.log(`media campaign, stations-overview plan (${planned} ms visible), ${runs} runs`);
line("cue start lateness", starts);
line("cue end lateness", ends);
line("run wall time", walls);
console.log("baseline: lateness 0 ms; wall time above the planned visible duration is start-up, setup and result writing");
