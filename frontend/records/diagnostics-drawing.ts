// Canvas drawing of the diagnostics curves (minimum/maximum lines, then the series with their marks),
// and the SVG of its axes. The canvas covers the plot only and is scaled for the device pixel ratio.
import type { SeriesColumns } from "./diagnostics-decimation";
import { decimateSeries, rowsReaching } from "./diagnostics-decimation";
import type { DiagnosticQuantity } from "./diagnostics-model";
import { DIAGNOSTICS_MARGIN, DISC_MARK_LIMIT, formatDiagnosticValue, roundTicks } from "./diagnostics-model";
import type { PlotRect } from "./overview-geometry";
import type { Attributes } from "./svg-drawing";
import { clearGroup, setAttributes, svgElement, svgText, timeGridLines, updateLines } from "./svg-drawing";

export interface AxisSeries {
  key: string;
  domain: [number, number];
  color: string;
  showRange: boolean;
}

/** One axis's curves: its value column and, when its range is shown, the minimum and maximum columns. */
export interface CurveSeries extends AxisSeries {
  columns: SeriesColumns;
  minColumns: SeriesColumns | null;
  maxColumns: SeriesColumns | null;
}

export interface CurvesScene {
  width: number;
  height: number;
  dpr: number;
  /** The time at the plot's left edge and the plot's width in time (its x domain). */
  domainStartMicros: number;
  domainEndMicros: number;
  left: CurveSeries | null;
  right: CurveSeries | null;
}

/**
 * A stretch of a picture's device-pixel columns, from `fromPx` up to before `toPx`: drawn on a canvas
 * of its own width, its pixels are those of the same columns of the whole picture (see
 * drawDiagnosticsCurves). Its ends lie on the bands the lines are stroked in (STROKE_BAND_PX).
 */
export interface PictureSlice {
  fromPx: number;
  toPx: number;
}

/** The backing store's size in device pixels for a plot of `width` x `height` CSS pixels. */
export function backingSize(width: number, height: number, dpr: number): [number, number] {
  return [Math.max(1, Math.round(width * dpr)), Math.max(1, Math.round(height * dpr))];
}

/** Sizes the canvas backing store for the device pixel ratio; true when it changed. */
export function sizeCanvas(canvas: HTMLCanvasElement, width: number, height: number, dpr: number): boolean {
  const [w, h] = backingSize(width, height, dpr);
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  if (canvas.width === w && canvas.height === h) return false;
  canvas.width = w;
  canvas.height = h;
  return true;
}

/** A canvas's 2D context on the page or in a worker. */
export type Context2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

const yFor = (domain: [number, number], height: number) => (value: number) =>
  height - ((value - domain[0]) / (domain[1] - domain[0] || 1)) * height;

/**
 * How far beyond its ends a point of a curve still marks the pixels: a 1.5-pixel line's miter joins
 * (the canvas's limit of 10 line widths halved) reach 7.5 CSS pixels, a disc 2.
 */
export const CURVE_REACH_PX = 8;
/**
 * Lines are stroked in bands of this many device-pixel columns, each clipped to its band and
 * holding only the points that reach into it. The rasteriser's cost grows faster than the edges of one
 * fill that cross each pixel row, and a line through a few samples per pixel column crosses every row
 * thousands of times: in bands its stroke costs about a third. Each pixel is drawn by one band, from the
 * same segments and joins as one stroke would; only the anti-aliasing of edges where the line overlaps
 * itself may differ by a few levels.
 */
export const STROKE_BAND_PX = 32;

/** A curve's points in CSS pixels, in row order; a NaN x where the line breaks. */
export interface CurvePoints {
  xs: Float64Array;
  ys: Float64Array;
}

/** The points of the decimated samples (see decimateSeries: -1 is a break). */
export function curvePoints(columns: SeriesColumns, samples: Int32Array, x: (t: number) => number, y: (v: number) => number): CurvePoints {
  const xs = new Float64Array(samples.length);
  const ys = new Float64Array(samples.length);
  for (let k = 0; k < samples.length; k += 1) {
    const i = samples[k];
    xs[k] = i < 0 ? NaN : x(columns.times[i]);
    ys[k] = i < 0 ? NaN : y(columns.values[i]);
  }
  return { xs, ys };
}

