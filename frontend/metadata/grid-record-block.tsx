// One displayed record: its visual rows, the cells each column holds there, placeholders, separators
// and the record rail. Pointer, key and focus handling is delegated to the grid body.
import type { CSSProperties, ReactNode } from "react";
import { memo } from "react";
import { Tooltip } from "../shared/ui/tooltip";
import { cn } from "../shared/ui/cn";
import { columnGroupName, separatorGroupsAt, spanHeight, VISUAL_ROW_HEIGHT, RECORD_GAP } from "./grid-layout";
import type { EditorState } from "./grid-controller";
import type { GridModel } from "./grid-model";
import type { RangeBounds } from "./grid-navigation";
import { rowPositionOf } from "./grid-navigation";
import type { SheetRecord } from "./grid-sheet";
import { cellContext, displayText, searchMatchRanges } from "./grid-sheet";
import type { CellAddress, CellContext, MetadataColumn } from "./grid-types";
import { cellFlag, cellKey } from "./grid-types";

export interface BlockView {
  active: CellAddress | null;
  bounds: RangeBounds | null;
  selectedRows: ReadonlySet<number>;
  editing: EditorState | null;
  needle: string;
  /** Visual rows of the displayed records before this one. */
  rowsBefore: number;
  headerRows: number;
  testId: string;
}

export interface EditorHandlers {
  onChange: (text: string) => void;
  onKeyDown: (event: React.KeyboardEvent<HTMLInputElement>) => void;
  onBlur: () => void;
  onPaste: (event: React.ClipboardEvent<HTMLInputElement>) => void;
  editorRef: (element: HTMLInputElement | null) => void;
  listId: string;
  expanded: boolean;
}

const editableStyle = {
  "--metadata-editable-cell-background": "color-mix(in oklab, var(--input) 42%, var(--background))",
  "--metadata-editable-cell-hover-background": "color-mix(in oklab, var(--input) 62%, var(--background))",
  "--metadata-editable-cell-active-background": "color-mix(in oklab, var(--primary) 8%, var(--input))",
  "--metadata-editable-cell-frame": "color-mix(in oklab, var(--input) 75%, var(--border))",
} as CSSProperties;

export function highlightMatches(text: string, needle: string): ReactNode {
  if (needle === "" || text === "") return text;
  const parts: ReactNode[] = [];
  let from = 0;
  for (const [start, end] of searchMatchRanges(text, needle)) {
    if (start > from) parts.push(text.slice(from, start));
    parts.push(
      <mark key={start} className="rounded-[2px] bg-amber-300/60 text-inherit dark:bg-amber-500/40">
        {text.slice(start, end)}
      </mark>,
    );
    from = end;
  }
  if (parts.length === 0) return text;
  if (from < text.length) parts.push(text.slice(from));
  return parts;
}

/** The name of an absent cell: column, group, visual row and "no cell". */
export function absentCellLabel<R, V>(column: MetadataColumn<R, V>, rowNumber: number): string {
  return `${column.label}, ${columnGroupName(column as MetadataColumn<never, never>)}, visual row ${rowNumber}, no cell`;
}

interface CellProps<R, V> {
  model: GridModel<R, V>;
  record: SheetRecord<R, V>;
  column: MetadataColumn<R, V>;
  columnIndex: number;
  subRowIndex: number;
  span: number;
  view: BlockView;
  editor: EditorHandlers;
  height: number;
}

