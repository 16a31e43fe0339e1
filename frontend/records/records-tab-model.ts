// The Records tab's rules without React: its status message, the view header's title, the chart
// controls' options and values, the brush-preview throttle and the limits of its resizable parts.
import type { RecoveryReason } from "../shared/project-api";
import type { EventLayerMode, Metric, Perspective } from "./records-view-store";
import { distinctMetricForPerspective, heatmapScaleTopChoices, isReceiverPerspective } from "./records-view-store";
import type { Range } from "./timeline";

export interface StatusMessage {
  title: string;
  body?: string;
}

export interface StatusInputs {
  databaseBusy: boolean;
  datasetQueriesEnabled: boolean;
  recordsDbState: string;
  recordsDbRecoveryReason: RecoveryReason | null;
  fileCount: number;
  extent: { isError: boolean; error: unknown; data: { min_micros: number | null; max_micros: number | null } | undefined };
}

export const READING_DATASET: StatusMessage = { title: "Reading dataset…" };

function errorText(error: unknown): string | undefined {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  return undefined;
}

/** The message that fills the tab instead of the views, or null when the Dataset can be explored. */
export function recordsTabStatus(inputs: StatusInputs): StatusMessage | null {
  if (inputs.databaseBusy) {
    return { title: "Updating Dataset", body: "The Data Explorer tab will refresh when the Dataset is updated." };
  }
  if (inputs.datasetQueriesEnabled) {
    const { extent } = inputs;
    if (extent.isError) return { title: "Dataset query failed", body: errorText(extent.error) };
    if (!extent.data) return READING_DATASET;
    if (extent.data.min_micros === null || extent.data.max_micros === null) {
      return {
        title: "No detection records",
        body: inputs.fileCount === 0 ? "Add receiver logs in File Manager to populate this view." : "The current Dataset contains no DET rows.",
      };
    }
    return null;
  }
  if (inputs.recordsDbState === "closed") {
    return { title: "No project open", body: "Open a project folder to explore its Dataset." };
  }
  if (inputs.recordsDbState === "recovery_required") {
    return {
      title: "Dataset database needs repair",
      body: errorText(inputs.recordsDbRecoveryReason?.message) ?? "Open File Manager and rebuild the Dataset database.",
    };
  }
  return {
    title: "Dataset status needs refresh",
    body: "Corvantiline could not confirm the current Dataset state. Refresh or reopen the project before using Data Explorer.",
  };
}

export const PERSPECTIVE_LABELS: Readonly<Record<Perspective, string>> = {
  receiver_serial: "Receiver serial",
  receiver_station: "Receiver station",
  transmitter_id: "Transmitter ID",
  transmitter_serial: "Transmitter serial",
  transmitter_station: "Transmitter station",
  transmitter_animal: "Animal",
};

export type ViewMode = "charts" | "map";
export type RenderMode = "heatmap" | "points";

export function viewHeaderTitle(viewMode: ViewMode, renderMode: RenderMode, perspective: Perspective, metric: Metric): string {
  if (viewMode === "map") return "Map view";
  const label = PERSPECTIVE_LABELS[perspective].toLowerCase();
  if (renderMode === "points") return `Individual detections by ${label}`;
  if (metric === "detection_rate_per_hour") return `Detection rate by ${label}`;
  return isReceiverPerspective(perspective) ? `Unique transmitters detected by ${label}` : `Unique receivers detecting ${label}`;
}

export type StatisticChoice = "rate" | "distinct";

export const statisticChoiceOf = (metric: Metric): StatisticChoice => (metric === "detection_rate_per_hour" ? "rate" : "distinct");

export function statisticOptions(perspective: Perspective) {
  return [
    { value: "rate", label: "Detection rate" },
    { value: "distinct", label: isReceiverPerspective(perspective) ? "Unique transmitters" : "Unique receivers" },
  ] as const;
}

export const metricForStatistic = (choice: StatisticChoice, perspective: Perspective): Metric =>
  choice === "rate" ? "detection_rate_per_hour" : distinctMetricForPerspective(perspective);

export function scaleTopOptions(perspective: Perspective, metric: Metric) {
  const suffix = metric === "detection_rate_per_hour" ? "/h" : "";
  return heatmapScaleTopChoices(perspective, metric).map((value) => ({ value: String(value), label: `${value.toLocaleString()}${suffix}` }));
}

export type EventLayerChoice = "shown" | "muted" | "off";

export const EVENT_LAYER_OPTIONS: readonly { value: EventLayerChoice; label: string }[] = [
  { value: "shown", label: "Show events" },
  { value: "muted", label: "Show events, mute detections" },
  { value: "off", label: "Hide events" },
];

export const eventLayerChoiceOf = (mode: EventLayerMode, muted: boolean): EventLayerChoice =>
  mode === "off" ? "off" : muted ? "muted" : "shown";

