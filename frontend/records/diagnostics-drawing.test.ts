import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { SeriesColumns } from "./diagnostics-decimation";
import type { Context2D, CurveSeries, CurvesScene } from "./diagnostics-drawing";
import { backingSize, bandStretches, drawDiagnosticsAxes, drawDiagnosticsCurves, drawDiagnosticsGrid, uprightTitleCentre } from "./diagnostics-drawing";
import type { DiagnosticQuantity } from "./diagnostics-model";
import { DIAGNOSTICS_MARGIN, DIAGNOSTICS_MIN_PLOT } from "./diagnostics-model";
import { plotRectFor, timeScale } from "./overview-geometry";
import { chooseTimeAxisMarkers } from "./time-axis";
import { pictureSlices } from "./diagnostics-picture-drawer";

describe("uprightTitleCentre", () => {
  // The chart's margins: the plot starts 12 px down and ends 30 px above the box's bottom.
  const plotOf = (boxHeight: number) => plotRectFor(600, boxHeight, DIAGNOSTICS_MARGIN, DIAGNOSTICS_MIN_PLOT);
  it.each([
    ["a title shorter than the plot sits at the plot's middle", "left", 224, 70, 12 + (224 - 42) / 2],
    ["one longer than the plot reaches into the margins, still at the plot's middle", "right", 224, 190, 12 + (224 - 42) / 2],
    ["one that would cross the box's top moves down just enough", "left", 187, 172, 86],
    ["one as long as the box fills it", "right", 120, 120, 60],
    ["a left one longer than the box starts at its bottom, where it is read from", "left", 96, 190, 96 - 95],
    ["a right one longer than the box starts at its top, where it is read from", "right", 96, 190, 95],
  ] as const)("%s", (_name, side, boxHeight, length, centre) => {
    const at = uprightTitleCentre(plotOf(boxHeight), boxHeight, length, side);
    expect(at).toBeCloseTo(centre, 6);
    if (length <= boxHeight) {
      expect(at - length / 2).toBeGreaterThanOrEqual(0);
      expect(at + length / 2).toBeLessThanOrEqual(boxHeight);
    }
  });
});

describe("bandStretches", () => {
  const WIDTH = 100;
  const BAND = 16;
  const REACH = 8;
  let seed = 11;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  // Ascending x positions (NaN: a break in the line).
  const dense = Array.from({ length: 400 }, (_, i) => -50 + i * 0.5 + noise() * 0.4);
  const CASES: [string, number[]][] = [
    ["four points per pixel column, from half a plot before it to half after", dense],
    ["breaks every few points", dense.map((x, i) => (i % 7 === 3 || i % 11 === 0 ? NaN : x))],
    ["one segment across several bands", [-30, 5, 70, 140]],
    ["a segment that ends within reach of the next band", [10, 20, 38.5, 200]],
    ["points only before the plot", [-40, -30, -20]],
    ["points only after the plot", [120, 130]],
    ["a lone point between breaks", [NaN, 50, NaN]],
    ["a point on a band edge", [0, 16, 32, 48]],
  ];

  it.each(CASES)("%s: each band holds every segment and point that reaches it, and little else", (_name, points) => {
    const xs = Float64Array.from(points);
    const stretches = bandStretches(xs, WIDTH, BAND, REACH);
    expect(stretches.length).toBe(2 * Math.ceil(WIDTH / BAND));
    for (let b = 0; b < stretches.length / 2; b += 1) {
      const [from, to] = [stretches[2 * b], stretches[2 * b + 1]];
      const lo = b * BAND - REACH;
      const hi = Math.min(WIDTH, (b + 1) * BAND) + REACH;
      const within = (k: number) => k >= from && k <= to;
      xs.forEach((x, k) => {
        if (x >= lo && x <= hi) expect(within(k), `band ${b}: point ${k} at ${x}`).toBe(true);
        const next = xs[k + 1];
        // A segment whose x extent meets the band's reach.
        if (k + 1 < xs.length && !Number.isNaN(x) && !Number.isNaN(next) && Math.max(x, next) >= lo && Math.min(x, next) <= hi) {
          expect(within(k) && within(k + 1), `band ${b}: segment ${k}-${k + 1}`).toBe(true);
        }
      });
      // Inside the stretch, only points the band's reach holds (its ends may lie beyond).
      for (let k = from + 1; k < to; k += 1) {
        if (!Number.isNaN(xs[k])) expect(xs[k] >= lo && xs[k] <= hi, `band ${b}: point ${k} at ${xs[k]} is not needed`).toBe(true);
      }
    }
  });

  it("gives empty stretches without points", () => {
    const stretches = bandStretches(new Float64Array(0), WIDTH, BAND, REACH);
    for (let b = 0; b < stretches.length; b += 2) expect(stretches[b + 1]).toBeLessThan(stretches[b]);
  });
});

