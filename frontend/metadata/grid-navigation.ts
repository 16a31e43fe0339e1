// The address plan (present and editable cells of the displayed records in display order) and every
// navigation target and selection range computed on it.
import type { CellSlot, SheetRecord } from "./grid-sheet";
import type { CellAddress } from "./grid-types";
import { visualRowKey } from "./grid-types";

export interface PlanRow {
  rowIndex: number;
  subRowIndex: number;
  key: string;
  pinned: boolean;
}

export interface AddressPlan {
  rows: PlanRow[];
  /** Position of each displayed record's first visual row; a record's rows are consecutive. */
  recordStart: Map<number, number>;
  focusable: CellAddress[];
  editable: CellAddress[];
  /** Column indexes of present / editable cells per visual-row position. */
  focusableByRow: number[][];
  editableByRow: number[][];
  /** Position among the focusable / editable cells, indexed by visual-row position x column count + column; -1 where none. */
  focusablePosition: Int32Array;
  editablePosition: Int32Array;
  columnCount: number;
  /** Column group ids of the shown columns. */
  columnGroups: readonly string[];
}

export function buildAddressPlan<R, V>(
  records: readonly SheetRecord<R, V>[],
  slotsOf: (record: SheetRecord<R, V>) => CellSlot[][],
  columnGroups: readonly string[],
  isEditable: (record: SheetRecord<R, V>, subRowIndex: number, columnIndex: number) => boolean,
): AddressPlan {
  // Typed position indexes: a plan of tens of thousands of visual rows is rebuilt on every edit.
  let rowTotal = 0;
  for (const record of records) rowTotal += record.rowCount;
  const plan: AddressPlan = {
    rows: [], recordStart: new Map(), focusable: [], editable: [], focusableByRow: [], editableByRow: [],
    focusablePosition: new Int32Array(rowTotal * columnGroups.length).fill(-1),
    editablePosition: new Int32Array(rowTotal * columnGroups.length).fill(-1),
    columnCount: columnGroups.length, columnGroups,
  };
  for (const record of records) {
    const slots = slotsOf(record);
    plan.recordStart.set(record.rowIndex, plan.rows.length);
    for (let sub = 0; sub < record.rowCount; sub += 1) {
      plan.rows.push({ rowIndex: record.rowIndex, subRowIndex: sub, key: visualRowKey(record.rowIndex, sub), pinned: record.pinned });
      const present: number[] = [];
      const editable: number[] = [];
      const slotBase = (plan.rows.length - 1) * columnGroups.length;
      for (let column = 0; column < columnGroups.length; column += 1) {
        if (slots[column]?.[sub]?.kind !== "cell") continue;
        const address = { rowIndex: record.rowIndex, subRowIndex: sub, columnIndex: column };
        present.push(column);
        plan.focusablePosition[slotBase + column] = plan.focusable.length;
        plan.focusable.push(address);
        if (isEditable(record, sub, column)) {
          editable.push(column);
          plan.editablePosition[slotBase + column] = plan.editable.length;
          plan.editable.push(address);
        }
      }
      plan.focusableByRow.push(present);
      plan.editableByRow.push(editable);
    }
  }
  return plan;
}

export function rowPositionOf(plan: AddressPlan, address: { rowIndex: number; subRowIndex: number }): number {
  const start = plan.recordStart.get(address.rowIndex);
  if (start === undefined) return -1;
  const position = start + address.subRowIndex;
  const row = plan.rows[position];
  return row !== undefined && row.rowIndex === address.rowIndex && row.subRowIndex === address.subRowIndex ? position : -1;
}

function addressAt(plan: AddressPlan, position: number, columnIndex: number): CellAddress {
  const row = plan.rows[position];
  return { rowIndex: row.rowIndex, subRowIndex: row.subRowIndex, columnIndex };
}

function slotOf(plan: AddressPlan, address: CellAddress): number {
  const position = rowPositionOf(plan, address);
  if (position < 0 || address.columnIndex < 0 || address.columnIndex >= plan.columnCount) return -1;
  return position * plan.columnCount + address.columnIndex;
}

function positionAt(index: Int32Array, slot: number): number | undefined {
  if (slot < 0 || slot >= index.length) return undefined;
  const position = index[slot];
  return position < 0 ? undefined : position;
}

export function isFocusable(plan: AddressPlan, address: CellAddress): boolean {
  return positionAt(plan.focusablePosition, slotOf(plan, address)) !== undefined;
}

export function isEditableCell(plan: AddressPlan, address: CellAddress): boolean {
  return positionAt(plan.editablePosition, slotOf(plan, address)) !== undefined;
}

