// The state of one `MetadataGrid` and the rules that change it, without a DOM: the cell selection with its
// anchor, the record-row selection, the open editor, the two-step clear and delete, the view memory per
// scope and the focus requests. The view renders `state` and forwards events; what needs the page (giving
// an element the keyboard focus, scrolling the list, waiting a frame) goes through a `GridHost`.
import type { CellWrite } from "./grid-edit-plans";
import type { CellIdentity, GridFocusTarget } from "./grid-focus";
import { cellIdentity, resolveFocusTarget, settleFocus } from "./grid-focus";
import { NOTICE_LIFETIME_MS } from "./grid-layout";
import type { GridModel } from "./grid-model";
import { contextAt, recordKeyAt } from "./grid-model";
import type { AddressPlan, CellSelection, EditableStep } from "./grid-navigation";
import { activeCell, isEditableCell, isFocusable, nearestCell, singleSelection } from "./grid-navigation";
import type { ColumnSet, SortState } from "./grid-sheet";
import { normaliseSearch } from "./grid-sheet";
import type { CellAddress } from "./grid-types";
import { cellKey, sameAddress } from "./grid-types";

export interface EditorState {
  key: string;
  address: CellAddress;
  text: string;
  committed: string;
  caret: "start" | "end";
  highlight: number | null;
}

/** What the view draws. Replaced, never changed in place, so the view can compare by identity. */
export interface GridState {
  /** The view memory this state belongs to (the `selectionScopeKey`). */
  scope: string;
  selection: CellSelection | null;
  selectedRows: ReadonlySet<number>;
  rowAnchor: number | null;
  editing: EditorState | null;
  notice: string | null;
  search: string;
  sort: SortState | null;
  columnSet: ColumnSet;
  widths: Readonly<Record<string, number>>;
}

/** What the controller asks of the page. */
export interface GridHost {
  /** Gives a drawn cell the keyboard focus and brings it into view; false when it is not drawn. */
  focusCell(address: CellAddress): boolean;
  focusToolbar(): void;
  /** Scrolls the list to a displayed record (by display index) so that its cells get drawn. */
  scrollToRecord(displayIndex: number): void;
  /** Whether the keyboard focus is inside the grid's body. */
  hasFocus(): boolean;
  /** Whether the keyboard focus fell to the page itself (the focused element was removed). */
  focusDropped?(): boolean;
  nextFrame(callback: () => void): void;
  /** The group of a cell that took the focus is selected (the tab's `onGroupSelect`). */
  groupFocused?(groupId: string): void;
}

/** Frames an exact focus request waits for its cell to be drawn. */
export const FOCUS_WAIT_FRAMES = 8;

/**
 * A request to focus a cell, resolved against the model that will be drawn: one made before an edit, a
 * group toggle or a deletion (`madeOn`, the model shown then) waits for the next model, or at most
 * `FOCUS_WAIT_FRAMES` frames when the change draws nothing new.
 */
export interface FocusIntent<R, V> {
  target: GridFocusTarget | ((model: GridModel<R, V>) => GridFocusTarget | null);
  /** Wait for the named cell to be drawn before settling on the nearest present one. */
  exact: boolean;
  madeOn?: GridModel<R, V>;
  /** A move made from the cell found (the step that follows a commit). */
  then?: (plan: AddressPlan, from: CellAddress) => EditableStep;
  /** Waits, however many frames it takes, until the drawn model is one this accepts. */
  ready?: () => boolean;
  /** The selection stays when the cell found is still its active cell (a range filled from it). */
  keepSelection?: boolean;
  done?: () => void;
}

interface ViewMemory {
  selection: CellSelection | null;
  rememberedKey: string | null;
  hiddenCell: CellAddress | null;
  lastFocused: CellAddress | null;
  rows: ReadonlySet<number>;
  rowAnchor: number | null;
  search: string;
  sort: SortState | null;
  columnSet: ColumnSet;
  widths: Readonly<Record<string, number>>;
}

const EMPTY_ROWS: ReadonlySet<number> = new Set();

function freshState(scope: string): GridState {
  return { scope, selection: null, selectedRows: EMPTY_ROWS, rowAnchor: null, editing: null, notice: null, search: "", sort: null, columnSet: "core", widths: {} };
}