function GridCell<R, V>({ model, record, column, columnIndex, subRowIndex, span, view, editor, height }: CellProps<R, V>) {
  const context = cellContext(record, subRowIndex) as CellContext<R, V>;
  const address = { rowIndex: record.rowIndex, subRowIndex, columnIndex };
  const key = cellKey(address);
  const editable = !model.readOnly && !cellFlag(column.readOnly, context, false);
  const text = displayText(column, context);
  const issues = column.issues?.(context) ?? [];
  const severity = issues.length === 0 ? undefined : issues.some((issue) => issue.severity === "error") ? "error" : "warning";
  const position = rowPositionOf(model.plan, address);
  const selected =
    view.selectedRows.has(record.rowIndex) ||
    (view.bounds !== null && position >= view.bounds.top && position <= view.bounds.bottom && columnIndex >= view.bounds.left && columnIndex <= view.bounds.right);
  const active = view.active !== null && view.active.rowIndex === record.rowIndex && view.active.subRowIndex === subRowIndex && view.active.columnIndex === columnIndex;
  const editing = view.editing?.key === key;
  const rowNumber = view.rowsBefore + subRowIndex + 1;
  const label = `${editable ? "Editable" : "Read-only"} ${column.label}, ${columnGroupName(column as MetadataColumn<never, never>)}, visual row ${rowNumber}, ${text === "" ? "empty" : `value ${text}`}`;
  const description = issues.map((issue) => issue.message).join("\n");
  return (
    <div
      role="gridcell"
      tabIndex={active ? 0 : -1}
      aria-label={label}
      aria-description={description || undefined}
      aria-invalid={severity === "error" || undefined}
      aria-selected={selected}
      aria-rowindex={view.headerRows + rowNumber}
      aria-colindex={columnIndex + 1}
      aria-rowspan={span > 1 ? span : undefined}
      data-metadata-focusable-cell={key}
      data-metadata-editable-cell={editable ? key : undefined}
      data-metadata-cell-legacy={editable && subRowIndex === 0 ? `${record.rowIndex}:${columnIndex}` : undefined}
      data-selected={selected ? "" : undefined}
      data-active={active ? "" : undefined}
      data-editing={editing ? "" : undefined}
      data-metadata-validation-severity={severity}
      style={{ ...editableStyle, height }}
      className={cn(
        "relative flex items-center gap-1 px-1.5 font-mono text-[12px] font-light outline-none select-none",
        "shadow-[inset_0_0_0_1px_var(--metadata-editable-cell-frame)]",
        editable ? "bg-(--metadata-editable-cell-background) hover:bg-(--metadata-editable-cell-hover-background)" : "bg-background",
        selected && "bg-[color-mix(in_oklab,var(--primary)_14%,var(--background))] shadow-[inset_0_0_0_1px_color-mix(in_oklab,var(--primary)_45%,transparent)] hover:bg-[color-mix(in_oklab,var(--primary)_18%,var(--background))]",
        active && "z-[1] shadow-[inset_0_0_0_2px_var(--primary)]",
        editing && "bg-(--metadata-editable-cell-active-background)",
      )}
    >
      {severity && (
        <Tooltip content={description}>
          <span
            data-metadata-validation-indicator=""
            aria-hidden
            className={cn("size-1.5 shrink-0 rounded-full", severity === "error" ? "bg-destructive" : "bg-amber-500")}
          />
        </Tooltip>
      )}
      {editing && view.editing ? (
        <input
          ref={editor.editorRef}
          data-metadata-edit-input={key}
          value={view.editing.text}
          placeholder={column.placeholder}
          aria-label={`${column.label} editor`}
          role={column.suggestions ? "combobox" : undefined}
          aria-autocomplete={column.suggestions ? "list" : undefined}
          aria-expanded={column.suggestions ? editor.expanded : undefined}
          aria-controls={column.suggestions && editor.expanded ? editor.listId : undefined}
          aria-activedescendant={editor.expanded && view.editing.highlight !== null ? `${editor.listId}-option-${view.editing.highlight}` : undefined}
          onChange={(event) => editor.onChange(event.target.value)}
          onKeyDown={editor.onKeyDown}
          onBlur={editor.onBlur}
          onPaste={editor.onPaste}
          className="h-full min-w-0 flex-1 bg-(--metadata-editable-cell-active-background) font-mono text-[12px] font-light outline-none select-text"
        />
      ) : (
        <span data-metadata-cell-value="" className="min-w-0 flex-1 truncate">
          {highlightMatches(text, view.needle)}
        </span>
      )}
    </div>
  );
}

