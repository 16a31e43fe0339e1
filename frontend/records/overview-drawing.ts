// SVG drawing of the overview histogram: time grid, bars, count axis, Dataset end lines, the shading
// outside the brush, the brush itself and the selection rectangle. The component owns the <svg> and
// calls these; the brush is moved by attribute changes only, so a drag never re-renders the chart.
import type { OverviewScale } from "./records-view-store";
import type { Bucket, PlotRect } from "./overview-geometry";
import { BRUSH, barRects, countTicks, durationLabelPlacement, formatCountTick, verticalTop } from "./overview-geometry";
import type { Range } from "./timeline";
import { clearGroup, drawTimeGrid, setAttributes, svgElement, svgText } from "./svg-drawing";

export interface OverviewScene {
  plot: PlotRect;
  x: (micros: number) => number;
  buckets: readonly Bucket[];
  bucketWidthMicros: number;
  scale: OverviewScale;
  primaryTimes: readonly number[];
  secondaryTimes: readonly number[];
  firstMicros: number;
  lastMicros: number;
}

/** Redraws the static layer whole: grid, bars, count ticks and axis, Dataset end lines. */
export function drawOverviewStatic(group: SVGGElement, scene: OverviewScene): void {
  clearGroup(group);
  const { plot, x, buckets, scale } = scene;
  drawTimeGrid(group, scene);
  const maxCount = buckets.reduce((max, bucket) => Math.max(max, bucket.count), 0);
  const top = verticalTop(maxCount, scale);
  const bottom = plot.top + plot.height;
  const y = (scaled: number) => bottom - (Math.min(top, Math.max(0, scaled)) / top) * plot.height;
  const bars = svgElement("g", { class: "fill-primary", "fill-opacity": 0.55 }, group);
  for (const rect of barRects(buckets, scene.bucketWidthMicros, x, y, scale)) {
    svgElement("rect", { ...rect, "data-testid": "overview-histogram-bar" }, bars);
  }
  const axis = svgElement("g", {}, group);
  for (const tick of countTicks(maxCount, scale, y)) {
    svgElement("line", { x1: plot.left - 4, x2: plot.left, y1: tick.y, y2: tick.y, stroke: "currentColor" }, axis);
    if (tick.value <= 0) continue;
    svgElement("line", { x1: plot.left, x2: plot.left + plot.width, y1: tick.y, y2: tick.y, stroke: "currentColor", "stroke-opacity": 0.13 }, axis);
    svgText(formatCountTick(tick.value), {
      x: plot.left - 10,
      y: tick.y,
      "text-anchor": "end",
      "dominant-baseline": "middle",
      "font-size": 9,
      class: "font-table-mono fill-current",
    }, axis);
  }
  svgElement("line", { x1: plot.left, x2: plot.left, y1: plot.top, y2: bottom, stroke: "currentColor" }, axis);
  for (const time of [scene.firstMicros, scene.lastMicros]) {
    const at = x(time);
    svgElement("line", { x1: at, x2: at, y1: plot.top, y2: bottom, stroke: "currentColor", "stroke-opacity": 0.6 }, group);
  }
}

export interface BrushElements {
  shadeLeft: SVGRectElement;
  shadeRight: SVGRectElement;
  body: SVGRectElement;
  leftHandle: SVGRectElement;
  rightHandle: SVGRectElement;
  topBand: SVGRectElement;
  bottomBand: SVGRectElement;
  leftEdge: SVGLineElement;
  rightEdge: SVGLineElement;
  label: SVGTextElement;
  selection: SVGRectElement;
}

