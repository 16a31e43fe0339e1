// The map's inspect tooltip: a link's route, detections, rate and distance; an animal circle's
// station, rate and detections; a station dot's name. Every text is set as text.
import type { CSSProperties } from "react";
import { formatRatePerHour } from "./colour-scales";
import type { MapHover } from "./records-map-apply";
import { TooltipCard, TooltipRow } from "./use-inspect-modifier";

export function MapHoverTooltip({ hover, style }: { hover: MapHover; style: CSSProperties }) {
  return (
    <TooltipCard style={style} className="max-w-[22rem] whitespace-normal">
      {hover.kind === "link" && (
        <>
          <TooltipRow label="Route" value={hover.route} />
          <TooltipRow label="Detections" value={hover.count.toLocaleString()} />
          <TooltipRow label="Rate" value={formatRatePerHour(hover.ratePerHour)} />
          <TooltipRow label="Distance" value={`${Math.round(hover.distanceMeters).toLocaleString()} m`} />
        </>
      )}
      {hover.kind === "animal" && (
        <>
          <TooltipRow label="Station" value={hover.station} />
          <TooltipRow label="Rate" value={formatRatePerHour(hover.ratePerHour)} />
          <TooltipRow label="Detections" value={hover.count.toLocaleString()} />
        </>
      )}
      {hover.kind === "station" && <TooltipRow label="Station" value={hover.station} />}
    </TooltipCard>
  );
}
