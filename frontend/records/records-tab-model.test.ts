import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StatusInputs } from "./records-tab-model";
import {
  COLLAPSED_COLUMN_PX,
  RIGHT_COLUMN_LIMITS,
  applyEventLayerChoice,
  clampSize,
  createPreviewThrottle,
  eventLayerChoiceOf,
  keyboardResize,
  metricForStatistic,
  recordsTabStatus,
  scaleTopOptions,
  statisticChoiceOf,
  statisticOptions,
  viewHeaderTitle,
  workspaceColumns,
} from "./records-tab-model";
import { createRecordsViewStore } from "./records-view-store";

const base: StatusInputs = {
  databaseBusy: false,
  datasetQueriesEnabled: true,
  recordsDbState: "ready",
  recordsDbRecoveryReason: null,
  fileCount: 3,
  extent: { isError: false, error: null, data: { min_micros: 1, max_micros: 2 } },
};

describe("records tab status", () => {
  it.each([
    ["an apply runs", { databaseBusy: true }, "Updating Dataset", "The Data Explorer tab will refresh when the Dataset is updated."],
    ["the extent failed", { extent: { isError: true, error: new Error("boom"), data: undefined } }, "Dataset query failed", "boom"],
    ["the extent is loading", { extent: { isError: false, error: null, data: undefined } }, "Reading dataset…", undefined],
    ["files without DET rows", { extent: { isError: false, error: null, data: { min_micros: null, max_micros: null } } }, "No detection records", "The current Dataset contains no DET rows."],
    ["an empty Dataset", { fileCount: 0, extent: { isError: false, error: null, data: { min_micros: null, max_micros: 5 } } }, "No detection records", "Add receiver logs in File Manager to populate this view."],
    ["no project", { datasetQueriesEnabled: false, recordsDbState: "closed" }, "No project open", "Open a project folder to explore its Dataset."],
    ["repair with a reason", { datasetQueriesEnabled: false, recordsDbState: "recovery_required", recordsDbRecoveryReason: { code: "x", message: "Build receipt missing" } }, "Dataset database needs repair", "Build receipt missing"],
    ["repair without a reason", { datasetQueriesEnabled: false, recordsDbState: "recovery_required" }, "Dataset database needs repair", "Open File Manager and rebuild the Dataset database."],
    ["unconfirmed", { datasetQueriesEnabled: false, recordsDbState: "ready" }, "Dataset status needs refresh", "Corvantiline could not confirm the current Dataset state. Refresh or reopen the project before using Data Explorer."],
  ] as const)("%s", (_name, change, title, body) => {
    expect(recordsTabStatus({ ...base, ...change } as StatusInputs)).toEqual(body === undefined ? { title } : { title, body });
  });

  it("is ready with a known extent", () => {
    expect(recordsTabStatus(base)).toBeNull();
  });
});

describe("chart control rules", () => {
  it.each([
    ["charts", "points", "receiver_station", "detection_rate_per_hour", "Individual detections by receiver station"],
    ["charts", "heatmap", "transmitter_id", "detection_rate_per_hour", "Detection rate by transmitter id"],
    ["charts", "heatmap", "receiver_serial", "distinct_transmitter_id_count", "Unique transmitters detected by receiver serial"],
    ["charts", "heatmap", "transmitter_animal", "distinct_receiver_serial_count", "Unique receivers detecting animal"],
    ["map", "heatmap", "receiver_serial", "detection_rate_per_hour", "Map view"],
  ] as const)("view title %s/%s/%s/%s", (view, render, perspective, metric, title) => {
    expect(viewHeaderTitle(view, render, perspective, metric)).toBe(title);
  });

  it("grouping by transmitter ID with unique transmitters becomes unique receivers", () => {
    const store = createRecordsViewStore();
    store.getState().setMetric(metricForStatistic("distinct", "receiver_serial"));
    expect(store.getState().metric).toBe("distinct_transmitter_id_count");
    store.getState().setPerspective("transmitter_id");
    expect(statisticChoiceOf(store.getState().metric)).toBe("distinct");
    expect(store.getState().metric).toBe("distinct_receiver_serial_count");
    expect(statisticOptions("transmitter_id")[1].label).toBe("Unique receivers");
    expect(statisticOptions("receiver_station")[1].label).toBe("Unique transmitters");
  });

  it("labels scale tops in the locale's form with /h for rates", () => {
    expect(scaleTopOptions("receiver_serial", "detection_rate_per_hour").map((o) => o.label)).toEqual(["50/h", "100/h", "200/h", "500/h", "1,000/h"]);
    expect(scaleTopOptions("receiver_station", "distinct_transmitter_id_count").at(-1)?.label).toBe("200");
  });

  it("the event layer: muted mode survives a perspective that hides it", () => {
    const store = createRecordsViewStore();
    applyEventLayerChoice("muted", store.getState());
    expect(store.getState().eventLayerMode).toBe("focus");
    expect(eventLayerChoiceOf(store.getState().eventLayerMode, true)).toBe("muted");
    // receiver_station: the control shows the mode without muting, the store keeps "focus"
    expect(eventLayerChoiceOf(store.getState().eventLayerMode, false)).toBe("shown");
    applyEventLayerChoice("off", store.getState());
    expect(eventLayerChoiceOf(store.getState().eventLayerMode, false)).toBe("off");
    applyEventLayerChoice("shown", store.getState());
    expect(store.getState().eventLayerMode).toBe("on");
  });
});