describe("drawing a picture in slices", () => {
  /**
   * A context that keeps each stroke and fill with its style, its clip and its path in the whole
   * picture's device pixels (`offsetPx`: where the slice's canvas starts).
   */
  function recorder(offsetPx: number) {
    const drawn: string[] = [];
    let scale = 1;
    let shift = 0;
    let path: string[] = [];
    let clip = "";
    const x = (value: number) => (value * scale + shift + offsetPx).toFixed(6);
    const y = (value: number) => (value * scale).toFixed(6);
    const context = {
      lineWidth: 1,
      globalAlpha: 1,
      strokeStyle: "",
      fillStyle: "",
      setTransform(a: number, _b: number, _c: number, _d: number, e: number) {
        scale = a;
        shift = e;
      },
      clearRect() {},
      save() {},
      restore() {},
      beginPath() {
        path = [];
      },
      rect(left: number, top: number, width: number, height: number) {
        path.push(`R ${x(left)} ${y(top)} ${(width * scale).toFixed(6)} ${y(height)}`);
      },
      clip() {
        clip = path.join(" ");
      },
      moveTo(px: number, py: number) {
        path.push(`M ${x(px)} ${y(py)}`);
      },
      lineTo(px: number, py: number) {
        path.push(`L ${x(px)} ${y(py)}`);
      },
      arc(px: number, py: number, radius: number) {
        path.push(`A ${x(px)} ${y(py)} ${radius}`);
      },
      stroke() {
        drawn.push(`stroke ${String(context.strokeStyle)} ${context.lineWidth} ${context.globalAlpha} in ${clip}: ${path.join(" ")}`);
      },
      fill() {
        drawn.push(`fill ${String(context.fillStyle)} ${context.globalAlpha} in ${clip}: ${path.join(" ")}`);
      },
    };
    return { context: context as unknown as Context2D, drawn };
  }

  let seed = 5;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const columns = (rows: number, gapsEvery: number): SeriesColumns => {
    const times = Float64Array.from({ length: rows }, (_, i) => i * 1000 + Math.floor(noise() * 900));
    const values = Float64Array.from({ length: rows }, (_, i) => (i % gapsEvery === 5 ? NaN : 50 + 40 * Math.sin(i / 30) + noise() * 20));
    return { times, values, finite: values.filter((v) => v === v).length };
  };
  const series = (rows: number, color: string, showRange: boolean): CurveSeries => ({
    key: color,
    color,
    showRange,
    domain: [0, 120],
    columns: columns(rows, 97),
    minColumns: showRange ? columns(rows / 4, 13) : null,
    maxColumns: showRange ? columns(rows / 4, 17) : null,
  });

  // Squares (more than 4,000 values) and discs, with and without the minimum and maximum lines; the
  // answer's window reaches half a plot beyond each side.
  it.each([
    ["squares, dpr 1", 12_000, 1, false],
    ["squares and min/max lines, dpr 2", 12_000, 2, true],
    ["discs, dpr 1", 3_000, 1, true],
    ["discs, dpr 1.5", 3_000, 1.5, false],
  ])("%s: the slices stroke and fill exactly what the whole picture does in their bands", (_name, rows, dpr, showRange) => {
    const scene: CurvesScene = {
      width: 317,
      height: 120,
      dpr,
      domainStartMicros: rows * 250,
      domainEndMicros: rows * 750,
      left: series(rows, "#d97706", showRange),
      right: series(rows, "#2563eb", false),
    };
    const whole = recorder(0);
    drawDiagnosticsCurves(whole.context, scene);
    const [widthPx] = backingSize(scene.width, scene.height, dpr);
    for (const count of [2, 3]) {
      const sliced: string[] = [];
      for (const slice of pictureSlices(widthPx, count)) {
        const part = recorder(slice.fromPx);
        drawDiagnosticsCurves(part.context, scene, slice);
        sliced.push(...part.drawn);
      }
      expect(sliced.length).toBeGreaterThan(20);
      expect([...sliced].sort()).toEqual([...whole.drawn].sort());
    }
  });
});

