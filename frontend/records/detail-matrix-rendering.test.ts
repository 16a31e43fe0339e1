import { describe, expect, it } from "vitest";
import { heatmapLegendSteps } from "./colour-scales";
import type { BodyDrawInput, EventGlyphsInput } from "./detail-matrix-rendering";
import {
  NO_DATA_FALLBACK, cellEdges, detectionOpacity, drawEventGlyphs, drawMatrixBodyCanvas, eventGlyphOpacity, pointStyle,
  sameEventGlyphs,
} from "./detail-matrix-rendering";
import type { DetectionMarker } from "./detail-matrix-view-model";
import { eventSubtype } from "./detail-matrix-view-model";

/** A 2D context that records style changes and the shapes of each fill and stroke. */
function recordingCanvas() {
  const log: { op: string; style?: string; alpha?: number; shapes?: number[][] }[] = [];
  let path: number[][] = [];
  const context = {
    globalAlpha: 1,
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 1,
    lineCap: "butt",
    setTransform() {},
    clearRect() {},
    save() {},
    restore() {},
    clip() {},
    beginPath() {
      path = [];
    },
    rect(x: number, y: number, w: number, h: number) {
      path.push([x, y, w, h]);
    },
    moveTo() {},
    lineTo(x: number, y: number) {
      path.push([x, y]);
    },
    arc(x: number, y: number, r: number) {
      path.push([x, y, r]);
    },
    fill() {
      log.push({ op: "fill", style: this.fillStyle, alpha: this.globalAlpha, shapes: path });
    },
    // Rectangles filled one by one in one style are logged as one fill of them all.
    fillRect(x: number, y: number, w: number, h: number) {
      const last = log.at(-1);
      if (last?.op === "fillRect" && last.style === this.fillStyle && last.alpha === this.globalAlpha) last.shapes!.push([x, y, w, h]);
      else log.push({ op: "fillRect", style: this.fillStyle, alpha: this.globalAlpha, shapes: [[x, y, w, h]] });
    },
    stroke() {
      log.push({ op: "stroke", style: this.strokeStyle, alpha: this.globalAlpha, shapes: path });
    },
  };
  const canvas = { width: 0, height: 0, getContext: () => context } as unknown as HTMLCanvasElement;
  return { canvas, log };
}

const HOUR = 3_600_000_000;
const bands = heatmapLegendSteps("detection_rate_per_hour", 200, "viridis");
const noHighlights = {
  highlightedTransmitters: new Set<string>(),
  highlightColorByTransmitter: new Map<string, string>(),
  highlightedReceivers: new Set<string>(),
  colorByTransmitter: new Map<string, string>(),
};
const marker = (transmitterId: string, extra: Partial<DetectionMarker> = {}): DetectionMarker => ({
  timeMicros: HOUR,
  rowId: "R",
  receiverSerial: "R",
  transmitterId,
  detectionType: "",
  receiverBuiltin: false,
  selfTransmission: false,
  jitterUnit: 0.5,
  ...extra,
});

function input(overrides: Partial<BodyDrawInput>): BodyDrawInput {
  return {
    canvas: null,
    virtualRows: [
      { index: 0, start: 160, size: 16 },
      { index: 1, start: 176, size: 16 },
    ],
    displayRows: [
      { id: "A", sourceIndex: 0 },
      { id: "B", sourceIndex: 1 },
    ],
    detectionsByRow: new Map(),
    cellsByRow: new Map(),
    canvasTop: 160,
    canvasHeight: 32,
    plotWidth: 1000,
    domainStartMicros: 0,
    domainEndMicros: 10 * HOUR,
    detectionOpacity: 1,
    highlights: noHighlights,
    points: false,
    cellWidth: 100,
    bands,
    focusedBandId: null,
    xOf: (t) => (t / (10 * HOUR)) * 1000,
    primaryTickTimes: [],
    ...overrides,
  };
}

function glyphInput(canvas: HTMLCanvasElement): EventGlyphsInput {
  return {
    canvas, rows: [], width: 172, height: 32, dpr: 1, domainStartMicros: 0, domainEndMicros: 1000, xOf: (t) => t,
    plotWidth: 100, margin: 6, muted: false, focusedSubtype: "init",
  };
}

