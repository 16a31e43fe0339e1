import { useState } from "react";
import type { QueryWindow } from "./timeline";
import { nextQueryWindow } from "./timeline";

/** A chart's query window: its visible range padded so that small pans need no new query. */
export function useQueryWindow(
  visibleStart: number,
  visibleEnd: number,
  fraction = 0.5,
  grid = 0,
  refreshFraction = 0.25,
): QueryWindow {
  const [previous, setPrevious] = useState<QueryWindow | null>(null);
  const next = nextQueryWindow(previous, visibleStart, visibleEnd, fraction, grid, refreshFraction);
  if (next !== previous) setPrevious(next);
  return next;
}
