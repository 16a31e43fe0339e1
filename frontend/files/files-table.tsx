// The Files table: two header rows sized by the table library, and virtualised body rows.
import type { ColumnDef, ColumnSizingState, Header, Updater } from "@tanstack/react-table";
import { getCoreRowModel, useReactTable } from "@tanstack/react-table";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { WheelEvent } from "react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { cn } from "../shared/ui/cn";
import { tooltipAttributes } from "../shared/ui/tooltip";
import { useProjectStore } from "../shared/workspace";
import type { FileRow } from "./file-rows";
import { FilesRow } from "./files-table-row";
import { MembershipHeaderControl } from "./files-membership";
import type { DisplayMode, FileColumn } from "./files-table-column-model";
import { COLUMN_GROUP_LABELS, FILE_COLUMNS, columnGroup, columnHeaderLabel, visibleColumns } from "./files-table-column-model";
import {
  COLUMN_HEADER_HEIGHT, GROUP_HEADER_HEIGHT, ROW_HEIGHT, ROW_OVERSCAN, SCROLLBAR_SIZE, allColumnWidths, autoSizedWidths,
  cleanColumnWidths, columnWidth, createTextMeasure, groupSpans, sameWidths,
} from "./files-table-layout";
import { useFilesViewStore } from "./files-view-store";
import type { FilesSortColumn } from "./files-view-store";
import { canonicalFilesSortColumn } from "./files-view-store";
import { dataTableHeaderRule, dataTableStyleTokens } from "../shared/table-style-tokens";

type TableColumn = ColumnDef<FileRow, unknown> & { meta?: { column?: FileColumn } };

function buildColumnDefs(columns: readonly FileColumn[], mode: DisplayMode): TableColumn[] {
  return groupSpans(columns, (column) => columnGroup(column, mode)).map((span, index) => ({
    id: `group-${index}-${span.group}`,
    header: COLUMN_GROUP_LABELS[span.group as keyof typeof COLUMN_GROUP_LABELS],
    columns: span.columns.map((column) => ({
      id: column.id,
      header: columnHeaderLabel(column, mode),
      size: column.defaultWidth,
      minSize: column.minWidth,
      enableResizing: true,
      meta: { column },
    })),
  }));
}

function useAutoSize(tableRef: React.RefObject<HTMLDivElement | null>, columns: FileColumn[], rows: FileRow[], root: string | null, mode: DisplayMode) {
  const autoSize = useFilesViewStore((s) => s.autoSizeFilesColumns);
  useEffect(() => {
    if (!autoSize) return;
    // Cells and header labels alike are measured in the table's own font, at least medium weight.
    const style = tableRef.current ? getComputedStyle(tableRef.current) : null;
    const measure = createTextMeasure(
      style ? { style: style.fontStyle, size: style.fontSize, family: style.fontFamily, weight: style.fontWeight } : null,
    );
    const computed = autoSizedWidths(columns, rows, root, mode, measure);
    const { fileColumnWidths, setFileColumnWidths } = useFilesViewStore.getState();
    const stored = cleanColumnWidths(fileColumnWidths);
    const next = { ...stored, ...computed };
    if (!sameWidths(stored, next)) setFileColumnWidths(next);
  }, [autoSize, columns, rows, root, mode, tableRef]);
}

function sortButtonName(label: string, sorted: false | "asc" | "desc") {
  if (sorted === "asc") return `Sort ${label} descending`;
  if (sorted === "desc") return `Clear ${label} sort`;
  return `Sort ${label} ascending`;
}

