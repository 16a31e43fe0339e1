import { describe, expect, it, vi } from "vitest";
import type { CampaignCue, MediaCampaignRequest } from "./campaign-request";
import { readMediaCampaignRequest } from "./campaign-request";
import type { RunnerDeps } from "./runner";
import { runMediaCampaign } from "./runner";

const cue = (cueIndex: number, action: string, scheduledOffsetMs: number, plannedDurationMs: number): CampaignCue => ({
  cueIndex,
  stepIndex: cueIndex + 10,
  action,
  step: { action, name: "Data Explorer" },
  scheduledOffsetMs,
  plannedDurationMs,
});

function request(overrides: Partial<MediaCampaignRequest["cuePlan"]> = {}, tolerance = 50): MediaCampaignRequest {
  return {
    schemaVersion: 1,
    runId: "run-1",
    expectedApp: { version: "0.8.7", bundleIdentifier: "com.corvantiline", platform: "macos" },
    projectPath: "/data/TB-example",
    initialState: { appSettings: {} },
    cuePlan: { setup: [], cues: [], visibleDurationMs: 3000, ...overrides },
    cueLatenessToleranceMs: tolerance,
    recipe: { id: "stations-overview", sha256: "a".repeat(64) },
  };
}

/** A clock that moves only when the runner sleeps or a step takes time; `stall` jumps over a moment once. */
function fakeDeps(options: { stall?: { at: number; to: number }; stepMs?: Record<string, number>; failStep?: string } = {}) {
  let time = 0;
  let stalled = false;
  const steps: string[] = [];
  const sleeps: number[] = [];
  const deps: RunnerDeps = {
    now: () => time,
    wallClock: () => new Date(Date.UTC(2026, 0, 1) + time),
    sleep: async (ms) => {
      sleeps.push(ms);
      time += ms;
      if (options.stall && !stalled && time >= options.stall.at) {
        stalled = true;
        time = options.stall.to;
      }
    },
    prepare: async () => {},
    runStep: async (step) => {
      steps.push(step.action);
      time += options.stepMs?.[step.action] ?? 0;
      if (step.action === options.failStep) throw new Error(`${step.action} failed`);
    },
    readWindow: async () => ({ innerSize: { width: 1440, height: 870 }, outerSize: { width: 1440, height: 900 }, position: { x: 0, y: 0 }, scaleFactor: 1 }),
  };
  return { deps, steps, sleeps, time: () => time };
}

