import { describe, expect, it, vi } from "vitest";
import type { PageBridge } from "./page-bridge";
import { MISSING_TOKEN_MESSAGE } from "./access-token";
import { TokenRefusedError } from "./answer-reading";
import {
  AnswerTooLargeError,
  InvokeOutcomeUnconfirmedError,
  StreamedInvokeError,
  createBackendClient,
  toCamelCaseArgs,
} from "./backend";

function streamOf(chunks: string[], failAfter = false): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  let next = 0;
  return new ReadableStream({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(encoder.encode(chunks[next++]));
      else if (failAfter) controller.error(new TypeError("network reset"));
      else controller.close();
    },
  });
}

function browserClient(respond: (url: string, init: RequestInit) => Promise<Response>, token: string | null = "t0k3n") {
  const fetch = vi.fn(respond);
  const client = createBackendClient({
    desktop: false,
    loadBridge: () => Promise.reject(new Error("no bridge")),
    fetch: fetch as unknown as typeof globalThis.fetch,
    accessToken: () => Promise.resolve(token),
  });
  return { client, fetch };
}

describe("argument keys for the desktop bridge", () => {
  it.each([
    ["expected_project_root", "expectedProjectRoot"],
    ["range_start_micros", "rangeStartMicros"],
    ["paths", "paths"],
    ["a__b", "a_B"],
    ["bucket_2x", "bucket2x"],
    ["keep_Upper", "keep_Upper"],
    ["trailing_", "trailing_"],
  ])("%s becomes %s", (key, expected) => {
    expect(Object.keys(toCamelCaseArgs({ [key]: 1 }))).toEqual([expected]);
  });

  it("converts only the top level and passes nested values by reference", () => {
    const request = { files_review_id: "r1", cleanup_paths: ["a"] };
    const converted = toCamelCaseArgs({ request, expected_project_root: "/p" });
    expect(converted).toEqual({ request, expectedProjectRoot: "/p" });
    expect(converted.request).toBe(request);
  });
});