describe("brush preview throttle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("previews every 10 ms are applied at most every 120 ms, the last when the gesture pauses", () => {
    const applied: (number | null)[] = [];
    const throttle = createPreviewThrottle((range) => applied.push(range?.startMicros ?? null), {
      now: () => Date.now(),
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    for (let i = 1; i <= 30; i += 1) {
      throttle.push({ startMicros: i, endMicros: 1_000_000 + i });
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(500);
    expect(applied[0]).toBe(1);
    expect(applied.at(-1)).toBe(30);
    expect(applied.length).toBeLessThanOrEqual(4);
    throttle.push({ startMicros: 30, endMicros: 1_000_030 });
    expect(applied.at(-1)).toBe(30);
    expect(applied.filter((v) => v === 30)).toHaveLength(1);
    throttle.push(null);
    expect(applied.at(-1)).toBeNull();
  });

  it.each([
    // The gesture before ended with none: the next one starts afresh.
    { name: "after a cleared preview", before: [{ at: 0, start: 1 }, { at: 50, start: null }], at: 60 },
    // An equal range is no application: the clock still counts from the first.
    { name: "counting from the last preview applied, not an equal one", before: [{ at: 0, start: 1 }, { at: 130, start: 1 }], at: 200 },
  ])("the next new range is applied at once $name", ({ before, at: next }) => {
    let now = 0;
    const applied: (number | null)[] = [];
    const throttle = createPreviewThrottle((range) => applied.push(range?.startMicros ?? null), {
      now: () => now,
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    for (const { at, start } of before) {
      now = at;
      throttle.push(start === null ? null : { startMicros: start, endMicros: 2_000_000 });
    }
    now = next;
    throttle.push({ startMicros: 7, endMicros: 2_000_000 });
    expect(applied.at(-1)).toBe(7);
  });

  it("none cancels a pending preview", () => {
    const applied: (number | null)[] = [];
    const throttle = createPreviewThrottle((range) => applied.push(range?.startMicros ?? null), {
      now: () => Date.now(),
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    throttle.push({ startMicros: 1, endMicros: 2_000_000 });
    throttle.push({ startMicros: 2, endMicros: 2_000_000 });
    throttle.push(null);
    vi.advanceTimersByTime(500);
    expect(applied).toEqual([1, null]);
  });
});

describe("workspace limits", () => {
  it("the right column dragged to 700 px stays at 560; collapsed it is 44 px", () => {
    expect(clampSize(700, RIGHT_COLUMN_LIMITS)).toBe(560);
    expect(workspaceColumns(false, true, { leftCollapsed: false, rightCollapsed: true })).toBe(`minmax(0, 1fr) ${COLLAPSED_COLUMN_PX}px`);
    expect(workspaceColumns(true, true, { leftCollapsed: false, rightCollapsed: false })).toBe(
      "var(--records-left-column) minmax(0, 1fr) var(--records-right-column)",
    );
  });

  it.each([
    ["ArrowLeft widens the right column", 360, "ArrowLeft", 376],
    ["ArrowRight narrows it", 360, "ArrowRight", 344],
    ["never past the limit", 556, "ArrowLeft", 560],
    ["other keys do nothing", 360, "ArrowUp", null],
  ])("%s", (_name, size, key, next) => {
    expect(keyboardResize(size, key, { grow: "ArrowLeft", shrink: "ArrowRight" }, RIGHT_COLUMN_LIMITS)).toBe(next);
  });
});
