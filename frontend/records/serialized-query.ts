// The state machine behind a serialized records query hook, without React: it turns the hook's
// inputs into invoker requests, serves fresh answers from the page's query cache, shares and cancels
// calls through the in-flight registry, and keeps the result a view reads.
import type { QueryClient } from "@tanstack/react-query";
import type { InvokeOptions } from "../shared/backend";
import { recordsInFlightRegistry } from "./in-flight-registry";
import type { InFlightRegistry } from "./in-flight-registry";
import { nowMs, recordQueryLifecycle, summarizeQueryArgs } from "./records-instrumentation";
import { createSerializedInvoker } from "./serialized-invoker";
import type { SerializedInvoker } from "./serialized-invoker";

export interface QueryResult<T> {
  data: T | undefined;
  error: Error | null;
  status: "pending" | "success" | "error";
  fetchStatus: "fetching" | "idle";
  isLoading: boolean;
  isFetching: boolean;
  isError: boolean;
  /** Data is present and answers other arguments than the current ones. */
  isStale: boolean;
  dataUpdatedAt: number;
}

/** What the controller keeps: the result without `isStale`, plus the request key the data answers. */
export interface QueryState<T> extends Omit<QueryResult<T>, "isStale"> {
  dataKey: string | null;
}

export const INITIAL_QUERY_STATE: QueryState<never> = Object.freeze({
  data: undefined,
  error: null,
  status: "pending",
  fetchStatus: "idle",
  isLoading: false,
  isFetching: false,
  isError: false,
  dataUpdatedAt: 0,
  dataKey: null,
});

export function queryResultOf<T>(state: QueryState<T>, requestKey: string | null): QueryResult<T> {
  const { dataKey, ...rest } = state;
  return { ...rest, isStale: state.data !== undefined && dataKey !== requestKey };
}

export const DEFAULT_STALE_TIME_MS = 30_000;

/**
 * How many answers of one command the page's query cache keeps: the newest, enough for several views
 * of one family and for going back a few ranges. A drag asks for a new range several times a second,
 * and the cache's own clock would otherwise hold every answer (megabytes each) for minutes.
 */
export const KEPT_ANSWERS_PER_COMMAND = 12;

/**
 * Drops the command's cached answers beyond the newest `keep`, by when each was stored (of answers
 * stored in the same millisecond, the one that came into the cache later is the newer).
 */
export function trimCachedAnswers(queryClient: QueryClient, command: string, keep = KEPT_ANSWERS_PER_COMMAND) {
  const cache = queryClient.getQueryCache();
  const answers = cache.findAll({ queryKey: [command] });
  if (answers.length <= keep) return;
  const newestFirst = answers.map((query, order) => ({ query, order }))
    .sort((a, b) => b.query.state.dataUpdatedAt - a.query.state.dataUpdatedAt || b.order - a.order);
  for (const { query } of newestFirst.slice(keep)) cache.remove(query);
}

export type QueryKey = readonly [string, unknown, number];

/** The request key: the JSON text of the query key; null when nothing is to be asked. */
export function requestKeyFor(queryKey: QueryKey, enabled: boolean): string | null {
  return enabled && queryKey[1] !== null && queryKey[1] !== undefined ? JSON.stringify(queryKey) : null;
}

export interface SerializedQueryCallbacks<A, T> {
  onRequest?: (args: A) => void;
  onSuccess?: (answer: T) => void;
  onError?: (error: Error) => void;
}

export interface SerializedQueryInput<A, T> extends SerializedQueryCallbacks<A, T> {
  args: A | null | undefined;
  queryKey: QueryKey;
  requestKey: string | null;
  staleTime?: number;
}

export interface SerializedQueryConfig<A, T> {
  command: string;
  fetch: (args: A | null | undefined, options: InvokeOptions) => Promise<T>;
  queryClient: QueryClient;
  /** The cancel command and the family's cancel target (its identity is the family's scope). */
  cancelCmd?: string;
  cancelArgs?: Record<string, unknown>;
  /** True without the desktop runtime: an abort then really stops the page's HTTP call. */
  browserMode: boolean;
  invokeCancel: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  registry?: InFlightRegistry;
  now?: () => number;
}

export interface SerializedQuery<A, T> {
  /** Starts the invoker; returns the function that stops it (unmount). */
  mount: () => () => void;
  /** Applies the hook's current inputs. */
  sync: (input: SerializedQueryInput<A, T>) => void;
  /**
   * Applies arguments that have just settled, ahead of the render that will sync them: as `sync` with
   * the last inputs and these arguments. Only while the hook asks (its last request key is not null)
   * and for present arguments; anything else waits for that render.
   */
  settle: (args: A | null | undefined) => void;
  getState: () => QueryState<T>;
  subscribe: (listener: () => void) => () => void;
}

function runCallback(label: string, callback: (() => void) | undefined) {
  if (!callback) return;
  try {
    callback();
  } catch (error) {
    console.error(`useSerializedInvokeQuery.${label} callback threw`, error);
  }
}

