// Geometry of the metadata grid: record blocks and their visual rows, the two-level header, the gutters
// between column groups, and column widths (auto-size, reset, group resize).
import type { MetadataColumn, MetadataHeaderGroup, RecordRail } from "./grid-types";

export const VISUAL_ROW_HEIGHT = 24;
export const RECORD_GAP = 8;
export const SECOND_LEVEL_GAP = 4;
export const RAIL_WIDTH = 18;
export const GROUP_HEADER_HEIGHT = 24;
export const COLUMN_HEADER_HEIGHT = 30;
export const HIERARCHY_GUTTER = 16;
export const SIBLING_GUTTER = 7;
export const SCROLLBAR_SIZE = 12;
export const DEFAULT_MIN_WIDTH = 80;
export const RESET_WIDTH = 140;
export const AUTO_SIZE_CHAR_WIDTH = 8;
export const AUTO_SIZE_PADDING = 32;
export const AUTO_SIZE_MAX = 500;
export const RECORD_ESTIMATE = 32;
export const RECORD_OVERSCAN = 8;
export const NOTICE_LIFETIME_MS = 4500;

export interface RecordGeometry {
  /** Top of each visual row inside the block. */
  rowTops: number[];
  /** Sub-rows (above 0) where a second-level sub-record starts. */
  secondLevelStarts: Set<number>;
  bodyHeight: number;
  blockHeight: number;
}

export function recordGeometry(rowCount: number, rails: readonly RecordRail[]): RecordGeometry {
  const count = Math.max(1, rowCount);
  const secondLevelStarts = new Set<number>();
  for (const rail of rails) {
    if (rail.depth === 1 && rail.startSubRowIndex > 0 && rail.startSubRowIndex < count) secondLevelStarts.add(rail.startSubRowIndex);
  }
  const rowTops: number[] = [];
  let extra = 0;
  for (let i = 0; i < count; i += 1) {
    if (secondLevelStarts.has(i)) extra += SECOND_LEVEL_GAP;
    rowTops.push(VISUAL_ROW_HEIGHT * i + extra);
  }
  const bodyHeight = VISUAL_ROW_HEIGHT * count + SECOND_LEVEL_GAP * secondLevelStarts.size;
  return { rowTops, secondLevelStarts, bodyHeight, blockHeight: bodyHeight + RECORD_GAP };
}

/** Height of a cell spanning `span` visual rows from `start`: gaps of second-level starts inside count. */
export function spanHeight(geometry: RecordGeometry, start: number, span: number): number {
  let height = VISUAL_ROW_HEIGHT * span;
  for (let i = start + 1; i < start + span; i += 1) if (geometry.secondLevelStarts.has(i)) height += SECOND_LEVEL_GAP;
  return height;
}

/** Groups whose columns get a level-2 separator at a sub-row: the scope groups of depth-1 rails starting there. */
export function separatorGroupsAt(rails: readonly RecordRail[], subRowIndex: number): Set<string> {
  const groups = new Set<string>();
  for (const rail of rails) {
    if (rail.depth !== 1 || rail.startSubRowIndex !== subRowIndex || subRowIndex === 0) continue;
    for (const id of rail.scopeGroupIds ?? [rail.groupId]) groups.add(id);
  }
  return groups;
}

function isCollapsed(group: MetadataHeaderGroup): boolean {
  return group.collapsible === true && group.expanded === false;
}

function isShown(group: MetadataHeaderGroup): boolean {
  return group.collapsible === true ? group.expanded !== false : group.visible === true;
}

/** The header group a column shows: the innermost collapsed group, else the innermost shown one. */
export function shownHeaderGroup(column: MetadataColumn<never, never>): { group: MetadataHeaderGroup; depth: number } | null {
  const groups = column.headerGroups ?? [];
  for (let depth = groups.length - 1; depth >= 0; depth -= 1) if (isCollapsed(groups[depth])) return { group: groups[depth], depth };
  for (let depth = groups.length - 1; depth >= 0; depth -= 1) if (isShown(groups[depth])) return { group: groups[depth], depth };
  return null;
}

/** Boundary groups: shown groups with their depths, up to and including the first collapsed one. */
function boundaryGroups(column: MetadataColumn<never, never>): (string | null)[] {
  const ids: (string | null)[] = [];
  for (const group of column.headerGroups ?? []) {
    ids.push(isShown(group) || isCollapsed(group) ? group.id : null);
    if (isCollapsed(group)) break;
  }
  return ids;
}

export type Boundary = "none" | "hierarchy" | "sibling";

/** Each column's boundary with its left neighbour. */
export function columnBoundaries(columns: readonly MetadataColumn<never, never>[]): Boundary[] {
  const groups = columns.map(boundaryGroups);
  return columns.map((_, index) => {
    if (index === 0) return "none";
    const own = groups[index];
    const left = groups[index - 1];
    for (let depth = 0; depth < own.length; depth += 1) {
      if (own[depth] === null) continue;
      if (left[depth] === null || left[depth] === undefined) return "hierarchy";
      if (left[depth] !== own[depth]) return "sibling";
    }
    return "none";
  });
}

