// Which answers the detail matrix asks for and which it may draw: an answer is drawn only when it
// echoes the current perspective, metric and bin grid, so a late or foreign answer never shows.
import type { Perspective } from "./records-view-store";
import type { QueryResult } from "./serialized-query";
import { defaultWindow } from "./timeline";

export const ROWS_CELLS_EVENTS_DEBOUNCE_MS = 50;
export const DET_WINDOW_DEBOUNCE_MS = 125;
export const BIN_DETAIL_DEBOUNCE_MS = 75;
export const MIN_DETECTION_WINDOW_MICROS = 1_000_000;

export interface CellsAnswerHead {
  loaded: boolean;
  perspective: string;
  metric: string;
  bucket_width_micros: number;
  bucket_origin_micros: number;
  range_start_micros: number;
  range_end_micros: number;
}

export interface CellsExpectation {
  perspective: Perspective;
  metric: string;
  bucketWidthMicros: number;
  bucketOriginMicros: number;
}

/** Cells may be drawn: same perspective, metric and width, and an origin a whole number of widths away. */
export function cellsUsable(answer: CellsAnswerHead | undefined, expected: CellsExpectation): boolean {
  if (!answer?.loaded) return false;
  if (answer.perspective !== expected.perspective || answer.metric !== expected.metric) return false;
  if (answer.bucket_width_micros !== expected.bucketWidthMicros) return false;
  const width = expected.bucketWidthMicros;
  const offset = answer.bucket_origin_micros - expected.bucketOriginMicros;
  return width > 0 ? Number.isInteger(offset / width) : offset === 0;
}

/** A range answer counts as loaded when it is current and answers exactly the query window. */
export function rangeAnswerLoaded(
  answer: { loaded: boolean; range_start_micros: number; range_end_micros: number } | undefined,
  current: boolean,
  window: { startMicros: number; endMicros: number },
): boolean {
  return (
    !!answer?.loaded &&
    current &&
    answer.range_start_micros === window.startMicros &&
    answer.range_end_micros === window.endMicros
  );
}

export interface DetWindowRequest {
  cursorMicros: number;
  windowMicros: number;
}

/**
 * The detection window asked in points mode: the cursor window cut to the range, or the range's
 * default window when less than a second of it is left. Null for a range under a second.
 */
export function detWindowRequest(
  rangeStart: number,
  rangeEnd: number,
  windowStart: number,
  windowEnd: number,
): DetWindowRequest | null {
  if (![rangeStart, rangeEnd].every(Number.isFinite) || rangeEnd - rangeStart < MIN_DETECTION_WINDOW_MICROS) return null;
  let start = Math.max(rangeStart, windowStart);
  let end = Math.min(rangeEnd, windowEnd);
  if (!Number.isFinite(start) || !Number.isFinite(end) || end - start < MIN_DETECTION_WINDOW_MICROS) {
    ({ startMicros: start, endMicros: end } = defaultWindow(rangeStart, rangeEnd));
  }
  return { cursorMicros: Math.floor((start + end) / 2), windowMicros: end - start };
}

export function detWindowLoaded(
  answer: { loaded: boolean; cursor_micros: number; window_start_micros: number; window_end_micros: number } | undefined,
  current: boolean,
  request: DetWindowRequest | null,
): boolean {
  if (!answer?.loaded || !current || !request || answer.cursor_micros !== request.cursorMicros) return false;
  const start = request.cursorMicros - Math.floor(request.windowMicros / 2);
  return answer.window_start_micros === start && answer.window_end_micros === start + request.windowMicros;
}

export const isReceiverEventsPerspective = (perspective: Perspective, eventLayerMode: string) =>
  perspective === "receiver_serial" && eventLayerMode !== "off";

/**
 * A query given arguments is awaited while it fetches and while it holds no answer for them and no
 * failure: the query starts its request in an effect after the commit that gave it the arguments.
 */
export function awaitingAnswer(
  args: unknown,
  query: Pick<QueryResult<unknown>, "isFetching" | "error" | "data" | "isStale">,
): boolean {
  if (query.isFetching) return true;
  if (args === null || args === undefined || query.error) return false;
  return query.data === undefined || query.isStale;
}
