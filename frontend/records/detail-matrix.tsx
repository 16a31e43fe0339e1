// The detail matrix: one row per entity of the perspective against time, as heat-map cells or, at
// fine bins, every detection as a point; receiver events as glyphs; drag to pick a range, Shift-drag
// and wheel to pan, Ctrl-wheel to zoom, Alt to inspect.
import type { CSSProperties } from "react";
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useThemeStore } from "../shared/theme";
import { useLoadStatusStore } from "../shared/load-status-store";
import { cn } from "../shared/ui/cn";
import type { LegendStep } from "./colour-scales";
import type { EventGlyphsInput, EventSubtype, PointHighlights } from "./detail-matrix-rendering";
import {
  detectionOpacity, devicePixelRatioNow, drawEventGlyphs, drawMatrixBodyCanvas, sameEventGlyphs,
} from "./detail-matrix-rendering";
import type { MatrixGeometry } from "./detail-matrix-geometry";
import {
  AXIS_BASELINE, AXIS_STRIP_HEIGHT, INITIAL_MEASURED_SIZE, MATRIX_MARGIN_LEFT, MATRIX_MARGIN_RIGHT,
  MATRIX_TOOLTIP_PLACEMENT, MAX_BIN_WIDTH_PX, ROW_BAND_HEIGHT, ROW_BAND_OFFSET, ROW_HEIGHT, bodyHeightFor, cellWidthPx,
  measuredSize, plotWidthFor, rowLabelParts, tooltipStyle, virtualRowRange, xScale,
} from "./detail-matrix-geometry";
import { heatmapPicture } from "./detail-matrix-picture";
import { BinTooltip, DetectionTooltip } from "./detail-matrix-tooltips";
import type { BuiltViewModel } from "./detail-matrix-view-model";
import { buildDetailMatrixViewModel, detectionGroupCacheKey } from "./detail-matrix-view-model";
import { assignHighlightColors } from "./highlight-colours";
import { useMatrixInstrumentation } from "./use-matrix-instrumentation";
import type { HoveredRankedEntity } from "./ranked-detections-table";
import type { TransmitterScope } from "./records-query-schemas";
import type { EventLayerMode, Metric, Perspective } from "./records-view-store";
import { renderModeForBin, useRecordsViewStore } from "./records-view-store";
import { chooseTimeAxisMarkers } from "./time-axis";
import { buildTimeAxisMarkers } from "./time-axis-labels";
import { TimeAxisMarkers } from "./time-axis-markers";
import { binStartMicros, chooseBinForPixelWidth } from "./time-bins";
import type { PixelBinConfig } from "./timeline";
import { useDetailMatrixData } from "./use-detail-matrix-data";
import { useDetailMatrixPointer } from "./use-detail-matrix-pointer";
import { useDiagnosticReceiverScrub } from "./use-diagnostic-receiver-scrub";
import { useElementSize } from "./use-element-size";
import { useInspectModifier } from "./use-inspect-modifier";
import { useCanvasPicture } from "./use-canvas-picture";
import { useMatrixBodyRenderer } from "./use-matrix-body-renderer";
import { useTimeAxisWheel } from "./use-time-axis-wheel";
import { timedPhase } from "../shared/page-phases";

/** The detail matrix's inputs; every range is in microseconds and half-open. */
export interface DetailMatrixProps {
  /** The visible range (the committed range with the brush preview applied). */
  rangeStartMicros: number;
  rangeEndMicros: number;
  /** The detection window of the visible timeline. */
  windowStartMicros: number;
  windowEndMicros: number;
  /** The x axis: the detail display range of the visible range. */
  domainStartMicros: number;
  domainEndMicros: number;
  perspective: Perspective;
  metric: Metric;
  pointModeBoundaryMicros: number;
  heatmapBands: readonly LegendStep[];
  focusedHeatmapBandId: string | null;
  focusedEventSubtype: EventSubtype | null;
  eventLayerMode: EventLayerMode;
  eventLayerMutedDetections: boolean;
  transmitterScope: TransmitterScope;
  /** Colours of transmitters' points; the tab passes an empty map (every point takes the default). */
  transmitterColorById: ReadonlyMap<string, string>;
  diagnosticSerial: string | null;
  hoveredRankedEntity: HoveredRankedEntity | null;
  onDiagnosticSerialChange: (serial: string) => void;
  onClearLegendFocus: () => void;
  onPanRange: (deltaMicros: number, binSizing?: PixelBinConfig) => void;
  onZoomRange: (direction: "in" | "out", steps: number, anchorMicros: number, binSizing?: PixelBinConfig) => void;
  onRangeChange: (startMicros: number, endMicros: number, binSizing?: PixelBinConfig) => void;
  onRenderModeChange: (mode: "points" | "heatmap") => void;
}

