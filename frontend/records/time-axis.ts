// Time-axis markers: the primary unit whose labels fit the plot width, an optional finer secondary
// unit, and the labels of the primary markers. Times are microseconds, read as UTC.
import type { AlignmentConfig, TimeBin } from "./time-bins";
import { DAY_MICROS, DEFAULT_ALIGNMENT, HOUR_MICROS, MINUTE_MICROS, SECOND_MICROS, weekStartMicros } from "./time-bins";

export interface MarkerUnit {
  kind: "fixed" | "calendar";
  unit: string;
  step: number;
  label: string;
  /** Approximate length in microseconds. */
  approxMicros: number;
}

export interface PrimaryMarker {
  timeMicros: number;
  label: string;
  lines: string[];
  fullLabel: string;
  isAnchor: boolean;
}

export interface TimeAxisMarkers {
  primaryUnit: MarkerUnit;
  secondaryUnit: MarkerUnit | null;
  primaryMarkers: PrimaryMarker[];
  secondaryMarkerTimes: number[];
  summary: string;
}

export interface TimeAxisOptions {
  widthPx?: number;
  primaryLabelMinPx?: number;
  minPrimaryMarkers?: number;
  maxPrimaryMarkers?: number;
  minorMarkerMinPx?: number;
  alignmentConfig?: AlignmentConfig;
  binUnit?: TimeBin;
}

const YEAR_MICROS = 365 * DAY_MICROS;
const fixed = (unit: string, step: number, size: number): MarkerUnit => ({
  kind: "fixed",
  unit,
  step,
  label: `${step}${unit === "second" ? "s" : unit === "minute" ? "m" : "h"}`,
  approxMicros: step * size,
});
const calendar = (unit: string, step: number, label: string, approxMicros: number): MarkerUnit => ({
  kind: "calendar",
  unit,
  step,
  label,
  approxMicros,
});

const BASE_UNITS: readonly MarkerUnit[] = [
  ...[1, 2, 5, 10, 15, 30].map((s) => fixed("second", s, SECOND_MICROS)),
  ...[1, 2, 5, 10, 15, 30].map((s) => fixed("minute", s, MINUTE_MICROS)),
  ...[1, 2, 3, 4, 6, 12].map((s) => fixed("hour", s, HOUR_MICROS)),
  calendar("day", 1, "day", DAY_MICROS),
  calendar("day", 2, "2d", 2 * DAY_MICROS),
  calendar("week", 1, "week", 7 * DAY_MICROS),
  calendar("month", 1, "month", 30 * DAY_MICROS),
  calendar("quarter", 1, "quarter", 90 * DAY_MICROS),
  calendar("year", 1, "year", YEAR_MICROS),
];

export function niceYearStep(spanMicros: number, targetCount: number): number {
  const n = Math.max(1, spanMicros / YEAR_MICROS / targetCount);
  const p = 10 ** Math.floor(Math.log10(n));
  const r = n / p;
  if (r >= Math.sqrt(50)) return p * 10;
  if (r >= Math.sqrt(10)) return p * 5;
  if (r >= Math.SQRT2) return p * 2;
  return p;
}

