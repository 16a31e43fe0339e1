// Where a focus request lands. A request names a record, a visual row and a column by id, group or header
// group, and may carry the record key of the sub-record it means; it is resolved against the model that
// will be drawn (after the edit, the group toggle or the deletion that asked for it), never against the
// columns and rows that were shown when it was made.
import type { GridModel } from "./grid-model";
import { recordKeyAt } from "./grid-model";
import { isFocusable, nearestCell, rowPositionOf } from "./grid-navigation";
import type { CellAddress, MetadataFocusTarget } from "./grid-types";

export interface GridFocusTarget extends MetadataFocusTarget {
  /** The first shown column under this header group (a collapsed group shows its summary column there). */
  headerGroupId?: string;
  /** The column to take when none of the above is shown. */
  columnIndex?: number;
  /**
   * The sub-record meant. In the target column of the record, the cell showing this key wins over
   * `subRowIndex`; failing that, the cell showing the nearest enclosing sub-record (a collapsed group's
   * summary of it); failing that, the first cell showing a sub-record inside it (an expanded summary).
   */
  recordKey?: string | null;
}

/** The shown column a target names: by id, then header group, then group; the first column otherwise. */
export function targetColumn<R, V>(model: GridModel<R, V>, target: GridFocusTarget): number {
  const shown = model.columns.columns;
  const found = (index: number) => (index >= 0 ? index : null);
  return (
    (target.columnId !== undefined ? found(shown.findIndex((column) => column.id === target.columnId)) : null) ??
    (target.headerGroupId !== undefined ? found(shown.findIndex((column) => (column.headerGroups ?? []).some((group) => group.id === target.headerGroupId))) : null) ??
    (target.groupId !== undefined ? found(shown.findIndex((column) => column.groupId === target.groupId)) : null) ??
    Math.max(0, Math.min(shown.length - 1, target.columnIndex ?? 0))
  );
}

/** The cells of one record in one column, in visual-row order. */
function recordColumnCells<R, V>(model: GridModel<R, V>, rowIndex: number, columnIndex: number): CellAddress[] {
  const plan = model.plan;
  const start = plan.recordStart.get(rowIndex);
  if (start === undefined) return [];
  const cells: CellAddress[] = [];
  for (let position = start; position < plan.rows.length && plan.rows[position].rowIndex === rowIndex; position += 1) {
    if (plan.focusableByRow[position].includes(columnIndex)) cells.push({ rowIndex, subRowIndex: plan.rows[position].subRowIndex, columnIndex });
  }
  return cells;
}

/** The address a target names in this model; it may not be present (see `settleFocus`). */
export function resolveFocusTarget<R, V>(model: GridModel<R, V>, target: GridFocusTarget): CellAddress {
  const columnIndex = targetColumn(model, target);
  const fallback = { rowIndex: target.rowIndex, subRowIndex: target.subRowIndex ?? 0, columnIndex };
  const wanted = target.recordKey;
  if (!wanted) return fallback;
  let enclosing: CellAddress | null = null;
  let enclosingLength = -1;
  let inside: CellAddress | null = null;
  for (const cell of recordColumnCells(model, target.rowIndex, columnIndex)) {
    const key = recordKeyAt(model, cell);
    if (key === null) continue;
    if (key === wanted) return cell;
    if (key.length > enclosingLength && wanted.startsWith(`${key}:`)) {
      enclosing = cell;
      enclosingLength = key.length;
    } else if (inside === null && key.startsWith(`${wanted}:`)) {
      inside = cell;
    }
  }
  return enclosing ?? inside ?? fallback;
}

/** The cell to focus for an address: itself when present, else the nearest present cell, else none. */
export function settleFocus<R, V>(model: GridModel<R, V>, address: CellAddress): CellAddress | null {
  if (isFocusable(model.plan, address)) return address;
  return nearestCell(model.plan.focusable, address);
}

/** Whether an address lies on a displayed visual row and a shown column (present or not). */
export function isDisplayed<R, V>(model: GridModel<R, V>, address: CellAddress): boolean {
  return rowPositionOf(model.plan, address) >= 0 && address.columnIndex >= 0 && address.columnIndex < model.columns.columns.length;
}

/** What a cell is, so that it can be found again after the rows or columns change. */
export interface CellIdentity {
  address: CellAddress;
  columnId: string | null;
  recordKey: string | null;
}

export function cellIdentity<R, V>(model: GridModel<R, V>, address: CellAddress): CellIdentity {
  return { address, columnId: model.columns.columns[address.columnIndex]?.id ?? null, recordKey: recordKeyAt(model, address) };
}

/** Where a cell went in a new model: the same column on the cell showing the same sub-record. */
export function relocateCell<R, V>(model: GridModel<R, V>, cell: CellIdentity): CellAddress | null {
  const address = resolveFocusTarget(model, {
    rowIndex: cell.address.rowIndex,
    subRowIndex: cell.address.subRowIndex,
    columnId: cell.columnId ?? undefined,
    columnIndex: cell.address.columnIndex,
    recordKey: cell.recordKey,
  });
  return settleFocus(model, address);
}
