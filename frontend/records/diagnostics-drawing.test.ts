import { describe, expect, it } from "vitest";
import { bandStretches, fitLabel } from "./diagnostics-drawing";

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