/** Every boundary of the unit from start to end inclusive, at millisecond resolution. */
function unitMarkers(unit: MarkerUnit, start: number, end: number, config: AlignmentConfig): number[] {
  const out: number[] = [];
  const startMs = Math.ceil(start / 1000);
  const endMs = Math.floor(end / 1000);
  const push = (ms: number) => {
    if (ms >= startMs && ms <= endMs) out.push(ms * 1000);
  };
  if (unit.kind === "fixed") {
    const stepMs = unit.approxMicros / 1000;
    for (let ms = Math.ceil(startMs / stepMs) * stepMs; ms <= endMs; ms += stepMs) out.push(ms * 1000);
    return out;
  }
  const dayMs = DAY_MICROS / 1000;
  if (unit.unit === "day") {
    let day = Math.ceil(startMs / dayMs);
    if (unit.step === 2 && day % 2 !== 0) day += 1;
    for (; day * dayMs <= endMs; day += unit.step) out.push(day * dayMs * 1000);
    return out;
  }
  if (unit.unit === "week") {
    let week = weekStartMicros(startMs * 1000, config) / 1000;
    if (week < startMs) week += 7 * dayMs;
    for (; week <= endMs; week += 7 * dayMs) out.push(week * 1000);
    return out;
  }
  const first = new Date(startMs);
  const monthsPerStep = unit.unit === "month" ? 1 : unit.unit === "quarter" ? 3 : 12 * unit.step;
  let year = first.getUTCFullYear();
  let month = 0;
  if (unit.unit === "year") year = Math.floor(year / unit.step) * unit.step;
  else month = Math.floor(first.getUTCMonth() / monthsPerStep) * monthsPerStep;
  for (;;) {
    const ms = Date.UTC(year, month, 1);
    if (ms > endMs) break;
    push(ms);
    month += monthsPerStep;
    year += Math.floor(month / 12);
    month %= 12;
  }
  return out;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
type Precision = "date" | "minute" | "second";

interface Parts {
  year: string;
  month: number;
  dayText: string;
  dated: string;
  dayKey: string;
  time: string;
}

function parts(micros: number, precision: Precision): Parts {
  const iso = new Date(Math.floor(micros / 1000)).toISOString();
  const year = iso.slice(0, 4);
  const month = Number(iso.slice(5, 7)) - 1;
  const dayText = `${MONTHS[month]} ${iso.slice(8, 10)}`;
  const time = precision === "date" ? "" : precision === "minute" ? iso.slice(11, 16) : iso.slice(11, 19);
  return { year, month, dayText, dated: `${dayText} ${year}`, dayKey: iso.slice(0, 10), time };
}

function markerPrecision(times: number[]): Precision {
  const ms = times.map((t) => Math.floor(t / 1000));
  if (ms.every((t) => t % (DAY_MICROS / 1000) === 0)) return "date";
  if (ms.every((t) => t % (HOUR_MICROS / 1000) === 0)) return "minute";
  return "second";
}

function labelLines(unit: MarkerUnit, current: Parts, previous: Parts | null, precision: Precision): string[] {
  const newYear = !previous || previous.year !== current.year;
  if (unit.unit === "year") return [current.year];
  if (unit.unit === "quarter") {
    const quarter = `Q${Math.floor(current.month / 3) + 1}`;
    return newYear ? [quarter, current.year] : [quarter];
  }
  if (unit.unit === "month") return newYear ? [MONTHS[current.month], current.year] : [MONTHS[current.month]];
  if (precision === "date") return !previous || newYear ? [current.dayText, current.year] : [current.dayText];
  if (!previous || newYear) return [current.time, current.dated];
  if (previous.dayKey === current.dayKey) return [current.time];
  return [current.time, current.dayText];
}

/** The one-line label: the lines read in order, the time last where it leads. */
function joinedLabel(lines: string[], timeFirst: boolean): string {
  return timeFirst && lines.length > 1 ? [...lines.slice(1), lines[0]].join(" ") : lines.join(" ");
}

function labelWidth(lines: string[], minPx: number): number {
  return Math.max(minPx, 6 * Math.max(...lines.map((line) => line.length)) + 16);
}

function buildPrimary(unit: MarkerUnit, times: number[]): PrimaryMarker[] {
  const precision = markerPrecision(times);
  let previous: Parts | null = null;
  return times.map((time, index) => {
    const current = parts(time, precision);
    const lines = labelLines(unit, current, previous, precision);
    const timeFirst = precision !== "date" && unit.unit !== "year" && unit.unit !== "quarter" && unit.unit !== "month";
    previous = current;
    return {
      timeMicros: time,
      label: joinedLabel(lines, timeFirst),
      lines,
      fullLabel: `${current.dated}${current.time ? ` ${current.time}` : ""} UTC`,
      isAnchor: index === 0,
    };
  });
}

function labelsFit(markers: PrimaryMarker[], start: number, end: number, widthPx: number, minPx: number): boolean {
  if (markers.length <= 1) return true;
  const pxPerMicro = widthPx / (end - start);
  for (let i = 1; i < markers.length; i += 1) {
    const gap = (markers[i].timeMicros - markers[i - 1].timeMicros) * pxPerMicro;
    if (gap < (labelWidth(markers[i].lines, minPx) + labelWidth(markers[i - 1].lines, minPx)) / 2) return false;
  }
  return true;
}

function secondaryCandidate(primary: MarkerUnit, units: readonly MarkerUnit[]): MarkerUnit | null {
  const find = (label: string) => units.find((unit) => unit.label === label) ?? null;
  if (primary.unit === "year") return primary.step > 1 ? find("year") : find("quarter");
  if (primary.unit === "quarter") return find("month");
  if (primary.unit === "month") return find("week");
  if (primary.unit === "week" || primary.label === "2d") return find("day");
  if (primary.label === "day") return find("6h");
  if (primary.label === "6h" || primary.label === "12h") return find("1h");
  if (primary.unit === "hour" && primary.step >= 2) return find("30m");
  if (primary.label === "1h") return find("15m");
  if (primary.label === "15m" || primary.label === "30m") return find("5m");
  if (primary.label === "5m" || primary.label === "10m") return find("1m");
  if (primary.label === "1m" || primary.label === "2m") return find("15s");
  if (primary.unit === "second" && primary.step >= 2) return find("1s");
  return null;
}

export function chooseTimeAxisMarkers(start: number, end: number, options: TimeAxisOptions = {}): TimeAxisMarkers {
  const widthPx = Math.max(1, options.widthPx ?? 720);
  const minPx = options.primaryLabelMinPx ?? 96;
  const minPrimary = options.minPrimaryMarkers ?? 3;
  const maxPrimary = Math.max(minPrimary, options.maxPrimaryMarkers ?? 96);
  const minorMinPx = options.minorMarkerMinPx ?? 28;
  const config = options.alignmentConfig ?? DEFAULT_ALIGNMENT;
  const span = Math.max(0, end - start);

  const target = Math.max(minPrimary, Math.floor(widthPx / minPx));
  const yearStep = niceYearStep(span, target);
  const units = yearStep > 1 ? [...BASE_UNITS, calendar("year", yearStep, `${yearStep}y`, yearStep * YEAR_MICROS)] : BASE_UNITS;
  const estimate = (unit: MarkerUnit) => Math.ceil(span / unit.approxMicros) + 1;

  const limit = Math.max(maxPrimary + 4, Math.ceil(1.25 * maxPrimary));
  let chosen: { unit: MarkerUnit; markers: PrimaryMarker[] } | null = null;
  let remembered: { unit: MarkerUnit; markers: PrimaryMarker[] } | null = null;
  for (const unit of units) {
    if (estimate(unit) > limit) continue;
    const times = unitMarkers(unit, start, end, config);
    if (times.length === 0) continue;
    const markers = buildPrimary(unit, times);
    remembered = { unit, markers };
    if (markers.length <= maxPrimary && labelsFit(markers, start, end, widthPx, minPx)) {
      chosen = remembered;
      break;
    }
  }
  const coarsest = units[units.length - 1];
  const primary = chosen ?? remembered ?? { unit: coarsest, markers: buildPrimary(coarsest, unitMarkers(coarsest, start, end, config)) };

  let secondaryUnit: MarkerUnit | null = null;
  let secondaryMarkerTimes: number[] = [];
  const capacity = Math.floor(widthPx / minorMinPx);
  const candidate = capacity >= 1 ? secondaryCandidate(primary.unit, units) : null;
  if (candidate && candidate.approxMicros < primary.unit.approxMicros && estimate(candidate) <= capacity + 4) {
    const times = unitMarkers(candidate, start, end, config);
    if (times.length <= capacity) {
      const primaryTimes = new Set(primary.markers.map((marker) => marker.timeMicros));
      secondaryUnit = candidate;
      secondaryMarkerTimes = times.filter((time) => !primaryTimes.has(time));
    }
  }

  let summary = `markers ${primary.unit.label}`;
  if (secondaryUnit) summary += ` / ${secondaryUnit.label}`;
  if (options.binUnit) summary += ` · bins ${options.binUnit.label}`;
  return { primaryUnit: primary.unit, secondaryUnit, primaryMarkers: primary.markers, secondaryMarkerTimes, summary };
}
