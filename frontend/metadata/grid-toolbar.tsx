// The grid's toolbar: the search with its match count, the actions on the selected record rows, the
// column width buttons and the Core / All column set.
import { Button } from "../shared/ui/button";
import { TableToolbar, TableToolbarActions, TableToolbarSearch, TableToolbarStatus, TableToolbarToggleGroup } from "../shared/table-toolbar";
import type { GridActions, GridViewParts } from "./grid-actions";
import type { GridState } from "./grid-controller";
import type { GridModel } from "./grid-model";
import { autoSizedWidths } from "./grid-model";
import { lastEditableCell, singleSelection } from "./grid-navigation";
import type { ColumnSet } from "./grid-sheet";
import { hasNonCoreColumns, normaliseSearch, searchCountText } from "./grid-sheet";

interface GridToolbarProps<R, V> {
  parts: GridViewParts<R, V>;
  actions: GridActions<R, V>;
  model: GridModel<R, V>;
  state: GridState;
}

export function GridToolbar<R, V>({ parts, actions, model, state }: GridToolbarProps<R, V>) {
  const { props, controller, modelRef, searchRef } = parts;
  const { testId, tableLabel, columns } = props;
  const readOnly = props.readOnly === true;
  const { search, columnSet, selectedRows } = state;
  const { select, deleteSelectedRows, resizeReset } = actions;
  const selectedList = selectedRows.size > 0 ? model.displayed.filter((record) => selectedRows.has(record.rowIndex)).map((record) => ({ row: record.row, rowIndex: record.rowIndex })) : [];
  const rowActions = selectedList.length > 0 ? (props.selectedRowsActions?.(selectedList) ?? []) : [];
  const searchActive = normaliseSearch(search) !== "";
  return (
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
  );
}
