import { describe, expect, it } from "vitest";
import {
  DAY_MICROS, HOUR_MICROS, MINUTE_MICROS, SECOND_MICROS, TIME_BIN_LADDER, WEEK_MICROS, alignRangeToBin, binEndCeilMicros,
  binStartMicros, chooseBinForPixelWidth, chooseBinForSpan, coarsestSubDayBin, fitRangeToBins, formatDuration,
  formatUtcDateTime, formatUtcTimestamp, roundToBinForSpan, snapRangeToBin,
} from "./time-bins";

const rung = (label: string) => TIME_BIN_LADDER.find((bin) => bin.label === label)!;
const utc = (text: string) => Date.parse(text) * 1000;

describe("time bins", () => {
  it("the ladder has 27 rungs, finest first", () => {
    expect(TIME_BIN_LADDER).toHaveLength(27);
    expect(TIME_BIN_LADDER.map((b) => b.widthMicros)).toEqual([...TIME_BIN_LADDER.map((b) => b.widthMicros)].sort((a, b) => a - b));
  });

  it.each([
    ["one day targets 200 bins with 10m, not 5m", DAY_MICROS, 200, "10m", 144],
    ["half a second", SECOND_MICROS / 2, 200, "1s", 1],
    ["no span", 0, 200, "1s", 1],
    ["a year", 365 * DAY_MICROS, 200, "2d", 183],
  ])("chooseBinForSpan: %s", (_name, span, target, label, count) => {
    expect(chooseBinForSpan(span, target)).toMatchObject({ bin: rung(label), binCount: count });
  });

  it("chooseBinForPixelWidth takes the coarsest rung not wider than the maximum", () => {
    const choice = chooseBinForPixelWidth(HOUR_MICROS, 1000, 20);
    expect(choice.bin.label).toBe("1m");
    expect(choice.binWidthPx).toBeCloseTo(16.67, 1);
    expect(chooseBinForPixelWidth(HOUR_MICROS, 0, 20)).toMatchObject({ bin: rung("1s"), binCount: 1 });
  });

  it.each([
    ["1w starts on the Sunday before", utc("2024-01-10T15:00:00Z"), "1w", utc("2024-01-07T00:00:00Z")],
    ["2d starts on the UTC midnight", utc("2024-01-10T15:00:00Z"), "2d", utc("2024-01-10T00:00:00Z")],
    ["before 1970 rounds toward minus infinity", -1, "1h", -HOUR_MICROS],
    ["a Sunday is its own week start", utc("2024-01-07T00:00:00Z"), "1w", utc("2024-01-07T00:00:00Z")],
  ])("binStartMicros: %s", (_name, time, label, start) => {
    expect(binStartMicros(time, rung(label))).toBe(start);
  });

  it("bin ends, alignment and snapping", () => {
    expect(binEndCeilMicros(HOUR_MICROS, rung("1h"))).toBe(HOUR_MICROS);
    expect(binEndCeilMicros(HOUR_MICROS + 1, rung("1h"))).toBe(2 * HOUR_MICROS);
    expect(alignRangeToBin(10, 10, rung("1m"))).toEqual({ startMicros: 0, endMicros: MINUTE_MICROS });
    expect(snapRangeToBin(5, 5, rung("1m"))).toEqual({ startMicros: 5, endMicros: 5 });
    expect(snapRangeToBin(30 * SECOND_MICROS, 150 * SECOND_MICROS, rung("1m"))).toEqual({ startMicros: 0, endMicros: 3 * MINUTE_MICROS });
  });

  it.each([
    ["an arbitrary day", utc("2024-03-04T09:17:00Z"), utc("2024-03-05T11:03:00Z")],
    ["ten days", utc("2024-03-01T00:00:00Z"), utc("2024-03-11T00:00:00Z")],
    ["a second and a bit", 0, 1_500_000],
  ])("fitRangeToBins covers %s with whole bins of the rung its span picks", (_name, start, end) => {
    const fitted = fitRangeToBins(start, end);
    const length = fitted.endMicros - fitted.startMicros;
    expect(fitted.startMicros).toBeLessThanOrEqual(start);
    expect(fitted.endMicros).toBeGreaterThanOrEqual(end);
    expect(length % fitted.bin.widthMicros).toBe(0);
    expect(chooseBinForSpan(length).bin).toBe(fitted.bin);
    expect(fitted.startMicros).toBe(binStartMicros(start, fitted.bin));
  });

  it("coarsestSubDayBin and rounding", () => {
    expect(coarsestSubDayBin(DAY_MICROS * 64).label).toBe("1d");
    expect(coarsestSubDayBin(HOUR_MICROS).label).toBe("30s");
    expect(coarsestSubDayBin(10)).toBe(rung("1s"));
    expect(roundToBinForSpan(7 * MINUTE_MICROS, DAY_MICROS)).toBe(10 * MINUTE_MICROS);
    expect(roundToBinForSpan(Number.NaN, DAY_MICROS)).toBe(0);
  });

  it.each([
    [90_000_000, "1.5m"],
    [7 * DAY_MICROS, "1w"],
    [0, "0"],
    [-5, "0"],
    [2 * DAY_MICROS, "2d"],
    [10 * WEEK_MICROS, "10w"],
    [45 * SECOND_MICROS, "45s"],
  ])("formatDuration(%i) is %s", (micros, text) => {
    expect(formatDuration(micros)).toBe(text);
  });

  it("UTC texts", () => {
    const t = utc("2024-03-04T09:05:00Z");
    expect(formatUtcDateTime(t)).toBe("Mar 4, 2024 09:05 UTC");
    expect(formatUtcDateTime(t, { alignParts: true })).toBe("Mar \u00a04, 2024 09:05:00 UTC");
    expect(formatUtcDateTime(t + 7 * SECOND_MICROS, { includeUtc: false })).toBe("Mar 4, 2024 09:05:07");
    expect(formatUtcTimestamp(t)).toBe("2024-03-04 09:05:00 UTC");
    expect(formatUtcTimestamp(-1)).toBe("1969-12-31 23:59:59 UTC");
  });
});
