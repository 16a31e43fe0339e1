// The inspect modifier and the tooltip pieces the Data Explorer's charts, matrix and map share.
import type { CSSProperties, ReactNode } from "react";
import { useSyncExternalStore } from "react";
import { cn } from "../shared/ui/cn";
import { bucketLabelParts, formatInspectTimestamp, inspectModifier } from "./inspect-pieces";

export {
  RATE_CIRCLE_CAP_PER_HOUR, RATE_CIRCLE_FULL_RADIUS_PX, RATE_CIRCLE_LEGEND_STOPS, bucketLabelParts,
  formatInspectTimestamp, inspectModifier, rateCircleRadius,
} from "./inspect-pieces";

const notHeld = () => false;

/** Whether Alt is held; re-renders its user when that changes. */
export function useInspectModifier(): boolean {
  return useSyncExternalStore(inspectModifier.subscribe, inspectModifier.isHeld, notHeld);
}

/** The card of a data tooltip; its user computes the position and passes it in `style`. */
export function InspectTooltipCard({
  children,
  className,
  style,
}: {
  children: ReactNode;
  className?: string;
  style?: CSSProperties;
}) {
  return (
    <div
      role="tooltip"
      style={style}
      className={cn(
        "pointer-events-none absolute z-20 grid grid-cols-[max-content_minmax(0,1fr)] items-baseline gap-x-3 gap-y-1",
        "rounded-md border bg-popover px-2.5 py-2 text-xs whitespace-nowrap text-popover-foreground shadow-md",
        className,
      )}
    >
      {children}
    </div>
  );
}

export function InspectTooltipRow({ label, value, title }: { label: ReactNode; value: ReactNode; title?: string }) {
  return (
    <>
      <span className="text-muted-foreground" title={title ?? (typeof label === "string" ? label : undefined)}>
        {label}
      </span>
      <span className="min-w-0 text-foreground tabular-nums">{value}</span>
    </>
  );
}

export function InspectTimestamp({ micros }: { micros: number }) {
  return <span className="whitespace-nowrap tabular-nums">{formatInspectTimestamp(micros)}</span>;
}

export function InspectBucketLabel({ startMicros, widthMicros }: { startMicros: number; widthMicros: number }) {
  const { start, width } = bucketLabelParts(startMicros, widthMicros);
  return (
    <span className="whitespace-nowrap tabular-nums">
      {start} <span className="text-muted-foreground">/</span> {width}
    </span>
  );
}
