// Canvas drawing of the diagnostics curves (minimum/maximum lines, then the series with their marks),
// and the SVG of its axes. The canvas covers the plot only and is scaled for the device pixel ratio.
import type { SeriesColumns } from "./diagnostics-decimation";
import { decimateSeries } from "./diagnostics-decimation";
import type { DiagnosticQuantity } from "./diagnostics-model";
import { DISC_MARK_LIMIT, formatDiagnosticValue, roundTicks, shortQuantityLabel } from "./diagnostics-model";
import type { PlotRect } from "./overview-geometry";
import { clearGroup, drawTimeGrid, svgElement, svgText } from "./svg-drawing";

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

/** A line through the decimated samples, lifted at each break. */
function strokeSamples(ctx: Context2D, columns: SeriesColumns, samples: Int32Array, x: (t: number) => number, y: (v: number) => number) {
  ctx.beginPath();
  let open = false;
  for (const i of samples) {
    if (i < 0) {
      open = false;
      continue;
    }
    const px = x(columns.times[i]);
    const py = y(columns.values[i]);
    if (open) ctx.lineTo(px, py);
    else ctx.moveTo(px, py);
    open = true;
  }
  ctx.stroke();
}

/** Draws every curve from columns decimated to device-pixel columns; returns the number of values drawn as marks. */
export function drawDiagnosticsCurves(ctx: Context2D, scene: CurvesScene): number {
  const { width, height, dpr } = scene;
  const span = scene.domainEndMicros - scene.domainStartMicros;
  const pxPerMicro = span > 0 ? width / span : 0;
  const x = (t: number) => (t - scene.domainStartMicros) * pxPerMicro;
  const columnScale = { originMicros: scene.domainStartMicros, pxPerMicro: pxPerMicro * dpr };
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, width, height);
  ctx.clip();
  const series = [scene.left, scene.right].filter((s): s is CurveSeries => s !== null);
  ctx.lineWidth = 1.25;
  ctx.globalAlpha = 0.75;
  for (const s of series) {
    if (!s.showRange) continue;
    const y = yFor(s.domain, height);
    ctx.strokeStyle = s.color;
    for (const bound of [s.minColumns, s.maxColumns]) {
      if (bound) strokeSamples(ctx, bound, decimateSeries(bound, columnScale), x, y);
    }
  }
  let marks = 0;
  for (const s of series) {
    const y = yFor(s.domain, height);
    const samples = decimateSeries(s.columns, columnScale);
    ctx.globalAlpha = 1;
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = s.color;
    strokeSamples(ctx, s.columns, samples, x, y);
    marks += s.columns.finite;
    // Discs for up to 4,000 values (each drawn: they are wider than the line), else squares at the
    // decimated samples (the line already covers the values between them).
    const discs = s.columns.finite <= DISC_MARK_LIMIT;
    ctx.globalAlpha = 0.85;
    ctx.fillStyle = s.color;
    ctx.beginPath();
    const { times, values } = s.columns;
    if (discs) {
      for (let i = 0; i < values.length; i += 1) {
        if (values[i] !== values[i]) continue;
        const px = x(times[i]);
        const py = y(values[i]);
        ctx.moveTo(px + 2, py);
        ctx.arc(px, py, 2, 0, Math.PI * 2);
      }
    } else {
      for (const i of samples) {
        if (i >= 0) ctx.rect(x(times[i]) - 0.75, y(values[i]) - 0.75, 1.5, 1.5);
      }
    }
    ctx.fill();
  }
  ctx.restore();
  return marks;
}

/** Room beyond the plot's height that an upright axis title may use (into the margins). */
const DIAGNOSTICS_TITLE_SLACK_PX = 24;
/** About 7 px per character of a 12 px semibold title. */
const TITLE_CHAR_PX = 7;

/**
 * The label fitted to a length in pixels: whole when it fits, else in the tooltip's short form
 * ("Amb. Temp. (deg C)"), else that form cut with "…". The full label stays in the title's tooltip.
 */
export function fitLabel(label: string, lengthPx: number): string {
  const fits = Math.max(1, Math.floor(lengthPx / TITLE_CHAR_PX));
  if (label.length <= fits) return label;
  const short = shortQuantityLabel(label);
  return short.length <= fits ? short : `${short.slice(0, Math.max(1, fits - 1)).trimEnd()}…`;
}

export interface DiagnosticsAxesScene {
  plot: PlotRect;
  x: (micros: number) => number;
  primaryTimes: readonly number[];
  secondaryTimes: readonly number[];
  left: (AxisSeries & { quantity: DiagnosticQuantity }) | null;
  right: (AxisSeries & { quantity: DiagnosticQuantity }) | null;
}

/** Time grid and the left scale's grid lines into `grid` (shifted during a pan preview): they follow the domain. */
export function drawDiagnosticsGrid(grid: SVGGElement, scene: Omit<DiagnosticsAxesScene, "right">): void {
  clearGroup(grid);
  const { plot } = scene;
  const leftDomain = scene.left?.domain ?? [0, 1];
  const leftY = (value: number) => plot.top + yFor(leftDomain, plot.height)(value);
  for (const tick of roundTicks(leftDomain[0], leftDomain[1])) {
    svgElement("line", { x1: plot.left, x2: plot.left + plot.width, y1: leftY(tick), y2: leftY(tick), stroke: "currentColor", "stroke-opacity": 0.08 }, grid);
  }
  drawTimeGrid(grid, scene);
}

/** Value axes, ticks and titles into `axes`: they follow the plot and the series, not the domain. */
export function drawDiagnosticsAxes(axes: SVGGElement, scene: Pick<DiagnosticsAxesScene, "plot" | "left" | "right">): void {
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
    const titleX = side === "left" ? 12 : plot.left + plot.width + (72 - 12);
    const titleY = plot.top + plot.height / 2;
    const title = svgText(fitLabel(series.quantity.label, plot.height + DIAGNOSTICS_TITLE_SLACK_PX), {
      x: titleX,
      y: titleY,
      transform: `rotate(${side === "left" ? -90 : 90} ${titleX} ${titleY})`,
      "text-anchor": "middle",
      "dominant-baseline": "middle",
      "font-size": 12,
      "font-weight": 600,
      fill: "currentColor",
    }, group);
    title.appendChild(svgElement("title")).textContent = series.quantity.label;
  }
}

