import type { PlotRect } from "./overview-geometry";

/** A message over a chart's plot: failures on a near-opaque background, loading and empty states lighter. */
export function ChartOverlay({ plot, text, strong = false }: { plot: PlotRect; text: string; strong?: boolean }) {
  return (
    <div
      className="pointer-events-none absolute flex items-center justify-center px-2 text-center text-xs text-muted-foreground"
      style={{ left: plot.left, top: plot.top, width: plot.width, height: plot.height }}
      data-testid="chart-overlay"
    >
      <span className={strong ? "rounded-md bg-background/95 px-2 py-1 font-medium text-destructive shadow-xs" : "rounded-md bg-background/70 px-2 py-1"}>
        {text}
      </span>
    </div>
  );
}
