// A view's query arguments as the query hooks see them: a new value only once it has stayed the same
// for the view's debounce time, so a drag or a wheel gesture asks for few ranges. Values are compared
// by content (their JSON text), so an equal object built anew neither restarts nor extends the wait.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export interface DebouncedQueryArgs<A> {
  /** The settled arguments (undefined until the first ones have settled). */
  args: A | null | undefined;
  /** The latest arguments differ from the settled ones: a request is still to come. */
  pending: boolean;
}

const UNSETTLED = Symbol("unsettled");

export function queryArgsKey(args: unknown): string | null {
  return args === null || args === undefined ? null : JSON.stringify(args);
}

export function useDebouncedQueryArgs<A>(args: A | null | undefined, delayMs: number): DebouncedQueryArgs<A> {
  const key = queryArgsKey(args);
  const latest = useRef(args);
  useLayoutEffect(() => {
    latest.current = args;
  });
  const [settled, setSettled] = useState<{ key: string | null | typeof UNSETTLED; args: A | null | undefined }>({
    key: UNSETTLED,
    args: undefined,
  });
  useEffect(() => {
    const timer = setTimeout(
      () => setSettled((previous) => (previous.key === key ? previous : { key, args: latest.current })),
      delayMs,
    );
    return () => clearTimeout(timer);
  }, [key, delayMs]);
  return { args: settled.args, pending: settled.key !== key };
}
