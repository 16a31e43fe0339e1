// A progress bar with its label and count above and its detail below; without a percent it is
// indeterminate and names what it waits for in its value text.
import { isolatedInTitle, withIsolatedName } from "../shared/isolated-text";
import { cn } from "../shared/ui/cn";
import { tooltipAttributes } from "../shared/ui/tooltip";

interface ProgressBlockProps {
  name: string;
  label: string;
  count: string;
  detail: string;
  percent: number | null;
  /** A file path within `detail`, shown isolated so that its characters cannot reorder the words around it. */
  path?: string | null;
  className?: string;
}

export function ProgressBlock({ name, label, count, detail, percent, path = null, className }: ProgressBlockProps) {
  const determinate = percent !== null;
  return (
    <div className={cn("grid gap-1.5", className)}>
      <div className="flex items-baseline justify-between gap-3 text-sm">
        <span className="truncate font-medium">{label}</span>
        <span className="shrink-0 text-muted-foreground tabular-nums">{count}</span>
      </div>
      <div
        role="progressbar"
        aria-label={name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={determinate ? percent : undefined}
        aria-valuetext={determinate ? `${percent}%` : `${label}: ${count}`}
        className="relative h-1.5 overflow-hidden rounded-full bg-muted"
      >
        <div
          data-slot="progress-indicator"
          className={cn(
            "h-full rounded-full bg-primary",
            determinate ? "transition-[width] motion-reduce:transition-none" : "w-1/3 animate-pulse motion-reduce:animate-none",
          )}
          style={determinate ? { width: `${percent}%` } : undefined}
        />
      </div>
      <div className="flex items-baseline justify-between gap-3 text-xs text-muted-foreground">
        <span className="min-w-0 truncate" {...tooltipAttributes(isolatedInTitle(detail, path))} data-testid="progress-detail">
          {withIsolatedName(detail, path)}
        </span>
        {determinate && <span className="shrink-0 tabular-nums">{percent}%</span>}
      </div>
    </div>
  );
}