describe("desktop bridge path", () => {
  function desktopClient(invoke: PageBridge["invoke"]) {
    const bridge: PageBridge = { invoke: vi.fn(invoke), channel: vi.fn() };
    const fetch = vi.fn();
    const client = createBackendClient({
      desktop: true,
      loadBridge: async () => bridge,
      fetch: fetch as unknown as typeof globalThis.fetch,
      accessToken: () => Promise.resolve(null),
    });
    return { client, bridge, fetch };
  }

  it("sends converted keys and no arguments when there are none", async () => {
    const { client, bridge, fetch } = desktopClient(async () => ({ ok: true }));
    await client.invokeBackend("files_set_included", { paths: ["a"], included: true, expected_project_root: "/p" });
    await client.invokeBackend("project_status");
    expect(bridge.invoke).toHaveBeenNthCalledWith(1, "files_set_included", {
      paths: ["a"],
      included: true,
      expectedProjectRoot: "/p",
    });
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, "project_status", undefined);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("passes the bridge's rejection through unchanged", async () => {
    const failure = new Error("project_open: folder is not readable");
    const { client } = desktopClient(() => Promise.reject(failure));
    await expect(client.invokeBackend("project_open", { path: "/x" })).rejects.toBe(failure);
  });

  it("with abortIpc false still calls the back end on an aborted signal and resolves", async () => {
    const { client, bridge } = desktopClient(async () => 42);
    const controller = new AbortController();
    controller.abort();
    await expect(client.invokeBackend("density_histogram", {}, { signal: controller.signal, abortIpc: false })).resolves.toBe(42);
    expect(bridge.invoke).toHaveBeenCalledOnce();
  });

  it("an abort while waiting rejects at once and drops the later answer", async () => {
    let answer!: (value: unknown) => void;
    const { client } = desktopClient(() => new Promise((resolve) => (answer = resolve)));
    const controller = new AbortController();
    const call = client.invokeBackend("det_window", {}, { signal: controller.signal });
    await Promise.resolve();
    controller.abort();
    await expect(call).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    answer("late");
  });
});

describe("desktop answers read as text", () => {
  const answerText = '{"rows":[1,2]}';
  function textClient(withText: boolean) {
    const bridge: PageBridge = {
      invoke: vi.fn(async () => ({ parsed: true })),
      channel: vi.fn(),
      ...(withText ? { invokeText: vi.fn(async () => answerText) } : {}),
    };
    const client = createBackendClient({
      desktop: true,
      loadBridge: async () => bridge,
      fetch: vi.fn() as unknown as typeof globalThis.fetch,
      accessToken: () => Promise.resolve(null),
    });
    return { client, bridge };
  }

  it.each([
    ["the reader's answer", true, async (): Promise<unknown> => "read", "read"],
    ["the text parsed when the reader declines", true, (): Promise<unknown> | null => null, { rows: [1, 2] }],
    ["the parsed value from a shell without the text form", false, async (): Promise<unknown> => "read", { parsed: true }],
  ] as const)("a call with a text reader resolves to %s", async (_, withText, reader, expected) => {
    const { client, bridge } = textClient(withText);
    const readText = vi.fn(reader);
    await expect(client.invokeBackend("receiver_diagnostics", { serial: "1" }, { readText })).resolves.toEqual(expected);
    if (withText) {
      expect(bridge.invokeText).toHaveBeenCalledWith("receiver_diagnostics", { serial: "1" });
      expect(readText).toHaveBeenCalledWith("receiver_diagnostics", answerText);
    } else {
      expect(readText).not.toHaveBeenCalled();
    }
  });

  it("a call without a text reader takes the parsed value", async () => {
    const { client, bridge } = textClient(true);
    await expect(client.invokeBackend("detail_matrix", {})).resolves.toEqual({ parsed: true });
    expect(bridge.invokeText).not.toHaveBeenCalled();
  });
});

describe("browser mode", () => {
  const json = (status: number, body: unknown) =>
    new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

  it("posts the command and its keys unconverted", async () => {
    const { client, fetch } = browserClient(async () => json(200, { kind: "opened" }));
    await expect(client.invokeBackend("project_open", { path: "/p", expected_project_root: "/p" })).resolves.toEqual({
      kind: "opened",
    });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/invoke");
    expect(init.method).toBe("POST");
    expect(JSON.parse(init.body as string)).toEqual({ cmd: "project_open", args: { path: "/p", expected_project_root: "/p" } });
    expect(init.headers).toEqual({ "Content-Type": "application/json", "X-Corvantiline-Token": "t0k3n" });
    expect(init.credentials).toBeUndefined();
  });

  it.each([
    ["invokeBackend", (c: ReturnType<typeof createBackendClient>) => c.invokeBackend("project_status")],
    ["invokeBackendConfirmed", (c: ReturnType<typeof createBackendClient>) => c.invokeBackendConfirmed("files_set_included", {})],
    ["invokeBackendStreaming", (c: ReturnType<typeof createBackendClient>) => c.invokeBackendStreaming("files_rescan", {}, () => {})],
  ])("%s without a token says so and sends nothing", async (_name, call) => {
    const { client, fetch } = browserClient(async () => json(200, null), null);
    await expect(call(client)).rejects.toThrow(/^This page has no access token\./);
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    [json(500, { error: "project_open: the folder does not exist" }), "project_open: the folder does not exist"],
    [json(403, { error: "" }), "HTTP 403"],
    [new Response("not json", { status: 502 }), "HTTP 502"],
  ])("an error status rejects with the body's error text or the status (%#)", async (response, message) => {
    const { client } = browserClient(async () => response);
    await expect(client.invokeBackend("project_open", {})).rejects.toThrow(new Error(message));
  });

  it.each([
    ["a declared length past the page's bound", () => new Response("[]", { status: 200, headers: { "Content-Length": String(300 * 1024 * 1024) } }), /\(300 MiB\)/],
    ["a body the engine cannot hold as one string", () => {
      const response = new Response("[]", { status: 200 });
      response.json = () => Promise.reject(new RangeError("Invalid string length"));
      return response;
    }, /^receiver_diagnostics: the answer is too large/],
  ])("%s is refused as too large to read, saying so", async (_label, respond, message) => {
    const { client } = browserClient(async () => respond());
    const failure = client.invokeBackend("receiver_diagnostics", {});
    await expect(failure).rejects.toBeInstanceOf(AnswerTooLargeError);
    await expect(failure).rejects.toThrow(message);
  });

  it("an aborted signal rejects without a request", async () => {
    const { client, fetch } = browserClient(async () => json(200, null));
    const controller = new AbortController();
    controller.abort();
    await expect(client.invokeBackend("x", {}, { signal: controller.signal, abortIpc: false })).rejects.toMatchObject({
      name: "AbortError",
    });
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    ["a request that never got an answer", async () => Promise.reject(new TypeError("Failed to fetch"))],
    ["a final body that is not JSON", async () => new Response("{broken", { status: 200 })],
  ])("a confirmed call turns %s into an unconfirmed outcome", async (_case, respond) => {
    const { client } = browserClient(respond);
    const failure = client.invokeBackendConfirmed("files_set_included", { paths: [] });
    await expect(failure).rejects.toBeInstanceOf(InvokeOutcomeUnconfirmedError);
    await expect(failure).rejects.toThrow(
      /^files_set_included: the connection ended before Corvantiline returned the final outcome\. Dataset membership may have changed; refresh to confirm\. /,
    );
  });

  it("once the token is known, a call leaves in the task it is made in, with the same headers", async () => {
    const { client, fetch } = browserClient(async () => json(200, { ok: true }));
    const first = client.invokeBackend("project_status");
    expect(fetch).not.toHaveBeenCalled();
    await first;
    const sent: unknown[] = [];
    const second = client.invokeBackend("receiver_diagnostics", {}, { send: (call) => (sent.push(call.headers), null) });
    expect([sent.length, fetch.mock.calls.length]).toEqual([1, 2]);
    await second;
    expect(fetch.mock.calls[1][1].headers).toEqual({ "Content-Type": "application/json", "X-Corvantiline-Token": "t0k3n" });
  });

  it("a refused token is dropped: the call fails as one without a token, and the next looks for a token again", async () => {
    const tokens = ["stale", "fresh"];
    const refused: string[] = [];
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      const token = (init.headers as Record<string, string>)["X-Corvantiline-Token"];
      return token === "fresh" ? json(200, { ok: true }) : json(403, { error: "forbidden" });
    });
    const client = createBackendClient({
      desktop: false,
      loadBridge: () => Promise.reject(new Error("no bridge")),
      fetch: fetch as unknown as typeof globalThis.fetch,
      accessToken: () => Promise.resolve(tokens[0]),
      tokenRefused: (token) => {
        refused.push(token);
        tokens.shift();
      },
    });
    const calls: [string, () => Promise<unknown>][] = [
      ["plain", () => client.invokeBackend("project_status")],
      ["confirmed", () => client.invokeBackendConfirmed("files_set_included", { paths: [] })],
      ["streamed", () => client.invokeBackendStreaming("files_rescan", {}, () => {})],
      ["through a sender", () => client.invokeBackend("receiver_diagnostics", {}, { send: () => Promise.reject(new TokenRefusedError()) })],
    ];
    for (const [label, call] of calls) {
      tokens.splice(0, tokens.length, "stale", "fresh");
      refused.length = 0;
      await expect(call(), label).rejects.toThrow(MISSING_TOKEN_MESSAGE);
      expect(refused, label).toEqual(["stale"]);
    }
    tokens.splice(0, tokens.length, "fresh");
    await expect(client.invokeBackend("project_status")).resolves.toEqual({ ok: true });
    expect(fetch.mock.calls.at(-1)?.[1].headers).toMatchObject({ "X-Corvantiline-Token": "fresh" });
  });

  it("a refusal of the call's Host or Origin keeps the token", async () => {
    const tokenRefused = vi.fn();
    const client = createBackendClient({
      desktop: false,
      loadBridge: () => Promise.reject(new Error("no bridge")),
      fetch: (async () => json(403, { error: "forbidden origin" })) as unknown as typeof globalThis.fetch,
      accessToken: () => Promise.resolve("t0k3n"),
      tokenRefused,
    });
    await expect(client.invokeBackend("project_status")).rejects.toThrow(/^forbidden origin$/);
    expect(tokenRefused).not.toHaveBeenCalled();
  });

  it("plain invoke rejects with the underlying failure", async () => {
    const { client } = browserClient(() => Promise.reject(new TypeError("Failed to fetch")));
    await expect(client.invokeBackend("x")).rejects.toBeInstanceOf(TypeError);
  });
});

