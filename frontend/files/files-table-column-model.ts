// The File Manager table's columns and how each cell of a file row reads, sorts and is highlighted,
// in the standard display (formatted values) and the raw display (the log's values as written).
import { formatUtcDateTime } from "../shared/utc-date-text";
import type { FileInspection, FileRow } from "./file-rows";
import type { DatasetAction } from "./files-schemas";

export type DisplayMode = "standard" | "raw";
export type ColumnGroupId = "file" | "dataset" | "receiver" | "data_source_file" | "initialization" | "offload";

export const COLUMN_GROUP_LABELS: Record<ColumnGroupId, string> = {
  file: "File",
  dataset: "Dataset",
  receiver: "Receiver",
  data_source_file: "Data Source File",
  initialization: "Initialization",
  offload: "Offload",
};

type FallbackFact = keyof Omit<FileInspection, "fathom_csv">;

export interface ReceiverSource {
  kind: "text" | "dateTime" | "size" | "percent";
  recordType: string;
  fieldName: string;
  fallback: FallbackFact | null;
  fractionDigits?: number;
}

export interface FileColumn {
  id: string;
  groupId: ColumnGroupId;
  label: string;
  summaryLabel?: string;
  defaultWidth: number;
  minWidth: number;
  resizable: true;
  align?: "right";
  truncate?: false;
  source?: ReceiverSource;
  highlightField?: string;
}

const fixed = (
  id: string, groupId: ColumnGroupId, label: string, widths: [number, number], extra: Partial<FileColumn> = {},
): FileColumn => ({ id, groupId, label, defaultWidth: widths[0], minWidth: widths[1], resizable: true, ...extra });

const receiver = (
  id: string, groupId: ColumnGroupId, label: string, widths: [number, number], source: ReceiverSource,
  extra: Partial<FileColumn> = {},
): FileColumn => fixed(id, groupId, label, widths, { source, ...extra });

const text = (recordType: string, fieldName: string, fallback: FallbackFact | null = null): ReceiverSource => ({
  kind: "text", recordType, fieldName, fallback,
});
const dateTime = (recordType: string, fieldName: string, fallback: FallbackFact | null = null): ReceiverSource => ({
  kind: "dateTime", recordType, fieldName, fallback,
});
const DSF = "DATA_SOURCE_FILE";
const INIT = "EVENT_INIT";
const OFF = "EVENT_OFFLOAD";
const R = "right" as const;

