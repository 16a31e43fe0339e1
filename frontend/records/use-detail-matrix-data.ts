// The detail matrix's data: rows, cells (heat map), events (receiver rows) and the detection window
// (points), each asked with debounced arguments and accepted only when it answers the current view.
import { useMemo } from "react";
import type { DetWindowRow, MatrixCell, MatrixEventRow } from "./detail-matrix-view-model";
import {
  DET_WINDOW_DEBOUNCE_MS, ROWS_CELLS_EVENTS_DEBOUNCE_MS, awaitingAnswer, cellsUsable, detWindowLoaded, detWindowRequest,
  isReceiverEventsPerspective, rangeAnswerLoaded,
} from "./detail-matrix-data";
import {
  useDetWindowQuery, useDetailMatrixQuery, useDetailMatrixRowsQuery, useEventMarkersQuery,
} from "./records-query-hooks";
import type {
  DetWindowArgs, DetailMatrixArgs, DetailMatrixRowsArgs, EventMarkersArgs, TransmitterScope,
} from "./records-query-schemas";
import type { EventLayerMode, Metric, Perspective } from "./records-view-store";
import { perspectiveNeedsMetadata } from "./records-view-store";
import type { QueryWindow } from "./timeline";
import { useDebouncedQueryArgs } from "./use-debounced-query-args";
import { useQueryWindow } from "./use-query-window";

export interface DetailMatrixDataInput {
  rangeStartMicros: number;
  rangeEndMicros: number;
  windowStartMicros: number;
  windowEndMicros: number;
  perspective: Perspective;
  metric: Metric;
  eventLayerMode: EventLayerMode;
  transmitterScope: TransmitterScope;
  binWidthMicros: number;
  binOriginMicros: number;
  points: boolean;
}

export interface DetailMatrixData {
  rows: readonly string[];
  cells: readonly MatrixCell[];
  eventRows: readonly MatrixEventRow[];
  detWindowRows: readonly DetWindowRow[];
  detWindow: { windowStartMicros: number; windowEndMicros: number; totalInWindow: number } | null;
  queryWindow: QueryWindow;
  rowDomainLoaded: boolean;
  rowsTruncated: boolean;
  matrixDataLoaded: boolean;
  cellsTruncated: boolean;
  eventDataLoaded: boolean;
  eventsCapped: boolean;
  detWindowDataLoaded: boolean;
  detectionsCapped: boolean;
  matrixUpdating: boolean;
  cellCount: number;
  eventCount: number;
  detectionCount: number;
  error: Error | null;
}

const NONE: readonly never[] = [];

