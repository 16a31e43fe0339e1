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
import { useCallback, useDeferredValue, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { cn } from "../shared/ui/cn";
import { dataTableStyleTokens } from "../shared/table-style-tokens";
import type { GridMenuState, GridViewParts } from "./grid-actions";
import { focusRequester, gridActions } from "./grid-actions";
import type { GridHost } from "./grid-controller";
import { GridController } from "./grid-controller";
import { bringIntoView as bringBodyCellIntoView, cellSelector, WindowDrag } from "./grid-dom";
import { gridDrags } from "./grid-drag";
import { gridEvents, pickerTableOf } from "./grid-events";
import { GridHeaderStrip } from "./grid-header";
import { RECORD_ESTIMATE, RECORD_OVERSCAN, SCROLLBAR_SIZE, groupHeaderRow } from "./grid-layout";
import type { GridModel } from "./grid-model";
import { activeColumnsOf, buildColumnsModel, buildGridModel, createRecordCache, rowsBeforeOf } from "./grid-model";
import { activeCell, selectionBounds } from "./grid-navigation";
import { GridNotice, GridPopups } from "./grid-overlays";
import type { BlockView } from "./grid-record-block";
import { RecordBlock } from "./grid-record-block";
import type { SheetRecord } from "./grid-sheet";
import { buildSheetRecords, nextSort, normaliseSearch } from "./grid-sheet";
import { GridToolbar } from "./grid-toolbar";
import type { CellAddress, MetadataColumn, MetadataGridProps } from "./grid-types";
import { cellKey } from "./grid-types";
import { useCacheFor, useEditorFocus, useFocusRequests, useHeaderFollowsBody, useHighlightInRange, useMenuClosesOnScroll, useOpenEditorCommit, useSearchShortcut, useStableColumns, useVerticalScrollbar } from "./grid-view-hooks";
import "./metadata-grid.css";

export { commitOpenCellEditors } from "./grid-view-hooks";
export type { DeleteRowsRequest, MetadataGridProps } from "./grid-types";

// Until the view has drawn, the controller has nothing to focus.
const inertHost: GridHost = { focusCell: () => false, focusToolbar: () => {}, scrollToRecord: () => {}, hasFocus: () => false, nextFrame: () => {} };

export function MetadataGrid<R, V>(props: MetadataGridProps<R, V>) {
  const { rows, columns, getVisualRows, getRecordRails, isPinnedBottomRow, testId, tableLabel } = props;
  const scopeKey = props.selectionScopeKey ?? testId;
  const readOnly = props.readOnly === true;
  const listId = useId();

  const [menu, setMenu] = useState<GridMenuState | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const headerRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const editorElement = useRef<HTMLInputElement | null>(null);

  // The grid's state lives in its controller; the view renders it and forwards events.
  const [controller] = useState(() => new GridController<R, V>(inertHost, scopeKey));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const { search, sort, columnSet, widths, selection, selectedRows, editing, notice } = state;

  // Model.
  // Records, their slots and layouts are read once and kept until their row or the reading functions change.
  const recordCache = useCacheFor(() => new WeakMap<object, SheetRecord<R, V>>(), [getVisualRows, getRecordRails, isPinnedBottomRow]);
  const slotCache = useCacheFor(() => createRecordCache<R, V>(), [recordCache]);
  const records = useMemo(() => buildSheetRecords({ rows, getVisualRows, getRecordRails, isPinnedBottomRow }, recordCache), [rows, getVisualRows, getRecordRails, isPinnedBottomRow, recordCache]);
  const shownColumns = useMemo(() => buildColumnsModel(columns, columnSet, widths), [columns, columnSet, widths]);
  // Widths alone do not change what the columns hold: the shown column list keeps its identity then.
  const columnsModel = useStableColumns(shownColumns);
  // The filter follows typing with deferred priority, within one scope: another sheet's search never
  // lingers on this one.
  const viewScope = state.scope;
  const typed = useMemo(() => ({ scope: viewScope, search }), [viewScope, search]);
  const deferred = useDeferredValue(typed);
  const deferredSearch = deferred.scope === viewScope ? deferred.search : search;
  const model = useMemo(() => buildGridModel(records, columnsModel, deferredSearch, sort, readOnly, slotCache), [records, columnsModel, deferredSearch, sort, readOnly, slotCache]);
  const modelRef = useRef<GridModel<R, V>>(model);
  modelRef.current = model;
  // Scope memory: the current view is stored under the old key and the new key's view restored, before
  // any model is reconciled with the selection; a model drawn from the old scope's view is not.
  useLayoutEffect(() => {
    controller.switchScope(scopeKey);
    controller.setModel(model, deferredSearch, viewScope);
  }, [controller, scopeKey, model, deferredSearch, viewScope]);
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
    focusDropped: () => document.activeElement === null || document.activeElement === document.body,
    nextFrame: (callback) => void requestAnimationFrame(callback),
    groupFocused: (groupId) => props.onGroupSelect?.(groupId),
  });
  const focusTarget = useMemo(() => focusRequester(controller), [controller]);

  // Focus requests of the tab.
  const { focusRequest, onFocusRequestHandled } = props;
  useFocusRequests(focusRequest, focusTarget, onFocusRequestHandled);

  useEditorFocus(editing, editorElement);

  // Pointer: cell drags and rail drags.
  const [drag] = useState(() => new WindowDrag());
  useEffect(() => () => drag.cancel(), [drag]);

  // What the grid does, and its handlers of the body's and the editor's events.
  const parts: GridViewParts<R, V> = { props, controller, modelRef, bodyRef, searchRef, editorElement, listId, menu, setMenu, drag, cellElement, bringIntoView, focusTarget };
  const actions = gridActions(parts);
  const { setEditing, resizeReset, onGroupToggle } = actions;
  const { onBodyKeyDown, onBodyFocus, onBodyDoubleClick, onBodyContextMenu, onBodyCopy, onBodyPaste, editorHandlers, pickerMatches } = gridEvents(parts, actions);
  const { onBodyPointerDown, resizeStart } = gridDrags(parts, actions);

  const matches = pickerMatches(editing);
  editorHandlers.expanded = matches !== null;
  const pickerTable = pickerTableOf(model, editing);
  useHighlightInRange(editing, matches, setEditing);

  // Any scrolling outside the menu closes it.
  const menuOpen = menu !== null;
  useMenuClosesOnScroll(menuOpen, setMenu);

  useOpenEditorCommit(controller);

  useSearchShortcut(controller, bodyRef, searchRef);

  const onBodyScroll = useHeaderFollowsBody(headerRef, bodyRef);

  const verticalScrollbar = useVerticalScrollbar(bodyRef, totalHeight);

  // View.
  const sel = selection;
  const active = sel ? activeCell(sel) : null;
  const bounds = useMemo(() => (sel ? selectionBounds(model.plan, sel) : null), [model.plan, sel]);
  const activeColumns = useMemo(() => activeColumnsOf(model, active, props.activeGroupId), [active, props.activeGroupId, model]);
  const rowsBefore = useMemo(() => rowsBeforeOf(model), [model]);
  const needle = normaliseSearch(deferredSearch);
  const view = (index: number): BlockView => ({ active, bounds, selectedRows, editing, needle, rowsBefore: rowsBefore.before[index] ?? 0, headerRows, testId });
  const contentWidth = model.columns.contentWidth;
  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col gap-2" data-testid={`${testId}-root`}>
      <GridToolbar parts={parts} actions={actions} model={model} state={state} />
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
        <GridHeaderStrip
          headerRef={headerRef}
          scrollbarWidth={verticalScrollbar ? SCROLLBAR_SIZE : 0}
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
        <GridNotice testId={testId} notice={notice} />
      </div>
      <GridPopups parts={parts} actions={actions} editing={editing} matches={matches} table={pickerTable} />
    </div>
  );
}