export function eventLayerDescription(perspective: Perspective): string {
  return perspective === "receiver_serial"
    ? "Controls whether event overlays are shown and whether detections are muted behind them."
    : "Event overlays are available when detections are grouped by receiver serial.";
}

export const pointThresholdDescription = (renderMode: RenderMode) =>
  `Use individual detections when the bin width is at or below this value. Current mode: ${
    renderMode === "points" ? "individual detections" : "heatmap"
  }.`;

/** Applies an event layer choice through the store's two actions, in the order the store expects. */
export function applyEventLayerChoice(
  choice: EventLayerChoice,
  actions: { setEventLayerVisible: (visible: boolean) => void; setEventLayerMutedDetections: (muted: boolean) => void },
): void {
  if (choice === "off") {
    actions.setEventLayerVisible(false);
    return;
  }
  actions.setEventLayerVisible(true);
  actions.setEventLayerMutedDetections(choice === "muted");
}

export interface TimerHost {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const defaultTimers: TimerHost = {
  now: () => performance.now(),
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

export const PREVIEW_THROTTLE_MS = 120;

/**
 * Whether a brush preview is shown: while one is, the records answers render as transitions, in slices
 * between the drag's frames; otherwise each answer is drawn as soon as it comes.
 */
export const previewActivity = (() => {
  let active = false;
  return {
    set: (value: boolean) => {
      active = value;
    },
    active: () => active,
  };
})();

/**
 * Applies brush previews at most every 120 ms: none at once (cancelling a pending one and ending the
 * gesture, so the next gesture's first preview is applied at once), the first and any 120 ms after the
 * last one applied at once, the rest through one timer that applies the latest. Equal ranges change
 * nothing and do not count as applied.
 */
export function createPreviewThrottle(apply: (range: Range | null) => void, timers: TimerHost = defaultTimers) {
  let applied: Range | null = null;
  let lastAppliedAt: number | null = null;
  let latest: Range | null = null;
  let timer: unknown = null;
  const same = (a: Range | null, b: Range | null) =>
    a === b || (a !== null && b !== null && a.startMicros === b.startMicros && a.endMicros === b.endMicros);
  const applyNow = (range: Range | null) => {
    if (same(range, applied)) return;
    lastAppliedAt = range === null ? null : timers.now();
    applied = range;
    apply(range);
  };
  const cancel = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  return {
    push(range: Range | null) {
      latest = range;
      if (range === null) {
        cancel();
        applyNow(null);
        return;
      }
      const since = lastAppliedAt === null ? Infinity : timers.now() - lastAppliedAt;
      if (since >= PREVIEW_THROTTLE_MS) {
        cancel();
        applyNow(range);
      } else if (timer === null) {
        timer = timers.setTimeout(() => {
          timer = null;
          applyNow(latest);
        }, PREVIEW_THROTTLE_MS - since);
      }
    },
    dispose: cancel,
  };
}

export interface SizeLimits {
  min: number;
  max: number;
}

export const LEFT_COLUMN_LIMITS: SizeLimits = { min: 220, max: 380 };
export const RIGHT_COLUMN_LIMITS: SizeLimits = { min: 300, max: 560 };
export const COLLAPSED_COLUMN_PX = 44;
export const OVERVIEW_ROW_LIMITS: SizeLimits & { initial: number } = { min: 128, max: 360, initial: 152 };
export const DIAGNOSTICS_ROW_LIMITS: SizeLimits & { initial: number } = { min: 152, max: 440, initial: 224 };
export const COLLAPSED_ROW_PX = 36;
export const KEYBOARD_RESIZE_STEP = 16;

export const clampSize = (value: number, limits: SizeLimits) => Math.min(limits.max, Math.max(limits.min, Math.round(value)));

/** A size after a key on a separator: `grow` and `shrink` name the keys that widen and narrow it. */
export function keyboardResize(size: number, key: string, keys: { grow: string; shrink: string }, limits: SizeLimits): number | null {
  if (key === keys.grow) return clampSize(size + KEYBOARD_RESIZE_STEP, limits);
  if (key === keys.shrink) return clampSize(size - KEYBOARD_RESIZE_STEP, limits);
  return null;
}

/** The grid template of the workspace: left column (when present), the main area, right column (when present). */
export function workspaceColumns(hasLeft: boolean, hasRight: boolean, layout: { leftCollapsed: boolean; rightCollapsed: boolean }): string {
  const columns: string[] = [];
  if (hasLeft) columns.push(layout.leftCollapsed ? `${COLLAPSED_COLUMN_PX}px` : "var(--records-left-column)");
  columns.push("minmax(0, 1fr)");
  if (hasRight) columns.push(layout.rightCollapsed ? `${COLLAPSED_COLUMN_PX}px` : "var(--records-right-column)");
  return columns.join(" ");
}
