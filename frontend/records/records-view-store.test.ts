import { describe, expect, it } from "vitest";
import { createRecordsViewStore, effectiveHeatmapScaleTop, transmitterScopeArgument } from "./records-view-store";

const valid = { cursorMicros: 1_500_000, rangeStartMicros: 0, rangeEndMicros: 10_000_000, windowStartMicros: 1_000_000, windowEndMicros: 2_000_000 };

describe("RecordsViewStore", () => {
  it.each([
    ["a window of 999,999 µs", { ...valid, windowEndMicros: 1_999_999 }],
    ["a cursor outside the window", { ...valid, cursorMicros: 2_000_001 }],
    ["a window outside the range", { ...valid, windowStartMicros: -1 }],
    ["a value that is not finite", { ...valid, rangeEndMicros: Number.POSITIVE_INFINITY }],
  ])("replaceTimeline ignores %s", (_name, timeline) => {
    const store = createRecordsViewStore();
    store.getState().replaceTimeline(timeline);
    expect(store.getState().rangeStartMicros).toBeNull();
    store.getState().replaceTimeline(valid);
    expect(store.getState()).toMatchObject(valid);
  });

  it("the perspective rule changes a misfit distinct metric only", () => {
    const store = createRecordsViewStore();
    store.getState().setPerspective("transmitter_id");
    store.getState().setMetric("distinct_transmitter_id_count");
    store.getState().setPerspective("receiver_serial");
    expect(store.getState().metric).toBe("distinct_transmitter_id_count");
    store.getState().setPerspective("transmitter_station");
    expect(store.getState().metric).toBe("distinct_receiver_serial_count");
  });

  it("event layer switches, highlights and the point-mode boundary", () => {
    const s = createRecordsViewStore();
    s.getState().setEventLayerMode("focus");
    s.getState().setEventLayerVisible(true);
    expect(s.getState().eventLayerMode).toBe("focus");
    s.getState().setEventLayerMode("off");
    s.getState().setEventLayerMutedDetections(false);
    expect(s.getState().eventLayerMode).toBe("off");
    s.getState().toggleHighlightedEntity("transmitter_id", "B");
    s.getState().toggleHighlightedEntity("transmitter_id", "A");
    s.getState().toggleHighlightedEntity("transmitter_id", "C");
    s.getState().toggleHighlightedEntity("transmitter_id", "C");
    expect(s.getState().highlightedTransmitterIds).toEqual(["B", "A"]);
    s.getState().setPointModeBoundaryMicros(20 * 60_000_000);
    expect(s.getState().pointModeBoundaryMicros).toBe(600_000_000);
  });

  it.each([
    ["receiver_serial", "detection_rate_per_hour", 300, 200],
    ["receiver_station", "distinct_transmitter_id_count", 75, 75],
    ["receiver_serial", "distinct_transmitter_id_count", 75, 50],
    ["transmitter_id", "distinct_receiver_serial_count", Number.NaN, 1],
  ] as const)("%s %s: a stored top of %d is used as %d", (perspective, metric, stored, used) => {
    expect(effectiveHeatmapScaleTop(perspective, metric, stored)).toBe(used);
  });

  it("the transmitter scope argument", () => {
    expect(transmitterScopeArgument("all_detected", { specificIds: ["A"] })).toBe("all_detected");
    expect(transmitterScopeArgument("criteria", { specificIds: ["A"] })).toEqual({ criteria: { specific_ids: ["A"] } });
  });
});
