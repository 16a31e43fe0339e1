// The places the tab shell keeps for the detail matrix, its legends and the records map. Each slot
// takes exactly what its view will take and, until that view exists, shows a quiet empty state.
import type { LegendStep } from "./colour-scales";
import type { PixelBinConfig } from "./timeline";
import type { EventLayerMode, Metric, Perspective } from "./records-view-store";
import type { HoveredRankedEntity } from "./ranked-detections-table";
import type { RenderMode } from "./records-tab-model";
import type { TransmitterScopeArgument } from "./use-records-workspace";
import { QuietEmptyState } from "./records-workspace-layout";

export type EventSubtype = "init" | "fault" | "offload" | "transponding" | "generic";

/** The detail matrix's inputs; every range is in microseconds and half-open. */
export interface DetailMatrixSlotProps {
  /** The visible range (the committed range with the brush preview applied). */
  rangeStartMicros: number;
  rangeEndMicros: number;
  /** The detection window of the visible timeline. */
  windowStartMicros: number;
  windowEndMicros: number;
  /** The x axis: the detail display range of the visible range. */
  domainStartMicros: number;
  domainEndMicros: number;
  perspective: Perspective;
  metric: Metric;
  pointModeBoundaryMicros: number;
  heatmapBands: readonly LegendStep[];
  focusedHeatmapBandId: string | null;
  focusedEventSubtype: EventSubtype | null;
  eventLayerMode: EventLayerMode;
  eventLayerMutedDetections: boolean;
  transmitterScope: TransmitterScopeArgument;
  /** Always empty: every transmitter takes the default colour. */
  transmitterColorById: ReadonlyMap<string, string>;
  diagnosticSerial: string | null;
  hoveredRankedEntity: HoveredRankedEntity | null;
  onDiagnosticSerialChange: (serial: string) => void;
  onClearLegendFocus: () => void;
  onPanRange: (deltaMicros: number, binSizing?: PixelBinConfig) => void;
  onZoomRange: (direction: "in" | "out", steps: number, anchorMicros: number, binSizing?: PixelBinConfig) => void;
  onRangeChange: (startMicros: number, endMicros: number, binSizing?: PixelBinConfig) => void;
  onRenderModeChange: (mode: RenderMode) => void;
}

export function DetailMatrixSlot(props: DetailMatrixSlotProps) {
  void props;
  return <QuietEmptyState testId="records-detail-matrix-slot" title="Detail matrix" body="Rows of detections over time appear here." />;
}

/** The heat-map legend's inputs; the slot sits in the sidebar's "Heatmap Legend" section. */
export interface DetectionLegendSlotProps {
  pointsMode: boolean;
  metric: Metric;
  bands: readonly LegendStep[];
  focusedBandId: string | null;
  pinnedBandId: string | null;
  onBandHover: (id: string) => void;
  onBandLeave: () => void;
  onBandToggle: (id: string) => void;
}

export function DetectionLegendSlot(props: DetectionLegendSlotProps) {
  void props;
  return <QuietEmptyState title="No legend yet" />;
}

/** The events legend's inputs; the slot sits in the sidebar's "Events Legend" section. */
export interface EventsLegendSlotProps {
  focusedSubtype: EventSubtype | null;
  pinnedSubtype: EventSubtype | null;
  onSubtypeHover: (subtype: EventSubtype) => void;
  onSubtypeLeave: () => void;
  onSubtypeToggle: (subtype: EventSubtype) => void;
}

export function EventsLegendSlot(props: EventsLegendSlotProps) {
  void props;
  return <QuietEmptyState title="No legend yet" />;
}

export type RecordsMapMode = "synctag_performance" | "animal_detections";

/** The records map's inputs: the committed range (not the preview) and the scope. */
export interface RecordsMapSlotProps {
  mode: RecordsMapMode;
  rangeStartMicros: number;
  rangeEndMicros: number;
  transmitterScope: TransmitterScopeArgument;
  /** True while the map view is shown and the ranges are known. */
  enabled: boolean;
}

export function RecordsMapSlot(props: RecordsMapSlotProps) {
  void props;
  return <QuietEmptyState testId="records-map-slot" title="Records map" body="Stations and their detections appear here." />;
}

/** The map view's right column ("Map Controls"). */
export function RecordsMapRailSlot(props: { mode: RecordsMapMode; onModeChange: (mode: RecordsMapMode) => void }) {
  void props;
  return <QuietEmptyState title="No map controls yet" />;
}
