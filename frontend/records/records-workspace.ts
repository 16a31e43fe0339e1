// Dropping the Records workspace when the project or the Dataset changes: the timeline and every
// cached records query answer go together.
import { RECORDS_QUERY_COMMAND_LIST } from "../shared/backend";
import { appQueryClient } from "../shared/query-client";
import { useRecordsViewStore } from "./records-view-store";

export function clearRecordsWorkspace(): void {
  useRecordsViewStore.getState().clearTimeline();
  appQueryClient.removeQueries({
    predicate: (query) => RECORDS_QUERY_COMMAND_LIST.includes(String(query.queryKey[0])),
  });
}
