// The media-campaign request as the page reads it, and the page's own check of it. The shell has
// already checked the request's form (the recipe digest among it, for its form only); the page checks
// what it plays: the version, the run id, the recipe and every action.

export const MEDIA_CAMPAIGN_RECIPES = [
  "hero-overview",
  "animal-receivers-preview",
  "station-detection-preview",
  "receiver-performance-map-preview",
  "devices-overview",
  "stations-overview",
  "animals-overview",
  "file-manager-overview",
  "animal-hierarchy",
  "data-explorer-animal-grouping",
  "data-explorer-animals-map",
  "data-explorer-diagnostics",
  "data-explorer-overview",
  "data-explorer-point-events",
  "data-explorer-selected-range",
  "data-explorer-unique-transmitters",
  "device-transmitter-ids",
  "file-manager-pending-updates",
  "file-manager-repair-mode",
  "metadata-device-lookup",
  "metadata-device-merge-preview",
  "metadata-find-devices-preview",
  "metadata-friendly-utc",
  "metadata-rectangular-selection",
  "metadata-search-all-sort",
  "metadata-source-value-actions",
  "metadata-validation-feedback",
  "project-switcher-desktop",
  "station-hierarchy",
  "synctag-map",
] as const;

export const MEDIA_CAMPAIGN_ACTIONS = [
  "open-tab",
  "wait-for-text",
  "pause",
  "set-detection-grouping",
  "set-chart-control",
  "scroll-detail-matrix",
  "pan-detail-matrix",
  "hover-detail-matrix",
  "brush-overview-range",
  "drag-overview-selection",
  "show-map",
  "set-map-mode",
  "set-map-neighbour-radius",
  "set-map-neighbor-radius",
  "wait-for-map-ready",
  "hover-map",
  "hover-diagnostics-chart",
  "open-metadata-workbench",
  "scroll-metadata-table",
  "wait-for-stable-ui",
  "wait-for-no-text",
  "open-project",
  "launch-desktop-build",
  "set-theme",
  "capture-native-window",
  "capture-native-window-and-crop",
  "capture-clip",
  "choose-recovery-action",
  "wait-for-role",
  "open-project-switcher",
  "verify-menu-item",
  "verify-menu-items",
  "verify-controlled-recent-list",
  "open-companion-tab",
  "show-animal-detection-map",
  "inspect-map-station",
  "select-series",
  "enable-min-max",
  "resize-diagnostics-panel",
  "inspect-diagnostics-sample",
  "pin-ranked-row",
  "hold-inspect-modifier",
  "hover-detail-bin",
  "open-cell-context-menu",
  "choose-menu-item",
  "type-filter",
  "select-device-rows",
  "open-merge-preview",
  "set-surviving-serial",
  "verify-preview",
  "click-role",
  "wait-for-dialog",
  "wait-for-preview",
  "set-time-display",
  "select-cell-range",
  "search",
  "show-all-columns",
  "sort-column",
  "collapse-group",
] as const;

export type MediaCampaignAction = (typeof MEDIA_CAMPAIGN_ACTIONS)[number];

/** A step: its action and the action's parameters. */
export type CampaignStep = { action: string } & Record<string, unknown>;

export interface CampaignSetupEntry {
  stepIndex: number;
  action: string;
  step: CampaignStep;
}

export interface CampaignCue extends CampaignSetupEntry {
  cueIndex: number;
  scheduledOffsetMs: number;
  plannedDurationMs: number;
}

export interface MediaCampaignRequest {
  schemaVersion: 1;
  runId: string;
  expectedApp: Record<string, unknown>;
  projectPath: string;
  initialState: { appSettings?: unknown } & Record<string, unknown>;
  cuePlan: { setup: CampaignSetupEntry[]; cues: CampaignCue[]; visibleDurationMs: number };
  cueLatenessToleranceMs: number;
  recipe: { id: string; sha256: string };
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const ACTIONS: ReadonlySet<string> = new Set(MEDIA_CAMPAIGN_ACTIONS);
const RECIPES: ReadonlySet<string> = new Set(MEDIA_CAMPAIGN_RECIPES);

function entriesOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function checkActions(entries: unknown[]): void {
  for (const entry of entries) {
    const record = isPlainObject(entry) ? entry : {};
    const step = isPlainObject(record.step) ? record.step : {};
    for (const action of [step.action, record.action]) {
      if (typeof action !== "string" || !ACTIONS.has(action)) {
        throw new Error(`Unsupported media campaign action: ${String(action)}`);
      }
    }
  }
}

/** The request, unchanged, once its version, run id, recipe and every action are known to the page. */
export function readMediaCampaignRequest(value: unknown): MediaCampaignRequest {
  if (!isPlainObject(value)) throw new Error("Media campaign request must be an object");
  if (value.schemaVersion !== 1 || !("runId" in value) || value.runId === undefined) {
    throw new Error("Unsupported media campaign request");
  }
  const recipe = isPlainObject(value.recipe) ? value.recipe : {};
  if (typeof recipe.id !== "string" || !RECIPES.has(recipe.id)) {
    throw new Error("Media campaign recipe is not in the supported recipe allowlist");
  }
  const plan = isPlainObject(value.cuePlan) ? value.cuePlan : {};
  checkActions(entriesOf(plan.setup));
  checkActions(entriesOf(plan.cues));
  return value as unknown as MediaCampaignRequest;
}
