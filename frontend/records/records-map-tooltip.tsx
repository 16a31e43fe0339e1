// The map's inspect tooltip: a link's route, detections, rate and distance; an animal circle's
// station, rate and detections; a station dot's name. Every text is set as text.
import type { CSSProperties } from "react";
import { formatRatePerHour } from "./colour-scales";
import type { MapHover } from "./records-map-apply";
import { InspectTooltipCard, InspectTooltipRow } from "./use-inspect-modifier";

export function MapHoverTooltip({ hover, style }: { hover: MapHover; style: CSSProperties }) {
  return (
    <InspectTooltipCard style={style} className="max-w-[22rem] whitespace-normal">
      {hover.kind === "link" && (
        <>
          <InspectTooltipRow label="Route" value={hover.route} />
          <InspectTooltipRow label="Detections" value={hover.count.toLocaleString()} />
          <InspectTooltipRow label="Rate" value={formatRatePerHour(hover.ratePerHour)} />
          <InspectTooltipRow label="Distance" value={`${Math.round(hover.distanceMeters).toLocaleString()} m`} />
        </>
      )}
      {hover.kind === "animal" && (
        <>
          <InspectTooltipRow label="Station" value={hover.station} />
          <InspectTooltipRow label="Rate" value={formatRatePerHour(hover.ratePerHour)} />
          <InspectTooltipRow label="Detections" value={hover.count.toLocaleString()} />
        </>
      )}
      {hover.kind === "station" && <InspectTooltipRow label="Station" value={hover.station} />}
    </InspectTooltipCard>
  );
}
