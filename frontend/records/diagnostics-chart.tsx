// One receiver's diagnostics over the visible range: curves on a canvas sized for the device pixel
// ratio, axes in SVG, drag-to-zoom, Shift-drag and wheel pans, and the inspect tooltip.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AnswerTooLargeError } from "../shared/backend";
import { ChartOverlay } from "./chart-overlay";
import type { QuantityTooltipRow } from "./chart-tooltips";
import { DiagnosticsTooltip } from "./chart-tooltips";
import type { DiagnosticsAggregateTable, DiagnosticsTable } from "./diagnostics-answer";
import type { SeriesColumns } from "./diagnostics-decimation";
import { drawDiagnosticsAxes, drawDiagnosticsCurves, drawDiagnosticsGrid, sizeCanvas } from "./diagnostics-drawing";
import { createDiagnosticsGestures } from "./diagnostics-gestures";
import type { CurvesDrawer } from "./diagnostics-picture-drawer";
import { createCurvesDrawer } from "./diagnostics-picture-drawer";
import type { DiagnosticQuantity } from "./diagnostics-model";
import {
  DIAGNOSTICS_COLORS,
  DIAGNOSTICS_INITIAL_SIZE,
  DIAGNOSTICS_MARGIN,
  DIAGNOSTICS_MIN_PLOT,
  DIAGNOSTICS_MIN_SIZE,
  diagnosticsTitle,
  formatDiagnosticValue,
  nearestRowIndex,
  shortQuantityLabel,
  valueDomain,
} from "./diagnostics-model";
import { plotRectFor, timeScale } from "./overview-geometry";
import { chooseTimeAxisMarkers } from "./time-axis";
import type { Range } from "./timeline";
import { normalizeExtent } from "./timeline";
import { useElementSize } from "./use-element-size";
import { SLOW_DRAW_MS, createTimingBatch, recordViewportEvent } from "./records-instrumentation";
import { buildTimeAxisMarkers } from "./time-axis-labels";
import { TimeAxisMarkers } from "./time-axis-markers";
import { chooseBinForSpan } from "./time-bins";
import { useInspectHover } from "./use-inspect-hover";
import { useCanvasPicture } from "./use-canvas-picture";
import { useTimeAxisWheel } from "./use-time-axis-wheel";
import type { ReceiverDiagnosticsData } from "./use-receiver-diagnostics-data";
import { timedPhase } from "../shared/page-phases";

export interface DiagnosticsChartProps {
  visibleRange: Range;
  firstMicros: number;
  lastMicros: number;
  /** The detail display range: the x axis's time domain. */
  domain: Range;
  serial: string | null;
  leftKey: string | null;
  rightKey: string | null;
  showLeftRange: boolean;
  showRightRange: boolean;
  data: ReceiverDiagnosticsData;
  onZoomToRange: (startMicros: number, endMicros: number) => void;
  onZoomBySteps: (direction: "in" | "out", steps: number, anchorMicros: number) => void;
  onPan: (deltaMicros: number) => void;
}

const NO_TIMES = new Float64Array(0);
const NO_ROWS: DiagnosticsTable = { length: 0, times: NO_TIMES, columns: new Map() };
const NO_AGGREGATE_ROWS: DiagnosticsAggregateTable = { length: 0, times: NO_TIMES, min: new Map(), max: new Map() };
/** A quantity no row has: nothing to draw. */
const NO_VALUES: SeriesColumns = { times: NO_TIMES, values: NO_TIMES, finite: 0 };
const TOO_LARGE_TEXT = "This range holds more diagnostics than the page can read. Choose a shorter range.";

const hasValues = (series: { columns: { finite: number }; minColumns: { finite: number } | null; maxColumns: { finite: number } | null } | null) =>
  series !== null && series.columns.finite + (series.minColumns?.finite ?? 0) + (series.maxColumns?.finite ?? 0) > 0;

interface Hover {
  x: number;
  y: number;
  index: number;
}

