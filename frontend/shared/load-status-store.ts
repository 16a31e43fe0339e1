// The page's copy of the back end's load status. Several reads may overlap; only the newest one's
// answer is stored and only its failure is reported; an invalidation makes all earlier reads stale.
import { create } from "zustand";
import type { LoadStatusAnswer, RecoveryReason } from "./project-api";
import { fetchLoadStatus } from "./project-api";

export interface LoadStatusFields {
  loaded: boolean;
  fileCount: number;
  recordCount: number | null;
  dataRevision: number;
  syncNeeded: boolean;
  datasetSyncNeeded: boolean;
  registrySyncNeeded: boolean;
  syncStatus: "current" | "sync_needed";
  acceptedProjectRevision: string | null;
  recordsBuildId: string | null;
  recordsDbState: "ready" | "recovery_required" | "closed";
  recordsDbRecoveryReason: RecoveryReason | null;
  datasetQueriesEnabled: boolean;
  lastScanAt: string | null;
  lastSyncAt: string | null;
}

export const EMPTY_LOAD_STATUS: Readonly<LoadStatusFields> = Object.freeze({
  loaded: true,
  fileCount: 0,
  recordCount: null,
  dataRevision: 0,
  syncNeeded: false,
  datasetSyncNeeded: false,
  registrySyncNeeded: false,
  syncStatus: "current",
  acceptedProjectRevision: null,
  recordsBuildId: null,
  recordsDbState: "closed",
  recordsDbRecoveryReason: null,
  datasetQueriesEnabled: false,
  lastScanAt: null,
  lastSyncAt: null,
});

export function loadStatusFields(answer: LoadStatusAnswer): LoadStatusFields {
  return {
    loaded: answer.loaded,
    fileCount: answer.file_count,
    recordCount: answer.record_count,
    dataRevision: answer.data_revision,
    syncNeeded: answer.sync_needed,
    datasetSyncNeeded: answer.dataset_sync_needed,
    registrySyncNeeded: answer.registry_sync_needed,
    syncStatus: answer.sync_status,
    acceptedProjectRevision: answer.accepted_project_revision,
    recordsBuildId: answer.records_build_id,
    recordsDbState: answer.records_db_state,
    recordsDbRecoveryReason: answer.records_db_recovery_reason,
    datasetQueriesEnabled: answer.dataset_queries_enabled,
    lastScanAt: answer.last_scan_at,
    lastSyncAt: answer.last_sync_at,
  };
}

interface LoadStatusActions {
  refreshStatus: () => Promise<void>;
  invalidateStatusRequests: () => void;
}

export type LoadStatusState = LoadStatusFields & LoadStatusActions;

export function createLoadStatusStore(fetchStatus: () => Promise<LoadStatusAnswer> = fetchLoadStatus) {
  let requestCounter = 0;
  return create<LoadStatusState>()((set) => ({
    ...EMPTY_LOAD_STATUS,
    refreshStatus: async () => {
      const request = ++requestCounter;
      let answer: LoadStatusAnswer;
      try {
        answer = await fetchStatus();
      } catch (error) {
        if (request === requestCounter) throw error;
        return;
      }
      if (request === requestCounter) set(loadStatusFields(answer));
    },
    invalidateStatusRequests: () => {
      requestCounter += 1;
      set({ ...EMPTY_LOAD_STATUS });
    },
  }));
}

export const useLoadStatusStore = createLoadStatusStore();
