import { describe, expect, it } from "vitest";
import {
  bucketIndexAt,
  countTicks,
  draggedRange,
  navigationTargets,
  plotRectFor,
  scopeLabel,
  selectionRange,
  timeScale,
  verticalTop,
} from "./overview-geometry";
import { DAY_MICROS, HOUR_MICROS, SECOND_MICROS } from "./time-bins";
import { normalizeExtent } from "./timeline";

const T0 = Date.parse("2024-05-01T00:00:00Z") * 1000;

describe("overview count axis", () => {
  // 100 px of plot per unit of the scale's top, so every tick is far enough from the others.
  const yFor = (top: number) => (scaled: number) => 1000 - (scaled / top) * 1000;
  it.each([
    ["linear, largest 37: step 10 (5 is under a quarter)", "linear", 37, [0, 10, 20, 30]],
    ["linear, largest 4: step 1", "linear", 4, [0, 1, 2, 3, 4]],
    ["linear, largest 0 counts as 1", "linear", 0, [0, 1]],
    ["log, largest 500", "log", 500, [0, 1, 10, 100]],
  ] as const)("%s", (_name, scale, max, values) => {
    const ticks = countTicks(max, scale, yFor(verticalTop(max, scale)));
    expect(ticks.map((t) => t.value)).toEqual(values);
  });

  it("drops ticks closer than 11 px to one already kept", () => {
    const ticks = countTicks(37, "linear", (v) => 40 - v);
    expect(ticks.map((t) => t.value)).toEqual([0, 20]);
  });

  it("tops the scale at a nice value above the largest count", () => {
    expect(verticalTop(37, "linear")).toBe(40);
    expect(verticalTop(500, "log")).toBeCloseTo(4);
    expect(verticalTop(0, "linear")).toBe(1);
  });
});

describe("overview geometry", () => {
  it("keeps the plot inside the margins and at its minimum size", () => {
    expect(plotRectFor(800, 152)).toEqual({ left: 104, top: 18, width: 624, height: 100 });
    expect(plotRectFor(100, 40)).toMatchObject({ width: 50, height: 24 });
  });

  it("clamps the time scale at the domain's ends", () => {
    const scale = timeScale({ startMicros: 0, endMicros: 1000 }, { left: 10, top: 0, width: 100, height: 10 });
    expect([scale.x(-5), scale.x(500), scale.x(2000)]).toEqual([10, 60, 110]);
    expect(scale.time(0)).toBe(0);
  });

  it("finds the bucket under a time by binary search", () => {
    const buckets = [0, 10, 30].map((start_micros) => ({ start_micros, count: 1 }));
    expect([-1, 0, 9, 10, 19, 20, 35, 40].map((t) => bucketIndexAt(buckets, 10, t))).toEqual([-1, 0, 0, 1, 1, -1, 2, -1]);
  });

  it.each([
    ["all detected", "all_detected", [], "All detected"],
    ["criteria with ids", "criteria", ["A", "B", "C"], "Specific (3)"],
    ["criteria without ids", "criteria", [], "Empty scope"],
  ] as const)("scope label: %s", (_name, mode, ids, label) => {
    expect(scopeLabel(mode, { specificIds: [...ids] })).toBe(label);
  });
});

describe("navigation targets", () => {
  const first = T0 + 3 * HOUR_MICROS;
  const last = T0 + 10 * DAY_MICROS;
  const fit = normalizeExtent({ startMicros: first, endMicros: last });

  it("jumps keep the range's length and stay inside the extent", () => {
    const range = { startMicros: fit.startMicros + DAY_MICROS, endMicros: fit.startMicros + 2 * DAY_MICROS };
    const targets = navigationTargets(range, first, last);
    expect(targets.fit).toEqual(fit);
    expect(targets.jumpStart).toEqual({ startMicros: fit.startMicros, endMicros: fit.startMicros + DAY_MICROS });
    expect(targets.jumpEnd).toEqual({ startMicros: fit.endMicros - DAY_MICROS, endMicros: fit.endMicros });
  });

  it("a range as long as the extent jumps to the extent", () => {
    const targets = navigationTargets(fit, first, last);
    expect(targets.jumpEnd).toEqual(fit);
    expect(targets.jumpStart).toEqual(fit);
  });
});

describe("brush gestures", () => {
  const domain = normalizeExtent({ startMicros: T0, endMicros: T0 + 10 * DAY_MICROS });
  const anchor = { startMicros: domain.startMicros + 2 * DAY_MICROS, endMicros: domain.startMicros + 4 * DAY_MICROS };
  const perPixel = HOUR_MICROS;

  it("the left handle dragged past the right one stops a second before the range end", () => {
    const range = draggedRange("resize-left", anchor, 1000, perPixel, domain);
    expect(range.endMicros - range.startMicros).toBeGreaterThanOrEqual(SECOND_MICROS);
    expect(range.startMicros).toBeLessThan(anchor.endMicros);
    expect(range.endMicros).toBeGreaterThanOrEqual(anchor.endMicros);
  });

  it("the right handle cannot pass the domain's end", () => {
    const range = draggedRange("resize-right", anchor, 10_000, perPixel, domain);
    expect(range.endMicros).toBeLessThanOrEqual(domain.endMicros);
    expect(range.startMicros).toBeGreaterThanOrEqual(domain.startMicros);
  });

  it("moving the brush against the domain's end stops there in whole bins", () => {
    const range = draggedRange("move", anchor, 10_000, perPixel, domain);
    expect(range.endMicros).toBeLessThanOrEqual(domain.endMicros);
    expect(range.endMicros - range.startMicros).toBe(anchor.endMicros - anchor.startMicros);
    expect((range.startMicros - anchor.startMicros) % HOUR_MICROS).toBe(0);
    expect(domain.endMicros - range.endMicros).toBeLessThan(anchor.endMicros - anchor.startMicros);
  });

  it("a selection is ordered, at least a second long and inside the domain", () => {
    const from = domain.startMicros + 5 * DAY_MICROS;
    const range = selectionRange(from, from - DAY_MICROS, domain)!;
    expect(range.startMicros).toBeLessThanOrEqual(from - DAY_MICROS);
    expect(range.endMicros).toBeGreaterThanOrEqual(from);
    const tiny = selectionRange(from, from + 10, domain)!;
    expect(tiny.endMicros - tiny.startMicros).toBeGreaterThanOrEqual(SECOND_MICROS);
  });
});