export function DiagnosticsChart(props: DiagnosticsChartProps) {
  const { data, leftKey, rightKey, visibleRange, domain } = props;
  const surfaceRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const gridRef = useRef<SVGGElement>(null);
  const axesRef = useRef<SVGGElement>(null);
  const size = useElementSize(surfaceRef, DIAGNOSTICS_INITIAL_SIZE);
  const width = Math.max(DIAGNOSTICS_MIN_SIZE.width, size.width);
  const height = Math.max(DIAGNOSTICS_MIN_SIZE.height, size.height);
  const plot = useMemo(() => plotRectFor(width, height, DIAGNOSTICS_MARGIN, DIAGNOSTICS_MIN_PLOT), [width, height]);
  const scale = useMemo(() => timeScale(domain, plot), [domain, plot]);
  const extent = useMemo(() => normalizeExtent({ startMicros: props.firstMicros, endMicros: props.lastMicros }), [props.firstMicros, props.lastMicros]);
  const answer = data.toDraw;
  const quantities = answer?.quantities ?? data.quantities;
  const rows = answer?.rows ?? NO_ROWS;
  const aggregateRows = answer?.aggregate_rows ?? NO_AGGREGATE_ROWS;
  const find = (key: string | null) => (key === null ? undefined : quantities.find((q) => q.key === key));
  const leftQuantity = find(leftKey);
  const rightQuantity = find(rightKey);
  // The answer comes as columns; every draw decimates them to the plot's pixels.
  const series = useMemo(() => {
    const make = (quantity: DiagnosticQuantity | undefined, color: string, showRange: boolean) =>
      quantity
        ? {
            key: quantity.key,
            quantity,
            color,
            showRange,
            domain: valueDomain(quantity, rows),
            columns: rows.columns.get(quantity.key) ?? NO_VALUES,
            minColumns: showRange ? (aggregateRows.min.get(quantity.key) ?? NO_VALUES) : null,
            maxColumns: showRange ? (aggregateRows.max.get(quantity.key) ?? NO_VALUES) : null,
          }
        : null;
    return {
      left: make(leftQuantity, DIAGNOSTICS_COLORS.left, props.showLeftRange),
      right: make(rightQuantity, DIAGNOSTICS_COLORS.right, props.showRightRange),
    };
  }, [leftQuantity, rightQuantity, rows, aggregateRows, props.showLeftRange, props.showRightRange]);
  const markers = useMemo(
    () => chooseTimeAxisMarkers(domain.startMicros, domain.endMicros, { widthPx: plot.width }),
    [domain, plot.width],
  );
  const [panOffset, setPanOffset] = useState(0);
  const [selection, setSelection] = useState<{ x: number; width: number } | null>(null);
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  const tickMarkers = useMemo(
    () => buildTimeAxisMarkers(domain.startMicros, domain.endMicros, markers.primaryMarkers.map((m) => m.timeMicros)),
    [domain, markers],
  );
  const { present: presentPicture, rested: pictureRested } = useCanvasPicture();
  // The curves are drawn in a worker where the page can: its drawing never holds up a frame.
  const drawer = useRef<CurvesDrawer | null>(null);
  useEffect(() => {
    const created = createCurvesDrawer();
    drawer.current = created;
    return () => {
      created.dispose();
      drawer.current = null;
    };
  }, []);
  // What the picture shows: the series of an answer (its range marks the plot once they are drawn) and,
  // apart, which quantities and lines they are, so a new answer alone can be drawn in the worker.
  const answerRange = answer ? `${answer.range_start_micros}..${answer.range_end_micros}` : null;
  const drawData = useMemo(() => ({ series, answerRange }), [series, answerRange]);
  const drawKind = [series.left, series.right].map((s) => (s ? `${s.key} ${s.color} ${s.showRange}` : "-")).join("|");
  // A newer answer is on its way (the one drawn is an earlier range's): the picture of the earlier
  // answer, moved, stands in for it instead of being drawn again once the domain rests (the newer
  // answer, drawn as it comes, would wait behind that drawing). Data not drawn yet is drawn as ever.
  const shownData = useRef<unknown>(null);
  const newerAnswerComing = answer !== undefined && data.current === undefined && data.isFetching;
  const plotRef = useRef<HTMLDivElement>(null);
  const drawContext = useRef<Record<string, unknown>>({});
  const drawBatch = useMemo(
    () => createTimingBatch((summary) => recordViewportEvent("canvas_draw", { ...drawContext.current, ...summary }), { flushAtMs: SLOW_DRAW_MS }),
    [],
  );
  useEffect(() => () => drawBatch.flush(), [drawBatch]);

  // The grid follows the domain on every frame of a drag; the value axes only the plot and the series.
  const leftAxis = series.left;
  useLayoutEffect(() => {
    if (!gridRef.current) return;
    drawDiagnosticsGrid(gridRef.current, {
      plot,
      x: scale.x,
      primaryTimes: markers.primaryMarkers.map((m) => m.timeMicros),
      secondaryTimes: markers.secondaryMarkerTimes,
      left: leftAxis,
    });
  }, [plot, scale, markers, leftAxis]);
  useLayoutEffect(() => {
    if (axesRef.current) drawDiagnosticsAxes(axesRef.current, { plot, left: series.left, right: series.right });
  }, [plot, series]);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext("2d");
    if (!canvas || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    canvas.style.width = `${plot.width}px`;
    canvas.style.height = `${plot.height}px`;
    // The curves are drawn once per answer onto a picture of the plot's size (drawing them is the costly
    // part: a wider picture would cost more per answer); while the range moves the picture is moved and
    // scaled until the newest answer's drawing comes (in the worker, each answer is asked as it arrives;
    // on the page, at most every few hundred milliseconds), and the rest draws exactly.
    const span = domain.endMicros - domain.startMicros;
    // Each drawing adds its time to the batch, whether drawn here or in the worker (counted once shown).
    const noteDraw = (ms: number) => {
      drawContext.current = {
        surface: "diagnostics",
        row_count: rows.length,
        aggregate_row_count: aggregateRows.length,
        quantity_count: quantities.length,
        left_quantity_key: series.left?.key ?? null,
        right_quantity_key: series.right?.key ?? null,
        show_left_aggregate_range: series.left?.showRange ?? false,
        show_right_aggregate_range: series.right?.showRange ?? false,
        selected_serial: serialRef.current,
        range_start_micros: rangeRef.current.startMicros,
        range_end_micros: rangeRef.current.endMicros,
        domain_start_micros: domainRef.current.startMicros,
        domain_end_micros: domainRef.current.endMicros,
        width,
        inner_width: plot.width,
        inner_height: plot.height,
      };
      drawBatch.add(ms);
    };
    const curves = (widthCss: number) => {
      const paddingMicros = (((widthCss - plot.width) / 2) * span) / plot.width;
      return {
        width: widthCss,
        height: plot.height,
        dpr,
        domainStartMicros: domain.startMicros - paddingMicros,
        domainEndMicros: domain.endMicros + paddingMicros,
        left: series.left,
        right: series.right,
      };
    };
    presentPicture({
      target: canvas,
      rested: pictureRested,
      shown: domain,
      plotWidth: plot.width,
      height: plot.height,
      dpr,
      inputs: [drawData, drawKind, plot.width, plot.height, dpr],
      dataInput: 0,
      pending: newerAnswerComing && shownData.current === drawData,
      paddingFraction: 0,
      xOf: (time) => ((time - domain.startMicros) / span) * plot.width,
      draw: (target, widthCss) => {
        const started = performance.now();
        sizeCanvas(target, widthCss, plot.height, dpr);
        const context = target.getContext("2d");
        if (!context) return;
        timedPhase("draw diagnostics curves on the page", () => drawDiagnosticsCurves(context, curves(widthCss)));
        noteDraw(performance.now() - started);
      },
      drawElsewhere: (widthCss) =>
        drawer.current?.draw(curves(widthCss))?.then((picture) => {
          if (!picture) return null;
          noteDraw(picture.ms);
          return picture.bitmap;
        }) ?? null,
      // Nothing to draw (another receiver's answer is awaited): the canvas is cleared at once.
      drawAtOnce: !hasValues(series.left) && !hasValues(series.right),
      onShown: (inputs) => {
        shownData.current = inputs[0];
        const range = (inputs[0] as typeof drawData).answerRange;
        if (range === null) plotRef.current?.removeAttribute("data-answer-range");
        else plotRef.current?.setAttribute("data-answer-range", range);
      },
    });
    // The context above is read from refs: a draw follows the data and sizes, not the range alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plot, domain, series, drawData, drawKind, newerAnswerComing, presentPicture, pictureRested]);


  const gestures = useRef<ReturnType<typeof createDiagnosticsGestures> | null>(null);
  // The row nearest the pointer's time, within 32 px, while the inspect modifier is held.
  const { hover, move: moveHover, leave: leaveHover, clear: clearHover } = useInspectHover<Hover>((at) => {
    if (rows.length === 0 || gestures.current?.active()) return null;
    const index = nearestRowIndex(rows, scale.time(at.x), [leftKey, rightKey]);
    if (index < 0 || Math.abs(scale.x(rows.times[index]) - at.x) > 32) return null;
    return { x: at.x, y: at.y, index };
  });
  useEffect(() => clearHover(), [width, height, rows, props.serial, leftKey, rightKey, clearHover]);

  const callbacks = useRef(props);
  callbacks.current = props;
  useEffect(() => {
    const controller = createDiagnosticsGestures({
      onPanPreview: setPanOffset,
      onPan: (delta, session) => {
        const p = callbacks.current;
        recordViewportEvent("pan_session", {
          surface: "diagnostics",
          input: "pointer",
          duration_ms: session.durationMs,
          commit_count: 1,
          total_abs_delta_micros: Math.abs(delta),
          max_abs_delta_micros: Math.abs(delta),
          last_delta_micros: delta,
          range_start_micros: p.visibleRange.startMicros,
          range_end_micros: p.visibleRange.endMicros,
          domain_start_micros: p.domain.startMicros,
          domain_end_micros: p.domain.endMicros,
          micros_per_pixel: Math.abs(delta / (session.movedPx || 1)),
          selected_serial: p.serial,
        });
        p.onPan(delta);
      },
      onSelection: setSelection,
      onZoomToRange: (start, end) => callbacks.current.onZoomToRange(start, end),
    });
    gestures.current = controller;
    return () => controller.dispose();
  }, []);
  useEffect(() => {
    gestures.current?.update({
      x: (t) => scale.x(t) - plot.left,
      time: (px) => scale.time(px + plot.left),
      microsPerPixel: scale.microsPerPixel,
      visibleRange,
      extent,
    });
  }, [scale, plot, visibleRange, extent]);

  const serialRef = useRef(props.serial);
  serialRef.current = props.serial;
  const rangeRef = useRef(visibleRange);
  rangeRef.current = visibleRange;
  const domainRef = useRef(domain);
  domainRef.current = domain;
  useTimeAxisWheel({
    container,
    pageSize: plot.height,
    plotWidth: plot.width,
    leftMargin: plot.left,
    domainStartMicros: domain.startMicros,
    domainEndMicros: domain.endMicros,
    panBinWidthMicros: chooseBinForSpan(visibleRange.endMicros - visibleRange.startMicros).bin.widthMicros,
    panSessionPayload: {
      surface: "diagnostics",
      input: "wheel",
      range_start_micros: visibleRange.startMicros,
      range_end_micros: visibleRange.endMicros,
      range_span_micros: visibleRange.endMicros - visibleRange.startMicros,
      domain_start_micros: domain.startMicros,
      domain_end_micros: domain.endMicros,
      domain_span_micros: domain.endMicros - domain.startMicros,
      micros_per_pixel: scale.microsPerPixel,
      selected_serial: props.serial,
    },
    onPanRange: (delta) => callbacks.current.onPan(delta),
    onZoomRange: (direction, steps, anchor) => callbacks.current.onZoomBySteps(direction, steps, anchor),
    onInteractionStart: clearHover,
  });

  const plotX = (clientX: number) => clientX - (surfaceRef.current?.getBoundingClientRect().left ?? 0) - plot.left;

  let overlay: string | null = null;
  if (data.isError) overlay = data.error instanceof AnswerTooLargeError ? TOO_LARGE_TEXT : "Dataset query failed";
  else if (!answer && (data.isLoading || data.isFetching || data.args !== null)) overlay = "Loading…";
  else if (answer && answer.serials.length === 0) overlay = "No diagnostic records";
  else if (answer && rows.length === 0 && !(aggregateRows.length > 0 && (props.showLeftRange || props.showRightRange))) overlay = "No diagnostics in range";

  const hovered = hover && hover.index < rows.length ? hover.index : null;
  const tooltipRows: QuantityTooltipRow[] = [];
  if (hovered !== null) {
    for (const [quantity, color] of [[leftQuantity, DIAGNOSTICS_COLORS.left], [rightKey !== leftKey ? rightQuantity : undefined, DIAGNOSTICS_COLORS.right]] as const) {
      const value = quantity ? rows.columns.get(quantity.key)?.values[hovered] : undefined;
      if (quantity && value !== undefined && Number.isFinite(value)) {
        tooltipRows.push({ label: shortQuantityLabel(quantity.label), value: formatDiagnosticValue(value), title: quantity.label, color });
      }
    }
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-9 shrink-0 items-center gap-3 border-b px-3 pr-10 text-xs">
        <h2 className="truncate text-sm font-semibold">{diagnosticsTitle(quantities, leftKey, rightKey)}</h2>
        <span className="shrink-0 text-muted-foreground">
          Receiver: <span className="font-table-mono text-foreground">{props.serial ?? "None"}</span>
        </span>
        {answer?.rows_sampled && (
          <span className="shrink-0 rounded-full border px-2 py-0.5 text-[10px] text-muted-foreground">
            {`sampled ${answer.rows.length.toLocaleString()} of ${answer.row_count.toLocaleString()}`}
          </span>
        )}
      </div>
      <div
        ref={(element) => {
          surfaceRef.current = element;
          setContainer(element);
        }}
        className="relative min-h-0 flex-1 touch-none overflow-hidden select-none"
        onPointerMove={(event) => {
          const rect = event.currentTarget.getBoundingClientRect();
          if (gestures.current?.active()) gestures.current.pointerMove(event.pointerId, plotX(event.clientX));
          else moveHover({ x: event.clientX - rect.left, y: event.clientY - rect.top });
        }}
        onPointerLeave={(event) => {
          gestures.current?.pointerUp(event.pointerId);
          leaveHover();
        }}
      >
        <svg width={width} height={height} className="absolute inset-0 block text-foreground">
          <g ref={gridRef} transform={panOffset ? `translate(${panOffset} 0)` : undefined} />
          <g ref={axesRef} />
          <g transform={panOffset ? `translate(${panOffset} 0)` : undefined}>
            <TimeAxisMarkers markers={tickMarkers} xOf={scale.x} axisY={plot.top + plot.height} placement="bottom" nearOffset={12} farOffset={25} opacity={1} />
          </g>
        </svg>
        <canvas
          ref={canvasRef}
          className="absolute"
          style={{ left: plot.left, top: plot.top, transform: panOffset ? `translateX(${panOffset}px)` : undefined }}
        />
        {/* data-answer-range: the range of the answer whose curves are on the canvas (set once drawn). */}
        <div
          ref={plotRef}
          data-testid="diagnostics-chart-plot"
          className="absolute cursor-crosshair"
          style={{ left: plot.left, top: plot.top, width: plot.width, height: plot.height }}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            event.currentTarget.setPointerCapture(event.pointerId);
            clearHover();
            gestures.current?.pointerDown(event.pointerId, plotX(event.clientX), event.shiftKey);
          }}
          onPointerUp={(event) => gestures.current?.pointerUp(event.pointerId, plotX(event.clientX))}
          onPointerCancel={(event) => gestures.current?.pointerUp(event.pointerId)}
        />
        {selection && (
          <div
            className="pointer-events-none absolute"
            style={{ left: plot.left + selection.x, top: plot.top, width: selection.width, height: plot.height, background: DIAGNOSTICS_COLORS.zoom, opacity: 0.3 }}
          />
        )}
        {overlay && <ChartOverlay plot={plot} text={overlay} strong={data.isError} />}
        {hover && hovered !== null && tooltipRows.length > 0 && (
          <DiagnosticsTooltip
            style={{
              left: hover.x > width / 2 ? undefined : hover.x + 12,
              right: hover.x > width / 2 ? width - hover.x + 12 : undefined,
              top: Math.max(8, hover.y - 24),
            }}
            micros={rows.times[hovered]}
            rows={tooltipRows}
          />
        )}
      </div>
    </div>
  );
}
