// Stand-in records query hooks until the records query client lands: same names and result fields,
// answers unchecked. Replaced by the real client's hooks.
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { invokeBackend } from "../app/backend";
import { useLoadStatusStore } from "../app/load-status-store";

export interface RecordsQueryResult<T> {
  data: T | undefined;
  error: Error | null;
  status: "pending" | "success" | "error";
  fetchStatus: "fetching" | "idle";
  isLoading: boolean;
  isFetching: boolean;
  isError: boolean;
  isStale: boolean;
  dataUpdatedAt: number;
}

function useRecordsQuery<T>(command: string, args: Record<string, unknown> | null | undefined, enabled = true): RecordsQueryResult<T> {
  const revision = useLoadStatusStore((s) => s.dataRevision);
  const query = useQuery({
    queryKey: [command, args ?? null, revision],
    queryFn: ({ signal }) => invokeBackend(command, args ?? undefined, { signal }) as Promise<T>,
    enabled: enabled && args !== null && args !== undefined,
    placeholderData: keepPreviousData,
    retry: 0,
  });
  return {
    data: query.data,
    error: query.error,
    status: query.status,
    fetchStatus: query.fetchStatus === "fetching" ? "fetching" : "idle",
    isLoading: query.isLoading,
    isFetching: query.isFetching,
    isError: query.isError,
    isStale: query.isPlaceholderData,
    dataUpdatedAt: query.dataUpdatedAt,
  };
}

export interface DatasetTimeExtentAnswer {
  loaded: boolean;
  min_micros: number | null;
  max_micros: number | null;
}

export function useDatasetTimeExtent(options: { enabled?: boolean } = {}) {
  const revision = useLoadStatusStore((s) => s.dataRevision);
  return useQuery({
    queryKey: ["dataset_time_extent", null, revision],
    queryFn: ({ signal }) => invokeBackend("dataset_time_extent", undefined, { signal }) as Promise<DatasetTimeExtentAnswer>,
    enabled: options.enabled ?? true,
  });
}

export const useDensityHistogramQuery = <T>(args: Record<string, unknown> | null | undefined, options: { enabled?: boolean } = {}) =>
  useRecordsQuery<T>("density_histogram", args, options.enabled);
export const useReceiverDiagnosticsQuery = <T>(args: Record<string, unknown> | null | undefined, options: { enabled?: boolean } = {}) =>
  useRecordsQuery<T>("receiver_diagnostics", args, options.enabled);
export const useRankedSummaryQuery = <T>(args: Record<string, unknown> | null | undefined, options: { enabled?: boolean } = {}) =>
  useRecordsQuery<T>("ranked_summary", args, options.enabled);

export function recordViewportEvent(name: string, payload: Record<string, unknown>): void {
  void name;
  void payload;
}
export function recordFrontendEvent(event: { target: string; name: string; payload?: Record<string, unknown> | null }): void {
  void event;
}
