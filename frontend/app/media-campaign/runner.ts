// The media-campaign player: prepares a known starting state, runs the setup steps, then plays the
// cues on a clock that starts when the visible part begins, checking each cue's start and end against
// the lateness tolerance. It never fails: every error ends up in the result's status and rejection.
import type { CampaignCue, CampaignStep, MediaCampaignRequest } from "./campaign-request";

export { readMediaCampaignRequest } from "./campaign-request";

export interface WindowGeometry {
  innerSize: { width: number; height: number };
  outerSize: { width: number; height: number };
  position: { x: number; y: number };
  scaleFactor: number;
}

export interface SetupRecord {
  stepIndex: number;
  action: string;
  durationMs: number;
  status: "passed";
}

export interface CueRecord {
  cueIndex: number;
  stepIndex: number;
  action: string;
  scheduledOffsetMs: number;
  actualStartOffsetMs: number;
  startLatenessMs: number;
  plannedDurationMs: number;
  actualEndOffsetMs: number | null;
  endLatenessMs: number | null;
  status: "running" | "passed" | "rejected";
}

export interface MediaCampaignResult {
  schemaVersion: 1;
  resultKind: "corvantiline-media-campaign-result";
  runId: string;
  recipeId: string;
  recipeSha256: string;
  startedAtUtc: string;
  visibleStartedAtUtc: string | null;
  finishedAtUtc: string;
  status: "passed" | "rejected";
  plannedVisibleDurationMs: number;
  actualVisibleDurationMs: number | null;
  cueLatenessToleranceMs: number;
  window: WindowGeometry | { error: string } | null;
  setup: SetupRecord[];
  cues: CueRecord[];
  rejection: { message: string } | null;
}

export interface RunnerDeps {
  /** The page's monotonic clock, in milliseconds. */
  now: () => number;
  /** Wall-clock time for the ISO stamps. */
  wallClock: () => Date;
  sleep: (ms: number) => Promise<void>;
  /** Puts the page into the campaign's starting state. */
  prepare: (request: MediaCampaignRequest) => Promise<void>;
  runStep: (step: CampaignStep, baseProjectPath: string) => Promise<void>;
  readWindow: () => Promise<WindowGeometry | null>;
}

const SLEEP_SLICE_MS = 50;

export const roundTenth = (ms: number) => Math.round(ms * 10) / 10;

export function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  return String(error);
}

async function waitUntil(deps: RunnerDeps, target: number): Promise<void> {
  for (let now = deps.now(); now < target; now = deps.now()) {
    await deps.sleep(Math.min(SLEEP_SLICE_MS, target - now));
  }
}

function checkLateness(cue: CampaignCue, edge: "started" | "completed", lateness: number, tolerance: number): void {
  if (lateness > tolerance) {
    throw new Error(`Cue ${cue.cueIndex} (${cue.action}) ${edge} ${lateness} ms late; tolerance is ${tolerance} ms`);
  }
}

export async function runMediaCampaign(request: MediaCampaignRequest, deps: RunnerDeps): Promise<MediaCampaignResult> {
  const startedAtUtc = deps.wallClock().toISOString();
  const tolerance = request.cueLatenessToleranceMs;
  const setup: SetupRecord[] = [];
  const cues: CueRecord[] = [];
  let status: MediaCampaignResult["status"] = "rejected";
  let rejection: MediaCampaignResult["rejection"] = null;
  let visibleStartedAtUtc: string | null = null;
  let clockStart: number | null = null;

  try {
    await deps.prepare(request);
    for (const entry of request.cuePlan.setup) {
      const began = deps.now();
      await deps.runStep(entry.step, request.projectPath);
      setup.push({ stepIndex: entry.stepIndex, action: entry.action, durationMs: roundTenth(deps.now() - began), status: "passed" });
    }
    visibleStartedAtUtc = deps.wallClock().toISOString();
    clockStart = deps.now();
    const start = clockStart;
    for (const cue of request.cuePlan.cues) {
      await waitUntil(deps, start + cue.scheduledOffsetMs);
      const startOffset = roundTenth(deps.now() - start);
      const record: CueRecord = {
        cueIndex: cue.cueIndex,
        stepIndex: cue.stepIndex,
        action: cue.action,
        scheduledOffsetMs: cue.scheduledOffsetMs,
        actualStartOffsetMs: startOffset,
        startLatenessMs: roundTenth(startOffset - cue.scheduledOffsetMs),
        plannedDurationMs: cue.plannedDurationMs,
        actualEndOffsetMs: null,
        endLatenessMs: null,
        status: "running",
      };
      cues.push(record);
      checkLateness(cue, "started", record.startLatenessMs, tolerance);
      if (cue.action !== "pause") await deps.runStep(cue.step, request.projectPath);
      const plannedEnd = cue.scheduledOffsetMs + cue.plannedDurationMs;
      await waitUntil(deps, start + plannedEnd);
      record.actualEndOffsetMs = roundTenth(deps.now() - start);
      record.endLatenessMs = roundTenth(record.actualEndOffsetMs - plannedEnd);
      checkLateness(cue, "completed", record.endLatenessMs, tolerance);
      record.status = "passed";
    }
    status = "passed";
  } catch (error) {
    rejection = { message: errorMessage(error) };
    const last = cues.at(-1);
    if (last?.status === "running") last.status = "rejected";
  }

  let window: MediaCampaignResult["window"];
  try {
    window = await deps.readWindow();
  } catch (error) {
    window = { error: errorMessage(error) };
  }
  return {
    schemaVersion: 1,
    resultKind: "corvantiline-media-campaign-result",
    runId: request.runId,
    recipeId: request.recipe.id,
    recipeSha256: request.recipe.sha256,
    startedAtUtc,
    visibleStartedAtUtc,
    finishedAtUtc: deps.wallClock().toISOString(),
    status,
    plannedVisibleDurationMs: request.cuePlan.visibleDurationMs,
    actualVisibleDurationMs: clockStart === null ? null : roundTenth(deps.now() - clockStart),
    cueLatenessToleranceMs: tolerance,
    window,
    setup,
    cues,
    rejection,
  };
}
