// The records map's view model without React: the radius input's commits, the query arguments and
// their equality, which answer is fresh, which model is shown while a new one is awaited, the status
// message, the summary rows, and the features of the two overlays.
import type { LegendStep } from "./colour-scales";
import { UNIT_RATE_LEGEND, formatRatePerHour, unitRateStepFor } from "./colour-scales";
import type { RecordsMapArgs, TransmitterScope } from "./records-query-schemas";

export type RecordsMapMode = "synctag_performance" | "animal_detections";
export type { RecordsMapArgs };

export interface MapStation {
  name: string;
  latitude: number;
  longitude: number;
}
export interface MapSynctagLink {
  id: string;
  source_station: string;
  target_station: string;
  distance_meters: number;
  count: number;
  rate_per_hour: number;
}
export interface MapAnimalReceiver {
  station_name: string;
  count: number;
  rate_per_hour: number;
}
export interface MapViewportBounds {
  min_latitude: number;
  min_longitude: number;
  max_latitude: number;
  max_longitude: number;
}

/** The validated `records_map` answer, as far as the map reads it. */
export interface RecordsMapModel {
  loaded: boolean;
  range_start_micros: number;
  range_end_micros: number;
  neighbor_distance_meters: number;
  viewport_bounds: MapViewportBounds | null;
  stations: readonly MapStation[];
  synctag_links: readonly MapSynctagLink[];
  animal_receivers: readonly MapAnimalReceiver[];
  synctag_summary: { link_count: number; max_rate_per_hour: number };
  animal_summary: { receiver_count: number; total_rate_per_hour: number; max_rate_per_hour: number };
  synctag_links_truncated: boolean;
  animal_receivers_truncated: boolean;
  total_rows: number;
  mapped_rows: number;
  aggregation_source: string;
  hour_rollup_fallback_reason: string | null;
}

export const DEFAULT_NEIGHBOR_RADIUS = 500;
export const MAX_NEIGHBOR_RADIUS = 100_000;
export const MAP_ARGS_DEBOUNCE_MS = 75;
export const EMPTIER_ANSWER_HOLD_MS = 450;
export const MAX_STATION_LABELS = 250;
export const STATION_LABEL_LENGTH = 24;
export const FALLBACK_LINK_COLOR = "#64748b";

export const EMPTY_RECORDS_MAP_MODEL: RecordsMapModel = Object.freeze({
  loaded: true,
  range_start_micros: 0,
  range_end_micros: 0,
  neighbor_distance_meters: DEFAULT_NEIGHBOR_RADIUS,
  viewport_bounds: null,
  stations: [],
  synctag_links: [],
  animal_receivers: [],
  synctag_summary: { link_count: 0, max_rate_per_hour: 0 },
  animal_summary: { receiver_count: 0, total_rate_per_hour: 0, max_rate_per_hour: 0 },
  synctag_links_truncated: false,
  animal_receivers_truncated: false,
  total_rows: 0,
  mapped_rows: 0,
  aggregation_source: "empty",
  hour_rollup_fallback_reason: null,
});

const drawsCircle = (receiver: MapAnimalReceiver) =>
  receiver.count >= 1 && Number.isFinite(receiver.rate_per_hour) && receiver.rate_per_hour > 0;

export function hasContent(model: RecordsMapModel, mode: RecordsMapMode): boolean {
  if (model.stations.length === 0) return false;
  return mode === "synctag_performance" ? model.synctag_links.length > 0 : model.animal_receivers.some(drawsCircle);
}

/** The radius a commit of the input text gives: blank or not a number keeps the committed one. */
export function commitNeighborRadius(input: string, committed: number): number {
  const text = input.trim();
  if (text === "") return committed;
  const value = Number(text);
  if (!Number.isFinite(value)) return committed;
  return Math.min(MAX_NEIGHBOR_RADIUS, Math.max(0, value));
}

export function recordsMapArgs(
  enabled: boolean,
  rangeStartMicros: number,
  rangeEndMicros: number,
  mode: RecordsMapMode,
  scope: TransmitterScope,
  radius: number,
): RecordsMapArgs | null {
  if (!enabled || !(rangeEndMicros > rangeStartMicros)) return null;
  const args: RecordsMapArgs = {
    range_start_micros: rangeStartMicros,
    range_end_micros: rangeEndMicros,
    mode,
    transmitter_scope: scope,
  };
  if (mode === "synctag_performance") args.neighbor_distance_meters = radius;
  return args;
}

