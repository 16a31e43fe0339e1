// The open project and the three things a user does with it: open (with repair when the records
// database needs rebuilding) and close. Each action is a fixed sequence of commands with roll-back.
import { create } from "zustand";
import type { OpenMode, ProjectHistory, ProjectOpenOutcome, ProjectStatus, RecordsRecoveryOutcome } from "./project-api";
import { projectErrorMessage } from "./project-paths";

export type StatusAfterFailure = "open" | "closed" | "unknown";

export interface ProjectStoreDependencies {
  getProjectStatus: () => Promise<ProjectStatus>;
  getProjectHistory: () => Promise<ProjectHistory>;
  openProject: (path: string, mode: OpenMode) => Promise<ProjectOpenOutcome>;
  closeProject: () => Promise<ProjectStatus>;
  pickProjectDirectory: () => Promise<string | null>;
  canPickProjectDirectory: boolean;
  refreshAfterProjectOpen: () => Promise<void>;
  refreshAfterProjectClose: () => Promise<void>;
  warnHistoryLoadError: (error: unknown) => void;
  /** Settles what the tabs hold for the open project; false keeps it open (no switch, no close). */
  confirmProjectChange?: () => Promise<boolean>;
}

export interface ProjectState {
  root: string | null;
  dataDir: string | null;
  recentProjects: string[];
  canPickDirectory: boolean;
  opening: boolean;
  error: string | null;
  failedOpenProjectPath: string | null;
  statusAfterFailure: StatusAfterFailure | null;
  pendingRecordsRecovery: RecordsRecoveryOutcome | null;

  refresh: () => Promise<void>;
  loadHistory: () => Promise<ProjectHistory>;
  open: (path: string) => Promise<void>;
  openForRepair: () => Promise<void>;
  clearRecordsRecovery: () => void;
  clearError: () => void;
  close: () => Promise<void>;
  pickOpen: () => Promise<void>;
}