export const FILE_COLUMNS: readonly FileColumn[] = [
  fixed("file_name", "file", "Name", [160, 96]),
  fixed("file_path", "file", "Path", [150, 96]),
  fixed("file_size", "file", "Size", [96, 78], { align: R, highlightField: "size_bytes" }),
  fixed("status", "file", "Status", [132, 108], { truncate: false }),
  fixed("included", "dataset", "Membership", [145, 120], { truncate: false }),
  fixed("dataset_update", "dataset", "Dataset Update", [145, 120], { truncate: false }),
  receiver("source_file_name", "data_source_file", "File Name", [180, 120], text(DSF, "File Name", "source_filename"), { highlightField: "source_filename" }),
  receiver("source_uuid", "data_source_file", "UUID", [280, 200], text(DSF, "UUID", "source_uuid")),
  receiver("source_type", "data_source_file", "Type", [260, 150], text(DSF, "Type")),
  receiver("source_size", "data_source_file", "Size", [96, 78], { kind: "size", recordType: DSF, fieldName: "Size", fallback: "source_size_bytes" }, { align: R, highlightField: "source_size_bytes" }),
  receiver("source_state", "data_source_file", "State", [120, 90], text(DSF, "State")),
  receiver("init_device_time", "initialization", "Device Time (UTC)", [190, 150], dateTime(INIT, "Device Time (UTC)", "init_device_time"), { highlightField: "init_device_time" }),
  receiver("init_time", "initialization", "Time", [190, 150], text(INIT, "Time")),
  receiver("init_time_offset", "initialization", "Time Offset (h)", [140, 115], text(INIT, "Time Offset (h)"), { align: R }),
  receiver("init_time_correction", "initialization", "Time Correction (s)", [165, 130], text(INIT, "Time Correction (s)"), { align: R }),
  receiver("init_model", "initialization", "Model", [130, 100], text(INIT, "Model", "receiver_model")),
  receiver("serial_number", "initialization", "Serial Number", [140, 110], text(INIT, "Serial Number", "receiver_serial"), { highlightField: "receiver_serial" }),
  receiver("init_prior_device_time", "initialization", "Prior Device Time (UTC)", [210, 170], dateTime(INIT, "Prior Device Time (UTC)")),
  receiver("external_time_zone", "initialization", "External Time Zone", [160, 130], text(INIT, "External Time Zone", "local_timezone"), { highlightField: "local_timezone" }),
  receiver("firmware_version", "initialization", "Firmware Version", [150, 120], text(INIT, "Firmware Version", "firmware_version")),
  receiver("offload_device_time", "offload", "Device Time (UTC)", [190, 150], dateTime(OFF, "Device Time (UTC)", "offload_device_time"), { highlightField: "offload_device_time" }),
  receiver("offload_time", "offload", "Time", [190, 150], text(OFF, "Time")),
  receiver("offload_time_offset", "offload", "Time Offset (h)", [140, 115], text(OFF, "Time Offset (h)"), { align: R }),
  receiver("offload_time_correction", "offload", "Time Correction (s)", [165, 130], text(OFF, "Time Correction (s)"), { align: R }),
  receiver("offload_model", "offload", "Model", [130, 100], text(OFF, "Model", "receiver_model")),
  receiver("offload_serial_number", "offload", "Serial Number", [130, 110], text(OFF, "Serial Number", "receiver_serial"), { highlightField: "offload_receiver_serial" }),
  receiver("offload_external_time", "offload", "External Time (UTC)", [210, 160], dateTime(OFF, "External Time (UTC)", "offload_external_time")),
  receiver("offload_external_time_zone", "offload", "External Time Zone", [160, 130], text(OFF, "External Time Zone")),
  receiver("offload_hr_total_accepted_detections", "offload", "HR Total Accepted Detections", [150, 122], text(OFF, "HR Total Accepted Detections", "offload_hr_count"), { align: R, summaryLabel: "HR Detections" }),
  receiver("offload_ppm_total_accepted_detections", "offload", "PPM Total Accepted Detections", [160, 128], text(OFF, "PPM Total Accepted Detections", "offload_ppm_count"), { align: R, summaryLabel: "PPM Detections" }),
  receiver("memory_remaining", "offload", "Memory Remaining (%)", [155, 126], { kind: "percent", recordType: OFF, fieldName: "Memory Remaining (%)", fallback: "offload_memory_remaining_percent", fractionDigits: 1 }, { align: R, highlightField: "offload_memory_remaining_percent" }),
  receiver("battery_remaining", "offload", "Battery Remaining (%)", [155, 126], { kind: "percent", recordType: OFF, fieldName: "Battery Remaining (%)", fallback: "offload_battery_remaining_percent", fractionDigits: 0 }, { align: R, highlightField: "offload_battery_remaining_percent" }),
  receiver("offload_original_file", "offload", "Original File", [220, 140], text(OFF, "Original File")),
];

export const FILE_COLUMN_BY_ID: ReadonlyMap<string, FileColumn> = new Map(FILE_COLUMNS.map((column) => [column.id, column]));
export const FILE_COLUMN_IDS: readonly string[] = FILE_COLUMNS.map((column) => column.id);

