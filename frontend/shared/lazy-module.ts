// Modules fetched on first need and kept once loaded; a failed fetch may be tried again.
import { useSyncExternalStore } from "react";

export interface LazyModule<T> {
  load: () => Promise<T>;
  current: () => T | undefined;
  subscribe: (listener: () => void) => () => void;
}

export function lazyModule<T>(importer: () => Promise<T>): LazyModule<T> {
  let value: T | undefined;
  let pending: Promise<T> | null = null;
  const listeners = new Set<() => void>();
  return {
    load: () => {
      if (value !== undefined) return Promise.resolve(value);
      pending ??= importer().then(
        (loaded) => {
          value = loaded;
          listeners.forEach((listener) => listener());
          return loaded;
        },
        (error: unknown) => {
          pending = null;
          throw error;
        },
      );
      return pending;
    },
    current: () => value,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useLazyModule<T>(module: LazyModule<T>): T | undefined {
  return useSyncExternalStore(module.subscribe, module.current, module.current);
}

/** Starts a background fetch whose failure is of no concern here. */
export function preload(module: LazyModule<unknown>): void {
  module.load().catch(() => {});
}
