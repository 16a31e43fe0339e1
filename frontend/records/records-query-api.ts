// The fetch function of each records query command: invoke the command, check the answer against its
// shape, return it. Nothing reaches a view unchecked.
import type * as z from "zod/mini";
import { RECORDS_QUERY_COMMANDS, invokeBackend } from "../shared/backend";
import type { InvokeArgs, InvokeOptions } from "../shared/backend";
import { validateBackendResponse } from "../shared/validation";
import {
  BinDetailSchema, DatasetTimeExtentSchema, DensityHistogramSchema, DetWindowSchema, DetailMatrixRowsSchema,
  DetailMatrixSchema, EventMarkersSchema, RankedSummarySchema,
} from "./records-query-schemas";
import type {
  BinDetailArgs, DensityHistogramArgs, DetWindowArgs, DetailMatrixArgs, DetailMatrixRowsArgs, EventMarkersArgs,
  RankedSummaryArgs, ReceiverDiagnosticsArgs, RecordsMap, RecordsMapArgs,
} from "./records-query-schemas";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import { readReceiverDiagnostics } from "./diagnostics-answer";
import { detailMatrixCalls, diagnosticsCalls } from "./diagnostics-answer-reader";
import { validateRecordsMap } from "./records-map-answer";
import { CheckedAnswer } from "./checked-answers";

export type RecordsFetch<A, T> = (args: A, options?: InvokeOptions) => Promise<T>;

type Invoke = (command: string, args?: InvokeArgs, options?: InvokeOptions) => Promise<unknown>;

function checkedFetcher<A extends object, T>(
  command: string,
  check: (command: string, answer: unknown) => T | Promise<T>,
  invoke: Invoke,
  worker?: Pick<InvokeOptions, "send" | "readText">,
) {
  return async (args: A, options: InvokeOptions = {}): Promise<T> =>
    check(command, await invoke(command, args as InvokeArgs, worker ? { ...options, ...worker } : options));
}

const checkedBy = <S extends z.ZodMiniType>(schema: S) => (command: string, answer: unknown) => validateBackendResponse(command, schema, answer);

function fetcher<A extends object, S extends z.ZodMiniType>(command: string, schema: S, invoke: Invoke) {
  return checkedFetcher<A, z.infer<S>>(command, checkedBy(schema), invoke);
}

/**
 * A call a worker takes where the page can (`send` in browser mode, `readText` in the window): the
 * worker's answer was read and checked there and is taken as it stands; an answer the page received
 * itself is checked here by `check`.
 */
function workerFetcher<A extends object, T>(
  command: string,
  check: (command: string, answer: unknown) => T,
  invoke: Invoke,
  worker: Pick<InvokeOptions, "send" | "readText">,
) {
  return checkedFetcher<A, T>(command, (name, answer) => (answer instanceof CheckedAnswer ? (answer.value as T) : check(name, answer)), invoke, worker);
}

/** The fetch functions, calling the back end through `invoke` (the page's `invokeBackend` by default). */
export function createRecordsFetchers(invoke: Invoke = invokeBackend) {
  const C = RECORDS_QUERY_COMMANDS;
  return {
    fetchDatasetTimeExtent: async (options: InvokeOptions = {}) =>
      validateBackendResponse(C.datasetTimeExtent, DatasetTimeExtentSchema, await invoke(C.datasetTimeExtent, undefined, options)),
    fetchDensityHistogram: fetcher<DensityHistogramArgs, typeof DensityHistogramSchema>(C.densityHistogram, DensityHistogramSchema, invoke),
    fetchDetWindow: fetcher<DetWindowArgs, typeof DetWindowSchema>(C.detWindow, DetWindowSchema, invoke),
    // The detail matrix's calls and the diagnostics (whose worker reads the answer into columns).
    fetchEventMarkers: workerFetcher<EventMarkersArgs, z.infer<typeof EventMarkersSchema>>(C.eventMarkers, checkedBy(EventMarkersSchema), invoke, { send: detailMatrixCalls.send }),
    fetchReceiverDiagnostics: workerFetcher<ReceiverDiagnosticsArgs, DiagnosticsAnswer>(C.receiverDiagnostics, readReceiverDiagnostics, invoke, diagnosticsCalls),
    fetchDetailMatrix: workerFetcher<DetailMatrixArgs, z.infer<typeof DetailMatrixSchema>>(C.detailMatrix, checkedBy(DetailMatrixSchema), invoke, { send: detailMatrixCalls.send }),
    fetchDetailMatrixRows: fetcher<DetailMatrixRowsArgs, typeof DetailMatrixRowsSchema>(
      C.detailMatrixRows, DetailMatrixRowsSchema, invoke,
    ),
    fetchRankedSummary: fetcher<RankedSummaryArgs, typeof RankedSummarySchema>(C.rankedSummary, RankedSummarySchema, invoke),
    fetchBinDetail: fetcher<BinDetailArgs, typeof BinDetailSchema>(C.binDetail, BinDetailSchema, invoke),
    fetchRecordsMap: checkedFetcher<RecordsMapArgs, RecordsMap>(C.recordsMap, validateRecordsMap, invoke),
  };
}

export const {
  fetchDatasetTimeExtent, fetchDensityHistogram, fetchDetWindow, fetchEventMarkers, fetchReceiverDiagnostics,
  fetchDetailMatrix, fetchDetailMatrixRows, fetchRankedSummary, fetchBinDetail, fetchRecordsMap,
} = createRecordsFetchers((command, args, options) => invokeBackend(command, args, options));

/** A fetch function for the hooks: absent arguments fail with "<command> requires query arguments". */
export function requireQueryArgs<A, T>(
  command: string,
  fetch: RecordsFetch<A, T>,
): RecordsFetch<A | null | undefined, T> {
  return (args, options) =>
    args === null || args === undefined
      ? Promise.reject(new Error(`${command} requires query arguments`))
      : fetch(args, options);
}