function ColumnHeaderCell({ header, rows, mode }: { header: Header<FileRow, unknown>; rows: FileRow[]; mode: DisplayMode }) {
  const column = (header.column.columnDef as TableColumn).meta?.column as FileColumn;
  const sortColumn = useFilesViewStore((s) => canonicalFilesSortColumn(s.sortColumn));
  const sortDirection = useFilesViewStore((s) => s.sortDirection);
  const toggleSort = useFilesViewStore((s) => s.toggleSort);
  const label = columnHeaderLabel(column, mode);
  const sorted = sortColumn === column.id ? sortDirection : false;
  const right = column.align === "right";
  const resetWidth = () => {
    const { fileColumnWidths, setFileColumnWidths, setAutoSizeFilesColumns } = useFilesViewStore.getState();
    setAutoSizeFilesColumns(false);
    setFileColumnWidths(allColumnWidths({ ...cleanColumnWidths(fileColumnWidths), [column.id]: column.defaultWidth }, FILE_COLUMNS));
  };
  return (
    <div
      role="columnheader"
      aria-sort={sorted === "asc" ? "ascending" : sorted === "desc" ? "descending" : undefined}
      data-column-id={column.id}
      className="group/header relative flex shrink-0 cursor-pointer items-center gap-1 px-2 text-xs select-none hover:bg-[var(--data-table-header-hover-background)]"
      style={{
        width: header.getSize(),
        height: COLUMN_HEADER_HEIGHT,
        background: "var(--data-table-header-background)",
        borderRight: `1px solid ${dataTableHeaderRule}`,
        borderBottom: `1px solid ${dataTableHeaderRule}`,
        boxShadow: `inset 0 -1px 0 ${dataTableHeaderRule}`,
        justifyContent: right ? "flex-end" : "flex-start",
      }}
      onClick={(event) => {
        if ((event.target as HTMLElement).closest("[data-file-registry-header-control]")) return;
        if ((event.target as HTMLElement).closest("[data-resize-handle]")) return;
        toggleSort(column.id as FilesSortColumn);
      }}
    >
      {column.id === "included" && <MembershipHeaderControl rows={rows} />}
      <button
        type="button"
        aria-label={sortButtonName(label, sorted)}
        {...tooltipAttributes(sortButtonName(label, sorted))}
        className={cn(
          "line-clamp-2 min-w-0 text-left leading-tight outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
          right && "text-right",
          sorted ? "font-semibold" : "font-medium",
        )}
      >
        {label}
      </button>
      {(sorted || right) && (
        <span
          aria-hidden
          className={cn(
            "inline-block shrink-0 text-center text-[10px] text-muted-foreground",
            right ? "w-[22px]" : "w-[10px]",
          )}
        >
          {sorted === "asc" ? "▲" : sorted === "desc" ? "▼" : ""}
        </span>
      )}
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={`Resize ${column.id} column`}
        data-resize-handle
        onMouseDown={header.getResizeHandler()}
        onTouchStart={header.getResizeHandler()}
        onDoubleClick={resetWidth}
        onClick={(event) => event.stopPropagation()}
        className={cn(
          "absolute top-0 right-0 z-10 h-full w-2 translate-x-1/2 cursor-col-resize touch-none hover:bg-primary/30",
          header.column.getIsResizing() && "bg-primary/40",
        )}
      />
    </div>
  );
}

