// The page's side of the diagnostics call worker (diagnostics-answer-worker): `sendDiagnosticsCall`
// hands a browser-mode receiver_diagnostics call to it and resolves to a `CheckedAnswer` holding the
// checked columns. Without workers, or once the worker failed, it answers null and the page sends the
// call itself. `sendDetailMatrixCall` does the same for the detail matrix's calls through a worker of
// its own, which reads and checks the answer as well.
import { AnswerTooLargeError, TokenRefusedError, abortError } from "../shared/answer-reading";
import type { BrowserCall } from "../shared/backend";
import { CheckedAnswer } from "./checked-answers";
import type { CallReply, CallRequest } from "./diagnostics-answer-worker";

interface WorkerLike {
  onmessage: ((event: MessageEvent<CallReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage: (message: CallRequest) => void;
}

interface Waiter<T> {
  command: string;
  resolve: (answer: T) => void;
  reject: (error: unknown) => void;
}

/** The error the worker met, as the same kind of error, so the call's callers tell them apart alike. */
function rethrown(command: string, { name, message }: { name: string; message: string }): Error {
  if (name === "AbortError") return abortError();
  if (name === "AnswerTooLargeError") return Object.assign(new AnswerTooLargeError(command, null), { message });
  if (name === "TokenRefusedError") return new TokenRefusedError();
  const Kind = name === "SyntaxError" ? SyntaxError : name === "RangeError" ? RangeError : name === "TypeError" ? TypeError : Error;
  return new Kind(message);
}

type ReadReply = Exclude<CallReply, { error: unknown }>;

/**
 * Hands calls to the worker `start` makes (with its first call) and resolves each to what `take` makes
 * of the worker's reply; a reply `take` cannot use rejects the call.
 */
function createCallSender<T>(start: () => WorkerLike | null, read: "diagnostics" | "checked", take: (command: string, reply: ReadReply) => T) {
  let worker: WorkerLike | null | undefined;
  let nextId = 1;
  const waiting = new Map<number, Waiter<T>>();
  const ensure = () => {
    if (worker !== undefined) return worker;
    worker = start();
    if (!worker) return null;
    worker.onmessage = ({ data }) => {
      const waiter = waiting.get(data.id);
      if (!waiter) return;
      waiting.delete(data.id);
      if ("error" in data) {
        waiter.reject(rethrown(waiter.command, data.error));
        return;
      }
      let taken: T;
      try {
        taken = take(waiter.command, data);
      } catch (error) {
        waiter.reject(error);
        return;
      }
      waiter.resolve(taken);
    };
    worker.onerror = () => {
      worker = null;
      for (const waiter of waiting.values()) waiter.reject(new Error(`${waiter.command}: the call could not be sent`));
      waiting.clear();
    };
    return worker;
  };
  /** Hands one request to the worker; null without a worker. */
  const post = (command: string, signal: AbortSignal | undefined, request: (id: number) => CallRequest): Promise<T> | null => {
    const sender = ensure();
    if (!sender) return null;
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => {
        if (!waiting.delete(id)) return;
        sender.postMessage({ type: "abort", id });
        reject(abortError());
      };
      const settle = <T>(finish: (value: T) => void) => (value: T) => {
        signal?.removeEventListener("abort", onAbort);
        finish(value);
      };
      waiting.set(id, { command, resolve: settle(resolve), reject: settle(reject) });
      signal?.addEventListener("abort", onAbort, { once: true });
      sender.postMessage(request(id));
    });
  };
  return {
    /** A browser-mode call: the worker sends it and reads its answer. */
    send: (call: BrowserCall): Promise<T> | null =>
      post(call.command, call.signal, (id) => {
        const request: CallRequest = { type: "call", id, command: call.command, path: call.path, headers: call.headers, body: call.body };
        return read === "checked" ? { ...request, read } : request;
      }),
    /** A desktop call's answer text, which the worker reads. */
    readText: (command: string, text: string): Promise<T> | null => post(command, undefined, (id) => ({ type: "text", id, command, text })),
  };
}

export function createDiagnosticsSender(start: () => WorkerLike | null) {
  return createCallSender(start, "diagnostics", (command, reply) => {
    if (!("answer" in reply)) throw new Error(`${command}: the call's reader answered without the answer`);
    return new CheckedAnswer(reply.answer);
  });
}

/** Sends calls whose answers the worker reads and checks against their schema (see checked-answers). */
export function createCheckedAnswerSender(start: () => WorkerLike | null) {
  return createCallSender<CheckedAnswer>(start, "checked", (command, reply) => {
    if (!("checkedJson" in reply)) throw new Error(`${command}: the call's reader answered without the answer`);
    return new CheckedAnswer(JSON.parse(reply.checkedJson));
  });
}

const startWorker = (name: string) => (): WorkerLike | null => {
  if (typeof Worker !== "function") return null;
  try {
    return new Worker(new URL("./diagnostics-answer-worker.ts", import.meta.url), { type: "module", name });
  } catch {
    return null;
  }
};

/**
 * Sends the page's receiver_diagnostics calls in browser mode, and reads their answers' text in the
 * window (its worker starts with the first call).
 */
export const diagnosticsCalls = createDiagnosticsSender(startWorker("diagnostics-calls"));

/**
 * Sends the detail matrix's calls through a worker of their own (not behind a diagnostics answer being
 * read): the answer reaches the page in one message however busy the page is when it arrives.
 */
export const detailMatrixCalls = createCheckedAnswerSender(startWorker("detail-matrix-calls"));
