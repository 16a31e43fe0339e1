// The page-wide project stores and what every project change re-reads.
import { useFilesStore } from "../files/files-store";
import { clearRecordsWorkspace } from "../records/records-workspace";
import { pickProjectDirectory } from "./directory-prompt";
import { useLoadStatusStore } from "./load-status-store";
import { runProjectChangeGuards } from "./project-change-guards";
import { closeProject, getProjectHistory, getProjectStatus, openProject } from "./project-api";
import type { ProjectStoreDependencies } from "./project-store";
import { createProjectStore } from "./project-store";

export async function refreshWorkspaceAfterProjectChange(): Promise<void> {
  useFilesStore.getState().invalidateProjectRequests();
  useLoadStatusStore.getState().invalidateStatusRequests();
  clearRecordsWorkspace();
  await Promise.all([useFilesStore.getState().refresh(), useLoadStatusStore.getState().refreshStatus()]);
}

export const PROJECT_STORE_DEPENDENCIES: ProjectStoreDependencies = {
  getProjectStatus,
  getProjectHistory,
  openProject,
  closeProject,
  pickProjectDirectory,
  // A browser has no native picker, but the switcher's path dialog stands in for it.
  canPickProjectDirectory: true,
  refreshAfterProjectOpen: refreshWorkspaceAfterProjectChange,
  refreshAfterProjectClose: refreshWorkspaceAfterProjectChange,
  warnHistoryLoadError: (error) => console.warn("Failed to refresh project history", error),
  confirmProjectChange: runProjectChangeGuards,
};

export const useProjectStore = createProjectStore(PROJECT_STORE_DEPENDENCIES);