/** Distance of two cells: record index (in `rows`) weighs 1000, sub-row 50, column 1. */
export function cellDistance(a: CellAddress, b: CellAddress): number {
  return 1000 * Math.abs(a.rowIndex - b.rowIndex) + 50 * Math.abs(a.subRowIndex - b.subRowIndex) + Math.abs(a.columnIndex - b.columnIndex);
}

/** The nearest candidate; the first one wins ties. */
export function nearestCell(candidates: readonly CellAddress[], target: CellAddress): CellAddress | null {
  let best: CellAddress | null = null;
  let bestDistance = Infinity;
  for (const candidate of candidates) {
    const distance = cellDistance(candidate, target);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

export type EditableStep = CellAddress | "toolbar" | null;

/** Next / previous editable cell; forward from the last one the focus goes to the toolbar. */
export function nextEditableCell(plan: AddressPlan, current: CellAddress, direction: 1 | -1): EditableStep {
  if (plan.editable.length === 0) return direction === 1 ? "toolbar" : null;
  let position = positionAt(plan.editablePosition, slotOf(plan, current));
  if (position === undefined) {
    const nearest = nearestCell(plan.editable, current) as CellAddress;
    position = positionAt(plan.editablePosition, slotOf(plan, nearest)) as number;
  } else if (direction === 1 && position === plan.editable.length - 1) {
    return "toolbar";
  }
  const next = Math.min(plan.editable.length - 1, Math.max(0, position + direction));
  return plan.editable[next];
}

export function lastEditableCell(plan: AddressPlan): CellAddress | null {
  return plan.editable[plan.editable.length - 1] ?? null;
}

/** Next / previous visual row with a present (or editable) cell in the same column. */
export function verticalStep(plan: AddressPlan, current: CellAddress, direction: 1 | -1, editableOnly = false): CellAddress | null {
  const byRow = editableOnly ? plan.editableByRow : plan.focusableByRow;
  const start = rowPositionOf(plan, current);
  if (start < 0) return null;
  for (let position = start + direction; position >= 0 && position < plan.rows.length; position += direction) {
    if (byRow[position].includes(current.columnIndex)) return addressAt(plan, position, current.columnIndex);
  }
  return null;
}

/** Neighbour among the present cells of the same visual row; no wrapping. */
export function horizontalStep(plan: AddressPlan, current: CellAddress, direction: 1 | -1): CellAddress | null {
  const position = rowPositionOf(plan, current);
  if (position < 0) return null;
  const columns = plan.focusableByRow[position];
  const next = direction === 1 ? columns.find((column) => column > current.columnIndex) : columns.findLast((column) => column < current.columnIndex);
  return next === undefined ? null : addressAt(plan, position, next);
}

export function rowEdge(plan: AddressPlan, current: CellAddress, edge: "first" | "last"): CellAddress | null {
  const position = rowPositionOf(plan, current);
  if (position < 0) return null;
  const columns = plan.focusableByRow[position];
  if (columns.length === 0) return null;
  return addressAt(plan, position, edge === "first" ? columns[0] : columns[columns.length - 1]);
}

export function gridEdge(plan: AddressPlan, edge: "first" | "last"): CellAddress | null {
  return (edge === "first" ? plan.focusable[0] : plan.focusable[plan.focusable.length - 1]) ?? null;
}

export function pageSize(bodyHeight: number, rowHeight: number): number {
  return Math.max(1, Math.floor(bodyHeight / rowHeight));
}

/**
 * A page of visual rows: the cell of the same column at the clamped target row, else the present cell
 * of that column closest to it, preferring on ties the one beyond the start in the direction of travel.
 */
export function pageStep(plan: AddressPlan, current: CellAddress, direction: 1 | -1, size: number): CellAddress | null {
  const start = rowPositionOf(plan, current);
  if (start < 0 || plan.rows.length === 0) return null;
  const target = Math.min(plan.rows.length - 1, Math.max(0, start + direction * size));
  const column = current.columnIndex;
  const has = (position: number) => position >= 0 && position < plan.rows.length && plan.focusableByRow[position].includes(column);
  // Outward from the target, so a page costs the rows it passes near the target, not the sheet.
  for (let distance = 0; distance < plan.rows.length; distance += 1) {
    const below = target - distance;
    const above = target + distance;
    const lower = has(below);
    const upper = distance > 0 && has(above);
    // Two at the same distance: downwards the one beyond the start wins, upwards the lower one is.
    if (lower && upper) return addressAt(plan, direction === 1 && above > start ? above : below, column);
    if (lower) return addressAt(plan, below, column);
    if (upper) return addressAt(plan, above, column);
    if (below < 0 && above >= plan.rows.length) break;
  }
  return null;
}

/** Next / previous column group: its first column present on this visual row, else its nearest cell. */
export function groupStep(plan: AddressPlan, current: CellAddress, direction: 1 | -1): CellAddress | null {
  const order: string[] = [];
  for (const group of plan.columnGroups) if (!order.includes(group)) order.push(group);
  const index = order.indexOf(plan.columnGroups[current.columnIndex]);
  const group = order[index + direction];
  if (index < 0 || group === undefined) return null;
  const position = rowPositionOf(plan, current);
  const columns = plan.columnGroups.flatMap((id, column) => (id === group ? [column] : []));
  const onRow = position < 0 ? undefined : columns.find((column) => plan.focusableByRow[position].includes(column));
  if (onRow !== undefined) return addressAt(plan, position, onRow);
  const wanted = new Set(columns);
  return nearestCell(plan.focusable.filter((cell) => wanted.has(cell.columnIndex)), current);
}

export interface CellSelection {
  anchor: CellAddress;
  focus: CellAddress;
  active?: CellAddress;
}

export function activeCell(selection: CellSelection): CellAddress {
  return selection.active ?? selection.focus;
}

export function singleSelection(address: CellAddress): CellSelection {
  return { anchor: address, focus: address, active: address };
}

/** Select all: from the first present cell to the last column of the last row, the blank entry row left out. */
export function selectAllSelection(plan: AddressPlan): CellSelection | null {
  const first = plan.focusable.find((cell) => !plan.rows[rowPositionOf(plan, cell)].pinned);
  const lastRow = plan.rows.findLast((row) => !row.pinned);
  if (!first || !lastRow) return null;
  const focus = { rowIndex: lastRow.rowIndex, subRowIndex: lastRow.subRowIndex, columnIndex: plan.columnCount - 1 };
  return { anchor: first, focus, active: first };
}

export interface RangeBounds {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export function selectionBounds(plan: AddressPlan, selection: CellSelection): RangeBounds | null {
  const a = rowPositionOf(plan, selection.anchor);
  const b = rowPositionOf(plan, selection.focus);
  if (a < 0 || b < 0) return null;
  return {
    top: Math.min(a, b),
    bottom: Math.max(a, b),
    left: Math.min(selection.anchor.columnIndex, selection.focus.columnIndex),
    right: Math.max(selection.anchor.columnIndex, selection.focus.columnIndex),
  };
}

/** Present cells of the range in display order (row, then column); `editable` keeps editable ones only. */
export function rangeCells(plan: AddressPlan, bounds: RangeBounds, editable = false): CellAddress[] {
  const byRow = editable ? plan.editableByRow : plan.focusableByRow;
  const cells: CellAddress[] = [];
  for (let position = bounds.top; position <= bounds.bottom; position += 1) {
    for (const column of byRow[position]) if (column >= bounds.left && column <= bounds.right) cells.push(addressAt(plan, position, column));
  }
  return cells;
}

export function isMultiSelection(plan: AddressPlan, selection: CellSelection | null): boolean {
  if (!selection) return false;
  const bounds = selectionBounds(plan, selection);
  if (!bounds) return false;
  let count = 0;
  for (let position = bounds.top; position <= bounds.bottom; position += 1) {
    for (const column of plan.focusableByRow[position]) {
      if (column >= bounds.left && column <= bounds.right && ++count > 1) return true;
    }
  }
  return false;
}

/** Present cells of whole records, in display order. */
export function recordCells(plan: AddressPlan, rowIndexes: ReadonlySet<number>): CellAddress[] {
  return plan.focusable.filter((cell) => rowIndexes.has(cell.rowIndex));
}

/** Record-row selection: Shift extends from the anchor, Ctrl toggles, a plain press selects or clears. */
export function selectRecordRows(
  displayOrder: readonly number[],
  current: ReadonlySet<number>,
  anchor: number | null,
  rowIndex: number,
  mode: "plain" | "extend" | "toggle",
): { rows: Set<number>; anchor: number | null } {
  if (mode === "extend") {
    const from = anchor !== null && displayOrder.includes(anchor) ? anchor : rowIndex;
    const a = displayOrder.indexOf(from);
    const b = displayOrder.indexOf(rowIndex);
    const rows = new Set(displayOrder.slice(Math.min(a, b), Math.max(a, b) + 1));
    return { rows, anchor: from };
  }
  if (mode === "toggle") {
    const rows = new Set(current);
    if (rows.has(rowIndex)) rows.delete(rowIndex);
    else rows.add(rowIndex);
    return { rows, anchor: rowIndex };
  }
  if (current.size === 1 && current.has(rowIndex)) return { rows: new Set(), anchor: null };
  return { rows: new Set([rowIndex]), anchor: rowIndex };
}
