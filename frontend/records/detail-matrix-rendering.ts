// Drawing of the detail matrix body on Canvas 2D (row bands, heat-map cells with the tick gaps, and
// detection points when WebGL2 is not available), the point styles shared with the WebGL2 renderer,
// and the event glyphs' subtypes, colours and shapes.
import type { DetectionMarker, DisplayRow, EventSubtype, MatrixCell, MatrixEvent, RowGroups } from "./detail-matrix-view-model";
import { jitterOffsetPx } from "./detail-matrix-view-model";
import { DETECTION_ROW_CENTER, ROW_BAND_HEIGHT, ROW_BAND_OFFSET } from "./detail-matrix-geometry";
import type { LegendStep } from "./colour-scales";
import { legendStepFor } from "./colour-scales";
import { RECEIVED_TRANSMITTER_COLOR, RECEIVER_BUILTIN_COLOR } from "./highlight-colours";

export { buildDetailMatrixViewModel } from "./detail-matrix-view-model";

export const POINT_RADIUS = 2.75;
export const RING_OUTER_RADIUS = 3.9;
export const RING_STROKE_RADIUS = 3.325;
export const RING_STROKE_WIDTH = 1.15;
export const SELF_PLUS_HALF_SIZE_PX = 3.6;
export const SELF_PLUS_HALF_WIDTH_PX = 0.38;
export const MUTED_POINT_FACTOR = 0.34;
export const UNFOCUSED_BAND_FACTOR = 0.18;
export const MUTED_DETECTION_OPACITY = 0.28;
export const NO_DATA_FALLBACK = "#f1f3f5";
export const FOREGROUND_FALLBACK = "#111827";

/** 0.28 while events mute detections or an event subtype is focused, else 1. */
export const detectionOpacity = (eventsMuteDetections: boolean, focusedSubtype: EventSubtype | null) =>
  eventsMuteDetections || focusedSubtype !== null ? MUTED_DETECTION_OPACITY : 1;

export interface VirtualRow {
  index: number;
  start: number;
  size: number;
}

export interface PointHighlights {
  highlightedTransmitters: ReadonlySet<string>;
  highlightColorByTransmitter: ReadonlyMap<string, string>;
  highlightedReceivers: ReadonlySet<string>;
  colorByTransmitter: ReadonlyMap<string, string>;
}

export interface PointStyle {
  fillColor: string;
  fillAlpha: number;
  highlighted: boolean;
  muted: boolean;
  /** Ring colour of a highlighted point. */
  ringColor: string | null;
  crossAlpha: number;
}

/** How one detection is drawn: fill, ring and self-transmission cross. */
export function pointStyle(
  marker: DetectionMarker,
  opacity: number,
  highlights: PointHighlights,
  foreground: string,
  foregroundAlpha = 1,
): PointStyle {
  const highlightingOn = highlights.highlightedTransmitters.size > 0 || highlights.highlightedReceivers.size > 0;
  const transmitterHighlighted = highlights.highlightedTransmitters.has(marker.transmitterId);
  const highlighted = transmitterHighlighted || highlights.highlightedReceivers.has(marker.receiverSerial);
  const muted = highlightingOn && !highlighted;
  const fillColor = marker.receiverBuiltin
    ? RECEIVER_BUILTIN_COLOR
    : (highlights.colorByTransmitter.get(marker.transmitterId) ?? RECEIVED_TRANSMITTER_COLOR);
  const fillAlpha = muted ? opacity * MUTED_POINT_FACTOR : opacity;
  const ringColor = highlighted
    ? transmitterHighlighted
      ? (highlights.highlightColorByTransmitter.get(marker.transmitterId) ?? foreground)
      : foreground
    : null;
  return {
    fillColor,
    fillAlpha,
    highlighted,
    muted,
    ringColor,
    crossAlpha: marker.selfTransmission ? foregroundAlpha * fillAlpha : 0,
  };
}

// ---- Colours read from the page ----