/**
 * Per band of `band` pixels from 0 to `width`, the first and the last point (inclusive, in pairs) of
 * the stretch of the line that can mark it: every point within `reach` of the band and one more at
 * each side, so the segments that cross into it are whole (a band no segment reaches may get one that
 * passes by it, or a single point). `xs` ascend, with NaN between runs; without points each stretch is
 * empty (last < first).
 */
export function bandStretches(xs: Float64Array, width: number, band: number, reach: number): Int32Array {
  const count = Math.max(0, Math.ceil(width / band));
  const out = new Int32Array(2 * count);
  const n = xs.length;
  let first = 0;
  let last = 0;
  for (let b = 0; b < count; b += 1) {
    const lo = b * band - reach;
    const hi = Math.min(width, (b + 1) * band) + reach;
    while (first < n && !(xs[first] >= lo)) first += 1;
    if (last < first) last = first;
    while (last < n && !(xs[last] > hi)) last += 1;
    // One point back (into the band's left) and the point past it (its right), when there are such.
    const from = Math.max(0, first - 1);
    const to = Math.min(n - 1, last);
    out[2 * b] = from;
    out[2 * b + 1] = n === 0 ? -1 : to;
  }
  return out;
}

/**
 * Draws in bands of STROKE_BAND_PX device pixels across the plot, each clipped to its band (within the
 * plot's own clip): `draw` gets the stretch of points (first and last index) that reaches into the band
 * and strokes it.
 */
function inBands(ctx: Context2D, xs: Float64Array, width: number, height: number, dpr: number, reach: number, slice: PictureSlice | null, draw: (from: number, to: number) => void) {
  const band = STROKE_BAND_PX / dpr;
  const stretches = bandStretches(xs, width, band, reach);
  const first = slice ? Math.floor(slice.fromPx / STROKE_BAND_PX) : 0;
  const last = slice ? Math.ceil(slice.toPx / STROKE_BAND_PX) : stretches.length / 2;
  for (let b = 2 * first; b < Math.min(stretches.length, 2 * last); b += 2) {
    const from = stretches[b];
    const to = stretches[b + 1];
    if (to < from) continue;
    ctx.save();
    ctx.beginPath();
    ctx.rect((b / 2) * band, 0, band, height);
    ctx.clip();
    ctx.beginPath();
    draw(from, to);
    ctx.restore();
  }
}

/** The line through the points, lifted at each break. */
function strokeCurve(ctx: Context2D, { xs, ys }: CurvePoints, width: number, height: number, dpr: number, slice: PictureSlice | null) {
  inBands(ctx, xs, width, height, dpr, CURVE_REACH_PX, slice, (from, to) => {
    if (to <= from) return;
    let open = false;
    for (let k = from; k <= to; k += 1) {
      const px = xs[k];
      if (px !== px) {
        open = false;
        continue;
      }
      if (open) ctx.lineTo(px, ys[k]);
      else ctx.moveTo(px, ys[k]);
      open = true;
    }
    ctx.stroke();
  });
}

/**
 * A disc of radius 2 or a 1.5-pixel square at each point that reaches the plot, filled in the bands the
 * lines are stroked in (each band's marks in one fill): a band's pixels then depend on the marks that
 * reach it alone, wherever the picture's slice starts or ends.
 */
function fillMarks(ctx: Context2D, { xs, ys }: CurvePoints, discs: boolean, width: number, height: number, dpr: number, slice: PictureSlice | null) {
  inBands(ctx, xs, width, height, dpr, discs ? 2 : 0.75, slice, (from, to) => {
    for (let k = from; k <= to; k += 1) {
      const px = xs[k];
      if (px !== px) continue;
      if (discs) {
        ctx.moveTo(px + 2, ys[k]);
        ctx.arc(px, ys[k], 2, 0, Math.PI * 2);
      } else {
        ctx.rect(px - 0.75, ys[k] - 0.75, 1.5, 1.5);
      }
    }
    ctx.fill();
  });
}