describe("playing the cue plan", () => {
  it("rejects a cue that starts later than the tolerance, keeping its record", async () => {
    const fake = fakeDeps({ stall: { at: 1000, to: 1060 } });
    const result = await runMediaCampaign(request({ cues: [cue(0, "open-tab", 0, 500), cue(1, "open-tab", 1000, 500)] }), fake.deps);
    expect(result.status).toBe("rejected");
    expect(result.rejection).toEqual({ message: "Cue 1 (open-tab) started 60 ms late; tolerance is 50 ms" });
    expect(result.cues.map((record) => record.status)).toEqual(["passed", "rejected"]);
    expect(result.cues[1]).toMatchObject({ actualStartOffsetMs: 1060, startLatenessMs: 60, actualEndOffsetMs: null, endLatenessMs: null });
    expect(result.actualVisibleDurationMs).toBe(1060);
    expect(result.visibleStartedAtUtc).toBe("2026-01-01T00:00:00.000Z");
    expect(fake.steps).toEqual(["open-tab"]);
  });

  it("passes a cue exactly as late as the tolerance, and fails one that completes late", async () => {
    const onTime = await runMediaCampaign(request({ cues: [cue(0, "open-tab", 1000, 200)] }), fakeDeps({ stall: { at: 1000, to: 1050 } }).deps);
    expect(onTime.status).toBe("passed");
    expect(onTime.cues[0]).toMatchObject({ startLatenessMs: 50, endLatenessMs: 0, status: "passed" });

    const slow = await runMediaCampaign(request({ cues: [cue(4, "open-tab", 0, 200)] }), fakeDeps({ stepMs: { "open-tab": 275.04 } }).deps);
    expect(slow.rejection?.message).toBe("Cue 4 (open-tab) completed 75 ms late; tolerance is 50 ms");
    expect(slow.cues[0]).toMatchObject({ actualEndOffsetMs: 275, endLatenessMs: 75, status: "rejected" });
  });

  it("runs no step for a pause cue but waits for its planned end, sleeping in slices of at most 50 ms", async () => {
    const fake = fakeDeps();
    const result = await runMediaCampaign(request({ cues: [cue(0, "pause", 100, 400), cue(1, "open-tab", 500, 100)] }), fake.deps);
    expect(result.status).toBe("passed");
    expect(fake.steps).toEqual(["open-tab"]);
    expect(result.cues[0]).toMatchObject({ actualStartOffsetMs: 100, actualEndOffsetMs: 500, endLatenessMs: 0 });
    expect(Math.max(...fake.sleeps)).toBeLessThanOrEqual(50);
    expect(result).toMatchObject({
      schemaVersion: 1,
      resultKind: "corvantiline-media-campaign-result",
      runId: "run-1",
      recipeId: "stations-overview",
      recipeSha256: "a".repeat(64),
      plannedVisibleDurationMs: 3000,
      cueLatenessToleranceMs: 50,
      rejection: null,
      window: { innerSize: { width: 1440, height: 870 } },
    });
    expect(Object.keys(result)).toEqual([
      "schemaVersion", "resultKind", "runId", "recipeId", "recipeSha256", "startedAtUtc", "visibleStartedAtUtc", "finishedAtUtc",
      "status", "plannedVisibleDurationMs", "actualVisibleDurationMs", "cueLatenessToleranceMs", "window", "setup", "cues", "rejection",
    ]);
  });

  it("leaves no record for a failing setup step and never starts the cue clock", async () => {
    const fake = fakeDeps({ stepMs: { "open-tab": 12.34 }, failStep: "wait-for-text" });
    const setup = [
      { stepIndex: 0, action: "open-tab", step: { action: "open-tab", name: "Data Explorer" } },
      { stepIndex: 1, action: "wait-for-text", step: { action: "wait-for-text", text: "never" } },
    ];
    const result = await runMediaCampaign(request({ setup, cues: [cue(0, "open-tab", 0, 10)] }), fake.deps);
    expect(result.setup).toEqual([{ stepIndex: 0, action: "open-tab", durationMs: 12.3, status: "passed" }]);
    expect(result.cues).toEqual([]);
    expect(result).toMatchObject({ status: "rejected", visibleStartedAtUtc: null, actualVisibleDurationMs: null });
    expect(result.rejection).toEqual({ message: "wait-for-text failed" });
  });

  it("records a window that cannot be read, and a failing preparation, without failing itself", async () => {
    const fake = fakeDeps();
    fake.deps.prepare = async () => {
      throw new Error("Media campaign initialState.appSettings must be an object");
    };
    fake.deps.readWindow = async () => {
      throw new Error("plugin:window|inner_size: not available");
    };
    const result = await runMediaCampaign(request({ cues: [cue(0, "open-tab", 0, 10)] }), fake.deps);
    expect(result).toMatchObject({
      status: "rejected",
      rejection: { message: "Media campaign initialState.appSettings must be an object" },
      window: { error: "plugin:window|inner_size: not available" },
      cues: [],
    });
  });
});

describe("the page's check of a request", () => {
  const valid = () => JSON.parse(JSON.stringify(request({ setup: [{ stepIndex: 0, action: "pause", step: { action: "pause" } }], cues: [cue(0, "open-tab", 0, 10)] })));
  it.each([
    ["null", () => null, "Media campaign request must be an object"],
    ["an array", () => [], "Media campaign request must be an object"],
    ["a text", () => "request", "Media campaign request must be an object"],
    ["schema version 2", () => ({ ...valid(), schemaVersion: 2 }), "Unsupported media campaign request"],
    ["no run id", () => { const value = valid(); delete value.runId; return value; }, "Unsupported media campaign request"],
    ["an unlisted recipe", () => ({ ...valid(), recipe: { id: "Hero-Overview", sha256: "a".repeat(64) } }), "Media campaign recipe is not in the supported recipe allowlist"],
    ["a recipe id that is no text", () => ({ ...valid(), recipe: { id: 7 } }), "Media campaign recipe is not in the supported recipe allowlist"],
    ["an unknown setup action", () => { const value = valid(); value.cuePlan.setup[0].step.action = "dance"; return value; }, "Unsupported media campaign action: dance"],
    ["an unknown cue action", () => { const value = valid(); value.cuePlan.cues[0].action = "fly"; value.cuePlan.cues[0].step.action = "fly"; return value; }, "Unsupported media campaign action: fly"],
    ["schema version 2 and an unknown action", () => { const value = valid(); value.schemaVersion = 2; value.cuePlan.cues[0].action = "fly"; return value; }, "Unsupported media campaign request"],
  ])("refuses %s", (_case, make, message) => {
    expect(() => readMediaCampaignRequest(make())).toThrow(new Error(message));
  });

  it("answers a valid request unchanged, whatever its recipe digest", () => {
    const value = { ...valid(), recipe: { id: "stations-overview", sha256: "not checked here" } };
    expect(readMediaCampaignRequest(value)).toBe(value);
  });
});

