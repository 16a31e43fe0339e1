// The grid's one- or two-row header: group cells with their collapse toggles and select buttons, column
// cells with sort buttons, and the resize handles of both.
import type { PointerEvent as ReactPointerEvent, ReactNode, RefObject } from "react";
import { cn } from "../shared/ui/cn";
import type { GroupHeaderCell } from "./grid-layout";
import { COLUMN_HEADER_HEIGHT, GROUP_HEADER_HEIGHT, RAIL_WIDTH, headerGroupName } from "./grid-layout";
import type { GridColumnsModel } from "./grid-model";
import type { SortState } from "./grid-sheet";
import type { MetadataColumn } from "./grid-types";

export interface HeaderProps<R, V> {
  columns: GridColumnsModel<R, V>;
  groupRow: GroupHeaderCell[] | null;
  sort: SortState | null;
  activeColumns: ReadonlySet<number>;
  onSort: (columnId: string) => void;
  onGroupSelect: (groupId: string) => void;
  onGroupToggle: (cell: GroupHeaderCell) => void;
  onResizeStart: (event: ReactPointerEvent, columnIndexes: number[]) => void;
  onResizeReset: (columnIndexes: number[]) => void;
}

function ResizeHandle({ label, onPointerDown, onDoubleClick }: { label: string; onPointerDown: (event: ReactPointerEvent) => void; onDoubleClick: () => void }) {
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      onPointerDown={onPointerDown}
      onDoubleClick={onDoubleClick}
      className="absolute top-0 right-0 z-[2] h-full w-1.5 cursor-col-resize touch-none hover:bg-primary/40"
    />
  );
}

function stickyStyle(left: number | null) {
  return left === null ? {} : { position: "sticky" as const, left, zIndex: 3 };
}

function groupCell<R, V>(props: HeaderProps<R, V>, cell: GroupHeaderCell, key: string): ReactNode {
  const { columns } = props;
  const indexes = Array.from({ length: cell.columnCount }, (_, i) => cell.firstColumn + i);
  const width = indexes.reduce((sum, i) => sum + columns.widths[i] + columns.gutters[i], 0);
  const pinnedLeft = columns.pinnedLefts[cell.firstColumn];
  const base = "relative flex h-full shrink-0 items-center border-b border-(--data-table-header-rule) bg-(--data-table-group-header-background)";
  const gutter = columns.gutters[cell.firstColumn];
  if (!cell.group) {
    return <div key={key} data-header-kind="empty" className={base} style={{ width, ...stickyStyle(pinnedLeft) }} />;
  }
  const group = cell.group;
  const selectId = group.selectGroupId ?? group.id;
  const groups = (columns.columns[cell.firstColumn] as MetadataColumn<R, V>).headerGroups ?? [];
  const name = headerGroupName(groups, cell.depth);
  return (
    <div
      key={key}
      role="columnheader"
      data-header-kind="group"
      data-group-key={cell.labelled ? group.id : undefined}
      data-metadata-column-group-id={selectId}
      data-group-state={cell.expanded ? "expanded" : "collapsed"}
      data-metadata-pinned={cell.pinned ? "left" : undefined}
      className={cn(base, "hover:bg-(--data-table-group-header-hover-background)")}
      style={{ width, paddingLeft: gutter, ...stickyStyle(pinnedLeft) }}
    >
      {cell.labelled && (
        <div className="flex min-w-0 items-center gap-0.5 px-1 text-xs font-medium text-[color-mix(in_oklab,var(--foreground)_68%,var(--muted-foreground))]">
          {group.collapsible && (
            <button
              type="button"
              aria-label={`${cell.expanded ? "Collapse" : "Expand"} ${name} columns`}
              onClick={() => props.onGroupToggle(cell)}
              className="flex size-5 shrink-0 items-center justify-center rounded-sm hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
            >
              {cell.expanded ? "▾" : "▸"}
            </button>
          )}
          <button
            type="button"
            onClick={() => props.onGroupSelect(selectId)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                props.onGroupSelect(selectId);
              }
            }}
            className="min-w-0 truncate rounded-sm px-1 text-left hover:underline focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
          >
            {group.label}
          </button>
        </div>
      )}
      {cell.labelled && (
        <ResizeHandle
          label={`Resize ${group.label} group column`}
          onPointerDown={(event) => props.onResizeStart(event, indexes)}
          onDoubleClick={() => props.onResizeReset(indexes)}
        />
      )}
    </div>
  );
}