/** Just enough of the DOM for the SVG helpers, counting the changes a MutationObserver would see. */
class FakeElement {
  readonly nodeType = 1;
  parentNode: FakeElement | null = null;
  readonly childNodes: FakeElement[] = [];
  private readonly attrs = new Map<string, string>();
  private text = "";
  constructor(readonly localName: string, private readonly changes: { childList: number; attributes: number }) {}
  get firstChild() { return this.childNodes[0] ?? null; }
  get nextSibling() {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  get attributes() { return [...this.attrs].map(([name, value]) => ({ name, value })); }
  get textContent() { return this.text; }
  set textContent(value: string) { this.text = value; }
  /** A 12 px semibold title's length, about 7 px a character. */
  getComputedTextLength() { return this.text.length * 7; }
  hasAttribute(name: string) { return this.attrs.has(name); }
  getAttribute(name: string) { return this.attrs.get(name) ?? null; }
  setAttribute(name: string, value: string) { this.attrs.set(name, value); this.changes.attributes += 1; }
  removeAttribute(name: string) { this.attrs.delete(name); this.changes.attributes += 1; }
  appendChild(child: FakeElement) { return this.insertBefore(child, null); }
  insertBefore(child: FakeElement, before: FakeElement | null) {
    const at = before ? this.childNodes.indexOf(before) : this.childNodes.length;
    this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, child);
    child.parentNode = this;
    this.changes.childList += 1;
    return child;
  }
  removeChild(child: FakeElement) {
    this.childNodes.splice(this.childNodes.indexOf(child), 1);
    child.parentNode = null;
    this.changes.childList += 1;
    return child;
  }
  /** The markup, attributes in the order they were first written (as the DOM keeps them). */
  serialize(): string {
    const attrs = this.attributes.map(({ name, value }) => ` ${name}="${value}"`).join("");
    return `<${this.localName}${attrs}>${this.text}${this.childNodes.map((c) => c.serialize()).join("")}</${this.localName}>`;
  }
}

