// The frame connects the tabs through the shared layer: what one tab reports (a dataset update holding
// the database, its project store) reaches the tabs and the page-wide stores that depend on it.
import { useFilesStore } from "../files/files-store";
import { clearRecordsWorkspace } from "../records/records-workspace";
import { addDatasetViewReset, useDatabaseBusyStore } from "../shared/dataset-activity";
import { addProjectChangeParticipant } from "../shared/workspace";

let connected = false;

/** Runs once, before the page renders. */
export function connectTabs(): void {
  if (connected) return;
  connected = true;
  addProjectChangeParticipant({
    invalidate: () => useFilesStore.getState().invalidateProjectRequests(),
    refresh: () => useFilesStore.getState().refresh(),
  });
  addDatasetViewReset(clearRecordsWorkspace);
  const mirrorDatabaseBusy = (databaseBusy: boolean) => {
    if (useDatabaseBusyStore.getState().databaseBusy !== databaseBusy) useDatabaseBusyStore.setState({ databaseBusy });
  };
  mirrorDatabaseBusy(useFilesStore.getState().databaseBusy);
  useFilesStore.subscribe((state) => mirrorDatabaseBusy(state.databaseBusy));
}
