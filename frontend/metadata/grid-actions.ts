// What `MetadataGrid` does on a user's command, on the model drawn last: editing, moving the selection,
// the clipboard, clearing, creating and deleting records (two steps), the record-row selection, the cell
// action menu, fill down, the group toggles and the keys on a cell. The view calls these from its event
// handlers; the state they change lives in the `GridController`.
import type { RefObject } from "react";
import type { CellCommand } from "./grid-keys";
import { VISUAL_ROW_HEIGHT, columnCreateLabel, minWidth, resetWidth } from "./grid-layout";
import type { GroupHeaderCell } from "./grid-layout";
import { cellMenuEntries } from "./grid-menu";
import type { GridModel } from "./grid-model";
import { contextAt, probeCell, recordKeyAt } from "./grid-model";
import type { CellSelection } from "./grid-navigation";
import {
  activeCell, gridEdge, groupStep, horizontalStep, isEditableCell, isFocusable, isMultiSelection,
  nextEditableCell, pageSize, pageStep, rowEdge, rowPositionOf, selectAllSelection, selectRecordRows, selectionBounds, singleSelection, verticalStep,
} from "./grid-navigation";
import type { CellWrite } from "./grid-edit-plans";
import { blockPastePlan, clearSelectionPlan, fillDownPlan, parsePastedText, rangeCopyText, recordsCopyText, singleValueRangePlan } from "./grid-edit-plans";
import type { EditorState, GridController } from "./grid-controller";
import type { WindowDrag } from "./grid-dom";
import type { GridFocusTarget } from "./grid-focus";
import { matchSuggestions, resolveCanonical } from "./grid-suggestions";
import type { CellActionContext, CellAddress, GridPasteContext, MetadataColumn, MetadataDeleteTarget, MetadataGridProps, SelectedRecordRow } from "./grid-types";
import { cellFlag, cellKey } from "./grid-types";

/** The cell action menu, open at a point of the window for a cell. */
export interface GridMenuState {
  address: CellAddress;
  x: number;
  y: number;
}

/** The parts of a drawn `MetadataGrid` that its actions and event handlers work with. */
export interface GridViewParts<R, V> {
  props: MetadataGridProps<R, V>;
  controller: GridController<R, V>;
  /** The model drawn last. */
  modelRef: { readonly current: GridModel<R, V> };
  bodyRef: RefObject<HTMLDivElement | null>;
  searchRef: RefObject<HTMLInputElement | null>;
  editorElement: { current: HTMLInputElement | null };
  listId: string;
  menu: GridMenuState | null;
  setMenu: (menu: GridMenuState | null) => void;
  drag: WindowDrag;
  cellElement: (address: CellAddress) => HTMLElement | null;
  bringIntoView: (element: HTMLElement) => void;
  /** Focuses a tab's or a callback's target; `exact` waits for a created cell, `changing` for the change's model. */
  focusTarget: (target: GridFocusTarget, exact: boolean, changing: boolean, done?: () => void) => void;
}

/** Focuses a tab's or a callback's target; `exact` waits for a created cell, `changing` for the change's model. */
export function focusRequester<R, V>(controller: GridController<R, V>) {
  return (target: GridFocusTarget, exact: boolean, changing: boolean, done?: () => void) =>
    controller.requestFocus({ target, exact, madeOn: changing ? (controller.model ?? undefined) : undefined, done });
}

export function gridActions<R, V>(parts: GridViewParts<R, V>) {
  const { props, controller, modelRef, bodyRef, searchRef, menu, setMenu, cellElement, bringIntoView, focusTarget } = parts;
  const readOnly = props.readOnly === true;
  const setSelection = (next: CellSelection | null) => controller.setSelection(next);
  const setEditing = (next: EditorState | null) => controller.setEditing(next);
  const focusDom = (address: CellAddress) => controller.focusCell(address);
  const select = (next: CellSelection, focus = true) => controller.select(next, focus);
  const focusToolbar = () => searchRef.current?.focus();

  // Editing.
  const editableAt = (address: CellAddress) => isEditableCell(modelRef.current.plan, address);
  const beginEdit = (address: CellAddress, text: string | null, caret: "start" | "end" = "end") => {
    if (!editableAt(address)) return;
    const context = contextAt(modelRef.current, address);
    const column = modelRef.current.columns.columns[address.columnIndex];
    if (!context || !column) return;
    controller.beginEdit(address, column.value(context) ?? "", text, caret);
  };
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
    if (refocus && address) requestAnimationFrame(() => controller.focusActive(address));
  };

  const onMenuSelect = (id: string) => {
    const address = menu?.address;
    if (!address) return;
    const current = modelRef.current;
    const column = current.columns.columns[address.columnIndex];
    const context = contextAt(current, address);
    setMenu(null);
    if (id === "edit" || id === "search-suggestions") return beginEdit(address, null);
    // Fill down gives the focus back to this cell itself, wherever the fill moves its sub-record.
    if (id === "fill-down") return fillDown(address);
    // Back to the active cell once the action is drawn: an edit may have moved its sub-record.
    requestAnimationFrame(() => controller.focusActive(address));
    if (id === "copy") return writeClipboard(copyText(false));
    if (id === "paste") return void pasteFromClipboard(address);
    if (id === "clear") return isMultiSelection(current.plan, controller.state.selection) ? clearSelection(address) : clearCell(address);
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
    controller.applyWritesFrom(address, fillDownPlan(modelRef.current.plan, probe, sel));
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

  return {
    setSelection, setEditing, focusDom, select, focusToolbar,
    editableAt, beginEdit, applyWrites, commit, committedText, moveTo, tabFrom, probe, copyText, pasteContext, pasteAt, pasteFromClipboard, writeClipboard, clearCell, clearSelection, actionContext, creationOffered, deletionOffered, createAt, confirmTwice, deleteAt, selectedRowList, deleteSelectedRows, applyRows, railOrder, selectRows, openMenu, menuEntries, closeMenu, onMenuSelect, fillDown, expandCollapsedGroup, runCommand, resizeReset, onGroupToggle,
  };
}

export type GridActions<R, V> = ReturnType<typeof gridActions<R, V>>;
