// The places the tab shell keeps for the detail matrix, its legends and the records map, each filled
// by its view.
import type { ReactNode } from "react";
import type { RecordsMapMode } from "./records-map-model";
import { RecordsMapCompanionRail, RecordsMapView } from "./records-map-view";

export { DetailMatrix as DetailMatrixSlot } from "./detail-matrix";
export type { DetailMatrixProps as DetailMatrixSlotProps } from "./detail-matrix";
export { DetectionLegend as DetectionLegendSlot, EventSubtypeLegend as EventsLegendSlot } from "./detail-matrix-legends";
export type {
  DetectionLegendProps as DetectionLegendSlotProps,
  EventSubtypeLegendProps as EventsLegendSlotProps,
} from "./detail-matrix-legends";
export type { EventSubtype } from "./detail-matrix-rendering";
export type { RecordsMapMode };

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