const FIXED_COLUMN_IDS = ["file_name", "file_path", "file_size", "status", "included", "dataset_update"];
const STANDARD_RECEIVER_IDS = [
  "offload_model", "offload_serial_number", "init_device_time", "external_time_zone", "firmware_version",
  "offload_device_time", "offload_external_time", "offload_external_time_zone", "offload_hr_total_accepted_detections",
  "offload_ppm_total_accepted_detections", "memory_remaining", "battery_remaining", "offload_original_file",
];
const OPTIONAL_COLUMN_IDS = new Set([
  "file_path", "dataset_update", "offload_hr_total_accepted_detections", "offload_ppm_total_accepted_detections",
]);

/** The column's group in this display: the offload model and serial read as "Receiver" in standard mode. */
export function columnGroup(column: FileColumn, mode: DisplayMode): ColumnGroupId {
  if (mode === "standard" && (column.id === "offload_model" || column.id === "offload_serial_number")) return "receiver";
  return column.groupId;
}

export const columnHeaderLabel = (column: FileColumn, mode: DisplayMode) =>
  mode === "standard" ? (column.summaryLabel ?? column.label) : column.label;

// ---- Paths ----

const slashes = (path: string) => path.replace(/\\/g, "/");

export function fileNameOf(path: string): string {
  const normalised = slashes(path);
  const name = normalised.slice(normalised.lastIndexOf("/") + 1);
  return name === "" ? normalised : name;
}

export function projectRelativePath(path: string, root: string | null): string {
  if (root === null) return path;
  const normalised = slashes(path);
  let base = slashes(root);
  while (base.length > 1 && base.endsWith("/")) base = base.slice(0, -1);
  if (normalised === base) return "";
  if (normalised.startsWith(`${base}/`)) return normalised.slice(base.length + 1);
  return path;
}

export function folderOf(path: string, root: string | null): string {
  const relative = slashes(projectRelativePath(path, root) || fileNameOf(path));
  const cut = relative.lastIndexOf("/");
  if (cut < 0) return "";
  return cut === 0 ? "/" : relative.slice(0, cut);
}

// ---- Values ----

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return "0 B";
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < BYTE_UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  const shown = size >= 100 || unit === 0 ? Math.round(size).toString() : size.toFixed(1);
  return `${shown} ${BYTE_UNITS[unit]}`;
}

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?Z?$/;

/** Microseconds since the epoch (UTC) of a log's date-time text, or null when it does not parse. */
export function parseDateTimeMicros(value: string): number | null {
  const match = DATE_TIME.exec(value.trim());
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map((part) => Number(part ?? 0));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  const millis = Date.UTC(year, month - 1, day, hour, minute, second);
  const date = new Date(millis);
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  const fraction = Number((match[7] ?? "").slice(0, 6).padEnd(6, "0"));
  return millis * 1000 + fraction;
}

export function formatDateTimeText(value: string): string {
  const micros = parseDateTimeMicros(value);
  return micros === null ? value.trim() : formatUtcDateTime(micros, { alignParts: true, includeUtc: false });
}

function formatPercent(value: string, mode: DisplayMode, digits: number): string {
  if (mode === "raw") return value.trim();
  const stripped = value.trim().replace(/\s*%$/, "");
  const number = stripped === "" ? Number.NaN : Number(stripped);
  return Number.isFinite(number) ? number.toFixed(digits) : stripped;
}

const isBlank = (value: string) => value.trim() === "";

// ---- Row predicates ----

export const isMissing = (row: FileRow) => row.scan_evidence_state === "missing";
export const isToggleable = (row: FileRow) => row.toggle.can_set_included_true || row.toggle.can_set_included_false;
export const canBeSet = (row: FileRow, included: boolean) =>
  included ? row.toggle.can_set_included_true : row.toggle.can_set_included_false;
export const isIncluded = (row: FileRow) => row.dataset_binding.included;

// ---- Status and Dataset action ----

export interface ActionBadge {
  label: string;
  tooltip: string;
  tone: "add" | "remove" | "refresh";
}