/**
 * Draws every curve from columns decimated to device-pixel columns; returns the number of values drawn
 * as marks. With a slice, only its columns are drawn, onto a canvas as wide as the slice: the points
 * are those of the whole picture, each band is stroked as the whole picture strokes it, and a mark
 * reaching into the slice is filled as there, so the slices of a picture drawn apart (in several
 * workers at once) and put side by side are the whole picture.
 */
export function drawDiagnosticsCurves(ctx: Context2D, scene: CurvesScene, slice: PictureSlice | null = null): number {
  const { width, height, dpr } = scene;
  const span = scene.domainEndMicros - scene.domainStartMicros;
  const pxPerMicro = span > 0 ? width / span : 0;
  const x = (t: number) => (t - scene.domainStartMicros) * pxPerMicro;
  const columnScale = { originMicros: scene.domainStartMicros, pxPerMicro: pxPerMicro * dpr };
  // Only the rows that can mark the plot (an answer's window reaches half a span beyond each side), or
  // the slice: two pixel columns more at each side keep the samples its bands take those of the whole.
  const reachPx = CURVE_REACH_PX * dpr;
  const fromPx = slice ? Math.max(-reachPx, slice.fromPx - reachPx - 2) : -reachPx;
  const toPx = slice ? Math.min((width + CURVE_REACH_PX) * dpr, slice.toPx + reachPx + 2) : (width + CURVE_REACH_PX) * dpr;
  const reaching = (columns: SeriesColumns) => rowsReaching(columns.times, columnScale, fromPx, toPx);
  const decimated = (columns: SeriesColumns) => decimateSeries(columns, columnScale, reaching(columns));
  // The slice's columns, in CSS pixels: its canvas starts at its first column.
  const left = slice ? slice.fromPx / dpr : 0;
  const right = slice ? Math.min(width, slice.toPx / dpr) : width;
  ctx.setTransform(dpr, 0, 0, dpr, slice ? -slice.fromPx : 0, 0);
  ctx.clearRect(left, 0, right - left, height);
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, 0, right - left, height);
  ctx.clip();
  const series = [scene.left, scene.right].filter((s): s is CurveSeries => s !== null);
  ctx.lineWidth = 1.25;
  ctx.globalAlpha = 0.75;
  for (const s of series) {
    if (!s.showRange) continue;
    const y = yFor(s.domain, height);
    ctx.strokeStyle = s.color;
    for (const bound of [s.minColumns, s.maxColumns]) {
      if (bound) strokeCurve(ctx, curvePoints(bound, decimated(bound), x, y), width, height, dpr, slice);
    }
  }
  let marks = 0;
  for (const s of series) {
    const y = yFor(s.domain, height);
    const points = curvePoints(s.columns, decimated(s.columns), x, y);
    ctx.globalAlpha = 1;
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = s.color;
    strokeCurve(ctx, points, width, height, dpr, slice);
    marks += s.columns.finite;
    // Discs for up to 4,000 values (each drawn: they are wider than the line), else squares at the
    // decimated samples (the line already covers the values between them).
    const discs = s.columns.finite <= DISC_MARK_LIMIT;
    ctx.globalAlpha = 0.85;
    ctx.fillStyle = s.color;
    fillMarks(ctx, discs ? curvePoints(s.columns, everyRow(s.columns, reaching(s.columns)), x, y) : points, discs, width, height, dpr, slice);
  }
  ctx.restore();
  return marks;
}

/** Every row's index from `from` up to before `to`, -1 where its value is missing. */
function everyRow(columns: SeriesColumns, [from, to]: [number, number]): Int32Array {
  const out = new Int32Array(Math.max(0, to - from));
  for (let k = 0; k < out.length; k += 1) out[k] = columns.values[from + k] === columns.values[from + k] ? from + k : -1;
  return out;
}

/**
 * Where an upright axis title `length` pixels long is centred along its side, in the chart's box of
 * `boxHeight` pixels: at the plot's middle, moved just enough to stay whole inside the box when it fits
 * there. A title longer than the box starts at the box's edge where it is read from (the left title
 * reads upwards from the bottom, the right one downwards from the top), so the box cuts its end only.
 */
export function uprightTitleCentre(plot: PlotRect, boxHeight: number, length: number, side: "left" | "right"): number {
  if (length >= boxHeight) return side === "left" ? boxHeight - length / 2 : length / 2;
  const half = length / 2;
  return Math.min(Math.max(plot.top + plot.height / 2, half), boxHeight - half);
}

