// The wait behind a view's debounced query arguments, without React. A value settles once its content
// (its key) has stayed the same for the delay, counted from the moment the page changed it: the render
// that first showed the new key, not the effect that runs after that render (a commit that renders for
// 30 ms must not make the wait 80 ms). Every view changed by one commit counts from the same moment, so
// their requests leave together. What settles is kept as a small store a hook reads, and listeners hear
// of it in the timer's own task, before any render shows it, so a query can be sent from there.

export interface DebounceClock {
  now: () => number;
  setTimer: (task: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  /** The time of the change the current render shows: the same for everything rendered in one go. */
  changedAt: () => number;
}

/** What has settled: `key` UNSETTLED until the first value has. */
export interface SettledArgs<V> {
  key: string | null | typeof UNSETTLED;
  value: V | undefined;
}

export const UNSETTLED = Symbol("unsettled");

export interface ArgsDebounce<V> {
  /** A render shows the value of `key`: a key other than the one last shown starts its wait now. */
  see: (key: string | null) => void;
  /**
   * After the render that showed `key` (an effect): waits what is left of `delayMs` since the key was
   * first shown, then settles `value`. A key that is the settled one again waits for nothing.
   */
  arm: (key: string | null, value: V, delayMs: number) => void;
  /** Stops the wait (the key changes again, or the view goes). */
  stop: () => void;
  settled: () => SettledArgs<V>;
  /** The view's listener (a render), told after the early listeners. */
  subscribe: (listener: () => void) => () => void;
  /** A query's listener, told first, with the settled value. */
  onSettle: (listener: (value: V) => void) => () => void;
}

const nowMs = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * One stamp per stretch of synchronous work: the first render that asks takes the time, and it holds
 * until the current task (or microtask, where React renders) has finished.
 */
export function stampPerTask(now: () => number = nowMs): () => number {
  let stamp: number | null = null;
  return () => {
    if (stamp === null) {
      stamp = now();
      queueMicrotask(() => (stamp = null));
    }
    return stamp;
  };
}

export const PAGE_DEBOUNCE_CLOCK: DebounceClock = {
  now: nowMs,
  setTimer: (task, ms) => setTimeout(task, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  changedAt: stampPerTask(),
};

/** The wait left of `delayMs` for a change made at `changedAt`, at `now` (never negative, never longer). */
export const remainingWaitMs = (changedAt: number, delayMs: number, now: number) =>
  Math.min(delayMs, Math.max(0, changedAt + delayMs - now));

/** A wait's two steps when it ends: take the value (and tell the queries), then tell the views. */
interface Ending {
  settle: () => void;
  notify: () => void;
  /** Where it settles among the waits ending with it: lower first (see `SETTLE_ORDER`). */
  order: number;
}

/**
 * The order in which the waits of one commit settle, and so their requests leave: the light answers
 * (the diagnostics, the ranked table) are asked for before the heavy matrix statements take the
 * database's cores, whatever order the views' effects armed their waits in.
 */
export const SETTLE_ORDER = { diagnostics: 0, ranked: 1, other: 2 } as const;

/**
 * The timers of the waits: waits that end at the same moment (views changed by one commit) end in one
 * task, every value taken before any view is told, so their requests leave before one render shows
 * them all.
 */
export function createWaitTimers(clock: DebounceClock) {
  const batches = new Map<number, { handle: unknown; members: Set<Ending> }>();
  const fire = (dueAt: number) => {
    const batch = batches.get(dueAt);
    batches.delete(dueAt);
    if (!batch) return;
    // A stable sort: waits of one order settle in the order they were armed.
    const members = [...batch.members].sort((a, b) => a.order - b.order);
    for (const member of members) member.settle();
    for (const member of members) member.notify();
  };
  /** Ends the wait at `dueAt`; returns the function that drops it. */
  return (dueAt: number, ending: Ending): (() => void) => {
    let batch = batches.get(dueAt);
    if (!batch) {
      batch = { handle: clock.setTimer(() => fire(dueAt), Math.max(0, dueAt - clock.now())), members: new Set() };
      batches.set(dueAt, batch);
    }
    const joined = batch;
    joined.members.add(ending);
    return () => {
      joined.members.delete(ending);
      if (joined.members.size === 0 && batches.get(dueAt) === joined) {
        clock.clearTimer(joined.handle);
        batches.delete(dueAt);
      }
    };
  };
}

const PAGE_WAIT_TIMERS = createWaitTimers(PAGE_DEBOUNCE_CLOCK);

export function createArgsDebounce<V>(
  clock: DebounceClock = PAGE_DEBOUNCE_CLOCK,
  waitUntil: ReturnType<typeof createWaitTimers> = clock === PAGE_DEBOUNCE_CLOCK ? PAGE_WAIT_TIMERS : createWaitTimers(clock),
  order: number = SETTLE_ORDER.other,
): ArgsDebounce<V> {
  let shown: { key: string | null; at: number } | null = null;
  let armed: { key: string | null; drop: () => void } | null = null;
  let settled: SettledArgs<V> = { key: UNSETTLED, value: undefined };
  const views = new Set<() => void>();
  const early = new Set<(value: V) => void>();

  const take = (key: string | null, value: V) => {
    settled = { key, value };
    for (const listener of [...early]) listener(value);
  };
  const notify = () => {
    for (const listener of [...views]) listener();
  };

  function stop() {
    armed?.drop();
    armed = null;
  }

  return {
    see(key) {
      if (shown === null || shown.key !== key) shown = { key, at: clock.changedAt() };
    },
    arm(key, value, delayMs) {
      if (armed?.key === key) return;
      stop();
      if (settled.key === key) return;
      // A key armed without having been shown (a render React threw away showed another) waits whole.
      const since = shown?.key === key ? shown.at : clock.now();
      if (remainingWaitMs(since, delayMs, clock.now()) <= 0) {
        // Nothing left to wait (the commit took longer): the queries hear now, the views once the
        // requests this starts are on their way.
        take(key, value);
        queueMicrotask(notify);
        return;
      }
      const entry = { key, drop: () => {} };
      entry.drop = waitUntil(since + delayMs, {
        settle: () => {
          if (armed === entry) armed = null;
          take(key, value);
        },
        notify,
        order,
      });
      armed = entry;
    },
    stop,
    settled: () => settled,
    subscribe(listener) {
      views.add(listener);
      return () => views.delete(listener);
    },
    onSettle(listener) {
      early.add(listener);
      return () => early.delete(listener);
    },
  };
}

/** Where a query hook hears of its arguments settling, before the render that shows them. */
export interface SettledArgsSource<A> {
  onSettle: (listener: (args: A) => void) => () => void;
}

/** The same source with each settled value turned into the query's arguments. */
export function mapSettledArgs<V, A>(source: SettledArgsSource<V>, select: (value: V) => A): SettledArgsSource<A> {
  return { onSettle: (listener) => source.onSettle((value) => listener(select(value))) };
}
