import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { heatmapLegendSteps } from "./colour-scales";
import { cellWidthPx, xScale } from "./detail-matrix-geometry";
import { heatmapPicture } from "./detail-matrix-picture";
import type { BodyDrawInput } from "./detail-matrix-rendering";
import { drawMatrixBodyCanvas } from "./detail-matrix-rendering";
import type { MatrixCell } from "./detail-matrix-view-model";
import type { TimeSpan } from "./heatmap-picture";
import { PICTURE_REST_MS, useCanvasPicture } from "./use-canvas-picture";

// The picture hook runs as one mounted instance: its refs and callbacks are plain values, and the
// domain it reports as rested is kept here for the next call.
const hook = vi.hoisted(() => ({ rested: null as { startMicros: number; endMicros: number } | null }));
vi.mock("react", () => ({
  useRef: <T>(current: T) => ({ current }),
  useState: <T>(initial: T) => [initial, (next: T) => (hook.rested = next as typeof hook.rested)],
  useCallback: <T>(callback: T) => callback,
  useEffect: () => {},
}));

/**
 * A Canvas 2D surface that keeps its pixels (premultiplied, 0-1): axis-aligned rectangles filled and
 * stroked with coverage-weighted edges, and image copies without smoothing (nearest device pixel). That
 * is all the heat map's drawing and the picture's copy use.
 */
class RasterCanvas {
  private size = { width: 0, height: 0 };
  pixels = new Float64Array(0);
  private readonly context = new RasterContext(this);
  get width() {
    return this.size.width;
  }
  set width(value: number) {
    this.resize(value, this.size.height);
  }
  get height() {
    return this.size.height;
  }
  set height(value: number) {
    this.resize(this.size.width, value);
  }
  private resize(width: number, height: number) {
    this.size = { width, height };
    this.pixels = new Float64Array(width * height * 4);
    this.context.reset();
  }
  getContext(kind: string) {
    return kind === "2d" ? this.context : null;
  }
  /** The pixels as a canvas hands them out: 8-bit channels, not premultiplied. */
  bytes(): number[] {
    const out: number[] = [];
    for (let i = 0; i < this.pixels.length; i += 4) {
      const a = this.pixels[i + 3];
      for (let c = 0; c < 3; c += 1) out.push(a > 0 ? Math.round((this.pixels[i + c] / a) * 255) : 0);
      out.push(Math.round(a * 255));
    }
    return out;
  }
}

interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

function parseColor(text: string): [number, number, number, number] {
  const hex = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (hex) return [0, 2, 4].map((i) => Number.parseInt(hex[1].slice(i, i + 2), 16) / 255).concat(1) as [number, number, number, number];
  const rgb = /^rgba?\(([^)]+)\)$/.exec(text.trim());
  if (!rgb) throw new Error(`colour not understood: ${text}`);
  const [r, g, b, a = 1] = rgb[1].split(",").map(Number);
  return [r / 255, g / 255, b / 255, a];
}

