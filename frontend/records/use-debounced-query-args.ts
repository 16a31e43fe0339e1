// A view's query arguments as the query hooks see them: a new value only once it has stayed the same
// for the view's debounce time, so a drag or a wheel gesture asks for few ranges. Values are compared
// by content (their JSON text), so an equal object built anew neither restarts nor extends the wait.
// The wait counts from the render that first showed the new value (see query-args-debounce), and a
// query hook given `settles` sends its request from the timer itself, before the render that follows.
import { useEffect, useState, useSyncExternalStore } from "react";
import { PAGE_DEBOUNCE_CLOCK, SETTLE_ORDER, createArgsDebounce } from "./query-args-debounce";
import type { SettledArgsSource } from "./query-args-debounce";

export interface DebouncedQueryArgs<A> {
  /** The settled arguments (undefined until the first ones have settled). */
  args: A | null | undefined;
  /** The latest arguments differ from the settled ones: a request is still to come. */
  pending: boolean;
  /** Tells a query hook of the settled arguments as soon as they settle (its `settles` option). */
  settles: SettledArgsSource<A | null | undefined>;
}

export function queryArgsKey(args: unknown): string | null {
  return args === null || args === undefined ? null : JSON.stringify(args);
}

/** `order`: where this view's request leaves among those of one commit (see `SETTLE_ORDER`). */
export function useDebouncedQueryArgs<A>(
  args: A | null | undefined,
  delayMs: number,
  order: number = SETTLE_ORDER.other,
): DebouncedQueryArgs<A> {
  const key = queryArgsKey(args);
  const [debounce] = useState(() => createArgsDebounce<A | null | undefined>(PAGE_DEBOUNCE_CLOCK, undefined, order));
  debounce.see(key);
  useEffect(() => {
    debounce.arm(key, args, delayMs);
    return debounce.stop;
    // The value is taken with its key: an equal value in a new object changes nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debounce, key, delayMs]);
  const settled = useSyncExternalStore(debounce.subscribe, debounce.settled);
  return { args: settled.value, pending: settled.key !== key, settles: debounce };
}
