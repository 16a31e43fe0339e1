// Timeline arithmetic: every new detail range, detection window and cursor of the Records tab.
// Ranges stay inside the Dataset's normalised extent, aligned to whole bins, at least a second long.
import type { Timeline } from "./records-view-store";
import type { TimeBin } from "./time-bins";
import {
  MINUTE_MICROS,
  SECOND_MICROS,
  SUB_DAY_LADDER,
  alignRangeToBin,
  chooseBinForPixelWidth,
  chooseBinForSpan,
  coarsestSubDayBin,
  fitRangeToBins,
  snapRangeToBin,
} from "./time-bins";

export interface Extent {
  startMicros: number;
  endMicros: number;
}
export interface Range {
  startMicros: number;
  endMicros: number;
}
export interface PixelBinConfig {
  widthPx: number;
  maxWidthPx: number;
}

const MIN_SPAN = SECOND_MICROS;
const ZOOM_FACTOR = 2;

export function defaultWindow(rangeStart: number, rangeEnd: number): Range {
  const span = rangeEnd - rangeStart;
  if (span <= 30 * MINUTE_MICROS) return { startMicros: rangeStart, endMicros: rangeEnd };
  const wanted = Math.min(30 * MINUTE_MICROS, Math.max(2 * MINUTE_MICROS, span * 0.01));
  let nearest = SUB_DAY_LADDER[0];
  for (const bin of SUB_DAY_LADDER) {
    if (Math.abs(bin.widthMicros - wanted) < Math.abs(nearest.widthMicros - wanted)) nearest = bin;
  }
  const length = Math.min(nearest.widthMicros, span);
  const middle = Math.floor((rangeStart + rangeEnd) / 2);
  const grid = coarsestSubDayBin(length, 32).widthMicros;
  let start = Math.round((middle - Math.floor(length / 2)) / grid) * grid;
  if (start < rangeStart) start = rangeStart;
  if (start + length > rangeEnd) start = Math.max(rangeStart, rangeEnd - length);
  return { startMicros: start, endMicros: start + length };
}

export function detailDisplayRange(start: number, end: number): Range & { bin: TimeBin } {
  if (!(end > start)) return { startMicros: start, endMicros: end, bin: SUB_DAY_LADDER[0] };
  const bin = coarsestSubDayBin(end - start, 64);
  return { ...alignRangeToBin(start, end, bin), bin };
}

export function normalizeExtent(extent: Extent): Range {
  const lo = Math.min(extent.startMicros, extent.endMicros);
  const hi = Math.max(extent.startMicros, extent.endMicros);
  const end = hi > lo ? hi + Math.max(1, Math.abs(hi) * 2 ** -52) : lo + MIN_SPAN;
  const fitted = fitRangeToBins(lo, end);
  return { startMicros: fitted.startMicros, endMicros: fitted.endMicros };
}

function timelineFor(range: Range, window: Range): Timeline {
  return {
    rangeStartMicros: range.startMicros,
    rangeEndMicros: range.endMicros,
    windowStartMicros: window.startMicros,
    windowEndMicros: window.endMicros,
    cursorMicros: Math.floor((window.startMicros + window.endMicros) / 2),
  };
}

export function timelineFromExtent(extent: Extent): Timeline {
  const range = normalizeExtent(extent);
  return timelineFor(range, defaultWindow(range.startMicros, range.endMicros));
}

export function timelineNeedsReset(timeline: Timeline | null | undefined, extent: Extent): boolean {
  if (!timeline) return true;
  if (timeline.rangeEndMicros - timeline.rangeStartMicros < MIN_SPAN) return true;
  const normalized = normalizeExtent(extent);
  return timeline.rangeStartMicros < normalized.startMicros || timeline.rangeEndMicros > normalized.endMicros;
}

function snapBin(span: number, pixels?: PixelBinConfig): TimeBin {
  return pixels ? chooseBinForPixelWidth(span, pixels.widthPx, pixels.maxWidthPx).bin : chooseBinForSpan(span).bin;
}

