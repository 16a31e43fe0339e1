// Which file rows are shown and in what order: the search filter over what the table shows, and the
// sort by any column with empty values always last.
import type { FileRow } from "./file-rows";
import type { DisplayMode, FileColumn } from "./files-table-column-model";
import {
  FILE_COLUMN_BY_ID, FILE_COLUMN_IDS, fileCellText, fileNameOf, folderOf, isDisplayable, isIncluded, isMissing,
  parseDateTimeMicros, projectRelativePath, recordValue, statusLabel,
} from "./files-table-column-model";

export type SortValue = number | string | null;

const ACTION_ORDER: Record<string, number> = {
  pending_add: 1, pending_refresh: 2, pending_retry: 3, pending_remove: 4, blocked: 5,
};
const STATUS_ORDER: Record<string, number> = {
  "Scan required": 1, Missing: 2, "Inspection failed": 3, "Load failed": 4, Unsupported: 5, "Out of scope": 6,
};
const NUMERIC_RECORD_COLUMNS = new Set([
  "init_time_offset", "init_time_correction", "offload_time_offset", "offload_time_correction",
]);
const COUNT_COLUMNS = new Set([
  "source_size", "offload_hr_total_accepted_detections", "offload_ppm_total_accepted_detections",
]);
const PERCENT_COLUMNS = new Set(["memory_remaining", "battery_remaining"]);

export function numberFromText(value: string | null): number | null {
  if (value === null) return null;
  const cleaned = value.trim().replace(/\s*%$/, "").replace(/,/g, "").trim();
  if (cleaned === "") return null;
  const number = Number(cleaned);
  return Number.isFinite(number) ? number : null;
}

function factValue(row: FileRow, column: FileColumn): string | number | null {
  const fallback = column.source?.fallback;
  return fallback ? row.entry.inspection[fallback] : null;
}

const asNumber = (value: string | number | null): number | null =>
  typeof value === "number" ? value : numberFromText(value);

function receiverSortValue(row: FileRow, column: FileColumn, root: string | null, mode: DisplayMode): SortValue {
  const record = column.source ? recordValue(row, column.source) : null;
  if (column.source?.kind === "dateTime") {
    const fact = factValue(row, column);
    const textValue = record ?? (typeof fact === "string" ? fact : null);
    return textValue === null ? null : parseDateTimeMicros(textValue);
  }
  if (NUMERIC_RECORD_COLUMNS.has(column.id)) return numberFromText(record);
  if (COUNT_COLUMNS.has(column.id)) return mode === "raw" ? numberFromText(record) : asNumber(factValue(row, column));
  if (PERCENT_COLUMNS.has(column.id)) return record !== null ? numberFromText(record) : asNumber(factValue(row, column));
  const cell = fileCellText(column.id, row, root, mode);
  return cell.trim() === "" ? null : cell.toLowerCase();
}

export function sortValue(columnId: string, row: FileRow, root: string | null, mode: DisplayMode): SortValue {
  const column = FILE_COLUMN_BY_ID.get(columnId) ?? (FILE_COLUMN_BY_ID.get("file_name") as FileColumn);
  switch (column.id) {
    case "included":
      return isIncluded(row) ? 1 : 0;
    case "dataset_update":
      return ACTION_ORDER[row.dataset_action] ?? null;
    case "file_name":
      return fileNameOf(row.entry.path).toLowerCase();
    case "file_path":
      return folderOf(row.entry.path, root).toLowerCase() || null;
    case "file_size":
      return isMissing(row) ? null : row.entry.metadata.size_bytes;
    case "status":
      return STATUS_ORDER[statusLabel(row) ?? ""] ?? null;
  }
  if (isMissing(row)) return null;
  return receiverSortValue(row, column, root, mode);
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const isEmpty = (value: SortValue) => value === null || value === "";

export function compareSortValues(a: SortValue, b: SortValue): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a), String(b));
}

/** Sorted copy; the back end's order when no column is chosen. Stable. */
export function sortFileRows(
  rows: readonly FileRow[], columnId: string | null, direction: "asc" | "desc", root: string | null, mode: DisplayMode,
): FileRow[] {
  if (columnId === null) return [...rows];
  const keyed = rows.map((row, index) => ({
    row,
    index,
    value: sortValue(columnId, row, root, mode),
    name: fileNameOf(row.entry.path).toLowerCase(),
  }));
  const sign = direction === "desc" ? -1 : 1;
  keyed.sort((x, y) => {
    const xEmpty = isEmpty(x.value);
    const yEmpty = isEmpty(y.value);
    if (xEmpty !== yEmpty) return xEmpty ? 1 : -1;
    const order = xEmpty ? 0 : compareSortValues(x.value, y.value);
    if (order !== 0) return sign * order;
    return collator.compare(x.name, y.name) || x.index - y.index;
  });
  return keyed.map((entry) => entry.row);
}

/** Everything a search can find in a row, lower-cased: paths and every displayable cell in both modes. */
export function rowSearchText(row: FileRow, root: string | null): string {
  const parts = [row.entry.path, projectRelativePath(row.entry.path, root)];
  for (const mode of ["standard", "raw"] as const) {
    for (const id of FILE_COLUMN_IDS) {
      const cell = fileCellText(id, row, root, mode);
      if (isDisplayable(cell)) parts.push(cell);
    }
  }
  return parts.join("\u0000").toLowerCase();
}

/** The search text of each row of a view. */
export interface SearchIndex {
  get(row: FileRow): string | undefined;
}

/**
 * A view's search texts, each made the first time a search asks for it: a view that nobody searches
 * (each membership change brings a new one) costs nothing.
 */
export function buildSearchIndex(rows: readonly FileRow[], root: string | null): SearchIndex {
  const texts = new Map<FileRow, string>();
  const members = new Set(rows);
  return {
    get(row) {
      let text = texts.get(row);
      if (text === undefined && members.has(row)) {
        text = rowSearchText(row, root);
        texts.set(row, text);
      }
      return text;
    },
  };
}

export function filterFileRows(rows: readonly FileRow[], filter: string, index: SearchIndex): FileRow[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...rows];
  return rows.filter((row) => (index.get(row) ?? "").includes(needle));
}
