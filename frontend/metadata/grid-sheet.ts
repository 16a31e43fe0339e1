// The grid's reading of a sheet: records with their visual rows and rails, which cell each column holds
// at each visual row, the column set, search, sort and the search count. Plain data in, plain data out.
import { compareNatural } from "../shared/natural-order";
import type { CellContext, MetadataColumn, RecordRail } from "./grid-types";
import { cellFlag } from "./grid-types";

export interface SheetRecord<R = unknown, V = unknown> {
  row: R;
  rowIndex: number;
  visualRows: readonly V[];
  rails: readonly RecordRail[];
  /** The blank entry row kept at the bottom. */
  pinned: boolean;
  /** Visual rows the record occupies: a record without visual rows still takes one. */
  rowCount: number;
}

export interface SheetInput<R, V> {
  rows: readonly R[];
  getVisualRows: (row: R, rowIndex: number) => readonly V[];
  getRecordRails?: (row: R, rowIndex: number, visualRows: readonly V[]) => readonly RecordRail[];
  isPinnedBottomRow?: (row: R, rowIndex: number) => boolean;
}

/**
 * Reads every record. With a cache (kept while the reading functions stay the same), a record whose row
 * object, index and pinned state are unchanged is reused with its visual rows and rails.
 */
export function buildSheetRecords<R, V>(input: SheetInput<R, V>, cache?: WeakMap<object, SheetRecord<R, V>>): SheetRecord<R, V>[] {
  return input.rows.map((row, rowIndex) => {
    const pinned = input.isPinnedBottomRow?.(row, rowIndex) ?? false;
    const cacheable = cache !== undefined && typeof row === "object" && row !== null;
    const cached = cacheable ? cache.get(row as object) : undefined;
    if (cached && cached.rowIndex === rowIndex && cached.pinned === pinned) return cached;
    const record = readRecord(input, row, rowIndex, pinned);
    if (cacheable) cache.set(row as object, record);
    return record;
  });
}

function readRecord<R, V>(input: SheetInput<R, V>, row: R, rowIndex: number, pinned: boolean): SheetRecord<R, V> {
  {
    const visualRows = input.getVisualRows(row, rowIndex) ?? [];
    return {
      row,
      rowIndex,
      visualRows,
      rails: input.getRecordRails?.(row, rowIndex, visualRows) ?? [],
      pinned,
      rowCount: Math.max(1, visualRows.length),
    };
  }
}

/** A record without visual rows has no context: its one row holds only absent cells. */
export function cellContext<R, V>(record: SheetRecord<R, V>, subRowIndex: number): CellContext<R, V> | null {
  if (subRowIndex < 0 || subRowIndex >= record.visualRows.length) return null;
  return { row: record.row, rowIndex: record.rowIndex, visualRow: record.visualRows[subRowIndex], visualRows: record.visualRows, subRowIndex };
}

export type CellSlot =
  | { kind: "cell"; span: number }
  | { kind: "absent"; span: number }
  | { kind: "continuation" }
  | { kind: "filler" };

const FILLER: CellSlot = { kind: "filler" };
const CONTINUATION: CellSlot = { kind: "continuation" };

/** What one column holds at each visual row of a record, walking its row spans. */
export function columnSlots<R, V>(record: SheetRecord<R, V>, column: MetadataColumn<R, V>): CellSlot[] {
  const slots: CellSlot[] = [];
  const count = record.visualRows.length;
  if (count === 0) return [{ kind: "absent", span: 1 }];
  let coveredUntil = 0;
  for (let sub = 0; sub < count; sub += 1) {
    const context = cellContext(record, sub) as CellContext<R, V>;
    const rawSpan = column.rowSpan ? column.rowSpan(context) : 1;
    const span = Number.isFinite(rawSpan) ? Math.max(0, Math.floor(rawSpan)) : 1;
    if (span === 0) {
      slots.push(sub < coveredUntil ? CONTINUATION : FILLER);
      continue;
    }
    const length = Math.min(span, count - sub);
    const present = cellFlag(column.isPresent, context, true);
    slots.push({ kind: present ? "cell" : "absent", span: length });
    coveredUntil = Math.max(coveredUntil, sub + length);
    for (let covered = 1; covered < length; covered += 1) slots.push(CONTINUATION);
    sub += length - 1;
  }
  return slots;
}

/** Slots per shown column of one record, `[columnIndex][subRowIndex]`. */
export function recordSlots<R, V>(record: SheetRecord<R, V>, columns: readonly MetadataColumn<R, V>[]): CellSlot[][] {
  return columns.map((column) => columnSlots(record, column));
}

export function displayText<R, V>(column: MetadataColumn<R, V>, context: CellContext<R, V>): string {
  const text = column.displayValue ? column.displayValue(context) : column.value(context);
  return typeof text === "string" ? text : String(text ?? "");
}

export type ColumnSet = "core" | "all";

function hasCollapsedGroup(column: MetadataColumn<never, never>): boolean {
  return (column.headerGroups ?? []).some((group) => group.collapsible === true && group.expanded === false);
}

/** Indexes of the columns a column set shows; every group keeps at least its first column. */
export function columnSetIndexes<R, V>(columns: readonly MetadataColumn<R, V>[], set: ColumnSet): number[] {
  if (set === "all") return columns.map((_, index) => index);
  const shown = new Set<number>();
  columns.forEach((column, index) => {
    if (column.includeInCore !== false || hasCollapsedGroup(column as MetadataColumn<never, never>)) shown.add(index);
  });
  const groupsShown = new Set<string>();
  for (const index of shown) groupsShown.add(columns[index].groupId);
  columns.forEach((column, index) => {
    if (!groupsShown.has(column.groupId)) {
      groupsShown.add(column.groupId);
      shown.add(index);
    }
  });
  return [...shown].sort((a, b) => a - b);
}

