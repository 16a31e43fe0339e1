// The Records tab's view state: timeline, matrix perspective and metric, scale tops, layers, scope,
// layout and highlights. It lives for the whole page, across project changes.
import { create } from "zustand";

export const PERSPECTIVES = [
  "receiver_serial",
  "receiver_station",
  "transmitter_id",
  "transmitter_serial",
  "transmitter_station",
  "transmitter_animal",
] as const;
export type Perspective = (typeof PERSPECTIVES)[number];

export const METRICS = [
  "detection_count",
  "detection_rate_per_hour",
  "distinct_transmitter_id_count",
  "distinct_receiver_serial_count",
] as const;
export type Metric = (typeof METRICS)[number];
export type ScaledMetric = Exclude<Metric, "detection_count">;

export type EventLayerMode = "off" | "on" | "focus";
export type TransmitterIdScopeMode = "all_detected" | "criteria";
export type OverviewScale = "linear" | "log";
export type DensityPalette = "viridis" | "magma" | "cividis" | "turbo";

export interface Timeline {
  cursorMicros: number;
  rangeStartMicros: number;
  rangeEndMicros: number;
  windowStartMicros: number;
  windowEndMicros: number;
}

export interface WorkspaceLayout {
  leftWidth: number;
  rightWidth: number;
  leftCollapsed: boolean;
  rightCollapsed: boolean;
}

export interface TransmitterIdScopeCriteria {
  specificIds: string[];
}

export const MIN_TIMELINE_SPAN_MICROS = 1_000_000;
export const DEFAULT_POINT_MODE_BOUNDARY_MICROS = 600_000_000;
const MINUTE = 60_000_000;
export const POINT_MODE_BOUNDARY_CHOICES: readonly { micros: number; label: string }[] = [
  { micros: MINUTE, label: "1m" },
  { micros: 2 * MINUTE, label: "2m" },
  { micros: 5 * MINUTE, label: "5m" },
  { micros: 10 * MINUTE, label: "10m" },
  { micros: 15 * MINUTE, label: "15m" },
  { micros: 30 * MINUTE, label: "30m" },
  { micros: 60 * MINUTE, label: "1h" },
];

export const DEFAULT_HEATMAP_SCALE_TOPS: Readonly<Record<ScaledMetric, number>> = Object.freeze({
  detection_rate_per_hour: 200,
  distinct_transmitter_id_count: 25,
  distinct_receiver_serial_count: 25,
});

export const RATE_SCALE_TOP_CHOICES = [50, 100, 200, 500, 1000] as const;
export const DISTINCT_TRANSMITTER_SCALE_TOP_CHOICES = [1, 2, 5, 10, 25, 50] as const;
export const STATION_DISTINCT_TRANSMITTER_SCALE_TOP_CHOICES = [1, 2, 5, 10, 25, 50, 75, 100, 150, 200] as const;
export const DISTINCT_RECEIVER_SCALE_TOP_CHOICES = [1, 2, 5, 10, 25, 50, 100] as const;

export function isReceiverPerspective(perspective: Perspective): boolean {
  return perspective === "receiver_serial" || perspective === "receiver_station";
}

export function perspectiveNeedsMetadata(perspective: Perspective): boolean {
  return perspective !== "receiver_serial" && perspective !== "transmitter_id";
}

export function distinctMetricForPerspective(perspective: Perspective): ScaledMetric {
  return isReceiverPerspective(perspective) ? "distinct_transmitter_id_count" : "distinct_receiver_serial_count";
}

export function heatmapScaleTopChoices(perspective: Perspective, metric: Metric): readonly number[] {
  switch (metric) {
    case "detection_rate_per_hour":
      return RATE_SCALE_TOP_CHOICES;
    case "distinct_transmitter_id_count":
      return perspective === "receiver_station"
        ? STATION_DISTINCT_TRANSMITTER_SCALE_TOP_CHOICES
        : DISTINCT_TRANSMITTER_SCALE_TOP_CHOICES;
    case "distinct_receiver_serial_count":
      return DISTINCT_RECEIVER_SCALE_TOP_CHOICES;
    default:
      return [];
  }
}

