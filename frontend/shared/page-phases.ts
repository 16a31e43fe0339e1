// The page's phases timed for a benchmark: one that watches sets the global function below before the
// page starts and is told each phase's name, start and end (the page's clock, milliseconds). Without
// it, a phase runs as it is, for the cost of one property read.

/** The global function a benchmark sets to be told of each timed phase. */
export const PAGE_PHASES_GLOBAL = "__corvantilinePhases";

type PhaseSink = (name: string, startMs: number, endMs: number) => void;

/** Runs `run`, telling the watching benchmark (if any) how long it took under `name`. */
export function timedPhase<T>(name: string, run: () => T): T {
  const sink = (globalThis as Record<string, unknown>)[PAGE_PHASES_GLOBAL];
  if (typeof sink !== "function") return run();
  const start = performance.now();
  try {
    return run();
  } finally {
    (sink as PhaseSink)(name, start, performance.now());
  }
}
