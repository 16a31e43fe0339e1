// The navigation buttons above the overview: jumps to the Dataset's ends, pans by the range's own
// length, zoom steps and fit; and a hidden readout of the range for screen readers (and automation).
import type { LucideIcon } from "lucide-react";
import { ArrowLeftToLineIcon, ArrowRightToLineIcon, ChevronLeftIcon, ChevronRightIcon, ChevronsLeftIcon, ChevronsRightIcon, ZoomInIcon, ZoomOutIcon } from "lucide-react";
import { Button } from "../shared/ui/button";
import { navigationTargets } from "./overview-geometry";
import { recordInteractionEvent } from "./records-instrumentation";
import { formatDuration, formatUtcTimestamp } from "./time-bins";
import type { Range } from "./timeline";

export interface TimeNavigationToolbarProps {
  range: Range;
  firstMicros: number;
  lastMicros: number;
  onPan: (deltaMicros: number) => void;
  onZoom: (direction: "in" | "out") => void;
  onRangeChange: (startMicros: number, endMicros: number) => void;
}

function NavButton({ label, tooltip, icon: Icon, onClick, wide }: { label: string; tooltip?: string; icon: LucideIcon; onClick: () => void; wide?: LucideIcon }) {
  const Second = wide;
  return (
    <Button variant="outline" size={Second ? "sm" : "icon-sm"} className={Second ? "h-7 px-2" : "size-7"} aria-label={label} title={tooltip ?? label} onClick={onClick}>
      <Icon aria-hidden />
      {Second && <Second aria-hidden />}
    </Button>
  );
}

export function TimeNavigationToolbar({ range, firstMicros, lastMicros, onPan, onZoom, onRangeChange }: TimeNavigationToolbarProps) {
  const length = range.endMicros - range.startMicros;
  const targets = navigationTargets(range, firstMicros, lastMicros);
  const fit = () => {
    recordInteractionEvent("fit_full_dataset", {
      old_range_start_micros: range.startMicros,
      old_range_end_micros: range.endMicros,
      requested_range_start_micros: firstMicros,
      requested_range_end_micros: lastMicros,
      aligned_range_start_micros: targets.fit.startMicros,
      aligned_range_end_micros: targets.fit.endMicros,
    });
    onRangeChange(targets.fit.startMicros, targets.fit.endMicros);
  };
  return (
    <div className="flex items-center gap-1" role="toolbar" aria-label="Time navigation">
      <NavButton label="Jump to dataset start" icon={ChevronsLeftIcon} onClick={() => onRangeChange(targets.jumpStart.startMicros, targets.jumpStart.endMicros)} />
      <NavButton label="Pan earlier" tooltip={`Pan earlier by ${formatDuration(length)}`} icon={ChevronLeftIcon} onClick={() => onPan(-length)} />
      <NavButton label="Zoom in" icon={ZoomInIcon} onClick={() => onZoom("in")} />
      <NavButton label="Zoom out" icon={ZoomOutIcon} onClick={() => onZoom("out")} />
      <NavButton label="Fit full dataset" icon={ArrowLeftToLineIcon} wide={ArrowRightToLineIcon} onClick={fit} />
      <NavButton label="Pan later" tooltip={`Pan later by ${formatDuration(length)}`} icon={ChevronRightIcon} onClick={() => onPan(length)} />
      <NavButton label="Jump to dataset end" icon={ChevronsRightIcon} onClick={() => onRangeChange(targets.jumpEnd.startMicros, targets.jumpEnd.endMicros)} />
      <span className="sr-only" data-testid="detail-range-readout" aria-live="polite">
        {`${formatUtcTimestamp(range.startMicros)} → ${formatUtcTimestamp(range.endMicros)}`}
      </span>
    </div>
  );
}
