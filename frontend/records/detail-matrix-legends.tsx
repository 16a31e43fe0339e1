// The detail matrix's legends: heat-map bands with focus and pin, the points' colour key, the event
// subtypes with their glyphs.
import type { SyntheticEvent } from "react";
import { memo } from "react";
import type { LegendStep } from "./colour-scales";
import type { EventSubtype } from "./detail-matrix-rendering";
import {
  EVENT_LEGEND_SHAPES, EVENT_SUBTYPES, EVENT_SUBTYPE_COLORS, polygonPoints,
} from "./detail-matrix-rendering";
import { RECEIVED_TRANSMITTER_COLOR, RECEIVER_BUILTIN_COLOR } from "./highlight-colours";
import type { Metric } from "./records-view-store";
import { cn } from "../shared/ui/cn";

/** Presses, moves, releases and wheels inside a legend stay there. */
const stop = (event: SyntheticEvent) => event.stopPropagation();
const containedEvents = {
  onPointerDown: stop,
  onPointerMove: stop,
  onPointerUp: stop,
  onWheel: stop,
};

export function metricNoun(metric: Metric): string {
  if (metric === "detection_rate_per_hour") return "detections per hour";
  if (metric === "distinct_transmitter_id_count") return "number of unique transmitters";
  return "number of unique receivers";
}

function Shape({ subtype, x, y }: { subtype: EventSubtype; x: number; y: number }) {
  const shape = EVENT_LEGEND_SHAPES[subtype];
  const fill = EVENT_SUBTYPE_COLORS[subtype];
  if ("circle" in shape) return <circle cx={shape.circle.cx + x} cy={shape.circle.cy + y} r={shape.circle.r} fill={fill} />;
  return <polygon points={polygonPoints(shape.polygon, x, y)} fill={fill} />;
}

export interface DetectionLegendProps {
  pointsMode: boolean;
  metric: Metric;
  bands: readonly LegendStep[];
  focusedBandId: string | null;
  pinnedBandId: string | null;
  onBandHover: (id: string) => void;
  onBandLeave: () => void;
  onBandToggle: (id: string) => void;
}

export const DetectionLegend = memo(function DetectionLegend(props: DetectionLegendProps) {
  if (props.pointsMode) {
    const keys = [
      ["Received transmitter ID", RECEIVED_TRANSMITTER_COLOR],
      ["Receiver built-in ID", RECEIVER_BUILTIN_COLOR],
    ] as const;
    return (
      <ul className="flex flex-col gap-1.5 text-xs" {...containedEvents}>
        {keys.map(([label, color]) => (
          <li key={label} className="flex items-center gap-2">
            <span aria-hidden className="size-2.5 rounded-full" style={{ backgroundColor: color }} />
            {label}
          </li>
        ))}
      </ul>
    );
  }
  const noun = metricNoun(props.metric);
  const bands = [...props.bands].reverse();
  return (
    <div className="flex h-full min-h-0 flex-col gap-1" {...containedEvents}>
      <div
        role="list"
        aria-label={`${noun} color bands`}
        className="flex min-h-0 flex-col gap-px overflow-y-auto"
        onPointerLeave={props.onBandLeave}
      >
        {bands.map((band) => {
          const focused = props.focusedBandId === band.id;
          const dimmed = props.focusedBandId !== null && !focused;
          return (
            <button
              key={band.id}
              type="button"
              role="listitem"
              title={band.label}
              aria-label={`${band.label} ${noun}`}
              aria-pressed={props.pinnedBandId === band.id}
              data-band-id={band.id}
              onPointerEnter={() => props.onBandHover(band.id)}
              onFocus={() => props.onBandHover(band.id)}
              onBlur={props.onBandLeave}
              onClick={() => props.onBandToggle(band.id)}
              className={cn(
                "flex h-5 shrink-0 items-center gap-2 rounded px-1.5 text-left text-xs tabular-nums outline-none",
                "hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50",
                focused && "bg-muted ring-1 ring-ring/60",
                dimmed && "opacity-45",
              )}
            >
              <span aria-hidden className="h-3 w-5 shrink-0 rounded-sm" style={{ backgroundColor: band.color }} />
              {band.label}
            </button>
          );
        })}
      </div>
      <span className="shrink-0 text-[11px] text-muted-foreground">{noun}</span>
    </div>
  );
});

const SUBTYPE_TEXTS: Readonly<Record<EventSubtype, [string, string]>> = {
  init: ["Init / power-on", "EVENT_INIT"],
  fault: ["Fault", "EVENT_FAULT"],
  offload: ["Offload", "EVENT_OFFLOAD"],
  transponding: ["Transponding", "EVENT_* with TRANSPONDING_*"],
  generic: ["Other", "Generic event"],
};

export interface EventSubtypeLegendProps {
  focusedSubtype: EventSubtype | null;
  pinnedSubtype: EventSubtype | null;
  onSubtypeHover: (subtype: EventSubtype) => void;
  onSubtypeLeave: () => void;
  onSubtypeToggle: (subtype: EventSubtype) => void;
}

export const EventSubtypeLegend = memo(function EventSubtypeLegend(props: EventSubtypeLegendProps) {
  return (
    <div
      role="list"
      aria-label="Event glyph focus bands"
      className="flex flex-col"
      onPointerLeave={props.onSubtypeLeave}
      {...containedEvents}
    >
      {EVENT_SUBTYPES.map((subtype) => {
        const [label, description] = SUBTYPE_TEXTS[subtype];
        const focused = props.focusedSubtype === subtype;
        return (
          <button
            key={subtype}
            type="button"
            role="listitem"
            aria-label={`${label} events`}
            title={`${label}: ${description}`}
            aria-pressed={props.pinnedSubtype === subtype}
            onPointerEnter={() => props.onSubtypeHover(subtype)}
            onFocus={() => props.onSubtypeHover(subtype)}
            onBlur={props.onSubtypeLeave}
            onClick={() => props.onSubtypeToggle(subtype)}
            className={cn(
              "flex h-[18px] shrink-0 items-center gap-2 rounded px-1.5 text-left text-xs outline-none",
              "hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50",
              focused && "bg-muted ring-1 ring-ring/60",
              props.focusedSubtype !== null && !focused && "opacity-45",
            )}
          >
            <svg aria-hidden width={16} height={16} viewBox="0 0 16 16" className="shrink-0">
              <Shape subtype={subtype} x={0} y={0} />
            </svg>
            {label}
          </button>
        );
      })}
    </div>
  );
});
