// The one-time start-up sequence: preferences and history, the last project, the saved records
// range and the first tab. Every failure here is a console warning; the frame carries on.
import type { ProjectHistory } from "../shared/project-api";
import type { TabKey } from "./tab-store";
import type { SettingsGetAnswer, UiPreferences } from "./ui-preferences-schema";

export interface StartupDependencies {
  loadUiPreferences: () => Promise<SettingsGetAnswer>;
  applyUiPreferences: (settings: UiPreferences) => void;
  applyPersistedRecordsRange: (settings: UiPreferences) => void;
  loadProjectHistory: () => Promise<ProjectHistory>;
  openProject: (path: string) => Promise<void>;
  closeProject: () => Promise<void>;
  reportProjectOpenFailure: (error: unknown, path: string) => void;
  refreshProject: () => Promise<void>;
  refreshRegistry: () => Promise<void>;
  refreshLoadStatus: () => Promise<void>;
  getPreferredTab: () => TabKey | null;
  getRegisteredFileCount: () => number;
  setActiveTab: (tab: TabKey, options: { userInitiated: boolean }) => void;
  warn: (message: string, detail?: unknown) => void;
}

interface StartupRunState {
  inFlight: Promise<void> | null;
  done: boolean;
}
const startupRunState: StartupRunState = { inFlight: null, done: false };

/** Forgets earlier runs; for tests that start the page more than once. */
export function resetStartupRunState(): void {
  startupRunState.inFlight = null;
  startupRunState.done = false;
}

export function runStartupSequence(deps: StartupDependencies): Promise<void> {
  if (startupRunState.done) return Promise.resolve();
  if (startupRunState.inFlight) return startupRunState.inFlight;
  const run = startupSteps(deps).then(
    () => {
      startupRunState.done = true;
      startupRunState.inFlight = null;
    },
    (error: unknown) => {
      startupRunState.inFlight = null;
      throw error;
    },
  );
  startupRunState.inFlight = run;
  return run;
}

async function startupSteps(deps: StartupDependencies): Promise<void> {
  const [loaded, history] = await Promise.all([
    deps.loadUiPreferences().catch((error: unknown) => {
      deps.warn("Failed to load application settings", error);
      return null;
    }),
    deps.loadProjectHistory().catch((error: unknown) => {
      deps.warn("Failed to load project history", error);
      return null;
    }),
  ]);
  const settings = loaded?.settings ?? null;
  if (loaded && settings) {
    if (loaded.recovery !== null) deps.warn("Application settings were recovered", loaded.recovery);
    deps.applyUiPreferences(settings);
  }

  const refreshAll = () => Promise.all([deps.refreshProject(), deps.refreshRegistry(), deps.refreshLoadStatus()]);
  const current = history?.current_project ?? null;
  if (current === null) {
    await refreshAll();
  } else {
    try {
      await deps.openProject(current);
    } catch (openError) {
      deps.warn("Failed to reopen current project", openError);
      try {
        await deps.closeProject();
      } catch (closeError) {
        deps.warn("Failed to clear current project", closeError);
        await refreshAll();
      }
      deps.reportProjectOpenFailure(openError, current);
    }
  }

  if (settings) deps.applyPersistedRecordsRange(settings);

  if (deps.getPreferredTab() !== null) return;
  if (settings?.active_tab) {
    deps.setActiveTab(settings.active_tab, { userInitiated: true });
  } else {
    deps.setActiveTab(deps.getRegisteredFileCount() > 0 ? "records" : "files", { userInitiated: false });
  }
}
