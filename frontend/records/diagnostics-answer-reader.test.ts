import { describe, expect, it } from "vitest";
import { AnswerTooLargeError } from "../shared/answer-reading";
import type { CallReply, CallRequest } from "./diagnostics-answer-worker";
import { CheckedAnswer } from "./checked-answers";
import { createCheckedAnswerSender, createDiagnosticsSender } from "./diagnostics-answer-reader";

/** A worker that answers each call with `reply` (or never, when it gives null), and keeps what it was sent. */
function fakeWorker(reply: () => Omit<CallReply, "id"> | null) {
  const worker = {
    onmessage: null as ((event: MessageEvent<CallReply>) => void) | null,
    onerror: null,
    sent: [] as CallRequest[],
    postMessage(request: CallRequest) {
      worker.sent.push(request);
      const answer = request.type === "abort" ? null : reply();
      if (answer) queueMicrotask(() => worker.onmessage?.({ data: { id: request.id, ...answer } } as MessageEvent<CallReply>));
    },
  };
  return worker;
}

const call = (signal?: AbortSignal) => ({ command: "receiver_diagnostics", path: "/invoke", headers: { "X-Token": "t" }, body: '{"cmd":"receiver_diagnostics"}', signal });

describe("sending diagnostics calls", () => {
  it("leaves the call to the page when there is no worker", () => {
    expect(createDiagnosticsSender(() => null).send(call())).toBeNull();
  });

  it("posts the call to the worker and takes its answer as read", async () => {
    const worker = fakeWorker(() => ({ answer: { loaded: true } as never }));
    await expect(createDiagnosticsSender(() => worker).send(call())).resolves.toBeInstanceOf(CheckedAnswer);
    expect(worker.sent).toEqual([{ type: "call", id: 1, command: "receiver_diagnostics", path: "/invoke", headers: { "X-Token": "t" }, body: '{"cmd":"receiver_diagnostics"}' }]);
  });

  // The callers go by the kind of error: an answer too large says so in the view, a superseded or
  // aborted call is dropped, a check's failure keeps its message.
  it.each([
    ["AnswerTooLargeError", AnswerTooLargeError, "receiver_diagnostics: the answer (300 MiB) is too large for the page to read; choose a shorter range."],
    ["SyntaxError", SyntaxError, "Unexpected end of JSON input"],
    ["Error", Error, "Invalid receiver_diagnostics response: rows: x"],
    ["AbortError", Error, "Aborted"],
  ] as const)("a worker's %s is thrown again as one", async (name, Kind, message) => {
    const sending = createDiagnosticsSender(() => fakeWorker(() => ({ error: { name, message } }))).send(call());
    await expect(sending).rejects.toBeInstanceOf(Kind);
    await expect(sending).rejects.toMatchObject({ name, message });
  });

  it("hands a desktop answer's text to the worker and takes its columns as read", async () => {
    const worker = fakeWorker(() => ({ answer: { loaded: true } as never }));
    await expect(createDiagnosticsSender(() => worker).readText("receiver_diagnostics", '{"loaded":true}')).resolves.toEqual(new CheckedAnswer({ loaded: true }));
    expect(worker.sent).toEqual([{ type: "text", id: 1, command: "receiver_diagnostics", text: '{"loaded":true}' }]);
  });

  it("leaves a desktop answer's text to the page when there is no worker", () => {
    expect(createDiagnosticsSender(() => null).readText("receiver_diagnostics", "{}")).toBeNull();
  });

  it("an aborted call is given up at once and the worker told to stop it", async () => {
    const worker = fakeWorker(() => null);
    const controller = new AbortController();
    const sending = createDiagnosticsSender(() => worker).send(call(controller.signal));
    controller.abort();
    await expect(sending).rejects.toMatchObject({ name: "AbortError" });
    expect(worker.sent.map((m) => m.type)).toEqual(["call", "abort"]);
  });
});

describe("sending calls whose answer the worker reads and checks", () => {
  const matrixCall = { command: "detail_matrix", path: "/invoke", headers: { "X-Token": "t" }, body: '{"cmd":"detail_matrix"}' };

  it("asks the worker to check the answer and hands it over as checked", async () => {
    const worker = fakeWorker(() => ({ checkedJson: '{"rows":[{"id":"R1"}]}' }));
    const taken = await createCheckedAnswerSender(() => worker).send(matrixCall);
    expect(taken).toEqual(new CheckedAnswer({ rows: [{ id: "R1" }] }));
    expect(worker.sent).toEqual([{ type: "call", id: 1, ...matrixCall, read: "checked" }]);
  });

  it("a reply without the checked answer rejects the call", async () => {
    await expect(createCheckedAnswerSender(() => fakeWorker(() => ({ answer: { loaded: true } as never }))).send(matrixCall)).rejects.toThrow(
      "detail_matrix: the call's reader answered without the answer",
    );
  });
});
