// The Metadata tab's page-wide stores: the draft with its save loop (wired to the back end and the
// query cache), and the view state kept per project root while the page lives.
import { create } from "zustand";
import { useLoadStatusStore } from "../shared/load-status-store";
import { addPageExitSaver } from "../shared/page-exit";
import { addProjectChangeGuard } from "../shared/project-change-guards";
import { useProjectStore } from "../shared/workspace";
import { appQueryClient } from "../shared/query-client";
import type { DeviceMergeRequest } from "./device-merge";
import type { MetadataFocusRequest } from "./grid-types";
import { fetchMetadata, findDevicesFromLogs, importTagSheetFromPicker, saveMetadata, seedMetadataQueryAfterSave, writeMetadataQueryCache } from "./metadata-api";
import { createMetadataDraftStore } from "./metadata-draft-store";
import { defaultMetadataViewState } from "./metadata-model";
import type { MetadataSheet, MetadataViewState } from "./metadata-model";

export const useMetadataDraftStore = createMetadataDraftStore({
  saveMetadata,
  fetchMetadata: (root) => fetchMetadata(root),
  refreshStatus: () => useLoadStatusStore.getState().refreshStatus(),
  writeMetadataCache: (answer, root) => writeMetadataQueryCache(appQueryClient, answer, root),
  seedMetadataCache: (answer, root) => seedMetadataQueryAfterSave(appQueryClient, answer, root),
  importTagSheetFromPicker,
  applyDevicesFromLogs: async (root, minimum) =>
    findDevicesFromLogs(root, useLoadStatusStore.getState().recordsBuildId, minimum, true, { abortIpc: false }),
  refetchPreview: () => appQueryClient.invalidateQueries({ queryKey: ["metadata_find_devices_from_logs"] }),
  confirm: (message) => window.confirm(message),
});

interface MetadataViewStore {
  activeSheet: MetadataSheet;
  views: Record<string, MetadataViewState>;
  focusRequest: MetadataFocusRequest | null;
  focusCounter: number;
  mergeRequest: DeviceMergeRequest | null;
  setActiveSheet: (sheet: MetadataSheet) => void;
  updateView: (root: string, change: (view: MetadataViewState) => MetadataViewState) => void;
  requestFocus: (serial: string, target: MetadataFocusRequest["target"]) => void;
  clearFocusRequest: (id: MetadataFocusRequest["id"]) => void;
  setMergeRequest: (request: DeviceMergeRequest | null) => void;
}

export const useMetadataViewStore = create<MetadataViewStore>()((set, get) => ({
  activeSheet: "stations",
  views: {},
  focusRequest: null,
  focusCounter: 0,
  mergeRequest: null,
  setActiveSheet: (activeSheet) => set({ activeSheet }),
  updateView: (root, change) => set({ views: { ...get().views, [root]: change(get().views[root] ?? defaultMetadataViewState()) } }),
  requestFocus: (serial, target) => {
    const focusCounter = get().focusCounter + 1;
    set({ focusCounter, focusRequest: { id: `device:${serial}:${focusCounter}`, target } });
  },
  clearFocusRequest: (id) => {
    if (get().focusRequest?.id === id) set({ focusRequest: null });
  },
  setMergeRequest: (mergeRequest) => set({ mergeRequest }),
}));

const DEFAULT_VIEW = defaultMetadataViewState();

export function useMetadataView(root: string | null): MetadataViewState {
  return useMetadataViewStore((s) => (root === null ? DEFAULT_VIEW : (s.views[root] ?? DEFAULT_VIEW)));
}

// The draft follows the open project whether or not the tab is shown (a hidden tab is unmounted, and
// its saves must still stop at a project change), and a project change first settles its edits.
function followProject(root: string | null) {
  if (root === useMetadataDraftStore.getState().root) return;
  useMetadataDraftStore.getState().setProjectRoot(root);
  useMetadataViewStore.setState({ mergeRequest: null, focusRequest: null });
}
followProject(useProjectStore.getState().root);
useProjectStore.subscribe((state) => followProject(state.root));

/** Unsaved edits are saved before the project changes; a failed save asks before discarding them. */
async function settleBeforeProjectChange(): Promise<boolean> {
  const outcome = await useMetadataDraftStore.getState().flushBeforeProjectChange();
  if (outcome.saved) return true;
  return window.confirm(`The metadata edits of this project were not saved (${outcome.message}).\n\nSwitch the project anyway and discard them?`);
}
addProjectChangeGuard(settleBeforeProjectChange);

// Unsaved edits are not lost when the page or the program goes away (see page-exit).
addPageExitSaver({
  pending: () => useMetadataDraftStore.getState().hasPendingWork(),
  saveNow: () => useMetadataDraftStore.getState().saveWithoutDelay(),
  sendOnTheWayOut: () => useMetadataDraftStore.getState().sendOnTheWayOut(),
  settle: () => useMetadataDraftStore.getState().flushBeforeProjectChange(),
});
