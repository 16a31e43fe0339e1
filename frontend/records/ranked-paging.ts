// Paging of the ranked detections table: pages of 1,000 rows, restarted at offset 0 whenever the range,
// the rank mode, the scope or the Dataset changes. A page is appended only when its offset equals the
// number of rows held, so an answer delivered twice (or a late page of an earlier key) is never appended.
import type { Perspective } from "./records-view-store";
import { isReceiverPerspective } from "./records-view-store";

export const RANKED_PAGE_SIZE = 1000;
export const RANKED_ROW_HEIGHT = 20;
export const RANKED_OVERSCAN = 12;
export const RANKED_LOAD_MORE_WITHIN = 8;

export type RankMode = "transmitter_id" | "receiver_serial";

export interface RankedRow {
  id: string;
  count: number;
  receiver_builtin: boolean;
}

export function rankModeFor(perspective: Perspective): RankMode {
  return isReceiverPerspective(perspective) ? "transmitter_id" : "receiver_serial";
}

export interface RankedKeyParts {
  rangeStartMicros: number;
  rangeEndMicros: number;
  rankMode: RankMode;
  transmitterScope: unknown;
  dataRevision: number;
}

export const rankedKey = (parts: RankedKeyParts) =>
  JSON.stringify({
    rangeStartMicros: parts.rangeStartMicros,
    rangeEndMicros: parts.rangeEndMicros,
    rankMode: parts.rankMode,
    transmitterScope: parts.transmitterScope,
    dataRevision: parts.dataRevision,
  });

export interface RankedPaging {
  offset: { key: string; value: number } | null;
  rows: { key: string; rows: RankedRow[]; rowCount: number } | null;
}

export const EMPTY_PAGING: RankedPaging = { offset: null, rows: null };

/** The offset in use: the stored one when it belongs to the current key, else 0. */
export const offsetFor = (paging: RankedPaging, key: string) => (paging.offset?.key === key ? paging.offset.value : 0);

/** Takes in a non-stale answer for the debounced arguments of `key` at `offset`. */
export function acceptRankedPage(
  paging: RankedPaging,
  key: string,
  offset: number,
  answer: { rows: RankedRow[]; row_count: number },
): RankedPaging {
  const held = paging.rows;
  if (offset === 0 || !held || held.key !== key) {
    return { ...paging, rows: { key, rows: answer.rows, rowCount: answer.row_count } };
  }
  if (offset !== held.rows.length) return paging;
  return { ...paging, rows: { key, rows: [...held.rows, ...answer.rows], rowCount: answer.row_count } };
}

/** The rows shown for the current debounced arguments' key, and whether more exist. */
export function shownRanked(paging: RankedPaging, debouncedKey: string | null) {
  const held = paging.rows;
  const rows = held && held.key === debouncedKey ? held.rows : [];
  const rowCount = held && held.key === debouncedKey ? held.rowCount : 0;
  return { rows, rowCount, hasMore: rows.length < rowCount };
}

/** Asks for the next page at the number of rows shown, unless a request runs or nothing more exists. */
export function loadMore(paging: RankedPaging, key: string, shown: number, hasMore: boolean, fetching: boolean): RankedPaging {
  if (fetching || !hasMore || offsetFor(paging, key) === shown) return paging;
  return { ...paging, offset: { key, value: shown } };
}

/**
 * Whether the last rendered row (a 0-based index) is within 8 rows of the end: with 1,000 rows shown,
 * the 992nd row (index 991) is the first that asks for more.
 */
export const nearEnd = (lastRenderedIndex: number, shown: number) => lastRenderedIndex + 1 >= shown - RANKED_LOAD_MORE_WITHIN;

export function rankedStatusLine(state: { isError: boolean; isFetching: boolean }, shown: number): string | null {
  if (state.isError) return "Dataset query failed";
  if (shown > 0) return null;
  return state.isFetching ? "Updating…" : "No detections in this range";
}

export function rankedFooter(state: { isError: boolean; isFetching: boolean }, shown: number, rowCount: number): string {
  if (state.isError) return "—";
  if (shown === 0) return state.isFetching ? "Loading…" : "—";
  return `${shown.toLocaleString()} of ${rowCount.toLocaleString()}`;
}