describe("the diagnostics grid and value axes", () => {
  const changes = { childList: 0, attributes: 0 };
  const group = () => new FakeElement("g", changes) as unknown as SVGGElement;
  const markup = (g: SVGGElement) => (g as unknown as FakeElement).serialize();
  beforeAll(() => {
    vi.stubGlobal("document", { createElementNS: (_ns: string, tag: string) => new FakeElement(tag, changes) });
  });
  afterAll(() => {
    vi.unstubAllGlobals();
  });
  const HOUR = 3_600_000_000;
  const quantity = (label: string) => ({ key: label, label }) as unknown as DiagnosticQuantity;
  const axis = (domain: [number, number], color = "#1f77b4", label = "Noise (mV)") => ({ key: label, domain, color, showRange: false, quantity: quantity(label) });
  const scene = (startMicros: number, span: number, width: number, left: ReturnType<typeof axis> | null) => {
    const plot = plotRectFor(width, 200, DIAGNOSTICS_MARGIN, DIAGNOSTICS_MIN_PLOT);
    const domain = { startMicros, endMicros: startMicros + span };
    const markers = chooseTimeAxisMarkers(domain.startMicros, domain.endMicros, { widthPx: plot.width });
    return {
      plot,
      x: timeScale(domain, plot).x,
      primaryTimes: markers.primaryMarkers.map((m) => m.timeMicros),
      secondaryTimes: markers.secondaryMarkerTimes,
      left,
    };
  };
  const noise = axis([0, 120]);
  // Each frame's grid, updated in place over the one before, is the same markup as that frame drawn
  // into an empty group: a drag's pan steps, zooms that change the number of markers, the left axis
  // coming and going with another domain, and a resized plot.
  const frames = [
    ...Array.from({ length: 40 }, (_, i) => scene(i * 0.01 * HOUR, 6 * HOUR, 900, noise)),
    scene(0, 30 * HOUR, 900, noise),
    scene(0, 0.5 * HOUR, 900, noise),
    scene(0, 0.5 * HOUR, 900, null),
    scene(0, 0.5 * HOUR, 900, axis([-3.5, 41.2])),
    scene(0, 3 * 24 * HOUR, 420, axis([-3.5, 41.2])),
    scene(0, 6 * HOUR, 1400, noise),
  ];
  it("updated in place on each frame, the grid is what a fresh draw makes", () => {
    const grid = group();
    for (const frame of frames) {
      drawDiagnosticsGrid(grid, frame);
      const fresh = group();
      drawDiagnosticsGrid(fresh, frame);
      expect(markup(grid)).toBe(markup(fresh));
    }
  });
  it("changes only attributes while a pan keeps the number of lines", () => {
    const grid = group();
    drawDiagnosticsGrid(grid, frames[0]);
    let lineChanges = 0;
    for (const frame of frames.slice(1, 40)) {
      const before = (grid as unknown as FakeElement).childNodes.length;
      changes.childList = 0;
      drawDiagnosticsGrid(grid, frame);
      const after = (grid as unknown as FakeElement).childNodes.length;
      expect(changes.childList).toBe(Math.abs(after - before));
      lineChanges += changes.childList;
    }
    // A pan of an hour moves a few markers in or out, not the grid's hundred-odd lines each frame.
    expect(lineChanges).toBeLessThan(20);
  });
  it("draws the value axes again only when their domains, colours, labels or plot change", () => {
    const axes = group();
    const base = scene(0, 6 * HOUR, 900, noise);
    const right = axis([0, 25], "#ff7f0e", "Ambient Temperature (deg C)");
    drawDiagnosticsAxes(axes, { plot: base.plot, left: noise, right });
    const drawn = markup(axes);
    const cases: [string, Parameters<typeof drawDiagnosticsAxes>[1], boolean][] = [
      ["new but equal series", { plot: { ...base.plot }, left: axis([0, 120]), right: axis([0, 25], "#ff7f0e", "Ambient Temperature (deg C)") }, false],
      ["another left domain", { plot: base.plot, left: axis([0, 140]), right }, true],
      ["another right colour", { plot: base.plot, left: noise, right: axis([0, 25], "#2ca02c", "Ambient Temperature (deg C)") }, true],
      ["another label", { plot: base.plot, left: noise, right: axis([0, 25], "#ff7f0e", "Memory Usage Percentage (%)") }, true],
      ["no right axis", { plot: base.plot, left: noise, right: null }, true],
      ["a taller plot", { plot: { ...base.plot, height: base.plot.height + 40 }, left: noise, right }, true],
    ];
    for (const [name, next, redrawn] of cases) {
      drawDiagnosticsAxes(axes, { plot: base.plot, left: noise, right });
      expect(markup(axes), name).toBe(drawn);
      changes.childList = 0;
      changes.attributes = 0;
      drawDiagnosticsAxes(axes, next);
      expect(changes.childList + changes.attributes > 0, name).toBe(redrawn);
      const fresh = group();
      drawDiagnosticsAxes(fresh, next);
      expect(markup(axes), name).toBe(markup(fresh));
    }
  });
  it("titles each axis with its whole label, kept inside the chart where the chart can hold it", () => {
    // Titles of 27 characters (189 px here) on plots shorter than that: a chart 200 px high holds them
    // whole, one 120 px high their start, from the bottom up where the left title is read from.
    const long = "Ambient Temperature (deg C)";
    const titles = (g: FakeElement): FakeElement[] =>
      g.childNodes.flatMap((child) => (child.localName === "text" && child.getAttribute("font-size") === "12" ? [child] : titles(child)));
    for (const [boxHeight, centre] of [[200, 94.5], [120, 120 - 94.5]]) {
      const axes = group();
      const plot = plotRectFor(900, boxHeight, DIAGNOSTICS_MARGIN, DIAGNOSTICS_MIN_PLOT);
      expect(plot.height).toBeLessThan(long.length * 7);
      drawDiagnosticsAxes(axes, { plot, left: axis([0, 25], "#d97706", long), right: axis([0, 1], "#2563eb", "Noise of Detections (mV)") });
      const [left, right] = titles(axes as unknown as FakeElement);
      expect(left.textContent, `${boxHeight} px`).toBe(long);
      expect(right.textContent, `${boxHeight} px`).toBe("Noise of Detections (mV)");
      expect(Number(left.getAttribute("y")), `${boxHeight} px`).toBeCloseTo(centre, 6);
      expect(left.getAttribute("transform")).toBe(`rotate(-90 12 ${left.getAttribute("y")})`);
      expect(right.getAttribute("transform")).toBe(`rotate(90 ${plot.left + plot.width + 60} ${right.getAttribute("y")})`);
    }
  });
});