describe("browser-mode streams", () => {
  const line = (type: string, payload: unknown) => `${JSON.stringify({ type, payload })}\n`;
  const streamCases: {
    name: string;
    chunks: string[];
    failAfter?: boolean;
    result?: unknown;
    error?: { type: unknown; message: string | RegExp };
    progress?: unknown[];
  }[] = [
    {
      name: "progress then result, split across chunks",
      chunks: [line("progress", { n: 1 }).slice(0, 10), line("progress", { n: 1 }).slice(10), line("result", "done")],
      result: "done",
      progress: [{ n: 1 }],
    },
    { name: "a last line without line feed", chunks: [line("progress", 1), JSON.stringify({ type: "result", payload: 7 })], result: 7 },
    { name: "result then a broken line", chunks: [line("result", { kind: "applied" }), "{not json\n"], result: { kind: "applied" } },
    { name: "result then a read error", chunks: [line("result", 3)], failAfter: true, result: 3 },
    {
      name: "only progress lines",
      chunks: [line("progress", 1), "\n  \n", line("progress", 2)],
      error: {
        type: InvokeOutcomeUnconfirmedError,
        message:
          "project_sync_apply: the connection ended before Corvantiline returned the final outcome. The Dataset may have been updated; refresh to confirm.",
      },
    },
    {
      name: "an error envelope",
      chunks: [line("progress", 1), line("error", "project_sync_apply: records build failed")],
      error: { type: StreamedInvokeError, message: "project_sync_apply: records build failed" },
    },
    {
      name: "an error envelope without text",
      chunks: [line("error", { code: 1 })],
      error: { type: StreamedInvokeError, message: "project_sync_apply: streamed invoke failed" },
    },
    {
      name: "an unknown envelope",
      chunks: [line("surprise", 1)],
      error: { type: InvokeOutcomeUnconfirmedError, message: /project_sync_apply: unknown streamed invoke envelope$/ },
    },
    {
      name: "a read error before any result",
      chunks: [line("progress", 1)],
      failAfter: true,
      error: { type: InvokeOutcomeUnconfirmedError, message: /refresh to confirm\. network reset$/ },
    },
  ];

  it.each(streamCases)("$name", async ({ chunks, failAfter, result, error, progress }) => {
    const { client, fetch } = browserClient(async () => new Response(streamOf(chunks, failAfter), { status: 200 }));
    const seen: unknown[] = [];
    const call = client.invokeBackendStreaming("project_sync_apply", { files_review_id: "r" }, (p) => seen.push(p));
    if (error) {
      await expect(call).rejects.toBeInstanceOf(error.type);
      await expect(call).rejects.toThrow(error.message);
    } else {
      await expect(call).resolves.toEqual(result);
    }
    if (progress) expect(seen).toEqual(progress);
    expect(fetch.mock.calls[0][0]).toBe("/invoke/stream");
    expect(JSON.parse(fetch.mock.calls[0][1].body as string).args).toEqual({ files_review_id: "r" });
  });

  it("a throwing progress callback does not end the stream", async () => {
    const chunks = [line("progress", 1), line("progress", 2), line("result", "ok")];
    const { client } = browserClient(async () => new Response(streamOf(chunks), { status: 200 }));
    const seen: unknown[] = [];
    const answer = await client.invokeBackendStreaming("files_rescan", {}, (p) => {
      seen.push(p);
      throw new Error("view failed");
    });
    expect(answer).toBe("ok");
    expect(seen).toEqual([1, 2]);
  });

  it("a response without a body is an unconfirmed outcome", async () => {
    const { client } = browserClient(async () => new Response(null, { status: 200 }));
    await expect(client.invokeBackendStreaming("files_rescan", {}, () => {})).rejects.toThrow(
      "The file scan may have completed; refresh to confirm. The streamed response had no body.",
    );
  });

  it("an abort during the request is an unconfirmed outcome", async () => {
    const controller = new AbortController();
    const { client } = browserClient((_url, init) => {
      controller.abort();
      return Promise.reject(init.signal?.reason ?? new Error("aborted"));
    });
    await expect(
      client.invokeBackendStreaming("files_rescan", {}, () => {}, { signal: controller.signal }),
    ).rejects.toBeInstanceOf(InvokeOutcomeUnconfirmedError);
  });
});