export interface DiagnosticsAxesScene {
  plot: PlotRect;
  x: (micros: number) => number;
  primaryTimes: readonly number[];
  secondaryTimes: readonly number[];
  left: (AxisSeries & { quantity: DiagnosticQuantity }) | null;
  right: (AxisSeries & { quantity: DiagnosticQuantity }) | null;
}

/**
 * Time grid and the left scale's grid lines into `grid` (shifted during a pan preview): they follow the
 * domain, so they are updated in place on every frame of a drag (see updateLines).
 */
export function drawDiagnosticsGrid(grid: SVGGElement, scene: Omit<DiagnosticsAxesScene, "right">): void {
  const { plot } = scene;
  const leftDomain = scene.left?.domain ?? [0, 1];
  const leftY = (value: number) => plot.top + yFor(leftDomain, plot.height)(value);
  const lines: Attributes[] = roundTicks(leftDomain[0], leftDomain[1]).map((tick) => (
    { x1: plot.left, x2: plot.left + plot.width, y1: leftY(tick), y2: leftY(tick), stroke: "currentColor", "stroke-opacity": 0.08 }
  ));
  updateLines(grid, [...lines, ...timeGridLines(scene)]);
}

/** What the value axes draw, for each group: they are drawn again only when it changes. */
const drawnAxes = new WeakMap<SVGGElement, string>();

const axesKey = ({ plot, left, right }: Pick<DiagnosticsAxesScene, "plot" | "left" | "right">) =>
  JSON.stringify([
    [plot.left, plot.top, plot.width, plot.height],
    ...[left, right].map((s) => (s ? [s.domain[0], s.domain[1], s.color, s.quantity.label] : null)),
  ]);

/**
 * Value axes, ticks and titles into `axes`: they follow the plot and the series' value domains, colours
 * and labels, not the time domain; drawn again only when one of those changes.
 */
export function drawDiagnosticsAxes(axes: SVGGElement, scene: Pick<DiagnosticsAxesScene, "plot" | "left" | "right">): void {
  const key = axesKey(scene);
  if (drawnAxes.get(axes) === key) return;
  drawnAxes.set(axes, key);
  clearGroup(axes);
  const { plot } = scene;
  const bottom = plot.top + plot.height;
  for (const [side, series] of [["left", scene.left], ["right", scene.right]] as const) {
    if (!series) continue;
    const edge = side === "left" ? plot.left : plot.left + plot.width;
    const direction = side === "left" ? -1 : 1;
    const y = (value: number) => plot.top + yFor(series.domain, plot.height)(value);
    const group = svgElement("g", { color: series.color }, axes);
    svgElement("line", { x1: edge, x2: edge, y1: plot.top, y2: bottom, stroke: "currentColor" }, group);
    for (const tick of roundTicks(series.domain[0], series.domain[1])) {
      svgElement("line", { x1: edge, x2: edge + direction * 4, y1: y(tick), y2: y(tick), stroke: "currentColor" }, group);
      svgText(formatDiagnosticValue(tick), {
        x: edge + direction * 7,
        y: y(tick),
        "text-anchor": side === "left" ? "end" : "start",
        "dominant-baseline": "middle",
        "font-size": 10,
        fill: "currentColor",
        class: "font-table-mono",
      }, group);
    }
    // The whole label, measured as drawn: a plot shorter than it leaves the title reaching into the
    // margins, and only a chart shorter than it cuts its end.
    const title = svgText(series.quantity.label, {
      "text-anchor": "middle",
      "dominant-baseline": "middle",
      "font-size": 12,
      "font-weight": 600,
      fill: "currentColor",
    }, group);
    const titleX = side === "left" ? 12 : plot.left + plot.width + (72 - 12);
    const titleY = uprightTitleCentre(plot, bottom + DIAGNOSTICS_MARGIN.bottom, title.getComputedTextLength(), side);
    setAttributes(title, { x: titleX, y: titleY, transform: `rotate(${side === "left" ? -90 : 90} ${titleX} ${titleY})` });
    title.appendChild(svgElement("title")).textContent = series.quantity.label;
  }
}

