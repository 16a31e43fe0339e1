// One view's requests of one query: at most one in flight, the newest wins. A request whose key is no
// longer wanted is aborted and cancelled; the next one starts only after that cancel is released, and
// only the outcome of the request still wanted is delivered.

export interface SerializedRequest<A, T> {
  key: string;
  args: A;
  onStart?: () => void;
  onSuccess?: (answer: T) => void;
  onError?: (error: Error) => void;
}

export interface SerializedInvokerFunctions<A, T> {
  invoke: (args: A, signal: AbortSignal, key: string) => Promise<T>;
  /** Stops the request of the key in the back end; a returned promise settles when it is released. */
  cancel?: (key: string) => Promise<unknown> | void;
}

export interface SerializedInvoker<A, T> {
  update: (request: SerializedRequest<A, T>) => void;
  /** Cancels the running request and forgets the wanted one and the last outcome. */
  reset: () => void;
  /** As `reset`, for good: nothing is delivered or started afterwards. */
  dispose: () => void;
}

interface InFlight {
  key: string;
  controller: AbortController;
  generation: number;
}

export function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export function createSerializedInvoker<A, T>(fns: SerializedInvokerFunctions<A, T>): SerializedInvoker<A, T> {
  let disposed = false;
  let desired: SerializedRequest<A, T> | null = null;
  let inFlight: InFlight | null = null;
  // The key whose outcome was last delivered. A failed key is not asked again on its own: the next
  // request with another key (or a reset) does that, so a failing query is never retried in a loop.
  let lastSettledKey: string | null = null;
  let pendingCancel: Promise<unknown> | null = null;
  let waitArmed = false;
  let generation = 0;

  const schedulePump = () => queueMicrotask(pump);

  function armWait() {
    if (waitArmed || !pendingCancel) return;
    waitArmed = true;
    const waited = pendingCancel;
    void waited.then(() => {
      if (pendingCancel === waited) pendingCancel = null;
      waitArmed = false;
      if (!disposed) schedulePump();
    });
  }

  function cancelCurrent() {
    if (!inFlight || inFlight.controller.signal.aborted) return;
    inFlight.controller.abort();
    if (!fns.cancel) return;
    let returned: Promise<unknown> | void;
    try {
      returned = fns.cancel(inFlight.key);
    } catch {
      returned = undefined;
    }
    if (returned && typeof (returned as Promise<unknown>).then === "function") {
      pendingCancel = Promise.resolve(returned).catch(() => undefined);
      waitArmed = false;
      armWait();
    }
  }

  function start(request: SerializedRequest<A, T>) {
    // The view now shows this request running, not the last outcome: a failed key wanted again after
    // it (A fails, B starts, A) must be asked again, or the view waits for an answer that never comes.
    if (request.key !== lastSettledKey) lastSettledKey = null;
    const controller = new AbortController();
    const startedIn = generation;
    inFlight = { key: request.key, controller, generation: startedIn };
    request.onStart?.();
    let call: Promise<T>;
    try {
      call = Promise.resolve(fns.invoke(request.args, controller.signal, request.key));
    } catch (error) {
      call = Promise.reject(error);
    }
    const settle = (deliver: () => void) => {
      // An aborted call was abandoned even when its key is wanted again (A, B, A): its outcome is
      // the abort, not an answer, and the pump asks again once the cancel is released.
      const wanted = desired?.key === request.key && !controller.signal.aborted;
      if (!disposed && generation === startedIn && wanted) {
        lastSettledKey = request.key;
        deliver();
      }
      if (inFlight?.controller === controller) inFlight = null;
      if (!disposed && desired && desired.key !== lastSettledKey) schedulePump();
    };
    call.then(
      (answer) => settle(() => request.onSuccess?.(answer)),
      (error: unknown) => settle(() => request.onError?.(asError(error))),
    );
  }

  function pump() {
    if (disposed || !desired || inFlight) return;
    if (pendingCancel) {
      armWait();
      return;
    }
    if (desired.key === lastSettledKey) return;
    start(desired);
  }

  return {
    update(request) {
      if (disposed) return;
      desired = request;
      if (inFlight && inFlight.key !== request.key) cancelCurrent();
      schedulePump();
    },
    reset() {
      cancelCurrent();
      generation += 1;
      desired = null;
      lastSettledKey = null;
    },
    dispose() {
      cancelCurrent();
      disposed = true;
      generation += 1;
      desired = null;
      inFlight = null;
      lastSettledKey = null;
      pendingCancel = null;
      waitArmed = false;
    },
  };
}