class RasterContext {
  globalAlpha = 1;
  fillStyle = "#000000";
  strokeStyle = "#000000";
  lineWidth = 1;
  lineCap = "butt";
  imageSmoothingEnabled = true;
  private matrix = { sx: 1, sy: 1, tx: 0, ty: 0 };
  private clipBox: Box | null = null;
  private stack: { matrix: RasterContext["matrix"]; clipBox: Box | null; alpha: number }[] = [];
  private path: { rects: Box[]; lines: Box[]; at: [number, number] } = { rects: [], lines: [], at: [0, 0] };
  constructor(private readonly canvas: RasterCanvas) {}
  reset() {
    this.matrix = { sx: 1, sy: 1, tx: 0, ty: 0 };
    this.clipBox = null;
    this.stack = [];
  }
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number) {
    if (b !== 0 || c !== 0) throw new Error("only scaling and moving transforms");
    this.matrix = { sx: a, sy: d, tx: e, ty: f };
  }
  save() {
    this.stack.push({ matrix: { ...this.matrix }, clipBox: this.clipBox, alpha: this.globalAlpha });
  }
  restore() {
    const state = this.stack.pop();
    if (state) ({ matrix: this.matrix, clipBox: this.clipBox, alpha: this.globalAlpha } = state);
  }
  private device(x: number, y: number, w: number, h: number): Box {
    const { sx, sy, tx, ty } = this.matrix;
    const [x0, x1] = [x * sx + tx, (x + w) * sx + tx].sort((p, q) => p - q);
    const [y0, y1] = [y * sy + ty, (y + h) * sy + ty].sort((p, q) => p - q);
    return { x0, y0, x1, y1 };
  }
  private limit(box: Box): Box {
    const clip = this.clipBox ?? { x0: 0, y0: 0, x1: this.canvas.width, y1: this.canvas.height };
    return {
      x0: Math.max(box.x0, clip.x0, 0),
      y0: Math.max(box.y0, clip.y0, 0),
      x1: Math.min(box.x1, clip.x1, this.canvas.width),
      y1: Math.min(box.y1, clip.y1, this.canvas.height),
    };
  }
  private paint(box: Box, color: string) {
    const [r, g, b, a] = parseColor(color);
    const { x0, y0, x1, y1 } = this.limit(box);
    const px = this.canvas.pixels;
    for (let y = Math.floor(y0); y < Math.ceil(y1); y += 1) {
      const cy = Math.min(y + 1, y1) - Math.max(y, y0);
      for (let x = Math.floor(x0); x < Math.ceil(x1); x += 1) {
        const alpha = this.globalAlpha * a * cy * (Math.min(x + 1, x1) - Math.max(x, x0));
        const i = (y * this.canvas.width + x) * 4;
        [r, g, b, 1].forEach((v, c) => (px[i + c] = v * alpha + px[i + c] * (1 - alpha)));
      }
    }
  }
  clearRect(x: number, y: number, w: number, h: number) {
    const { x0, y0, x1, y1 } = this.device(x, y, w, h);
    for (let py = Math.max(0, Math.round(y0)); py < Math.min(this.canvas.height, Math.round(y1)); py += 1) {
      this.canvas.pixels.fill(0, (py * this.canvas.width + Math.max(0, Math.round(x0))) * 4, (py * this.canvas.width + Math.min(this.canvas.width, Math.round(x1))) * 4);
    }
  }
  fillRect(x: number, y: number, w: number, h: number) {
    this.paint(this.device(x, y, w, h), this.fillStyle);
  }
  beginPath() {
    this.path = { rects: [], lines: [], at: [0, 0] };
  }
  rect(x: number, y: number, w: number, h: number) {
    this.path.rects.push(this.device(x, y, w, h));
  }
  moveTo(x: number, y: number) {
    this.path.at = [x, y];
  }
  lineTo(x: number, y: number) {
    const [fx, fy] = this.path.at;
    if (fx !== x && fy !== y) throw new Error("only horizontal and vertical lines");
    const half = this.lineWidth / 2;
    this.path.lines.push(fx === x
      ? this.device(x - half, Math.min(fy, y), 2 * half, Math.abs(y - fy))
      : this.device(Math.min(fx, x), y - half, Math.abs(x - fx), 2 * half));
    this.path.at = [x, y];
  }
  clip() {
    const [box] = this.path.rects;
    this.clipBox = this.clipBox ? this.limit(box) : box;
  }
  fill() {
    for (const box of this.path.rects) this.paint(box, this.fillStyle);
  }
  stroke() {
    for (const box of this.path.lines) this.paint(box, this.strokeStyle);
  }
  drawImage(source: RasterCanvas, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number) {
    if (this.imageSmoothingEnabled) throw new Error("only copies without smoothing");
    const to = this.device(dx, dy, dw, dh);
    const { x0, y0, x1, y1 } = this.limit(to);
    const px = this.canvas.pixels;
    for (let y = Math.max(0, Math.round(y0)); y < Math.round(y1); y += 1) {
      const from = Math.floor(sy + ((y + 0.5 - to.y0) * sh) / (to.y1 - to.y0));
      for (let x = Math.max(0, Math.round(x0)); x < Math.round(x1); x += 1) {
        const fromX = Math.floor(sx + ((x + 0.5 - to.x0) * sw) / (to.x1 - to.x0));
        if (fromX < 0 || fromX >= source.width || from < 0 || from >= source.height) continue;
        const s = (from * source.width + fromX) * 4;
        const i = (y * this.canvas.width + x) * 4;
        const alpha = source.pixels[s + 3] * this.globalAlpha;
        for (let c = 0; c < 4; c += 1) px[i + c] = source.pixels[s + c] * this.globalAlpha + px[i + c] * (1 - alpha);
      }
    }
  }
}

const differing = (a: RasterCanvas, b: RasterCanvas) => {
  expect([a.width, a.height]).toEqual([b.width, b.height]);
  const [pa, pb] = [a.bytes(), b.bytes()];
  let count = 0;
  for (let i = 0; i < pa.length; i += 4) if ([0, 1, 2, 3].some((c) => pa[i + c] !== pb[i + c])) count += 1;
  return count;
};