export function sameScope(a: TransmitterScope, b: TransmitterScope): boolean {
  if (a === "all_detected" || b === "all_detected") return a === b;
  const [x, y] = [a.criteria.specific_ids, b.criteria.specific_ids];
  return x.length === y.length && x.every((id, i) => id === y[i]);
}

const radiusOf = (args: RecordsMapArgs) => args.neighbor_distance_meters ?? DEFAULT_NEIGHBOR_RADIUS;

export function sameMapArgs(a: RecordsMapArgs | null, b: RecordsMapArgs | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.range_start_micros === b.range_start_micros &&
    a.range_end_micros === b.range_end_micros &&
    a.mode === b.mode &&
    sameScope(a.transmitter_scope, b.transmitter_scope) &&
    radiusOf(a) === radiusOf(b)
  );
}

/** Same mode, scope and radius: the last display may stand in while the range changes. */
export function sameMapLayer(a: RecordsMapArgs, b: RecordsMapArgs): boolean {
  return a.mode === b.mode && sameScope(a.transmitter_scope, b.transmitter_scope) && radiusOf(a) === radiusOf(b);
}

export function answerMatchesArgs(model: RecordsMapModel, args: RecordsMapArgs): boolean {
  if (model.range_start_micros !== args.range_start_micros || model.range_end_micros !== args.range_end_micros) {
    return false;
  }
  return args.mode !== "synctag_performance" || model.neighbor_distance_meters === radiusOf(args);
}

export interface MapDisplay {
  args: RecordsMapArgs;
  model: RecordsMapModel;
}

/** A remembered display stands in while pending when it has content and draws the same layer. */
export function displayQualifies(display: MapDisplay | null, immediate: RecordsMapArgs | null): display is MapDisplay {
  return (
    display !== null &&
    immediate !== null &&
    hasContent(display.model, display.args.mode) &&
    sameMapLayer(display.args, immediate)
  );
}

export interface CandidateInput {
  enabled: boolean;
  pending: boolean;
  fresh: RecordsMapModel | null;
  immediate: RecordsMapArgs | null;
  lastDisplay: MapDisplay | null;
}

export function candidateModel(input: CandidateInput): RecordsMapModel {
  if (!input.enabled) return input.lastDisplay?.model ?? EMPTY_RECORDS_MAP_MODEL;
  if (input.fresh) return input.fresh;
  if (input.pending && displayQualifies(input.lastDisplay, input.immediate)) return input.lastDisplay.model;
  return EMPTY_RECORDS_MAP_MODEL;
}

/** Whether a candidate without content waits 450 ms before replacing the last display. */
export function holdsBackCandidate(input: {
  error: boolean;
  candidate: RecordsMapModel;
  immediate: RecordsMapArgs | null;
  lastDisplay: MapDisplay | null;
}): boolean {
  const { immediate, lastDisplay } = input;
  return (
    !input.error &&
    immediate !== null &&
    displayQualifies(lastDisplay, immediate) &&
    !sameMapArgs(lastDisplay.args, immediate) &&
    !hasContent(input.candidate, immediate.mode)
  );
}

export function mapStatusMessage(input: {
  failed: boolean;
  pending: boolean;
  retained: boolean;
  model: RecordsMapModel;
  mode: RecordsMapMode;
}): string | null {
  if (input.failed) return "Dataset query failed";
  if (input.pending && !input.retained && input.model === EMPTY_RECORDS_MAP_MODEL) return "Updating map...";
  if (input.model.stations.length === 0) return "No station positions in this range";
  if (input.mode === "synctag_performance" && input.model.synctag_links.length === 0) {
    return "No neighbouring synctag detections in this range";
  }
  if (input.mode === "animal_detections" && !hasContent(input.model, input.mode)) return "No animal detections in this range";
  return null;
}

export interface SummaryRow {
  id: string;
  label: string;
  value: string;
}

export function mapSummaryRows(model: RecordsMapModel, mode: RecordsMapMode, pending: boolean): SummaryRow[] {
  const count = (value: number, truncated: boolean) => `${value.toLocaleString()}${truncated ? "+" : ""}`;
  const rate = (value: number) => (value > 0 ? formatRatePerHour(value) : pending ? "Updating..." : "0");
  const stations = { id: "stations", label: "Stations", value: model.stations.length.toLocaleString() };
  if (mode === "synctag_performance") {
    return [
      stations,
      { id: "links", label: "Links", value: count(model.synctag_summary.link_count, model.synctag_links_truncated) },
      { id: "max-rate", label: "Max rate", value: rate(model.synctag_summary.max_rate_per_hour) },
    ];
  }
  return [
    stations,
    {
      id: "receivers",
      label: "Receivers",
      value: count(model.animal_summary.receiver_count, model.animal_receivers_truncated),
    },
    { id: "total-rate", label: "Total rate", value: rate(model.animal_summary.total_rate_per_hour) },
    { id: "max-rate", label: "Max rate", value: rate(model.animal_summary.max_rate_per_hour) },
  ];
}