export const DATASET_ACTION_BADGES: Partial<Record<DatasetAction, ActionBadge>> = {
  pending_add: { label: "Add", tooltip: "Update Dataset will add records from this file to the Dataset.", tone: "add" },
  pending_remove: { label: "Remove", tooltip: "Update Dataset will remove records from this file from the Dataset.", tone: "remove" },
  pending_refresh: { label: "Update", tooltip: "Update Dataset will rebuild this file's records in the Dataset.", tone: "refresh" },
  pending_retry: { label: "Retry", tooltip: "Update Dataset will retry loading this file's records.", tone: "refresh" },
  blocked: { label: "Blocked", tooltip: "This file must be rescanned or excluded before Dataset records can be updated.", tone: "refresh" },
};

const PRIMARY_STATUS_LABELS: Record<string, string> = {
  missing: "Missing",
  scan_problem: "Inspection failed",
  load_failed: "Load failed",
  unavailable: "Load failed",
  scan_required: "Scan required",
  unsupported: "Unsupported",
  out_of_scope: "Out of scope",
};
const EVIDENCE_STATUS_LABELS: Record<string, string> = {
  missing: "Missing",
  problem: "Inspection failed",
  unknown: "Scan required",
  unsupported: "Unsupported",
  out_of_scope: "Out of scope",
};

export function statusLabel(row: FileRow): string | null {
  if (row.primary_status !== null) return PRIMARY_STATUS_LABELS[row.primary_status] ?? null;
  return EVIDENCE_STATUS_LABELS[row.scan_evidence_state] ?? null;
}

export type StatusTone = "warning" | "muted" | "error";
export function statusTone(label: string): StatusTone {
  if (label === "Scan required" || label === "Missing") return "warning";
  if (label === "Unsupported" || label === "Out of scope") return "muted";
  return "error";
}

// ---- Cell text ----

/** The log's own value for a receiver column, from the row's header records; null when absent. */
export function recordValue(row: FileRow, source: ReceiverSource): string | null {
  const value = row.entry.inspection.fathom_csv.records[source.recordType]?.[source.fieldName];
  return typeof value === "string" ? value : null;
}

function fallbackValue(row: FileRow, source: ReceiverSource): string | number | null {
  return source.fallback === null ? null : row.entry.inspection[source.fallback];
}

const factText = (value: string | number | null): string | null => (value === null ? null : String(value));

function textFromFact(fact: string | null): string {
  if (fact === null) return "—";
  return isBlank(fact) ? "" : fact;
}

function receiverCellText(row: FileRow, source: ReceiverSource, mode: DisplayMode): string {
  const record = recordValue(row, source);
  const fact = fallbackValue(row, source);
  switch (source.kind) {
    case "text":
      if (record === null) return textFromFact(factText(fact));
      return mode === "raw" || !isBlank(record) ? record : "";
    case "dateTime": {
      if (record !== null) return mode === "raw" ? record : isBlank(record) ? "" : formatDateTimeText(record);
      const factString = factText(fact);
      if (mode === "raw" || factString === null || isBlank(factString)) return textFromFact(factString);
      return formatDateTimeText(factString);
    }
    case "size":
      if (mode === "raw") {
        if (record === null) return typeof fact === "number" ? Math.trunc(fact).toString() : "—";
        return isBlank(record) ? "" : record;
      }
      if (typeof fact === "number") return formatBytes(fact);
      return record !== null && isBlank(record) ? "" : "—";
    case "percent": {
      const value = record ?? factText(fact);
      if (value === null) return "—";
      if (isBlank(value)) return "";
      return formatPercent(value, mode, source.fractionDigits ?? 0);
    }
  }
}