export function identityTarget(cell: CellIdentity): GridFocusTarget {
  const { address } = cell;
  return { rowIndex: address.rowIndex, subRowIndex: address.subRowIndex, columnId: cell.columnId ?? undefined, columnIndex: address.columnIndex, recordKey: cell.recordKey };
}

export class GridController<R, V> {
  state: GridState;
  model: GridModel<R, V> | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly memory = new Map<string, ViewMemory>();
  private pendingClear: string | null = null;
  private pendingDelete: string | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  /** The record key of the active cell, followed when rows move. */
  private rememberedKey: string | null = null;
  /** The cell a search hides, returned to when the search is emptied. */
  private hiddenCell: CellAddress | null = null;
  private lastFocused: CellAddress | null = null;
  /** The selection a cell applies when it next takes the focus (after a pointer press or drag). */
  private prepared: { key: string; selection: CellSelection } | null = null;
  private pendingFocus: FocusIntent<R, V> | null = null;
  /** The search the drawn model was filtered with (it may lag the typed one). */
  private modelSearch = "";
  /** A write was made while the grid had the keyboard focus: the next model keeps it on the active cell. */
  private wroteWithFocus = false;
  private host: GridHost;

  constructor(host: GridHost, scopeKey: string) {
    this.host = host;
    this.state = freshState(scopeKey);
  }

  setHost(host: GridHost): void {
    this.host = host;
  }

  // ---- subscription ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getState = (): GridState => this.state;