describe("the bootstrap", () => {
  it("plays a run id once, sends its result, and only logs a refused request", async () => {
    const { bootstrapMediaCampaign } = await import("./media-campaign-bootstrap");
    const started = new Set<string>();
    const invoke = vi.fn(async (command: string) => (command === "media_campaign_context" ? { request: valid } : null));
    let valid: unknown = request();
    const runMediaCampaign = vi.fn(async () => ({ runId: "run-1", status: "passed" }));
    const loadRunner = async () => ({ readMediaCampaignRequest, playMediaCampaign: runMediaCampaign }) as unknown as typeof import("./campaign-page");
    const deps = { desktop: true, invoke, loadRunner, startedRunIds: started };
    await bootstrapMediaCampaign(() => true, deps);
    await bootstrapMediaCampaign(() => true, deps);
    expect(runMediaCampaign).toHaveBeenCalledOnce();
    expect(invoke.mock.calls.filter(([command]) => command === "media_campaign_finish")).toEqual([
      ["media_campaign_finish", { result: { runId: "run-1", status: "passed" } }],
    ]);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    valid = { ...request(), runId: "run-2", schemaVersion: 2 };
    await bootstrapMediaCampaign(() => true, deps);
    expect(error).toHaveBeenCalledWith("Media campaign failed", new Error("Unsupported media campaign request"));
    expect(invoke).toHaveBeenCalledTimes(4);
    error.mockRestore();

    const stopped = vi.fn(async () => ({}) as typeof import("./campaign-page"));
    await bootstrapMediaCampaign(() => false, { ...deps, invoke: vi.fn(async () => ({ request: request() })), loadRunner: stopped });
    expect(stopped).not.toHaveBeenCalled();
  });

  it("a result the shell refuses as too large is sent again as a small rejected one", async () => {
    const { bootstrapMediaCampaign } = await import("./media-campaign-bootstrap");
    const big = {
      runId: "run-big",
      status: "passed",
      setup: [{ stepIndex: 0 }],
      cues: Array.from({ length: 3 }, (_, cueIndex) => ({ cueIndex })),
      window: { error: "x".repeat(10) },
      rejection: null,
    };
    const finishes: unknown[] = [];
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      if (command === "media_campaign_context") return { request: { ...request(), runId: "run-big" } };
      finishes.push(args?.result);
      if (finishes.length === 1) throw new Error("media campaign result exceeds the 4 MiB limit");
      return null;
    });
    const loadRunner = async () => ({ readMediaCampaignRequest, playMediaCampaign: async () => big }) as unknown as typeof import("./campaign-page");
    await bootstrapMediaCampaign(() => true, { desktop: true, invoke, loadRunner, startedRunIds: new Set() });
    expect(finishes).toEqual([
      big,
      {
        runId: "run-big",
        status: "rejected",
        setup: [],
        cues: [],
        window: null,
        rejection: { message: "media campaign result exceeds the 4 MiB limit (1 setup records, 3 cue records)" },
      },
    ]);
  });

  it.each([
    ["an emoji the cut would split is left out whole", "a".repeat(1999) + "\u{1F41F}tail", "a".repeat(1999)],
    ["an emoji that fits is kept whole", "a".repeat(1998) + "\u{1F41F}tail", "a".repeat(1998) + "\u{1F41F}"],
    ["a text within the bound is kept", "short \u{1F41F}", "short \u{1F41F}"],
  ])("the fallback keeps the run's rejection cut between code points: %s", async (_label, own, kept) => {
    const { oversizedResult } = await import("./media-campaign-bootstrap");
    const fallback = oversizedResult({ setup: [], cues: [], window: null, rejection: { message: own } });
    const prefix = "media campaign result exceeds the 4 MiB limit (0 setup records, 0 cue records); the run's rejection began: ";
    expect(fallback.rejection.message).toBe(prefix + kept);
    // Sent as JSON, the text carries no escaped lone surrogate the back end's reader would refuse.
    expect(JSON.stringify(fallback)).not.toMatch(/\\ud[89a-f]/i);
  });
});