describe("event glyphs", () => {
  it.each([
    ["EVENT_INIT", null, "init"],
    ["EVENT_FAULT", "TRANSPONDING_X", "fault"],
    ["EVENT_OFFLOAD", null, "offload"],
    ["EVENT", "Transponding_on", "transponding"],
    ["EVENT_TRANSPONDING_ON", undefined, "transponding"],
    ["EVENT", "PC Time", "generic"],
  ])("%s with detail %j is a %s glyph", (event_type, detail, subtype) => {
    expect(eventSubtype({ event_type, detail })).toBe(subtype);
  });

  it.each([
    ["no focus, detections shown", "fault", false, null, 0.72],
    ["no focus, detections muted", "fault", true, null, 1],
    ["the focused subtype", "init", false, "init", 1],
    ["another subtype while one is focused", "fault", true, "init", 0.14],
  ] as const)("opacity for %s", (_name, subtype, muted, focused, opacity) => {
    expect(eventGlyphOpacity(subtype, muted, focused)).toBe(opacity);
  });

  it("draws the glyphs of the plot (and 6 px beyond it) in layers: overlapping ones stack, a later one on top", () => {
    const { canvas, log } = recordingCanvas();
    const events = [
      { time_micros: -7, subtype: "generic" },
      { time_micros: -5, subtype: "fault" },
      { time_micros: 50, subtype: "init" },
      { time_micros: 52, subtype: "init" },
      { time_micros: 58, subtype: "offload" },
      { time_micros: 105, subtype: "generic" },
      { time_micros: 107, subtype: "offload" },
    ] as const;
    const drawn = drawEventGlyphs({
      ...glyphInput(canvas), rows: [{ top: 0, events }, { top: 16, events: [{ time_micros: 10, subtype: "generic" }] }],
    });
    // Beyond 6 px of the plot's ends nothing is drawn, though the canvas reaches into the right margin.
    expect(drawn).toBe(6);
    const fills = log.filter((entry) => entry.op === "fill");
    // Layer 0: the first init, the fault, both generic circles (one per row, 8 px below its top);
    // layer 1: the init 2 px later; layer 2: the offload over both inits.
    expect(fills.map((f) => [f.style, f.alpha, f.shapes?.length])).toEqual([
      ["#2563eb", 1, 2], ["#dc2626", 0.14, 2], ["#0d9488", 0.14, 2], ["#2563eb", 1, 2], ["#d97706", 0.14, 6],
    ]);
    expect(fills[2].shapes).toEqual([[105, 8, 3], [10, 24, 3]]);
  });

  it("is drawn again only when what it shows changed", () => {
    const { canvas } = recordingCanvas();
    const events = [{ time_micros: 10, subtype: "init" }] as const;
    const drawn = { ...glyphInput(canvas), rows: [{ top: 0, events }] };
    // Equal rows holding the very same events (a render for another view's answer) draw nothing new.
    expect(sameEventGlyphs(drawn, { ...drawn, rows: [{ top: 0, events }], xOf: (t) => t })).toBe(true);
    const changes: [string, Partial<EventGlyphsInput>][] = [
      ["new events of equal content", { rows: [{ top: 0, events: [...events] }] }],
      ["a row moved", { rows: [{ top: 16, events }] }],
      ["another row", { rows: [{ top: 0, events }, { top: 16, events }] }],
      ["the domain", { domainEndMicros: 2000 }],
      ["the plot's width", { plotWidth: 120, width: 192 }],
      ["the canvas's height", { height: 48 }],
      ["the pixel ratio", { dpr: 2 }],
      ["muted detections", { muted: true }],
      ["the focused subtype", { focusedSubtype: null }],
      ["another canvas", { canvas: recordingCanvas().canvas }],
    ];
    for (const [name, change] of changes) expect(sameEventGlyphs(drawn, { ...drawn, ...change }), name).toBe(false);
    expect(sameEventGlyphs(null, drawn)).toBe(false);
  });

  it("mutes detections behind events or a focused subtype", () => {
    expect(detectionOpacity(false, null)).toBe(1);
    expect(detectionOpacity(true, null)).toBe(0.28);
    expect(detectionOpacity(false, "offload")).toBe(0.28);
  });
});

describe("point styles", () => {
  it("with one highlighted transmitter the others are muted to 0.34 and it gets its ring colour", () => {
    const highlights = {
      ...noHighlights,
      highlightedTransmitters: new Set(["T1"]),
      highlightColorByTransmitter: new Map([["T1", "#ff2d55"]]),
    };
    const lit = pointStyle(marker("T1"), 1, highlights, "#111827");
    const other = pointStyle(marker("T2", { receiverBuiltin: true }), 1, highlights, "#111827");
    expect(lit).toMatchObject({ fillColor: "#2563eb", fillAlpha: 1, highlighted: true, ringColor: "#ff2d55" });
    expect(other).toMatchObject({ fillColor: "#f59e0b", fillAlpha: 0.34, muted: true, ringColor: null });
  });

  it("a highlighted receiver rings its detections in the foreground colour; a self transmission gets a cross", () => {
    const highlights = { ...noHighlights, highlightedReceivers: new Set(["R"]) };
    const style = pointStyle(marker("T", { selfTransmission: true }), 0.28, highlights, "#111827", 0.5);
    expect(style).toMatchObject({ ringColor: "#111827", fillAlpha: 0.28, crossAlpha: 0.14 });
    expect(pointStyle(marker("T"), 1, noHighlights, "#111").crossAlpha).toBe(0);
  });
});

