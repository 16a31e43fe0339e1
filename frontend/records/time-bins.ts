// Time bucketing and time texts. Times are integer microseconds since the Unix epoch, read as UTC.

export const SECOND_MICROS = 1_000_000;
export const MINUTE_MICROS = 60 * SECOND_MICROS;
export const HOUR_MICROS = 60 * MINUTE_MICROS;
export const DAY_MICROS = 24 * HOUR_MICROS;
export const WEEK_MICROS = 7 * DAY_MICROS;

export type BinBoundary = "fixed" | "day" | "week";
export interface TimeBin {
  label: string;
  widthMicros: number;
  boundary: BinBoundary;
}
export interface AlignmentConfig {
  /** 0 (Sunday) to 6 (Saturday). */
  weekStartDay: number;
}
export const DEFAULT_ALIGNMENT: AlignmentConfig = { weekStartDay: 0 };

const rung = (label: string, widthMicros: number, boundary: BinBoundary): TimeBin => ({ label, widthMicros, boundary });

export const TIME_BIN_LADDER: readonly TimeBin[] = [
  ...[1, 2, 5, 10, 15, 30].map((n) => rung(`${n}s`, n * SECOND_MICROS, "fixed")),
  ...[1, 2, 5, 10, 15, 30].map((n) => rung(`${n}m`, n * MINUTE_MICROS, "fixed")),
  ...[1, 2, 4, 6, 12].map((n) => rung(`${n}h`, n * HOUR_MICROS, "fixed")),
  ...[1, 2, 4].map((n) => rung(`${n}d`, n * DAY_MICROS, "day")),
  ...[1, 2, 4, 8, 12, 26, 52].map((n) => rung(`${n}w`, n * WEEK_MICROS, "week")),
];
const FINEST = TIME_BIN_LADDER[0];
/** "1s" to "1d" inclusive. */
export const SUB_DAY_LADDER: readonly TimeBin[] = TIME_BIN_LADDER.slice(0, 18);

export function alignmentPeriod(bin: TimeBin): number {
  return bin.boundary === "fixed" ? bin.widthMicros : bin.boundary === "day" ? DAY_MICROS : WEEK_MICROS;
}

const floorTo = (value: number, step: number) => Math.floor(value / step) * step;
const mod = (a: number, n: number) => ((a % n) + n) % n;

export function weekStartMicros(time: number, config: AlignmentConfig = DEFAULT_ALIGNMENT): number {
  const day = floorTo(time, DAY_MICROS);
  const weekday = mod(day / DAY_MICROS + 4, 7);
  return day - mod(weekday - config.weekStartDay, 7) * DAY_MICROS;
}

export function binStartMicros(time: number, bin: TimeBin, config: AlignmentConfig = DEFAULT_ALIGNMENT): number {
  return bin.boundary === "week" ? weekStartMicros(time, config) : floorTo(time, alignmentPeriod(bin));
}

export function binEndCeilMicros(time: number, bin: TimeBin, config: AlignmentConfig = DEFAULT_ALIGNMENT): number {
  const start = binStartMicros(time, bin, config);
  return start === time ? time : start + alignmentPeriod(bin);
}

export function alignRangeToBin(start: number, end: number, bin: TimeBin, config = DEFAULT_ALIGNMENT) {
  const alignedStart = binStartMicros(start, bin, config);
  const alignedEnd = Math.max(alignedStart + alignmentPeriod(bin), binEndCeilMicros(end, bin, config));
  return { startMicros: alignedStart, endMicros: alignedEnd };
}

export function snapRangeToBin(start: number, end: number, bin: TimeBin, config = DEFAULT_ALIGNMENT) {
  if (!(end > start)) return { startMicros: start, endMicros: end };
  const snappedStart = binStartMicros(start, bin, config);
  const count = Math.max(1, Math.ceil((end - snappedStart) / bin.widthMicros));
  return { startMicros: snappedStart, endMicros: snappedStart + count * bin.widthMicros };
}

export interface BinChoice {
  bin: TimeBin;
  binCount: number;
}

