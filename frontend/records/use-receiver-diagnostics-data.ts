// The diagnostics chart's data: the query window of the visible range (debounced 50 ms), the
// receiver_diagnostics request, and which answer may be drawn (see acceptDiagnosticsAnswer).
import { useEffect, useMemo } from "react";
import { acceptDiagnosticsAnswer } from "./diagnostics-model";
import { queryWindowPayload, recordViewportEvent } from "./records-instrumentation";
import { useReceiverDiagnosticsQuery } from "./records-query-hooks";
import type { Range } from "./timeline";
import { SETTLE_ORDER } from "./query-args-debounce";
import { useDebouncedQueryArgs } from "./use-debounced-query-args";
import { useQueryWindow } from "./use-query-window";

export interface ReceiverDiagnosticsDataInput {
  visibleRange: Range;
  enabled: boolean;
  serial: string | null;
  showLeftRange: boolean;
  showRightRange: boolean;
}

export function useReceiverDiagnosticsData({ visibleRange, enabled, serial, showLeftRange, showRightRange }: ReceiverDiagnosticsDataInput) {
  const window = useQueryWindow(visibleRange.startMicros, visibleRange.endMicros);
  const immediate = useMemo(() => {
    if (!enabled || !(visibleRange.endMicros > visibleRange.startMicros)) return null;
    return {
      range_start_micros: window.startMicros,
      range_end_micros: window.endMicros,
      ...(serial !== null ? { serial } : {}),
      include_aggregate: showLeftRange || showRightRange,
    };
  }, [enabled, visibleRange.startMicros, visibleRange.endMicros, window.startMicros, window.endMicros, serial, showLeftRange, showRightRange]);
  const debounced = useDebouncedQueryArgs(immediate, 50, SETTLE_ORDER.diagnostics);
  const args = debounced.args ?? null;
  const query = useReceiverDiagnosticsQuery(args, { enabled: args !== null, settles: debounced.settles });

  useEffect(() => {
    if (!args) return;
    recordViewportEvent(
      "query_window",
      queryWindowPayload("diagnostics", visibleRange.startMicros, visibleRange.endMicros,
        { startMicros: args.range_start_micros, endMicros: args.range_end_micros }, { selected_serial: serial }),
    );
    // Sent when the query window or the receiver changes, not on every pan inside the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [args?.range_start_micros, args?.range_end_micros, serial]);

  const accepted = useMemo(
    () =>
      acceptDiagnosticsAnswer(
        { data: query.data, isStale: query.isStale },
        args ? { rangeStartMicros: args.range_start_micros, rangeEndMicros: args.range_end_micros, serial } : null,
      ),
    [query.data, query.isStale, args, serial],
  );
  return {
    queryWindow: window,
    args,
    ...accepted,
    isLoading: query.isLoading,
    isFetching: query.isFetching,
    isError: query.isError,
    error: query.error,
  };
}

export type ReceiverDiagnosticsData = ReturnType<typeof useReceiverDiagnosticsData>;