export function gutterWidth(boundary: Boundary): number {
  if (boundary === "hierarchy") return HIERARCHY_GUTTER;
  return boundary === "sibling" ? SIBLING_GUTTER : 0;
}

export interface GroupHeaderCell {
  /** Shown group of the run, or null for an empty cell. */
  group: MetadataHeaderGroup | null;
  depth: number;
  /** Whether the group's label shows here (the group's first run). */
  labelled: boolean;
  firstColumn: number;
  columnCount: number;
  pinned: boolean;
  expanded: boolean;
}

/** The group row: runs of adjacent columns with one pinned state and one shown group; null without any. */
export function groupHeaderRow(columns: readonly MetadataColumn<never, never>[]): GroupHeaderCell[] | null {
  const shown = columns.map(shownHeaderGroup);
  if (shown.every((entry) => entry === null)) return null;
  const cells: GroupHeaderCell[] = [];
  const labelled = new Set<string>();
  columns.forEach((column, index) => {
    const entry = shown[index];
    const pinned = column.pinned === "left";
    const last = cells[cells.length - 1];
    if (last && last.pinned === pinned && (last.group?.id ?? null) === (entry?.group.id ?? null)) {
      last.columnCount += 1;
      return;
    }
    const id = entry?.group.id ?? null;
    cells.push({
      group: entry?.group ?? null,
      depth: entry?.depth ?? 0,
      labelled: id !== null && !labelled.has(id),
      firstColumn: index,
      columnCount: 1,
      pinned,
      expanded: entry ? !isCollapsed(entry.group) : true,
    });
    if (id !== null) labelled.add(id);
  });
  return cells;
}

/** A header group's spoken name: at depth 2 or deeper, its label, " in " and its enclosing group's label. */
export function headerGroupName(groups: readonly MetadataHeaderGroup[], depth: number): string {
  const group = groups[depth];
  if (depth >= 2) return `${group.label} in ${groups[depth - 1].label}`;
  return group.label;
}

/** The group name of a column: its selected group's header, else its innermost header, else its label. */
export function columnGroupName(column: MetadataColumn<never, never>): string {
  const groups = column.headerGroups ?? [];
  const selected = groups.findIndex((group) => (group.selectGroupId ?? group.id) === column.groupId);
  if (selected >= 0) return headerGroupName(groups, selected);
  if (groups.length > 0) return groups[groups.length - 1].label;
  return column.label;
}

/** The text after "Add " for a column's group. */
export function columnCreateLabel(column: MetadataColumn<never, never>): string {
  const groups = column.headerGroups ?? [];
  const selected = groups.find((group) => (group.selectGroupId ?? group.id) === column.groupId);
  if (selected) return selected.createLabel ?? selected.label;
  if (groups.length > 0) return groups[groups.length - 1].label;
  return column.label;
}

export function minWidth(column: { minSize?: number }): number {
  return column.minSize ?? DEFAULT_MIN_WIDTH;
}

function longestLine(text: string): number {
  let longest = 0;
  for (const line of text.split(/\r\n|\r|\n/)) longest = Math.max(longest, [...line].length);
  return longest;
}

/** Width from the texts of a column (label, header labels, cells): at least the minimum, at most 500. */
export function autoSizeWidth(texts: Iterable<string>, minimum: number): number {
  let characters = 0;
  for (const text of texts) characters = Math.max(characters, longestLine(text));
  return Math.min(AUTO_SIZE_MAX, Math.max(minimum, Math.ceil(AUTO_SIZE_CHAR_WIDTH * characters + AUTO_SIZE_PADDING)));
}

export function resetWidth(minimum: number): number {
  return Math.max(RESET_WIDTH, minimum);
}

/**
 * New widths of columns resized together: the total T follows the pointer (and the body's scroll since
 * the drag began), never below the sum of the minimums; every column but the last keeps its share of
 * the start total S (start width x T / S, at least its minimum) and the last takes the rest of T, at
 * least its minimum.
 */
export function resizedWidths(startWidths: readonly number[], minimums: readonly number[], movement: number): number[] {
  const start = startWidths.reduce((sum, width) => sum + width, 0);
  const floor = minimums.reduce((sum, width) => sum + width, 0);
  const total = Math.max(floor, Math.round(start + movement));
  const widths = startWidths.slice(0, -1).map((width, i) => Math.max(minimums[i], Math.round(start > 0 ? (width * total) / start : total / startWidths.length)));
  const used = widths.reduce((sum, width) => sum + width, 0);
  widths.push(Math.max(minimums[startWidths.length - 1], total - used));
  return widths;
}
