// The campaign's starting preferences: the page defaults overlaid with the request's settings, but
// always the light theme, the Records tab and no specific transmitter ids, whatever the request says.
import type { UiPreferences } from "../ui-preferences-schema";

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const objectOr = (value: unknown) => (isPlainObject(value) ? value : {});

export function buildStartingPreferences(
  defaults: UiPreferences,
  initialState: unknown,
  projectPath: string,
): Record<string, unknown> {
  const appSettings = isPlainObject(initialState) ? initialState.appSettings : undefined;
  if (!isPlainObject(appSettings)) throw new Error("Media campaign initialState.appSettings must be an object");
  const records = objectOr(appSettings.records);
  const built: Record<string, unknown> = {
    ...defaults,
    ...appSettings,
    version: 1,
    theme: "light",
    active_tab: "records",
    files: { ...defaults.files, ...objectOr(appSettings.files) },
  };
  const builtRecords: Record<string, unknown> = {
    ...defaults.records,
    ...records,
    workspace_layout: { ...defaults.records.workspace_layout, ...objectOr(records.workspace_layout) },
    transmitter_id_scope: {
      ...defaults.records.transmitter_id_scope,
      ...objectOr(records.transmitter_id_scope),
      criteria: { ...defaults.records.transmitter_id_scope.criteria, specific_ids: [] },
    },
  };
  if (isPlainObject(builtRecords.selected_range_micros)) {
    builtRecords.selected_range_micros = { ...builtRecords.selected_range_micros, project_root: projectPath };
  }
  built.records = builtRecords;
  return built;
}

/** The sibling projects the project-switcher recipe opens, in order; the base project comes last. */
export const SWITCHER_PROJECT_ORDER = [
  "TB-example-review",
  "TB-example-lookup",
  "TB-example-diagnostics",
  "TB-example-range",
  "TB-example-recent",
  "TB-example-reference",
  "TB-example-validation",
  "TB-example",
] as const;
