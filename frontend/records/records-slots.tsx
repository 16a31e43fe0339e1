// The places the tab shell keeps for the detail matrix, its legends and the records map, each filled
// by its view.
import type { LegendStep } from "./colour-scales";
import type { PixelBinConfig } from "./timeline";
import type { EventLayerMode, Metric, Perspective } from "./records-view-store";
import type { HoveredRankedEntity } from "./ranked-detections-table";
import type { RenderMode } from "./records-tab-model";
import type { TransmitterScopeArgument } from "./use-records-workspace";
import type { ReactNode } from "react";
import { DetailMatrix } from "./detail-matrix";
import { DetectionLegend, EventSubtypeLegend } from "./detail-matrix-legends";
import type { EventSubtype } from "./detail-matrix-rendering";
import type { RecordsMapMode } from "./records-map-model";
import { RecordsMapCompanionRail, RecordsMapView } from "./records-map-view";

export type { EventSubtype, RecordsMapMode };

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
  return <DetailMatrix {...props} />;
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
  return <DetectionLegend {...props} />;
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
  return <EventSubtypeLegend {...props} />;
}

/** The records map view; it reads the map's view model from `RecordsMapViewModelProvider` around the tab. */
export function RecordsMapSlot({ mode }: { mode: RecordsMapMode }) {
  return <RecordsMapView mode={mode} />;
}

/** The map view's right column ("Map Controls"), with the Overview and Diagnostics tabs' bodies. */
export function RecordsMapRailSlot(props: {
  mode: RecordsMapMode;
  onModeChange: (mode: RecordsMapMode) => void;
  overview: ReactNode;
  diagnostics: ReactNode;
}) {
  return <RecordsMapCompanionRail {...props} />;
}