/** Snaps a range to bins and holds it inside the normalised extent by whole bins. */
export function snapRangeInside(range: Range, normalized: Range, pixels?: PixelBinConfig): Range {
  let snapped: Range;
  let step: number;
  if (pixels) {
    const bin = snapBin(range.endMicros - range.startMicros, pixels);
    snapped = snapRangeToBin(range.startMicros, range.endMicros, bin);
    step = bin.widthMicros;
  } else {
    const fitted = fitRangeToBins(range.startMicros, range.endMicros);
    snapped = { startMicros: fitted.startMicros, endMicros: fitted.endMicros };
    step = fitted.bin.widthMicros;
  }
  const length = snapped.endMicros - snapped.startMicros;
  if (!(length > 0) || length > normalized.endMicros - normalized.startMicros) return { ...normalized };
  if (snapped.startMicros < normalized.startMicros) {
    const shift = Math.ceil((normalized.startMicros - snapped.startMicros) / step) * step;
    snapped = { startMicros: snapped.startMicros + shift, endMicros: snapped.endMicros + shift };
  } else if (snapped.endMicros > normalized.endMicros) {
    const shift = Math.ceil((snapped.endMicros - normalized.endMicros) / step) * step;
    snapped = { startMicros: snapped.startMicros - shift, endMicros: snapped.endMicros - shift };
  }
  if (snapped.startMicros < normalized.startMicros || snapped.endMicros > normalized.endMicros) return { ...normalized };
  return snapped;
}

function rangeFromTimes(extent: Extent, a: number, b: number, pixels?: PixelBinConfig): Range | null {
  if (!Number.isFinite(a) || !Number.isFinite(b)) return null;
  const normalized = normalizeExtent(extent);
  const clamp = (t: number) => Math.round(Math.min(normalized.endMicros, Math.max(normalized.startMicros, t)));
  const start = clamp(Math.min(a, b));
  const end = clamp(Math.max(a, b));
  if (end - start < MIN_SPAN) return null;
  const snapped = snapRangeInside({ startMicros: start, endMicros: end }, normalized, pixels);
  return snapped.endMicros - snapped.startMicros < MIN_SPAN ? null : snapped;
}

/** The old window cut to the range when at least a second of it is left, else the range's default window. */
function windowInside(range: Range, timeline: Timeline | null, fallbackToWhole = false): Range {
  if (timeline) {
    const start = Math.max(range.startMicros, timeline.windowStartMicros);
    const end = Math.min(range.endMicros, timeline.windowEndMicros);
    if (end - start >= MIN_SPAN) return { startMicros: start, endMicros: end };
  }
  return fallbackToWhole ? { ...range } : defaultWindow(range.startMicros, range.endMicros);
}

const sameRange = (a: Range, b: Range) => a.startMicros === b.startMicros && a.endMicros === b.endMicros;

export function setTimelineRange(
  timeline: Timeline | null,
  extent: Extent,
  a: number,
  b: number,
  pixels?: PixelBinConfig,
): Timeline | null {
  if (a === extent.startMicros && b === extent.endMicros) return timelineFromExtent(extent);
  const range = rangeFromTimes(extent, a, b, pixels);
  if (!range) return null;
  if (sameRange(range, normalizeExtent(extent))) return timelineFromExtent(extent);
  return timelineFor(range, windowInside(range, timeline));
}

export function rangeWithFullWindow(extent: Extent, a: number, b: number, pixels?: PixelBinConfig): Timeline | null {
  const range = rangeFromTimes(extent, a, b, pixels);
  return range ? timelineFor(range, range) : null;
}

export function reclampTimeline(timeline: Timeline | null, range: Range | null): Timeline | null {
  if (!timeline || !range) return timeline;
  return timelineFor(range, windowInside(range, timeline));
}