export function createProjectStore(deps: ProjectStoreDependencies) {
  return create<ProjectState>()((set, get) => {
    const applyProjectStatus = (status: ProjectStatus) =>
      set({
        root: status.project_path,
        dataDir: status.data_dir,
        error: null,
        failedOpenProjectPath: null,
        statusAfterFailure: null,
        pendingRecordsRecovery: null,
      });
    const stateByRoot = (): StatusAfterFailure => (get().root !== null ? "open" : "closed");

    async function reloadHistory() {
      try {
        set({ recentProjects: (await deps.getProjectHistory()).recent_projects });
      } catch (error) {
        deps.warnHistoryLoadError(error);
      }
    }

    async function openProjectOutcome(path: string, mode: OpenMode) {
      try {
        return await deps.openProject(path, mode);
      } catch (error) {
        try {
          applyProjectStatus(await deps.getProjectStatus());
          set({ statusAfterFailure: stateByRoot() });
        } catch {
          set({ statusAfterFailure: "unknown" });
        }
        throw error;
      }
    }

    async function resolveOpenedStatus(outcome: ProjectOpenOutcome): Promise<ProjectStatus> {
      if (outcome.kind === "opened") return outcome.status;
      if (outcome.kind !== "project_already_open") throw new Error("unexpected project open outcome");
      let status: ProjectStatus;
      try {
        status = await deps.getProjectStatus();
      } catch (error) {
        set({ statusAfterFailure: "unknown" });
        throw error;
      }
      if (status.project_path === outcome.project_path) return status;
      applyProjectStatus(status);
      throw new Error("project_already_open: another Corvantiline session holds the project lock.");
    }

    async function refreshAfterOpenOrRollback() {
      try {
        await Promise.all([reloadHistory(), deps.refreshAfterProjectOpen()]);
        return;
      } catch (refreshError) {
        const first = projectErrorMessage(refreshError, "The opened project workspace could not be refreshed.");
        let closedStatus: ProjectStatus;
        try {
          closedStatus = await deps.closeProject();
        } catch (closeError) {
          let statusFailure: unknown = null;
          try {
            applyProjectStatus(await deps.getProjectStatus());
          } catch (error) {
            statusFailure = error ?? new Error("");
            set({ statusAfterFailure: "unknown" });
          }
          let message = `${first} Cleanup also failed: ${projectErrorMessage(
            closeError,
            "The opened project could not be closed after the refresh failure.",
          )}.`;
          if (statusFailure !== null) {
            message += ` Current project status could not be confirmed: ${projectErrorMessage(
              statusFailure,
              "Unknown status refresh failure.",
            )}`;
          }
          throw new Error(message);
        }
        applyProjectStatus(closedStatus);
        try {
          await Promise.all([reloadHistory(), deps.refreshAfterProjectClose()]);
        } catch (closedRefreshError) {
          throw new Error(
            `${first} The opened project was closed, but refreshing the closed workspace also failed: ${projectErrorMessage(
              closedRefreshError,
              "Closed workspace refresh failed.",
            )}`,
          );
        }
        throw refreshError;
      }
    }

    /** Opens and refreshes; false when the project can only be opened for repair (the dialog takes over). */
    async function openAndRefresh(path: string, mode: OpenMode): Promise<boolean> {
      const outcome = await openProjectOutcome(path, mode);
      if (outcome.kind === "records_recovery_required") {
        set({ opening: false, error: null, failedOpenProjectPath: null, pendingRecordsRecovery: outcome });
        return false;
      }
      if (outcome.kind === "project_control_failure") throw new Error(outcome.reason.message);
      applyProjectStatus(await resolveOpenedStatus(outcome));
      await refreshAfterOpenOrRollback();
      return true;
    }

    const recordFailure = (error: unknown, fallback: string, path: string | null) => {
      set({
        opening: false,
        error: projectErrorMessage(error, fallback),
        failedOpenProjectPath: path,
        statusAfterFailure: get().statusAfterFailure ?? stateByRoot(),
      });
    };

    return {
      root: null,
      dataDir: null,
      recentProjects: [],
      canPickDirectory: deps.canPickProjectDirectory,
      opening: false,
      error: null,
      failedOpenProjectPath: null,
      statusAfterFailure: null,
      pendingRecordsRecovery: null,

      refresh: async () => applyProjectStatus(await deps.getProjectStatus()),
      loadHistory: async () => {
        const history = await deps.getProjectHistory();
        set({ recentProjects: history.recent_projects });
        return history;
      },
      open: async (path) => {
        const current = get().root;
        if (current !== null && current !== path && deps.confirmProjectChange && !(await deps.confirmProjectChange())) return;
        set({ opening: true, error: null, failedOpenProjectPath: null, statusAfterFailure: null });
        try {
          const { root } = get();
          if (root !== null && root !== path) {
            try {
              applyProjectStatus(await deps.closeProject());
            } catch (error) {
              set({ statusAfterFailure: "unknown" });
              throw error;
            }
            await Promise.all([reloadHistory(), deps.refreshAfterProjectClose()]);
          }
          if (await openAndRefresh(path, "normal")) set({ opening: false, failedOpenProjectPath: null });
        } catch (error) {
          recordFailure(error, "Failed to open project.", path);
          throw error;
        }
      },
      openForRepair: async () => {
        const recovery = get().pendingRecordsRecovery;
        if (!recovery || get().opening) return;
        set({ opening: true, error: null, failedOpenProjectPath: null, statusAfterFailure: null });
        try {
          if (await openAndRefresh(recovery.project_path, "repair")) {
            set({ opening: false, failedOpenProjectPath: null, pendingRecordsRecovery: null });
          }
        } catch (error) {
          recordFailure(error, "Failed to open project for repair.", recovery.project_path);
          set({ pendingRecordsRecovery: get().root !== null ? null : recovery });
          throw error;
        }
      },
      clearRecordsRecovery: () => set({ pendingRecordsRecovery: null }),
      clearError: () => set({ error: null, failedOpenProjectPath: null, statusAfterFailure: null }),
      close: async () => {
        if (get().root !== null && deps.confirmProjectChange && !(await deps.confirmProjectChange())) return;
        set({ opening: true, error: null, failedOpenProjectPath: null, statusAfterFailure: null });
        let closed = false;
        try {
          applyProjectStatus(await deps.closeProject());
          closed = true;
          await Promise.all([reloadHistory(), deps.refreshAfterProjectClose()]);
          set({ opening: false, pendingRecordsRecovery: null });
        } catch (error) {
          set({
            opening: false,
            error: projectErrorMessage(error, "Failed to close project."),
            statusAfterFailure: closed ? stateByRoot() : "unknown",
          });
          throw error;
        }
      },
      pickOpen: async () => {
        if (get().opening) return;
        const path = await deps.pickProjectDirectory();
        if (path) await get().open(path);
      },
    };
  });
}

