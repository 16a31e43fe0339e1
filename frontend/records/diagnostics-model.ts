// The receiver diagnostics chart's rules without drawing: value texts, the quantity choice, vertical
// scales and ticks, which answer may be drawn, and the row nearest to a pointer's time.

import type { DiagnosticsAnswer, DiagnosticsTable } from "./diagnostics-answer";
import type { ReceiverDiagnostics } from "./records-query-schemas";

export type ReceiverDiagnosticsAnswer = DiagnosticsAnswer;
export type DiagnosticQuantity = ReceiverDiagnostics["quantities"][number];
export type DiagnosticRow = ReceiverDiagnostics["rows"][number];

export const DIAGNOSTICS_COLORS = { left: "#d97706", right: "#2563eb", zoom: "#0ea5e9" } as const;
export const DIAGNOSTICS_MARGIN = { top: 12, bottom: 30, left: 104, right: 72 } as const;
export const DIAGNOSTICS_MIN_SIZE = { width: 320, height: 96 } as const;
export const DIAGNOSTICS_INITIAL_SIZE = { width: 600, height: 176 } as const;
export const DIAGNOSTICS_MIN_PLOT = [80, 24] as const;
/** Above this many values the marks are squares instead of discs. */
export const DISC_MARK_LIMIT = 4000;

const formatters = new Map<number, Intl.NumberFormat>();
function formatterFor(digits: number): Intl.NumberFormat {
  let formatter = formatters.get(digits);
  if (!formatter) {
    formatter = new Intl.NumberFormat(undefined, { maximumFractionDigits: digits });
    formatters.set(digits, formatter);
  }
  return formatter;
}

/**
 * The thresholds apply to the magnitude, so a noise level of -1234.5 dB reads like 1234.5 does, with its
 * sign; a value that rounds to zero (negative zero included) reads "0".
 */
export function formatDiagnosticValue(value: number): string {
  if (!Number.isFinite(value)) return "—";
  const magnitude = Math.abs(value);
  const digits = magnitude >= 1000 ? 0 : magnitude >= 100 ? 1 : magnitude >= 10 ? 2 : 3;
  const rounded = (Math.sign(value) * Math.round(magnitude * 10 ** digits)) / 10 ** digits;
  return formatterFor(digits).format(rounded === 0 ? 0 : rounded);
}

/** The user's choice for an axis: not chosen yet (undefined), explicitly none (null, right axis only), or a key. */
export type QuantityChoice = string | null | undefined;

const matchText = (q: DiagnosticQuantity) => `${q.key} ${q.label}`.toLowerCase();
const looksLikeAmbientTemperature = (q: DiagnosticQuantity) => /ambient.*temp|temp.*ambient/.test(matchText(q));

export function chooseDiagnosticQuantities(
  quantities: readonly DiagnosticQuantity[],
  leftChoice: QuantityChoice,
  rightChoice: QuantityChoice,
): { left: string | null; right: string | null } {
  if (quantities.length === 0) return { left: null, right: null };
  const exists = (key: QuantityChoice) => typeof key === "string" && quantities.some((q) => q.key === key);
  const left = exists(leftChoice)
    ? (leftChoice as string)
    : (quantities.find((q) => matchText(q).includes("noise")) ?? quantities[0]).key;
  const others = quantities.filter((q) => q.key !== left);
  if (rightChoice === null) return { left, right: null };
  if (exists(rightChoice) && rightChoice !== left) return { left, right: rightChoice as string };
  if (rightChoice === undefined) {
    return { left, right: (others.find(looksLikeAmbientTemperature) ?? others[0])?.key ?? null };
  }
  return { left, right: others[0]?.key ?? null };
}

/** The drawn value domain of a quantity: the Dataset's minimum and maximum, else the rows' finite values. */
export function valueDomain(quantity: DiagnosticQuantity | undefined, rows: DiagnosticsTable): [number, number] {
  if (!quantity) return [0, 1];
  let lo: number;
  let hi: number;
  if (Number.isFinite(quantity.min_value) && Number.isFinite(quantity.max_value)) {
    lo = quantity.min_value as number;
    hi = quantity.max_value as number;
  } else {
    lo = Infinity;
    hi = -Infinity;
    const values = rows.columns.get(quantity.key)?.values ?? [];
    for (const value of values) {
      if (!Number.isFinite(value)) continue;
      if (value < lo) lo = value;
      if (value > hi) hi = value;
    }
    if (lo > hi) return [0, 1];
  }
  if (lo === hi) {
    const pad = Math.max(1, Math.abs(lo) * 0.1);
    return [lo - pad, hi + pad];
  }
  const pad = (hi - lo) * 0.08;
  return [lo - pad, hi + pad];
}