/** A colour written as var(--name) becomes the property's computed value when it has one. */
export function resolveCssColor(color: string, element: Element | null): string {
  const match = /^var\(\s*(--[\w-]+)\s*(?:,\s*(.+))?\)$/.exec(color.trim());
  if (!match) return color;
  const value =
    element && typeof getComputedStyle === "function" ? getComputedStyle(element).getPropertyValue(match[1]).trim() : "";
  return value !== "" ? value : (match[2]?.trim() ?? color);
}

let readColors: { theme: string; colors: { noData: string; foreground: string } } | null = null;

/**
 * The no-data and foreground colours of the page's theme. They change only with the theme classes of the
 * document element, so they are read once per theme: reading computed style makes the browser work out
 * the styles of the whole page at once, in the middle of a draw.
 */
export function readMatrixColors(element: Element | null): { noData: string; foreground: string } {
  if (!element || typeof getComputedStyle !== "function") {
    return { noData: NO_DATA_FALLBACK, foreground: FOREGROUND_FALLBACK };
  }
  const theme = element.ownerDocument.documentElement.className;
  if (readColors?.theme === theme) return readColors.colors;
  const style = getComputedStyle(element);
  const colors = {
    noData: style.getPropertyValue("--records-no-data").trim() || NO_DATA_FALLBACK,
    foreground: style.getPropertyValue("--foreground").trim() || FOREGROUND_FALLBACK,
  };
  // A canvas not yet in the document reads no theme; its fallbacks are not kept.
  if (element.isConnected) readColors = { theme, colors };
  return colors;
}

// ---- Canvas 2D body ----

/** What both renderers draw from: the visible rows, their detections, the canvas and the domain. */
export interface MatrixBodyInput {
  canvas: HTMLCanvasElement | null;
  virtualRows: readonly VirtualRow[];
  displayRows: readonly DisplayRow[];
  detectionsByRow: RowGroups<DetectionMarker>;
  canvasTop: number;
  canvasHeight: number;
  plotWidth: number;
  domainStartMicros: number;
  domainEndMicros: number;
  detectionOpacity: number;
}

export interface BodyDrawInput extends MatrixBodyInput {
  /** The element whose theme colours are read (the canvas when absent): a picture off the page has none. */
  colorSource?: Element | null;
  cellsByRow: RowGroups<MatrixCell>;
  highlights: PointHighlights;
  points: boolean;
  cellWidth: number;
  bands: readonly LegendStep[];
  focusedBandId: string | null;
  xOf: (timeMicros: number) => number;
  primaryTickTimes: readonly number[];
}

export interface Canvas2dDrawStats {
  renderer: "canvas2d";
  scatter_mode: boolean;
  total_ms: number;
  visible_row_count: number;
  source_detection_count: number;
  point_count: number;
  cell_count: number;
  primary_marker_count: number;
  dpr: number;
  canvas_width_px: number;
  canvas_height_px: number;
}

const now = () => (typeof performance === "undefined" ? Date.now() : performance.now());
export const devicePixelRatioNow = () => Math.max(1, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);

/** Sets the canvas's pixel size for the device pixel ratio (only when it differs); answers it. */
export function sizeCanvasForRatio(canvas: HTMLCanvasElement, cssWidth: number, cssHeight: number, ratio?: number) {
  const dpr = ratio ?? devicePixelRatioNow();
  const width = Math.max(1, Math.ceil(cssWidth * dpr));
  const height = Math.max(1, Math.ceil(cssHeight * dpr));
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  return { dpr, width, height };
}

interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/**
 * Rectangles collected per fill style, so each style is set once per draw. Each is filled on its own:
 * the browser fills thousands of plain rectangles far faster than one path made of them.
 */
class FillBatches {
  private readonly batches = new Map<string, { color: string; alpha: number; rects: Rect[] }>();
  add(color: string, alpha: number, rect: Rect) {
    const key = `${alpha}|${color}`;
    const batch = this.batches.get(key);
    if (batch) batch.rects.push(rect);
    else this.batches.set(key, { color, alpha, rects: [rect] });
  }
  fill(context: CanvasRenderingContext2D) {
    for (const { color, alpha, rects } of this.batches.values()) {
      context.globalAlpha = alpha;
      context.fillStyle = color;
      for (const r of rects) context.fillRect(r.x, r.y, r.w, r.h);
    }
  }
}

