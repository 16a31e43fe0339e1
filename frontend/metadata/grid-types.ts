// The contract between `MetadataGrid` and the sheet that feeds it. The grid knows nothing of stations,
// animals or devices: every cell is read and written through its column descriptor, and every change
// of the document's shape (create, delete, a paste taken whole) goes through the callbacks.
//
// Records may carry any type `R`; their visual rows any type `V`. A visual row object may carry a
// text `key` (a stable identity of the sub-record it shows); the grid uses it to keep the active cell
// on the same sub-record when rows move.

/** A cell: record index in `rows` (not its display position), visual row within it, shown column. */
export interface CellAddress {
  rowIndex: number;
  subRowIndex: number;
  columnIndex: number;
}

export interface CellContext<R = unknown, V = unknown> {
  row: R;
  rowIndex: number;
  visualRow: V;
  visualRows: readonly V[];
  subRowIndex: number;
}

/** The context of creating or deleting adds the column and the requested group. */
export interface CellActionContext<R = unknown, V = unknown> extends CellContext<R, V> {
  column: MetadataColumn<R, V>;
  columnIndex: number;
  requestedGroupId: string;
}

export interface MetadataHeaderGroup {
  id: string;
  label: string;
  /** The group selected by this header (default: `id`). */
  selectGroupId?: string;
  collapsible?: boolean;
  /** A collapsible group counts as expanded unless this is false. */
  expanded?: boolean;
  /** A group that is not collapsible shows in the header only when this is true. */
  visible?: boolean;
  /** The text after "Add " in the cell action menu. */
  createLabel?: string;
}

export interface RecordRail {
  startSubRowIndex: number;
  depth: number;
  groupId: string;
  scopeGroupIds?: readonly string[];
}

export interface CellSuggestionTableCells {
  serialNumber?: string;
  transmitterIdSummary?: string;
  otherHosts?: string;
}

export interface CellSuggestion {
  value: string;
  label?: string;
  detail?: string;
  aliases?: readonly string[];
  tableCells?: CellSuggestionTableCells;
}

export interface MetadataValidationIssue {
  severity: "error" | "warning";
  message: string;
}

export interface CellContextAction<R = unknown, V = unknown> {
  id: string;
  label: string;
  disabled?: boolean;
  destructive?: boolean;
  onSelect: (context: CellContext<R, V>) => void;
}

type PerCell<R, V, T> = (context: CellContext<R, V>) => T;

/** One column of a sheet. Per-cell functions receive the cell's `CellContext`. */
export interface MetadataColumn<R = unknown, V = unknown> {
  id: string;
  label: string;
  /** Unit of group selection, creation, multi-cell paste and group-wise navigation. */
  groupId: string;
  /** Outermost first. */
  headerGroups?: readonly MetadataHeaderGroup[];
  size: number;
  /** Default 80. */
  minSize?: number;
  /** False: shown only in the "All" column set. */
  includeInCore?: boolean;
  pinned?: "left";
  sortable?: boolean;
  /** Whether a cell exists at this visual row (default true). */
  isPresent?: PerCell<R, V, boolean>;
  /** Visual rows the cell covers from here; 0: no cell starts here (default 1). */
  rowSpan?: PerCell<R, V, number>;
  value: PerCell<R, V, string>;
  /** Shown, searched, sorted and measured (default `value`). */
  displayValue?: PerCell<R, V, string>;
  update: (context: CellContext<R, V>, text: string) => void;
  readOnly?: boolean | PerCell<R, V, boolean>;
  canCreate?: boolean | PerCell<R, V, boolean>;
  canDelete?: boolean | PerCell<R, V, boolean>;
  contextActions?: PerCell<R, V, readonly CellContextAction<R, V>[]>;
  suggestions?: PerCell<R, V, readonly CellSuggestion[]>;
  suggestionMode?: "canonical" | "free-text";
  suggestionSearchLabel?: string;
  placeholder?: string;
  issues?: PerCell<R, V, readonly MetadataValidationIssue[]>;
  /** Identity of the sub-record the cell shows. */
  recordKey?: PerCell<R, V, string | null | undefined>;
  /** What Fill Down carries instead of `value` (the entered text of a value, for example). */
  sourceTransferValue?: PerCell<R, V, string | null | undefined>;
  /** Cells of one multi-row paste share this key (default "__metadata-table__"). */
  pasteScopeKey?: PerCell<R, V, string>;
}

