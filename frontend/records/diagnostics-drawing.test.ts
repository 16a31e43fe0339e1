import { describe, expect, it } from "vitest";
import type { SeriesColumns } from "./diagnostics-decimation";
import type { Context2D, CurveSeries, CurvesScene } from "./diagnostics-drawing";
import { backingSize, bandStretches, drawDiagnosticsCurves, fitLabel } from "./diagnostics-drawing";
import { pictureSlices } from "./diagnostics-picture-drawer";

describe("fitLabel", () => {
  // 7 px per character: 140 px hold 20 characters.
  it.each([
    ["Noise (mV)", 140, "Noise (mV)"],
    ["Ambient Temperature (deg C)", 200, "Ambient Temperature (deg C)"],
    ["Ambient Temperature (deg C)", 140, "Amb. Temp. (deg C)"],
    ["Ambient Temperature (deg C)", 70, "Amb. Temp…"],
    ["Memory Usage Percentage (%)", 140, "Memory Usage Percen…"],
    ["Detections", 35, "Dets."],
  ])("%s in %i px reads %s", (label, px, expected) => {
    expect(fitLabel(label, px)).toBe(expected);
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