/**
 * A cell's left and right edges on whole device pixels (at least one pixel apart), so neighbouring cells
 * share their edge: rectangles filled one by one would otherwise leave faint seams between them.
 */
export function cellEdges(x: number, width: number, dpr: number): { x: number; w: number } {
  const left = Math.round(x * dpr);
  const right = Math.max(left + 1, Math.round((x + width) * dpr));
  return { x: left / dpr, w: (right - left) / dpr };
}

/** The visible rows that have a display row, each with its top within the canvas. */
export function visibleRowsOf(input: { virtualRows: readonly VirtualRow[]; displayRows: readonly DisplayRow[]; canvasTop: number }) {
  const rows: { top: number; row: DisplayRow }[] = [];
  for (const virtual of input.virtualRows) {
    const row = input.displayRows[virtual.index];
    if (row) rows.push({ top: virtual.start - input.canvasTop, row });
  }
  return rows;
}
type VisibleRows = ReturnType<typeof visibleRowsOf>;

function drawCells(context: CanvasRenderingContext2D, input: BodyDrawInput, rows: VisibleRows, dpr: number) {
  const batches = new FillBatches();
  const colorOf = new Map<string, string>();
  let drawn = 0;
  for (const { top, row } of rows) {
    for (const cell of input.cellsByRow.get(row.sourceIndex) ?? []) {
      const x = input.xOf(cell.start_micros);
      const width = Math.max(1, input.cellWidth);
      if (x + width < 0 || x > input.plotWidth) continue;
      const band = legendStepFor(cell.value, input.bands);
      if (!band) continue;
      let color = colorOf.get(band.id);
      if (color === undefined) {
        color = resolveCssColor(band.color, input.colorSource ?? input.canvas);
        colorOf.set(band.id, color);
      }
      const focusFactor = input.focusedBandId !== null && input.focusedBandId !== band.id ? UNFOCUSED_BAND_FACTOR : 1;
      batches.add(color, input.detectionOpacity * focusFactor, { ...cellEdges(x, width, dpr), y: top + ROW_BAND_OFFSET, h: ROW_BAND_HEIGHT });
      drawn += 1;
    }
  }
  batches.fill(context);
  return drawn;
}

function drawTickGaps(
  context: CanvasRenderingContext2D,
  rows: VisibleRows,
  tickXs: readonly number[],
  noData: string,
) {
  if (tickXs.length === 0 || rows.length === 0) return;
  context.globalAlpha = 1;
  context.strokeStyle = noData;
  context.lineWidth = 1;
  context.beginPath();
  for (const { top } of rows) {
    for (const x of tickXs) {
      context.moveTo(x, top + ROW_BAND_OFFSET);
      context.lineTo(x, top + ROW_BAND_OFFSET + ROW_BAND_HEIGHT);
    }
  }
  context.stroke();
}

/** One path of circles around the (x, y) pairs of `centres`. */
function circlesPath(context: CanvasRenderingContext2D, centres: readonly number[], radius: number) {
  context.beginPath();
  for (let i = 0; i < centres.length; i += 2) {
    context.moveTo(centres[i] + radius, centres[i + 1]);
    context.arc(centres[i], centres[i + 1], radius, 0, Math.PI * 2);
  }
}

function pushPair<K>(groups: Map<K, number[]>, key: K, x: number, y: number) {
  const list = groups.get(key);
  if (list) list.push(x, y);
  else groups.set(key, [x, y]);
}

/** Half the drawn size of a point: its ring, or the self-transmission cross when larger. */
const pointHalfSize = (style: PointStyle, marker: DetectionMarker) =>
  Math.max(style.highlighted ? RING_OUTER_RADIUS : POINT_RADIUS, marker.selfTransmission ? SELF_PLUS_HALF_SIZE_PX : 0);