export function createSerializedQuery<A, T>(config: SerializedQueryConfig<A, T>): SerializedQuery<A, T> {
  const registry = config.registry ?? recordsInFlightRegistry;
  const now = config.now ?? Date.now;
  const listeners = new Set<() => void>();
  let state: QueryState<T> = INITIAL_QUERY_STATE;
  let mounted = false;
  let invoker: SerializedInvoker<A | null | undefined, T> | null = null;
  let revision = 0;
  // Arguments of requests that started, by key, for the cancel event.
  const startedArgs = new Map<string, unknown>();
  let synced: { key: string | null; staleTime: number | undefined } | null = null;
  let lastInput: SerializedQueryInput<A, T> | null = null;

  const setState = (next: Partial<QueryState<T>>) => {
    state = { ...state, ...next };
    for (const listener of listeners) listener();
  };

  /** The success state showing an answer of the request key, cached at `updatedAt`. */
  const showAnswer = (data: T, updatedAt: number, key: string) =>
    setState({
      data,
      error: null,
      status: "success",
      fetchStatus: "idle",
      isLoading: false,
      isFetching: false,
      isError: false,
      dataUpdatedAt: updatedAt,
      dataKey: key,
    });

  function createInvoker() {
    const { cancelCmd, cancelArgs } = config;
    const options = (signal: AbortSignal): InvokeOptions => ({ signal, abortIpc: false });
    // Ending the page's call (all that browser mode's abort does) leaves the back end running the
    // statement: a request no longer wanted is cancelled there in both modes, and the next request of
    // its family waits until that cancel is answered.
    return createSerializedInvoker<A | null | undefined, T>({
      invoke: (args, signal, key) =>
        cancelCmd && cancelArgs
          ? registry.subscribe(key, signal, (entrySignal) => config.fetch(args, options(entrySignal)), cancelArgs)
          : config.fetch(args, options(signal)),
      cancel:
        cancelCmd && cancelArgs
          ? (key) =>
              registry.cancelOrWaitUntilReleased(key, () => {
                recordQueryLifecycle(config.command, "cancel", revision, startedArgs.get(key), {
                  cancel_command: cancelCmd,
                  cancel_args: summarizeQueryArgs(cancelArgs),
                  abort_signal_honored: config.browserMode,
                });
                return config.invokeCancel(cancelCmd, cancelArgs).catch(() => undefined);
              })
          : undefined,
    });
  }

  function request(input: SerializedQueryInput<A, T>, key: string) {
    const { args, queryKey } = input;
    let startedAt = 0;
    const fields = () => ({ duration_ms: nowMs() - startedAt });
    invoker?.update({
      key,
      args,
      onStart: () => {
        startedAt = nowMs();
        startedArgs.set(key, args);
        if (mounted) {
          const noData = state.data === undefined;
          setState({
            error: null,
            fetchStatus: "fetching",
            isFetching: true,
            isError: false,
            isLoading: noData,
            ...(noData ? { status: "pending" as const } : {}),
          });
        }
        runCallback("onRequest", input.onRequest && (() => input.onRequest?.(args as A)));
        recordQueryLifecycle(config.command, "start", revision, args);
      },
      onSuccess: (answer) => {
        startedArgs.delete(key);
        if (mounted) {
          config.queryClient.setQueryData(queryKey, answer);
          trimCachedAnswers(config.queryClient, config.command);
          showAnswer(answer, config.queryClient.getQueryState(queryKey)?.dataUpdatedAt || now(), key);
        }
        runCallback("onSuccess", input.onSuccess && (() => input.onSuccess?.(answer)));
        recordQueryLifecycle(config.command, "success", revision, args, fields());
      },
      onError: (error) => {
        startedArgs.delete(key);
        if (mounted) {
          setState({ error, status: "error", fetchStatus: "idle", isFetching: false, isLoading: false, isError: true });
        }
        runCallback("onError", input.onError && (() => input.onError?.(error)));
        recordQueryLifecycle(config.command, "error", revision, args, { ...fields(), message: error.message });
      },
    });
  }

  function sync(input: SerializedQueryInput<A, T>) {
    lastInput = input;
    revision = input.queryKey[2];
    const key = input.requestKey;
    // Equal arguments in a new object (a view that does not memoise them) change nothing: the
    // request key is their identity.
    if (synced && synced.key === key && synced.staleTime === input.staleTime) return;
    synced = { key, staleTime: input.staleTime };
    if (key === null) {
      invoker?.reset();
      if (state !== INITIAL_QUERY_STATE) setState(INITIAL_QUERY_STATE);
      return;
    }
    const cached = config.queryClient.getQueryState<T>(input.queryKey);
    if (cached && cached.data !== undefined) {
      showAnswer(cached.data, cached.dataUpdatedAt, key);
      if (now() - cached.dataUpdatedAt < (input.staleTime ?? DEFAULT_STALE_TIME_MS)) {
        invoker?.reset();
        return;
      }
    }
    request(input, key);
  }

  return {
    mount() {
      mounted = true;
      invoker = createInvoker();
      return () => {
        mounted = false;
        invoker?.dispose();
        invoker = null;
        synced = null;
        lastInput = null;
        startedArgs.clear();
      };
    },
    sync,
    settle(args) {
      if (!mounted || lastInput === null || lastInput.requestKey === null || args === null || args === undefined) return;
      const queryKey: QueryKey = [config.command, args, lastInput.queryKey[2]];
      sync({ ...lastInput, args, queryKey, requestKey: requestKeyFor(queryKey, true) });
    },
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