// ---- Map drawing inputs ----

export function stationKey(stations: readonly MapStation[]): string {
  let key = String(stations.length);
  for (const s of stations) key += `|${s.name}:${s.latitude}:${s.longitude}`;
  return key;
}

export function stationLabelText(name: string): string {
  return name.length > STATION_LABEL_LENGTH ? `${name.slice(0, 21)}...` : name;
}

export interface LabelBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Pixels kept clear between two shown station labels. */
const LABEL_GAP_PX = 2;

/**
 * Which station labels to show: in the stations' order, a label is shown unless it would cover one
 * already shown, so neighbouring stations never pile their names into an unreadable stack; zooming in
 * separates them and shows them again. Hidden labels keep their places (their dots stay drawn).
 */
export function visibleLabels(boxes: readonly LabelBox[]): boolean[] {
  const shown: LabelBox[] = [];
  return boxes.map((box) => {
    const covers = shown.some(
      (other) =>
        box.left < other.right + LABEL_GAP_PX &&
        other.left < box.right + LABEL_GAP_PX &&
        box.top < other.bottom + LABEL_GAP_PX &&
        other.top < box.bottom + LABEL_GAP_PX,
    );
    if (!covers) shown.push(box);
    return !covers;
  });
}

/** The box to fit: a box of zero height or width is widened by 0.001 degrees on each side. */
export function fitBox(bounds: MapViewportBounds): [[number, number], [number, number]] {
  let { min_latitude: south, max_latitude: north, min_longitude: west, max_longitude: east } = bounds;
  if (north - south === 0) [south, north] = [south - 0.001, north + 0.001];
  if (east - west === 0) [west, east] = [west - 0.001, east + 0.001];
  return [
    [west, south],
    [east, north],
  ];
}

export function fitPadding(width: number, height: number) {
  const vertical = height > 0 ? Math.round(height * 0.1) : 32;
  const horizontal = width > 0 ? Math.round(width * 0.1) : 32;
  return { top: vertical, bottom: vertical, left: horizontal, right: horizontal };
}

export const linkLineWidth = (rate: number) =>
  !Number.isFinite(rate) || rate <= 0 ? 1.8 : 1.8 + Math.min(4.2, Math.sqrt(rate) * 1.2);

export const arrowImageId = (stepId: string) => `records-map-arrow-${stepId}`;
export const FALLBACK_ARROW_ID = arrowImageId("fallback");

/** The longitude of `to` moved by whole turns to lie within 180 degrees of `from`. */
export function unwrapLongitude(from: number, to: number): number {
  let lon = to;
  while (lon - from > 180) lon -= 360;
  while (lon - from < -180) lon += 360;
  return lon;
}

const radians = (degrees: number) => (degrees * Math.PI) / 180;

/** Initial great-circle bearing from a to b in degrees, 0 to 360 (0 north, 90 east). */
export function initialBearing(a: MapStation, b: MapStation): number {
  const [φ1, φ2] = [radians(a.latitude), radians(b.latitude)];
  const Δλ = radians(b.longitude - a.longitude);
  const y = Math.sin(Δλ) * Math.cos(φ2);
  const x = Math.cos(φ1) * Math.sin(φ2) - Math.sin(φ1) * Math.cos(φ2) * Math.cos(Δλ);
  return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
}

type Point = { type: "Point"; coordinates: [number, number] };
type Line = { type: "LineString"; coordinates: [number, number][] };
export interface Feature<G, P> {
  type: "Feature";
  geometry: G;
  properties: P;
}

export interface LinkProperties {
  id: string;
  sourceStation: string;
  targetStation: string;
  count: number;
  ratePerHour: number;
  distanceMeters: number;
  color: string;
  lineWidth: number;
  lineOffset: number;
  sortKey: number;
}
export interface ArrowProperties {
  id: string;
  icon: string;
  bearing: number;
}
export interface AnimalProperties {
  station: string;
  count: number;
  ratePerHour: number;
  radius: number;
}