function drawPoints(
  context: CanvasRenderingContext2D,
  input: BodyDrawInput,
  rows: VisibleRows,
  foreground: string,
) {
  const fills = new Map<string, { color: string; alpha: number; centres: number[] }>();
  const crosses = new Map<number, number[]>();
  const rings = new Map<string, number[]>();
  let sourceCount = 0;
  let drawn = 0;
  for (const { top, row } of rows) {
    const markers = input.detectionsByRow.get(row.sourceIndex) ?? [];
    sourceCount += markers.length;
    for (const marker of markers) {
      const style = pointStyle(marker, input.detectionOpacity, input.highlights, foreground);
      const x = input.xOf(marker.timeMicros);
      const half = pointHalfSize(style, marker);
      if (x < -half || x > input.plotWidth + half) continue;
      const y = top + DETECTION_ROW_CENTER + jitterOffsetPx(marker.jitterUnit);
      const key = `${style.fillAlpha}|${style.fillColor}`;
      const fill = fills.get(key) ?? { color: style.fillColor, alpha: style.fillAlpha, centres: [] };
      fill.centres.push(x, y);
      fills.set(key, fill);
      if (marker.selfTransmission) pushPair(crosses, style.fillAlpha, x, y);
      if (style.ringColor !== null) pushPair(rings, style.ringColor, x, y);
      drawn += 1;
    }
  }
  for (const { color, alpha, centres } of fills.values()) {
    context.globalAlpha = alpha;
    context.fillStyle = color;
    circlesPath(context, centres, POINT_RADIUS);
    context.fill();
  }
  context.lineCap = "round";
  context.lineWidth = 0.75;
  context.strokeStyle = foreground;
  for (const [alpha, centres] of crosses) {
    context.globalAlpha = alpha;
    context.beginPath();
    for (let i = 0; i < centres.length; i += 2) {
      const [x, y] = [centres[i], centres[i + 1]];
      context.moveTo(x - SELF_PLUS_HALF_SIZE_PX, y);
      context.lineTo(x + SELF_PLUS_HALF_SIZE_PX, y);
      context.moveTo(x, y - SELF_PLUS_HALF_SIZE_PX);
      context.lineTo(x, y + SELF_PLUS_HALF_SIZE_PX);
    }
    context.stroke();
  }
  context.globalAlpha = input.detectionOpacity;
  context.lineWidth = RING_STROKE_WIDTH;
  for (const [color, centres] of rings) {
    context.strokeStyle = color;
    circlesPath(context, centres, RING_STROKE_RADIUS);
    context.stroke();
  }
  return { sourceCount, drawn };
}

/**
 * Draws the body's visible rows: bands, then cells (heat map) or points, then the tick gaps of the
 * heat map. Each fill style is set once per draw. Answers nothing when there is nothing to draw on.
 */
export function drawMatrixBodyCanvas(input: BodyDrawInput): Canvas2dDrawStats | undefined {
  const started = now();
  const { canvas } = input;
  if (!canvas || !(input.plotWidth > 0) || !(input.canvasHeight > 0)) return undefined;
  const { dpr, width, height } = sizeCanvasForRatio(canvas, input.plotWidth, input.canvasHeight);
  const context = canvas.getContext("2d");
  if (!context) return undefined;
  const { noData, foreground } = readMatrixColors(input.colorSource ?? canvas);
  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  context.clearRect(0, 0, input.plotWidth, input.canvasHeight);
  context.save();
  context.beginPath();
  context.rect(0, 0, input.plotWidth, input.canvasHeight);
  context.clip();
  const rows = visibleRowsOf(input);
  const tickXs = input.primaryTickTimes.map(input.xOf).filter((x) => x >= 0 && x <= input.plotWidth);
  context.globalAlpha = 1;
  context.fillStyle = noData;
  context.beginPath();
  for (const { top } of rows) context.rect(0, top + ROW_BAND_OFFSET, input.plotWidth, ROW_BAND_HEIGHT);
  context.fill();
  let cellCount = 0;
  let points = { sourceCount: 0, drawn: 0 };
  if (input.points) {
    points = drawPoints(context, input, rows, foreground);
  } else {
    cellCount = drawCells(context, input, rows, dpr);
    drawTickGaps(context, rows, tickXs, noData);
  }
  context.restore();
  return {
    renderer: "canvas2d",
    scatter_mode: input.points,
    total_ms: now() - started,
    visible_row_count: rows.length,
    source_detection_count: points.sourceCount,
    point_count: points.drawn,
    cell_count: cellCount,
    primary_marker_count: tickXs.length,
    dpr,
    canvas_width_px: width,
    canvas_height_px: height,
  };
}

