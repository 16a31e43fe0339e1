// Density colours of the Records tab: four palettes, the heat-map legend steps of a metric, the fixed
// detections-per-hour legend of the map, and rate texts. Everything here is pure.
import type { DensityPalette, Metric } from "./records-view-store";

type Rgb = readonly [number, number, number];

export interface LegendStep {
  id: string;
  min: number;
  /** null for the open top step. */
  max: number | null;
  label: string;
  /** "rgb(r,g,b)" with whole channels 0..255. */
  color: string;
}

/** The palettes in the order the controls list them; the first is the default. */
export const DENSITY_PALETTE_OPTIONS: readonly { value: DensityPalette; label: string }[] = [
  { value: "viridis", label: "Viridis" },
  { value: "magma", label: "Magma" },
  { value: "cividis", label: "Cividis" },
  { value: "turbo", label: "Turbo" },
];

const PALETTE_STOPS: Readonly<Record<Exclude<DensityPalette, "turbo">, readonly Rgb[]>> = {
  viridis: [
    [68, 1, 84], [72, 40, 120], [62, 73, 137], [49, 104, 142], [38, 130, 142],
    [31, 158, 137], [53, 183, 121], [110, 206, 88], [181, 222, 43], [253, 231, 37],
  ],
  magma: [
    [0, 0, 4], [28, 16, 68], [79, 18, 123], [129, 37, 129], [181, 54, 122],
    [229, 89, 100], [251, 135, 97], [254, 194, 135], [252, 253, 191],
  ],
  cividis: [
    [0, 34, 78], [18, 53, 112], [59, 73, 108], [87, 93, 109], [112, 113, 115],
    [138, 134, 120], [165, 156, 116], [195, 179, 105], [225, 204, 85], [254, 232, 56],
  ],
};

// Polynomial approximation of Turbo, coefficients a0..a5 per channel.
const TURBO: readonly (readonly number[])[] = [
  [0.13572138, 4.6153926, -42.66032258, 132.13108234, -152.94239396, 59.28637943],
  [0.09140261, 2.19418839, 4.84296658, -14.18503333, 4.27729857, 2.82956604],
  [0.1066733, 12.64194608, -60.58204836, 110.36276771, -89.90310912, 27.34824973],
];

const rgbText = (r: number, g: number, b: number) => `rgb(${Math.round(r)},${Math.round(g)},${Math.round(b)})`;
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

function turboChannel(a: readonly number[], t: number): number {
  const c = a[0] + t * (a[1] + t * (a[2] + t * (a[3] + t * (a[4] + t * a[5]))));
  return clamp(c * 255, 0, 255);
}

/** The colour at position t (clamped to 0..1; not finite counts as 0); unknown names use viridis. */
export function paletteColor(t: number, palette: DensityPalette | string): string {
  const x = Number.isFinite(t) ? clamp(t, 0, 1) : 0;
  if (palette === "turbo") return rgbText(turboChannel(TURBO[0], x), turboChannel(TURBO[1], x), turboChannel(TURBO[2], x));
  const stops = PALETTE_STOPS[palette as keyof typeof PALETTE_STOPS] ?? PALETTE_STOPS.viridis;
  const p = x * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(p));
  const f = p - i;
  const [a, b] = [stops[i], stops[i + 1]];
  return rgbText(a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f);
}

const HOUR_MICROS = 3_600_000_000;

/** Detections per hour of a bin; 0 when the count or the width is not a positive finite number. */
export function ratePerHour(count: number, binWidthMicros: number): number {
  const positive = (v: number) => Number.isFinite(v) && v > 0;
  return positive(count) && positive(binWidthMicros) ? (count * HOUR_MICROS) / binWidthMicros : 0;
}

function legendTop(metric: Metric, scaleTop: number): number {
  const top = Math.max(1, Number.isFinite(scaleTop) && scaleTop > 0 ? scaleTop : 1);
  return metric === "detection_rate_per_hour" ? top : Math.ceil(top);
}

function niceRate(value: number): number {
  if (value < 10) return Math.round(value * 10) / 10;
  if (value < 100) return Math.round(value);
  if (value < 1000) return Math.round(value / 5) * 5;
  return Math.round(value / 10) * 10;
}

/** A rising list: a value is kept only when it is larger than the last one. */
function pushRising(list: number[], value: number) {
  if (list.length === 0 || value > list[list.length - 1]) list.push(value);
}

function rateBoundaries(top: number, stepCount: number): number[] {
  if (top <= 1) return [0, 1];
  const n = Math.max(2, Math.floor(stepCount));
  const list = [0];
  for (let k = 0; k <= n - 2; k += 1) {
    const value = k === 0 ? 1 : k === n - 2 ? top : niceRate(Math.exp((k / (n - 2)) * Math.log(top)));
    pushRising(list, value);
  }
  pushRising(list, top);
  return list;
}

