// The "Navigation" panel's histogram of the whole Dataset with the brush of the detail range. The
// component sizes the SVG, asks for the histogram and hands pointer events to the brush controller.
import type { ReactNode } from "react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ratePerHour, formatRatePerHour } from "./colour-scales";
import type { BrushController } from "./overview-brush-controller";
import { createBrushController } from "./overview-brush-controller";
import type { BrushElements } from "./overview-drawing";
import { createBrush, drawOverviewStatic } from "./overview-drawing";
import type { Bucket } from "./overview-geometry";
import { OVERVIEW_INITIAL_HEIGHT, OVERVIEW_MIN_HEIGHT, OVERVIEW_MIN_WIDTH, bucketIndexAt, plotRectFor, scopeLabel, timeScale } from "./overview-geometry";
import { useDensityHistogramQuery } from "./records-query-hooks";
import type { OverviewScale, TransmitterIdScopeCriteria, TransmitterIdScopeMode } from "./records-view-store";
import { chooseTimeAxisMarkers } from "./time-axis";
import { binStartMicros, chooseBinForSpan } from "./time-bins";
import type { Range } from "./timeline";
import { useElementSize } from "./use-element-size";
import type { TransmitterScopeArgument } from "./use-records-workspace";
import { ChartOverlay } from "./chart-overlay";
import { buildTimeAxisMarkers } from "./time-axis-labels";
import { TimeAxisMarkers } from "./time-axis-markers";
import { useInspectHover } from "./use-inspect-hover";
import { BinTooltip } from "./chart-tooltips";
import { timedPhase } from "../shared/page-phases";

export interface OverviewHistogramProps {
  firstMicros: number;
  lastMicros: number;
  /** The normalised extent. */
  domain: Range;
  committed: Range | null;
  preview: Range | null;
  transmitterScope: TransmitterScopeArgument;
  scopeMode: TransmitterIdScopeMode;
  scopeCriteria: TransmitterIdScopeCriteria;
  scale: OverviewScale;
  navigation: ReactNode;
  onPreviewChange: (range: Range | null) => void;
  onRangeChange: (startMicros: number, endMicros: number) => void;
}

/** The histogram's query: about 200 bins over the domain, aligned to the rung's bins. */
export function densityHistogramArgs(domain: Range, transmitterScope: TransmitterScopeArgument) {
  const { bin } = chooseBinForSpan(domain.endMicros - domain.startMicros);
  return {
    range_start_micros: domain.startMicros,
    range_end_micros: domain.endMicros,
    bucket_width_micros: bin.widthMicros,
    bucket_origin_micros: binStartMicros(domain.startMicros, bin),
    include_received_detections: true,
    include_self_transmissions: true,
    transmitter_scope: transmitterScope,
  };
}

interface Hover {
  x: number;
  y: number;
  bucket: Bucket;
  width: number;
  right: boolean;
}