export interface MetadataFocusTarget {
  rowIndex: number;
  subRowIndex?: number;
  columnId?: string;
  groupId?: string;
}

export interface MetadataDeleteTarget {
  targetId: string;
  label: string;
  focus?: MetadataFocusTarget;
}

export interface SelectedRecordRow<R = unknown> {
  row: R;
  rowIndex: number;
}

export interface SelectedRowsAction<R = unknown> {
  id: string;
  label: string;
  disabled?: boolean;
  onSelect: (rows: readonly SelectedRecordRow<R>[]) => void;
}

export interface GridPasteContext<R = unknown, V = unknown> {
  start: CellAddress;
  row: R;
  rowIndex: number;
  visualRow: V;
  subRowIndex: number;
  column: MetadataColumn<R, V>;
  columnIndex: number;
  columns: readonly MetadataColumn<R, V>[];
  rowOrder: readonly number[];
  selectionIsMulti: boolean;
}

export interface MetadataFocusRequest {
  id: string | number;
  target: MetadataFocusTarget;
}

export const PASTE_SCOPE_DEFAULT = "__metadata-table__";

export function cellKey(address: CellAddress): string {
  return `${address.rowIndex}:${address.subRowIndex}:${address.columnIndex}`;
}

export function visualRowKey(rowIndex: number, subRowIndex: number): string {
  return `${rowIndex}:${subRowIndex}`;
}

export function sameAddress(a: CellAddress | null | undefined, b: CellAddress | null | undefined): boolean {
  if (!a || !b) return a === b;
  return a.rowIndex === b.rowIndex && a.subRowIndex === b.subRowIndex && a.columnIndex === b.columnIndex;
}

/** Reads a flag that a column may give as a constant or per cell. */
export function cellFlag<R, V>(flag: boolean | PerCell<R, V, boolean> | undefined, context: CellContext<R, V>, fallback: boolean): boolean {
  if (flag === undefined) return fallback;
  return typeof flag === "function" ? flag(context) : flag;
}

/** What the sheet hands `MetadataGrid` (see metadata-grid.tsx). */
export interface DeleteRowsRequest<R> {
  rows: SelectedRecordRow<R>[];
  activeCell: { rowIndex: number; subRowIndex: number; columnId: string } | null;
  confirmed: boolean;
}

export interface MetadataGridProps<R, V> {
  rows: readonly R[];
  columns: readonly MetadataColumn<R, V>[];
  getVisualRows: (row: R, rowIndex: number) => readonly V[];
  getRecordRails?: (row: R, rowIndex: number, visualRows: readonly V[]) => readonly RecordRail[];
  tableLabel: string;
  testId: string;
  selectionScopeKey?: string;
  readOnly?: boolean;
  emptyText?: string;
  activeGroupId?: string | null;
  isPinnedBottomRow?: (row: R, rowIndex: number) => boolean;
  canCreateGroup?: (groupId: string, context: CellActionContext<R, V>) => boolean;
  onGroupSelect?: (groupId: string) => void;
  onGroupToggle?: (headerGroupId: string) => void;
  onCreateRecord?: (context: CellActionContext<R, V>) => MetadataFocusTarget | null | undefined | void;
  onDeleteRecord?: (context: CellActionContext<R, V> & { confirmed: boolean }) => MetadataDeleteTarget | null | undefined | void;
  onDeleteRows?: (request: DeleteRowsRequest<R>) => MetadataDeleteTarget | null | undefined | void;
  selectedRowsActions?: (selectedRows: SelectedRecordRow<R>[]) => readonly SelectedRowsAction<R>[];
  onCommandPaste?: (text: string, context: GridPasteContext<R, V>) => boolean;
  focusRequest?: MetadataFocusRequest | null;
  onFocusRequestHandled?: (id: MetadataFocusRequest["id"]) => void;
}
