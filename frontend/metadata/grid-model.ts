// One reading of the grid's inputs and view state, shared by rendering, navigation and the edit plans:
// shown columns with their widths and offsets, displayed records with their slots and geometry, and the
// address plan. Rebuilt when rows, columns, search, sort, widths or read-only state change.
import type { Boundary, RecordGeometry } from "./grid-layout";
import { RAIL_WIDTH, autoSizeWidth, columnBoundaries, gutterWidth, minWidth, recordGeometry } from "./grid-layout";
import type { AddressPlan } from "./grid-navigation";
import { buildAddressPlan } from "./grid-navigation";
import type { CellProbe } from "./grid-edit-plans";
import type { CellSlot, ColumnSet, SheetRecord, SortState } from "./grid-sheet";
import { cellContext, columnSetIndexes, displayOrder, displayText, recordSlots } from "./grid-sheet";
import type { CellAddress, CellContext, MetadataColumn } from "./grid-types";
import { PASTE_SCOPE_DEFAULT, cellFlag } from "./grid-types";

export interface GridColumnsModel<R, V> {
  columns: MetadataColumn<R, V>[];
  widths: number[];
  boundaries: Boundary[];
  gutters: number[];
  /** Left edge of each column's occupied width, from the grid's left edge (after the rail). */
  lefts: number[];
  /** Sticky left offset of pinned columns. */
  pinnedLefts: (number | null)[];
  contentWidth: number;
}

export function buildColumnsModel<R, V>(all: readonly MetadataColumn<R, V>[], set: ColumnSet, widthOverrides: Readonly<Record<string, number>>): GridColumnsModel<R, V> {
  const columns = columnSetIndexes(all, set).map((index) => all[index]);
  const widths = columns.map((column) => Math.max(minWidth(column), widthOverrides[column.id] ?? column.size));
  const boundaries = columnBoundaries(columns as MetadataColumn<never, never>[]);
  const gutters = boundaries.map(gutterWidth);
  const lefts: number[] = [];
  const pinnedLefts: (number | null)[] = [];
  let left = RAIL_WIDTH;
  let pinnedLeft = RAIL_WIDTH;
  columns.forEach((column, index) => {
    lefts.push(left);
    const occupied = widths[index] + gutters[index];
    left += occupied;
    if (column.pinned === "left") {
      pinnedLefts.push(pinnedLeft);
      pinnedLeft += occupied;
    } else {
      pinnedLefts.push(null);
    }
  });
  return { columns, widths, boundaries, gutters, lefts, pinnedLefts, contentWidth: left };
}

export interface GridModel<R, V> {
  columns: GridColumnsModel<R, V>;
  records: SheetRecord<R, V>[];
  displayed: SheetRecord<R, V>[];
  byRowIndex: Map<number, SheetRecord<R, V>>;
  displayIndex: Map<number, number>;
  slotsOf: (record: SheetRecord<R, V>) => CellSlot[][];
  geometryOf: (record: SheetRecord<R, V>) => RecordGeometry;
  plan: AddressPlan;
  readOnly: boolean;
}

/**
 * Slots of records, kept across rebuilds while the shown columns place their cells the same way: a
 * column list rebuilt with the same row-span and presence readers (as after an edit that changes only
 * the issues or the devices) keeps every unchanged record's slots.
 */
export interface RecordCache<R, V> {
  layout: string | null;
  slots: WeakMap<SheetRecord<R, V>, CellSlot[][]>;
}

export function createRecordCache<R, V>(): RecordCache<R, V> {
  return { layout: null, slots: new WeakMap() };
}

const readerIds = new WeakMap<object, number>();
let nextReaderId = 0;

function readerKey(reader: unknown): string {
  if (typeof reader !== "function") return JSON.stringify(reader ?? null);
  let id = readerIds.get(reader);
  if (id === undefined) {
    id = nextReaderId += 1;
    readerIds.set(reader, id);
  }
  return `f${id}`;
}

/** What decides a record's slots: each shown column's row-span and presence reader, by identity. */
export function slotLayoutKey<R, V>(columns: readonly MetadataColumn<R, V>[]): string {
  return columns.map((column) => `${readerKey(column.rowSpan)}/${readerKey(column.isPresent)}`).join(",");
}

