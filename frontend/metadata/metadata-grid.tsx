// `MetadataGrid`: the spreadsheet of one metadata sheet: records with nested visual rows, a two-level
// header, search, sort, pinned and resizable columns, keyboard editing, clipboard, fill down, two-step
// clear and delete. It knows nothing of stations, animals or devices.
//
// API (used by the Metadata tab):
//   rows                 the sheet's records in document order; the last may be the blank entry row
//   columns              `MetadataColumn` descriptors (grid-types.ts): every cell reads and writes through them;
//                        `update` may be called several times in one event (a paste, fill down, a clear) and
//                        must compose with the earlier calls (apply each to the newest document)
//   getVisualRows        (row, rowIndex) → the record's visual rows (objects may carry a text `key`)
//   getRecordRails       (row, rowIndex, visualRows) → `RecordRail` list (sub-record separators)
//                        A record is read again when its row object or index changes; pass new functions
//                        (and new columns) when their answers change for unchanged rows.
//   tableLabel, testId   accessible name; test id, also the prefix of the toolbar's test ids
//   selectionScopeKey    key of the remembered view state (default `testId`); switching it stores and restores
//                        search, sort, column set, widths and selection
//   readOnly, emptyText, activeGroupId, isPinnedBottomRow, canCreateGroup
//   onGroupSelect(groupId), onGroupToggle(headerGroupId)
//   onCreateRecord(context) → `MetadataFocusTarget` to focus (exact mode)
//   onDeleteRecord(context & {confirmed}) → `MetadataDeleteTarget` | undefined; deletes only when confirmed
//   onDeleteRows({rows, activeCell, confirmed}) → the same for selected record rows
//   selectedRowsActions(selectedRows) → toolbar actions
//   onCommandPaste(text, GridPasteContext) → true when the tab took the paste whole
//   focusRequest {id, target}, onFocusRequestHandled(id)
// Hooks for automation: data-testid (grid, "-body", "-search", "-search-count", "-delete-selected-rows",
// "-auto-size-columns", "-reset-column-sizes", "-column-set", "-notice") and the data-metadata-* attributes.
import { useVirtualizer } from "@tanstack/react-virtual";
import type { ClipboardEvent as ReactClipboardEvent, KeyboardEvent as ReactKeyboardEvent, PointerEvent as ReactPointerEvent } from "react";
import { useCallback, useDeferredValue, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { dataTableStyleTokens } from "../shared/table-style-tokens";
import { TableToolbar, TableToolbarActions, TableToolbarSearch, TableToolbarStatus, TableToolbarToggleGroup } from "../shared/table-toolbar";
import { cellKeyCommand, editorKeyCommand, isPrintableKey, nextHighlight } from "./grid-keys";
import type { CellCommand } from "./grid-keys";
import { COLUMN_HEADER_HEIGHT, GROUP_HEADER_HEIGHT, RECORD_ESTIMATE, RECORD_OVERSCAN, SCROLLBAR_SIZE, VISUAL_ROW_HEIGHT, columnCreateLabel, groupHeaderRow, minWidth, resetWidth, resizedWidths } from "./grid-layout";
import type { GroupHeaderCell } from "./grid-layout";
import { cellMenuEntries } from "./grid-menu";
import type { GridModel } from "./grid-model";
import { autoSizedWidths, buildColumnsModel, buildGridModel, contextAt, createRecordCache, probeCell, recordKeyAt } from "./grid-model";
import type { CellSelection } from "./grid-navigation";
import {
  activeCell, gridEdge, groupStep, horizontalStep, isEditableCell, isFocusable, isMultiSelection, lastEditableCell,
  nextEditableCell, pageSize, pageStep, rowEdge, rowPositionOf, selectAllSelection, selectRecordRows, selectionBounds, singleSelection, verticalStep,
} from "./grid-navigation";
import type { CellWrite } from "./grid-edit-plans";
import { blockPastePlan, clearSelectionPlan, fillDownPlan, isBlockText, parsePastedText, rangeCopyText, recordsCopyText, singleValueRangePlan } from "./grid-edit-plans";
import type { EditorState, GridHost } from "./grid-controller";
import { GridController } from "./grid-controller";
import { addressOf, bringIntoView as bringBodyCellIntoView, cellSelector, railRowOf, stripRowOf, WindowDrag } from "./grid-dom";
import type { GridFocusTarget } from "./grid-focus";
import { GridHeader } from "./grid-header";
import { CellActionMenu, SuggestionPicker } from "./grid-overlays";
import type { BlockView, EditorHandlers } from "./grid-record-block";
import { RecordBlock } from "./grid-record-block";
import type { ColumnSet, SheetRecord } from "./grid-sheet";
import { buildSheetRecords, hasNonCoreColumns, nextSort, normaliseSearch, searchCountText } from "./grid-sheet";
import { hasTableCells, matchSuggestions, resolveCanonical } from "./grid-suggestions";
import type {
  CellActionContext, CellAddress, GridPasteContext, MetadataColumn, MetadataDeleteTarget, MetadataFocusRequest, MetadataFocusTarget,
  RecordRail, SelectedRecordRow, SelectedRowsAction,
} from "./grid-types";
import { cellFlag, cellKey } from "./grid-types";
import { useCacheFor, useEditorFocus, useFocusRequests, useHeaderFollowsBody, useMenuClosesOnScroll, useOpenEditorCommit, useSearchShortcut, useStableColumns, useVerticalScrollbar } from "./grid-view-hooks";
import "./metadata-grid.css";

export { commitOpenCellEditors } from "./grid-view-hooks";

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

// Until the view has drawn, the controller has nothing to focus.
const inertHost: GridHost = { focusCell: () => false, focusToolbar: () => {}, scrollToRecord: () => {}, hasFocus: () => false, nextFrame: () => {} };

export function MetadataGrid<R, V>(props: MetadataGridProps<R, V>) {
  const { rows, columns, getVisualRows, getRecordRails, isPinnedBottomRow, testId, tableLabel } = props;
  const scopeKey = props.selectionScopeKey ?? testId;
  const readOnly = props.readOnly === true;
  const listId = useId();

  const [menu, setMenu] = useState<{ address: CellAddress; x: number; y: number } | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const headerRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const editorElement = useRef<HTMLInputElement | null>(null);

  // The grid's state lives in its controller; the view renders it and forwards events.
  const [controller] = useState(() => new GridController<R, V>(inertHost, scopeKey));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const { search, sort, columnSet, widths, selection, selectedRows, editing, notice } = state;
  const setSelection = useCallback((next: CellSelection | null) => controller.setSelection(next), [controller]);
  const setEditing = (next: EditorState | null) => controller.setEditing(next);

  // Model.
  // Records, their slots and layouts are read once and kept until their row or the reading functions change.
  const recordCache = useCacheFor(() => new WeakMap<object, SheetRecord<R, V>>(), [getVisualRows, getRecordRails, isPinnedBottomRow]);
  const slotCache = useCacheFor(() => createRecordCache<R, V>(), [recordCache]);
  const records = useMemo(() => buildSheetRecords({ rows, getVisualRows, getRecordRails, isPinnedBottomRow }, recordCache), [rows, getVisualRows, getRecordRails, isPinnedBottomRow, recordCache]);
  const shownColumns = useMemo(() => buildColumnsModel(columns, columnSet, widths), [columns, columnSet, widths]);
  // Widths alone do not change what the columns hold: the shown column list keeps its identity then.
  const columnsModel = useStableColumns(shownColumns);
  const deferredSearch = useDeferredValue(search);
  const model = useMemo(() => buildGridModel(records, columnsModel, deferredSearch, sort, readOnly, slotCache), [records, columnsModel, deferredSearch, sort, readOnly, slotCache]);
  const modelRef = useRef<GridModel<R, V>>(model);
  modelRef.current = model;
  useLayoutEffect(() => controller.setModel(model, deferredSearch), [controller, model, deferredSearch]);
  const groupRow = useMemo(() => groupHeaderRow(columnsModel.columns as MetadataColumn<never, never>[]), [columnsModel]);
  const headerRows = groupRow ? 2 : 1;

  // The virtualiser lays out every record again whenever its key function changes: it is kept per model.
  const getItemKey = useCallback((index: number) => model.displayed[index]?.rowIndex ?? index, [model]);
  const estimateSize = useCallback(
    (index: number) => {
      const record = model.displayed[index];
      return record ? model.geometryOf(record).blockHeight : RECORD_ESTIMATE;
    },
    [model],
  );
  const virtualizer = useVirtualizer({
    count: model.displayed.length,
    getScrollElement: () => bodyRef.current,
    estimateSize,
    overscan: RECORD_OVERSCAN,
    getItemKey,
  });
  const totalHeight = virtualizer.getTotalSize();

  useEffect(() => () => controller.dispose(), [controller]);

  // Scope memory: the current view is stored under the old key and the new key's view restored.
  useLayoutEffect(() => controller.switchScope(scopeKey), [controller, scopeKey]);

  // Focusing.
  const bringIntoView = useCallback((element: HTMLElement) => {
    const body = bodyRef.current;
    if (body) bringBodyCellIntoView(body, element, modelRef.current.columns);
  }, []);

  const cellElement = (address: CellAddress) => bodyRef.current?.querySelector<HTMLElement>(cellSelector(cellKey(address))) ?? null;

  controller.setHost({
    focusCell: (address) => {
      const element = cellElement(address);
      if (!element) return false;
      element.focus({ preventScroll: true });
      bringIntoView(element);
      return true;
    },
    focusToolbar: () => searchRef.current?.focus(),
    scrollToRecord: (index) => virtualizer.scrollToIndex(index, { align: "auto" }),
    hasFocus: () => bodyRef.current?.contains(document.activeElement) ?? false,
    nextFrame: (callback) => void requestAnimationFrame(callback),
    groupFocused: (groupId) => props.onGroupSelect?.(groupId),
  });
  const focusDom = (address: CellAddress) => controller.focusCell(address);

  const select = (next: CellSelection, focus = true) => controller.select(next, focus);
  const focusToolbar = () => searchRef.current?.focus();

  /** Focuses a tab's or a callback's target; `exact` waits for a created cell, `changing` for the change's model. */
  const focusTarget = useCallback(
    (target: GridFocusTarget, exact: boolean, changing: boolean, done?: () => void) =>
      controller.requestFocus({ target, exact, madeOn: changing ? (controller.model ?? undefined) : undefined, done }),
    [controller],
  );

  // Focus requests of the tab.
  const { focusRequest, onFocusRequestHandled } = props;
  useFocusRequests(focusRequest, focusTarget, onFocusRequestHandled);

  // Editing.
  const editableAt = (address: CellAddress) => isEditableCell(modelRef.current.plan, address);
  const beginEdit = (address: CellAddress, text: string | null, caret: "start" | "end" = "end") => {
    if (!editableAt(address)) return;
    const context = contextAt(modelRef.current, address);
    const column = modelRef.current.columns.columns[address.columnIndex];
    if (!context || !column) return;
    controller.beginEdit(address, column.value(context) ?? "", text, caret);
  };
  useEditorFocus(editing, editorElement);

  const applyWrites = (writes: readonly CellWrite[]) => controller.applyWrites(writes);
  const commit = (text: string): boolean => controller.commit(text);

  const committedText = (state: EditorState): string => {
    const current = modelRef.current;
    const column = current.columns.columns[state.address.columnIndex];
    const context = contextAt(current, state.address);
    const suggestions = column && context ? (column.suggestions?.(context) ?? []) : [];
    if (state.highlight !== null) {
      const chosen = matchSuggestions(suggestions, state.text)[state.highlight];
      if (chosen) return chosen.value;
    }
    return column?.suggestionMode === "canonical" ? resolveCanonical(suggestions, state.text) : state.text;
  };

  // Movements.
  const moveTo = (target: CellAddress | null, extend: boolean) => {
    if (!target) return;
    const current = controller.state.selection;
    if (extend && current) {
      const next = { anchor: current.anchor, focus: target, active: activeCell(current) };
      setSelection(next);
      const element = cellElement(target);
      if (element) bringIntoView(element);
      return;
    }
    select(singleSelection(target));
  };

  const tabFrom = (address: CellAddress, direction: 1 | -1) => {
    const step = nextEditableCell(modelRef.current.plan, address, direction);
    if (step === "toolbar") focusToolbar();
    else moveTo(step, false);
  };

  // Clipboard.
  const probe = (address: CellAddress) => probeCell(modelRef.current, address);

  const copyText = (fromRail: boolean): string => {
    const current = modelRef.current;
    const rowsSelected = controller.state.selectedRows;
    if (rowsSelected.size > 0) return recordsCopyText(current.plan, probe, rowsSelected);
    const sel = controller.state.selection;
    if (!sel || fromRail) return sel ? rangeCopyText(current.plan, probe, sel) : "";
    return rangeCopyText(current.plan, probe, sel);
  };

  const pasteContext = (address: CellAddress): GridPasteContext<R, V> | null => {
    const current = modelRef.current;
    const context = contextAt(current, address);
    const column = current.columns.columns[address.columnIndex];
    if (!context || !column) return null;
    return {
      start: address, row: context.row, rowIndex: address.rowIndex, visualRow: context.visualRow, subRowIndex: address.subRowIndex,
      column, columnIndex: address.columnIndex, columns: current.columns.columns, rowOrder: current.displayed.map((record) => record.rowIndex),
      selectionIsMulti: isMultiSelection(current.plan, controller.state.selection),
    };
  };

  /** Pastes text at a cell; answers whether the grid took it (a read-only cell swallows it). */
  const pasteAt = (address: CellAddress, text: string): boolean => {
    const current = modelRef.current;
    if (!isFocusable(current.plan, address)) return false;
    if (!isEditableCell(current.plan, address) || text === "") return true;
    const context = pasteContext(address);
    if (context && props.onCommandPaste?.(text, context) === true) return true;
    const lines = parsePastedText(text);
    if (lines.length === 1 && lines[0].length === 1) {
      const value = lines[0][0];
      const sel = controller.state.selection;
      const multi = sel && isMultiSelection(current.plan, sel) ? singleValueRangePlan(current.plan, probe, sel, value) : null;
      if (multi) applyWrites(multi);
      else if (probe(address).value !== value) applyWrites([{ address, text: value }]);
      return true;
    }
    const plan = blockPastePlan(current.plan, probe, address, text);
    if (!plan) return false;
    applyWrites(plan);
    return true;
  };

  const pasteFromClipboard = async (address: CellAddress) => {
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      return;
    }
    pasteAt(address, text);
  };

  const writeClipboard = (text: string) => {
    navigator.clipboard?.writeText(text).catch(() => undefined);
  };

  // Clear, delete, create.
  const clearCell = (address: CellAddress) => {
    const cell = probe(address);
    if (cell.editable && cell.value !== "") applyWrites([{ address, text: "" }]);
  };

  const clearSelection = (address: CellAddress) => {
    const sel = controller.state.selection;
    const current = modelRef.current;
    const plan = sel ? clearSelectionPlan(current.plan, probe, sel) : ({ kind: "single" } as const);
    if (plan.kind === "single") return clearCell(address);
    if (plan.kind === "nothing") return;
    if (!controller.confirmClear(plan.key, plan.notice)) return;
    applyWrites(plan.cells.map((cell) => ({ address: cell, text: "" })));
    focusDom(address);
  };

  const actionContext = (address: CellAddress, groupId?: string): CellActionContext<R, V> | null => {
    const current = modelRef.current;
    const context = contextAt(current, address);
    const own = current.columns.columns[address.columnIndex];
    if (!context || !own) return null;
    const requested = groupId ?? own.groupId;
    const columnIndex = own.groupId === requested ? address.columnIndex : current.columns.columns.findIndex((column) => column.groupId === requested);
    const column = current.columns.columns[columnIndex] ?? own;
    return { ...context, column, columnIndex: Math.max(0, columnIndex), requestedGroupId: requested };
  };

  const creationOffered = (address: CellAddress): boolean => {
    const current = modelRef.current;
    const context = actionContext(address);
    if (!context || readOnly || !props.onCreateRecord || !isEditableCell(current.plan, address)) return false;
    if (!cellFlag(context.column.canCreate, context, true)) return false;
    return props.canCreateGroup?.(context.column.groupId, context) !== false;
  };

  const deletionOffered = (address: CellAddress): boolean => {
    const current = modelRef.current;
    const context = actionContext(address);
    if (!context || readOnly || !props.onDeleteRecord || !isEditableCell(current.plan, address)) return false;
    if (current.byRowIndex.get(address.rowIndex)?.pinned) return false;
    return cellFlag(context.column.canDelete, context, true);
  };

  const createAt = (address: CellAddress) => {
    if (!creationOffered(address) || !modelRef.current.displayIndex.has(address.rowIndex)) return;
    const context = actionContext(address) as CellActionContext<R, V>;
    const target = props.onCreateRecord?.(context);
    if (target) focusTarget(target, true, true);
  };

  const confirmTwice = (answer: MetadataDeleteTarget | null | undefined | void, confirm: () => MetadataDeleteTarget | null | undefined | void, after: () => void) => {
    if (!controller.confirmDelete(answer)) return;
    const second = confirm();
    after();
    if (!second) return;
    if (second.focus) focusTarget(second.focus, false, true);
    else focusToolbar();
  };

  const deleteAt = (address: CellAddress) => {
    if (!deletionOffered(address)) return;
    const context = actionContext(address) as CellActionContext<R, V>;
    const answer = props.onDeleteRecord?.({ ...context, confirmed: false });
    confirmTwice(answer, () => props.onDeleteRecord?.({ ...context, confirmed: true }), () => undefined);
  };

  const selectedRowList = (): SelectedRecordRow<R>[] => {
    const current = modelRef.current;
    return current.displayed.filter((record) => controller.state.selectedRows.has(record.rowIndex)).map((record) => ({ row: record.row, rowIndex: record.rowIndex }));
  };

  const deleteSelectedRows = () => {
    if (!props.onDeleteRows) return;
    const sel = controller.state.selection;
    const active = sel ? activeCell(sel) : null;
    const activeInfo = active ? { rowIndex: active.rowIndex, subRowIndex: active.subRowIndex, columnId: modelRef.current.columns.columns[active.columnIndex]?.id ?? "" } : null;
    const request = (confirmed: boolean) => props.onDeleteRows?.({ rows: selectedRowList(), activeCell: activeInfo, confirmed });
    confirmTwice(request(false), () => request(true), () => {
      setSelection(null);
      controller.setRows(new Set(), null);
    });
  };

  // Record-row selection.
  const applyRows = (rowsSelected: Set<number>, anchor: number | null) => controller.setRows(rowsSelected, anchor);
  const railOrder = () => modelRef.current.displayed.filter((record) => !record.pinned).map((record) => record.rowIndex);
  const selectRows = (rowIndex: number, mode: "plain" | "extend" | "toggle") => {
    if (modelRef.current.byRowIndex.get(rowIndex)?.pinned) return;
    const next = selectRecordRows(railOrder(), controller.state.selectedRows, controller.state.rowAnchor, rowIndex, mode);
    applyRows(next.rows, next.anchor);
  };

  // Menu.
  const openMenu = (address: CellAddress, x: number, y: number) => {
    if (controller.state.editing?.key !== cellKey(address)) window.getSelection()?.removeAllRanges();
    const current = controller.state.selection;
    const inSelection = current && (() => {
      const bounds = selectionBounds(modelRef.current.plan, current);
      const position = rowPositionOf(modelRef.current.plan, address);
      return bounds !== null && position >= bounds.top && position <= bounds.bottom && address.columnIndex >= bounds.left && address.columnIndex <= bounds.right;
    })();
    if (!inSelection) select(singleSelection(address));
    const column = modelRef.current.columns.columns[address.columnIndex];
    if (column) props.onGroupSelect?.(column.groupId);
    const point = { x: Math.max(4, Math.min(x, window.innerWidth - 240)), y: Math.max(4, Math.min(y, window.innerHeight - 272)) };
    setMenu({ address, ...point });
  };

  const menuEntries = () => {
    if (!menu) return [];
    const current = modelRef.current;
    const column = current.columns.columns[menu.address.columnIndex];
    const context = contextAt(current, menu.address);
    if (!column || !context) return [];
    return cellMenuEntries({
      readOnly: !isEditableCell(current.plan, menu.address),
      multi: isMultiSelection(current.plan, controller.state.selection),
      canonical: column.suggestionMode === "canonical",
      suggestions: column.suggestions?.(context) ?? [],
      suggestionSearchLabel: column.suggestionSearchLabel,
      createLabel: creationOffered(menu.address) ? columnCreateLabel(column as MetadataColumn<never, never>) : null,
      contextActions: (column.contextActions?.(context) ?? []) as never,
      canDelete: deletionOffered(menu.address),
    });
  };

  const closeMenu = (refocus: boolean) => {
    const address = menu?.address;
    setMenu(null);
    if (refocus && address) requestAnimationFrame(() => focusDom(address));
  };

  const onMenuSelect = (id: string) => {
    const address = menu?.address;
    if (!address) return;
    const current = modelRef.current;
    const column = current.columns.columns[address.columnIndex];
    const context = contextAt(current, address);
    setMenu(null);
    const refocus = () => requestAnimationFrame(() => focusDom(address));
    if (id === "edit" || id === "search-suggestions") return beginEdit(address, null);
    refocus();
    if (id === "copy") return writeClipboard(copyText(false));
    if (id === "paste") return void pasteFromClipboard(address);
    if (id === "clear") return isMultiSelection(current.plan, controller.state.selection) ? clearSelection(address) : clearCell(address);
    if (id === "fill-down") return fillDown(address);
    if (id === "create") return createAt(address);
    if (id === "delete") return deleteAt(address);
    if (id.startsWith("set:") && column && context && isEditableCell(current.plan, address)) {
      const value = id.slice(4);
      if (column.value(context) !== value) applyWrites([{ address, text: value }]);
      return;
    }
    if (id.startsWith("action:") && column && context) {
      column.contextActions?.(context).find((action) => `action:${action.id}` === id)?.onSelect(context);
    }
  };

  const fillDown = (address: CellAddress) => {
    const sel = controller.state.selection;
    if (!sel || !isEditableCell(modelRef.current.plan, address)) return;
    applyWrites(fillDownPlan(modelRef.current.plan, probe, sel));
  };

  const expandCollapsedGroup = (address: CellAddress): boolean => {
    const column = modelRef.current.columns.columns[address.columnIndex];
    const collapsed = column?.headerGroups?.find((group) => group.collapsible === true && group.expanded === false);
    if (!column || !collapsed) return false;
    const recordKey = recordKeyAt(modelRef.current, address);
    props.onGroupToggle?.(collapsed.id);
    // The group's columns replace what showed it collapsed: the cell is found among the columns drawn next.
    focusTarget({ rowIndex: address.rowIndex, subRowIndex: address.subRowIndex, headerGroupId: collapsed.id, recordKey }, true, true);
    return true;
  };

  // Keys on a cell.
  const runCommand = (command: CellCommand, address: CellAddress, element: HTMLElement) => {
    const current = modelRef.current;
    const plan = current.plan;
    const sel = controller.state.selection ?? singleSelection(address);
    const focusEnd = sel.focus;
    const editable = isEditableCell(plan, address);
    switch (command.kind) {
      case "select-all": {
        const all = selectAllSelection(plan);
        if (all) select(all);
        return;
      }
      case "fill-down":
        return fillDown(address);
      case "create":
        return createAt(address);
      case "delete-record":
        return deleteAt(address);
      case "grid-edge":
        return moveTo(gridEdge(plan, command.edge), command.extend);
      case "group":
        return moveTo(groupStep(plan, address, command.direction), false);
      case "menu": {
        const rect = element.getBoundingClientRect();
        return openMenu(address, rect.left + 12, rect.top + Math.min(rect.height, 28));
      }
      case "vertical":
        return moveTo(verticalStep(plan, command.extend ? focusEnd : address, command.direction, command.editableOnly), command.extend);
      case "horizontal":
        return moveTo(horizontalStep(plan, command.extend ? focusEnd : address, command.direction), command.extend);
      case "collapse-selection":
        controller.dropPendingClear();
        return select(singleSelection(address));
      case "edit":
        if (command.start === "char") return beginEdit(address, command.text ?? "");
        return beginEdit(address, null);
      case "select-record":
        return selectRows(address.rowIndex, "plain");
      case "space":
        if (!expandCollapsedGroup(address)) beginEdit(address, null);
        return;
      case "erase":
        if (!editable) return;
        if (isMultiSelection(plan, sel)) return clearSelection(address);
        if (command.key === "Backspace") return beginEdit(address, "", "start");
        return clearCell(address);
      case "tab":
        return tabFrom(address, command.direction);
      case "row-edge":
        return moveTo(rowEdge(plan, command.extend ? focusEnd : address, command.edge), command.extend);
      case "page": {
        const size = pageSize(bodyRef.current?.clientHeight ?? 0, VISUAL_ROW_HEIGHT);
        return moveTo(pageStep(plan, command.extend ? focusEnd : address, command.direction, size), command.extend);
      }
    }
  };

  const onBodyKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const rail = railRowOf(target);
    if (rail !== null) {
      if (event.key === " " || event.key === "Enter") {
        event.preventDefault();
        selectRows(rail, event.shiftKey ? "extend" : event.ctrlKey || event.metaKey ? "toggle" : "plain");
      } else if (event.key === "Escape") {
        event.preventDefault();
        applyRows(new Set(), null);
      }
      return;
    }
    const address = addressOf(target);
    if (!address) return;
    const state = controller.state.editing;
    if (state && state.key === cellKey(address)) {
      if (isPrintableKey(event)) {
        event.preventDefault();
        setEditing({ ...state, text: state.text + event.key });
      }
      return;
    }
    const command = cellKeyCommand(event);
    if (!command) return;
    if (command.kind === "edit" && !isEditableCell(modelRef.current.plan, address)) return;
    event.preventDefault();
    runCommand(command, address, target.closest<HTMLElement>("[data-metadata-focusable-cell]") ?? target);
  };

  const onBodyFocus = (event: React.FocusEvent<HTMLDivElement>) => {
    const address = addressOf(event.target as HTMLElement);
    if (!address || (event.target as HTMLElement).closest("[data-metadata-edit-input]")) return;
    controller.cellFocused(address);
  };

  // Pointer: cell drags and rail drags.
  const [drag] = useState(() => new WindowDrag());
  useEffect(() => () => drag.cancel(), [drag]);
  const startWindowDrag = (onMove: (event: PointerEvent) => void, onEnd: (event: PointerEvent | null) => void) => drag.start(onMove, onEnd);

  const onBodyPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const isMac = /Mac|iPhone|iPad/.test(navigator.platform);
    if (event.button !== 0 || (isMac && event.ctrlKey)) return;
    const rail = railRowOf(target);
    if (rail !== null) {
      event.preventDefault();
      if (modelRef.current.byRowIndex.get(rail)?.pinned) return;
      (target.closest("button") as HTMLButtonElement | null)?.focus({ preventScroll: true });
      const mode = event.shiftKey ? "extend" : event.ctrlKey || event.metaKey ? "toggle" : "plain";
      const onlySelected = mode === "plain" && controller.state.selectedRows.size === 1 && controller.state.selectedRows.has(rail);
      if (!onlySelected) selectRows(rail, mode);
      const state = { anchor: controller.state.rowAnchor ?? rail, moved: false, clearOnRelease: onlySelected, start: rail };
      startWindowDrag(
        (move) => {
          const over = stripRowOf(document.elementFromPoint(move.clientX, move.clientY));
          if (over === null || (over === state.start && !state.moved)) return;
          state.moved = true;
          controller.state.rowAnchor = state.anchor;
          selectRows(over, "extend");
        },
        () => {
          if (state.clearOnRelease && !state.moved) applyRows(new Set(), null);
        },
      );
      return;
    }
    const address = addressOf(target);
    if (!address || !isFocusable(modelRef.current.plan, address)) return;
    event.preventDefault();
    if (controller.state.editing && controller.state.editing.key !== cellKey(address)) commit(controller.state.editing.text);
    const current = controller.state.selection;
    const anchor = event.shiftKey && current ? current.anchor : address;
    const active = event.shiftKey && current ? activeCell(current) : address;
    const initial = { anchor, focus: address, active };
    setSelection(initial);
    controller.rememberKey(active);
    controller.focusWith(active, initial);
    const state = { anchor, active };
    startWindowDrag(
      (move) => {
        const over = addressOf(document.elementFromPoint(move.clientX, move.clientY));
        if (!over) return;
        setSelection({ anchor: state.anchor, focus: over, active: state.active });
      },
      () => {
        const final = controller.state.selection;
        if (!final) return;
        controller.focusWith(state.active, final);
      },
    );
  };
  const onBodyDoubleClick = (event: React.MouseEvent<HTMLDivElement>) => {
    const address = addressOf(event.target as HTMLElement);
    if (address && !(event.target as HTMLElement).closest("[data-metadata-edit-input]")) beginEdit(address, null);
  };

  const onBodyContextMenu = (event: React.MouseEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const address = addressOf(target);
    if (!address || !isFocusable(modelRef.current.plan, address)) return;
    event.preventDefault();
    openMenu(address, event.clientX, event.clientY);
  };

  const onBodyCopy = (event: ReactClipboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const fromRail = railRowOf(target) !== null;
    if (!fromRail && !addressOf(target)) return;
    event.preventDefault();
    event.clipboardData.setData("text/plain", copyText(fromRail));
  };

  const onBodyPaste = (event: ReactClipboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const address = addressOf(target);
    if (!address) return;
    if (pasteAt(address, event.clipboardData.getData("text/plain"))) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  // Editor handlers.
  const editorHandlers: EditorHandlers = {
    listId,
    expanded: false,
    editorRef: (element) => {
      editorElement.current = element;
    },
    onChange: (text) => {
      const state = controller.state.editing;
      if (state) setEditing({ ...state, text, highlight: null });
    },
    onBlur: () => {
      const state = controller.state.editing;
      if (state) commit(state.text);
    },
    onPaste: (event) => {
      const state = controller.state.editing;
      const text = event.clipboardData.getData("text/plain");
      if (!state || !isBlockText(text)) return;
      const address = state.address;
      if (pasteAt(address, text)) {
        event.preventDefault();
        event.stopPropagation();
        setEditing(null);
        focusDom(address);
      }
    },
    onKeyDown: (event) => {
      const state = controller.state.editing;
      if (!state) return;
      event.stopPropagation();
      const matches = pickerMatches(state);
      const command = editorKeyCommand(event, matches !== null);
      if (!command) return;
      event.preventDefault();
      const address = state.address;
      if (command.kind === "cancel") {
        setEditing(null);
        focusDom(address);
      } else if (command.kind === "highlight") {
        setEditing({ ...state, highlight: nextHighlight(state.highlight, matches?.length ?? 0, command.direction) });
      } else if (command.kind === "commit-tab") {
        controller.commitThenMove(committedText(state), (plan, from) => nextEditableCell(plan, from, command.direction));
      } else {
        controller.commitThenMove(committedText(state), (plan, from) => verticalStep(plan, from, command.direction, true));
      }
    },
  };

  const pickerMatches = (state: EditorState | null) => {
    if (!state) return null;
    const current = modelRef.current;
    const column = current.columns.columns[state.address.columnIndex];
    const context = contextAt(current, state.address);
    const suggestions = column && context ? column.suggestions?.(context) : undefined;
    if (!suggestions || suggestions.length === 0) return null;
    return matchSuggestions(suggestions, state.text);
  };
  const matches = pickerMatches(editing);
  editorHandlers.expanded = matches !== null;
  const pickerTable = (() => {
    if (!editing) return false;
    const column = model.columns.columns[editing.address.columnIndex];
    const context = contextAt(model, editing.address);
    return column && context ? hasTableCells(column.suggestions?.(context) ?? []) : false;
  })();
  useEffect(() => {
    if (!editing || editing.highlight === null || !matches) return;
    if (editing.highlight >= matches.length) setEditing({ ...editing, highlight: matches.length > 0 ? matches.length - 1 : null });
  });

  // Any scrolling outside the menu closes it.
  const menuOpen = menu !== null;
  useMenuClosesOnScroll(menuOpen, setMenu);

  useOpenEditorCommit(controller);

  useSearchShortcut(controller, bodyRef, searchRef);

  const onBodyScroll = useHeaderFollowsBody(headerRef, bodyRef);

  const verticalScrollbar = useVerticalScrollbar(bodyRef, totalHeight);

  // Column widths.
  const resizeStart = (event: ReactPointerEvent, indexes: number[]) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const current = modelRef.current.columns;
    const startWidths = indexes.map((index) => current.widths[index]);
    const minimums = indexes.map((index) => minWidth(current.columns[index]));
    const ids = indexes.map((index) => current.columns[index].id);
    const startX = event.clientX;
    const startScroll = bodyRef.current?.scrollLeft ?? 0;
    const previous = { userSelect: document.body.style.userSelect, cursor: document.body.style.cursor };
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
    startWindowDrag(
      (move) => {
        const next = resizedWidths(startWidths, minimums, move.clientX - startX + ((bodyRef.current?.scrollLeft ?? 0) - startScroll));
        controller.setWidths(Object.fromEntries(ids.map((id, i) => [id, next[i]])));
      },
      () => {
        document.body.style.userSelect = previous.userSelect;
        document.body.style.cursor = previous.cursor;
      },
    );
  };
  const resizeReset = (indexes: number[]) => {
    const current = modelRef.current.columns;
    controller.setWidths(Object.fromEntries(indexes.map((index) => [current.columns[index].id, resetWidth(minWidth(current.columns[index]))])));
  };

  const onGroupToggle = (cell: GroupHeaderCell) => {
    const group = cell.group;
    if (!group) return;
    props.onGroupSelect?.(group.selectGroupId ?? group.id);
    const sel = controller.state.selection;
    const current = modelRef.current;
    const columnsOfGroup = current.columns.columns.map((column, index) => ((column.headerGroups ?? []).some((entry) => entry.id === group.id) ? index : -1)).filter((index) => index >= 0);
    if (cell.expanded && sel && columnsOfGroup.includes(activeCell(sel).columnIndex)) {
      const active = activeCell(sel);
      const context = contextAt(current, active);
      const deploymentStart = (() => {
        if (group.id !== "position" && group.id !== "attachment") return 0;
        const record = current.byRowIndex.get(active.rowIndex);
        const starts = (record?.rails ?? []).filter((rail) => rail.depth === 1 && rail.startSubRowIndex <= active.subRowIndex).map((rail) => rail.startSubRowIndex);
        return starts.length > 0 ? Math.max(...starts) : 0;
      })();
      // Resolved among the columns drawn after the toggle, where a summary may stand for the group: the
      // cell sought is the one showing the sub-record (or its enclosing one) that the group's first column
      // shows on that row now.
      const recordKey = recordKeyAt(current, { rowIndex: active.rowIndex, subRowIndex: deploymentStart, columnIndex: columnsOfGroup[0] });
      if (context) focusTarget({ rowIndex: active.rowIndex, subRowIndex: deploymentStart, headerGroupId: group.id, recordKey }, true, true);
    }
    props.onGroupToggle?.(group.id);
  };

  // View.
  const sel = selection;
  const active = sel ? activeCell(sel) : null;
  const bounds = useMemo(() => (sel ? selectionBounds(model.plan, sel) : null), [model.plan, sel]);
  const activeColumns = useMemo(() => {
    const set = new Set<number>();
    if (active) set.add(active.columnIndex);
    else if (props.activeGroupId) model.columns.columns.forEach((column, index) => column.groupId === props.activeGroupId && set.add(index));
    return set;
  }, [active, props.activeGroupId, model]);
  const rowsBefore = useMemo(() => {
    const before: number[] = [];
    let count = 0;
    for (const record of model.displayed) {
      before.push(count);
      count += record.rowCount;
    }
    return { before, count };
  }, [model]);
  const needle = normaliseSearch(deferredSearch);
  const view = (index: number): BlockView => ({ active, bounds, selectedRows, editing, needle, rowsBefore: rowsBefore.before[index] ?? 0, headerRows, testId });
  const selectedList = selectedRows.size > 0 ? model.displayed.filter((record) => selectedRows.has(record.rowIndex)).map((record) => ({ row: record.row, rowIndex: record.rowIndex })) : [];
  const rowActions = selectedList.length > 0 ? (props.selectedRowsActions?.(selectedList) ?? []) : [];
  const contentWidth = model.columns.contentWidth;
  const editingAnchor = editing ? cellElement(editing.address) : null;

  const searchActive = normaliseSearch(search) !== "";
  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col gap-2" data-testid={`${testId}-root`}>
      <TableToolbar>
        <TableToolbarSearch
          label={`Search ${tableLabel}`}
          value={search}
          onValueChange={(next) => controller.setSearch(next)}
          testId={`${testId}-search`}
          inputRef={searchRef}
          onKeyDown={(event) => {
            if (event.key === "Tab" && event.shiftKey) {
              const last = lastEditableCell(modelRef.current.plan);
              if (last) {
                event.preventDefault();
                select(singleSelection(last));
              }
            }
          }}
          onClear={() => controller.clearSearch()}
          onSubmit={() => {
            const target = controller.searchSubmitTarget();
            if (target) select(singleSelection(target));
          }}
        />
        {searchActive && <TableToolbarStatus data-testid={`${testId}-search-count`} role="status">{searchCountText(model.records, model.displayed)}</TableToolbarStatus>}
        <TableToolbarActions>
          {props.onDeleteRows && selectedList.length > 0 && !readOnly && (
            <Button variant="destructive" size="sm" data-testid={`${testId}-delete-selected-rows`} onClick={deleteSelectedRows}>
              {selectedList.length === 1 ? "Delete Row" : `Delete ${selectedList.length.toLocaleString()} Rows`}
            </Button>
          )}
          {rowActions.map((action) => (
            <Button key={action.id} variant="outline" size="sm" disabled={action.disabled} data-testid={`${testId}-${action.id}`} onClick={() => action.onSelect(selectedList)}>
              {action.label}
            </Button>
          ))}
          <Button variant="outline" size="sm" data-testid={`${testId}-auto-size-columns`} onClick={() => controller.setWidths(autoSizedWidths(modelRef.current))}>
            Auto-size columns
          </Button>
          <Button variant="outline" size="sm" data-testid={`${testId}-reset-column-sizes`} onClick={() => resizeReset(modelRef.current.columns.columns.map((_, index) => index))}>
            Reset widths
          </Button>
          {hasNonCoreColumns(columns) && (
            <TableToolbarToggleGroup
              label="Columns"
              testId={`${testId}-column-set`}
              value={[columnSet]}
              onValueChange={(next) => next.length > 0 && controller.setColumnSet(next[next.length - 1] as ColumnSet)}
              options={[
                { value: "core", label: "Core", ariaLabel: "Show core columns" },
                { value: "all", label: "All", ariaLabel: "Show all columns" },
              ]}
            />
          )}
        </TableToolbarActions>
      </TableToolbar>
      <div
        role="grid"
        aria-label={tableLabel}
        aria-rowcount={headerRows + rowsBefore.count}
        aria-colcount={model.columns.columns.length}
        aria-multiselectable
        data-testid={testId}
        className="relative flex min-h-0 flex-1 flex-col overflow-hidden rounded-lg border"
        style={{ ...dataTableStyleTokens, width: contentWidth + (verticalScrollbar ? SCROLLBAR_SIZE : 0) + 2, maxWidth: "100%" }}
      >
        <div ref={headerRef} className="shrink-0 overflow-hidden" style={{ paddingRight: verticalScrollbar ? SCROLLBAR_SIZE : 0, height: (groupRow ? GROUP_HEADER_HEIGHT : 0) + COLUMN_HEADER_HEIGHT }}>
          <div style={{ width: contentWidth + (verticalScrollbar ? SCROLLBAR_SIZE : 0) }}>
            <GridHeader
              columns={model.columns}
              groupRow={groupRow}
              sort={sort}
              activeColumns={activeColumns}
              onSort={(columnId) => controller.setSort(nextSort(controller.state.sort, columnId))}
              onGroupSelect={(groupId) => props.onGroupSelect?.(groupId)}
              onGroupToggle={onGroupToggle}
              onResizeStart={resizeStart}
              onResizeReset={resizeReset}
            />
          </div>
        </div>
        <div
          ref={bodyRef}
          data-testid={`${testId}-body`}
          className={cn("metadata-hierarchy-table-scroll relative min-h-0 flex-1 overflow-x-auto", verticalScrollbar ? "overflow-y-scroll" : "overflow-y-auto")}
          onScroll={onBodyScroll}
          onKeyDown={onBodyKeyDown}
          onFocus={onBodyFocus}
          onPointerDown={onBodyPointerDown}
          onDoubleClick={onBodyDoubleClick}
          onContextMenu={onBodyContextMenu}
          onCopy={onBodyCopy}
          onPaste={onBodyPaste}
        >
          {rows.length === 0 ? (
            <div tabIndex={0} className="flex h-full min-h-24 items-center justify-center p-6 text-sm text-muted-foreground">
              {props.emptyText ?? "No rows."}
            </div>
          ) : model.displayed.length === 0 ? (
            <div className="flex h-full min-h-24 items-center justify-center p-6 text-sm text-muted-foreground">No matching rows.</div>
          ) : (
            <div className="relative" style={{ height: totalHeight, width: contentWidth }}>
              {virtualizer.getVirtualItems().map((item) => {
                const record = model.displayed[item.index];
                if (!record) return null;
                return (
                  <RecordBlock
                    key={item.key}
                    model={model}
                    record={record}
                    first={item.index === 0}
                    view={view(item.index)}
                    editor={editorHandlers}
                    index={item.index}
                    top={item.start}
                    blockRef={virtualizer.measureElement}
                  />
                );
              })}
            </div>
          )}
        </div>
        {notice && (
          <div role="status" data-testid={`${testId}-notice`} className="absolute bottom-2 left-2 z-20 rounded-md border bg-popover px-2.5 py-1 text-xs text-popover-foreground shadow-md">
            {notice}
          </div>
        )}
      </div>
      <CellActionMenu point={menu ? { x: menu.x, y: menu.y } : null} entries={menuEntries()} onSelect={onMenuSelect} onClose={closeMenu} />
      {editing && matches && editingAnchor && (
        <SuggestionPicker
          anchor={editingAnchor}
          matches={matches}
          query={editing.text}
          highlight={editing.highlight}
          listId={listId}
          table={pickerTable}
          onHighlight={(index) => controller.state.editing && setEditing({ ...controller.state.editing, highlight: index })}
          onChoose={(suggestion) => {
            const address = editing.address;
            commit(suggestion.value);
            focusDom(address);
          }}
        />
      )}
    </div>
  );
}