interface BlockProps<R, V> {
  model: GridModel<R, V>;
  record: SheetRecord<R, V>;
  first: boolean;
  view: BlockView;
  editor: EditorHandlers;
  index: number;
  top: number;
  blockRef: (element: HTMLDivElement | null) => void;
}

function sameView(a: BlockView, b: BlockView): boolean {
  return a.active === b.active && a.bounds === b.bounds && a.selectedRows === b.selectedRows && a.editing === b.editing && a.needle === b.needle && a.rowsBefore === b.rowsBefore && a.headerRows === b.headerRows;
}

/**
 * Whether a new model draws this block as the old one did: same shown columns, read-only state and
 * slots of the record, and (while a range is selected, which cells test by visual-row position) the
 * same position of its rows. A record's rows are consecutive in the plan, so its first row's position
 * stands for all of them.
 */
function sameBlockModel<R, V>(a: BlockProps<R, V>, b: BlockProps<R, V>): boolean {
  if (a.model === b.model) return true;
  if (a.model.columns !== b.model.columns || a.model.readOnly !== b.model.readOnly) return false;
  if (a.model.slotsOf(a.record) !== b.model.slotsOf(b.record)) return false;
  if (b.view.bounds === null) return true;
  const first = { rowIndex: b.record.rowIndex, subRowIndex: 0 };
  return rowPositionOf(a.model.plan, first) === rowPositionOf(b.model.plan, first);
}

/**
 * A block renders again only when its record, what the model draws of it, its place or the view state
 * changes; the editor's handlers read the grid's current state, so a change of their identity alone
 * does not count.
 */
export const RecordBlock = memo(RecordBlockView, (a, b) =>
  a.record === b.record && sameBlockModel(a, b) && a.first === b.first && a.index === b.index && a.top === b.top && a.blockRef === b.blockRef && sameView(a.view, b.view),
) as typeof RecordBlockView;

