// The page's one way to reach the back end: through the desktop page bridge when the shell provides
// it, else by posting to the serving process's /invoke and /invoke/stream endpoints (browser mode).
import { type AccessToken, MISSING_TOKEN_MESSAGE, TOKEN_HEADER, pageAccessToken } from "./access-token";
import { pageBridgeObject } from "./bridge-global";
import type { PageBridge } from "./page-bridge";
import { TokenRefusedError, abortError, httpError, readAnswer } from "./answer-reading";

export { AnswerTooLargeError, LARGEST_READABLE_ANSWER_BYTES, abortError } from "./answer-reading";

export type InvokeArgs = Record<string, unknown>;
export interface InvokeOptions {
  signal?: AbortSignal;
  /** Only `false` has an effect: the desktop call then always waits for the real answer. */
  abortIpc?: boolean;
  /**
   * Browser mode: the request outlives the page (it is sent while the page unloads). Browsers carry
   * such a request only up to a small body size; a larger one is sent as an ordinary request.
   */
  keepalive?: boolean;
  /**
   * Browser mode: sends the call elsewhere (a worker that also reads the answer) and resolves to what
   * it answers; null when it cannot, and the page sends the call itself.
   */
  send?: (call: BrowserCall) => Promise<unknown> | null;
  /**
   * Desktop: the answer's JSON text goes to `read` unparsed (a worker that reads it off the page's
   * thread), and the call resolves to what it answers; null when it cannot, and the page parses the
   * text itself. Shells without the text form answer the parsed value as usual.
   */
  readText?: (command: string, text: string) => Promise<unknown> | null;
}

/** A browser-mode call as it is posted: to `path`, with the headers and the JSON body of the call. */
export interface BrowserCall {
  command: string;
  path: string;
  headers: Record<string, string>;
  body: string;
  signal?: AbortSignal;
}

/** The largest body browsers let a request carry past the page's end. */
export const KEEPALIVE_BODY_LIMIT = 64 * 1024 - 1024;

/** Whether a body may be sent as a keep-alive request. */
const fitsKeepalive = (text: string) => text.length <= KEEPALIVE_BODY_LIMIT && new TextEncoder().encode(text).length <= KEEPALIVE_BODY_LIMIT;

export class InvokeOutcomeUnconfirmedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "InvokeOutcomeUnconfirmedError";
  }
}

export class StreamedInvokeError extends Error {}

const LOST_OUTCOME_SENTENCES: Record<string, string> = {
  project_sync_apply: "The Dataset may have been updated",
  files_rescan: "The file scan may have completed",
  files_set_included: "Dataset membership may have changed",
};

export function lostOutcomeMessage(command: string, suffix = ""): string {
  const sentence = LOST_OUTCOME_SENTENCES[command] ?? "The operation may have completed";
  return `${command}: the connection ended before Corvantiline returned the final outcome. ${sentence}; refresh to confirm.${suffix}`;
}

const callBody = (command: string, args: InvokeArgs | undefined) => JSON.stringify({ cmd: command, args: args ?? {} });

/** Top-level keys only: `_x` becomes `X` for a lowercase ASCII letter or digit x. */
export function toCamelCaseArgs(args: InvokeArgs): InvokeArgs {
  const out: InvokeArgs = {};
  for (const key of Object.keys(args)) {
    out[key.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase())] = args[key];
  }
  return out;
}

function failureSuffix(error: unknown): string {
  return error instanceof Error ? ` ${error.message}` : "";
}

export interface BackendClientDeps {
  /** True when the page runs inside the desktop application. */
  desktop: boolean;
  loadBridge: () => Promise<PageBridge>;
  fetch: typeof fetch;
  /** Browser mode: the access token sent with every call, or null when the page has none. */
  accessToken: () => Promise<string | null>;
  /** Browser mode: the server refused this token on a call. */
  tokenRefused?: (token: string) => void;
}

