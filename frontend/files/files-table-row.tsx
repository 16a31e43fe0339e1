// One body row of the Files table and its cells.
import { memo } from "react";
import { cn } from "../shared/ui/cn";
import { tooltipAttributes } from "../shared/ui/tooltip";
import type { FileRow } from "./file-rows";
import { RowMembershipControl } from "./files-membership";
import type { DisplayMode, FileColumn } from "./files-table-column-model";
import {
  DATASET_ACTION_BADGES, fileCellText, fileNameOf, isIncluded, isMissing, metadataChange, previousValueTooltip,
  statusLabel, statusTone,
} from "./files-table-column-model";
import { ROW_HEIGHT, columnWidth } from "./files-table-layout";

const STATUS_TONES = {
  warning: "border-amber-500/40 bg-amber-500/10 text-amber-800 dark:text-amber-300",
  muted: "border-border bg-muted text-muted-foreground",
  error: "border-red-500/40 bg-red-500/10 text-red-700 dark:text-red-300",
} as const;
const ACTION_TONES = {
  add: "border-emerald-500/40 bg-emerald-500/10 text-emerald-800 dark:text-emerald-300",
  remove: "border-red-500/40 bg-red-500/10 text-red-700 dark:text-red-300",
  refresh: "border-amber-500/40 bg-amber-500/10 text-amber-800 dark:text-amber-300",
} as const;
const BADGE = "inline-flex h-[18px] items-center rounded-full border px-2 font-sans text-[11px] font-medium whitespace-nowrap";

function StatusBadge({ row }: { row: FileRow }) {
  const label = statusLabel(row);
  if (label === null) return null;
  const name = row.status_detail ? `${label}: ${row.status_detail}` : label;
  return (
    <span
      role="note"
      tabIndex={0}
      aria-label={name}
      {...tooltipAttributes(name)}
      data-testid={`file-status-${label.toLowerCase().replace(/\s+/g, "-")}`}
      className={cn(BADGE, STATUS_TONES[statusTone(label)], "outline-none focus-visible:ring-2 focus-visible:ring-ring/50")}
    >
      {label}
    </span>
  );
}

function ActionBadge({ row }: { row: FileRow }) {
  const badge = DATASET_ACTION_BADGES[row.dataset_action];
  if (!badge) return null;
  return (
    <span {...tooltipAttributes(badge.tooltip)} data-testid={`dataset-action-${row.dataset_action}`} className={cn(BADGE, ACTION_TONES[badge.tone])}>
      {badge.label}
    </span>
  );
}

function TextCell({ row, column, root, mode }: { row: FileRow; column: FileColumn; root: string | null; mode: DisplayMode }) {
  const text = fileCellText(column.id, row, root, mode);
  const change = metadataChange(row, column);
  if (change && column.highlightField) {
    return (
      <span
        data-testid={`metadata-change-${column.highlightField}`}
        {...tooltipAttributes(previousValueTooltip(column.highlightField, change.previous, mode))}
        className="font-normal text-amber-700 dark:text-amber-400"
      >
        <bdi>{text}</bdi>
      </span>
    );
  }
  // Paths and names among the cells keep any bidirectional controls to themselves.
  return <bdi>{text}</bdi>;
}

function CellContent({ row, column, root, mode }: { row: FileRow; column: FileColumn; root: string | null; mode: DisplayMode }) {
  switch (column.id) {
    case "file_name":
      return <bdi data-testid="file-name">{fileNameOf(row.entry.path)}</bdi>;
    case "included":
      return <RowMembershipControl row={row} />;
    case "status":
      return <StatusBadge row={row} />;
    case "dataset_update":
      return <ActionBadge row={row} />;
    default:
      return <TextCell row={row} column={column} root={root} mode={mode} />;
  }
}

interface FilesRowProps {
  row: FileRow;
  index: number;
  offset: number;
  columns: FileColumn[];
  widths: Record<string, number>;
  root: string | null;
  mode: DisplayMode;
  width: number;
}

export const FilesRow = memo(function FilesRow({ row, index, offset, columns, widths, root, mode, width }: FilesRowProps) {
  const action = row.dataset_action === "none" ? undefined : row.dataset_action;
  return (
    <div
      role="row"
      aria-rowindex={index + 1}
      data-testid="file-row"
      data-index={index}
      data-file-missing={isMissing(row) ? "true" : undefined}
      data-dataset-action={action}
      className={cn("absolute top-0 left-0 flex hover:bg-muted/60", !isIncluded(row) && "text-muted-foreground")}
      style={{
        transform: `translateY(${offset}px)`,
        width,
        height: ROW_HEIGHT,
        contentVisibility: "auto",
        containIntrinsicSize: `auto ${ROW_HEIGHT}px`,
      }}
    >
      {columns.map((column) => (
        <div
          key={column.id}
          role="cell"
          className={cn(
            "flex shrink-0 items-center border-r border-b px-2 leading-5 tabular-nums",
            column.align === "right" && "justify-end pr-[30px]",
            column.truncate === false ? "overflow-visible" : "overflow-hidden",
          )}
          style={{ width: columnWidth(column, widths), height: ROW_HEIGHT }}
        >
          {column.truncate === false ? (
            <CellContent row={row} column={column} root={root} mode={mode} />
          ) : (
            <span className="min-w-0 truncate">
              <CellContent row={row} column={column} root={root} mode={mode} />
            </span>
          )}
        </div>
      ))}
    </div>
  );
});
