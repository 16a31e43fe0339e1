// What the detail matrix reports about itself: its query window, view-model builds, loading state,
// pointer pans, and batches of render and body-draw times with the context of its latest render.
import { useEffect, useLayoutEffect, useMemo, useRef } from "react";
import type { DetailMatrixViewModel } from "./detail-matrix-view-model";
import type { InstrumentationPayload, MatrixDrawStats } from "./records-instrumentation";
import {
  createMatrixDrawBatch, createTimingBatch, MATRIX_SURFACE, nowMs, queryWindowPayload, recordViewportEvent,
} from "./records-instrumentation";
import type { DetailMatrixData } from "./use-detail-matrix-data";

interface Input {
  data: DetailMatrixData;
  points: boolean;
  perspective: string;
  metric: string;
  viewModel: DetailMatrixViewModel;
  binWidthMicros: number;
  rangeStartMicros: number;
  rangeEndMicros: number;
  domainStartMicros: number;
  domainEndMicros: number;
  displayRowCount: number;
}

const SURFACE = MATRIX_SURFACE;

function renderContext(input: Input): InstrumentationPayload {
  const { data } = input;
  return {
    display_row_count: input.displayRowCount,
    visible_cell_count: data.cellCount,
    event_count: data.eventCount,
    detection_count: data.detectionCount,
    matrix_updating: data.matrixUpdating,
    row_domain_loaded: data.rowDomainLoaded,
    matrix_data_loaded: data.matrixDataLoaded,
    event_data_loaded: data.eventDataLoaded,
    det_window_data_loaded: data.detWindowDataLoaded,
    range_start_micros: input.rangeStartMicros,
    range_end_micros: input.rangeEndMicros,
    domain_start_micros: input.domainStartMicros,
    domain_end_micros: input.domainEndMicros,
    bin_width_micros: input.binWidthMicros,
    scatter_mode: input.points,
  };
}

export function useMatrixInstrumentation(input: Input) {
  const latest = useRef(input);
  latest.current = input;
  const renderStarted = nowMs();

  const batches = useMemo(
    () => ({
      draws: createMatrixDrawBatch((payload) =>
        recordViewportEvent("matrix_draw", { surface: SURFACE, ...payload, ...renderContext(latest.current) }),
      ),
      renders: createTimingBatch((summary) =>
        recordViewportEvent("render_commit", { surface: SURFACE, ...summary, ...renderContext(latest.current) }),
      ),
    }),
    [],
  );
  useEffect(
    () => () => {
      batches.draws.flush();
      batches.renders.flush();
    },
    [batches],
  );
  useLayoutEffect(() => {
    batches.renders.add(nowMs() - renderStarted);
  });

  const { data, points, perspective, metric, binWidthMicros, rangeStartMicros, rangeEndMicros } = input;
  const { queryWindow } = data;
  useEffect(() => {
    recordViewportEvent(
      "query_window",
      queryWindowPayload(SURFACE, rangeStartMicros, rangeEndMicros, queryWindow, {
        bin_width_micros: binWidthMicros,
        scatter_mode: points,
        perspective,
        metric,
      }),
    );
    // Sent when the window, the bin width, the mode, the perspective or the metric change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queryWindow, binWidthMicros, points, perspective, metric]);

  const built = useRef<DetailMatrixViewModel | null>(null);
  const buildStarted = useRef(0);
  if (built.current !== input.viewModel) buildStarted.current = nowMs();
  useEffect(() => {
    const { viewModel } = input;
    if (built.current === viewModel) return;
    built.current = viewModel;
    const s = latest.current;
    recordViewportEvent("view_model_build", {
      duration_ms: nowMs() - buildStarted.current,
      surface: SURFACE,
      scatter_mode: s.points,
      perspective: s.perspective,
      input_row_count: s.data.rows.length,
      input_cell_count: s.data.cells.length,
      input_event_row_count: s.data.eventRows.length,
      input_detection_row_count: s.data.detWindowRows.length,
      display_row_count: viewModel.displayRows.length,
      grouped_cell_row_count: viewModel.cellsByRow.size,
      grouped_event_row_count: viewModel.eventsByRow.size,
      grouped_detection_row_count: viewModel.detectionsByRow.size,
      detection_group_cache_hit: viewModel.detectionGroupsFromCache,
      detection_group_cache_keyed: s.points && s.data.detWindow !== null,
      query_start_micros: s.data.queryWindow.startMicros,
      query_end_micros: s.data.queryWindow.endMicros,
      query_span_micros: s.data.queryWindow.endMicros - s.data.queryWindow.startMicros,
      bin_width_micros: s.binWidthMicros,
      range_start_micros: s.rangeStartMicros,
      range_end_micros: s.rangeEndMicros,
      range_span_micros: s.rangeEndMicros - s.rangeStartMicros,
    });
  });

  const loadingKey = [
    data.matrixUpdating,
    data.rowDomainLoaded,
    data.matrixDataLoaded,
    data.eventDataLoaded,
    data.detWindowDataLoaded,
  ].join();
  useEffect(() => {
    const s = latest.current;
    recordViewportEvent("updating_indicator", {
      surface: SURFACE,
      source: "matrix_overlay",
      visible: s.data.matrixUpdating,
      matrix_updating: s.data.matrixUpdating,
      row_domain_loaded: s.data.rowDomainLoaded,
      matrix_data_loaded: s.data.matrixDataLoaded,
      event_data_loaded: s.data.eventDataLoaded,
      det_window_data_loaded: s.data.detWindowDataLoaded,
      scatter_mode: s.points,
      visible_cell_count: s.data.cellCount,
      detection_count: s.data.detectionCount,
      event_count: s.data.eventCount,
    });
  }, [loadingKey]);

  return useMemo(
    () => ({
      onDrawStats: (stats: MatrixDrawStats | { renderer: string; total_ms: number }) =>
        batches.draws.add(stats as MatrixDrawStats),
      onPointerPan: (delta: number, durationMs: number, microsPerPixel: number) => {
        const s = latest.current;
        recordViewportEvent("pan_session", {
          surface: SURFACE,
          input: "pointer",
          duration_ms: durationMs,
          commit_count: 1,
          total_abs_delta_micros: Math.abs(delta),
          max_abs_delta_micros: Math.abs(delta),
          last_delta_micros: delta,
          domain_start_micros: s.domainStartMicros,
          domain_end_micros: s.domainEndMicros,
          domain_span_micros: s.domainEndMicros - s.domainStartMicros,
          bin_width_micros: s.binWidthMicros,
          micros_per_pixel: microsPerPixel,
        });
      },
    }),
    [batches],
  );
}