/** The stored value when it is a choice, else the nearest choice (the earlier one on a tie). */
export function effectiveHeatmapScaleTop(perspective: Perspective, metric: Metric, value: number): number {
  const choices = heatmapScaleTopChoices(perspective, metric);
  if (choices.length === 0) return value;
  if (!Number.isFinite(value)) return choices[0];
  if (choices.includes(value)) return value;
  let best = choices[0];
  for (const choice of choices) {
    if (Math.abs(choice - value) < Math.abs(best - value)) best = choice;
  }
  return best;
}

export function renderModeForBin(binWidthMicros: number, boundaryMicros: number): "points" | "heatmap" {
  return binWidthMicros <= boundaryMicros ? "points" : "heatmap";
}

export const isEventLayerFocus = (mode: EventLayerMode) => mode === "focus";

export function isValidTimeline(t: Timeline): boolean {
  const values = [t.cursorMicros, t.rangeStartMicros, t.rangeEndMicros, t.windowStartMicros, t.windowEndMicros];
  if (!values.every((v) => typeof v === "number" && Number.isFinite(v))) return false;
  if (t.rangeEndMicros - t.rangeStartMicros < MIN_TIMELINE_SPAN_MICROS) return false;
  if (t.windowEndMicros - t.windowStartMicros < MIN_TIMELINE_SPAN_MICROS) return false;
  if (t.windowStartMicros < t.rangeStartMicros || t.windowEndMicros > t.rangeEndMicros) return false;
  return t.cursorMicros >= t.windowStartMicros && t.cursorMicros <= t.windowEndMicros;
}

/** The `transmitter_scope` query argument built from the two scope fields. */
export function transmitterScopeArgument(mode: TransmitterIdScopeMode, criteria: TransmitterIdScopeCriteria) {
  return mode === "all_detected" ? ("all_detected" as const) : { criteria: { specific_ids: criteria.specificIds } };
}

type NullableTimeline = { [K in keyof Timeline]: number | null };
const NULL_TIMELINE: NullableTimeline = {
  cursorMicros: null,
  rangeStartMicros: null,
  rangeEndMicros: null,
  windowStartMicros: null,
  windowEndMicros: null,
};

export interface RecordsViewState extends NullableTimeline {
  perspective: Perspective;
  metric: Metric;
  pointModeBoundaryMicros: number;
  heatmapScaleTopByMetric: Record<ScaledMetric, number>;
  eventLayerMode: EventLayerMode;
  transmitterIdScopeMode: TransmitterIdScopeMode;
  transmitterIdScopeCriteria: TransmitterIdScopeCriteria;
  overviewScale: OverviewScale;
  densityPalette: DensityPalette;
  workspaceLayout: WorkspaceLayout;
  diagnosticSerial: string | null;
  highlightedTransmitterIds: string[];
  highlightedReceiverSerials: string[];

  replaceTimeline: (timeline: Timeline) => void;
  clearTimeline: () => void;
  setPerspective: (perspective: Perspective) => void;
  setMetric: (metric: Metric) => void;
  setPointModeBoundaryMicros: (micros: number) => void;
  setHeatmapScaleTop: (metric: ScaledMetric, value: number) => void;
  setEventLayerMode: (mode: EventLayerMode) => void;
  setEventLayerVisible: (visible: boolean) => void;
  setEventLayerMutedDetections: (muted: boolean) => void;
  setTransmitterIdScopeMode: (mode: TransmitterIdScopeMode) => void;
  setTransmitterIdScopeCriteria: (
    next: TransmitterIdScopeCriteria | ((current: TransmitterIdScopeCriteria) => TransmitterIdScopeCriteria),
  ) => void;
  setOverviewScale: (scale: OverviewScale) => void;
  setDensityPalette: (palette: DensityPalette) => void;
  setDiagnosticSerial: (serial: string | null) => void;
  setWorkspaceLayout: (next: WorkspaceLayout | ((current: WorkspaceLayout) => WorkspaceLayout)) => void;
  toggleHighlightedEntity: (kind: string, id: string) => void;
  clearHighlightedEntities: (kind?: string) => void;
}

export const DEFAULT_WORKSPACE_LAYOUT: Readonly<WorkspaceLayout> = Object.freeze({
  leftWidth: 260,
  rightWidth: 360,
  leftCollapsed: false,
  rightCollapsed: false,
});

