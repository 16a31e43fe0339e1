import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { anchorTimeAt, createTimeAxisWheel, pinchZoomLevel } from "./time-axis-wheel";
import type { TimeAxisWheelOptions, WheelLike } from "./time-axis-wheel";

const HOUR = 3_600_000_000;
const MINUTE = 60_000_000;

function chart(overrides: Partial<TimeAxisWheelOptions> = {}) {
  const calls: unknown[][] = [];
  const sessions: Record<string, unknown>[] = [];
  const options: TimeAxisWheelOptions = {
    containerLeft: () => 100,
    pageSize: 400,
    plotWidth: 600,
    leftMargin: 50,
    // 10 minutes per pixel.
    domainStartMicros: 0,
    domainEndMicros: 600 * 10 * MINUTE,
    panBinWidthMicros: HOUR,
    panSessionPayload: { surface: "diagnostics", input: "wheel" },
    onPanRange: (delta) => calls.push(["pan", delta]),
    onZoomRange: (direction, steps, anchor) => calls.push(["zoom", direction, steps, anchor]),
    onVerticalWheel: (dy) => calls.push(["vertical", dy]),
    onInteractionStart: () => calls.push(["start"]),
    ...overrides,
  };
  const wheel = createTimeAxisWheel(options, {
    setTimeout: (task, ms) => setTimeout(task, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    recordPanSession: (payload) => sessions.push(payload),
  });
  const prevented: boolean[] = [];
  const turn = (event: Partial<WheelLike>) =>
    wheel.handleWheel({
      deltaX: 0, deltaY: 0, deltaMode: 0, ctrlKey: false, clientX: 450,
      preventDefault: () => prevented.push(true),
      ...event,
    });
  const acts = () => calls.filter((c) => c[0] !== "start");
  return { wheel, calls, acts, sessions, turn, prevented, options };
}

describe("time-axis wheel", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("three Ctrl-wheels of -40 px give one zoom-in step around the pointer after the third, keeping 20 px", () => {
    const c = chart();
    c.turn({ ctrlKey: true, deltaY: -40, clientX: 450 });
    c.turn({ ctrlKey: true, deltaY: -40, clientX: 700 });
    expect(c.acts()).toEqual([]);
    c.turn({ ctrlKey: true, deltaY: -40, clientX: 700 });
    // The anchor is the first event's x: (450 - 150) / 600 of the domain.
    expect(c.acts()).toEqual([["zoom", "in", 1, 300 * 10 * MINUTE]]);
    c.turn({ ctrlKey: true, deltaY: -80 });
    expect(c.acts()).toHaveLength(2);
    // After 160 ms the burst ends and the 20 px kept are forgotten.
    c.turn({ ctrlKey: true, deltaY: -20 });
    vi.advanceTimersByTime(160);
    c.turn({ ctrlKey: true, deltaY: -80 });
    expect(c.acts()).toHaveLength(2);
    c.turn({ ctrlKey: true, deltaY: 250, deltaMode: 0 });
    expect(c.acts()[2]).toEqual(["zoom", "out", 1, expect.any(Number)]);
  });

  it("Ctrl-wheel in lines counts 16 px a line; several steps come at once", () => {
    const c = chart();
    c.turn({ ctrlKey: true, deltaY: -20, deltaMode: 1 });
    expect(c.acts()).toEqual([["zoom", "in", 3, 300 * 10 * MINUTE]]);
  });

  it("a diagonal (5, 4) px scroll does nothing until 6 px, then the lock holds until 120 ms of quiet", () => {
    const c = chart();
    c.turn({ deltaX: 5, deltaY: 4 });
    expect(c.acts()).toEqual([]);
    c.turn({ deltaX: 0, deltaY: 3 });
    // |y| = 7 reaches 6 first: vertical.
    expect(c.acts()).toEqual([["vertical", 3]]);
    vi.advanceTimersByTime(100);
    c.turn({ deltaX: 40, deltaY: 0 });
    expect(c.acts()).toEqual([["vertical", 3], ["vertical", 0]]);
    vi.advanceTimersByTime(120);
    c.turn({ deltaX: 7, deltaY: 0 });
    expect(c.acts()[2]).toEqual(["pan", HOUR]);
  });

  it.each([
    ["2 px (20 minutes) moves nothing", 1, [2], []],
    ["3 px (30 minutes) moves one hour later", 1, [1, 1, 1], [HOUR]],
    ["exactly half a bin earlier does not move yet", -1, [-3], []],
    ["just over half a bin earlier moves one hour earlier", -1, [-3, -0.1], [-HOUR]],
    ["9 px (90 minutes) move 2 h and keep -30 minutes; 1.5 px back then move 1 h earlier", 1, [9, -1.5], [2 * HOUR, -HOUR]],
  ])("horizontal pan, bin of 1 hour at 10 minutes a pixel: %s", (_name, side, deltas, pans) => {
    const c = chart();
    // 6 px fix the horizontal lock and pan exactly one bin, leaving nothing accumulated.
    c.turn({ deltaX: 6 * side, deltaY: 0 });
    expect(c.acts()).toEqual([["pan", side * HOUR]]);
    c.calls.length = 0;
    for (const dx of deltas) c.turn({ deltaX: dx, deltaY: 0 });
    expect(c.acts().map((call) => call[1])).toEqual(pans);
  });

  it("a pan session is recorded 300 ms after the last pan with its figures and the chart's payload", () => {
    const c = chart();
    c.turn({ deltaX: 6, deltaY: 0 });
    vi.advanceTimersByTime(100);
    c.turn({ deltaX: -12, deltaY: 0 });
    expect(c.acts()).toEqual([["pan", HOUR], ["pan", -2 * HOUR]]);
    vi.advanceTimersByTime(299);
    expect(c.sessions).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(c.sessions).toEqual([
      {
        surface: "diagnostics", input: "wheel", duration_ms: 400, commit_count: 2,
        total_abs_delta_micros: 3 * HOUR, max_abs_delta_micros: 2 * HOUR, last_delta_micros: -2 * HOUR,
      },
    ]);
  });

  it("a pan session that shifted nothing is recorded too, with no commits", () => {
    const c = chart({ panBinWidthMicros: 4 * HOUR });
    // 80 minutes (past the axis lock's 6 px): under half the four-hour bin.
    c.turn({ deltaX: 8, deltaY: 0 });
    vi.advanceTimersByTime(300);
    expect(c.acts()).toEqual([]);
    expect(c.sessions).toEqual([
      {
        surface: "diagnostics", input: "wheel", duration_ms: 300, commit_count: 0,
        total_abs_delta_micros: 0, max_abs_delta_micros: 0, last_delta_micros: 0,
      },
    ]);
  });

  it("a Ctrl-wheel closes an open pan session at once, and unmount closes one too", () => {
    const c = chart();
    c.turn({ deltaX: 6, deltaY: 0 });
    c.turn({ ctrlKey: true, deltaY: -10 });
    expect(c.sessions).toHaveLength(1);
    c.turn({ deltaX: 30, deltaY: 0 });
    c.wheel.dispose();
    expect(c.sessions).toHaveLength(2);
    vi.advanceTimersByTime(1000);
    expect(c.sessions).toHaveLength(2);
  });

  it("the default is kept for vertical scrolls only when the chart does not handle them", () => {
    const c = chart({ onVerticalWheel: undefined });
    c.turn({ deltaY: 10 });
    expect(c.prevented).toEqual([]);
    const d = chart();
    d.turn({ deltaY: 10 });
    expect(d.prevented).toEqual([true]);
    d.turn({ deltaX: 0, deltaY: 0 });
    expect(d.prevented).toEqual([true]);
  });

  it("pinches zoom by whole levels of 1.25 around the x where they began; Ctrl-wheels wait meanwhile", () => {
    const c = chart();
    c.wheel.gestureStart({ scale: 1, clientX: 150, preventDefault: () => {} });
    c.wheel.gestureChange({ scale: 1.2, clientX: 600, preventDefault: () => {} });
    c.wheel.gestureChange({ scale: 1.6, clientX: 600, preventDefault: () => {} });
    c.turn({ ctrlKey: true, deltaY: -400 });
    c.wheel.gestureChange({ scale: 0.7, clientX: 600, preventDefault: () => {} });
    c.wheel.gestureEnd();
    expect(c.acts()).toEqual([
      ["zoom", "in", 2, 0],
      ["zoom", "out", 3, 0],
    ]);
  });
});

describe("wheel arithmetic", () => {
  it.each([
    [1, 0], [1.24, 0], [1.26, 1], [1.6, 2], [0.79, -1], [0.6, -2], [0, 0], [-1, 0],
  ])("pinch scale %d is zoom level %d", (scale, level) => {
    expect(pinchZoomLevel(scale)).toBe(level);
  });

  it.each([
    ["inside the plot", 450, 3_000],
    ["left of the plot clamps to the start", 0, 0],
    ["right of the plot clamps to the end", 5_000, 6_000],
  ])("anchor time %s", (_name, x, expected) => {
    const options = chart({ domainStartMicros: 0, domainEndMicros: 6_000 }).options;
    expect(anchorTimeAt(x, options)).toBe(expected);
  });

  it("the anchor is the middle of the domain, rounded down, without a container or a width", () => {
    expect(anchorTimeAt(450, chart({ containerLeft: () => null, domainStartMicros: 0, domainEndMicros: 5 }).options)).toBe(2);
    expect(anchorTimeAt(450, chart({ plotWidth: 0, domainStartMicros: 1, domainEndMicros: 4 }).options)).toBe(2);
  });
});
