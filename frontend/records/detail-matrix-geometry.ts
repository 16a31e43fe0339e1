// Geometry of the detail matrix: margins, plot and body sizes, the time under a pointer, hit testing
// of bins and detections, drag and pan arithmetic, tooltip placement and row-label parts.
import type { DetectionMarker, DisplayRow, RowGroups } from "./detail-matrix-view-model";
import { jitterOffsetPx } from "./detail-matrix-view-model";
import type { Perspective } from "./records-view-store";

export const MATRIX_MARGIN_LEFT = 104;
export const MATRIX_MARGIN_RIGHT = 72;
export const AXIS_STRIP_HEIGHT = 34;
export const AXIS_BASELINE = 33;
export const ROW_HEIGHT = 16;
export const ROW_BAND_HEIGHT = 15;
export const ROW_BAND_OFFSET = 0.5;
export const MIN_MEASURED_WIDTH = 320;
export const MIN_MEASURED_HEIGHT = 160;
export const INITIAL_MEASURED_SIZE = { width: 800, height: 320 } as const;
export const MIN_PLOT_WIDTH = 80;
export const MIN_BODY_HEIGHT = 64;
export const MAX_BIN_WIDTH_PX = 16;
export const ROW_OVERSCAN = 20;
export const DRAG_THRESHOLD_PX = 4;
export const DETECTION_HIT_RADIUS_PX = 18;
export const MIN_DRAWN_RANGE_MICROS = 1_000_000;
/** Centre of a detection within its row, before the jitter. */
export const DETECTION_ROW_CENTER = 8;

export interface MatrixGeometry {
  plotWidth: number;
  bodyHeight: number;
  domainStartMicros: number;
  domainEndMicros: number;
}

export const plotWidthFor = (measuredWidth: number) =>
  Math.max(MIN_PLOT_WIDTH, measuredWidth - MATRIX_MARGIN_LEFT - MATRIX_MARGIN_RIGHT);
export const bodyHeightFor = (measuredHeight: number) => Math.max(MIN_BODY_HEIGHT, measuredHeight - AXIS_STRIP_HEIGHT);
export const measuredSize = (width: number, height: number) => ({
  width: Math.max(MIN_MEASURED_WIDTH, width),
  height: Math.max(MIN_MEASURED_HEIGHT, height),
});

/** The on-screen width of one bin, at least 1 px. */
export function cellWidthPx(binWidthMicros: number, geometry: MatrixGeometry): number {
  const span = geometry.domainEndMicros - geometry.domainStartMicros;
  return Math.max(1, span > 0 ? (binWidthMicros / span) * geometry.plotWidth : 1);
}

export function xScale(geometry: MatrixGeometry): (timeMicros: number) => number {
  const span = geometry.domainEndMicros - geometry.domainStartMicros;
  return (time) => ((time - geometry.domainStartMicros) / span) * geometry.plotWidth;
}

export function insidePlot(x: number, y: number, geometry: MatrixGeometry): boolean {
  return (
    x >= MATRIX_MARGIN_LEFT &&
    x <= MATRIX_MARGIN_LEFT + geometry.plotWidth &&
    y >= AXIS_STRIP_HEIGHT &&
    y <= AXIS_STRIP_HEIGHT + geometry.bodyHeight
  );
}

/** The time under x (relative to the matrix root), clamped to the domain. */
export function timeAtX(x: number, geometry: MatrixGeometry): number {
  const span = geometry.domainEndMicros - geometry.domainStartMicros;
  const offset = Math.min(Math.max(x - MATRIX_MARGIN_LEFT, 0), geometry.plotWidth);
  return geometry.domainStartMicros + (offset / geometry.plotWidth) * span;
}

export function rowAtY(y: number, scrollTop: number, rows: readonly DisplayRow[]): DisplayRow | undefined {
  const index = Math.floor((y - AXIS_STRIP_HEIGHT + scrollTop) / ROW_HEIGHT);
  return index >= 0 ? rows[index] : undefined;
}

export interface HoveredBin {
  perspective: Perspective;
  rowId: string;
  startMicros: number;
  endMicros: number;
}

export function hitBin(
  x: number,
  y: number,
  scrollTop: number,
  rows: readonly DisplayRow[],
  geometry: MatrixGeometry,
  bin: { originMicros: number; widthMicros: number },
  perspective: Perspective,
): HoveredBin | null {
  if (!(geometry.domainEndMicros > geometry.domainStartMicros) || !(bin.widthMicros > 0)) return null;
  if (!insidePlot(x, y, geometry)) return null;
  const row = rowAtY(y, scrollTop, rows);
  if (!row) return null;
  const time = timeAtX(x, geometry);
  const start = Math.floor((time - bin.originMicros) / bin.widthMicros) * bin.widthMicros + bin.originMicros;
  return { perspective, rowId: row.id, startMicros: start, endMicros: start + bin.widthMicros };
}