export function useDetailMatrixData(input: DetailMatrixDataInput): DetailMatrixData {
  const { rangeStartMicros: start, rangeEndMicros: end, perspective, metric, transmitterScope, points } = input;
  const rangeOk = end > start;
  const queryWindow = useQueryWindow(start, end, 0.5, input.binWidthMicros);
  const withEvents = isReceiverEventsPerspective(perspective, input.eventLayerMode);

  const rowsArgs = useMemo<DetailMatrixRowsArgs | null>(
    () => (rangeOk ? { perspective, transmitter_scope: transmitterScope } : null),
    [rangeOk, perspective, transmitterScope],
  );
  const cellsArgs = useMemo<DetailMatrixArgs | null>(
    () =>
      rangeOk && !points
        ? {
            range_start_micros: queryWindow.startMicros,
            range_end_micros: queryWindow.endMicros,
            bucket_width_micros: input.binWidthMicros,
            bucket_origin_micros: input.binOriginMicros,
            perspective,
            metric,
            transmitter_scope: transmitterScope,
            include_received_detections: true,
            include_self_transmissions: true,
            include_cells: true,
            include_rows: false,
          }
        : null,
    [rangeOk, points, queryWindow, input.binWidthMicros, input.binOriginMicros, perspective, metric, transmitterScope],
  );
  const eventsArgs = useMemo<EventMarkersArgs | null>(
    () =>
      rangeOk && withEvents
        ? { range_start_micros: queryWindow.startMicros, range_end_micros: queryWindow.endMicros }
        : null,
    [rangeOk, withEvents, queryWindow],
  );
  const detRequest = useMemo(
    () => (points ? detWindowRequest(start, end, input.windowStartMicros, input.windowEndMicros) : null),
    [points, start, end, input.windowStartMicros, input.windowEndMicros],
  );
  const detArgs = useMemo<DetWindowArgs | null>(
    () =>
      detRequest
        ? {
            cursor_micros: detRequest.cursorMicros,
            window_micros: detRequest.windowMicros,
            include_received_detections: true,
            include_self_transmissions: true,
            transmitter_scope: transmitterScope,
            include_metadata: perspectiveNeedsMetadata(perspective),
          }
        : null,
    [detRequest, transmitterScope, perspective],
  );

  const rowsDebounced = useDebouncedQueryArgs(rowsArgs, ROWS_CELLS_EVENTS_DEBOUNCE_MS);
  const cellsDebounced = useDebouncedQueryArgs(cellsArgs, ROWS_CELLS_EVENTS_DEBOUNCE_MS);
  const eventsDebounced = useDebouncedQueryArgs(eventsArgs, ROWS_CELLS_EVENTS_DEBOUNCE_MS);
  const detDebounced = useDebouncedQueryArgs(detArgs, DET_WINDOW_DEBOUNCE_MS);

  const rowsQuery = useDetailMatrixRowsQuery(rowsDebounced.args, { enabled: rowsDebounced.args != null, settles: rowsDebounced.settles });
  const cellsQuery = useDetailMatrixQuery(cellsDebounced.args, { enabled: cellsDebounced.args != null, settles: cellsDebounced.settles });
  const eventsQuery = useEventMarkersQuery(eventsDebounced.args, { enabled: eventsDebounced.args != null, settles: eventsDebounced.settles });
  const detQuery = useDetWindowQuery(detDebounced.args, { enabled: detDebounced.args != null, settles: detDebounced.settles });
  const debouncing = rowsDebounced.pending || cellsDebounced.pending || eventsDebounced.pending || detDebounced.pending;

  return useMemo(() => {
    const rowsAnswer = rowsQuery.data;
    const rowDomainLoaded =
      !!rowsAnswer?.loaded && !rowsQuery.isStale && rowsAnswer.perspective === perspective && rowsArgs !== null;
    const rows = rowDomainLoaded ? rowsAnswer!.rows : NONE;

    const cellsAnswer = cellsQuery.data;
    const usableCells =
      !points &&
      cellsUsable(cellsAnswer, {
        perspective,
        metric,
        bucketWidthMicros: input.binWidthMicros,
        bucketOriginMicros: input.binOriginMicros,
      });
    const matrixDataLoaded = usableCells && rangeAnswerLoaded(cellsAnswer, !cellsQuery.isStale, queryWindow);

    const eventsAnswer = eventsQuery.data;
    const usableEvents = withEvents && !!eventsAnswer?.loaded;
    const eventDataLoaded = usableEvents && rangeAnswerLoaded(eventsAnswer, !eventsQuery.isStale, queryWindow);

    const detAnswer = detQuery.data;
    const detWindowDataLoaded = points && detWindowLoaded(detAnswer, !detQuery.isStale, detRequest);
    const detUsable = points && !!detAnswer?.loaded;

    // Updating from the change of the arguments until their answer (or failure) is in: the commit
    // between the debounce's end and the request's start counts too.
    const matrixUpdating =
      debouncing ||
      awaitingAnswer(rowsDebounced.args, rowsQuery) ||
      (points ? awaitingAnswer(detDebounced.args, detQuery) : awaitingAnswer(cellsDebounced.args, cellsQuery));
    const error =
      rowsQuery.error ??
      (points ? detQuery.error : cellsQuery.error) ??
      (withEvents ? eventsQuery.error : null) ??
      null;
    const cells = usableCells ? cellsAnswer!.cells : NONE;
    const eventRows = usableEvents ? eventsAnswer!.rows : NONE;
    const detWindowRows = detUsable ? (detAnswer!.rows as readonly DetWindowRow[]) : NONE;
    return {
      rows,
      cells,
      eventRows,
      detWindowRows,
      detWindow: detUsable
        ? {
            windowStartMicros: detAnswer!.window_start_micros,
            windowEndMicros: detAnswer!.window_end_micros,
            totalInWindow: detAnswer!.total_in_window,
          }
        : null,
      queryWindow,
      rowDomainLoaded,
      rowsTruncated: rowDomainLoaded && rowsAnswer!.rows_truncated,
      matrixDataLoaded,
      cellsTruncated: usableCells && cellsAnswer!.cells_truncated,
      eventDataLoaded,
      eventsCapped: usableEvents && eventsAnswer!.capped,
      detWindowDataLoaded,
      detectionsCapped: detWindowDataLoaded && detAnswer!.capped,
      matrixUpdating,
      cellCount: cells.length,
      eventCount: eventRows.length,
      detectionCount: detWindowRows.length,
      error,
    };
  }, [
    rowsQuery, cellsQuery, eventsQuery, detQuery, perspective, metric, points, withEvents, queryWindow, detRequest,
    input.binWidthMicros, input.binOriginMicros, rowsArgs, debouncing, rowsDebounced.args, cellsDebounced.args,
    detDebounced.args,
  ]);
}
