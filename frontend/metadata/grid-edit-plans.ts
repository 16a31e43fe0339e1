// What copy, paste, fill down and clear do to the cells of the grid, as plans computed on the address
// plan: every plan applies whole or not at all, and nothing here writes to the document.
import type { AddressPlan, CellSelection, RangeBounds } from "./grid-navigation";
import { rangeCells, rowPositionOf, selectionBounds } from "./grid-navigation";
import type { CellAddress } from "./grid-types";

/** What a plan needs to know of one cell. */
export interface CellProbe {
  present: boolean;
  editable: boolean;
  value: string;
  /** The cell lies in the blank entry row. */
  pinned: boolean;
  scopeKey: string;
  /** Fill down's carried text; null or undefined when the column gives none. */
  transfer?: string | null;
  columnId: string;
}

export type Probe = (address: CellAddress) => CellProbe;

export interface CellWrite {
  address: CellAddress;
  text: string;
}

/** Pasted text as lines of fields: CRLF and CR become LF and one trailing line break is dropped. */
export function parsePastedText(text: string): string[][] {
  if (text === "") return [];
  let normalised = text.replace(/\r\n?/g, "\n");
  if (normalised.endsWith("\n")) normalised = normalised.slice(0, -1);
  return normalised.split("\n").map((line) => line.split("\t"));
}

export function isBlockText(text: string): boolean {
  return /[\t\r\n]/.test(text);
}

function lineOfValues(probe: Probe, rowIndex: number, subRowIndex: number, columns: Iterable<number>): string {
  const fields: string[] = [];
  for (const columnIndex of columns) {
    const cell = probe({ rowIndex, subRowIndex, columnIndex });
    fields.push(cell.present ? cell.value : "");
  }
  return fields.join("\t");
}

function columnRange(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, index) => from + index);
}

/** Copy text of whole records: every visual row, all shown columns. */
export function recordsCopyText(plan: AddressPlan, probe: Probe, rowIndexes: ReadonlySet<number>): string {
  const all = columnRange(0, plan.columnCount - 1);
  return plan.rows
    .filter((row) => rowIndexes.has(row.rowIndex))
    .map((row) => lineOfValues(probe, row.rowIndex, row.subRowIndex, all))
    .join("\n");
}

/** Copy text of a range: one line per visual row, the range's columns. */
export function rangeCopyText(plan: AddressPlan, probe: Probe, selection: CellSelection): string {
  const bounds = selectionBounds(plan, selection);
  if (!bounds) return "";
  const columns = columnRange(bounds.left, bounds.right);
  return plan.rows
    .slice(bounds.top, bounds.bottom + 1)
    .map((row) => lineOfValues(probe, row.rowIndex, row.subRowIndex, columns))
    .join("\n");
}

function startsInEntryRow(plan: AddressPlan, selection: CellSelection): boolean {
  return plan.rows[rowPositionOf(plan, selection.anchor)]?.pinned === true;
}

/** Editable cells of the range; cells of the blank entry row only when the selection starts in it. */
export function editableRangeCells(plan: AddressPlan, probe: Probe, selection: CellSelection): CellAddress[] {
  const bounds = selectionBounds(plan, selection);
  if (!bounds) return [];
  const withEntryRow = startsInEntryRow(plan, selection);
  return rangeCells(plan, bounds, true).filter((cell) => withEntryRow || !probe(cell).pinned);
}

/** One value into every editable cell of a multi-cell range; null when the range holds at most one. */
export function singleValueRangePlan(plan: AddressPlan, probe: Probe, selection: CellSelection, text: string): CellWrite[] | null {
  const cells = editableRangeCells(plan, probe, selection);
  if (cells.length <= 1) return null;
  return cells.filter((cell) => probe(cell).value !== text).map((address) => ({ address, text }));
}

interface FieldTargets {
  /** Columns of the fields inside the target's group, by field index. */
  columns: Map<number, number>;
}

/** Fields outside the group (or beyond the last column) must be empty in every line. */
function fieldTargets(plan: AddressPlan, target: CellAddress, lines: readonly string[][]): FieldTargets | null {
  const group = plan.columnGroups[target.columnIndex];
  const columns = new Map<number, number>();
  const width = Math.max(...lines.map((line) => line.length));
  for (let field = 0; field < width; field += 1) {
    const column = target.columnIndex + field;
    if (column < plan.columnCount && plan.columnGroups[column] === group) {
      columns.set(field, column);
    } else if (lines.some((line) => (line[field] ?? "") !== "")) {
      return null;
    }
  }
  return { columns };
}

/** The writes of one line into one visual row, or null when a value has nowhere to go. */
function lineWrites(probe: Probe, targets: FieldTargets, line: readonly string[], row: { rowIndex: number; subRowIndex: number }, targetPinned: boolean): CellWrite[] | null {
  const writes: CellWrite[] = [];
  for (const [field, columnIndex] of targets.columns) {
    const text = line[field] ?? "";
    const address = { rowIndex: row.rowIndex, subRowIndex: row.subRowIndex, columnIndex };
    const cell = probe(address);
    if (!cell.present) {
      if (text !== "") return null;
      continue;
    }
    if (!cell.editable) continue;
    if (cell.pinned && !targetPinned) {
      if (text !== "") return null;
      continue;
    }
    if (field >= line.length) continue;
    if (cell.value !== text) writes.push({ address, text });
  }
  return writes;
}