function RecordBlockView<R, V>({ model, record, first, view, editor, index, top, blockRef }: BlockProps<R, V>) {
  const geometry = model.geometryOf(record);
  const slots = model.slotsOf(record);
  const { columns, widths, gutters, pinnedLefts, contentWidth } = model.columns;
  const activeRow = view.active?.rowIndex === record.rowIndex;
  const railSelected = view.selectedRows.has(record.rowIndex);
  const rows: ReactNode[] = [];
  for (let sub = 0; sub < record.rowCount; sub += 1) {
    const separatorGroups = separatorGroupsAt(record.rails, sub);
    const cells = columns.map((column, columnIndex) => {
      const slot = slots[columnIndex][sub];
      const pinnedLeft = pinnedLefts[columnIndex];
      const separator = separatorGroups.has(column.groupId) ? (
        <div
          data-metadata-record-separator=""
          data-metadata-record-separator-kind="level-2"
          aria-hidden
          className="pointer-events-none absolute inset-x-0 top-0 z-[2] h-px bg-[color-mix(in_oklab,var(--foreground)_36%,var(--border))]"
        />
      ) : null;
      let content: ReactNode;
      if (slot.kind === "cell") {
        const height = spanHeight(geometry, sub, slot.span);
        content = <GridCell model={model} record={record} column={column} columnIndex={columnIndex} subRowIndex={sub} span={slot.span} view={view} editor={editor} height={height} />;
      } else {
        const kind = slot.kind === "absent" ? "absent" : slot.kind === "continuation" ? "spanning-continuation" : "structural-filler";
        // An absent cell is named for assistive technology; continuations and fillers are hidden from it.
        const absent = kind === "absent";
        content = (
          <div
            aria-hidden={absent ? undefined : true}
            role={absent ? "gridcell" : undefined}
            aria-label={absent ? absentCellLabel(column, view.rowsBefore + sub + 1) : undefined}
            aria-rowindex={absent ? view.headerRows + view.rowsBefore + sub + 1 : undefined}
            aria-colindex={absent ? columnIndex + 1 : undefined}
            data-metadata-whitespace-cell={cellKey({ rowIndex: record.rowIndex, subRowIndex: sub, columnIndex })}
            data-metadata-whitespace-kind={kind}
            style={{ height: VISUAL_ROW_HEIGHT }}
            className={cn(pinnedLeft !== null && kind !== "spanning-continuation" && "bg-background")}
          />
        );
      }
      const spanning = slot.kind === "cell" && slot.span > 1;
      return (
        <div
          key={column.id}
          role="presentation"
          data-metadata-column-id={column.id}
          data-metadata-group-id={column.groupId}
          data-metadata-pinned={column.pinned === "left" ? "left" : undefined}
          style={{
            width: widths[columnIndex] + gutters[columnIndex],
            paddingLeft: gutters[columnIndex],
            left: pinnedLeft ?? undefined,
            zIndex: pinnedLeft !== null ? (spanning ? 4 : 3) : spanning ? 1 : undefined,
          }}
          className={cn("relative shrink-0", pinnedLeft !== null && "sticky bg-background shadow-[1px_0_0_var(--border)]")}
        >
          {separator}
          {content}
        </div>
      );
    });
    const extraTop = geometry.secondLevelStarts.has(sub) ? 4 : 0;
    // Rows are drawn lazily like their blocks; a row where a cell starts that spans further rows is not,
    // since containment would clip that cell to the row.
    const lazy = !slots.some((column) => { const slot = column[sub]; return slot.kind === "cell" && slot.span > 1; });
    const rowStyle: CSSProperties = { height: VISUAL_ROW_HEIGHT, marginTop: extraTop };
    if (lazy) Object.assign(rowStyle, { contentVisibility: "auto", containIntrinsicSize: `${contentWidth}px ${VISUAL_ROW_HEIGHT}px` });
    rows.push(
      <div key={sub} role="row" aria-rowindex={view.headerRows + view.rowsBefore + sub + 1} className="flex" style={rowStyle}>
        <div
          role="presentation"
          data-metadata-row-selector={`${record.rowIndex}:${sub}`}
          data-row-active={activeRow && sub === 0 ? "" : undefined}
          className={cn("sticky left-0 w-[18px] shrink-0 bg-background", sub === 0 ? "z-[6]" : "z-[5]", activeRow && sub === 0 && "bg-[color-mix(in_oklab,var(--primary)_18%,var(--background))]")}
        >
          {sub === 0 && (
            <button
              type="button"
              tabIndex={-1}
              disabled={record.pinned}
              aria-label={`Select metadata row ${record.rowIndex + 1}`}
              title={`Select metadata row ${record.rowIndex + 1}`}
              aria-pressed={railSelected}
              data-metadata-record-rail={`top:${record.rowIndex}`}
              data-record-rail-selected={railSelected ? "" : undefined}
              className={cn(
                "absolute inset-y-[3px] left-[4px] w-[10px] rounded-sm border border-border bg-muted outline-none hover:bg-primary/30 focus-visible:ring-2 focus-visible:ring-ring",
                railSelected && "border-primary bg-primary",
                record.pinned && "opacity-40",
              )}
              style={{ height: Math.max(18, geometry.bodyHeight - 6) }}
            />
          )}
        </div>
        {cells}
      </div>,
    );
  }
  return (
    <div
      ref={blockRef}
      data-index={index}
      data-metadata-record-row={record.rowIndex}
      data-active-row={activeRow ? "" : undefined}
      role="rowgroup"
      className="absolute left-0"
      style={{ top, width: contentWidth, height: geometry.blockHeight, contentVisibility: "auto", containIntrinsicSize: `${contentWidth}px ${geometry.blockHeight}px` }}
    >
      {!first && (
        <div
          data-metadata-record-separator=""
          data-metadata-record-separator-kind="level-1"
          aria-hidden
          className="pointer-events-none absolute inset-x-0 top-0 z-[7] h-0.5 bg-(--data-table-header-rule)"
        />
      )}
      {rows}
      <div aria-hidden style={{ height: RECORD_GAP }} />
    </div>
  );
}