/** About `count` round values inside [lo, hi] (1, 2 or 5 times a power of ten apart). */
export function roundTicks(lo: number, hi: number, count = 4): number[] {
  if (!(hi > lo) || !Number.isFinite(lo) || !Number.isFinite(hi)) return [];
  const raw = (hi - lo) / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  const error = raw / power;
  const step = (error >= Math.sqrt(50) ? 10 : error >= Math.sqrt(10) ? 5 : error >= Math.SQRT2 ? 2 : 1) * power;
  const ticks: number[] = [];
  for (let i = Math.ceil(lo / step); i * step <= hi; i += 1) ticks.push(Math.round(i * step * 1e9) / 1e9);
  return ticks;
}

export interface DiagnosticsQueryState {
  data: ReceiverDiagnosticsAnswer | undefined;
  isStale: boolean;
}

export interface DiagnosticsRequest {
  rangeStartMicros: number;
  rangeEndMicros: number;
  serial: string | null;
}

const serialAccepted = (answer: ReceiverDiagnosticsAnswer, serial: string | null) =>
  serial === null || answer.selected_serial === serial || !answer.serials.includes(serial);

/**
 * The current data (loaded, not stale, for exactly the requested range and receiver), the data to draw
 * (else the last answer if it is for the requested receiver, so a pan keeps the old curve but a receiver
 * change never shows the previous receiver's) and the controls data.
 */
export function acceptDiagnosticsAnswer(state: DiagnosticsQueryState, request: DiagnosticsRequest | null) {
  const answer = state.data?.loaded ? state.data : undefined;
  const current =
    answer &&
    request &&
    !state.isStale &&
    answer.range_start_micros === request.rangeStartMicros &&
    answer.range_end_micros === request.rangeEndMicros &&
    serialAccepted(answer, request.serial)
      ? answer
      : undefined;
  const toDraw =
    current ?? (answer && (request?.serial ?? null) !== null && answer.selected_serial !== request?.serial ? undefined : answer);
  const controls = toDraw ?? answer;
  return {
    current,
    toDraw,
    quantities: controls?.quantities ?? [],
    serials: controls ? [...controls.serials].sort() : [],
  };
}

/** The serials the receiver control offers: the sorted list, with the selected one added when missing. */
export function receiverOptions(serials: readonly string[], selected: string | null): string[] {
  if (selected === null || serials.includes(selected)) return [...serials];
  return [...serials, selected].sort();
}

/**
 * The row nearest in time to `micros` among those with a finite value for one of the keys (rows of
 * another record type may lack a quantity, so runs of them are walked past): binary search, then the
 * nearest such row on each side; the earlier one on a tie. Rows are sorted by time; -1 when none has one.
 */
export function nearestRowIndex(rows: DiagnosticsTable, micros: number, keys: readonly (string | null)[]): number {
  const wanted = keys.flatMap((key) => {
    const column = key === null ? undefined : rows.columns.get(key);
    return column ? [column.values] : [];
  });
  if (rows.length === 0 || wanted.length === 0) return -1;
  const usable = (i: number) => wanted.some((values) => Number.isFinite(values[i]));
  const times = rows.times;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < micros) lo = mid + 1;
    else hi = mid;
  }
  let before = lo - 1;
  while (before >= 0 && !usable(before)) before -= 1;
  let after = lo;
  while (after < rows.length && !usable(after)) after += 1;
  if (before < 0) return after < rows.length ? after : -1;
  if (after >= rows.length) return before;
  return micros - times[before] <= times[after] - micros ? before : after;
}

/** Short quantity label for the tooltip: whole words Ambient, Temperature and Detections abbreviated. */
export function shortQuantityLabel(label: string): string {
  return label.replace(/\bAmbient\b/g, "Amb.").replace(/\bTemperature\b/g, "Temp.").replace(/\bDetections\b/g, "Dets.");
}

export function diagnosticsTitle(quantities: readonly DiagnosticQuantity[], left: string | null, right: string | null): string {
  const label = (key: string | null) => quantities.find((q) => q.key === key)?.label;
  const leftLabel = label(left);
  if (!leftLabel) return "Diagnostics";
  const rightLabel = right !== left ? label(right) : undefined;
  return rightLabel ? `Diagnostics: ${leftLabel} and ${rightLabel}` : `Diagnostics: ${leftLabel}`;
}