const lineHasValue = (line: readonly string[]) => line.some((field) => field !== "");

/** First form: lines go to the following visual rows that have a cell in one of the target columns. */
function consecutiveRowsPlan(plan: AddressPlan, probe: Probe, target: CellAddress, lines: readonly string[][], targets: FieldTargets): CellWrite[] | null {
  const targetPinned = probe(target).pinned;
  const columns = [...targets.columns.values()];
  const writes: CellWrite[] = [];
  let next = 0;
  for (let position = rowPositionOf(plan, target); position >= 0 && position < plan.rows.length && next < lines.length; position += 1) {
    if (!columns.some((column) => plan.focusableByRow[position].includes(column))) continue;
    const lineWritesResult = lineWrites(probe, targets, lines[next], plan.rows[position], targetPinned);
    if (lineWritesResult === null) return null;
    writes.push(...lineWritesResult);
    next += 1;
  }
  if (lines.slice(next).some(lineHasValue)) return null;
  return writes;
}

/** Second form: lines go to the visual rows where the group has a cell of the target's paste scope. */
function scopedRowsPlan(plan: AddressPlan, probe: Probe, target: CellAddress, lines: readonly string[][], targets: FieldTargets): CellWrite[] | null {
  const targetCell = probe(target);
  const group = plan.columnGroups[target.columnIndex];
  const groupColumns = plan.columnGroups.flatMap((id, column) => (id === group ? [column] : []));
  const start = rowPositionOf(plan, target);
  const candidates: number[] = [];
  for (let position = start; position < plan.rows.length && candidates.length < lines.length; position += 1) {
    const row = plan.rows[position];
    const inScope = groupColumns.some((columnIndex) => {
      if (!plan.focusableByRow[position].includes(columnIndex)) return false;
      return probe({ rowIndex: row.rowIndex, subRowIndex: row.subRowIndex, columnIndex }).scopeKey === targetCell.scopeKey;
    });
    if (inScope) candidates.push(position);
  }
  const writes: CellWrite[] = [];
  for (let k = 0; k < lines.length; k += 1) {
    const position = candidates[k];
    if (position === undefined) {
      if (lineHasValue(lines[k])) return null;
      continue;
    }
    const result = lineWrites(probe, targets, lines[k], plan.rows[position], targetCell.pinned);
    if (result === null) return null;
    writes.push(...result);
  }
  return writes;
}

/** Plan of a pasted block at a target cell; null when it cannot be applied whole. */
export function blockPastePlan(plan: AddressPlan, probe: Probe, target: CellAddress, text: string): CellWrite[] | null {
  const lines = parsePastedText(text);
  if (lines.length === 0 || rowPositionOf(plan, target) < 0 || !probe(target).present) return null;
  const targets = fieldTargets(plan, target, lines);
  if (!targets) return null;
  if (lines.length > 1) {
    const first = consecutiveRowsPlan(plan, probe, target, lines, targets);
    if (first) return first;
  }
  return scopedRowsPlan(plan, probe, target, lines, targets);
}

/** Fill down: each column of the range carries its first editable cell's text into the later ones. */
export function fillDownPlan(plan: AddressPlan, probe: Probe, selection: CellSelection): CellWrite[] {
  const bounds = selectionBounds(plan, selection);
  if (!bounds) return [];
  const cells = editableRangeCells(plan, probe, selection);
  const writes: CellWrite[] = [];
  for (let column = bounds.left; column <= bounds.right; column += 1) {
    const inColumn = cells.filter((cell) => cell.columnIndex === column);
    if (inColumn.length < 2) continue;
    const source = probe(inColumn[0]);
    const carried = typeof source.transfer === "string" ? source.transfer : null;
    const text = carried ?? source.value;
    for (const address of inColumn.slice(1)) {
      const cell = probe(address);
      const own = carried !== null ? cell.transfer : (cell.transfer ?? cell.value);
      if (own !== text) writes.push({ address, text });
    }
  }
  return writes;
}

export type ClearPlan =
  | { kind: "single" }
  | { kind: "nothing" }
  | { kind: "confirm"; key: string; cells: CellAddress[]; notice: string };

/** Clear of a multi selection: which cells need clearing and the key that the second press must repeat. */
export function clearSelectionPlan(plan: AddressPlan, probe: Probe, selection: CellSelection): ClearPlan {
  const candidates = editableRangeCells(plan, probe, selection);
  if (candidates.length <= 1) return { kind: "single" };
  const cells = candidates.filter((cell) => probe(cell).value !== "");
  if (cells.length === 0) return { kind: "nothing" };
  const key = cells
    .map((cell) => `${cell.rowIndex}:${cell.subRowIndex}:${probe(cell).columnId}`)
    .sort()
    .join("|");
  return { kind: "confirm", key, cells, notice: `Confirm clear ${cells.length} selected ${cells.length === 1 ? "cell" : "cells"}.` };
}

export function boundsContain(bounds: RangeBounds, plan: AddressPlan, address: CellAddress): boolean {
  const position = rowPositionOf(plan, address);
  return position >= bounds.top && position <= bounds.bottom && address.columnIndex >= bounds.left && address.columnIndex <= bounds.right;
}
