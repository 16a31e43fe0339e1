// The runner's hold on the page: the starting state through the page's stores, the steps, the
// clock, and the native window's geometry.
import { isDesktopRuntime, loadPageBridge } from "../../shared/backend";
import { useTabStore } from "../tab-store";
import { applyPersistedRecordsRange, applyUiPreferences } from "../ui-preferences";
import { DEFAULT_UI_PREFERENCES } from "../ui-preferences-schema";
import { useProjectStore } from "../../shared/workspace";
import { campaignProjectPath, runCampaignStep } from "./campaign-actions";
import type { MediaCampaignRequest } from "./campaign-request";
import type { MediaCampaignResult, RunnerDeps, WindowGeometry } from "./runner";
import { runMediaCampaign } from "./runner";
import { buildStartingPreferences, SWITCHER_PROJECT_ORDER } from "./starting-state";

export { readMediaCampaignRequest } from "./campaign-request";

export async function prepareStartingState(request: MediaCampaignRequest): Promise<void> {
  const preferences = buildStartingPreferences(DEFAULT_UI_PREFERENCES, request.initialState, request.projectPath);
  applyUiPreferences(preferences);
  useTabStore.getState().setActiveTab("records", { userInitiated: false });
  const projects = useProjectStore.getState();
  if (request.recipe.id === "project-switcher-desktop") {
    for (const name of SWITCHER_PROJECT_ORDER) await projects.open(campaignProjectPath(request.projectPath, name));
    return;
  }
  if (request.recipe.id === "file-manager-repair-mode") return;
  if (useProjectStore.getState().root !== request.projectPath) await projects.open(request.projectPath);
  applyPersistedRecordsRange(preferences);
}

interface Size {
  width: number;
  height: number;
}

/** The current window's sizes, position and scale in physical pixels; null outside the desktop. */
export async function readNativeWindowGeometry(): Promise<WindowGeometry | null> {
  if (!isDesktopRuntime) return null;
  const bridge = await loadPageBridge();
  const [innerSize, outerSize, position, scaleFactor] = await Promise.all([
    bridge.invoke("plugin:window|inner_size") as Promise<Size>,
    bridge.invoke("plugin:window|outer_size") as Promise<Size>,
    bridge.invoke("plugin:window|outer_position") as Promise<{ x: number; y: number }>,
    bridge.invoke("plugin:window|scale_factor") as Promise<number>,
  ]);
  return {
    innerSize: { width: innerSize.width, height: innerSize.height },
    outerSize: { width: outerSize.width, height: outerSize.height },
    position: { x: position.x, y: position.y },
    scaleFactor,
  };
}

export const pageRunnerDeps: RunnerDeps = {
  now: () => performance.now(),
  wallClock: () => new Date(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  prepare: prepareStartingState,
  runStep: runCampaignStep,
  readWindow: readNativeWindowGeometry,
};

/** Plays a campaign on this page. */
export function playMediaCampaign(request: MediaCampaignRequest): Promise<MediaCampaignResult> {
  return runMediaCampaign(request, pageRunnerDeps);
}
