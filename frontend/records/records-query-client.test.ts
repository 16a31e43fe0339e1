import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createInFlightRegistry, isAbortError, requestAbortError } from "./in-flight-registry";
import type { InFlightRegistry } from "./in-flight-registry";
import { createSerializedInvoker } from "./serialized-invoker";
import { KEPT_ANSWERS_PER_COMMAND, createSerializedQuery, requestKeyFor, trimCachedAnswers } from "./serialized-query";
import type { QueryKey, SerializedQuery } from "./serialized-query";

// A back end that answers each call after `latency` ms and each cancel after `cancelLatency` ms; a
// cancel, or a newer call of the family starting, makes the running calls of that family fail as the
// real one does. `abortable`: an aborted signal ends the page's call at once (browser mode), while
// the back end's work goes on until it is superseded or done.
function fakeBackend({ latency = 100, cancelLatency = 10, abortable = false } = {}) {
  const started: { family: string; args: unknown; at: number }[] = [];
  const cancels: { family: string; at: number }[] = [];
  const running = new Map<string, number>();
  let overlap = 0;
  const superseded = new Map<string, (() => void)[]>();
  const supersede = (family: string) => {
    for (const stop of superseded.get(family) ?? []) stop();
    superseded.set(family, []);
  };
  const fetchFor = (family: string) => (args: unknown, options: { signal?: AbortSignal; abortIpc?: boolean }) => {
    expect(options.abortIpc).toBe(false);
    started.push({ family, args, at: Date.now() });
    supersede(family);
    const now = (running.get(family) ?? 0) + 1;
    running.set(family, now);
    overlap = Math.max(overlap, now);
    return new Promise<unknown>((resolve, reject) => {
      let finished = false;
      const done = () => {
        if (!finished) running.set(family, (running.get(family) ?? 1) - 1);
        finished = true;
      };
      const timer = setTimeout(() => {
        done();
        resolve({ answer: args });
      }, latency);
      const list = superseded.get(family) ?? [];
      list.push(() => {
        clearTimeout(timer);
        done();
        reject(new Error(`${family}: superseded by a newer request`));
      });
      superseded.set(family, list);
      if (abortable) options.signal?.addEventListener("abort", () => reject(requestAbortError()), { once: true });
    });
  };
  const invokeCancel = (_command: string, target: Record<string, unknown>) => {
    const family = String(target.family);
    cancels.push({ family, at: Date.now() });
    return new Promise((resolve) =>
      setTimeout(() => {
        supersede(family);
        resolve({ canceled: true });
      }, cancelLatency),
    );
  };
  return { started, cancels, fetchFor, invokeCancel, maxOverlap: () => overlap };
}

const FAMILY: Readonly<{ family: string }> = Object.freeze({ family: "detail_matrix" });

interface View {
  query: SerializedQuery<unknown, unknown>;
  ask: (args: unknown, revision?: number) => void;
  unmount: () => void;
  shown: unknown[];
}