function distinctReceiverBoundaries(top: number, stepCount: number): number[] {
  const list: number[] = [];
  for (let v = 1; v <= Math.min(4, top); v += 1) list.push(v);
  if (top > 4) {
    pushRising(list, 5);
    const m = Math.floor(stepCount) - list.length;
    for (let j = 1; j <= m; j += 1) pushRising(list, Math.round(5 + (j / m) ** 1.15 * (top - 5)));
  }
  pushRising(list, top);
  return list;
}

function countBoundaries(top: number, stepCount: number): number[] {
  const n = Math.max(1, Math.min(Math.floor(stepCount), top));
  const list: number[] = [];
  if (top <= n) {
    for (let v = 1; v <= top; v += 1) list.push(v);
    return list;
  }
  for (let k = 0; k <= n - 1; k += 1) {
    const value = k === 0 ? 1 : k === n - 1 ? top : Math.round(1 + (k / (n - 1)) ** 1.35 * (top - 1));
    pushRising(list, value);
  }
  pushRising(list, top);
  return list;
}

/** Bounds in step ids: whole from 100 up, one decimal from 10 up, two below; no trailing zeros. */
function idBound(value: number): string {
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return String(Number(value.toFixed(digits)));
}

const labelFormats = [0, 1, 2].map((digits) => new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }));

function rateLabelBound(value: number): string {
  return labelFormats[value >= 10 ? 0 : value >= 1 ? 1 : 2].format(value);
}

function stepLabel(metric: Metric, min: number, max: number | null): string {
  if (metric === "detection_rate_per_hour") {
    if (max === null) return `>=${rateLabelBound(min)}/h`;
    if (min === 0) return `<${rateLabelBound(max)}/h`;
    return `${rateLabelBound(min)}-${rateLabelBound(max)}/h`;
  }
  const a = Math.max(1, Math.ceil(min));
  if (max === null) return `>=${a}`;
  const b = Math.max(a, Math.ceil(max) - 1);
  return b === a ? String(a) : `${a}-${b}`;
}

/** The legend of a metric from 0 (rates) or 1 (counts) to the scale top, lowest step first. */
export function heatmapLegendSteps(
  metric: Metric,
  scaleTop: number,
  palette: DensityPalette,
  stepCount = 14,
): LegendStep[] {
  const top = legendTop(metric, scaleTop);
  const bounds =
    metric === "detection_rate_per_hour"
      ? rateBoundaries(top, stepCount)
      : metric === "distinct_receiver_serial_count"
        ? distinctReceiverBoundaries(top, stepCount)
        : countBoundaries(top, stepCount);
  const s = bounds.length;
  return bounds.map((min, r) => {
    const max = r + 1 < s ? bounds[r + 1] : null;
    const t = s === 1 ? 0.16 : 0.16 + (r / (s - 1)) * 0.84;
    return {
      id: [metric, r, idBound(min), max === null ? "inf" : idBound(max)].join(":"),
      min,
      max,
      label: stepLabel(metric, min, max),
      color: paletteColor(t, palette),
    };
  });
}

/** The step that colours a value: the last whose lower bound is at most the value; null for 0 or less. */
export function legendStepFor(value: number, steps: readonly LegendStep[]): LegendStep | null {
  if (!Number.isFinite(value) || value <= 0) return null;
  for (let i = steps.length - 1; i >= 0; i -= 1) {
    if (steps[i].min <= value) return steps[i];
  }
  return null;
}

/** The map's fixed legend of detections per hour: 0 to 7 and "7+", hottest colours for the lowest rates. */
export const UNIT_RATE_LEGEND: readonly LegendStep[] = Object.freeze([
  ...Array.from({ length: 7 }, (_, r) => ({
    id: `detection_rate_per_hour_unit:${r}:${r + 1}`,
    min: r,
    max: r + 1,
    label: `${r} to <${r + 1}`,
    color: paletteColor(1 - (r / 7) * 0.84, "turbo"),
  })),
  { id: "detection_rate_per_hour_unit:7:inf", min: 7, max: null, label: "7+", color: paletteColor(0.16, "turbo") },
]);

/** The step at the value rounded down, clamped to the first and last step. */
export function unitRateStepFor(value: number, steps: readonly LegendStep[] = UNIT_RATE_LEGEND): LegendStep | null {
  if (steps.length === 0 || !Number.isFinite(value)) return null;
  return steps[clamp(Math.floor(value), 0, steps.length - 1)];
}

/** "12.3/hour"; "—" for a rate that is not a finite number or is negative. */
export function formatRatePerHour(rate: number): string {
  if (!Number.isFinite(rate) || rate < 0) return "—";
  if (rate === 0) return "0/hour";
  return `${labelFormats[rate >= 100 ? 0 : rate >= 10 ? 1 : 2].format(rate)}/hour`;
}
