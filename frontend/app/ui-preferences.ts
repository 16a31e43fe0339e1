// The page's side of the UI preferences document: read once at start-up, pushed into the stores
// that own each field, and written back whole after changes, one save at a time, newest first.
import { FILES_SORT_COLUMNS, canonicalFilesSortColumn, useFilesViewStore } from "../files/files-view-store";
import type { FilesSortColumn, SortDirection } from "../files/files-view-store";
import type {
  DensityPalette, EventLayerMode, Metric, OverviewScale, Perspective, ScaledMetric,
  TransmitterIdScopeCriteria, TransmitterIdScopeMode, WorkspaceLayout,
} from "../records/records-view-store";
import {
  DEFAULT_POINT_MODE_BOUNDARY_MICROS, PERSPECTIVES, POINT_MODE_BOUNDARY_CHOICES, distinctMetricForPerspective,
  useRecordsViewStore,
} from "../records/records-view-store";
import { defaultWindow } from "../records/timeline";
import { invokeBackend } from "../shared/backend";
import type { TabKey } from "./tab-store";
import type { ThemeSetting } from "../shared/theme";
import { useThemeStore } from "../shared/theme";
import type { SettingsGetAnswer, UiPreferences } from "./ui-preferences-schema";
import { SettingsGetAnswerSchema, UiPreferencesSchema } from "./ui-preferences-schema";
import { validateBackendResponse } from "../shared/validation";
import { useProjectStore } from "../shared/workspace";

export async function loadUiPreferences(): Promise<SettingsGetAnswer> {
  return validateBackendResponse("settings_get", SettingsGetAnswerSchema, await invokeBackend("settings_get"));
}

export function settingsSaveAbortError(): Error {
  return typeof DOMException === "function"
    ? new DOMException("Settings save aborted", "AbortError")
    : Object.assign(new Error("Settings save aborted"), { name: "AbortError" });
}

export function isSettingsSaveAbort(error: unknown): boolean {
  return error instanceof Error && (error.name === "AbortError" || error.message === "Settings save aborted");
}

export type SendSettings = (document: UiPreferences) => Promise<unknown>;
const sendSettingsSet: SendSettings = (settings) => invokeBackend("settings_set", { settings });

/** Validates, sends and validates the saved document; once sent, a save runs to its end. */
export async function saveUiPreferences(
  document: unknown,
  options: { signal?: AbortSignal } = {},
  send: SendSettings = sendSettingsSet,
): Promise<UiPreferences> {
  if (options.signal?.aborted) throw settingsSaveAbortError();
  const parsed = UiPreferencesSchema.safeParse(document);
  if (!parsed.success) throw parsed.error;
  return validateBackendResponse("settings_set", UiPreferencesSchema, await send(parsed.data));
}

interface QueuedSave {
  document: unknown;
  signal?: AbortSignal;
  resolve: (saved: UiPreferences) => void;
  reject: (error: unknown) => void;
  onAbort?: () => void;
}

/** One save in flight; waiting saves are replaced by the newest one requested. */
export function createCoalescedSaver(save: (document: unknown, options: { signal?: AbortSignal }) => Promise<UiPreferences>) {
  let inFlight: Promise<UiPreferences> | null = null;
  let queue: QueuedSave[] = [];

  const start = (document: unknown, signal?: AbortSignal): Promise<UiPreferences> => {
    const running = save(document, { signal });
    inFlight = running;
    const drain = () => {
      inFlight = null;
      const entries = queue;
      queue = [];
      const live: QueuedSave[] = [];
      for (const entry of entries) {
        if (entry.onAbort) entry.signal?.removeEventListener("abort", entry.onAbort);
        if (entry.signal?.aborted) entry.reject(settingsSaveAbortError());
        else live.push(entry);
      }
      if (live.length === 0) return;
      const newest = live[live.length - 1];
      start(newest.document, newest.signal).then(
        (saved) => live.forEach((entry) => entry.resolve(saved)),
        (error: unknown) => live.forEach((entry) => entry.reject(error)),
      );
    };
    running.then(drain, drain);
    return running;
  };

  return (document: unknown, options: { signal?: AbortSignal } = {}): Promise<UiPreferences> => {
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(settingsSaveAbortError());
    if (!inFlight) return start(document, signal);
    return new Promise<UiPreferences>((resolve, reject) => {
      const entry: QueuedSave = { document, signal, resolve, reject };
      if (signal) {
        entry.onAbort = () => {
          queue = queue.filter((queued) => queued !== entry);
          reject(settingsSaveAbortError());
        };
        signal.addEventListener("abort", entry.onAbort, { once: true });
      }
      queue.push(entry);
    });
  };
}