/** The line and arrow of one link, or null when a station has no position. */
export function linkFeatures(
  link: MapSynctagLink,
  stations: ReadonlyMap<string, MapStation>,
  steps: readonly LegendStep[] = UNIT_RATE_LEGEND,
): { line: Feature<Line, LinkProperties>; arrow: Feature<Point, ArrowProperties> } | null {
  const source = stations.get(link.source_station);
  const target = stations.get(link.target_station);
  if (!source || !target) return null;
  const step = unitRateStepFor(link.rate_per_hour, steps);
  const targetLon = unwrapLongitude(source.longitude, target.longitude);
  return {
    line: {
      type: "Feature",
      geometry: {
        type: "LineString",
        coordinates: [
          [source.longitude, source.latitude],
          [targetLon, target.latitude],
        ],
      },
      properties: {
        id: link.id,
        sourceStation: link.source_station,
        targetStation: link.target_station,
        count: link.count,
        ratePerHour: link.rate_per_hour,
        distanceMeters: link.distance_meters,
        color: step?.color ?? FALLBACK_LINK_COLOR,
        lineWidth: linkLineWidth(link.rate_per_hour),
        lineOffset: 5,
        sortKey: link.rate_per_hour,
      },
    },
    arrow: {
      type: "Feature",
      geometry: {
        type: "Point",
        coordinates: [(source.longitude + targetLon) / 2, (source.latitude + target.latitude) / 2],
      },
      properties: {
        id: `${link.id}:arrow`,
        icon: step ? arrowImageId(step.id) : FALLBACK_ARROW_ID,
        bearing: initialBearing(source, target) - 90,
      },
    },
  };
}

/** The circle of one animal receiver, or null when it draws none. */
export function animalFeature(
  receiver: MapAnimalReceiver,
  stations: ReadonlyMap<string, MapStation>,
  radiusFor: (ratePerHour: number) => number,
): Feature<Point, AnimalProperties> | null {
  const station = stations.get(receiver.station_name);
  if (!station || !drawsCircle(receiver)) return null;
  return {
    type: "Feature",
    geometry: { type: "Point", coordinates: [station.longitude, station.latitude] },
    properties: {
      station: receiver.station_name,
      count: receiver.count,
      ratePerHour: receiver.rate_per_hour,
      radius: radiusFor(receiver.rate_per_hour),
    },
  };
}

export function stationsByName(stations: readonly MapStation[]): Map<string, MapStation> {
  return new Map(stations.map((station) => [station.name, station]));
}

// ---- Idle-time slices ----

export interface IdleDeadlineLike {
  didTimeout: boolean;
  timeRemaining: () => number;
}
export interface IdleScheduler {
  request: (run: (deadline: IdleDeadlineLike) => void) => number;
  cancel: (handle: number) => void;
  /** The clock that bounds a slice whose idle wait timed out, in milliseconds. */
  now: () => number;
}

export const IDLE_SLICE_ITEMS = 250;
export const IDLE_TIME_LEFT_MS = 4;
export const IDLE_WAIT_MS = 120;
/** A slice that ran because its idle wait timed out stops after this long, once it has its 250 items. */
export const TIMED_OUT_SLICE_MS = 8;

export function browserIdleScheduler(): IdleScheduler {
  const now = () => performance.now();
  if (typeof requestIdleCallback === "function") {
    return {
      request: (run) => requestIdleCallback(run, { timeout: IDLE_WAIT_MS }),
      cancel: (handle) => cancelIdleCallback(handle),
      now,
    };
  }
  return {
    request: (run) => window.setTimeout(() => run({ didTimeout: true, timeRemaining: () => 0 })),
    cancel: (handle) => window.clearTimeout(handle),
    now,
  };
}

/**
 * Processes items in idle slices: each slice takes at least 250 items, then more while over 4 ms of
 * idle time are left. A slice that runs because its wait timed out (the page was never idle) takes
 * more only for 8 ms: it runs among the page's other work, and the rest waits for the next slice.
 * Answers a cancel function.
 */
export function runInIdleSlices<T>(
  items: readonly T[],
  process: (item: T) => void,
  done: () => void,
  scheduler: IdleScheduler,
): () => void {
  let index = 0;
  let handle: number | null = null;
  const slice = (deadline: IdleDeadlineLike) => {
    handle = null;
    const started = scheduler.now();
    const more = () =>
      deadline.didTimeout ? scheduler.now() - started < TIMED_OUT_SLICE_MS : deadline.timeRemaining() > IDLE_TIME_LEFT_MS;
    let taken = 0;
    while (index < items.length && (taken < IDLE_SLICE_ITEMS || more())) {
      process(items[index]);
      index += 1;
      taken += 1;
    }
    if (index < items.length) handle = scheduler.request(slice);
    else done();
  };
  handle = scheduler.request(slice);
  return () => {
    if (handle !== null) scheduler.cancel(handle);
    handle = null;
  };
}
