// The detail matrix's view model: display rows in natural order, and per row (keyed by its index in
// the rows answer) its heat-map cells, its receiver events and its detection markers. Detection
// groupings are cached, since one points-mode answer is grouped again on every render otherwise.
import { compareNatural } from "../shared/natural-order";
import type { Perspective } from "./records-view-store";

export interface DisplayRow {
  id: string;
  sourceIndex: number;
}

export interface MatrixCell {
  row_index: number;
  start_micros: number;
  value: number;
}

export interface MatrixEventRow {
  event_type: string;
  time_micros: number;
  serial: string;
  detail?: string | null;
}

/** What an event glyph shows of its event. */
export type EventSubtype = "init" | "fault" | "offload" | "transponding" | "generic";

export function eventSubtype(event: { event_type: string; detail?: string | null }): EventSubtype {
  if (event.event_type === "EVENT_INIT") return "init";
  if (event.event_type === "EVENT_FAULT") return "fault";
  if (event.event_type === "EVENT_OFFLOAD") return "offload";
  return `${event.event_type} ${event.detail ?? ""}`.toUpperCase().includes("TRANSPONDING_") ? "transponding" : "generic";
}

/** An event of a row with its subtype, worked out once per answer rather than on every draw. */
export interface MatrixEvent {
  time_micros: number;
  subtype: EventSubtype;
}

export type DetWindowCell = string | number | boolean | null;
export type DetWindowRow = Readonly<Record<string, DetWindowCell | undefined>>;

export interface DetectionMarker {
  timeMicros: number;
  rowId: string;
  receiverSerial: string;
  transmitterId: string;
  detectionType: string;
  receiverBuiltin: boolean;
  selfTransmission: boolean;
  /** In [0, 1]; the same detection always gets the same value. */
  jitterUnit: number;
}

export type RowGroups<T> = Map<number, T[]>;

export interface DetailMatrixViewModel {
  displayRows: DisplayRow[];
  cellsByRow: RowGroups<MatrixCell>;
  eventsByRow: RowGroups<MatrixEvent>;
  detectionsByRow: RowGroups<DetectionMarker>;
  detectionGroupsFromCache: boolean;
}

export const ROW_ID_COLUMN: Readonly<Record<Perspective, string>> = {
  receiver_serial: "Serial Number",
  receiver_station: "receiver_station",
  transmitter_id: "Full ID",
  transmitter_serial: "transmitter_serial",
  transmitter_station: "transmitter_station",
  transmitter_animal: "animal_name",
};

/** 32-bit FNV-1a over the UTF-16 code units (the highlight colours hash UTF-8 bytes instead). */
export function fnv1a32Utf16(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** Vertical offset of a marker in px: up to 2 px either way, stable from draw to draw. */
export const jitterOffsetPx = (jitterUnit: number) => (2 * jitterUnit - 1) * 2;

export function sortDisplayRows(rows: readonly string[]): DisplayRow[] {
  return rows
    .map((id, sourceIndex) => ({ id, sourceIndex }))
    .sort((a, b) => compareNatural(a.id, b.id));
}

function cellText(value: DetWindowCell | undefined): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value.trim() : String(value);
}

function cellTime(value: DetWindowCell | undefined): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

export function detectionMarker(row: DetWindowRow, perspective: Perspective): DetectionMarker | null {
  const rowId = cellText(row[ROW_ID_COLUMN[perspective]]);
  if (rowId === "") return null;
  const timeMicros = cellTime(row.device_time_micros);
  if (!Number.isFinite(timeMicros)) return null;
  const receiverSerial = cellText(row["Serial Number"]);
  const transmitterId = cellText(row["Full ID"]);
  const detectionType = cellText(row["Detection Type"]);
  const receiverBuiltin = row.is_receiver_builtin_transmitter_id === true;
  const selfTransmission = row.is_self_transmission === true;
  const hashed = `${timeMicros}${receiverSerial}${transmitterId}${detectionType}${receiverBuiltin ? 1 : 0}${selfTransmission ? 1 : 0}`;
  return {
    timeMicros,
    rowId,
    receiverSerial,
    transmitterId,
    detectionType,
    receiverBuiltin,
    selfTransmission,
    jitterUnit: fnv1a32Utf16(hashed) / 4294967295,
  };
}

/** The items by the row `keyOf` gives each (none: left out), each as `make` turns it (itself by default). */
function groupBy<T, G = T>(items: readonly T[], keyOf: (item: T) => number | undefined, make: (item: T) => G = (item) => item as unknown as G): RowGroups<G> {
  const groups: RowGroups<G> = new Map();
  for (const item of items) {
    const key = keyOf(item);
    if (key === undefined) continue;
    const made = make(item);
    const list = groups.get(key);
    if (list) list.push(made);
    else groups.set(key, [made]);
  }
  return groups;
}

function isSortedByTime(markers: readonly DetectionMarker[]): boolean {
  for (let i = 1; i < markers.length; i += 1) if (markers[i].timeMicros < markers[i - 1].timeMicros) return false;
  return true;
}

export function groupDetections(
  detWindowRows: readonly DetWindowRow[],
  perspective: Perspective,
  rowIndexById: ReadonlyMap<string, number>,
): RowGroups<DetectionMarker> {
  const markers: DetectionMarker[] = [];
  for (const row of detWindowRows) {
    const marker = detectionMarker(row, perspective);
    if (marker) markers.push(marker);
  }
  const groups = groupBy(markers, (marker) => rowIndexById.get(marker.rowId));
  for (const list of groups.values()) if (!isSortedByTime(list)) list.sort((a, b) => a.timeMicros - b.timeMicros);
  return groups;
}

