// Column widths of the Files table: cleaning stored widths and sizing columns to their content.
import type { FileRow } from "./file-rows";
import type { DisplayMode, FileColumn } from "./files-table-column-model";
import { FILE_COLUMN_BY_ID, columnHeaderLabel, fileCellText } from "./files-table-column-model";

export const GROUP_HEADER_HEIGHT = 24;
export const COLUMN_HEADER_HEIGHT = 40;
export const ROW_HEIGHT = 24;
export const ROW_OVERSCAN = 16;
export const SCROLLBAR_SIZE = 12;
const CELL_PADDING = 16;
const CELL_BORDER_ROOM = 6;
const RIGHT_ARROW_SLOT = 22;
const LEFT_ARROW_ROOM = 14;
const CHECKBOX_ROOM = 22;
const MEASURE_EXTRA = 24;
const FALLBACK_CHAR_WIDTH = 7.4;

export type MeasureText = (text: string) => number;

/** Only known columns, finite widths, whole pixels, never below the column's minimum. */
export function cleanColumnWidths(widths: Record<string, unknown>): Record<string, number> {
  const cleaned: Record<string, number> = {};
  for (const [id, width] of Object.entries(widths)) {
    const column = FILE_COLUMN_BY_ID.get(id);
    if (!column || typeof width !== "number" || !Number.isFinite(width)) continue;
    cleaned[id] = Math.max(column.minWidth, Math.round(width));
  }
  return cleaned;
}

export const columnWidth = (column: FileColumn, widths: Record<string, number>) => widths[column.id] ?? column.defaultWidth;

/** Widths of every column after a manual change: the stored ones, defaults for the rest. */
export function allColumnWidths(widths: Record<string, number>, columns: readonly FileColumn[]): Record<string, number> {
  return cleanColumnWidths(Object.fromEntries(columns.map((column) => [column.id, columnWidth(column, widths)])));
}

/**
 * The narrowest width in which a header label fits on two lines: the label split at the space that
 * makes the wider half narrowest; a one-word label is measured whole.
 */
export function twoLineLabelWidth(label: string, measure: MeasureText): number {
  const words = label.split(" ");
  if (words.length < 2) return measure(label);
  let best = Number.POSITIVE_INFINITY;
  for (let cut = 1; cut < words.length; cut += 1) {
    const first = measure(words.slice(0, cut).join(" "));
    const second = measure(words.slice(cut).join(" "));
    best = Math.min(best, Math.max(first, second));
  }
  return best;
}

/** The larger of the widest cell text and the header label on two lines, with the cell's room. */
export function autoColumnWidth(
  column: FileColumn, rows: readonly FileRow[], root: string | null, mode: DisplayMode, measure: MeasureText,
): number {
  const right = column.align === "right";
  let widest = 0;
  for (const row of rows) {
    const text = fileCellText(column.id, row, root, mode);
    if (text !== "") widest = Math.max(widest, measure(text));
  }
  const content = Math.max(
    column.minWidth,
    Math.ceil(widest + CELL_PADDING + CELL_BORDER_ROOM + (right ? RIGHT_ARROW_SLOT : 0)),
  );
  const headerText = twoLineLabelWidth(columnHeaderLabel(column, mode), measure);
  const header = Math.max(
    column.minWidth,
    Math.ceil(
      headerText + CELL_PADDING + CELL_BORDER_ROOM + (right ? RIGHT_ARROW_SLOT : LEFT_ARROW_ROOM) +
        (column.id === "included" ? CHECKBOX_ROOM : 0),
    ),
  );
  return Math.max(content, header);
}

// Widths already measured, per canvas font: a new view of mostly the same texts (a membership change
// answers all rows again) measures only the texts it has not seen. Dropped whole when it grows large.
const MEASURED_LIMIT = 200_000;
const measuredByFont = new Map<string, Map<string, number>>();
let measuredCount = 0;

let fontsWatched = false;

function measuredCache(font: string): Map<string, number> {
  // A web font that finishes loading changes every width measured before it.
  if (!fontsWatched && typeof document !== "undefined" && document.fonts) {
    fontsWatched = true;
    document.fonts.addEventListener("loadingdone", () => {
      measuredByFont.clear();
      measuredCount = 0;
    });
  }
  if (measuredCount > MEASURED_LIMIT) {
    measuredByFont.clear();
    measuredCount = 0;
  }
  let cache = measuredByFont.get(font);
  if (!cache) {
    cache = new Map();
    measuredByFont.set(font, cache);
  }
  return cache;
}

/** Measures in the table's font, at least medium weight; widths are kept per font across computations. */
export function createTextMeasure(font: { style: string; size: string; family: string; weight: string } | null): MeasureText {
  let context: CanvasRenderingContext2D | null = null;
  const weight = Math.max(500, Number.parseInt(font?.weight ?? "", 10) || 400);
  const fontText = `${font?.style || "normal"} ${weight} ${font?.size || "14px"} ${font?.family || "sans-serif"}`;
  if (typeof document !== "undefined") {
    context = document.createElement("canvas").getContext("2d");
    if (context) context.font = fontText;
  }
  const cache = measuredCache(context ? fontText : "");
  return (text) => {
    let width = cache.get(text);
    if (width === undefined) {
      width = context ? Math.ceil(context.measureText(text).width) + MEASURE_EXTRA : text.length * FALLBACK_CHAR_WIDTH;
      cache.set(text, width);
      measuredCount += 1;
    }
    return width;
  };
}

export function autoSizedWidths(
  columns: readonly FileColumn[], rows: readonly FileRow[], root: string | null, mode: DisplayMode, measure: MeasureText,
): Record<string, number> {
  return Object.fromEntries(columns.map((column) => [column.id, autoColumnWidth(column, rows, root, mode, measure)]));
}

export function sameWidths(a: Record<string, number>, b: Record<string, number>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => a[key] === b[key]);
}

/** Adjacent columns of one group share a group cell. */
export function groupSpans<T>(columns: readonly T[], groupOf: (column: T) => string): { group: string; columns: T[] }[] {
  const spans: { group: string; columns: T[] }[] = [];
  for (const column of columns) {
    const group = groupOf(column);
    const last = spans[spans.length - 1];
    if (last && last.group === group) last.columns.push(column);
    else spans.push({ group, columns: [column] });
  }
  return spans;
}
