import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { CallReply, CallRequest } from "./diagnostics-answer-worker";

// The worker's module run in this thread: its scope is the global one, with fetch and postMessage stubbed.
const posted: CallReply[] = [];
let respond: (init: RequestInit | undefined) => Response = () => new Response("{}");
const scope = globalThis as unknown as { onmessage: ((event: { data: CallRequest }) => void) | null; postMessage: unknown };

beforeAll(async () => {
  scope.postMessage = (message: CallReply) => posted.push(message);
  vi.stubGlobal("fetch", (_path: string, init?: RequestInit) => Promise.resolve(respond(init)));
  await import("./diagnostics-answer-worker");
});
afterEach(() => {
  posted.length = 0;
});

let nextId = 1;
/** Sends one call to the worker and waits for its reply. */
async function call(command = "receiver_diagnostics", read?: "checked"): Promise<CallReply> {
  const id = nextId++;
  scope.onmessage!({ data: { type: "call", id, command, path: "/invoke", headers: {}, body: "{}", ...(read ? { read } : {}) } });
  await vi.waitFor(() => expect(posted.find((reply) => reply.id === id)).toBeDefined());
  return posted.find((reply) => reply.id === id)!;
}

/** Hands a desktop answer's text to the worker and waits for its reply. */
async function readText(text: string): Promise<CallReply> {
  const id = nextId++;
  scope.onmessage!({ data: { type: "text", id, command: "receiver_diagnostics", text } });
  await vi.waitFor(() => expect(posted.find((reply) => reply.id === id)).toBeDefined());
  return posted.find((reply) => reply.id === id)!;
}

const ANSWER = {
  aggregate_rows: [],
  loaded: true,
  quantities: [{ key: "noise_mv", label: "Noise (mV)" }],
  range_end_micros: 20,
  range_start_micros: 0,
  record_types: ["DIAG"],
  row_cap: 0,
  row_count: 2,
  rows: [
    { record_type: "DIAG", time_micros: 5, values: { noise_mv: 197.0 } },
    { record_type: "DIAG", time_micros: 9, values: {} },
  ],
  rows_sampled: false,
  selected_serial: "451379",
  serials: ["451379"],
};

describe("the diagnostics call worker", () => {
  it("answers a call with the answer's columns", async () => {
    respond = () => new Response(JSON.stringify(ANSWER));
    const reply = await call();
    expect("answer" in reply).toBe(true);
    const { answer } = reply as Extract<CallReply, { answer: unknown }>;
    expect(Array.from(answer.rows.times)).toEqual([5, 9]);
    expect(Array.from(answer.rows.columns.get("noise_mv")!.values)).toEqual([197, NaN]);
  });

  // The page throws each again as the same kind of error (diagnostics-answer-reader).
  it.each([
    ["a failed call: its error text", () => new Response('{"error":"the database is busy"}', { status: 503 }), "Error", "the database is busy"],
    ["a body that is not JSON", () => new Response("{"), "SyntaxError", undefined],
    ["an answer the schema refuses", () => new Response('{"loaded":1}'), "Error", /^Invalid receiver_diagnostics response: /],
    [
      "an answer past what the page reads",
      () => new Response("{}", { headers: { "Content-Length": String(300 * 1024 * 1024) } }),
      "AnswerTooLargeError",
      "receiver_diagnostics: the answer (300 MiB) is too large for the page to read; choose a shorter range.",
    ],
  ] as const)("answers %s with its error", async (_name, response, name, message) => {
    respond = response;
    const reply = await call();
    expect(reply).toMatchObject({ error: { name } });
    if (message !== undefined) expect((reply as Extract<CallReply, { error: unknown }>).error.message).toMatch(message);
  });

  it("reads a desktop answer's text as it reads a fetched body", async () => {
    respond = () => new Response(JSON.stringify(ANSWER));
    const fetched = await call();
    const read = await readText(JSON.stringify(ANSWER));
    expect({ ...read, id: 0 }).toEqual({ ...fetched, id: 0 });
    expect(await readText('{"loaded":1}')).toMatchObject({ error: { name: "Error", message: expect.stringMatching(/^Invalid receiver_diagnostics response: /) } });
  });

  it("does not read the body of a call given up while it came", async () => {
    let finish: (() => void) | null = null;
    respond = () => new Response(new ReadableStream({
      start(controller) {
        // Not JSON: read, it would answer a SyntaxError.
        controller.enqueue(new TextEncoder().encode("not an answer"));
        finish = () => controller.close();
      },
    }));
    const id = nextId;
    const replied = call();
    await vi.waitFor(() => expect(finish).not.toBeNull());
    scope.onmessage!({ data: { type: "abort", id } });
    finish!();
    expect(await replied).toEqual({ id, error: { name: "AbortError", message: "Aborted" } });
  });
});

describe("the detail matrix's call worker", () => {
  const EVENTS = {
    loaded: true, range_start_micros: 0, range_end_micros: 20, capped: false, row_cap: 10000,
    rows: [{ event_type: "EVENT_INIT", time_micros: 5, serial: "451379", detail: null, source: "a.csv", extra: 1 }],
  };

  it("answers with the JSON of the answer as its schema keeps it", async () => {
    respond = () => new Response(JSON.stringify(EVENTS));
    const reply = await call("event_markers", "checked");
    // A field the schema does not list is dropped, as the page's own check drops it.
    expect(reply).toEqual({ id: expect.any(Number), checkedJson: expect.any(String) });
    const { checkedJson } = reply as Extract<CallReply, { checkedJson: string }>;
    expect(JSON.parse(checkedJson)).toEqual({ ...EVENTS, rows: [{ event_type: "EVENT_INIT", time_micros: 5, serial: "451379", detail: null, source: "a.csv" }] });
  });

  it.each([
    ["an answer the schema refuses", "event_markers", '{"loaded":true,"rows":[{}]}', /^Invalid event_markers response: /],
    ["a command it has no schema for", "ranked_summary", "{}", "ranked_summary: no schema to check its answer against"],
  ] as const)("answers %s with an error", async (_name, command, body, message) => {
    respond = () => new Response(body);
    const reply = await call(command, "checked");
    expect(reply).toMatchObject({ error: { name: "Error" } });
    expect((reply as Extract<CallReply, { error: unknown }>).error.message).toMatch(message);
  });
});