  private update(change: Partial<GridState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private get current(): GridModel<R, V> {
    if (!this.model) throw new Error("grid controller used before its first model");
    return this.model;
  }

  // ---- view state ----

  setSearch(search: string): void {
    this.update({ search });
  }

  setSort(sort: SortState | null): void {
    this.update({ sort });
  }

  setColumnSet(columnSet: ColumnSet): void {
    this.update({ columnSet });
  }

  setWidths(widths: Readonly<Record<string, number>>): void {
    this.update({ widths: { ...this.state.widths, ...widths } });
  }

  /**
   * Stores the view under the current scope and restores (or starts) the one stored under `key`. Models
   * built from the old scope's view (its search, sort, column set and widths) are ignored from here on
   * (`setModel`), so the restored selection is reconciled only with a model of its own scope.
   */
  switchScope(key: string): void {
    if (key === this.state.scope) return;
    const { selection, selectedRows, rowAnchor, search, sort, columnSet, widths } = this.state;
    const { rememberedKey, hiddenCell, lastFocused } = this;
    this.memory.set(this.state.scope, { selection, rememberedKey, hiddenCell, lastFocused, rows: selectedRows, rowAnchor, search, sort, columnSet, widths });
    const next = this.memory.get(key);
    this.pendingFocus = null;
    this.prepared = null;
    this.wroteWithFocus = false;
    this.rememberedKey = next?.rememberedKey ?? null;
    this.hiddenCell = next?.hiddenCell ?? null;
    this.lastFocused = next?.lastFocused ?? null;
    this.dropPending();
    this.update({
      ...freshState(key),
      ...(next ? { selection: next.selection, selectedRows: next.rows, rowAnchor: next.rowAnchor, search: next.search, sort: next.sort, columnSet: next.columnSet, widths: next.widths } : {}),
    });
  }

  // ---- selection ----

  setSelection(selection: CellSelection | null): void {
    this.update(selection ? { selection, selectedRows: EMPTY_ROWS, rowAnchor: null } : { selection });
  }

  setRows(rows: ReadonlySet<number>, anchor: number | null): void {
    this.dropPending();
    this.update({ selectedRows: rows, rowAnchor: anchor, selection: null });
  }

  /** Selects and (by default) focuses the active cell of a selection. */
  select(selection: CellSelection, focus = true): void {
    this.setSelection(selection);
    this.rememberKey(activeCell(selection));
    if (focus) this.focusCell(activeCell(selection));
  }

  /** Prepares the selection a cell applies when it takes the focus, then focuses it. */
  focusWith(address: CellAddress, selection: CellSelection): void {
    this.prepared = { key: cellKey(address), selection };
    this.focusCell(address);
    this.prepared = null;
  }

  rememberKey(address: CellAddress | null): void {
    this.rememberedKey = address && this.model ? recordKeyAt(this.model, address) : null;
  }

  forgetKey(): void {
    this.rememberedKey = null;
  }

  /** A cell took the keyboard focus: it becomes the active cell unless it already is. */
  cellFocused(address: CellAddress): void {
    this.lastFocused = address;
    const column = this.model?.columns.columns[address.columnIndex];
    if (column) this.host.groupFocused?.(column.groupId);
    const ready = this.prepared;
    if (ready && ready.key === cellKey(address)) {
      this.prepared = null;
      this.setSelection(ready.selection);
      this.rememberKey(activeCell(ready.selection));
      return;
    }
    const selection = this.state.selection;
    if (selection && sameAddress(activeCell(selection), address)) return;
    this.setSelection(singleSelection(address));
    this.rememberKey(address);
  }

  // ---- focusing ----

  /** Gives a cell the keyboard focus, scrolling the list to it first when it is not drawn. */
  focusCell(address: CellAddress, attempt = 0): void {
    if (this.host.focusCell(address)) return;
    const model = this.current;
    const index = model.displayIndex.get(address.rowIndex);
    if (index === undefined || attempt > 0) {
      const nearest = nearestCell(model.plan.focusable, address);
      if (nearest && !sameAddress(nearest, address)) {
        this.setSelection(singleSelection(nearest));
        this.host.nextFrame(() => this.focusCell(nearest, 1));
      }
      return;
    }
    this.host.scrollToRecord(index);
    this.host.nextFrame(() => this.focusCell(address, attempt + 1));
  }

  /** Takes a focus request now when it can be, else on the next model or after a few frames. */
  requestFocus(intent: FocusIntent<R, V>): void {
    this.pendingFocus = intent;
    if (this.attemptFocus(intent, false)) return;
    let frames = 0;
    const tick = () => {
      if (this.pendingFocus !== intent) return;
      frames += 1;
      const final = frames >= FOCUS_WAIT_FRAMES && (intent.ready?.() ?? true);
      if (!this.attemptFocus(intent, final)) this.host.nextFrame(tick);
    };
    this.host.nextFrame(tick);
  }

  private attemptFocus(intent: FocusIntent<R, V>, final: boolean): boolean {
    const model = this.model;
    if (!model || (!final && intent.madeOn === model) || intent.ready?.() === false) return false;
    const target = typeof intent.target === "function" ? intent.target(model) : intent.target;
    const address = target ? resolveFocusTarget(model, target) : null;
    if (!final && intent.exact && address && !isFocusable(model.plan, address)) return false;
    if (this.pendingFocus === intent) this.pendingFocus = null;
    const cell = address ? settleFocus(model, address) : null;
    const step = cell && intent.then ? intent.then(model.plan, cell) : null;
    const found = step === "toolbar" ? null : (step ?? cell);
    const selection = this.state.selection;
    if (step === "toolbar") this.host.focusToolbar();
    else if (found && intent.keepSelection && selection && sameAddress(activeCell(selection), found)) this.focusCell(found);
    else if (found) this.select(singleSelection(found));
    intent.done?.();
    return true;
  }

  /**
   * The model the view draws next (rows, columns, search, sort or read-only state changed). A pending
   * focus request is resolved on it first; then the active cell follows its sub-record, moves off a cell
   * that is gone, or is put aside while a search hides its record.
   */
  setModel(model: GridModel<R, V>, search: string, scope: string = this.state.scope): void {
    if (model === this.model || scope !== this.state.scope) return;
    this.model = model;
    this.modelSearch = search;
    const intent = this.pendingFocus;
    if (intent) this.attemptFocus(intent, false);
    this.reconcile(search);
    this.wroteWithFocus = false;
  }

  /**
   * Whether a move of the active cell takes the keyboard focus along: it does while the grid has it, and
   * when a write made with the focus in the grid redrew the focused cell away (the focus fell to the page).
   */
  private keepsFocus(): boolean {
    return this.host.hasFocus() || (this.wroteWithFocus && (this.host.focusDropped?.() ?? false));
  }

  /** A present cell showing the sub-record `wanted`: in the same record first, in the same column first. */
  private cellShowing(model: GridModel<R, V>, near: CellAddress, wanted: string): CellAddress | null {
    const shows = (cell: CellAddress) => recordKeyAt(model, cell) === wanted;
    const plan = model.plan;
    const start = plan.recordStart.get(near.rowIndex);
    const own: CellAddress[] = [];
    if (start !== undefined) {
      for (let position = start; position < plan.rows.length && plan.rows[position].rowIndex === near.rowIndex; position += 1) {
        const { subRowIndex } = plan.rows[position];
        for (const columnIndex of plan.focusableByRow[position]) {
          const cell = { rowIndex: near.rowIndex, subRowIndex, columnIndex };
          if (shows(cell)) own.push(cell);
        }
      }
    }
    const candidates = own.length > 0 ? own : plan.focusable.filter(shows);
    return candidates.find((cell) => cell.columnIndex === near.columnIndex) ?? candidates[0] ?? null;
  }

  private reconcile(search: string): void {
    const model = this.current;
    const selection = this.state.selection;
    const searching = normaliseSearch(search) !== "";
    if (!selection) {
      const hidden = this.hiddenCell;
      if (hidden && !searching) {
        this.hiddenCell = null;
        if (isFocusable(model.plan, hidden)) this.select(singleSelection(hidden), false);
      }
      return;
    }
    const active = activeCell(selection);
    if (!model.displayIndex.has(active.rowIndex) && model.byRowIndex.has(active.rowIndex) && searching) {
      this.hiddenCell = active;
      this.setSelection(null);
      return;
    }
    // The sub-record may have moved, to rows where the old address shows another one or no cell at all
    // (a block of another height took its place).
    const single = sameAddress(selection.anchor, selection.focus);
    const wanted = this.rememberedKey;
    const present = isFocusable(model.plan, active);
    if (single && wanted && (!present || recordKeyAt(model, active) !== wanted)) {
      const target = this.cellShowing(model, active, wanted);
      if (target) {
        this.select(singleSelection(target), this.keepsFocus());
        return;
      }
    }
    if (!present) {
      const nearest = nearestCell(model.plan.focusable, active);
      if (nearest) this.select(singleSelection(nearest), this.keepsFocus());
      else this.setSelection(null);
    }
  }

  /** Emptying the search (Escape, the clear button) returns to the cell it hid, else the last focused or first cell. */
  clearSearch(): void {
    const back = this.hiddenCell ?? this.lastFocused;
    this.hiddenCell = null;
    const madeOn = this.model ?? undefined;
    this.setSearch("");
    this.requestFocus({
      target: (model) => {
        const cell = back ?? model.plan.focusable[0];
        return cell ? { rowIndex: cell.rowIndex, subRowIndex: cell.subRowIndex, columnIndex: cell.columnIndex } : null;
      },
      exact: false,
      madeOn,
      // The filter follows the search with deferred priority: the cell is sought once it is drawn unfiltered.
      ready: () => normaliseSearch(this.modelSearch) === "",
    });
  }

  /** The remembered or first cell, for Enter in the search field. */
  searchSubmitTarget(): CellAddress | null {
    const plan = this.current.plan;
    const remembered = this.state.selection ? activeCell(this.state.selection) : this.lastFocused;
    if (remembered && isFocusable(plan, remembered)) return remembered;
    return (remembered ? nearestCell(plan.focusable, remembered) : null) ?? plan.focusable[0] ?? null;
  }

  // ---- editing ----

  beginEdit(address: CellAddress, committed: string, text: string | null, caret: "start" | "end" = "end"): void {
    this.update({ editing: { key: cellKey(address), address, text: text ?? committed, committed, caret, highlight: null } });
  }

  setEditing(editing: EditorState | null): void {
    this.update({ editing });
  }

  /** Writes texts through the columns' `update`, each on the newest document. */
  applyWrites(writes: readonly CellWrite[]): void {
    this.noteWrite();
    const model = this.current;
    for (const write of writes) {
      const context = contextAt(model, write.address);
      const column = model.columns.columns[write.address.columnIndex];
      if (context && column) column.update(context, write.text);
    }
  }

  /**
   * Writes a command given on one cell makes in other cells too (fill down). That cell keeps the focus
   * afterwards, on its own sub-record wherever the writes move it (a period whose start changed takes
   * another place among its station's periods, where its old rows may show another period or no cell
   * of its column); the range stays selected while the cell stays its active cell where it was.
   */
  applyWritesFrom(address: CellAddress, writes: readonly CellWrite[]): void {
    if (writes.length === 0) return void this.focusCell(address);
    const madeOn = this.current;
    const identity = cellIdentity(madeOn, address);
    this.applyWrites(writes);
    this.requestFocus({ target: identityTarget(identity), exact: false, madeOn, keepSelection: true });
  }

  /**
   * A write is about to change the document: when the grid has the keyboard focus, the redrawn grid
   * gives it back to the active cell wherever that moves.
   */
  private noteWrite(): void {
    if (this.host.hasFocus()) this.wroteWithFocus = true;
  }

  /** Focuses the active cell (where an edit may have moved it), else `fallback`. */
  focusActive(fallback: CellAddress): void {
    const selection = this.state.selection;
    this.focusCell(selection ? activeCell(selection) : fallback);
  }

  /** Ends editing and writes the text; answers whether it changed the cell (the rows may then move). */
  commit(text: string): boolean {
    const editing = this.state.editing;
    if (!editing) return false;
    this.update({ editing: null });
    const model = this.current;
    if (!isEditableCell(model.plan, editing.address) || text === editing.committed) return false;
    // The blank entry row is about to become a record: its key is no longer the cell's.
    if (model.byRowIndex.get(editing.address.rowIndex)?.pinned === true && text.trim() !== "") this.rememberedKey = null;
    this.applyWrites([{ address: editing.address, text }]);
    return true;
  }

  /**
   * Commits and then moves from the committed cell. An edit may move its sub-record (a later start time
   * puts a period first) or make the blank entry row a record, so the move is taken from where the cell
   * is after the edit is drawn; meanwhile the keyboard focus stays on the cell.
   */
  commitThenMove(text: string, move: (plan: AddressPlan, from: CellAddress) => EditableStep): void {
    const editing = this.state.editing;
    if (!editing) return;
    const identity = cellIdentity(this.current, editing.address);
    const changed = this.commit(text);
    if (changed) this.host.focusCell(editing.address);
    this.requestFocus({ target: identityTarget(identity), exact: false, madeOn: changed ? this.current : undefined, then: (plan, from) => move(plan, from) ?? from });
  }

  /** Commits the open editor's text as leaving it would, keeping the focus on its cell. */
  commitInPlace(): void {
    const editing = this.state.editing;
    if (!editing) return;
    this.commit(editing.text);
    this.focusCell(editing.address);
  }

  // ---- two-step clear and delete ----

  showNotice(text: string | null): void {
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.update({ notice: text });
    if (text === null) return;
    this.noticeTimer = setTimeout(() => {
      this.pendingClear = null;
      this.pendingDelete = null;
      this.noticeTimer = null;
      this.update({ notice: null });
    }, NOTICE_LIFETIME_MS);
  }

  dropPending(): void {
    this.pendingClear = null;
    this.pendingDelete = null;
    if (this.state.notice !== null || this.noticeTimer) this.showNotice(null);
  }

  /** Escape on a cell: a pending clear goes; a pending delete's notice stays. */
  dropPendingClear(): void {
    this.pendingClear = null;
    if (this.pendingDelete === null) this.showNotice(null);
  }

  /** A clear of several cells: answers true when this is the confirming second request. */
  confirmClear(key: string, notice: string): boolean {
    if (this.pendingClear === key) {
      this.pendingClear = null;
      this.showNotice(null);
      return true;
    }
    this.pendingClear = key;
    this.showNotice(notice);
    return false;
  }

  /**
   * A delete asked of the tab: no answer drops a pending one; an answer for another target asks for
   * confirmation; the same target again confirms (answers true).
   */
  confirmDelete(answer: { targetId: string; label: string } | null | undefined | void): boolean {
    if (!answer) {
      this.pendingDelete = null;
      return false;
    }
    if (this.pendingDelete !== answer.targetId) {
      this.pendingDelete = answer.targetId;
      this.pendingClear = null;
      this.showNotice(`Confirm delete ${answer.label}.`);
      return false;
    }
    this.pendingDelete = null;
    this.showNotice(null);
    return true;
  }

  dispose(): void {
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.pendingFocus = null;
  }
}