// Memoised: the tab re-renders for every diagnostics answer, which the overview does not show.
export const OverviewHistogram = memo(function OverviewHistogram(props: OverviewHistogramProps) {
  const { domain, committed, preview, scale, onPreviewChange, onRangeChange } = props;
  const surfaceRef = useRef<HTMLDivElement>(null);
  const size = useElementSize(surfaceRef, { width: 800, height: OVERVIEW_INITIAL_HEIGHT });
  const width = Math.max(OVERVIEW_MIN_WIDTH, size.width);
  const height = Math.max(OVERVIEW_MIN_HEIGHT, size.height);
  const plot = useMemo(() => plotRectFor(width, height), [width, height]);
  const args = useMemo(() => densityHistogramArgs(domain, props.transmitterScope), [domain, props.transmitterScope]);
  const query = useDensityHistogramQuery(args);
  const answer = query.data;
  const buckets = answer?.buckets;
  const bucketWidth = answer?.bucket_width_micros ?? args.bucket_width_micros;

  const staticRef = useRef<SVGGElement>(null);
  const brushRef = useRef<SVGGElement>(null);
  const brushElements = useRef<BrushElements | null>(null);
  const controller = useRef<BrushController | null>(null);
  const [gestureActive, setGestureActive] = useState(false);
  const clearHoverRef = useRef(() => {});
  const callbacks = useRef({ onPreviewChange, onRangeChange });
  callbacks.current = { onPreviewChange, onRangeChange };

  const markers = useMemo(
    () => chooseTimeAxisMarkers(domain.startMicros, domain.endMicros, { widthPx: plot.width, binUnit: chooseBinForSpan(domain.endMicros - domain.startMicros).bin }),
    [domain, plot.width],
  );
  const x = useMemo(() => timeScale(domain, plot), [domain, plot]);

  useLayoutEffect(() => {
    if (!staticRef.current) return;
    const group = staticRef.current;
    timedPhase("draw overview", () => drawOverviewStatic(group, {
      plot,
      x: x.x,
      buckets: buckets ?? [],
      bucketWidthMicros: bucketWidth,
      scale,
      primaryTimes: markers.primaryMarkers.map((m) => m.timeMicros),
      secondaryTimes: markers.secondaryMarkerTimes,
      firstMicros: props.firstMicros,
      lastMicros: props.lastMicros,
    }));
  }, [plot, x, buckets, bucketWidth, scale, markers, props.firstMicros, props.lastMicros]);

  useLayoutEffect(() => {
    if (!brushRef.current) return;
    brushElements.current = createBrush(brushRef.current);
    controller.current = createBrushController({
      onPreview: (range) => callbacks.current.onPreviewChange(range),
      onCommit: (start, end) => callbacks.current.onRangeChange(start, end),
      onGestureChange: (active) => {
        setGestureActive(active);
        if (active) clearHoverRef.current();
      },
    });
    return () => controller.current?.dispose();
  }, []);

  useLayoutEffect(() => {
    if (!brushElements.current) return;
    controller.current?.update({ brush: brushElements.current, plot, domain, committed });
    controller.current?.showPreviewLength(preview);
  }, [plot, domain, committed, preview]);

  // The bucket under the pointer while the inspect modifier is held and no gesture runs.
  const { hover, move: moveHover, leave: leaveHover, clear: clearHover } = useInspectHover<Hover>((at) => {
    if (!buckets || controller.current?.active()) return null;
    if (at.x < plot.left || at.x > plot.left + plot.width || at.y < plot.top || at.y > plot.top + plot.height) return null;
    const index = bucketIndexAt(buckets, bucketWidth, x.time(at.x));
    return index < 0 ? null : { x: at.x, y: at.y, bucket: buckets[index], width: bucketWidth, right: at.x > width / 2 };
  });
  useEffect(() => clearHover(), [width, height, clearHover]);
  clearHoverRef.current = clearHover;

  const surfaceLeft = () => surfaceRef.current?.getBoundingClientRect().left ?? 0;
  const tickMarkers = useMemo(
    () => buildTimeAxisMarkers(domain.startMicros, domain.endMicros, markers.primaryMarkers.map((m) => m.timeMicros)),
    [domain, markers],
  );

  let overlay: string | null = null;
  if (query.isError) overlay = "Dataset query failed";
  else if (!answer && (query.isLoading || query.isFetching)) overlay = "Loading overview…";
  else if (answer && answer.buckets.length === 0) overlay = "No detections in this scope";
  const label = scopeLabel(props.scopeMode, props.scopeCriteria);

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="relative flex h-9 shrink-0 items-center gap-3 border-b px-3">
        <h2 className="text-sm font-semibold">Overview</h2>
        <div className="flex min-w-0 items-baseline gap-1.5 text-xs">
          <span className="text-[10px] tracking-wide text-muted-foreground uppercase">Scope</span>
          <span className="truncate" title={label}>
            {label}
          </span>
        </div>
        <div className="absolute left-1/2 -translate-x-1/2">{props.navigation}</div>
      </div>
      <div
        ref={surfaceRef}
        className="relative min-h-0 flex-1 touch-none select-none"
        data-testid="overview-plot-surface"
        onPointerDown={(event) => {
          if (event.button !== 0) return;
          if (controller.current?.pointerDown({ pointerId: event.pointerId, clientX: event.clientX, target: event.target, surfaceLeft: surfaceLeft() })) {
            event.currentTarget.setPointerCapture(event.pointerId);
          }
        }}
        onPointerMove={(event) => {
          // A gesture reads no layout: asking for the surface's place here would lay out the page
          // the answers just changed in the middle of the drag's input.
          if (controller.current?.active()) {
            controller.current.pointerMove(event);
            return;
          }
          const rect = event.currentTarget.getBoundingClientRect();
          moveHover({ x: event.clientX - rect.left, y: event.clientY - rect.top });
        }}
        onPointerUp={(event) => {
          controller.current?.pointerUp(event);
          if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
        }}
        onPointerCancel={(event) => {
          controller.current?.pointerUp({ pointerId: event.pointerId });
          leaveHover();
        }}
        onPointerLeave={(event) => {
          controller.current?.pointerUp({ pointerId: event.pointerId });
          leaveHover();
        }}
      >
        <svg width={width} height={height} className="absolute inset-0 block text-foreground" data-gesture={gestureActive || undefined}>
          <g ref={staticRef} />
          <TimeAxisMarkers markers={tickMarkers} xOf={x.x} axisY={plot.top + plot.height} placement="bottom" nearOffset={12} farOffset={25} opacity={1} />
          <g ref={brushRef} />
        </svg>
        {overlay && <ChartOverlay plot={plot} text={overlay} strong={query.isError} />}
        {hover && (
          <BinTooltip
            style={{ left: hover.right ? undefined : hover.x + 12, right: hover.right ? width - hover.x + 12 : undefined, top: hover.y + 12 }}
            startMicros={hover.bucket.start_micros}
            widthMicros={hover.width}
            rows={[
              ["Count", hover.bucket.count.toLocaleString()],
              ["Rate", formatRatePerHour(ratePerHour(hover.bucket.count, hover.width))],
            ]}
          />
        )}
      </div>
    </div>
  );
});
