// The page's side of the diagnostics call worker (diagnostics-answer-worker): `sendDiagnosticsCall`
// hands a browser-mode receiver_diagnostics call to it and resolves to a `ReadDiagnostics` holding the
// checked columns. Without workers, or once the worker failed, it answers null and the page sends the
// call itself.
import { AnswerTooLargeError, abortError } from "../shared/answer-reading";
import type { BrowserCall } from "../shared/backend";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import type { CallReply, CallRequest } from "./diagnostics-answer-worker";

/** An answer the worker has read and checked already. */
export class ReadDiagnostics {
  constructor(readonly answer: DiagnosticsAnswer) {}
}

interface WorkerLike {
  onmessage: ((event: MessageEvent<CallReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage: (message: CallRequest) => void;
}

interface Waiter {
  command: string;
  resolve: (answer: ReadDiagnostics) => void;
  reject: (error: unknown) => void;
}

/** The error the worker met, as the same kind of error, so the call's callers tell them apart alike. */
function rethrown(command: string, { name, message }: { name: string; message: string }): Error {
  if (name === "AbortError") return abortError();
  if (name === "AnswerTooLargeError") return Object.assign(new AnswerTooLargeError(command, null), { message });
  const Kind = name === "SyntaxError" ? SyntaxError : name === "RangeError" ? RangeError : name === "TypeError" ? TypeError : Error;
  return new Kind(message);
}

export function createDiagnosticsSender(start: () => WorkerLike | null) {
  let worker: WorkerLike | null | undefined;
  let nextId = 1;
  const waiting = new Map<number, Waiter>();
  const ensure = () => {
    if (worker !== undefined) return worker;
    worker = start();
    if (!worker) return null;
    worker.onmessage = ({ data }) => {
      const waiter = waiting.get(data.id);
      if (!waiter) return;
      waiting.delete(data.id);
      if ("error" in data) waiter.reject(rethrown(waiter.command, data.error));
      else waiter.resolve(new ReadDiagnostics(data.answer));
    };
    worker.onerror = () => {
      worker = null;
      for (const waiter of waiting.values()) waiter.reject(new Error(`${waiter.command}: the call could not be sent`));
      waiting.clear();
    };
    return worker;
  };
  return (call: BrowserCall): Promise<ReadDiagnostics> | null => {
    const sender = ensure();
    if (!sender) return null;
    const id = nextId++;
    const { signal } = call;
    return new Promise<ReadDiagnostics>((resolve, reject) => {
      const onAbort = () => {
        if (!waiting.delete(id)) return;
        sender.postMessage({ type: "abort", id });
        reject(abortError());
      };
      const settle = <T>(finish: (value: T) => void) => (value: T) => {
        signal?.removeEventListener("abort", onAbort);
        finish(value);
      };
      waiting.set(id, { command: call.command, resolve: settle(resolve), reject: settle(reject) });
      signal?.addEventListener("abort", onAbort, { once: true });
      sender.postMessage({ type: "call", id, command: call.command, path: call.path, headers: call.headers, body: call.body });
    });
  };
}

function startWorker(): WorkerLike | null {
  if (typeof Worker !== "function") return null;
  try {
    return new Worker(new URL("./diagnostics-answer-worker.ts", import.meta.url), { type: "module", name: "diagnostics-calls" });
  } catch {
    return null;
  }
}

/** Sends the page's receiver_diagnostics calls (its worker starts with the first call). */
export const sendDiagnosticsCall = createDiagnosticsSender(startWorker);