function mountView(
  backend: ReturnType<typeof fakeBackend>,
  registry: InFlightRegistry,
  queryClient: QueryClient,
  family = FAMILY,
  browserMode = false,
): View {
  const query = createSerializedQuery<unknown, unknown>({
    command: family.family,
    fetch: backend.fetchFor(family.family),
    queryClient,
    cancelCmd: "records_query_cancel",
    cancelArgs: family,
    browserMode,
    invokeCancel: backend.invokeCancel,
    registry,
  });
  const unmount = query.mount();
  const shown: unknown[] = [];
  query.subscribe(() => {
    const { data } = query.getState();
    if (data !== undefined && shown[shown.length - 1] !== data) shown.push(data);
  });
  const ask = (args: unknown, revision = 1) => {
    const queryKey: QueryKey = [family.family, args, revision];
    query.sync({ args, queryKey, requestKey: requestKeyFor(queryKey, true) });
  };
  return { query, ask, unmount, shown };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("records query client", () => {
  let backend: ReturnType<typeof fakeBackend>;
  let registry: InFlightRegistry;
  let queryClient: QueryClient;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    backend = fakeBackend();
    registry = createInFlightRegistry();
    queryClient = new QueryClient();
  });
  afterEach(() => {
    vi.useRealTimers();
    queryClient.clear();
  });

  it("two views asking the same arguments at once share one back-end call", async () => {
    const a = mountView(backend, registry, queryClient);
    const b = mountView(backend, registry, queryClient);
    a.ask({ range: 1 });
    b.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(1);
    expect(a.shown).toEqual([{ answer: { range: 1 } }]);
    expect(b.shown).toEqual([{ answer: { range: 1 } }]);
    expect(a.query.getState()).toMatchObject({ status: "success", isFetching: false, error: null });
  });

  // In both modes the replaced call is cancelled in the back end and the newest waits for that cancel's
  // answer (browser mode's abort ends only the page's HTTP call); the changes made meanwhile are never
  // asked.
  it.each([
    { mode: "desktop", browserMode: false, cancels: 1, started: [[1, 0], [4, 30]] },
    { mode: "browser", browserMode: true, cancels: 1, started: [[1, 0], [4, 30]] },
  ])("three quick changes deliver only the newest, never two running at once ($mode)", async ({ browserMode, cancels, started }) => {
    backend = fakeBackend({ abortable: browserMode });
    const view = mountView(backend, registry, queryClient, FAMILY, browserMode);
    view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(20);
    view.ask({ range: 2 });
    await settle();
    view.ask({ range: 3 });
    await settle();
    view.ask({ range: 4 });
    await vi.advanceTimersByTimeAsync(500);
    expect(backend.cancels).toHaveLength(cancels);
    expect(backend.started.map((s) => [(s.args as { range: number }).range, s.at])).toEqual(started);
    expect(backend.maxOverlap()).toBe(1);
    expect(view.shown).toEqual([{ answer: { range: 4 } }]);
    expect(view.query.getState()).toMatchObject({ status: "success", error: null });
  });

  it("in browser mode, a request nobody wants any more is still cancelled in the back end", async () => {
    backend = fakeBackend({ abortable: true });
    const view = mountView(backend, registry, queryClient, FAMILY, true);
    const shared = mountView(backend, registry, queryClient, FAMILY, true);
    view.ask({ range: 1 });
    shared.ask({ range: 2 });
    await vi.advanceTimersByTimeAsync(20);
    view.query.sync({ args: null, queryKey: [FAMILY.family, null, 1], requestKey: null });
    await vi.advanceTimersByTimeAsync(20);
    expect(backend.cancels.map((c) => c.at)).toEqual([20]);
    // The other view's request, waiting for its family, starts once the cancel is answered.
    expect(backend.started.map((s) => [s.args, s.at])).toEqual([[{ range: 1 }, 0], [{ range: 2 }, 30]]);
  });

  it("views with different arguments of one family never run at once; the second waits for the first", async () => {
    const a = mountView(backend, registry, queryClient);
    const b = mountView(backend, registry, queryClient);
    const other = mountView(backend, registry, queryClient, Object.freeze({ family: "event_markers" }));
    a.ask({ range: 1 });
    b.ask({ range: 2 });
    other.ask({ range: 3 });
    await vi.advanceTimersByTimeAsync(50);
    expect(backend.started.map((s) => s.family)).toEqual(["detail_matrix", "event_markers"]);
    await vi.advanceTimersByTimeAsync(60);
    expect(backend.started.map((s) => s.at)).toEqual([0, 0, 100]);
    await vi.advanceTimersByTimeAsync(100);
    expect(b.shown).toEqual([{ answer: { range: 2 } }]);
    expect(backend.maxOverlap()).toBe(1);
  });

  it("cancelling a request still waiting for its family releases it without a back-end cancel", async () => {
    const a = mountView(backend, registry, queryClient);
    const b = mountView(backend, registry, queryClient);
    a.ask({ range: 1 });
    b.ask({ range: 2 });
    await vi.advanceTimersByTimeAsync(10);
    b.ask({ range: 3 });
    await vi.advanceTimersByTimeAsync(300);
    expect(backend.cancels).toEqual([]);
    expect(backend.started.map((s) => s.args)).toEqual([{ range: 1 }, { range: 3 }]);
    expect(b.shown).toEqual([{ answer: { range: 3 } }]);
  });

  it("a view leaving a shared call sends no cancel and waits until the call ends", async () => {
    const a = mountView(backend, registry, queryClient);
    const b = mountView(backend, registry, queryClient);
    a.ask({ range: 1 });
    b.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(10);
    a.ask({ range: 2 });
    await vi.advanceTimersByTimeAsync(50);
    expect(backend.cancels).toEqual([]);
    expect(backend.started).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(b.shown).toEqual([{ answer: { range: 1 } }]);
    expect(a.shown).toEqual([{ answer: { range: 2 } }]);
    expect(backend.started.map((s) => s.at)).toEqual([0, 100]);
  });

  it("serves a fresh cached answer to a new view without asking, and asks again after the cache is dropped", async () => {
    const a = mountView(backend, registry, queryClient);
    a.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    const b = mountView(backend, registry, queryClient);
    b.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(1);
    expect(b.query.getState()).toMatchObject({ status: "success", data: { answer: { range: 1 } } });
    queryClient.removeQueries();
    const c = mountView(backend, registry, queryClient);
    c.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(2);
    // A new data revision is a new key.
    a.ask({ range: 1 }, 2);
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(3);
  });

  it("keeps only the newest answers of each command, so a long drag does not hold every range it passed", async () => {
    const other = mountView(backend, registry, queryClient, { family: "event_markers" });
    other.ask({ range: 0 });
    const view = mountView(backend, registry, queryClient);
    for (let range = 1; range <= KEPT_ANSWERS_PER_COMMAND + 3; range += 1) {
      view.ask({ range });
      await vi.advanceTimersByTimeAsync(150);
    }
    const cachedRanges = (command: string) =>
      queryClient.getQueryCache().findAll({ queryKey: [command] }).map((query) => (query.queryKey[1] as { range: number }).range).sort((a, b) => a - b);
    expect(cachedRanges("detail_matrix")).toEqual(Array.from({ length: KEPT_ANSWERS_PER_COMMAND }, (_, k) => k + 4));
    expect(cachedRanges("event_markers")).toEqual([0]);
    // The newest is served from the cache; one dropped is asked again.
    const asked = backend.started.length;
    const later = mountView(backend, registry, queryClient);
    later.ask({ range: KEPT_ANSWERS_PER_COMMAND + 3 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(asked);
    later.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(asked + 1);
    // Of answers stored in the same millisecond the later ones are the newer.
    queryClient.clear();
    for (let range = 1; range <= 3; range += 1) queryClient.setQueryData(["detail_matrix", { range }, 1], { range });
    trimCachedAnswers(queryClient, "detail_matrix", 2);
    expect(cachedRanges("detail_matrix")).toEqual([2, 3]);
  });

  it("equal arguments in new objects neither ask again nor disturb what is shown", async () => {
    const view = mountView(backend, registry, queryClient);
    view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    let notified = 0;
    view.query.subscribe(() => (notified += 1));
    for (let i = 0; i < 5; i += 1) view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    expect([notified, backend.started.length]).toEqual([0, 1]);
  });

  it("settled arguments start their request before the render; the render's own sync then asks nothing", async () => {
    const view = mountView(backend, registry, queryClient);
    view.query.settle({ range: 1 });
    await settle();
    expect(backend.started).toEqual([]);
    view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(150);
    view.query.settle({ range: 2 });
    await settle();
    expect(backend.started.map((s) => s.args)).toEqual([{ range: 1 }, { range: 2 }]);
    view.ask({ range: 2 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(2);
    expect(view.shown).toEqual([{ answer: { range: 1 } }, { answer: { range: 2 } }]);
    // Absent arguments, and a hook that asks nothing, wait for the render.
    view.query.settle(null);
    view.ask(null);
    view.query.settle({ range: 3 });
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toHaveLength(2);
    expect(view.query.getState()).toMatchObject({ status: "pending", data: undefined });
  });

  it("absent arguments show the initial state, send nothing and cancel what ran", async () => {
    const view = mountView(backend, registry, queryClient);
    view.ask(null);
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.started).toEqual([]);
    expect(view.query.getState()).toMatchObject({ status: "pending", fetchStatus: "idle", data: undefined });
    view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(20);
    expect(view.query.getState()).toMatchObject({ isLoading: true, isFetching: true, status: "pending" });
    view.ask(undefined);
    await vi.advanceTimersByTimeAsync(300);
    expect(backend.cancels).toHaveLength(1);
    expect(view.shown).toEqual([]);
    expect(view.query.getState()).toMatchObject({ status: "pending", isFetching: false, data: undefined });
  });

  it("an unmounted view receives no late answer and its call is cancelled", async () => {
    const view = mountView(backend, registry, queryClient);
    view.ask({ range: 1 });
    await vi.advanceTimersByTimeAsync(20);
    view.unmount();
    await vi.advanceTimersByTimeAsync(300);
    expect(backend.cancels).toHaveLength(1);
    expect(view.shown).toEqual([]);
  });

  /** A mounted query of `command` whose arguments are a range number, asked by `ask`. */
  const rangeQuery = (command: string, fetch: (args: { range: number } | null | undefined) => Promise<unknown>) => {
    const query = createSerializedQuery<{ range: number }, unknown>({
      command,
      fetch,
      queryClient,
      browserMode: true,
      invokeCancel: () => Promise.resolve(),
      registry,
    });
    query.mount();
    const ask = (range: number) => {
      const queryKey: QueryKey = [command, { range }, 1];
      query.sync({ args: { range }, queryKey, requestKey: requestKeyFor(queryKey, true) });
    };
    return { query, ask };
  };

  it("a failed request keeps the data shown, reports its error once and is not retried on its own", async () => {
    let fail = false;
    const { query, ask } = rangeQuery(
      "ranked_summary",
      (args) => (fail ? Promise.reject(new Error("ranked_summary: database is busy")) : Promise.resolve(args)),
    );
    ask(1);
    await settle();
    fail = true;
    const onError = vi.fn();
    const queryKey: QueryKey = ["ranked_summary", { range: 2 }, 1];
    query.sync({ args: { range: 2 }, queryKey, requestKey: requestKeyFor(queryKey, true), onError });
    await vi.advanceTimersByTimeAsync(1000);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(query.getState()).toMatchObject({
      status: "error",
      isError: true,
      data: { range: 1 },
      error: new Error("ranked_summary: database is busy"),
    });
    fail = false;
    ask(3);
    await settle();
    expect(query.getState()).toMatchObject({ status: "success", error: null, data: { range: 3 } });
  });

  it("a failed key wanted again after another request started is asked again, not left loading (A fails, B, A)", async () => {
    const asked: number[] = [];
    const { query, ask } = rangeQuery("receiver_diagnostics", (args) => {
      asked.push(args!.range);
      return asked.length === 1
        ? Promise.reject(new Error("receiver_diagnostics: database is busy"))
        : new Promise((resolve) => setTimeout(() => resolve(args), 100));
    });
    ask(1);
    await settle();
    expect(query.getState()).toMatchObject({ isError: true, isFetching: false });
    ask(2);
    await vi.advanceTimersByTimeAsync(10);
    ask(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toEqual([1, 2, 1]);
    expect(query.getState()).toMatchObject({ status: "success", isFetching: false, data: { range: 1 } });
  });

  it("a throwing callback is logged and changes nothing else", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = mountView(backend, registry, queryClient);
    const queryKey: QueryKey = ["detail_matrix", { range: 1 }, 1];
    view.query.sync({
      args: { range: 1 },
      queryKey,
      requestKey: requestKeyFor(queryKey, true),
      onSuccess: () => {
        throw new Error("view bug");
      },
    });
    await vi.advanceTimersByTimeAsync(150);
    expect(log).toHaveBeenCalledWith("useSerializedInvokeQuery.onSuccess callback threw", expect.any(Error));
    expect(view.query.getState().status).toBe("success");
    log.mockRestore();
  });
});

describe("serialized invoker", () => {
  it("an abandoned call is never delivered, even when its key is wanted again (A, B, A)", async () => {
    const calls: { key: string; signal: AbortSignal; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
    const invoker = createSerializedInvoker<string, string>({
      invoke: (_args, signal, key) =>
        new Promise((resolve, reject) => {
          calls.push({ key, signal, resolve, reject });
          signal.addEventListener("abort", () => reject(new DOMException("Request aborted", "AbortError")));
        }),
    });
    const delivered: string[] = [];
    const request = (key: string) => ({
      key,
      args: key,
      onSuccess: (v: string) => delivered.push(`ok ${v}`),
      onError: (e: Error) => delivered.push(`error ${e.message}`),
    });
    invoker.update(request("A"));
    await Promise.resolve();
    invoker.update(request("B"));
    invoker.update(request("A"));
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(calls.map((c) => [c.key, c.signal.aborted])).toEqual([["A", true], ["A", false]]);
    calls[1].resolve("second A");
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(delivered).toEqual(["ok second A"]);
  });

  it("wraps a non-error failure into an error of its text, and drops outcomes after reset or dispose", async () => {
    const pending: ((v: unknown) => void)[] = [];
    const rejecting = createSerializedInvoker<null, unknown>({ invoke: () => Promise.reject("plain text") });
    const errors: Error[] = [];
    rejecting.update({ key: "k", args: null, onError: (e) => errors.push(e) });
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(errors.map((e) => [e instanceof Error, e.message])).toEqual([[true, "plain text"]]);

    const late = createSerializedInvoker<null, unknown>({ invoke: () => new Promise((resolve) => pending.push(resolve)) });
    const seen = vi.fn();
    late.update({ key: "a", args: null, onSuccess: seen });
    await Promise.resolve();
    late.reset();
    pending[0]("late");
    late.update({ key: "b", args: null, onSuccess: seen });
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    late.dispose();
    pending[1]("after dispose");
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(seen).not.toHaveBeenCalled();
  });
});

describe("a request the back end dropped for a newer one of its family", () => {
  // The page sends a family's next request only after the replaced one is released, so the wanted
  // request meets such a failure only when something else asked the family meanwhile: it is the
  // request's outcome, delivered like any failure and not asked again.
  it.each([
    { failure: "ranked_summary: superseded by a newer request", browserMode: true },
    { failure: "ranked_summary: superseded by a newer request", browserMode: false },
    { failure: "ranked_summary: superseded by a newer project state", browserMode: true },
  ])("\"$failure\" is delivered as the error once (browser mode $browserMode)", async ({ failure, browserMode }) => {
    const started: string[] = [];
    const query = createSerializedQuery<unknown, unknown>({
      command: "ranked_summary",
      fetch: () => {
        started.push("call");
        return started.length === 1 ? Promise.reject(new Error(failure)) : Promise.resolve(`answer ${started.length}`);
      },
      queryClient: new QueryClient(),
      browserMode,
      invokeCancel: () => Promise.resolve(null),
    });
    const seen: string[] = [];
    const unmount = query.mount();
    const queryKey: QueryKey = ["ranked_summary", { range: 1 }, 0];
    query.sync({
      args: { range: 1 },
      queryKey,
      requestKey: requestKeyFor(queryKey, true),
      onSuccess: (answer) => seen.push(`ok ${String(answer)}`),
      onError: (error) => seen.push(`error ${error.message}`),
    });
    for (let i = 0; i < 40; i += 1) await Promise.resolve();
    expect(seen).toEqual([`error ${failure}`]);
    expect(started).toHaveLength(1);
    expect(query.getState()).toMatchObject({ status: "error", isError: true, error: { message: failure } });
    unmount();
  });
});

describe("in-flight registry", () => {
  it("rejects an already aborted caller and settles a caller that aborts with the abort error", async () => {
    const registry = createInFlightRegistry();
    const aborted = new AbortController();
    aborted.abort();
    const scope = {};
    await expect(registry.subscribe("k", aborted.signal, () => Promise.resolve(1), scope)).rejects.toMatchObject({
      name: "AbortError",
      message: "Request aborted",
    });
    const caller = new AbortController();
    const result = registry.subscribe("k", caller.signal, () => new Promise(() => {}), scope);
    caller.abort();
    const error = await result.catch((e: unknown) => e);
    expect(isAbortError(error)).toBe(true);
    // The call was started and nobody subscribes: a cancel goes out and its answer releases the entry.
    let sent = 0;
    let answerCancel = () => {};
    const release = registry.cancelOrWaitUntilReleased("k", () => {
      sent += 1;
      return new Promise<void>((resolve) => (answerCancel = resolve));
    });
    expect(sent).toBe(1);
    let released = false;
    void release?.then(() => (released = true));
    await Promise.resolve();
    expect(released).toBe(false);
    answerCancel();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(released).toBe(true);
    expect(registry.cancelOrWaitUntilReleased("k", () => undefined)).toBeUndefined();
  });
});