function useVerticalScrollbar(body: React.RefObject<HTMLDivElement | null>, deps: unknown[]) {
  const [shown, setShown] = useState(false);
  const check = useCallback(() => {
    const element = body.current;
    if (element) setShown(element.scrollHeight > element.clientHeight + 1);
  }, [body]);
  useLayoutEffect(() => {
    const element = body.current;
    if (!element) return;
    check();
    const observer = new ResizeObserver(check);
    observer.observe(element);
    return () => observer.disconnect();
  }, [body, check]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(check, deps);
  return shown;
}

export function FilesTable({ rows }: { rows: FileRow[] }) {
  const root = useProjectStore((s) => s.root);
  const rawData = useFilesViewStore((s) => s.rawData);
  const storedWidths = useFilesViewStore((s) => s.fileColumnWidths);
  const mode: DisplayMode = rawData ? "raw" : "standard";
  const columns = useMemo(() => visibleColumns(rows, root, mode), [rows, root, mode]);
  const widths = useMemo(() => cleanColumnWidths(storedWidths), [storedWidths]);
  const tableRef = useRef<HTMLDivElement | null>(null);
  const headerRef = useRef<HTMLDivElement | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  useAutoSize(tableRef, columns, rows, root, mode);

  const columnDefs = useMemo(() => buildColumnDefs(columns, mode), [columns, mode]);
  const columnSizing = useMemo<ColumnSizingState>(
    () => Object.fromEntries(columns.map((column) => [column.id, columnWidth(column, widths)])),
    [columns, widths],
  );
  const onColumnSizingChange = useCallback(
    (updater: Updater<ColumnSizingState>) => {
      const next = typeof updater === "function" ? updater(columnSizing) : updater;
      const { setFileColumnWidths, setAutoSizeFilesColumns } = useFilesViewStore.getState();
      setAutoSizeFilesColumns(false);
      setFileColumnWidths(allColumnWidths({ ...widths, ...next }, FILE_COLUMNS));
    },
    [columnSizing, widths],
  );
  const table = useReactTable<FileRow>({
    data: rows,
    columns: columnDefs,
    getCoreRowModel: getCoreRowModel(),
    columnResizeMode: "onEnd",
    enableColumnResizing: true,
    state: { columnSizing },
    onColumnSizingChange,
    getRowId: (row) => row.entry.path,
  });
  const headerGroups = table.getHeaderGroups();
  const totalWidth = columns.reduce((sum, column) => sum + columnWidth(column, widths), 0);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => bodyRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: ROW_OVERSCAN,
    getItemKey: (index) => rows[index]?.entry.path ?? index,
  });
  const totalHeight = virtualizer.getTotalSize();
  const scrollbar = useVerticalScrollbar(bodyRef, [rows.length, totalWidth, totalHeight]);

  const onBodyScroll = () => {
    if (headerRef.current && bodyRef.current) headerRef.current.scrollLeft = bodyRef.current.scrollLeft;
  };
  const onHeaderWheel = (event: WheelEvent<HTMLDivElement>) => {
    const body = bodyRef.current;
    if (!body) return;
    const sideways = event.shiftKey && event.deltaX === 0;
    body.scrollLeft += sideways ? event.deltaY : event.deltaX;
    if (!sideways) body.scrollTop += event.deltaY;
    onBodyScroll();
  };

  if (rows.length === 0) {
    return (
      <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground" data-testid="files-no-match">
        No files match the current filter.
      </div>
    );
  }

  const resizingDelta = table.getState().columnSizingInfo.deltaOffset;
  const resizingId = table.getState().columnSizingInfo.isResizingColumn;
  return (
    <div
      ref={tableRef}
      role="table"
      aria-rowcount={rows.length}
      data-testid="files-table"
      className="flex min-h-0 max-w-full flex-col overflow-hidden rounded-lg border font-mono text-[13px] font-light"
      style={{ ...dataTableStyleTokens, width: totalWidth + (scrollbar ? SCROLLBAR_SIZE : 0) + 2 }}
    >
      <div
        ref={headerRef}
        data-testid="files-table-header"
        role="rowgroup"
        className="shrink-0 overflow-hidden font-sans"
        style={{ paddingRight: scrollbar ? SCROLLBAR_SIZE : 0 }}
        onWheel={onHeaderWheel}
      >
        <div role="row" className="flex" style={{ width: totalWidth }}>
          {headerGroups[0]?.headers.map((header) => (
            <div
              key={header.id}
              role="columnheader"
              aria-colspan={header.colSpan > 1 ? header.colSpan : undefined}
              className="flex shrink-0 items-center truncate px-2 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase hover:bg-[var(--data-table-group-header-hover-background)]"
              style={{
                width: header.getSize(),
                height: GROUP_HEADER_HEIGHT,
                background: "var(--data-table-group-header-background)",
                borderRight: `1px solid ${dataTableHeaderRule}`,
              }}
            >
              {String(header.column.columnDef.header ?? "")}
            </div>
          ))}
        </div>
        <div role="row" className="relative flex" style={{ width: totalWidth }}>
          {headerGroups[1]?.headers.map((header) => (
            <ColumnHeaderCell key={header.id} header={header} rows={rows} mode={mode} />
          ))}
          {resizingId && (
            <div
              aria-hidden
              className="pointer-events-none absolute top-0 z-20 h-full w-0.5 bg-primary"
              style={{ left: (table.getColumn(resizingId)?.getStart() ?? 0) + (table.getColumn(resizingId)?.getSize() ?? 0) + (resizingDelta ?? 0) }}
            />
          )}
        </div>
      </div>
      <div
        ref={bodyRef}
        role="rowgroup"
        data-testid="files-table-body"
        onScroll={onBodyScroll}
        className={cn("files-table-scroll min-h-0 flex-1 overflow-auto", scrollbar && "overflow-y-scroll")}
      >
        <div className="relative" style={{ height: totalHeight, width: totalWidth }}>
          {virtualizer.getVirtualItems().map((item) => {
            const row = rows[item.index] as FileRow;
            return (
              <FilesRow
                key={item.key}
                row={row}
                index={item.index}
                offset={item.start}
                columns={columns}
                widths={widths}
                root={root}
                mode={mode}
                width={totalWidth}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}