describe("Canvas 2D body", () => {
  it.each([
    ["whole pixels stay", 10, 5, 1, { x: 10, w: 5 }],
    ["fractions round to the nearest pixel edge", 10.4, 5.3, 1, { x: 10, w: 6 }],
    ["a cell under a pixel keeps one", 10.2, 0.2, 1, { x: 10, w: 1 }],
    ["device pixels at ratio 2", 10.3, 5.1, 2, { x: 10.5, w: 5 }],
  ])("puts cell edges on device pixels: %s", (_name, x, width, dpr, edges) => {
    expect(cellEdges(x, width, dpr)).toEqual(edges);
  });

  it("leaves no gap and no overlap between neighbouring cells at fractional positions", () => {
    const width = 904 / 337;
    for (let i = 0; i < 336; i += 1) {
      const a = cellEdges(i * width, width, 1.25);
      const b = cellEdges((i + 1) * width, width, 1.25);
      expect(a.x + a.w).toBeCloseTo(b.x, 9);
    }
  });

  it("draws nothing without a canvas or a size", () => {
    expect(drawMatrixBodyCanvas(input({}))).toBeUndefined();
    expect(drawMatrixBodyCanvas(input({ canvas: recordingCanvas().canvas, plotWidth: 0 }))).toBeUndefined();
  });

  it("draws heat-map cells grouped by band, each colour set once, skipping values of 0 and below", () => {
    const { canvas, log } = recordingCanvas();
    const cells = (row: number) => [
      { row_index: row, start_micros: 0, value: 0.5 },
      { row_index: row, start_micros: HOUR, value: 250 },
      { row_index: row, start_micros: 2 * HOUR, value: 0 },
      { row_index: row, start_micros: 3 * HOUR, value: -2 },
      { row_index: row, start_micros: 4 * HOUR, value: 0.7 },
      { row_index: row, start_micros: 20 * HOUR, value: 5 }, // beyond the plot
    ];
    const stats = drawMatrixBodyCanvas(
      input({ canvas, cellsByRow: new Map([[0, cells(0)], [1, cells(1)]]), primaryTickTimes: [HOUR, 50 * HOUR] }),
    )!;
    expect(stats).toMatchObject({ renderer: "canvas2d", scatter_mode: false, cell_count: 6, primary_marker_count: 1 });
    const fills = log.filter((entry) => entry.op === "fill" || entry.op === "fillRect");
    // The row bands in the no-data colour, then one fill per band used.
    expect(fills[0]).toMatchObject({ style: NO_DATA_FALLBACK, shapes: [[0, 0.5, 1000, 15], [0, 16.5, 1000, 15]] });
    expect(fills.slice(1).map((f) => f.style)).toEqual([bands[0].color, bands[bands.length - 1].color]);
    expect(fills[1].shapes).toEqual([[0, 0.5, 100, 15], [400, 0.5, 100, 15], [0, 16.5, 100, 15], [400, 16.5, 100, 15]]);
    // The tick gaps: a line per row at the kept tick, in the no-data colour.
    expect(log.at(-1)).toMatchObject({ op: "stroke", style: NO_DATA_FALLBACK, alpha: 1, shapes: [[100, 15.5], [100, 31.5]] });
  });

  it("draws a cell under 1 px 1 px wide and dims the bands that are not focused", () => {
    const { canvas, log } = recordingCanvas();
    const cells = [
      { row_index: 0, start_micros: 0, value: 0.5 },
      { row_index: 0, start_micros: HOUR, value: 250 },
    ];
    drawMatrixBodyCanvas(
      input({ canvas, cellWidth: 0.2, focusedBandId: bands[0].id, detectionOpacity: 0.28, cellsByRow: new Map([[0, cells]]) }),
    );
    const fills = log.filter((entry) => entry.op === "fillRect");
    expect(fills[0]).toMatchObject({ alpha: 0.28, shapes: [[0, 0.5, 1, 15]] });
    expect(fills[1].alpha).toBeCloseTo(0.28 * 0.18);
  });

  it("draws points at their time and jittered row centre, culling those beyond their half size", () => {
    const { canvas, log } = recordingCanvas();
    const inside = marker("T1", { timeMicros: 0, jitterUnit: 1 });
    const edge = marker("T2", { timeMicros: -324_000_000 }); // 9 px left: beyond its 2.75 px half size
    const stats = drawMatrixBodyCanvas(
      input({ canvas, points: true, detectionsByRow: new Map([[1, [inside, edge]]]) }),
    )!;
    expect(stats).toMatchObject({ scatter_mode: true, source_detection_count: 2, point_count: 1, cell_count: 0 });
    const points = log.filter((entry) => entry.op === "fill")[1];
    expect(points).toMatchObject({ style: "#2563eb", shapes: [[0, 16 + 8 + 2, 2.75]] });
  });
});