export function chooseBinForSpan(span: number, target = 200): BinChoice {
  if (!(span > 0) || !(target > 0)) return { bin: FINEST, binCount: 1 };
  let best = FINEST;
  let bestDistance = Infinity;
  for (const candidate of TIME_BIN_LADDER) {
    if (candidate.widthMicros > span) continue;
    const distance = Math.abs(Math.log(span / candidate.widthMicros) - Math.log(target));
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return { bin: best, binCount: Math.max(1, Math.ceil(span / best.widthMicros)) };
}

export function chooseBinForPixelWidth(span: number, widthPx: number, maxBinWidthPx: number) {
  if (!(span > 0) || !(widthPx > 0) || !(maxBinWidthPx > 0)) {
    return { bin: FINEST, binCount: 1, binWidthPx: widthPx };
  }
  let chosen: TimeBin | null = null;
  for (const candidate of TIME_BIN_LADDER) {
    const px = (candidate.widthMicros / span) * widthPx;
    if (px <= maxBinWidthPx) chosen = candidate;
    else if (chosen) break;
  }
  const bin = chosen ?? FINEST;
  return {
    bin,
    binCount: Math.max(1, Math.ceil(span / bin.widthMicros)),
    binWidthPx: (bin.widthMicros / span) * widthPx,
  };
}

export function coarsestSubDayBin(span: number, minimumBins = 64): TimeBin {
  for (let i = SUB_DAY_LADDER.length - 1; i >= 0; i -= 1) {
    if (span / SUB_DAY_LADDER[i].widthMicros >= minimumBins) return SUB_DAY_LADDER[i];
  }
  return FINEST;
}

const rungIndexForSpan = (span: number) => TIME_BIN_LADDER.indexOf(chooseBinForSpan(span).bin);

/** Counts of bins tried per rung after the first count that covers the range. */
const FIT_COUNT_LIMIT = 1600;
const TARGET_BIN_COUNT = 200;

/**
 * The first count n from `first` on whose length n × width the span rule maps to `rung`, or null
 * when it maps to a coarser rung first or none within the count limit. The span rule's choice only
 * grows with the length, and it leaves `rung` for the finer one at the log-midpoint of their ideal
 * lengths, 200 × √(w_finer × w): the count is computed there and then checked against the rule
 * itself, so floating-point rounding near that midpoint cannot make it differ from trying each count.
 */
function firstCountOnRung(rung: number, first: number): number | null {
  const width = TIME_BIN_LADDER[rung].widthMicros;
  const pickedAt = (n: number) => rungIndexForSpan(n * width);
  const atFirst = pickedAt(first);
  if (atFirst > rung) return null;
  if (atFirst === rung) return first;
  const finer = TIME_BIN_LADDER[rung - 1].widthMicros;
  let n = Math.max(first + 1, Math.floor((TARGET_BIN_COUNT * Math.sqrt(finer * width)) / width));
  while (n > first + 1 && pickedAt(n - 1) >= rung) n -= 1;
  while (n <= first + FIT_COUNT_LIMIT && pickedAt(n) < rung) n += 1;
  if (n > first + FIT_COUNT_LIMIT || pickedAt(n) !== rung) return null;
  return n;
}

/** The shortest bin-aligned range at or after start that covers [start, end) in whole bins of the rung the span rule picks for it. */
export function fitRangeToBins(start: number, end: number) {
  if (!(end > start)) return { startMicros: start, endMicros: end, bin: FINEST };
  const span = end - start;
  let best: { startMicros: number; endMicros: number; bin: TimeBin } | null = null;
  TIME_BIN_LADDER.forEach((candidate, index) => {
    const s = binStartMicros(start, candidate);
    const first = Math.max(1, Math.ceil((end - s) / candidate.widthMicros));
    const n = firstCountOnRung(index, first);
    if (n === null) return;
    const length = n * candidate.widthMicros;
    const better =
      !best ||
      length < best.endMicros - best.startMicros ||
      (length === best.endMicros - best.startMicros &&
        Math.abs(length - span) < Math.abs(best.endMicros - best.startMicros - span));
    if (better) best = { startMicros: s, endMicros: s + length, bin: candidate };
  });
  if (best) return best;
  const { bin } = chooseBinForSpan(span);
  const s = binStartMicros(start, bin);
  return { startMicros: s, endMicros: s + Math.max(1, Math.ceil((end - s) / bin.widthMicros)) * bin.widthMicros, bin };
}

export function roundToMultiple(value: number, step: number): number {
  if (!Number.isFinite(value) || !(step > 0)) return 0;
  return Math.round(value / step) * step;
}

export function roundToBinForSpan(value: number, span: number): number {
  if (!Number.isFinite(value) || !(span > 0)) return 0;
  return roundToMultiple(value, chooseBinForSpan(span).bin.widthMicros);
}

export function formatDuration(micros: number): string {
  if (!(micros > 0)) return "0";
  const units: [number, string][] = [
    [WEEK_MICROS, "w"],
    [DAY_MICROS, "d"],
    [HOUR_MICROS, "h"],
    [MINUTE_MICROS, "m"],
  ];
  const [size, suffix] = units.find(([unit]) => micros >= unit) ?? [SECOND_MICROS, "s"];
  return `${(micros / size).toFixed(1).replace(/\.0$/, "")}${suffix}`;
}

export { formatUtcDateTime } from "../shared/utc-date-text";

export function formatUtcTimestamp(micros: number): string {
  const iso = new Date(Math.floor(micros / 1000)).toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
}
