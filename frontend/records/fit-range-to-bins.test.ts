import { describe, expect, it } from "vitest";
import { DAY_MICROS, TIME_BIN_LADDER, binStartMicros, chooseBinForSpan, fitRangeToBins } from "./time-bins";
import type { TimeBin } from "./time-bins";

// The rule as stated: per rung, try every count from the first that covers the range, 1,600 more at
// most, until the span rule picks that rung (a candidate) or a coarser one (none).
function fitRangeToBinsStepwise(start: number, end: number) {
  if (!(end > start)) return { startMicros: start, endMicros: end, bin: TIME_BIN_LADDER[0] };
  const span = end - start;
  let best: { startMicros: number; endMicros: number; bin: TimeBin } | null = null;
  TIME_BIN_LADDER.forEach((candidate, index) => {
    const s = binStartMicros(start, candidate);
    const first = Math.max(1, Math.ceil((end - s) / candidate.widthMicros));
    for (let n = first; n <= first + 1600; n += 1) {
      const length = n * candidate.widthMicros;
      const picked = TIME_BIN_LADDER.indexOf(chooseBinForSpan(length).bin);
      if (picked === index) {
        const bestLength = best ? best.endMicros - best.startMicros : Infinity;
        if (length < bestLength || (length === bestLength && Math.abs(length - span) < Math.abs(bestLength - span))) {
          best = { startMicros: s, endMicros: s + length, bin: candidate };
        }
        return;
      }
      if (picked > index) return;
    }
  });
  if (best) return best;
  const { bin } = chooseBinForSpan(span);
  const s = binStartMicros(start, bin);
  return { startMicros: s, endMicros: s + Math.max(1, Math.ceil((end - s) / bin.widthMicros)) * bin.widthMicros, bin };
}

// A small seeded generator, so a failure names its case and repeats.
function generator(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe("fitRangeToBins in closed form", () => {
  it("agrees with trying each count, for random ranges from a microsecond to thirty years", () => {
    const random = generator(20261217);
    const YEAR = 365 * DAY_MICROS;
    const mismatches: string[] = [];
    for (let i = 0; i < 800; i += 1) {
      const start = Math.round((random() * 120 - 60) * YEAR);
      const span = Math.max(1, Math.round(Math.exp(random() * Math.log(30 * YEAR))));
      const got = fitRangeToBins(start, start + span);
      const want = fitRangeToBinsStepwise(start, start + span);
      if (got.startMicros !== want.startMicros || got.endMicros !== want.endMicros || got.bin !== want.bin) {
        mismatches.push(`${start} + ${span}`);
      }
    }
    expect(mismatches).toEqual([]);
    // The step-by-step rule costs milliseconds a case; this bound only keeps a loaded machine from failing it.
  }, 60_000);

  it("agrees at the lengths where the span rule changes rung, and for aligned and empty ranges", () => {
    const cases: [number, number][] = [[5, 5], [10, 3]];
    for (let i = 1; i < TIME_BIN_LADDER.length; i += 1) {
      const edge = 200 * Math.sqrt(TIME_BIN_LADDER[i - 1].widthMicros * TIME_BIN_LADDER[i].widthMicros);
      for (const delta of [-TIME_BIN_LADDER[i].widthMicros, -1, 0, 1, TIME_BIN_LADDER[i].widthMicros]) {
        cases.push([0, Math.round(edge + delta)], [DAY_MICROS * 3 + 17, DAY_MICROS * 3 + 17 + Math.round(edge + delta)]);
      }
    }
    for (const [start, end] of cases) expect(fitRangeToBins(start, end)).toEqual(fitRangeToBinsStepwise(start, end));
  });
});