const GLYPH_HALF_WIDTH = 6;

function Pill({ children, className }: { children: string; className?: string }) {
  return (
    <span className={cn("rounded-full border px-1.5 py-px text-[10px] font-medium whitespace-nowrap", className)}>
      {children}
    </span>
  );
}

function RowLabel({ id }: { id: string }) {
  const { prefix, rest } = rowLabelParts(id);
  return (
    <span className="truncate font-mono text-[10px] leading-4">
      {prefix !== "" && <span className="text-muted-foreground opacity-55">{prefix}</span>}
      <span className="text-foreground">{rest}</span>
    </span>
  );
}

// Memoised: the tab re-renders for the diagnostics chart's and the sidebar's state, which the matrix does not show.
export const DetailMatrix = memo(function DetailMatrix(props: DetailMatrixProps) {
  const { perspective, metric, domainStartMicros, domainEndMicros } = props;
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const attachRoot = useCallback((element: HTMLDivElement | null) => {
    rootRef.current = element;
    setRoot(element);
  }, []);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const scrollTopRef = useRef(0);
  const [scrollTop, setScrollTop] = useState(0);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const glyphCanvasRef = useRef<HTMLCanvasElement | null>(null);
  const rawSize = useElementSize(rootRef, INITIAL_MEASURED_SIZE);
  const size = measuredSize(rawSize.width, rawSize.height);
  const plotWidth = plotWidthFor(size.width);
  const bodyHeight = bodyHeightFor(size.height);
  const span = domainEndMicros - domainStartMicros;
  const geometry: MatrixGeometry = useMemo(
    () => ({ plotWidth, bodyHeight, domainStartMicros, domainEndMicros }),
    [plotWidth, bodyHeight, domainStartMicros, domainEndMicros],
  );
  const binSizing = useMemo<PixelBinConfig>(() => ({ widthPx: plotWidth, maxWidthPx: MAX_BIN_WIDTH_PX }), [plotWidth]);
  const rung = chooseBinForPixelWidth(span, plotWidth, MAX_BIN_WIDTH_PX).bin;
  const binOrigin = binStartMicros(0, rung);
  const points = renderModeForBin(rung.widthMicros, props.pointModeBoundaryMicros) === "points";
  const cellWidth = cellWidthPx(rung.widthMicros, geometry);
  const xOf = useMemo(() => xScale(geometry), [geometry]);

  const { onRenderModeChange } = props;
  const reportedMode = useRef<string | null>(null);
  useLayoutEffect(() => {
    const mode = points ? "points" : "heatmap";
    if (reportedMode.current === mode) return;
    reportedMode.current = mode;
    onRenderModeChange(mode);
  }, [points, onRenderModeChange]);

  const data = useDetailMatrixData({
    rangeStartMicros: props.rangeStartMicros,
    rangeEndMicros: props.rangeEndMicros,
    windowStartMicros: props.windowStartMicros,
    windowEndMicros: props.windowEndMicros,
    perspective,
    metric,
    eventLayerMode: props.eventLayerMode,
    transmitterScope: props.transmitterScope,
    binWidthMicros: rung.widthMicros,
    binOriginMicros: binOrigin,
    points,
  });
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  const cacheKey =
    points && data.detWindow
      ? detectionGroupCacheKey({
          dataRevision,
          perspective,
          transmitterScope: props.transmitterScope,
          rowIds: data.rows,
          windowStartMicros: data.detWindow.windowStartMicros,
          windowEndMicros: data.detWindow.windowEndMicros,
          totalInWindow: data.detWindow.totalInWindow,
          rows: data.detWindowRows,
        })
      : null;
  // The last build, whose unchanged parts the next one keeps (an events answer leaves the cells'
  // groups, and so the heat map's picture, as they were).
  const lastBuild = useRef<BuiltViewModel | null>(null);
  const viewModel = useMemo(() => {
    const input = {
      rows: data.rows,
      cells: data.cells,
      eventRows: data.eventRows,
      detWindowRows: data.detWindowRows,
      points,
      perspective,
      detectionGroupCacheKey: cacheKey,
    };
    const built = buildDetailMatrixViewModel(input, undefined, lastBuild.current);
    lastBuild.current = { input, viewModel: built };
    return built;
  }, [data.rows, data.cells, data.eventRows, data.detWindowRows, points, perspective, cacheKey]);
  const { displayRows } = viewModel;

  const storedTransmitters = useRecordsViewStore((s) => s.highlightedTransmitterIds);
  const storedReceivers = useRecordsViewStore((s) => s.highlightedReceiverSerials);
  const hovered = props.hoveredRankedEntity;
  const highlights = useMemo<PointHighlights>(() => {
    const transmitters = new Set(storedTransmitters);
    const receivers = new Set(storedReceivers);
    if (hovered?.kind === "transmitter_id") transmitters.add(hovered.id);
    if (hovered?.kind === "receiver_serial") receivers.add(hovered.id);
    return {
      highlightedTransmitters: transmitters,
      highlightColorByTransmitter: assignHighlightColors(transmitters, props.transmitterColorById),
      highlightedReceivers: receivers,
      colorByTransmitter: props.transmitterColorById,
    };
  }, [storedTransmitters, storedReceivers, hovered, props.transmitterColorById]);

  const { first, last } = virtualRowRange(scrollTop, bodyHeight, displayRows.length);
  const firstVisible = Math.min(displayRows.length, Math.floor(scrollTop / ROW_HEIGHT));
  const lastVisible = Math.min(displayRows.length, Math.ceil((scrollTop + bodyHeight) / ROW_HEIGHT));
  const visibleRows = useMemo(
    () =>
      Array.from({ length: Math.max(0, lastVisible - firstVisible) }, (_, i) => ({
        index: firstVisible + i,
        start: (firstVisible + i) * ROW_HEIGHT,
        size: ROW_HEIGHT,
      })),
    [firstVisible, lastVisible],
  );
  const canvasTop = firstVisible * ROW_HEIGHT;
  const canvasHeight = visibleRows.length * ROW_HEIGHT;

  const { primaryTicks, tickUnit } = useMemo(() => {
    if (!(span > 0)) return { primaryTicks: [], tickUnit: null };
    const markers = chooseTimeAxisMarkers(domainStartMicros, domainEndMicros, { widthPx: plotWidth, binUnit: rung });
    return { primaryTicks: markers.primaryMarkers.map((m) => m.timeMicros), tickUnit: markers.primaryUnit.label };
  }, [span, domainStartMicros, domainEndMicros, plotWidth, rung]);
  const tickMarkers = useMemo(
    () => buildTimeAxisMarkers(domainStartMicros, domainEndMicros, primaryTicks),
    [domainStartMicros, domainEndMicros, primaryTicks],
  );

  const muted = props.eventLayerMutedDetections;
  const opacity = detectionOpacity(muted, props.focusedEventSubtype);
  const theme = useThemeStore((s) => s.resolved);
  const body = useMatrixBodyRenderer(points);
  const { present: presentPicture, rested: pictureRested } = useCanvasPicture();
  // While the matrix updates its cells are about to be replaced (see heatmapPicture).
  const cellsAwaited = !points && data.matrixUpdating;
  const instrumentation = useMatrixInstrumentation({
    data,
    points,
    perspective,
    metric,
    viewModel,
    binWidthMicros: rung.widthMicros,
    rangeStartMicros: props.rangeStartMicros,
    rangeEndMicros: props.rangeEndMicros,
    domainStartMicros,
    domainEndMicros,
    displayRowCount: displayRows.length,
  });

  // The body is drawn from its own groups only: an events answer leaves them, and the body, as they were.
  const { cellsByRow, detectionsByRow } = viewModel;
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    const common = {
      canvas,
      virtualRows: visibleRows,
      displayRows,
      detectionsByRow,
      canvasTop,
      canvasHeight,
      plotWidth,
      domainStartMicros,
      domainEndMicros,
      detectionOpacity: opacity,
    };
    if (body.drawWebgl) {
      const drew = body.drawWebgl({ ...common, ...highlights, onStats: instrumentation.onDrawStats });
      if (!drew && canvas && plotWidth > 0 && canvasHeight > 0 && span > 0) body.fallBack();
      return;
    }
    const bodyInput = {
      ...common,
      highlights,
      cellsByRow,
      points,
      cellWidth,
      bands: props.heatmapBands,
      focusedBandId: props.focusedHeatmapBandId,
      xOf,
      primaryTickTimes: primaryTicks,
    };
    if (points || !canvas || !(plotWidth > 0) || !(canvasHeight > 0) || !(span > 0)) {
      const stats = timedPhase("draw matrix body", () => drawMatrixBodyCanvas(bodyInput));
      if (stats) instrumentation.onDrawStats(stats);
      return;
    }
    const dpr = Math.max(1, window.devicePixelRatio || 1);
    presentPicture(heatmapPicture({
      body: { ...bodyInput, canvas },
      rested: pictureRested,
      dpr,
      theme,
      binWidthMicros: rung.widthMicros,
      tickUnit,
      cellsAwaited,
      onStats: instrumentation.onDrawStats,
    }));
  }, [
    body, visibleRows, displayRows, cellsByRow, detectionsByRow, canvasTop, canvasHeight, plotWidth, domainStartMicros, domainEndMicros,
    opacity, highlights, points, cellWidth, props.heatmapBands, props.focusedHeatmapBandId, xOf, primaryTicks, theme,
    span, instrumentation, presentPicture, pictureRested, cellsAwaited, rung.widthMicros, tickUnit,
  ]);

  // Event glyphs of the visible rows, on their own canvas over the body: a drag moves thousands of them,
  // which a canvas redraws in a few milliseconds. The matrix renders again for every answer (its own
  // cells, the other views' through the tab), so the glyphs are drawn only when what they show changed.
  const focusedEventSubtype = props.focusedEventSubtype;
  const { eventsByRow } = viewModel;
  const drawnGlyphs = useRef<EventGlyphsInput | null>(null);
  useLayoutEffect(() => {
    const input: EventGlyphsInput = {
      canvas: glyphCanvasRef.current,
      rows: visibleRows.flatMap(({ index, start }) => {
        const events = eventsByRow.get(displayRows[index]?.sourceIndex ?? -1);
        return events ? [{ top: start - canvasTop, events }] : [];
      }),
      width: plotWidth + MATRIX_MARGIN_RIGHT,
      height: canvasHeight,
      dpr: devicePixelRatioNow(),
      domainStartMicros,
      domainEndMicros,
      xOf,
      plotWidth,
      margin: GLYPH_HALF_WIDTH,
      muted,
      focusedSubtype: focusedEventSubtype,
    };
    if (sameEventGlyphs(drawnGlyphs.current, input)) return;
    timedPhase("draw event glyphs", () => drawEventGlyphs(input));
    drawnGlyphs.current = input;
  });

  // A lost WebGL2 context sends the matrix to Canvas 2D, on a new canvas element.
  const { kind, fallBack } = body;
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || kind !== "points-webgl") return;
    const lost = (event: Event) => {
      event.preventDefault();
      fallBack();
    };
    canvas.addEventListener("webglcontextlost", lost);
    return () => canvas.removeEventListener("webglcontextlost", lost);
  }, [kind, fallBack]);

  const pointer = useDetailMatrixPointer({
    rootRef,
    scrollTopRef,
    geometry,
    points,
    displayRows,
    detectionsByRow: viewModel.detectionsByRow,
    bin: { originMicros: binOrigin, widthMicros: rung.widthMicros },
    perspective,
    onRange: (start, end) => props.onRangeChange(start, end, binSizing),
    onPan: (delta, durationMs) => {
      instrumentation.onPointerPan(delta, durationMs, span / plotWidth);
      props.onPanRange(delta, binSizing);
    },
  });
  const { clearHover } = pointer;
  // The hover belongs to one view: a new size, domain, range, window or setting clears it.
  useLayoutEffect(clearHover, [
    clearHover, plotWidth, bodyHeight, domainStartMicros, domainEndMicros, props.rangeStartMicros, props.rangeEndMicros,
    props.windowStartMicros, props.windowEndMicros, perspective, metric, props.eventLayerMode, points,
  ]);

  useTimeAxisWheel({
    container: root,
    pageSize: bodyHeight,
    plotWidth,
    leftMargin: MATRIX_MARGIN_LEFT,
    domainStartMicros,
    domainEndMicros,
    panBinWidthMicros: rung.widthMicros,
    panSessionPayload: {
      surface: "matrix",
      input: "wheel",
      domain_start_micros: domainStartMicros,
      domain_end_micros: domainEndMicros,
      domain_span_micros: span,
      bin_width_micros: rung.widthMicros,
      micros_per_pixel: span / plotWidth,
    },
    onPanRange: (delta) => props.onPanRange(delta, binSizing),
    onZoomRange: (direction, steps, anchor) => props.onZoomRange(direction, steps, anchor, binSizing),
    onVerticalWheel: (deltaY) => {
      if (scrollRef.current) scrollRef.current.scrollTop += deltaY;
    },
    onInteractionStart: clearHover,
  });

  const receiverRows = perspective === "receiver_serial";
  const scrub = useDiagnosticReceiverScrub({
    active: receiverRows,
    chosenSerial: props.diagnosticSerial,
    onChoose: props.onDiagnosticSerialChange,
    onClearLegendFocus: props.onClearLegendFocus,
  });

  const inspecting = useInspectModifier();
  const { hover } = pointer;
  const tooltipAt = (x: number, y: number): CSSProperties =>
    tooltipStyle(x, y, size.width, size.height, MATRIX_TOOLTIP_PLACEMENT);
  const markerX = (time: number) => MATRIX_MARGIN_LEFT + xOf(time);
  const rangeMarkers = [
    ["selected-range-start-marker", props.rangeStartMicros],
    ["selected-range-end-marker", props.rangeEndMicros],
  ] as const;
  const badges = [
    data.rowsTruncated && "rows capped",
    !points && data.cellsTruncated && "cells capped",
    points && data.detectionsCapped && "detections capped",
    data.eventsCapped && "events capped",
  ].filter((badge): badge is string => typeof badge === "string");

  return (
    <div
      ref={attachRoot}
      data-testid="detail-matrix"
      data-render-mode={points ? "points" : "heatmap"}
      data-body-renderer={body.kind}
      data-domain-start-micros={domainStartMicros}
      data-domain-end-micros={domainEndMicros}
      data-plot-width={plotWidth}
      data-bin-width-micros={rung.widthMicros}
      data-updating={data.matrixUpdating ? "true" : "false"}
      data-ranked-hover-kind={hovered?.kind}
      data-ranked-hover-id={hovered?.id}
      className="relative h-full min-h-0 w-full cursor-crosshair overflow-hidden select-none"
      {...pointer.handlers}
    >
      <div className="absolute inset-x-0 top-0" style={{ height: AXIS_STRIP_HEIGHT }}>
        <div className="absolute top-1 left-1 flex flex-wrap gap-1" style={{ maxWidth: MATRIX_MARGIN_LEFT - 4 }}>
          {badges.map((badge) => (
            <Pill key={badge} className="border-amber-500/50 bg-amber-100 text-amber-900 dark:bg-amber-900/60 dark:text-amber-100">
              {badge}
            </Pill>
          ))}
        </div>
        <svg
          className="pointer-events-none absolute top-0 overflow-visible text-foreground"
          style={{ left: MATRIX_MARGIN_LEFT }}
          width={plotWidth}
          height={AXIS_STRIP_HEIGHT}
        >
          <g stroke="currentColor" opacity={0.55}>
            {primaryTicks.map((time) => (
              <line key={time} x1={xOf(time)} x2={xOf(time)} y1={AXIS_BASELINE - 4} y2={AXIS_BASELINE} />
            ))}
          </g>
          <TimeAxisMarkers
            markers={tickMarkers}
            xOf={xOf}
            axisY={AXIS_BASELINE}
            placement="top"
            nearOffset={12}
            farOffset={24}
            opacity={0.76}
            fill="currentColor"
          />
        </svg>
      </div>
      <div
        ref={scrollRef}
        className="records-matrix-scroll absolute inset-x-0 bottom-0 overflow-x-hidden overflow-y-auto"
        style={{ top: AXIS_STRIP_HEIGHT }}
        onScroll={(event) => {
          scrollTopRef.current = event.currentTarget.scrollTop;
          setScrollTop(event.currentTarget.scrollTop);
        }}
      >
        <div className="relative" style={{ height: displayRows.length * ROW_HEIGHT }}>
          <canvas
            key={body.kind}
            ref={canvasRef}
            data-testid="detail-matrix-canvas"
            data-canvas-kind={body.kind}
            className="pointer-events-none absolute"
            style={{ left: MATRIX_MARGIN_LEFT, top: canvasTop, width: plotWidth, height: canvasHeight }}
          />
          <canvas
            ref={glyphCanvasRef}
            data-testid="detail-matrix-event-glyphs"
            className="pointer-events-none absolute"
            style={{ left: MATRIX_MARGIN_LEFT, top: canvasTop, width: plotWidth + MATRIX_MARGIN_RIGHT, height: canvasHeight }}
          />
          {displayRows.slice(first, last).map((row, offset) => {
            const index = first + offset;
            const bin = hover.bin && hover.bin.rowId === row.id && hover.bin.perspective === perspective ? hover.bin : null;
            return (
              <div
                key={`${row.sourceIndex}:${row.id}`}
                data-row-id={row.id}
                className="absolute inset-x-0 grid border-b border-records-no-data"
                style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT, gridTemplateColumns: `${MATRIX_MARGIN_LEFT}px 1fr` }}
              >
                {receiverRows ? (
                  <button
                    type="button"
                    className={cn(
                      "flex min-w-0 cursor-pointer items-center px-1.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
                      scrub.previewSerial === row.id && "bg-primary/12",
                    )}
                    aria-label={`Receiver ${row.id}. Click to select. Drag to scrub. Press Escape while dragging to cancel.`}
                    title={`${row.id} - Click to select. Drag to scrub. Escape cancels.`}
                    aria-pressed={scrub.previewSerial === row.id}
                    {...scrub.labelHandlers(row.id)}
                  >
                    <RowLabel id={row.id} />
                  </button>
                ) : (
                  <span className="flex min-w-0 items-center px-1.5" title={row.id}>
                    <RowLabel id={row.id} />
                  </span>
                )}
                <svg className="pointer-events-none" width={plotWidth + MATRIX_MARGIN_RIGHT} height={ROW_HEIGHT}>
                  {bin && !points && (
                    <rect
                      x={xOf(bin.startMicros)}
                      y={ROW_BAND_OFFSET}
                      width={cellWidth}
                      height={ROW_BAND_HEIGHT}
                      fill="none"
                      strokeWidth={1}
                      className="stroke-muted-foreground"
                    />
                  )}
                </svg>
              </div>
            );
          })}
        </div>
      </div>
      {span > 0 &&
        rangeMarkers.map(([testId, time]) => (
          <div
            key={testId}
            data-testid={testId}
            className="pointer-events-none absolute bottom-0 w-px bg-primary/70"
            style={{ left: markerX(time), top: AXIS_STRIP_HEIGHT }}
          />
        ))}
      {pointer.preview && (
        <div
          className="pointer-events-none absolute bg-sky-400/15 ring-1 ring-sky-500/60"
          style={{
            left: Math.min(pointer.preview.fromX, pointer.preview.toX),
            width: Math.abs(pointer.preview.toX - pointer.preview.fromX),
            top: AXIS_STRIP_HEIGHT,
            height: bodyHeight,
          }}
        />
      )}
      <BinTooltip
        bin={hover.bin}
        inspecting={inspecting}
        points={points}
        cursorPresent={hover.bin !== null || hover.detection !== null}
        transmitterScope={props.transmitterScope}
        style={hover.bin ? tooltipAt(hover.x, hover.y) : null}
      />
      {inspecting && points && hover.detection && (
        <DetectionTooltip marker={hover.detection} style={tooltipAt(hover.x, hover.y)} />
      )}
      {data.error ? (
        <div className="pointer-events-none absolute inset-0 flex items-center justify-center bg-background/70" data-testid="detail-matrix-cover">
          <span className="rounded-md bg-background/95 px-2 py-1 text-xs font-medium text-destructive shadow-xs">Dataset query failed</span>
        </div>
      ) : data.matrixUpdating && !data.rowDomainLoaded ? (
        <div className="pointer-events-none absolute inset-0 flex items-center justify-center" data-testid="detail-matrix-cover">
          <span className="rounded-md bg-background/80 px-2 py-1 text-xs text-muted-foreground">Loading matrix...</span>
        </div>
      ) : data.matrixUpdating ? (
        <Pill className="pointer-events-none absolute top-1 right-1 bg-background/90 text-muted-foreground">Updating...</Pill>
      ) : null}
    </div>
  );
});