function zoomStep(range: Range, anchor: number, normalized: Range, direction: "in" | "out"): Range | null {
  const length = range.endMicros - range.startMicros;
  const extentLength = normalized.endMicros - normalized.startMicros;
  if (!(length > 0) || !(extentLength > 0)) return null;
  if (direction === "out" && sameRange(range, normalized)) return null;
  const next = direction === "in" ? Math.max(MIN_SPAN, length / ZOOM_FACTOR) : length * ZOOM_FACTOR;
  if (direction === "in" && next >= length) return null;
  if (next >= extentLength) return { ...normalized };
  const fraction = Math.min(1, Math.max(0, (anchor - range.startMicros) / length));
  let start = anchor - next * fraction;
  if (start < normalized.startMicros) start = normalized.startMicros;
  if (start + next > normalized.endMicros) start = normalized.endMicros - next;
  let startMicros = Math.round(start);
  let endMicros = Math.round(start + next);
  if (endMicros - startMicros < MIN_SPAN) {
    endMicros = startMicros + MIN_SPAN;
    if (endMicros > normalized.endMicros) {
      endMicros = normalized.endMicros;
      startMicros = endMicros - MIN_SPAN;
    }
  }
  return { startMicros, endMicros };
}

export function zoomTimeline(
  timeline: Timeline | null,
  extent: Extent,
  direction: "in" | "out",
  steps: number,
  anchor: number,
  pixels?: PixelBinConfig,
): Timeline | null {
  if (!timeline || !Number.isFinite(anchor) || !(steps > 0)) return null;
  const normalized = normalizeExtent(extent);
  const old = { startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros };
  let range: Range = old;
  for (let i = 0; i < steps; i += 1) {
    const next = zoomStep(range, anchor, normalized, direction);
    if (!next) break;
    range = next;
  }
  range = snapRangeInside(range, normalized, pixels);
  if (sameRange(range, old)) return null;
  return timelineFor(range, windowInside(range, timeline, true));
}

export function panDeltaFor(delta: number, range: Range, normalized: Range, pixels?: PixelBinConfig): number {
  const step = snapBin(range.endMicros - range.startMicros, pixels).widthMicros;
  let snapped = Math.round(delta / step) * step;
  const low = normalized.startMicros - range.startMicros;
  const high = normalized.endMicros - range.endMicros;
  if (snapped < low) snapped = Math.ceil(low / step) * step;
  if (snapped > high) snapped = Math.floor(high / step) * step;
  return snapped;
}

export function panTimeline(timeline: Timeline | null, extent: Extent, delta: number, pixels?: PixelBinConfig) {
  if (!timeline || !Number.isFinite(delta)) return null;
  const range = { startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros };
  const shift = panDeltaFor(delta, range, normalizeExtent(extent), pixels);
  if (shift === 0) return null;
  const moved = { startMicros: range.startMicros + shift, endMicros: range.endMicros + shift };
  const windowLength = timeline.windowEndMicros - timeline.windowStartMicros;
  let windowStart = timeline.windowStartMicros + shift;
  windowStart = Math.min(Math.max(windowStart, moved.startMicros), moved.endMicros - windowLength);
  return timelineFor(moved, { startMicros: windowStart, endMicros: windowStart + windowLength });
}

export interface QueryWindow extends Range {
  visibleSpan: number;
  fraction: number;
  refreshFraction: number;
  grid: number;
}

function padding(span: number, fraction: number, grid: number): number {
  const raw = span * fraction;
  return grid > 0 ? Math.ceil(raw / grid) * grid : raw;
}

/** The visible range padded on both sides; kept while the view stays well inside it. */
export function nextQueryWindow(
  previous: QueryWindow | null,
  visibleStart: number,
  visibleEnd: number,
  fraction = 0.5,
  grid = 0,
  refreshFraction = 0.25,
): QueryWindow {
  const span = visibleEnd - visibleStart;
  if (
    previous &&
    previous.visibleSpan === span &&
    previous.fraction === fraction &&
    previous.refreshFraction === refreshFraction &&
    previous.grid === grid
  ) {
    const spare = padding(span, refreshFraction, grid);
    if (visibleStart - previous.startMicros >= spare && previous.endMicros - visibleEnd >= spare) return previous;
  }
  const pad = span > 0 && fraction > 0 ? padding(span, fraction, grid) : 0;
  return {
    startMicros: Math.floor(visibleStart - pad),
    endMicros: Math.ceil(visibleEnd + pad),
    visibleSpan: span,
    fraction,
    refreshFraction,
    grid,
  };
}