export function buildGridModel<R, V>(
  records: SheetRecord<R, V>[],
  columns: GridColumnsModel<R, V>,
  search: string,
  sort: SortState | null,
  readOnly: boolean,
  cache: RecordCache<R, V> = createRecordCache(),
): GridModel<R, V> {
  const layout = slotLayoutKey(columns.columns);
  if (cache.layout !== layout) {
    cache.layout = layout;
    cache.slots = new WeakMap();
  }
  const slots = cache.slots;
  const slotsOf = (record: SheetRecord<R, V>) => {
    let entry = slots.get(record);
    if (!entry) {
      entry = recordSlots(record, columns.columns);
      slots.set(record, entry);
    }
    return entry;
  };
  const geometries = new WeakMap<SheetRecord<R, V>, RecordGeometry>();
  const geometryOf = (record: SheetRecord<R, V>) => {
    let entry = geometries.get(record);
    if (!entry) {
      entry = recordGeometry(record.rowCount, record.rails);
      geometries.set(record, entry);
    }
    return entry;
  };
  const displayed = displayOrder(records, columns.columns, slotsOf, search, sort);
  const editable = (record: SheetRecord<R, V>, sub: number, column: number) => {
    const flag = columns.columns[column].readOnly;
    if (readOnly || flag === true) return false;
    return typeof flag !== "function" || !flag(cellContext(record, sub) as CellContext<R, V>);
  };
  const plan = buildAddressPlan(displayed, slotsOf, columns.columns.map((column) => column.groupId), editable);
  return {
    columns,
    records,
    displayed,
    byRowIndex: new Map(records.map((record) => [record.rowIndex, record])),
    displayIndex: new Map(displayed.map((record, index) => [record.rowIndex, index])),
    slotsOf,
    geometryOf,
    plan,
    readOnly,
  };
}

export function contextAt<R, V>(model: GridModel<R, V>, address: { rowIndex: number; subRowIndex: number }): CellContext<R, V> | null {
  const record = model.byRowIndex.get(address.rowIndex);
  return record ? cellContext(record, address.subRowIndex) : null;
}

const ABSENT: CellProbe = { present: false, editable: false, value: "", pinned: false, scopeKey: PASTE_SCOPE_DEFAULT, columnId: "" };

/** What the edit plans read of one cell. */
export function probeCell<R, V>(model: GridModel<R, V>, address: CellAddress): CellProbe {
  const record = model.byRowIndex.get(address.rowIndex);
  const column = model.columns.columns[address.columnIndex];
  const context = record ? cellContext(record, address.subRowIndex) : null;
  if (!record || !column || !context) return ABSENT;
  const present = model.slotsOf(record)[address.columnIndex]?.[address.subRowIndex]?.kind === "cell";
  if (!present) return { ...ABSENT, pinned: record.pinned, columnId: column.id };
  return {
    present,
    editable: !model.readOnly && !cellFlag(column.readOnly, context, false),
    value: column.value(context) ?? "",
    pinned: record.pinned,
    scopeKey: column.pasteScopeKey?.(context) ?? PASTE_SCOPE_DEFAULT,
    transfer: column.sourceTransferValue?.(context),
    columnId: column.id,
  };
}

/** The identity of the sub-record a cell shows, used to follow it when rows move. */
export function recordKeyAt<R, V>(model: GridModel<R, V>, address: CellAddress): string | null {
  const context = contextAt(model, address);
  const column = model.columns.columns[address.columnIndex];
  if (!context || !column) return null;
  const own = column.recordKey?.(context);
  if (typeof own === "string") return own;
  const visualKey = (context.visualRow as { key?: unknown } | null | undefined)?.key;
  if (typeof visualKey === "string") return `${address.rowIndex}:${visualKey}`;
  return `${address.rowIndex}:${address.subRowIndex}`;
}

/** Auto-sized widths of the shown columns from their labels, header labels and displayed cell texts. */
export function autoSizedWidths<R, V>(model: GridModel<R, V>): Record<string, number> {
  const widths: Record<string, number> = {};
  model.columns.columns.forEach((column, columnIndex) => {
    const texts: string[] = [column.label, ...(column.headerGroups ?? []).map((group) => group.label)];
    for (const record of model.displayed) {
      const slots = model.slotsOf(record)[columnIndex];
      for (let sub = 0; sub < record.visualRows.length; sub += 1) {
        if (slots[sub]?.kind !== "cell") continue;
        const text = displayText(column, cellContext(record, sub) as CellContext<R, V>);
        texts.push(text.trim() === "" ? (column.placeholder ?? "") : text);
      }
    }
    widths[column.id] = autoSizeWidth(texts, minWidth(column));
  });
  return widths;
}

/** The columns whose headers show as active: the active cell's, else those of the tab's active group. */
export function activeColumnsOf<R, V>(model: GridModel<R, V>, active: CellAddress | null, activeGroupId: string | null | undefined): Set<number> {
  const set = new Set<number>();
  if (active) set.add(active.columnIndex);
  else if (activeGroupId) model.columns.columns.forEach((column, index) => column.groupId === activeGroupId && set.add(index));
  return set;
}

/** The visual rows shown before each displayed record (for `aria-rowindex`), and their total. */
export function rowsBeforeOf<R, V>(model: GridModel<R, V>): { before: number[]; count: number } {
  const before: number[] = [];
  let count = 0;
  for (const record of model.displayed) {
    before.push(count);
    count += record.rowCount;
  }
  return { before, count };
}
