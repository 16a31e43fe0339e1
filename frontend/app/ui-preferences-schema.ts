// The UI preferences document as the page validates it, and its page defaults.
import * as z from "zod/mini";
import { FILES_SORT_COLUMNS } from "../files/files-view-store";
import { METRICS, PERSPECTIVES } from "../records/records-view-store";

const MIN_SAVED_RANGE_MICROS = 1_000_000;

const SelectedRangeSchema = z.object({
  start: z.number(),
  end: z.number(),
  project_root: z.nullable(z.string()),
}).check(
  z.refine((range) => range.end - range.start >= MIN_SAVED_RANGE_MICROS, {
    message: "selected range must span at least one second",
  }),
);

export const UiPreferencesSchema = z.object({
  version: z.literal(1),
  theme: z.enum(["light", "dark", "system"]),
  active_tab: z.nullable(z.enum(["files", "metadata", "records"])),
  files: z.object({
    column_widths: z.record(z.string(), z.number()),
    auto_size_columns: z.boolean(),
    filter: z.string(),
    sort_column: z.nullable(z.enum(FILES_SORT_COLUMNS)),
    sort_direction: z.enum(["asc", "desc"]),
  }),
  records: z.object({
    workspace_layout: z.object({
      left_width: z.number(),
      right_width: z.number(),
      left_collapsed: z.boolean(),
      right_collapsed: z.boolean(),
    }),
    perspective: z.enum(PERSPECTIVES),
    metric: z.enum(METRICS),
    event_layer_mode: z.enum(["off", "on", "focus"]),
    transmitter_id_scope: z.object({
      mode: z.enum(["all_detected", "criteria"]),
      criteria: z.object({ specific_ids: z.array(z.string()) }),
    }),
    overview_scale: z.enum(["linear", "log"]),
    density_palette: z.enum(["viridis", "magma", "cividis", "turbo"]),
    point_mode_boundary_micros: z.number(),
    density_map_top_rate: z.number(),
    density_map_top_distinct_transmitter_ids: z.number(),
    density_map_top_distinct_receiver_serials: z.number(),
    selected_range_micros: z.nullable(SelectedRangeSchema),
    diagnostic_serial: z.nullable(z.string()),
    right_sidebar_view: z.literal("detections_by_full_id"),
  }),
});

export type UiPreferences = z.infer<typeof UiPreferencesSchema>;

export const SettingsRecoverySchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("corrupt_json"), reason: z.string(), quarantined_to: z.string() }),
  z.object({ kind: z.literal("unsupported_version"), version: z.number(), quarantined_to: z.string() }),
  z.object({ kind: z.literal("io_error"), reason: z.string() }),
  z.object({ kind: z.literal("quarantine_failed"), underlying: z.string(), rename_error: z.string() }),
]);

export const SettingsGetAnswerSchema = z.object({
  settings: UiPreferencesSchema,
  recovery: z.nullable(SettingsRecoverySchema),
});
export type SettingsGetAnswer = z.infer<typeof SettingsGetAnswerSchema>;

export const DEFAULT_UI_PREFERENCES: UiPreferences = Object.freeze({
  version: 1,
  theme: "system",
  active_tab: null,
  files: { column_widths: {}, auto_size_columns: true, filter: "", sort_column: null, sort_direction: "asc" },
  records: {
    workspace_layout: { left_width: 260, right_width: 360, left_collapsed: false, right_collapsed: false },
    perspective: "receiver_serial",
    metric: "detection_rate_per_hour",
    event_layer_mode: "on",
    transmitter_id_scope: { mode: "all_detected", criteria: { specific_ids: [] } },
    overview_scale: "linear",
    density_palette: "viridis",
    point_mode_boundary_micros: 600_000_000,
    density_map_top_rate: 200,
    density_map_top_distinct_transmitter_ids: 25,
    density_map_top_distinct_receiver_serials: 25,
    selected_range_micros: null,
    diagnostic_serial: null,
    right_sidebar_view: "detections_by_full_id",
  },
}) as UiPreferences;