/** What a cell shows: used for display, filtering and auto-size. */
export function fileCellText(columnId: string, row: FileRow, root: string | null, mode: DisplayMode): string {
  const column = FILE_COLUMN_BY_ID.get(columnId);
  if (!column) return "";
  if (isMissing(row) && (columnId === "file_size" || column.source)) return "";
  switch (columnId) {
    case "included":
      return isIncluded(row) ? "Included" : "";
    case "dataset_update":
      return DATASET_ACTION_BADGES[row.dataset_action]?.label ?? "";
    case "file_name":
      return fileNameOf(row.entry.path);
    case "file_path":
      return folderOf(row.entry.path, root);
    case "file_size":
      return fileSizeText(row.entry.metadata.size_bytes, mode);
    case "status":
      return statusLabel(row) ?? "";
  }
  return column.source ? keptReceiverCellText(row, column, column.source, mode) : "";
}

// A receiver cell reads the file's inspection alone, and the table asks for each many times (to
// draw, to size columns, to search): kept per inspection object, which a new view of an unchanged
// file shares with the view before.
const receiverTexts = new WeakMap<FileInspection, Map<string, string>>();

function keptReceiverCellText(row: FileRow, column: FileColumn, source: ReceiverSource, mode: DisplayMode): string {
  let texts = receiverTexts.get(row.entry.inspection);
  if (texts === undefined) {
    texts = new Map();
    receiverTexts.set(row.entry.inspection, texts);
  }
  const key = mode === "raw" ? `raw:${column.id}` : column.id;
  let text = texts.get(key);
  if (text === undefined) {
    text = receiverCellText(row, source, mode);
    texts.set(key, text);
  }
  return text;
}

// An unknown size reads as an absent fact does elsewhere in the table, never as "0 B".
function fileSizeText(size: number | null, mode: DisplayMode): string {
  if (size === null) return "—";
  return mode === "raw" ? Math.trunc(size).toString() : formatBytes(size);
}

export const isDisplayable = (cell: string) => cell.trim() !== "" && cell !== "—";

// ---- Change highlight ----

export function metadataChange(row: FileRow, column: FileColumn): { previous: unknown } | null {
  if (!column.highlightField || isMissing(row)) return null;
  return row.metadata_changes[column.highlightField] ?? null;
}

export function formatPreviousValue(field: string, previous: unknown, mode: DisplayMode): string {
  switch (field) {
    case "size_bytes":
    case "source_size_bytes":
      if (typeof previous !== "number") return "Unavailable";
      return mode === "raw" ? Math.trunc(previous).toString() : formatBytes(previous);
    case "offload_memory_remaining_percent":
    case "offload_battery_remaining_percent": {
      const digits = field === "offload_memory_remaining_percent" ? 1 : 0;
      if (typeof previous === "number") return formatPercent(String(previous), mode, digits);
      if (typeof previous !== "string") return "Unavailable";
      return isBlank(previous) ? "" : formatPercent(previous, mode, digits);
    }
    case "init_device_time":
    case "offload_device_time":
      if (mode === "standard") {
        if (typeof previous !== "string") return "Unavailable";
        return isBlank(previous) ? "" : formatDateTimeText(previous);
      }
  }
  return typeof previous === "string" && previous !== "" ? previous : "Unavailable";
}

export const previousValueTooltip = (field: string, previous: unknown, mode: DisplayMode) =>
  `Previous: ${formatPreviousValue(field, previous, mode)}`;

// ---- Column sets ----

/** The columns shown for these rows: optional ones only when some shown row has a value in them. */
export function visibleColumns(rows: readonly FileRow[], root: string | null, mode: DisplayMode): FileColumn[] {
  const receiverIds = mode === "standard" ? STANDARD_RECEIVER_IDS : FILE_COLUMN_IDS.filter((id) => !FIXED_COLUMN_IDS.includes(id));
  const ids = [...FIXED_COLUMN_IDS, ...receiverIds];
  return ids
    .filter((id) => !OPTIONAL_COLUMN_IDS.has(id) || rows.some((row) => isDisplayable(fileCellText(id, row, root, mode))))
    .map((id) => FILE_COLUMN_BY_ID.get(id) as FileColumn);
}
