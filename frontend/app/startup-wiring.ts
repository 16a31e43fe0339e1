// What the frame hands the start-up sequence: the page-wide stores and the preference operations.
import { useFilesStore } from "../files/files-store";
import { useLoadStatusStore } from "../shared/load-status-store";
import { projectErrorMessage } from "../shared/project-paths";
import type { StartupDependencies } from "./startup";
import { useTabStore } from "./tab-store";
import { applyPersistedRecordsRange, applyUiPreferences, loadUiPreferences } from "./ui-preferences";
import { useProjectStore } from "../shared/workspace";

let loadFailed = false;

/** True when the stored preferences could not be read at start-up. */
export const preferencesLoadFailed = () => loadFailed;

export const frameStartupDependencies: StartupDependencies = {
  loadUiPreferences: () =>
    loadUiPreferences().catch((error: unknown) => {
      loadFailed = true;
      throw error;
    }),
  applyUiPreferences,
  applyPersistedRecordsRange,
  loadProjectHistory: () => useProjectStore.getState().loadHistory(),
  openProject: (path) => useProjectStore.getState().open(path),
  closeProject: () => useProjectStore.getState().close(),
  reportProjectOpenFailure: (error, path) => {
    const state = useProjectStore.getState();
    useProjectStore.setState({
      error: projectErrorMessage(error, "Failed to reopen current project."),
      failedOpenProjectPath: path,
      statusAfterFailure: state.statusAfterFailure ?? (state.root !== null ? "open" : "closed"),
    });
  },
  refreshProject: () => useProjectStore.getState().refresh(),
  refreshRegistry: () => useFilesStore.getState().refresh(),
  refreshLoadStatus: () => useLoadStatusStore.getState().refreshStatus(),
  getPreferredTab: () => useTabStore.getState().preferredTab,
  getRegisteredFileCount: () => useFilesStore.getState().files.length,
  setActiveTab: (tab, options) => useTabStore.getState().setActiveTab(tab, options),
  warn: (message, detail) => console.warn(message, detail),
};
