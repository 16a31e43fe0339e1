// The query hooks of the Records views. Each caches answers under [command, arguments, data revision]
// in the page's query cache, keeps one request in flight per view (the newest arguments win), shares
// identical calls between views and never runs two calls of one family at once.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { startTransition, useEffect, useMemo, useState } from "react";
import { RECORDS_CANCEL_SCOPES, RECORDS_QUERY_COMMANDS, invokeBackend, isBrowserMode } from "../shared/backend";
import type { InvokeOptions } from "../shared/backend";
import { useLoadStatusStore } from "../shared/load-status-store";
import {
  fetchBinDetail, fetchDatasetTimeExtent, fetchDensityHistogram, fetchDetWindow, fetchDetailMatrix,
  fetchDetailMatrixRows, fetchEventMarkers, fetchRankedSummary, fetchReceiverDiagnostics, fetchRecordsMap,
  requireQueryArgs,
} from "./records-query-api";
import type { RecordsFetch } from "./records-query-api";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import type {
  BinDetail, BinDetailArgs, DensityHistogram, DensityHistogramArgs, DetWindow, DetWindowArgs, DetailMatrix,
  DetailMatrixArgs, DetailMatrixRows, DetailMatrixRowsArgs, EventMarkers, EventMarkersArgs, RankedSummary,
  RankedSummaryArgs, ReceiverDiagnosticsArgs, RecordsMap, RecordsMapArgs,
} from "./records-query-schemas";
import { nowMs, recordQueryLifecycle } from "./records-instrumentation";
import type { SettledArgsSource } from "./query-args-debounce";
import { createSerializedQuery, queryResultOf, requestKeyFor } from "./serialized-query";
import { previewActivity } from "./records-tab-model";
import type { QueryKey, QueryResult, SerializedQueryCallbacks } from "./serialized-query";

export interface RecordsQueryOptions {
  enabled?: boolean;
}

/** Options of the hooks a view gives debounced arguments. */
export interface DebouncedQueryOptions<A> extends RecordsQueryOptions {
  /**
   * The debounce the arguments come from: a request is sent as soon as they settle, from the timer's
   * own task, instead of after the render that shows them.
   */
  settles?: SettledArgsSource<A | null | undefined>;
}

export interface SerializedInvokeQueryOptions<A, T> extends DebouncedQueryOptions<A>, SerializedQueryCallbacks<A, T> {
  staleTime?: number;
  cancelCmd?: string;
  cancelArgs?: Record<string, unknown>;
}

const invokeCancel = (command: string, args: Record<string, unknown>) => invokeBackend(command, args);