export function hasNonCoreColumns<R, V>(columns: readonly MetadataColumn<R, V>[]): boolean {
  return columns.some((column) => column.includeInCore === false);
}

export function normaliseSearch(text: string): string {
  return text.trim().toLocaleLowerCase();
}

/**
 * Where a lower-cased needle occurs in a text, as [start, end) ranges of the text's own indexes. Lower-casing
 * may lengthen a text ("İ" becomes "i" and a combining dot), so the text is lower-cased code point by code
 * point while remembering the source of every lower-cased unit; a match that begins or ends inside one
 * code point's lower-cased form covers the whole code point.
 */
export function searchMatchRanges(text: string, needle: string): [number, number][] {
  if (needle === "" || text === "") return [];
  const whole = text.toLocaleLowerCase();
  let lower = whole;
  let starts: number[] | null = null;
  let ends: number[] | null = null;
  if (whole.length !== text.length) {
    lower = "";
    starts = [];
    ends = [];
    for (let at = 0; at < text.length; ) {
      const width = (text.codePointAt(at) ?? 0) > 0xffff ? 2 : 1;
      const piece = text.slice(at, at + width).toLocaleLowerCase();
      for (let unit = 0; unit < piece.length; unit += 1) {
        starts.push(at);
        ends.push(at + width);
      }
      lower += piece;
      at += width;
    }
  }
  const ranges: [number, number][] = [];
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
    const end = at + needle.length;
    const range: [number, number] = starts && ends ? [starts[at], ends[end - 1]] : [at, end];
    const last = ranges[ranges.length - 1];
    if (last && range[0] < last[1]) last[1] = Math.max(last[1], range[1]);
    else ranges.push(range);
  }
  return ranges;
}

/** Whether a record shows the needle in a present cell of a shown column. */
export function recordMatches<R, V>(record: SheetRecord<R, V>, columns: readonly MetadataColumn<R, V>[], slots: CellSlot[][], needle: string): boolean {
  if (needle === "") return true;
  for (let c = 0; c < columns.length; c += 1) {
    for (let sub = 0; sub < record.visualRows.length; sub += 1) {
      if (slots[c][sub]?.kind !== "cell") continue;
      const text = displayText(columns[c], cellContext(record, sub) as CellContext<R, V>);
      if (text.toLocaleLowerCase().includes(needle)) return true;
    }
  }
  return false;
}

export interface SortState {
  columnId: string;
  direction: "asc" | "desc";
}

/** The sort cycle of a header: none, ascending, descending, none. */
export function nextSort(current: SortState | null, columnId: string): SortState | null {
  if (current?.columnId !== columnId) return { columnId, direction: "asc" };
  return current.direction === "asc" ? { columnId, direction: "desc" } : null;
}

function sortText<R, V>(record: SheetRecord<R, V>, column: MetadataColumn<R, V>, slots: CellSlot[]): string {
  for (let sub = 0; sub < record.visualRows.length; sub += 1) {
    if (slots[sub]?.kind === "cell") return displayText(column, cellContext(record, sub) as CellContext<R, V>);
  }
  return "";
}

/**
 * Display order of the records that pass the search: sorted when the sort column is shown and sortable,
 * blanks after non-blanks in document order in both directions, pinned bottom rows last.
 */
export function displayOrder<R, V>(
  records: readonly SheetRecord<R, V>[],
  columns: readonly MetadataColumn<R, V>[],
  slotsOf: (record: SheetRecord<R, V>) => CellSlot[][],
  search: string,
  sort: SortState | null,
): SheetRecord<R, V>[] {
  const needle = normaliseSearch(search);
  const passing = records.filter((record) => record.pinned || recordMatches(record, columns, slotsOf(record), needle));
  const body = passing.filter((record) => !record.pinned);
  const pinned = passing.filter((record) => record.pinned);
  const columnIndex = sort ? columns.findIndex((column) => column.id === sort.columnId) : -1;
  if (!sort || columnIndex < 0 || !columns[columnIndex].sortable) return [...body, ...pinned];
  const column = columns[columnIndex];
  const keyed = body.map((record, order) => ({ record, order, text: sortText(record, column, slotsOf(record)[columnIndex]) }));
  const sign = sort.direction === "desc" ? -1 : 1;
  keyed.sort((a, b) => {
    const aBlank = a.text.trim() === "";
    const bBlank = b.text.trim() === "";
    if (aBlank !== bBlank) return aBlank ? 1 : -1;
    if (aBlank) return a.order - b.order;
    return sign * compareNatural(a.text, b.text) || a.order - b.order;
  });
  return [...keyed.map((entry) => entry.record), ...pinned];
}

/** The status text of an active search. */
export function searchCountText(records: readonly SheetRecord<unknown, unknown>[], displayed: readonly SheetRecord<unknown, unknown>[]): string {
  const pinnedTotal = records.filter((record) => record.pinned).length;
  if (pinnedTotal === 0) return `${displayed.length.toLocaleString()} of ${records.length.toLocaleString()} rows`;
  const pinnedShown = displayed.filter((record) => record.pinned).length;
  const shown = displayed.length - pinnedShown;
  const base = `${shown.toLocaleString()} of ${(records.length - pinnedTotal).toLocaleString()} records`;
  if (pinnedShown === 0) return base;
  return pinnedShown === 1 ? `${base} + blank entry row` : `${base} + ${pinnedShown.toLocaleString()} blank entry rows`;
}
