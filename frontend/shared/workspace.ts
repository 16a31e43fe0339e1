// The page-wide project stores and what every project change re-reads.
import { resetDatasetViews } from "./dataset-activity";
import { pickProjectDirectory } from "./directory-prompt";
import { useLoadStatusStore } from "./load-status-store";
import { runProjectChangeGuards } from "./project-change-guards";
import { closeProject, getProjectHistory, getProjectStatus, openProject } from "./project-api";
import type { ProjectStoreDependencies } from "./project-store";
import { createProjectStore } from "./project-store";

/** A store a tab keeps for the open project: dropped first on a project change, then read again. */
export interface ProjectChangeParticipant {
  invalidate: () => void;
  refresh: () => Promise<unknown>;
}

const participants: ProjectChangeParticipant[] = [];

/** The frame registers each tab's project store here once, as the page loads. */
export function addProjectChangeParticipant(participant: ProjectChangeParticipant): void {
  participants.push(participant);
}

export async function refreshWorkspaceAfterProjectChange(): Promise<void> {
  for (const participant of participants) participant.invalidate();
  useLoadStatusStore.getState().invalidateStatusRequests();
  resetDatasetViews();
  await Promise.all([
    ...participants.map((participant) => participant.refresh()),
    useLoadStatusStore.getState().refreshStatus(),
  ]);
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