export function useSerializedInvokeQuery<A, T>(
  command: string,
  args: A | null | undefined,
  fetch: (args: A | null | undefined, options: InvokeOptions) => Promise<T>,
  options: SerializedInvokeQueryOptions<A, T> = {},
): QueryResult<T> {
  const queryClient = useQueryClient();
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  const enabled = options.enabled ?? true;
  const { cancelCmd, cancelArgs, staleTime, settles, onRequest, onSuccess, onError } = options;

  const queryKey = useMemo<QueryKey>(() => [command, args ?? null, dataRevision], [command, args, dataRevision]);
  const requestKey = useMemo(() => requestKeyFor(queryKey, enabled), [queryKey, enabled]);

  const query = useMemo(
    () =>
      createSerializedQuery<A, T>({
        command,
        fetch,
        queryClient,
        cancelCmd,
        cancelArgs,
        browserMode: isBrowserMode,
        invokeCancel,
      }),
    [command, fetch, queryClient, cancelCmd, cancelArgs],
  );
  useEffect(() => query.mount(), [query]);
  useEffect(() => {
    query.sync({ args, queryKey, requestKey, staleTime, onRequest, onSuccess, onError });
    // The callbacks are taken with each request; a new callback alone does not ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, args, queryKey, requestKey, staleTime]);
  useEffect(() => settles?.onSettle((settled) => query.settle(settled)), [query, settles]);
  const state = useSourceState(query);
  return useMemo(() => queryResultOf(state, requestKey), [state, requestKey]);
}

/**
 * A source's state. While a brush preview is shown each change renders as a transition: an answer
 * re-renders the views that show it in slices between the drag's frames, not in one task that holds a
 * frame back. Otherwise it renders at once.
 */
function useSourceState<S>(source: { subscribe: (listener: () => void) => () => void; getState: () => S }): S {
  const [held, setHeld] = useState(() => ({ source, state: source.getState() }));
  useEffect(() => {
    const update = () =>
      setHeld((current) => {
        const state = source.getState();
        return current.source === source && current.state === state ? current : { source, state };
      });
    const take = () => (previewActivity.active() ? startTransition(update) : update());
    const unsubscribe = source.subscribe(take);
    // What changed between the render and the subscription.
    take();
    return unsubscribe;
  }, [source]);
  return held.source === source ? held.state : source.getState();
}

function serializedHook<A, T>(
  command: string,
  fetch: RecordsFetch<A, T>,
  cancelArgs: Record<string, unknown>,
) {
  const wrapped = requireQueryArgs(command, fetch);
  return (args: A | null | undefined, options: SerializedInvokeQueryOptions<A, T> = {}): QueryResult<T> =>
    useSerializedInvokeQuery<A, T>(command, args, wrapped, {
      ...options,
      cancelCmd: RECORDS_QUERY_COMMANDS.recordsQueryCancel,
      cancelArgs,
    });
}

const C = RECORDS_QUERY_COMMANDS;
const S = RECORDS_CANCEL_SCOPES;

export const useDensityHistogramQuery = serializedHook<DensityHistogramArgs, DensityHistogram>(
  C.densityHistogram, fetchDensityHistogram, S.densityHistogram,
);
export const useDetWindowQuery = serializedHook<DetWindowArgs, DetWindow>(C.detWindow, fetchDetWindow, S.detWindow);
export const useEventMarkersQuery = serializedHook<EventMarkersArgs, EventMarkers>(
  C.eventMarkers, fetchEventMarkers, S.eventMarkers,
);
export const useReceiverDiagnosticsQuery = serializedHook<ReceiverDiagnosticsArgs, DiagnosticsAnswer>(
  C.receiverDiagnostics, fetchReceiverDiagnostics, S.receiverDiagnostics,
);
export const useDetailMatrixQuery = serializedHook<DetailMatrixArgs, DetailMatrix>(
  C.detailMatrix, fetchDetailMatrix, S.detailMatrix,
);
export const useDetailMatrixRowsQuery = serializedHook<DetailMatrixRowsArgs, DetailMatrixRows>(
  C.detailMatrixRows, fetchDetailMatrixRows, S.detailMatrixRows,
);
export const useRankedSummaryQuery = serializedHook<RankedSummaryArgs, RankedSummary>(
  C.rankedSummary, fetchRankedSummary, S.rankedSummary,
);
export const useBinDetailQuery = serializedHook<BinDetailArgs, BinDetail>(C.binDetail, fetchBinDetail, S.binDetail);
export const useRecordsMapQuery = serializedHook<RecordsMapArgs, RecordsMap>(
  C.recordsMap, fetchRecordsMap, S.recordsMap,
);

/** The query function of the time extent, reporting its lifecycle. */
export async function timeExtentQueryFn(signal: AbortSignal | undefined, dataRevision: number) {
  const command = C.datasetTimeExtent;
  const startedAt = nowMs();
  recordQueryLifecycle(command, "start", dataRevision, null);
  try {
    const answer = await fetchDatasetTimeExtent({ signal });
    recordQueryLifecycle(command, "success", dataRevision, null, { duration_ms: nowMs() - startedAt });
    return answer;
  } catch (error) {
    recordQueryLifecycle(command, "error", dataRevision, null, {
      duration_ms: nowMs() - startedAt,
      aborted: signal?.aborted ?? false,
      message: error instanceof Error ? error.message : String(error),
    });
    throw error;
  }
}

/** The Dataset's first and last detection time; the query cache's own query, asked again per revision. */
export function useDatasetTimeExtent(options: RecordsQueryOptions = {}) {
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  return useQuery({
    queryKey: [C.datasetTimeExtent, null, dataRevision],
    queryFn: ({ signal }) => timeExtentQueryFn(signal, dataRevision),
    enabled: options.enabled ?? true,
  });
}