function toggled(list: string[], id: string): string[] {
  return list.includes(id) ? list.filter((entry) => entry !== id) : [...list, id];
}

export function createRecordsViewStore() {
  return create<RecordsViewState>()((set, get) => ({
    ...NULL_TIMELINE,
    perspective: "receiver_serial",
    metric: "detection_rate_per_hour",
    pointModeBoundaryMicros: DEFAULT_POINT_MODE_BOUNDARY_MICROS,
    heatmapScaleTopByMetric: { ...DEFAULT_HEATMAP_SCALE_TOPS },
    eventLayerMode: "on",
    transmitterIdScopeMode: "all_detected",
    transmitterIdScopeCriteria: { specificIds: [] },
    overviewScale: "linear",
    densityPalette: "viridis",
    workspaceLayout: { ...DEFAULT_WORKSPACE_LAYOUT },
    diagnosticSerial: null,
    highlightedTransmitterIds: [],
    highlightedReceiverSerials: [],

    replaceTimeline: (timeline) => {
      if (!isValidTimeline(timeline)) return;
      const { cursorMicros, rangeStartMicros, rangeEndMicros, windowStartMicros, windowEndMicros } = timeline;
      set({ cursorMicros, rangeStartMicros, rangeEndMicros, windowStartMicros, windowEndMicros });
    },
    clearTimeline: () => set({ ...NULL_TIMELINE }),
    setPerspective: (perspective) => {
      const { metric } = get();
      const receiverSide = isReceiverPerspective(perspective);
      const misfit =
        (metric === "distinct_receiver_serial_count" && receiverSide) ||
        (metric === "distinct_transmitter_id_count" && !receiverSide);
      set(misfit ? { perspective, metric: distinctMetricForPerspective(perspective) } : { perspective });
    },
    setMetric: (metric) => set({ metric }),
    setPointModeBoundaryMicros: (micros) =>
      set({
        pointModeBoundaryMicros: POINT_MODE_BOUNDARY_CHOICES.some((c) => c.micros === micros)
          ? micros
          : DEFAULT_POINT_MODE_BOUNDARY_MICROS,
      }),
    setHeatmapScaleTop: (metric, value) =>
      set({ heatmapScaleTopByMetric: { ...get().heatmapScaleTopByMetric, [metric]: value } }),
    setEventLayerMode: (eventLayerMode) => set({ eventLayerMode }),
    setEventLayerVisible: (visible) => {
      const mode = get().eventLayerMode;
      set({ eventLayerMode: visible ? (mode === "focus" ? "focus" : "on") : "off" });
    },
    setEventLayerMutedDetections: (muted) => {
      const mode = get().eventLayerMode;
      set({ eventLayerMode: muted ? "focus" : mode === "focus" ? "on" : mode });
    },
    setTransmitterIdScopeMode: (transmitterIdScopeMode) => set({ transmitterIdScopeMode }),
    setTransmitterIdScopeCriteria: (next) =>
      set({ transmitterIdScopeCriteria: typeof next === "function" ? next(get().transmitterIdScopeCriteria) : next }),
    setOverviewScale: (overviewScale) => set({ overviewScale }),
    setDensityPalette: (densityPalette) => set({ densityPalette }),
    setDiagnosticSerial: (diagnosticSerial) => set({ diagnosticSerial }),
    setWorkspaceLayout: (next) =>
      set({ workspaceLayout: typeof next === "function" ? next(get().workspaceLayout) : next }),
    toggleHighlightedEntity: (kind, id) =>
      kind === "transmitter_id"
        ? set({ highlightedTransmitterIds: toggled(get().highlightedTransmitterIds, id) })
        : set({ highlightedReceiverSerials: toggled(get().highlightedReceiverSerials, id) }),
    clearHighlightedEntities: (kind) => {
      if (kind === "transmitter_id") set({ highlightedTransmitterIds: [] });
      else if (kind === "receiver_serial") set({ highlightedReceiverSerials: [] });
      else set({ highlightedTransmitterIds: [], highlightedReceiverSerials: [] });
    },
  }));
}

export const useRecordsViewStore = createRecordsViewStore();
