// Sends receiver_diagnostics calls and reads their answers off the page's thread: the worker posts the
// call, reads the body's bytes straight into columns, checking the answer on the way (see
// diagnostics-answer-bytes), and hands the columns' buffers over to the page without copying.
// Receiving and reading an answer of tens of thousands of rows takes longer than a frame; the page
// then only takes a few arrays.
// A second instance sends the detail matrix's calls (`read: "checked"`): it reads the answer's JSON,
// checks it against its schema here and hands over the checked value's JSON text. The page, busy
// drawing the other views' answers, then takes one message and parses it, instead of receiving and
// checking a body of a megabyte or more (a page takes a value faster as JSON text to parse than as a
// structured clone of it).
import { abortError, httpError, readAnswer } from "../shared/answer-reading";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import { answerBuffers } from "./diagnostics-answer";
import { readReceiverDiagnosticsBytes } from "./diagnostics-answer-bytes";
import { checkAnswer } from "./checked-answers";

export type CallRequest =
  | { type: "call"; id: number; command: string; path: string; headers: Record<string, string>; body: string; read?: "diagnostics" | "checked" }
  | { type: "text"; id: number; command: string; text: string }
  | { type: "abort"; id: number };

/** The answer, or the error's kind and message (thrown again on the page). */
export type CallReply =
  | { id: number; answer: DiagnosticsAnswer }
  | { id: number; checkedJson: string }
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
    if (request.read === "checked") {
      const answer = await readAnswer(request.command, response);
      if (controller.signal.aborted) throw abortError();
      scope.postMessage({ id: request.id, checkedJson: JSON.stringify(checkAnswer(request.command, answer)) });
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

const encoder = new TextEncoder();

/** A desktop receiver_diagnostics answer's JSON text, read as a browser-mode body is. */
function readText(request: Extract<CallRequest, { type: "text" }>) {
  try {
    const answer = readReceiverDiagnosticsBytes(request.command, encoder.encode(request.text));
    scope.postMessage({ id: request.id, answer }, answerBuffers(answer));
  } catch (error) {
    const { name, message } = error instanceof Error ? error : new Error(String(error));
    scope.postMessage({ id: request.id, error: { name, message } });
  }
}

scope.onmessage = ({ data }) => {
  if (data.type === "abort") running.get(data.id)?.abort();
  else if (data.type === "text") readText(data);
  else void call(data);
};
