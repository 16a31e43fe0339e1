import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_ORDER, UNSETTLED, createArgsDebounce, createWaitTimers, mapSettledArgs, stampPerTask } from "./query-args-debounce";
import type { DebounceClock } from "./query-args-debounce";

// A render shows a key at `at` (see); its effect runs `render` ms later (arm). Each case lists the
// renders and the settlements that must follow, with their times.
interface Render {
  at: number;
  key: string | null;
  render?: number;
}

const clock = (): DebounceClock => ({
  now: () => Date.now(),
  setTimer: (task, ms) => setTimeout(task, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  changedAt: () => Date.now(),
});

describe("debounced query arguments", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  async function run(renders: Render[], until = 500) {
    const debounce = createArgsDebounce<string | null>(clock());
    const settled: { at: number; key: string | null }[] = [];
    debounce.onSettle((value) => settled.push({ at: Date.now(), key: value }));
    for (const { at, key, render = 0 } of renders) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      debounce.see(key);
      await vi.advanceTimersByTimeAsync(render);
      debounce.arm(key, key, 50);
    }
    await vi.advanceTimersByTimeAsync(until - Date.now());
    return { settled, debounce };
  }

  it.each<[string, Render[], { at: number; key: string | null }[]]>([
    ["the first value waits the delay from its render", [{ at: 0, key: "A" }], [{ at: 50, key: "A" }]],
    ["a render of 30 ms does not lengthen the wait", [{ at: 0, key: "A", render: 30 }], [{ at: 50, key: "A" }]],
    ["a render longer than the delay settles in its effect", [{ at: 10, key: "A", render: 70 }], [{ at: 80, key: "A" }]],
    [
      "a new key restarts the wait from its own render",
      [{ at: 0, key: "A", render: 5 }, { at: 20, key: "B", render: 5 }],
      [{ at: 70, key: "B" }],
    ],
    [
      "equal content shown again neither restarts nor extends the wait",
      [{ at: 0, key: "A" }, { at: 30, key: "A", render: 10 }],
      [{ at: 50, key: "A" }],
    ],
    [
      "going back to the settled value within the wait settles nothing new",
      [{ at: 0, key: "A" }, { at: 100, key: "B" }, { at: 120, key: "A" }],
      [{ at: 50, key: "A" }],
    ],
    [
      "absent arguments settle like any other value",
      [{ at: 0, key: "A" }, { at: 100, key: null, render: 20 }],
      [{ at: 50, key: "A" }, { at: 150, key: null }],
    ],
  ])("%s", async (_name, renders, expected) => {
    const { settled } = await run(renders);
    expect(settled).toEqual(expected);
  });

  it("a value armed without its render having been shown waits the whole delay", async () => {
    const debounce = createArgsDebounce<string>(clock());
    const settled: number[] = [];
    debounce.onSettle(() => settled.push(Date.now()));
    debounce.see("A");
    await vi.advanceTimersByTimeAsync(20);
    debounce.arm("B", "B", 50);
    await vi.advanceTimersByTimeAsync(100);
    expect(settled).toEqual([70]);
  });

  it("stopping drops the wait; the store keeps what settled last and tells the query before the view", async () => {
    const debounce = createArgsDebounce<{ range: number }>(clock());
    const order: string[] = [];
    const stopEarly = mapSettledArgs(debounce, (value) => value.range).onSettle((range) => order.push(`query ${range}`));
    debounce.subscribe(() => order.push(`view ${String(debounce.settled().key)}`));
    expect(debounce.settled()).toEqual({ key: UNSETTLED, value: undefined });
    debounce.see("1");
    debounce.arm("1", { range: 1 }, 50);
    await vi.advanceTimersByTimeAsync(50);
    debounce.see("2");
    debounce.arm("2", { range: 2 }, 50);
    await vi.advanceTimersByTimeAsync(20);
    debounce.stop();
    await vi.advanceTimersByTimeAsync(100);
    expect(order).toEqual(["query 1", "view 1"]);
    expect(debounce.settled()).toEqual({ key: "1", value: { range: 1 } });
    stopEarly();
    debounce.see("3");
    debounce.arm("3", { range: 3 }, 50);
    await vi.advanceTimersByTimeAsync(50);
    expect(order).toEqual(["query 1", "view 1", "view 3"]);
  });
});

describe("views changed by one commit", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("settle in one task: every query hears before any view, and a view that changes again leaves the others", async () => {
    const shared = { ...clock(), changedAt: stampPerTask(() => Date.now()) };
    const timers = createWaitTimers(shared);
    const [diagnostics, ranked, matrix] = [0, 1, 2].map(() => createArgsDebounce<string>(shared, timers));
    const order: string[] = [];
    for (const [name, debounce] of [["diagnostics", diagnostics], ["ranked", ranked], ["matrix", matrix]] as const) {
      debounce.onSettle((value) => order.push(`${name} asks ${value}`));
      debounce.subscribe(() => order.push(`${name} shows ${String(debounce.settled().key)}`));
      debounce.see("A");
    }
    await vi.advanceTimersByTimeAsync(12);
    diagnostics.arm("A", "A", 50);
    ranked.arm("A", "A", 50);
    matrix.arm("A", "A", 50);
    await vi.advanceTimersByTimeAsync(20);
    matrix.see("B");
    matrix.arm("B", "B", 50);
    await vi.advanceTimersByTimeAsync(18);
    expect(order).toEqual(["diagnostics asks A", "ranked asks A", "diagnostics shows A", "ranked shows A"]);
    await vi.advanceTimersByTimeAsync(32);
    expect(order.slice(4)).toEqual(["matrix asks B", "matrix shows B"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("settle the light views first, whatever order their waits were armed in", async () => {
    const shared = { ...clock(), changedAt: stampPerTask(() => Date.now()) };
    const timers = createWaitTimers(shared);
    const views = [
      ["matrix cells", SETTLE_ORDER.other],
      ["diagnostics", SETTLE_ORDER.diagnostics],
      ["matrix events", SETTLE_ORDER.other],
      ["ranked", SETTLE_ORDER.ranked],
    ] as const;
    const asked: string[] = [];
    const debounces = views.map(([name, order]) => {
      const debounce = createArgsDebounce<string>(shared, timers, order);
      debounce.onSettle(() => asked.push(name));
      debounce.see("A");
      return debounce;
    });
    for (const debounce of debounces) debounce.arm("A", "A", 50);
    await vi.advanceTimersByTimeAsync(50);
    expect(asked).toEqual(["diagnostics", "ranked", "matrix cells", "matrix events"]);
  });
});

describe("the change moment of one go of rendering", () => {
  it("is the same for every view rendered in one task and new after it", async () => {
    let t = 0;
    const changedAt = stampPerTask(() => (t += 7));
    const inOneRender = [changedAt(), changedAt(), changedAt()];
    await Promise.resolve();
    expect(inOneRender).toEqual([7, 7, 7]);
    expect(changedAt()).toBe(14);
  });
});
