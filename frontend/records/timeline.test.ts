import { describe, expect, it } from "vitest";
import { isValidTimeline } from "./records-view-store";
import { DAY_MICROS, HOUR_MICROS, MINUTE_MICROS, SECOND_MICROS } from "./time-bins";
import {
  defaultWindow, nextQueryWindow, normalizeExtent, panTimeline, setTimelineRange, timelineFromExtent,
  timelineNeedsReset, zoomTimeline,
} from "./timeline";

const T0 = Date.parse("2024-05-01T00:00:00Z") * 1000;
const tenDays = { startMicros: T0 + 3 * HOUR_MICROS, endMicros: T0 + 10 * DAY_MICROS };

describe("timeline arithmetic", () => {
  it("the first timeline of a 10-day extent: the normalised extent and a 30-minute window in the middle", () => {
    const timeline = timelineFromExtent(tenDays);
    const normalized = normalizeExtent(tenDays);
    expect([timeline.rangeStartMicros, timeline.rangeEndMicros]).toEqual([normalized.startMicros, normalized.endMicros]);
    expect(normalized.endMicros).toBeGreaterThan(tenDays.endMicros);
    expect(timeline.windowEndMicros - timeline.windowStartMicros).toBe(30 * MINUTE_MICROS);
    expect(timeline.windowStartMicros % (30 * SECOND_MICROS)).toBe(0);
    const middle = Math.floor((timeline.rangeStartMicros + timeline.rangeEndMicros) / 2);
    expect(Math.abs(timeline.windowStartMicros + 15 * MINUTE_MICROS - middle)).toBeLessThanOrEqual(30 * SECOND_MICROS);
    expect(isValidTimeline(timeline)).toBe(true);
    expect(timelineNeedsReset(timeline, tenDays)).toBe(false);
  });

  it.each([
    ["a 1-hour range gets a 2-minute window", HOUR_MICROS, 2 * MINUTE_MICROS],
    ["a 20-minute range is its own window", 20 * MINUTE_MICROS, 20 * MINUTE_MICROS],
  ])("%s", (_name, span, length) => {
    const window = defaultWindow(T0, T0 + span);
    expect(window.endMicros - window.startMicros).toBe(length);
    expect(window.startMicros).toBeGreaterThanOrEqual(T0);
  });

  it("a single detection still makes a one-second extent", () => {
    const normalized = normalizeExtent({ startMicros: T0, endMicros: T0 });
    expect(normalized.endMicros - normalized.startMicros).toBeGreaterThanOrEqual(SECOND_MICROS);
    expect(normalized.startMicros).toBeLessThanOrEqual(T0);
  });

  it("brushing exactly the extent gives the first timeline again; half a second changes nothing", () => {
    const first = timelineFromExtent(tenDays);
    expect(setTimelineRange(first, tenDays, tenDays.startMicros, tenDays.endMicros)).toEqual(first);
    expect(setTimelineRange(first, tenDays, T0 + DAY_MICROS, T0 + DAY_MICROS + SECOND_MICROS / 2)).toBeNull();
  });

  it("a brushed range is bin-aligned, inside the extent, and keeps the window when it still fits", () => {
    const first = timelineFromExtent(tenDays);
    const next = setTimelineRange(first, tenDays, first.windowStartMicros - HOUR_MICROS, first.windowEndMicros + HOUR_MICROS)!;
    expect(isValidTimeline(next)).toBe(true);
    expect([next.windowStartMicros, next.windowEndMicros]).toEqual([first.windowStartMicros, first.windowEndMicros]);
  });

  it("zooming out three steps from a fifth of the extent stops at the extent", () => {
    const first = timelineFromExtent(tenDays);
    const normalized = normalizeExtent(tenDays);
    const fifth = (normalized.endMicros - normalized.startMicros) / 5;
    const narrow = setTimelineRange(first, tenDays, normalized.startMicros + fifth, normalized.startMicros + 2 * fifth)!;
    const out = zoomTimeline(narrow, tenDays, "out", 3, narrow.cursorMicros)!;
    expect([out.rangeStartMicros, out.rangeEndMicros]).toEqual([normalized.startMicros, normalized.endMicros]);
    expect(zoomTimeline(out, tenDays, "out", 1, out.cursorMicros)).toBeNull();
  });

  it("zooming in shortens the range; a 1-second range does not zoom in further", () => {
    const first = timelineFromExtent(tenDays);
    const zoomed = zoomTimeline(first, tenDays, "in", 1, first.cursorMicros)!;
    expect(zoomed.rangeEndMicros - zoomed.rangeStartMicros).toBeLessThan(first.rangeEndMicros - first.rangeStartMicros);
    const start = T0 + DAY_MICROS;
    const tiny = { cursorMicros: start, rangeStartMicros: start, rangeEndMicros: start + SECOND_MICROS, windowStartMicros: start, windowEndMicros: start + SECOND_MICROS };
    expect(zoomTimeline(tiny, tenDays, "in", 1, start)).toBeNull();
  });

  it("panning moves by whole bins and stops at the extent", () => {
    const first = timelineFromExtent(tenDays);
    const hourly = setTimelineRange(first, tenDays, T0 + DAY_MICROS, T0 + DAY_MICROS + 16 * HOUR_MICROS + 40 * MINUTE_MICROS)!;
    const binWidth = 5 * MINUTE_MICROS;
    const panned = panTimeline(hourly, tenDays, 7 * MINUTE_MICROS)!;
    expect(panned.rangeStartMicros - hourly.rangeStartMicros).toBe(binWidth);
    expect(panned.windowEndMicros - panned.windowStartMicros).toBe(hourly.windowEndMicros - hourly.windowStartMicros);
    const far = panTimeline(hourly, tenDays, 100 * DAY_MICROS)!;
    expect(far.rangeEndMicros).toBeLessThanOrEqual(normalizeExtent(tenDays).endMicros);
    expect(panTimeline(far, tenDays, DAY_MICROS)).toBeNull();
    expect(panTimeline(hourly, tenDays, MINUTE_MICROS)).toBeNull();
  });

  it("the query window is kept for small pans and remade for larger ones or a new span", () => {
    const span = 100;
    const first = nextQueryWindow(null, 1000, 1000 + span);
    expect([first.startMicros, first.endMicros]).toEqual([950, 1150]);
    expect(nextQueryWindow(first, 1010, 1010 + span)).toBe(first);
    expect(nextQueryWindow(first, 1030, 1030 + span)).not.toBe(first);
    expect(nextQueryWindow(first, 1000, 1000 + 2 * span)).not.toBe(first);
  });

  it.each([
    ["half a span each side, rounded outward", [1000.5, 1100.5, 0.5, 0], [950, 1151]],
    ["padding rounded up to the grid", [1000, 1100, 0.5, 30], [940, 1160]],
    ["an empty visible range is itself", [1000, 1000, 0.5, 0], [1000, 1000]],
    ["a fraction of 0 gives the visible range", [1000.2, 1100.7, 0, 0], [1000, 1101]],
  ])("a new query window: %s", (_name, [start, end, fraction, grid], expected) => {
    const window = nextQueryWindow(null, start, end, fraction, grid);
    expect([window.startMicros, window.endMicros]).toEqual(expected);
  });

  it.each([
    ["a pan leaving exactly a quarter span spare keeps it", 1025, true],
    ["a pan of a quarter span and one more leaves too little", 1026, false],
    ["panning back by a quarter span keeps it", 975, true],
    ["panning back further remakes it", 974, false],
  ])("the query window: %s", (_name, start, kept) => {
    const first = nextQueryWindow(null, 1000, 1100);
    expect(nextQueryWindow(first, start, start + 100) === first).toBe(kept);
  });

  it("a change of fraction, grid or refresh fraction remakes the window", () => {
    const first = nextQueryWindow(null, 1000, 1100);
    expect(nextQueryWindow(first, 1000, 1100, 0.25)).not.toBe(first);
    expect(nextQueryWindow(first, 1000, 1100, 0.5, 10)).not.toBe(first);
    expect(nextQueryWindow(first, 1000, 1100, 0.5, 0, 0.1)).not.toBe(first);
  });
});