// ---- Event glyphs ----

export type { EventSubtype } from "./detail-matrix-view-model";
export const EVENT_SUBTYPES: readonly EventSubtype[] = ["init", "fault", "offload", "transponding", "generic"];

export const EVENT_SUBTYPE_COLORS: Readonly<Record<EventSubtype, string>> = {
  fault: "#dc2626",
  init: "#2563eb",
  offload: "#d97706",
  transponding: "#16a34a",
  generic: "#0d9488",
};

export function eventGlyphOpacity(subtype: EventSubtype, eventsMuteDetections: boolean, focused: EventSubtype | null) {
  if (focused === null) return eventsMuteDetections ? 1 : 0.72;
  return subtype === focused ? 1 : 0.14;
}

type Shape = { polygon: readonly (readonly [number, number])[] } | { circle: { cx: number; cy: number; r: number } };

/** Glyph shapes relative to the event's centre on a row (y pointing down). */
export const EVENT_ROW_SHAPES: Readonly<Record<EventSubtype, Shape>> = {
  init: { polygon: [[-3, -4], [4, 0], [-3, 4]] },
  fault: { polygon: [[0, -5], [5, 4], [-5, 4]] },
  offload: { polygon: [[-5, -3], [2, -3], [2, -5], [6, 0], [2, 5], [2, 3], [-5, 3]] },
  transponding: { polygon: [[0, -6], [5, -1], [2, -1], [2, 5], [-2, 5], [-2, -1], [-5, -1]] },
  generic: { circle: { cx: 0, cy: 0, r: 3 } },
};

/** Glyph shapes in a 16 x 16 legend icon. */
export const EVENT_LEGEND_SHAPES: Readonly<Record<EventSubtype, Shape>> = {
  init: { polygon: [[4, 3], [11, 7], [4, 11]] },
  fault: { polygon: [[7, 2], [12, 11], [2, 11]] },
  offload: { polygon: [[2, 4], [9, 4], [9, 2], [13, 7], [9, 12], [9, 10], [2, 10]] },
  transponding: { polygon: [[7, 1], [12, 6], [9, 6], [9, 12], [5, 12], [5, 6], [2, 6]] },
  generic: { circle: { cx: 7, cy: 7, r: 3 } },
};

/** SVG points text of a polygon moved by (x, y). */
export const polygonPoints = (polygon: readonly (readonly [number, number])[], x = 0, y = 0) =>
  polygon.map(([px, py]) => `${px + x},${py + y}`).join(" ");

export interface EventGlyphsInput {
  canvas: HTMLCanvasElement | null;
  /** The rows the canvas covers, each with its top relative to the canvas and its events. */
  rows: readonly { top: number; events: readonly MatrixEvent[] }[];
  width: number;
  height: number;
  /** The device pixel ratio the canvas is drawn at. */
  dpr: number;
  /** The x axis's domain; `xOf` places times within it. */
  domainStartMicros: number;
  domainEndMicros: number;
  /** Canvas-relative x of a time; the plot runs from 0 to `plotWidth`. */
  xOf: (micros: number) => number;
  plotWidth: number;
  /** Glyphs whose centre lies more than this beyond either end of the plot are not drawn. */
  margin: number;
  muted: boolean;
  focusedSubtype: EventSubtype | null;
}

/**
 * Whether drawing `next` would draw the very picture `previous` drew: the same canvas at the same pixel
 * ratio, size, domain, muting and focus, and the same rows at the same tops with the same events. The
 * matrix renders on every answer of every view; only a change of what the glyphs show redraws them.
 */
