// Back-end calls shared by request key across views, and ordered per cancel scope: a call of a scope
// starts only once every earlier call of that scope has been released (answered, or cancelled and
// its cancel answered, or cancelled before it started). A shared call is cancelled only when its last
// subscriber has left.

export type CancelScope = object;

export interface InFlightRegistry {
  subscribe: <T>(
    key: string,
    signal: AbortSignal | undefined,
    load: (signal: AbortSignal) => Promise<T>,
    scope: CancelScope,
  ) => Promise<T>;
  /**
   * Cancels the call of the key when nobody subscribes to it any more, sending the back-end cancel
   * through `send` if the call had started. Returns a promise that settles when the call is released,
   * or nothing when no call has that key.
   */
  cancelOrWaitUntilReleased: (key: string, send: () => Promise<unknown> | void) => Promise<void> | undefined;
}

interface Entry {
  controller: AbortController;
  scope: CancelScope;
  subscribers: number;
  loadStarted: boolean;
  cancelStarted: boolean;
  released: boolean;
  release: Promise<void>;
  resolveRelease: () => void;
  answer: Promise<unknown>;
}

/** The error of an abandoned request: a DOMException named "AbortError". */
export function requestAbortError(): Error {
  return typeof DOMException === "function"
    ? new DOMException("Request aborted", "AbortError")
    : Object.assign(new Error("Request aborted"), { name: "AbortError" });
}

export function isAbortError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export function createInFlightRegistry(): InFlightRegistry {
  const entries = new Map<string, Entry>();
  const scopes = new Map<CancelScope, Set<Entry>>();

  function releaseEntry(entry: Entry) {
    if (entry.released) return;
    entry.released = true;
    scopes.get(entry.scope)?.delete(entry);
    entry.resolveRelease();
  }

  function runLoad(entry: Entry, load: (signal: AbortSignal) => Promise<unknown>): Promise<unknown> {
    if (entry.controller.signal.aborted) return Promise.reject(requestAbortError());
    entry.loadStarted = true;
    try {
      return Promise.resolve(load(entry.controller.signal));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function createEntry(key: string, load: (signal: AbortSignal) => Promise<unknown>, scope: CancelScope): Entry {
    let resolveRelease = () => {};
    const release = new Promise<void>((resolve) => (resolveRelease = resolve));
    const entry: Entry = {
      controller: new AbortController(),
      scope,
      subscribers: 0,
      loadStarted: false,
      cancelStarted: false,
      released: false,
      release,
      resolveRelease,
      answer: Promise.resolve(),
    };
    let members = scopes.get(scope);
    if (!members) scopes.set(scope, (members = new Set()));
    const earlier = [...members];
    members.add(entry);
    entries.set(key, entry);
    entry.answer =
      earlier.length === 0
        ? runLoad(entry, load)
        : Promise.allSettled(earlier.map((e) => e.release)).then(() => runLoad(entry, load));
    const settled = () => {
      if (!entry.cancelStarted) releaseEntry(entry);
      if (entries.get(key) === entry) entries.delete(key);
    };
    entry.answer.then(settled, settled);
    return entry;
  }

  return {
    subscribe<T>(
      key: string,
      signal: AbortSignal | undefined,
      load: (signal: AbortSignal) => Promise<T>,
      scope: CancelScope,
    ): Promise<T> {
      if (signal?.aborted) return Promise.reject(requestAbortError());
      const entry = entries.get(key) ?? createEntry(key, load, scope);
      entry.subscribers += 1;
      return new Promise<T>((resolve, reject) => {
        let done = false;
        const finish = (complete: () => void) => {
          if (done) return;
          done = true;
          signal?.removeEventListener("abort", onAbort);
          entry.subscribers = Math.max(0, entry.subscribers - 1);
          complete();
        };
        const onAbort = () => finish(() => reject(requestAbortError()));
        signal?.addEventListener("abort", onAbort, { once: true });
        entry.answer.then(
          (answer) => finish(() => resolve(answer as T)),
          (error: unknown) => finish(() => reject(error)),
        );
      });
    },

    cancelOrWaitUntilReleased(key, send) {
      const entry = entries.get(key);
      if (!entry) return undefined;
      if (entry.subscribers > 0) return entry.release;
      if (!entry.cancelStarted) {
        entry.cancelStarted = true;
        entries.delete(key);
        entry.controller.abort();
        if (!entry.loadStarted) {
          releaseEntry(entry);
        } else {
          let sent: Promise<unknown> | void;
          try {
            sent = send();
          } catch {
            sent = undefined;
          }
          if (sent && typeof (sent as Promise<unknown>).then === "function") {
            const release = () => releaseEntry(entry);
            Promise.resolve(sent).then(release, release);
          } else {
            releaseEntry(entry);
          }
        }
      }
      return entry.release;
    },
  };
}

/** The page's one registry, shared by every records query hook. */
export const recordsInFlightRegistry = createInFlightRegistry();