/** Creates the brush's elements once; `placeBrush` moves them. */
export function createBrush(group: SVGGElement): BrushElements {
  clearGroup(group);
  const shade = { class: "fill-current", "fill-opacity": 0.12, "pointer-events": "none" };
  const handle = { fill: BRUSH.color, "fill-opacity": 0.5, style: "cursor: ew-resize" };
  const band = { fill: BRUSH.color, "fill-opacity": 0.5, style: "cursor: grab" };
  const edge = { stroke: BRUSH.color, "stroke-width": 2, "stroke-opacity": 0.9, "pointer-events": "none" };
  return {
    shadeLeft: svgElement("rect", shade, group),
    shadeRight: svgElement("rect", shade, group),
    body: svgElement("rect", { class: "fill-primary", "fill-opacity": 0.12, "data-testid": "overview-brush-body" }, group),
    selection: svgElement("rect", { class: "fill-primary", "fill-opacity": 0.3, visibility: "hidden", "pointer-events": "none" }, group),
    leftEdge: svgElement("line", edge, group),
    rightEdge: svgElement("line", edge, group),
    topBand: svgElement("rect", { ...band, "data-testid": "overview-brush-top-pan-handle", "data-brush": "move" }, group),
    bottomBand: svgElement("rect", { ...band, "data-testid": "overview-brush-bottom-pan-handle", "data-brush": "move" }, group),
    leftHandle: svgElement("rect", { ...handle, "data-testid": "overview-brush-left-handle", "data-brush": "resize-left" }, group),
    rightHandle: svgElement("rect", { ...handle, "data-testid": "overview-brush-right-handle", "data-brush": "resize-right" }, group),
    label: svgElement("text", {
      "text-anchor": "middle",
      "font-size": 10,
      class: "font-table-mono fill-current",
      "pointer-events": "none",
    }, group),
  };
}

/** Moves the brush to a range (hidden without one) and writes the duration label when it fits. */
export function placeBrush(
  brush: BrushElements,
  range: Range | null,
  plot: PlotRect,
  x: (micros: number) => number,
  labelText: string,
  labelRange: Range | null,
): void {
  const visibility = range ? "visible" : "hidden";
  const left = range ? x(range.startMicros) : plot.left;
  const right = range ? x(range.endMicros) : plot.left;
  const top = plot.top;
  const bottom = plot.top + plot.height;
  const width = Math.max(0, right - left);
  const half = BRUSH.handleWidth / 2;
  setAttributes(brush.shadeLeft, { visibility, x: plot.left, y: top, width: Math.max(0, left - plot.left), height: plot.height });
  setAttributes(brush.shadeRight, { visibility, x: right, y: top, width: Math.max(0, plot.left + plot.width - right), height: plot.height });
  setAttributes(brush.body, { visibility, x: left, y: top, width, height: plot.height });
  setAttributes(brush.leftHandle, { visibility, x: left - half, y: top, width: BRUSH.handleWidth, height: plot.height });
  setAttributes(brush.rightHandle, { visibility, x: right - half, y: top, width: BRUSH.handleWidth, height: plot.height });
  setAttributes(brush.topBand, { visibility, x: left, y: top - BRUSH.topBandGap, width, height: BRUSH.topBandHeight });
  setAttributes(brush.bottomBand, { visibility, x: left, y: bottom, width, height: BRUSH.bottomBandHeight });
  setAttributes(brush.leftEdge, { visibility, x1: left, x2: left, y1: top, y2: bottom });
  setAttributes(brush.rightEdge, { visibility, x1: right, x2: right, y1: top, y2: bottom });
  const placement = labelRange ? durationLabelPlacement(labelText, labelRange, plot, x) : null;
  setAttributes(brush.label, {
    visibility: placement?.visible ? "visible" : "hidden",
    x: placement?.x ?? 0,
    y: placement?.y ?? 0,
  });
  if (brush.label.textContent !== labelText) brush.label.textContent = labelText;
}

/** The translucent rectangle of a new selection, hidden while it is under the click threshold. */
export function placeSelection(brush: BrushElements, x0: number, x1: number | null, plot: PlotRect): void {
  const width = x1 === null ? 0 : Math.abs(x1 - x0);
  setAttributes(brush.selection, {
    visibility: width >= BRUSH.clickPx ? "visible" : "hidden",
    x: Math.min(x0, x1 ?? x0),
    y: plot.top,
    width,
    height: plot.height,
  });
}