export function createBackendClient(deps: BackendClientDeps) {
  // A tab keeps its token once it has one, so the headers are made once: a call then goes out in the
  // same task it is made in, before anything the caller's own state change schedules (a render).
  let knownHeaders: Record<string, string> | null = null;

  /** The headers of a browser-mode call; refuses before any request when the page has no token. */
  async function callHeaders(): Promise<Record<string, string>> {
    const token = await deps.accessToken();
    if (token === null) throw new Error(MISSING_TOKEN_MESSAGE);
    knownHeaders = { "Content-Type": "application/json", [TOKEN_HEADER]: token };
    return knownHeaders;
  }

  /**
   * A call the server refused for its token: the token is forgotten (the next call looks for another)
   * and the call fails as a call without one does; any other failure is passed on.
   */
  function tokenFailure(error: unknown, headers: Record<string, string>): unknown {
    if (!(error instanceof TokenRefusedError)) return error;
    const token = headers[TOKEN_HEADER];
    if (knownHeaders?.[TOKEN_HEADER] === token) knownHeaders = null;
    if (token !== undefined) deps.tokenRefused?.(token);
    return new Error(MISSING_TOKEN_MESSAGE);
  }

  function post(
    path: string,
    headers: Record<string, string>,
    command: string,
    args: InvokeArgs | undefined,
    signal?: AbortSignal,
    keepalive = false,
  ) {
    const body = callBody(command, args);
    return deps.fetch(path, {
      method: "POST",
      headers,
      body,
      signal,
      ...(keepalive && fitsKeepalive(body) ? { keepalive: true } : {}),
    });
  }

  /** The bridge's answer to a call: its text handed to `readText` where the shell gives the text. */
  function desktopCall(bridge: PageBridge, command: string, args: InvokeArgs | undefined, readText: InvokeOptions["readText"]) {
    if (!readText || !bridge.invokeText) return bridge.invoke(command, args);
    return bridge.invokeText(command, args).then((text) => readText(command, text) ?? (JSON.parse(text) as unknown));
  }

  function invokeDesktop(command: string, args: InvokeArgs | undefined, signal?: AbortSignal, readText?: InvokeOptions["readText"]) {
    const converted = args === undefined ? undefined : toCamelCaseArgs(args);
    if (!signal) return deps.loadBridge().then((bridge) => desktopCall(bridge, command, converted, readText));
    return new Promise<unknown>((resolve, reject) => {
      let settled = false;
      const onAbort = () => settle(() => reject(abortError()));
      const settle = (finish: () => void) => {
        if (settled) return;
        settled = true;
        signal.removeEventListener("abort", onAbort);
        finish();
      };
      signal.addEventListener("abort", onAbort, { once: true });
      deps.loadBridge().then(
        (bridge) => {
          if (signal.aborted) return settle(() => reject(abortError()));
          desktopCall(bridge, command, converted, readText).then(
            (value) => settle(() => resolve(value)),
            (error: unknown) => settle(() => reject(error)),
          );
        },
        (error: unknown) => settle(() => reject(error)),
      );
    });
  }

  async function invokeBackend(command: string, args?: InvokeArgs, options: InvokeOptions = {}) {
    const signalCounts = !(deps.desktop && options.abortIpc === false);
    const signal = signalCounts ? options.signal : undefined;
    if (signal?.aborted) throw abortError();
    if (deps.desktop) return invokeDesktop(command, args, signal, options.readText);
    const headers = knownHeaders ?? (await callHeaders());
    if (signal?.aborted) throw abortError();
    const sent = options.send?.({ command, path: "/invoke", headers, body: callBody(command, args), signal });
    if (sent) {
      return sent.catch((error: unknown) => {
        throw tokenFailure(error, headers);
      });
    }
    const response = await post("/invoke", headers, command, args, signal, options.keepalive === true);
    if (!response.ok) throw tokenFailure(await httpError(response), headers);
    return readAnswer(command, response);
  }

  /** Sends a browser-mode call whose outcome the caller must confirm: a lost request is unconfirmed. */
  async function postConfirmed(path: string, command: string, args: InvokeArgs | undefined, signal?: AbortSignal) {
    if (signal?.aborted) throw abortError();
    const headers = await callHeaders();
    if (signal?.aborted) throw abortError();
    let response: Response;
    try {
      response = await post(path, headers, command, args, signal);
    } catch (error) {
      throw new InvokeOutcomeUnconfirmedError(lostOutcomeMessage(command, failureSuffix(error)));
    }
    if (!response.ok) throw tokenFailure(await httpError(response), headers);
    return response;
  }

  async function invokeBackendConfirmed(command: string, args?: InvokeArgs, options: InvokeOptions = {}) {
    if (deps.desktop) return invokeBackend(command, args, options);
    const response = await postConfirmed("/invoke", command, args, options.signal);
    try {
      return (await response.json()) as unknown;
    } catch (error) {
      throw new InvokeOutcomeUnconfirmedError(lostOutcomeMessage(command, failureSuffix(error)));
    }
  }

  async function invokeBackendStreaming(
    command: string,
    args: InvokeArgs,
    onProgress: (payload: unknown) => void,
    options: InvokeOptions = {},
  ) {
    if (deps.desktop) return invokeBackend(command, args, options);
    const response = await postConfirmed("/invoke/stream", command, args, options.signal);
    if (!response.body) {
      throw new InvokeOutcomeUnconfirmedError(
        lostOutcomeMessage(command, " The streamed response had no body."),
      );
    }
    return readEnvelopeStream(command, response.body, onProgress);
  }

  return { invokeBackend, invokeBackendConfirmed, invokeBackendStreaming };
}

const NO_RESULT = Symbol("no result");