export function sameEventGlyphs(previous: EventGlyphsInput | null, next: EventGlyphsInput): boolean {
  if (previous === null) return false;
  if (
    previous.canvas !== next.canvas || previous.dpr !== next.dpr || previous.width !== next.width || previous.height !== next.height ||
    previous.domainStartMicros !== next.domainStartMicros || previous.domainEndMicros !== next.domainEndMicros ||
    previous.plotWidth !== next.plotWidth || previous.margin !== next.margin || previous.muted !== next.muted ||
    previous.focusedSubtype !== next.focusedSubtype || previous.rows.length !== next.rows.length
  ) {
    return false;
  }
  return previous.rows.every((row, i) => row.top === next.rows[i].top && row.events === next.rows[i].events);
}

/** Glyphs closer than this (their widest extent) may overlap. */
const GLYPH_OVERLAP_PX = 12;

/**
 * The event glyphs of the visible rows on one canvas, centred 8 px below each row's top, at their
 * subtype's colour and opacity. Glyphs are filled in few batches: each glyph goes to the layer above every
 * earlier glyph of its row that it may overlap, and each layer is filled once per subtype, layer by
 * layer. So overlapping glyphs stack their opacity and a later one lies on top, as separate shapes do,
 * while thousands of glyphs cost a handful of fills. Returns the number of glyphs drawn.
 */
export function drawEventGlyphs(input: EventGlyphsInput): number {
  const { canvas } = input;
  if (!canvas) return 0;
  const { dpr } = sizeCanvasForRatio(canvas, input.width, input.height, input.dpr);
  const context = canvas.getContext("2d");
  if (!context) return 0;
  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  context.clearRect(0, 0, input.width, input.height);
  // layers[layer][subtype] = the glyphs' centres, x and y interleaved.
  const layers: Map<EventSubtype, number[]>[] = [];
  let drawn = 0;
  for (const row of input.rows) {
    const y = row.top + 8;
    // The row's glyphs so far (a row's events come in time order), from the first that may still overlap.
    const placed: { x: number; layer: number }[] = [];
    let near = 0;
    for (const event of row.events) {
      const x = input.xOf(event.time_micros);
      if (x < -input.margin || x > input.plotWidth + input.margin) continue;
      while (near < placed.length && placed[near].x <= x - GLYPH_OVERLAP_PX) near += 1;
      let layer = 0;
      for (let i = near; i < placed.length; i += 1) {
        if (Math.abs(placed[i].x - x) < GLYPH_OVERLAP_PX) layer = Math.max(layer, placed[i].layer + 1);
      }
      placed.push({ x, layer });
      const subtype = event.subtype;
      layers[layer] ??= new Map();
      const centres = layers[layer].get(subtype) ?? [];
      if (centres.length === 0) layers[layer].set(subtype, centres);
      centres.push(x, y);
      drawn += 1;
    }
  }
  for (const layer of layers) {
    for (const subtype of EVENT_SUBTYPES) {
      const centres = layer?.get(subtype);
      if (!centres) continue;
      const shape = EVENT_ROW_SHAPES[subtype];
      context.globalAlpha = eventGlyphOpacity(subtype, input.muted, input.focusedSubtype);
      context.fillStyle = EVENT_SUBTYPE_COLORS[subtype];
      context.beginPath();
      for (let i = 0; i < centres.length; i += 2) {
        const x = centres[i];
        const y = centres[i + 1];
        if ("circle" in shape) {
          context.moveTo(x + shape.circle.cx + shape.circle.r, y + shape.circle.cy);
          context.arc(x + shape.circle.cx, y + shape.circle.cy, shape.circle.r, 0, Math.PI * 2);
        } else {
          // A fill closes each outline itself.
          shape.polygon.forEach(([px, py], j) => (j === 0 ? context.moveTo(x + px, y + py) : context.lineTo(x + px, y + py)));
        }
      }
      context.fill();
    }
  }
  context.globalAlpha = 1;
  return drawn;
}
