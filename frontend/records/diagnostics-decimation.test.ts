import { describe, expect, it } from "vitest";
import type { SeriesColumns } from "./diagnostics-decimation";
import { decimateSeries, rowsReaching, seriesColumns } from "./diagnostics-decimation";

/** A deterministic series: `n` rows from `t0`, `step` apart, NaN where `missing(i)`. */
function series(n: number, t0: number, step: number, value: (i: number) => number, missing: (i: number) => boolean = () => false): SeriesColumns {
  const rows = Array.from({ length: n }, (_, i) => ({ t: t0 + i * step, v: missing(i) ? undefined : value(i) }));
  return seriesColumns(rows, (r) => r.t, (r) => r.v);
}

let seed = 7;
const noise = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

const CASES = [
  ["6,667 rows over 800 columns", series(6667, 0, 1_000_000, (i) => Math.sin(i / 40) * 10 + noise() * 4), { originMicros: 0, pxPerMicro: 800 / 6_667_000_000 }],
  ["rows with gaps (DIAG_FAST rows lack the quantity)", series(3000, 5_000_000, 2_000_000, () => -90 + noise() * 30, (i) => i % 7 !== 0 && i % 3 === 0), { originMicros: 0, pxPerMicro: 300 / 6_000_000_000 }],
  ["a range that starts half a span before the plot", series(2000, -1_000_000_000, 1_000_000, (i) => (i % 17) - 8), { originMicros: 0, pxPerMicro: 400 / 1_000_000_000 }],
  ["fewer rows than columns", series(50, 0, 60_000_000, (i) => i * i), { originMicros: 0, pxPerMicro: 1000 / 3_000_000_000 }],
  ["equal values", series(500, 0, 1_000_000, () => 20), { originMicros: 0, pxPerMicro: 10 / 500_000_000 }],
  ["isolated values between gaps", series(400, 0, 1_000_000, (i) => i, (i) => i % 2 === 1), { originMicros: 0, pxPerMicro: 20 / 400_000_000 }],
] as const;

describe("decimateSeries", () => {
  it.each(CASES)("%s: every column keeps its minimum, maximum, first and last value, in row order", (_name, columns, scale) => {
    const samples = [...decimateSeries(columns, scale)].filter((i) => i >= 0);
    // A run of finite values is named by the number of missing values before it; raw extremes per run and column.
    const column = (i: number) => Math.floor((columns.times[i] - scale.originMicros) * scale.pxPerMicro);
    const groupOf = (() => {
      const missingBefore = new Int32Array(columns.values.length);
      for (let i = 1; i < columns.values.length; i += 1) missingBefore[i] = missingBefore[i - 1] + (Number.isNaN(columns.values[i - 1]) ? 1 : 0);
      return (i: number) => `${missingBefore[i]}:${column(i)}`;
    })();
    const raw = new Map<string, { first: number; last: number; min: number; max: number }>();
    columns.values.forEach((v, i) => {
      if (Number.isNaN(v)) return;
      const held = raw.get(groupOf(i));
      if (!held) raw.set(groupOf(i), { first: i, last: i, min: v, max: v });
      else Object.assign(held, { last: i, min: Math.min(held.min, v), max: Math.max(held.max, v) });
    });
    const kept = new Map<string, number[]>();
    for (const i of samples) {
      const group = groupOf(i);
      if (!kept.has(group)) kept.set(group, []);
      kept.get(group)!.push(i);
    }

    expect(samples).toEqual([...samples].sort((a, b) => a - b));
    expect(new Set(samples).size).toBe(samples.length);
    expect([...kept.keys()].sort()).toEqual([...raw.keys()].sort());
    for (const [group, want] of raw) {
      const indices = kept.get(group)!;
      const values = indices.map((i) => columns.values[i]);
      expect([Math.min(...values), Math.max(...values), indices[0], indices.at(-1)], group).toEqual([want.min, want.max, want.first, want.last]);
      expect(indices.length, group).toBeLessThanOrEqual(4);
    }
  });

  it("lifts the line at every missing value, and only there", () => {
    const columns = series(12, 0, 1_000_000, (i) => i, (i) => i === 4 || i === 5 || i === 9);
    const samples = [...decimateSeries(columns, { originMicros: 0, pxPerMicro: 1e-6 })];
    expect(samples).toEqual([0, 1, 2, 3, -1, 6, 7, 8, -1, 10, 11]);
  });

  it("draws few samples for many rows", () => {
    const columns = series(100_000, 0, 1_000_000, () => noise());
    expect(decimateSeries(columns, { originMicros: 0, pxPerMicro: 1000 / 100_000_000_000 }).length).toBeLessThanOrEqual(4 * 1000);
  });
});

describe("rowsReaching", () => {
  // Rows at x = 0, 10, 20, ... 90 device pixels.
  const times = Float64Array.from({ length: 10 }, (_, i) => 1_000 + i * 10);
  const scale = { originMicros: 1_000, pxPerMicro: 1 };
  it.each([
    ["the rows within, and one at each side", 25, 55, [2, 7]],
    ["from a row: the one before it too; up to a row: that row last", 30, 50, [2, 6]],
    ["everything", -100, 1_000, [0, 10]],
    ["before every row", -50, -20, [0, 1]],
    ["after every row", 200, 300, [9, 10]],
    ["between two rows", 41, 49, [4, 6]],
  ] as const)("%s", (_name, fromPx, toPx, expected) => {
    expect(rowsReaching(times, scale, fromPx, toPx)).toEqual(expected);
  });

  it("decimates the rows reaching a stretch as the whole series decimates there", () => {
    const columns = series(3000, 0, 1_000_000, (i) => Math.sin(i / 9) * 5 + noise(), (i) => i % 13 === 5);
    const scale = { originMicros: 1_000_000_000, pxPerMicro: 400 / 1_000_000_000 };
    const range = rowsReaching(columns.times, scale, -8, 408);
    const x = (i: number) => (columns.times[i] - scale.originMicros) * scale.pxPerMicro;
    const inside = (samples: Int32Array) => [...samples].filter((i) => i >= 0 && x(i) >= 0 && x(i) < 400);
    expect(inside(decimateSeries(columns, scale, range))).toEqual(inside(decimateSeries(columns, scale)));
    expect(range[1] - range[0]).toBeLessThan(columns.times.length / 2);
  });
});