export const saveUiPreferencesCoalesced = createCoalescedSaver((document, options) =>
  saveUiPreferences(document, options),
);

export const AUTOSAVE_DELAY_MS = 400;

/**
 * One autosave round: the document is saved 400 ms from now unless the returned cancel runs first
 * (a newer document or unmounting), which also aborts a save still waiting behind another.
 */
export function createAutosaveRound(
  document: UiPreferences,
  save: (document: unknown, options: { signal?: AbortSignal }) => Promise<unknown>,
  warn: (message: string, error: unknown) => void = (message, error) => console.warn(message, error),
): () => void {
  const controller = new AbortController();
  const timer = setTimeout(() => {
    save(document, { signal: controller.signal }).catch((error: unknown) => {
      if (!isSettingsSaveAbort(error)) warn("Failed to save application settings", error);
    });
  }, AUTOSAVE_DELAY_MS);
  return () => {
    clearTimeout(timer);
    controller.abort();
  };
}

// ---- applying a document -------------------------------------------------------------------------

const RATE_TOPS = [50, 100, 200, 500, 1000];
const DISTINCT_TRANSMITTER_TOPS = [1, 2, 5, 10, 25, 50, 75, 100, 150, 200];
const DISTINCT_RECEIVER_TOPS = [1, 2, 5, 10, 25, 50, 100];