const BIN = 3_600_000_000;
const PLOT_WIDTH = 300;
const rows = [0, 1, 2].map((i) => ({ id: `R${i}`, sourceIndex: i }));
const virtualRows = rows.map((_, i) => ({ index: i, start: i * 16, size: 16 }));
const bands = heatmapLegendSteps("detection_count", 200, "viridis");
// Cells of every other band colour each hour, with empty hours between; the picture's padding holds some.
const cellsByRow = new Map<number, MatrixCell[]>(rows.map(({ sourceIndex }) => [
  sourceIndex,
  Array.from({ length: 90 }, (_, k) => ({ row_index: sourceIndex, start_micros: (k - 20) * BIN, value: (k * 7 + sourceIndex * 13) % 5 === 0 ? 0 : 1 + ((k * 37 + sourceIndex * 11) % 190) })),
]));
const noHighlights = {
  highlightedTransmitters: new Set<string>(),
  highlightColorByTransmitter: new Map<string, string>(),
  highlightedReceivers: new Set<string>(),
  colorByTransmitter: new Map<string, string>(),
};

/** The body as the matrix draws it for `domain`: 37 bins across the plot, about 8.1 px each. */
function body(domain: TimeSpan, canvas: RasterCanvas): BodyDrawInput & { canvas: HTMLCanvasElement } {
  const geometry = { plotWidth: PLOT_WIDTH, bodyHeight: 48, domainStartMicros: domain.startMicros, domainEndMicros: domain.endMicros };
  return {
    canvas: canvas as unknown as HTMLCanvasElement,
    virtualRows,
    displayRows: rows,
    detectionsByRow: new Map(),
    canvasTop: 0,
    canvasHeight: 48,
    plotWidth: PLOT_WIDTH,
    domainStartMicros: domain.startMicros,
    domainEndMicros: domain.endMicros,
    detectionOpacity: 1,
    cellsByRow,
    highlights: noHighlights,
    points: false,
    cellWidth: cellWidthPx(BIN, geometry),
    bands,
    focusedBandId: null,
    xOf: xScale(geometry),
    primaryTickTimes: [0, 12, 24, 36, 48].map((h) => h * BIN),
  };
}

/** A drawing of `domain` on its own, no picture involved. */
function freshDrawing(domain: TimeSpan) {
  const canvas = new RasterCanvas();
  drawMatrixBodyCanvas(body(domain, canvas));
  return canvas;
}

describe("the heat map's held cells while a newer answer is awaited", () => {
  let dpr = 1;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    hook.rested = null;
    vi.stubGlobal("window", { setTimeout, clearTimeout, get devicePixelRatio() { return dpr; } });
    vi.stubGlobal("document", { createElement: () => new RasterCanvas() });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([1, 1.5])("are moved while the domain moves and drawn afresh once it rests (device pixel ratio %s)", (ratio) => {
    dpr = ratio;
    const { present } = useCanvasPicture();
    const target = new RasterCanvas();
    let draws = 0;
    const show = (domain: TimeSpan, cellsAwaited: boolean) =>
      present(heatmapPicture({
        body: body(domain, target), rested: hook.rested, dpr, theme: "light", binWidthMicros: BIN, tickUnit: "12h",
        cellsAwaited, onStats: () => (draws += 1),
      }));
    const answered = { startMicros: 0, endMicros: 37 * BIN };
    show(answered, false);
    expect(draws).toBe(1);
    expect(differing(target, freshDrawing(answered))).toBe(0);

    // A pan by whole bins asks a newer answer; the cells held meanwhile are the same answer's. While the
    // domain moves, the picture is only moved (no drawing on the gesture's frames), and its copy puts
    // some cell edges a device pixel away from a drawing's.
    const panned = { startMicros: 5 * BIN, endMicros: 42 * BIN };
    show(panned, true);
    vi.advanceTimersByTime(PICTURE_REST_MS / 2);
    show(panned, true);
    expect(draws).toBe(1);
    expect(differing(target, freshDrawing(panned))).toBeGreaterThan(0);

    // Rested, the answer still awaited: the held cells are drawn anew, pixel for pixel as a fresh drawing
    // of them, and stay so without further drawing or timers until the answer comes.
    vi.advanceTimersByTime(PICTURE_REST_MS);
    expect(hook.rested).toEqual(panned);
    show(panned, true);
    expect(draws).toBe(2);
    expect(differing(target, freshDrawing(panned))).toBe(0);
    show(panned, true);
    expect(draws).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
  });
});