/** A least-recently-used table of detection groupings. */
export function createDetectionGroupCache(capacity = 4) {
  const entries = new Map<string, RowGroups<DetectionMarker>>();
  return {
    get(key: string) {
      const hit = entries.get(key);
      if (hit) {
        entries.delete(key);
        entries.set(key, hit);
      }
      return hit;
    },
    set(key: string, groups: RowGroups<DetectionMarker>) {
      entries.delete(key);
      entries.set(key, groups);
      while (entries.size > capacity) entries.delete(entries.keys().next().value as string);
    },
    keys: () => [...entries.keys()],
  };
}
export type DetectionGroupCache = ReturnType<typeof createDetectionGroupCache>;
const sharedDetectionGroupCache = createDetectionGroupCache();

const SIGNATURE_COLUMNS = [
  "Serial Number",
  "Full ID",
  "Detection Type",
  "receiver_station",
  "transmitter_serial",
  "transmitter_station",
  "animal_name",
] as const;
const SIGNATURE_ROWS_PER_END = 4;

function rowSignature(row: DetWindowRow): string {
  return [
    cellText(row.device_time_micros),
    ...SIGNATURE_COLUMNS.map((column) => cellText(row[column])),
    row.is_receiver_builtin_transmitter_id === true ? "1" : "0",
    row.is_self_transmission === true ? "1" : "0",
  ].join(",");
}

/** The first rows, the middle one and the last rows, in position order without repeats. */
export function detectionSampleSignature(rows: readonly DetWindowRow[]): string {
  if (rows.length === 0) return "empty";
  const positions = new Set<number>();
  for (let i = 0; i < Math.min(SIGNATURE_ROWS_PER_END, rows.length); i += 1) positions.add(i);
  positions.add(Math.floor(rows.length / 2));
  for (let i = Math.max(0, rows.length - SIGNATURE_ROWS_PER_END); i < rows.length; i += 1) positions.add(i);
  return [...positions]
    .sort((a, b) => a - b)
    .map((position) => rowSignature(rows[position]))
    .join(";");
}

export interface DetectionGroupKeyInput {
  dataRevision: string | number | null;
  perspective: Perspective;
  transmitterScope: unknown;
  rowIds: readonly string[];
  windowStartMicros: number;
  windowEndMicros: number;
  totalInWindow: number;
  rows: readonly DetWindowRow[];
}

export function detectionGroupCacheKey(input: DetectionGroupKeyInput): string {
  return [
    String(input.dataRevision),
    input.perspective,
    JSON.stringify(input.transmitterScope),
    input.rowIds.join(""),
    String(input.windowStartMicros),
    String(input.windowEndMicros),
    String(input.totalInWindow),
    String(input.rows.length),
    detectionSampleSignature(input.rows),
  ].join("|");
}

export interface ViewModelInput {
  rows: readonly string[];
  cells: readonly MatrixCell[];
  eventRows: readonly MatrixEventRow[];
  detWindowRows: readonly DetWindowRow[];
  points: boolean;
  perspective: Perspective;
  /** Null when nothing is to be cached (not in points mode). */
  detectionGroupCacheKey: string | null;
}

/** A view model with the input it was built from, for the next build to take unchanged parts from. */
export interface BuiltViewModel {
  input: ViewModelInput;
  viewModel: DetailMatrixViewModel;
}

/**
 * The view model of the input. Parts whose inputs are the very ones of `previous` (the same rows, the
 * same cells) are taken from it, so an answer of one kind (events) leaves the others' groups, and what
 * is drawn from them, as they were.
 */
export function buildDetailMatrixViewModel(
  input: ViewModelInput,
  cache: DetectionGroupCache = sharedDetectionGroupCache,
  previous: BuiltViewModel | null = null,
): DetailMatrixViewModel {
  const sameRows = previous !== null && previous.input.rows === input.rows;
  const displayRows = sameRows ? previous.viewModel.displayRows : sortDisplayRows(input.rows);
  const rowIndexById = new Map<string, number>();
  for (const row of displayRows) if (!rowIndexById.has(row.id)) rowIndexById.set(row.id, row.sourceIndex);
  const rowCount = input.rows.length;
  const cellsByRow =
    sameRows && previous.input.cells === input.cells
      ? previous.viewModel.cellsByRow
      : groupBy(input.cells, (cell) =>
          Number.isInteger(cell.row_index) && cell.row_index >= 0 && cell.row_index < rowCount ? cell.row_index : undefined,
        );
  const eventsByRow =
    sameRows && previous.input.eventRows === input.eventRows
      ? previous.viewModel.eventsByRow
      : groupBy(input.eventRows, (event) => rowIndexById.get(event.serial), (event): MatrixEvent => ({
          time_micros: event.time_micros,
          subtype: eventSubtype(event),
        }));
  // Outside points mode there are no detections: the empty groups of the last build stay, so what is
  // drawn from them is not drawn again.
  let detectionsByRow: RowGroups<DetectionMarker> =
    !input.points && previous !== null && !previous.input.points ? previous.viewModel.detectionsByRow : new Map();
  let detectionGroupsFromCache = false;
  if (input.points) {
    const key = input.detectionGroupCacheKey;
    const cached = key === null ? undefined : cache.get(key);
    if (cached) {
      detectionsByRow = cached;
      detectionGroupsFromCache = true;
    } else {
      detectionsByRow = groupDetections(input.detWindowRows, input.perspective, rowIndexById);
      if (key !== null) cache.set(key, detectionsByRow);
    }
  }
  return { displayRows, cellsByRow, eventsByRow, detectionsByRow, detectionGroupsFromCache };
}
