// Sends receiver_diagnostics calls and reads their answers off the page's thread: the worker posts the
// call, reads the body's bytes straight into columns, checking the answer on the way (see
// diagnostics-answer-bytes), and hands the columns' buffers over to the page without copying.
// Receiving and reading an answer of tens of thousands of rows takes longer than a frame; the page
// then only takes a few arrays.
// A second instance sends the detail matrix's calls and hands over the answer's bytes as they are
// (`read: "bytes"`): the page's thread, busy drawing the other views' answers, then takes one message
// for the answer instead of waiting a turn for its headers and another for its body.
import { abortError, httpError, readAnswer } from "../shared/answer-reading";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import { answerBuffers } from "./diagnostics-answer";
import { readReceiverDiagnosticsBytes } from "./diagnostics-answer-bytes";

export type CallRequest =
  | { type: "call"; id: number; command: string; path: string; headers: Record<string, string>; body: string; read?: "diagnostics" | "bytes" }
  | { type: "abort"; id: number };

/** The answer, or the error's kind and message (thrown again on the page). */
export type CallReply =
  | { id: number; answer: DiagnosticsAnswer }
  | { id: number; bytes: ArrayBuffer }
  | { id: number; error: { name: string; message: string } };

interface WorkerScope {
  onmessage: ((event: MessageEvent<CallRequest>) => void) | null;
  postMessage: (message: CallReply, transfer?: Transferable[]) => void;
}

const scope = globalThis as unknown as WorkerScope;
const running = new Map<number, AbortController>();

/** The body read into columns; a call given up while its body came is not read at all. */
const readBody = (signal: AbortSignal) => async (command: string, response: Response) => {
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (signal.aborted) throw abortError();
  return readReceiverDiagnosticsBytes(command, bytes);
};

async function call(request: Extract<CallRequest, { type: "call" }>) {
  const controller = new AbortController();
  running.set(request.id, controller);
  try {
    const response = await fetch(request.path, { method: "POST", headers: request.headers, body: request.body, signal: controller.signal });
    if (!response.ok) throw await httpError(response);
    if (request.read === "bytes") {
      const bytes = (await readAnswer(request.command, response, (_command, body) => body.arrayBuffer())) as ArrayBuffer;
      scope.postMessage({ id: request.id, bytes }, [bytes]);
      return;
    }
    const answer = (await readAnswer(request.command, response, readBody(controller.signal))) as DiagnosticsAnswer;
    scope.postMessage({ id: request.id, answer }, answerBuffers(answer));
  } catch (error) {
    const { name, message } = error instanceof Error ? error : new Error(String(error));
    scope.postMessage({ id: request.id, error: { name, message } });
  } finally {
    running.delete(request.id);
  }
}

scope.onmessage = ({ data }) => {
  if (data.type === "abort") running.get(data.id)?.abort();
  else void call(data);
};