function columnCell<R, V>(props: HeaderProps<R, V>, column: MetadataColumn<R, V>, index: number): ReactNode {
  const { columns, sort } = props;
  const direction = sort?.columnId === column.id ? sort.direction : null;
  const active = props.activeColumns.has(index);
  const ariaSort = !column.sortable ? undefined : direction === "asc" ? "ascending" : direction === "desc" ? "descending" : "none";
  return (
    <div
      key={column.id}
      role="columnheader"
      aria-colindex={index + 1}
      aria-sort={ariaSort}
      data-metadata-column-id={column.id}
      data-metadata-group-id={column.groupId}
      data-metadata-pinned={column.pinned === "left" ? "left" : undefined}
      data-active={active ? "" : undefined}
      className={cn(
        "relative flex h-full shrink-0 items-center border-b border-(--data-table-header-rule) bg-(--data-table-header-background) text-xs font-medium hover:bg-(--data-table-header-hover-background)",
        "shadow-[inset_-1px_0_0_var(--data-table-header-rule)]",
        active && "text-primary shadow-[inset_0_-2px_0_var(--primary),inset_-1px_0_0_var(--data-table-header-rule)]",
      )}
      style={{ width: columns.widths[index] + columns.gutters[index], paddingLeft: columns.gutters[index], ...stickyStyle(columns.pinnedLefts[index]) }}
    >
      {column.sortable ? (
        <button
          type="button"
          data-metadata-sort-column={column.id}
          onClick={() => props.onSort(column.id)}
          className="flex min-w-0 flex-1 items-center gap-1 truncate px-2 text-left focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
        >
          <span className="truncate">{column.label}</span>
          {direction && <span aria-hidden>{direction === "asc" ? "▲" : "▼"}</span>}
        </button>
      ) : (
        <span className="truncate px-2">{column.label}</span>
      )}
      <ResizeHandle
        label={`Resize ${column.label} column`}
        onPointerDown={(event) => props.onResizeStart(event, [index])}
        onDoubleClick={() => props.onResizeReset([index])}
      />
    </div>
  );
}

/**
 * Keys of the group row's cells: the group and how many runs of it come before, so a toggle keeps its
 * element (and the keyboard focus) while columns before it come and go.
 */
function groupCellKeys(cells: readonly GroupHeaderCell[]): string[] {
  const seen = new Map<string, number>();
  return cells.map((cell) => {
    const id = cell.group ? `group:${cell.group.id}` : "empty";
    const count = seen.get(id) ?? 0;
    seen.set(id, count + 1);
    return `${id}:${count}`;
  });
}

export function GridHeader<R, V>(props: HeaderProps<R, V>) {
  const corner = (row: number, height: number, background: string) => (
    <div
      data-metadata-row-selector-header={row}
      className="sticky left-0 z-[4] shrink-0 border-b border-(--data-table-header-rule)"
      style={{ width: RAIL_WIDTH, height, background }}
    />
  );
  const rowCount = props.groupRow ? 2 : 1;
  return (
    <div role="rowgroup" style={{ width: props.columns.contentWidth }}>
      {props.groupRow && (
        <div role="row" aria-rowindex={1} className="flex" style={{ height: GROUP_HEADER_HEIGHT }}>
          {corner(0, GROUP_HEADER_HEIGHT, "var(--data-table-group-header-background)")}
          {groupCellKeys(props.groupRow).map((key, index) => groupCell(props, (props.groupRow as GroupHeaderCell[])[index], key))}
        </div>
      )}
      <div role="row" aria-rowindex={rowCount} className="flex" style={{ height: COLUMN_HEADER_HEIGHT }}>
        {corner(rowCount - 1, COLUMN_HEADER_HEIGHT, "var(--data-table-header-background)")}
        {props.columns.columns.map((column, index) => columnCell(props, column, index))}
      </div>
    </div>
  );
}

interface HeaderStripProps<R, V> extends HeaderProps<R, V> {
  headerRef: RefObject<HTMLDivElement | null>;
  /** The width of the body's vertical scroll bar, 0 when it shows none: the header leaves room for it. */
  scrollbarWidth: number;
}

/** The header above the body, clipped to it and scrolled with it (the body sets its `scrollLeft`). */
export function GridHeaderStrip<R, V>({ headerRef, scrollbarWidth, ...header }: HeaderStripProps<R, V>) {
  return (
    <div ref={headerRef} className="shrink-0 overflow-hidden" style={{ paddingRight: scrollbarWidth, height: (header.groupRow ? GROUP_HEADER_HEIGHT : 0) + COLUMN_HEADER_HEIGHT }}>
      <div style={{ width: header.columns.contentWidth + scrollbarWidth }}>
        <GridHeader {...header} />
      </div>
    </div>
  );
}