async function readEnvelopeStream(
  command: string,
  body: ReadableStream<Uint8Array>,
  onProgress: (payload: unknown) => void,
): Promise<unknown> {
  let result: unknown = NO_RESULT;
  const handleLine = (line: string) => {
    if (line.trim() === "") return;
    const envelope = JSON.parse(line) as { type?: unknown; payload?: unknown };
    switch (envelope?.type) {
      case "progress":
        try {
          onProgress(envelope.payload);
        } catch {
          // a failing progress view must not end the job's stream
        }
        return;
      case "result":
        result = envelope.payload;
        return;
      case "error":
        throw new StreamedInvokeError(
          typeof envelope.payload === "string" ? envelope.payload : `${command}: streamed invoke failed`,
        );
      default:
        throw new Error(`${command}: unknown streamed invoke envelope`);
    }
  };
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let cut = pending.indexOf("\n");
      while (cut >= 0) {
        handleLine(pending.slice(0, cut));
        pending = pending.slice(cut + 1);
        cut = pending.indexOf("\n");
      }
    }
    pending += decoder.decode();
    handleLine(pending);
  } catch (error) {
    if (result !== NO_RESULT) return result;
    if (error instanceof StreamedInvokeError) throw error;
    throw new InvokeOutcomeUnconfirmedError(lostOutcomeMessage(command, failureSuffix(error)));
  }
  if (result === NO_RESULT) throw new InvokeOutcomeUnconfirmedError(lostOutcomeMessage(command));
  return result;
}

export const isDesktopRuntime = pageBridgeObject() !== undefined;
export const isBrowserMode = !isDesktopRuntime;

export const backendCapabilities = {
  nativeProjectDirectoryPicker: isDesktopRuntime,
  nativeFilePicker: isDesktopRuntime,
  ipcProgressChannels: isDesktopRuntime,
  frontendInstrumentation: isDesktopRuntime,
} as const;

/** The bridge module is fetched on first use; a call made meanwhile waits for it. */
export function loadPageBridge(): Promise<PageBridge> {
  return import("./page-bridge").then((module) => module.requirePageBridge());
}

const pageToken: AccessToken | null = isDesktopRuntime ? null : pageAccessToken();

/** Browser mode: this tab's access token, or null when it has none (the desktop window needs none). */
export const browserAccessToken: () => Promise<string | null> = pageToken ? pageToken.current : () => Promise.resolve(null);

/** Browser mode: calls `listener` when the server refuses the tab's token; answers the unsubscribe. */
export const onBrowserAccessTokenDropped: (listener: () => void) => () => void = pageToken
  ? pageToken.onDropped
  : () => () => {};

const defaultClient = createBackendClient({
  desktop: isDesktopRuntime,
  loadBridge: loadPageBridge,
  fetch: (input, init) => globalThis.fetch(input, init),
  accessToken: browserAccessToken,
  tokenRefused: pageToken?.refused,
});

export const invokeBackend = defaultClient.invokeBackend;
export const invokeBackendConfirmed = defaultClient.invokeBackendConfirmed;
export const invokeBackendStreaming = defaultClient.invokeBackendStreaming;

/** Records query commands, their cancel families and the cancel targets. */
export const RECORDS_QUERY_COMMANDS = {
  datasetTimeExtent: "dataset_time_extent",
  densityHistogram: "density_histogram",
  detWindow: "det_window",
  eventMarkers: "event_markers",
  receiverDiagnostics: "receiver_diagnostics",
  detailMatrix: "detail_matrix",
  detailMatrixRows: "detail_matrix_rows",
  rangeSummary: "range_summary",
  rankedSummary: "ranked_summary",
  binDetail: "bin_detail",
  recordsMap: "records_map",
  recordsQueryCancel: "records_query_cancel",
} as const;

export const RECORDS_QUERY_FAMILIES = [
  "density_histogram",
  "det_window",
  "event_markers",
  "receiver_diagnostics",
  "detail_matrix",
  "detail_matrix_rows",
  "range_summary",
  "ranked_summary",
  "bin_detail",
  "records_map",
] as const;

export const RECORDS_QUERY_COMMAND_LIST: readonly string[] = [
  "dataset_time_extent",
  ...RECORDS_QUERY_FAMILIES,
];

export const RECORDS_CANCEL_SCOPES: Readonly<Record<string, Readonly<Record<string, string>>>> =
  Object.freeze({
    datasetExplorer: Object.freeze({ scope: "dataset_explorer" }),
    ...Object.fromEntries(
      Object.entries(RECORDS_QUERY_COMMANDS)
        .filter(([, command]) => (RECORDS_QUERY_FAMILIES as readonly string[]).includes(command))
        .map(([key, command]) => [key, Object.freeze({ family: command })]),
    ),
  });
