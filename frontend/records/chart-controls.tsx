import { memo } from "react";
// The detail matrix's settings in the sidebar's Detections tab: grouping, heat-map statistic, palette,
// scale top, point-mode threshold and the event layer.
import { SimpleSelect } from "../shared/ui/select";
import { DENSITY_PALETTE_OPTIONS } from "./colour-scales";
import { ControlRow, FieldDescription, FieldLegend, FieldSet } from "./form-fields";
import type { DensityPalette, Metric, Perspective } from "./records-view-store";
import { PERSPECTIVES, POINT_MODE_BOUNDARY_CHOICES, perspectiveNeedsMetadata } from "./records-view-store";
import type { EventLayerChoice, RenderMode } from "./records-tab-model";
import {
  EVENT_LAYER_OPTIONS,
  PERSPECTIVE_LABELS,
  eventLayerChoiceOf,
  eventLayerDescription,
  pointThresholdDescription,
  scaleTopOptions,
  statisticChoiceOf,
  statisticOptions,
} from "./records-tab-model";

export interface ChartControlsProps {
  renderMode: RenderMode;
  perspective: Perspective;
  metric: Metric;
  palette: DensityPalette;
  pointModeBoundaryMicros: number;
  effectiveScaleTop: number;
  eventLayerMode: "off" | "on" | "focus";
  mutedDetections: boolean;
  onPerspectiveChange: (perspective: Perspective) => void;
  onStatisticChange: (statistic: "rate" | "distinct") => void;
  onPaletteChange: (palette: DensityPalette) => void;
  onScaleTopChange: (value: number) => void;
  onPointModeBoundaryChange: (micros: number) => void;
  onEventLayerChange: (choice: EventLayerChoice) => void;
}

export const ChartControls = memo(function ChartControls(props: ChartControlsProps) {
  const { perspective, metric } = props;
  const eventsAvailable = perspective === "receiver_serial";
  return (
    <div className="grid gap-3">
      <ControlRow id="detection-chart-grouping" label="Group detections" description="Chooses the chart rows for heatmap cells and individual detection points.">
        <SimpleSelect
          id="detection-chart-grouping"
          value={perspective}
          options={PERSPECTIVES.map((p) => ({ value: p, label: PERSPECTIVE_LABELS[p] }))}
          onValueChange={(value) => props.onPerspectiveChange(value as Perspective)}
        />
      </ControlRow>
      {perspectiveNeedsMetadata(perspective) && (
        <FieldDescription>Metadata groupings count detections only when valid, unambiguous metadata resolves the selected field.</FieldDescription>
      )}
      <FieldSet>
        <FieldLegend>Heatmap</FieldLegend>
        <ControlRow id="detection-chart-statistic" label="Cell statistic" description="Used when the current time range renders heatmap cells.">
          <SimpleSelect
            id="detection-chart-statistic"
            value={statisticChoiceOf(metric)}
            options={statisticOptions(perspective)}
            onValueChange={(value) => props.onStatisticChange(value as "rate" | "distinct")}
          />
        </ControlRow>
        <ControlRow id="detection-chart-palette" label="Palette" description="Changes the color ramp used for heatmap density values.">
          <SimpleSelect
            id="detection-chart-palette"
            value={props.palette}
            options={DENSITY_PALETTE_OPTIONS}
            onValueChange={(value) => props.onPaletteChange(value as DensityPalette)}
          />
        </ControlRow>
        <ControlRow id="detection-chart-heatmap-top" label="Scale top" description="Sets the value mapped to the highest heatmap color for the current statistic.">
          <SimpleSelect
            id="detection-chart-heatmap-top"
            value={String(props.effectiveScaleTop)}
            options={scaleTopOptions(perspective, metric)}
            onValueChange={(value) => props.onScaleTopChange(Number(value))}
          />
        </ControlRow>
      </FieldSet>
      <FieldSet>
        <FieldLegend>Point Mode</FieldLegend>
        <ControlRow id="detection-chart-point-threshold" label="Threshold" description={pointThresholdDescription(props.renderMode)}>
          <SimpleSelect
            id="detection-chart-point-threshold"
            value={String(props.pointModeBoundaryMicros)}
            options={POINT_MODE_BOUNDARY_CHOICES.map((c) => ({ value: String(c.micros), label: c.label }))}
            onValueChange={(value) => props.onPointModeBoundaryChange(Number(value))}
          />
        </ControlRow>
      </FieldSet>
      <FieldSet>
        <FieldLegend>Events</FieldLegend>
        <ControlRow id="detection-chart-event-layer" label="Event layer" description={eventLayerDescription(perspective)} dimmed={!eventsAvailable}>
          <SimpleSelect
            id="detection-chart-event-layer"
            value={eventLayerChoiceOf(props.eventLayerMode, props.mutedDetections)}
            options={EVENT_LAYER_OPTIONS}
            disabled={!eventsAvailable}
            onValueChange={(value) => props.onEventLayerChange(value as EventLayerChoice)}
          />
        </ControlRow>
      </FieldSet>
    </div>
  );
});