/** First index whose time is not earlier than `time` in a time-sorted list. */
function lowerBound(markers: readonly DetectionMarker[], time: number): number {
  let lo = 0;
  let hi = markers.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (markers[mid].timeMicros < time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function hitDetection(
  x: number,
  y: number,
  scrollTop: number,
  rows: readonly DisplayRow[],
  detectionsByRow: RowGroups<DetectionMarker>,
  geometry: MatrixGeometry,
): DetectionMarker | null {
  const span = geometry.domainEndMicros - geometry.domainStartMicros;
  if (!(span > 0) || !insidePlot(x, y, geometry)) return null;
  const row = rowAtY(y, scrollTop, rows);
  const markers = row ? detectionsByRow.get(row.sourceIndex) : undefined;
  if (!row || !markers || markers.length === 0) return null;
  const rowIndex = Math.floor((y - AXIS_STRIP_HEIGHT + scrollTop) / ROW_HEIGHT);
  const yInRow = y - AXIS_STRIP_HEIGHT + scrollTop - rowIndex * ROW_HEIGHT;
  const plotX = x - MATRIX_MARGIN_LEFT;
  const time = timeAtX(x, geometry);
  const tolerance = (DETECTION_HIT_RADIUS_PX / geometry.plotWidth) * span;
  const limit = DETECTION_HIT_RADIUS_PX * DETECTION_HIT_RADIUS_PX;
  let best: DetectionMarker | null = null;
  let bestDistance = Infinity;
  for (let i = lowerBound(markers, time - tolerance); i < markers.length; i += 1) {
    const marker = markers[i];
    if (marker.timeMicros > time + tolerance) break;
    const dx = ((marker.timeMicros - geometry.domainStartMicros) / span) * geometry.plotWidth - plotX;
    const dy = DETECTION_ROW_CENTER + jitterOffsetPx(marker.jitterUnit) - yInRow;
    const distance = dx * dx + dy * dy;
    if (distance <= limit && distance < bestDistance) {
      best = marker;
      bestDistance = distance;
    }
  }
  return best;
}

/** The range a drag drew, clamped to the domain; null when shorter than a second. */
export function drawnRange(anchorMicros: number, currentMicros: number, geometry: MatrixGeometry) {
  const start = Math.max(geometry.domainStartMicros, Math.min(anchorMicros, currentMicros));
  const end = Math.min(geometry.domainEndMicros, Math.max(anchorMicros, currentMicros));
  return end - start >= MIN_DRAWN_RANGE_MICROS ? { startMicros: start, endMicros: end } : null;
}

/** The shift of a Shift-drag of dx px: 0 for moves of 4 px or less. */
export function panShiftMicros(dx: number, geometry: MatrixGeometry): number {
  if (Math.abs(dx) <= DRAG_THRESHOLD_PX) return 0;
  const shift = -dx * ((geometry.domainEndMicros - geometry.domainStartMicros) / geometry.plotWidth);
  return Number.isFinite(shift) ? shift : 0;
}

export interface TooltipPlacement {
  offset: number;
  bottomFlipZone: number;
  minTop: number;
}
export const MATRIX_TOOLTIP_PLACEMENT: TooltipPlacement = { offset: 24, bottomFlipZone: 150, minTop: 8 };
export const MAP_TOOLTIP_PLACEMENT: TooltipPlacement = { offset: 12, bottomFlipZone: 160, minTop: 8 };

/**
 * Where a tooltip goes for a pointer at (x, y) in a container of the given size: right of the
 * pointer, or left of it in the right half; below it, or above it near the bottom.
 */
export function tooltipStyle(
  x: number,
  y: number,
  width: number,
  height: number,
  placement: TooltipPlacement,
): { left?: number; right?: number; top?: number; bottom?: number } {
  const horizontal = x > width / 2 ? { right: width - x + placement.offset } : { left: x + placement.offset };
  if (height - y <= placement.bottomFlipZone) {
    const bottom = Math.min(height - y + placement.offset, height - placement.minTop);
    return { ...horizontal, bottom };
  }
  return { ...horizontal, top: y + placement.offset };
}

/** A row label's muted prefix (up to and including the last "-") and the rest. */
export function rowLabelParts(id: string): { prefix: string; rest: string } {
  const cut = id.lastIndexOf("-");
  if (cut < 0 || cut === id.length - 1) return { prefix: "", rest: id };
  return { prefix: id.slice(0, cut + 1), rest: id.slice(cut + 1) };
}

/** Indexes of the rows to render for a scroll position: the visible ones and `ROW_OVERSCAN` each way. */
export function virtualRowRange(scrollTop: number, bodyHeight: number, rowCount: number) {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - ROW_OVERSCAN);
  const last = Math.min(rowCount, Math.ceil((scrollTop + bodyHeight) / ROW_HEIGHT) + ROW_OVERSCAN);
  return { first, last };
}
