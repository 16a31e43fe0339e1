// Geometry of the overview histogram and its brush: plot rectangle, scales, bars, count ticks, the
// ranges that brush gestures produce and the navigation toolbar's targets. No drawing, no React.
import type { OverviewScale, TransmitterIdScopeCriteria, TransmitterIdScopeMode } from "./records-view-store";
import type { Range } from "./timeline";
import { normalizeExtent, panDeltaFor, snapRangeInside } from "./timeline";
import { SECOND_MICROS } from "./time-bins";

export const OVERVIEW_MARGIN = { top: 18, bottom: 34, left: 104, right: 72 } as const;
export const OVERVIEW_MIN_WIDTH = 200;
export const OVERVIEW_MIN_HEIGHT = 80;
export const OVERVIEW_INITIAL_HEIGHT = 96;
const MIN_PLOT_WIDTH = 50;
const MIN_PLOT_HEIGHT = 24;

export const BRUSH = {
  handleWidth: 7,
  topBandHeight: 16,
  topBandGap: 16,
  bottomBandHeight: 7,
  clickPx: 4,
  minRangeMicros: SECOND_MICROS,
  labelCharPx: 6.2,
  labelLift: 9,
  color: "#eab308",
} as const;

export interface PlotRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The plot inside a measured panel; sizes below the minimums are raised to them. */
export interface Margin {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export function plotRectFor(
  width: number,
  height: number,
  margin: Margin = OVERVIEW_MARGIN,
  minimum: readonly [number, number] = [MIN_PLOT_WIDTH, MIN_PLOT_HEIGHT],
): PlotRect {
  return {
    left: margin.left,
    top: margin.top,
    width: Math.max(minimum[0], width - margin.left - margin.right),
    height: Math.max(minimum[1], height - margin.top - margin.bottom),
  };
}

export interface TimeScale {
  x: (micros: number) => number;
  time: (x: number) => number;
  microsPerPixel: number;
}

/** Maps the domain linearly onto the plot's width; values outside either side are clamped. */
export function timeScale(domain: Range, plot: PlotRect): TimeScale {
  const span = Math.max(1, domain.endMicros - domain.startMicros);
  const width = Math.max(1, plot.width);
  return {
    x: (micros) => plot.left + (Math.min(domain.endMicros, Math.max(domain.startMicros, micros)) - domain.startMicros) / span * width,
    time: (x) => domain.startMicros + (Math.min(width, Math.max(0, x - plot.left)) / width) * span,
    microsPerPixel: span / width,
  };
}

/** The tick increment d3 would use for about `count` ticks over [0, max]: 1, 2, 5 or 10 times a power of ten. */
function tickIncrement(max: number, count: number): number {
  const step = max / count;
  const power = 10 ** Math.floor(Math.log10(step));
  const error = step / power;
  const factor = error >= Math.sqrt(50) ? 10 : error >= Math.sqrt(10) ? 5 : error >= Math.SQRT2 ? 2 : 1;
  return factor * power;
}

/** A count on the vertical scale: itself on the linear scale, log10(c) + 1 on the log scale (0 stays 0). */
export function scaledCount(count: number, scale: OverviewScale): number {
  if (scale === "linear") return count;
  return count > 0 ? Math.log10(count) + 1 : 0;
}

/** The top of the vertical scale: the largest scaled count (at least 1) rounded up to a nice value. */
export function verticalTop(maxCount: number, scale: OverviewScale): number {
  const top = Math.max(1, scaledCount(Math.max(0, maxCount), scale));
  const increment = tickIncrement(top, 10);
  return Math.ceil(top / increment - 1e-9) * increment;
}

export interface CountTick {
  value: number;
  y: number;
}

/**
 * Linear: 0 and multiples of the smallest 1-2-5 step that is at least a quarter of the largest count,
 * each kept only 11 px or more from the ticks already kept. Log: 0, 1, 10, 100, … up to the largest count.
 */
export function countTicks(maxCount: number, scale: OverviewScale, y: (scaled: number) => number): CountTick[] {
  const largest = Math.max(1, maxCount);
  const values: number[] = [0];
  if (scale === "log") {
    for (let v = 1; v <= largest; v *= 10) values.push(v);
    return values.map((value) => ({ value, y: y(scaledCount(value, scale)) }));
  }
  const quarter = Math.max(1, largest / 4);
  let step = 10 ** Math.floor(Math.log10(quarter));
  step = [1, 2, 5, 10].map((f) => f * step).find((s) => s >= quarter) ?? step * 10;
  for (let v = step; v <= largest; v += step) values.push(v);
  const kept: CountTick[] = [];
  for (const value of values) {
    const at = y(value);
    if (kept.every((tick) => Math.abs(tick.y - at) >= 11)) kept.push({ value, y: at });
  }
  return kept;
}

export interface Bucket {
  start_micros: number;
  count: number;
}

export interface BarRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function barRects(
  buckets: readonly Bucket[],
  bucketWidth: number,
  x: (micros: number) => number,
  y: (scaled: number) => number,
  scale: OverviewScale,
): BarRect[] {
  const base = y(0);
  return buckets.map((bucket) => {
    const left = x(bucket.start_micros);
    const top = y(scaledCount(bucket.count, scale));
    return { x: left, y: top, width: Math.max(1, x(bucket.start_micros + bucketWidth) - left), height: Math.max(0, base - top) };
  });
}

/** The index of the bucket that holds the time (start to start plus width), or -1. Buckets are sorted by start. */
export function bucketIndexAt(buckets: readonly Bucket[], bucketWidth: number, micros: number): number {
  let lo = 0;
  let hi = buckets.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (buckets[mid].start_micros <= micros) lo = mid + 1;
    else hi = mid - 1;
  }
  return hi >= 0 && micros < buckets[hi].start_micros + bucketWidth ? hi : -1;
}