const pick = <T>(value: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;
const clampedWidth = (value: unknown, min: number, max: number, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? Math.min(max, Math.max(min, value)) : fallback;

export function repairedMetric(saved: unknown, perspective: Perspective): Metric {
  if (saved === "detection_rate_per_hour") return saved;
  if (saved === "distinct_transmitter_id_count" || saved === "distinct_receiver_serial_count") {
    return distinctMetricForPerspective(perspective);
  }
  return "detection_rate_per_hour";
}

export function cleanedSpecificIds(ids: unknown): string[] {
  const out: string[] = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    const trimmed = typeof id === "string" ? id.trim() : "";
    if (trimmed !== "" && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}

type Loose = Record<string, unknown> | undefined;

/** Puts every field but the tab and the saved range into its store, repairing what it can. */
export function applyUiPreferences(document: UiPreferences | Record<string, unknown>): void {
  const doc = document as Record<string, unknown>;
  useThemeStore.getState().setTheme(pick(doc.theme, ["light", "dark", "system"] as ThemeSetting[], "system"));

  const files = (doc.files ?? {}) as Record<string, unknown>;
  const widths = files.column_widths;
  useFilesViewStore.setState({
    fileColumnWidths: widths && typeof widths === "object" ? { ...(widths as Record<string, number>) } : {},
    autoSizeFilesColumns: typeof files.auto_size_columns === "boolean" ? files.auto_size_columns : true,
    filter: typeof files.filter === "string" ? files.filter : "",
    sortColumn: canonicalFilesSortColumn(pick(files.sort_column, FILES_SORT_COLUMNS as readonly (FilesSortColumn | null)[], null)),
    sortDirection: pick(files.sort_direction, ["asc", "desc"] as SortDirection[], "asc"),
  });

  const records = (doc.records ?? {}) as Record<string, unknown>;
  const view = useRecordsViewStore.getState();
  const perspective = pick(records.perspective, PERSPECTIVES, "receiver_serial");
  view.setPerspective(perspective);
  view.setMetric(repairedMetric(records.metric, perspective));
  view.setEventLayerMode(pick(records.event_layer_mode, ["off", "focus"] as EventLayerMode[], "on"));
  const scope = records.transmitter_id_scope as Loose;
  const ids = cleanedSpecificIds((scope?.criteria as Loose)?.specific_ids);
  view.setTransmitterIdScopeMode(scope?.mode === "criteria" && ids.length > 0 ? "criteria" : "all_detected");
  view.setTransmitterIdScopeCriteria({ specificIds: ids });
  view.setOverviewScale(pick(records.overview_scale, ["linear", "log"] as OverviewScale[], "linear"));
  view.setDensityPalette(
    pick(records.density_palette, ["viridis", "magma", "cividis", "turbo"] as DensityPalette[], "viridis"),
  );
  view.setPointModeBoundaryMicros(
    pick(records.point_mode_boundary_micros, POINT_MODE_BOUNDARY_CHOICES.map((c) => c.micros), DEFAULT_POINT_MODE_BOUNDARY_MICROS),
  );
  view.setHeatmapScaleTop("detection_rate_per_hour", pick(records.density_map_top_rate, RATE_TOPS, 200));
  view.setHeatmapScaleTop(
    "distinct_transmitter_id_count",
    pick(records.density_map_top_distinct_transmitter_ids, DISTINCT_TRANSMITTER_TOPS, 25),
  );
  view.setHeatmapScaleTop(
    "distinct_receiver_serial_count",
    pick(records.density_map_top_distinct_receiver_serials, DISTINCT_RECEIVER_TOPS, 25),
  );
  const layout = records.workspace_layout as Loose;
  view.setWorkspaceLayout({
    leftWidth: clampedWidth(layout?.left_width, 220, 380, 260),
    rightWidth: clampedWidth(layout?.right_width, 300, 560, 360),
    leftCollapsed: Boolean(layout?.left_collapsed),
    rightCollapsed: Boolean(layout?.right_collapsed),
  });
  view.setDiagnosticSerial(typeof records.diagnostic_serial === "string" ? records.diagnostic_serial : null);
}

/** Restores the saved records range when it belongs to the project now open. */
export function applyPersistedRecordsRange(document: UiPreferences | Record<string, unknown>): void {
  const range = ((document as Record<string, unknown>).records as Loose)?.selected_range_micros as Loose;
  const root = useProjectStore.getState().root;
  if (!range || root === null || range.project_root !== root) return;
  const start = range.start as number;
  const end = range.end as number;
  if (!Number.isFinite(start) || !Number.isFinite(end) || end - start < 1_000_000) return;
  const window = defaultWindow(start, end);
  useRecordsViewStore.getState().replaceTimeline({
    rangeStartMicros: start,
    rangeEndMicros: end,
    windowStartMicros: window.startMicros,
    windowEndMicros: window.endMicros,
    cursorMicros: Math.floor((window.startMicros + window.endMicros) / 2),
  });
}

// ---- building the document -----------------------------------------------------------------------

export interface UiPreferencesSnapshot {
  preferredTab: TabKey | null;
  theme: ThemeSetting;
  files: {
    fileColumnWidths: Record<string, number>;
    autoSizeFilesColumns: boolean;
    filter: string;
    sortColumn: FilesSortColumn | null;
    sortDirection: SortDirection;
  };
  records: {
    workspaceLayout: WorkspaceLayout;
    perspective: Perspective;
    metric: Metric;
    eventLayerMode: EventLayerMode;
    transmitterIdScopeMode: TransmitterIdScopeMode;
    transmitterIdScopeCriteria: TransmitterIdScopeCriteria;
    overviewScale: OverviewScale;
    densityPalette: DensityPalette;
    pointModeBoundaryMicros: number;
    heatmapScaleTopByMetric: Record<ScaledMetric, number>;
    rangeStartMicros: number | null;
    rangeEndMicros: number | null;
    diagnosticSerial: string | null;
  };
  projectRoot: string | null;
}

export function buildUiPreferencesDocument(snapshot: UiPreferencesSnapshot): UiPreferences {
  const { files, records, projectRoot } = snapshot;
  const start = records.rangeStartMicros;
  const end = records.rangeEndMicros;
  const rangeSaved =
    projectRoot !== null &&
    start !== null &&
    end !== null &&
    Number.isFinite(start) &&
    Number.isFinite(end) &&
    end - start >= 1_000_000;
  return {
    version: 1,
    theme: snapshot.theme,
    active_tab: snapshot.preferredTab,
    files: {
      column_widths: { ...files.fileColumnWidths },
      auto_size_columns: files.autoSizeFilesColumns,
      filter: files.filter,
      sort_column: files.sortColumn,
      sort_direction: files.sortDirection,
    },
    records: {
      workspace_layout: {
        left_width: records.workspaceLayout.leftWidth,
        right_width: records.workspaceLayout.rightWidth,
        left_collapsed: records.workspaceLayout.leftCollapsed,
        right_collapsed: records.workspaceLayout.rightCollapsed,
      },
      perspective: records.perspective,
      metric: records.metric,
      event_layer_mode: records.eventLayerMode,
      transmitter_id_scope: {
        mode: records.transmitterIdScopeMode,
        criteria: { specific_ids: [...records.transmitterIdScopeCriteria.specificIds] },
      },
      overview_scale: records.overviewScale,
      density_palette: records.densityPalette,
      point_mode_boundary_micros: records.pointModeBoundaryMicros,
      density_map_top_rate: records.heatmapScaleTopByMetric.detection_rate_per_hour,
      density_map_top_distinct_transmitter_ids: records.heatmapScaleTopByMetric.distinct_transmitter_id_count,
      density_map_top_distinct_receiver_serials: records.heatmapScaleTopByMetric.distinct_receiver_serial_count,
      selected_range_micros: rangeSaved ? { start, end, project_root: projectRoot } : null,
      diagnostic_serial: records.diagnosticSerial,
      right_sidebar_view: "detections_by_full_id",
    },
  };
}

