// The tick labels of a time axis, drawn as SVG text centred on each tick.
import { memo } from "react";
import type { TimeAxisTickMarker } from "./time-axis-labels";

export const TIME_AXIS_LABEL_STYLE = {
  fontSize: 10,
  fontWeight: 400,
  fontFamily: "var(--font-mono)",
  fontVariantNumeric: "tabular-nums",
} as const;

export interface TimeAxisMarkersProps {
  markers: readonly TimeAxisTickMarker[];
  xOf: (micros: number) => number;
  axisY: number;
  placement: "top" | "bottom";
  nearOffset?: number;
  farOffset?: number;
  opacity?: number;
  fill?: string;
}

/** Near lines 9 px and far lines 22 px from the axis by default; empty lines are not drawn. */
export const TimeAxisMarkers = memo(function TimeAxisMarkers({
  markers,
  xOf,
  axisY,
  placement,
  nearOffset = 9,
  farOffset = 22,
  opacity = 0.76,
  fill = "currentColor",
}: TimeAxisMarkersProps) {
  const sign = placement === "bottom" ? 1 : -1;
  return (
    <g opacity={opacity} fill={fill} style={TIME_AXIS_LABEL_STYLE} pointerEvents="none">
      {markers.map((marker) => {
        const x = xOf(marker.micros);
        return (
          <g key={marker.key} pointerEvents="none">
            <title>{marker.fullLabel}</title>
            {marker.nearLine !== "" && (
              <text x={x} y={axisY + sign * nearOffset} textAnchor="middle" dominantBaseline="middle">
                {marker.nearLine}
              </text>
            )}
            {marker.farLine !== "" && (
              <text x={x} y={axisY + sign * farOffset} textAnchor="middle" dominantBaseline="middle">
                {marker.farLine}
              </text>
            )}
          </g>
        );
      })}
    </g>
  );
});