/** Fit, jump-to-start and jump-to-end ranges for the range's length inside the normalised extent. */
export function navigationTargets(range: Range, firstMicros: number, lastMicros: number) {
  const fit = normalizeExtent({ startMicros: firstMicros, endMicros: lastMicros });
  const length = range.endMicros - range.startMicros;
  return {
    fit,
    jumpStart: { startMicros: fit.startMicros, endMicros: Math.min(fit.endMicros, fit.startMicros + length) },
    jumpEnd: { startMicros: Math.max(fit.startMicros, fit.endMicros - length), endMicros: fit.endMicros },
  };
}

export function scopeLabel(mode: TransmitterIdScopeMode, criteria: TransmitterIdScopeCriteria): string {
  if (mode === "all_detected") return "All detected";
  const count = criteria.specificIds.length;
  return count > 0 ? `Specific (${count.toLocaleString()})` : "Empty scope";
}

export type BrushDragKind = "move" | "resize-left" | "resize-right";

/** The range a handle drag gives for a pointer movement of dx pixels from the anchor range. */
export function draggedRange(kind: BrushDragKind, anchor: Range, dxPx: number, microsPerPixel: number, domain: Range): Range {
  const delta = dxPx * microsPerPixel;
  if (kind === "move") {
    const shift = panDeltaFor(delta, anchor, domain);
    return { startMicros: anchor.startMicros + shift, endMicros: anchor.endMicros + shift };
  }
  let resized: Range;
  if (kind === "resize-left") {
    const start = Math.min(anchor.endMicros - BRUSH.minRangeMicros, Math.max(domain.startMicros, anchor.startMicros + Math.round(delta)));
    resized = { startMicros: start, endMicros: anchor.endMicros };
  } else {
    const end = Math.max(anchor.startMicros + BRUSH.minRangeMicros, Math.min(domain.endMicros, anchor.endMicros + Math.round(delta)));
    resized = { startMicros: anchor.startMicros, endMicros: end };
  }
  return snapRangeInside(resized, domain);
}

/** A new selection from the anchor time to the pointer's time: ordered, at least a second, snapped to bins; null when too short. */
export function selectionRange(anchorMicros: number, pointerMicros: number, domain: Range): Range | null {
  const start = Math.min(anchorMicros, pointerMicros);
  const end = Math.max(start + BRUSH.minRangeMicros, Math.max(anchorMicros, pointerMicros));
  const snapped = snapRangeInside({ startMicros: Math.round(start), endMicros: Math.round(end) }, domain);
  return snapped.endMicros - snapped.startMicros >= BRUSH.minRangeMicros ? snapped : null;
}

/** The duration label's centre and whether it fits inside the plot. */
export function durationLabelPlacement(text: string, range: Range, plot: PlotRect, x: (micros: number) => number) {
  const centre = (x(range.startMicros) + x(range.endMicros)) / 2;
  const half = (text.length * BRUSH.labelCharPx) / 2;
  return { x: centre, y: plot.top - BRUSH.labelLift, visible: centre - half >= plot.left && centre + half <= plot.left + plot.width };
}

export const formatCountTick = (value: number) => value.toLocaleString("en-US", { maximumFractionDigits: 0 });
