// What the tabs share about the records dataset beyond its load status: whether a dataset update holds
// the database now, and the views to drop when the dataset changes under them. The frame connects the
// tabs that report these to the tabs that read them.
import { create } from "zustand";

/** True while a dataset update holds the records database; dataset queries wait until it ends. */
export const useDatabaseBusyStore = create<{ databaseBusy: boolean }>()(() => ({ databaseBusy: false }));

const resets = new Set<() => void>();

/** Registers a view to drop when the dataset changes; the returned function removes it. */
export function addDatasetViewReset(reset: () => void): () => void {
  resets.add(reset);
  return () => {
    resets.delete(reset);
  };
}

/** Drops every view read from the dataset before it changed. */
export function resetDatasetViews(): void {
  for (const reset of [...resets]) reset();
}
