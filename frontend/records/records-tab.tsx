// The Data Explorer tab: a status message while the Dataset cannot be explored, else the navigation
// panel, the view header, the detail view with the diagnostics panel below it, and the right sidebar.
import { useCallback, useEffect, useMemo, useState } from "react";
import { heatmapLegendSteps } from "./colour-scales";
import { ChartCompanionRail, CollapsibleSection, OverviewTabBody } from "./chart-companion-rail";
import type { ChartControlsProps } from "./chart-controls";
import { DiagnosticsChart } from "./diagnostics-chart";
import { DiagnosticsControls } from "./diagnostics-controls";
import type { DiagnosticsControlsProps } from "./diagnostics-controls";
import type { QuantityChoice } from "./diagnostics-model";
import { chooseDiagnosticQuantities } from "./diagnostics-model";
import { OverviewHistogram } from "./overview-histogram";
import type { HoveredRankedEntity } from "./ranked-detections-table";
import type { EventSubtype, RecordsMapMode } from "./records-slots";
import { DetailMatrixSlot, DetectionLegendSlot, EventsLegendSlot, RecordsMapRailSlot, RecordsMapSlot } from "./records-slots";
import type { RenderMode, ViewMode } from "./records-tab-model";
import { READING_DATASET, applyEventLayerChoice, metricForStatistic } from "./records-tab-model";
import { RecordsMapViewModelProvider } from "./records-map-provider";
import { prewarmRecordsMap } from "./records-map-view";
import { RecordsViewHeader } from "./records-view-header";
import type { ScaledMetric } from "./records-view-store";
import { effectiveHeatmapScaleTop, isEventLayerFocus, useRecordsViewStore } from "./records-view-store";
import { RecordsWorkspaceLayout, RowSplitPanel } from "./records-workspace-layout";
import { StatusPanel } from "./status-panel";
import { TimeNavigationToolbar } from "./time-navigation-toolbar";
import type { PixelBinConfig, Range } from "./timeline";
import type { RecordsWorkspace } from "./use-records-workspace";
import { useRecordsWorkspace, useTransmitterScope } from "./use-records-workspace";
import { useReceiverDiagnosticsData } from "./use-receiver-diagnostics-data";

export function RecordsTab() {
  const workspace = useRecordsWorkspace();
  if (workspace.status) return <StatusPanel {...workspace.status} />;
  if (!workspace.extent || !workspace.overviewDomain) return <StatusPanel {...READING_DATASET} />;
  return <ReadyRecordsTab workspace={workspace} />;
}

/** Hovered wins over pinned; each only while its id is among the current ids. */
function useLegendFocus<T extends string>(ids: readonly T[]) {
  const [hovered, setHovered] = useState<T | null>(null);
  const [pinned, setPinned] = useState<T | null>(null);
  const focused = hovered !== null && ids.includes(hovered) ? hovered : pinned !== null && ids.includes(pinned) ? pinned : null;
  // Stable callbacks, so the memoised legends re-render only when the focus changes.
  const actions = useMemo(() => ({
    hover: setHovered,
    leave: () => setHovered(null),
    toggle: (id: T) => setPinned((current) => (current === id ? null : id)),
    clear: () => {
      setHovered(null);
      setPinned(null);
    },
  }), []);
  return { focused, pinned, ...actions };
}

const EVENT_SUBTYPES: readonly EventSubtype[] = ["init", "fault", "offload", "transponding", "generic"];

function ReadyRecordsTab({ workspace }: { workspace: RecordsWorkspace }) {
  const { extent, overviewDomain, timeline, visibleTimeline, visibleRange, detailDomain, operations } = workspace;
  const first = extent!.startMicros;
  const last = extent!.endMicros;
  const domain = overviewDomain!;

  const perspective = useRecordsViewStore((s) => s.perspective);
  const metric = useRecordsViewStore((s) => s.metric);
  const palette = useRecordsViewStore((s) => s.densityPalette);
  const pointModeBoundaryMicros = useRecordsViewStore((s) => s.pointModeBoundaryMicros);
  const scaleTops = useRecordsViewStore((s) => s.heatmapScaleTopByMetric);
  const eventLayerMode = useRecordsViewStore((s) => s.eventLayerMode);
  const overviewScale = useRecordsViewStore((s) => s.overviewScale);
  const scopeMode = useRecordsViewStore((s) => s.transmitterIdScopeMode);
  const scopeCriteria = useRecordsViewStore((s) => s.transmitterIdScopeCriteria);
  const diagnosticSerial = useRecordsViewStore((s) => s.diagnosticSerial);
  const actions = useRecordsViewStore.getState();
  const transmitterScope = useTransmitterScope();

  const [viewMode, setViewMode] = useState<ViewMode>("charts");
  const [mapShownOnce, setMapShownOnce] = useState(false);
  const [mapMode, setMapMode] = useState<RecordsMapMode>("synctag_performance");
  const [renderMode, setRenderMode] = useState<RenderMode>("heatmap");
  const [leftChoice, setLeftChoice] = useState<QuantityChoice>(undefined);
  const [rightChoice, setRightChoice] = useState<QuantityChoice>(undefined);
  const [showLeftRange, setShowLeftRange] = useState(false);
  const [showRightRange, setShowRightRange] = useState(false);
  const [diagnosticsCollapsed, setDiagnosticsCollapsed] = useState(false);
  const [overviewCollapsed, setOverviewCollapsed] = useState(false);
  const [hoveredEntity, setHoveredEntity] = useState<HoveredRankedEntity | null>(null);
  // The overview (whose histogram is the first request) commits alone; the detail area and the sidebar
  // follow a frame later, so their mounting does not delay that request.
  const [restMounted, setRestMounted] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setRestMounted(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  const scaledMetric = (metric === "detection_count" ? "detection_rate_per_hour" : metric) as ScaledMetric;
  const effectiveTop = effectiveHeatmapScaleTop(perspective, metric, scaleTops[scaledMetric]);
  const muted = perspective === "receiver_serial" && isEventLayerFocus(eventLayerMode);
  const bands = useMemo(() => (viewMode === "map" ? [] : heatmapLegendSteps(metric, effectiveTop, palette)), [viewMode, metric, effectiveTop, palette]);
  const showEventsLegend = perspective === "receiver_serial" && eventLayerMode !== "off";
  const bandFocus = useLegendFocus(bands.map((band) => band.id));
  const subtypeFocus = useLegendFocus(showEventsLegend ? EVENT_SUBTYPES : []);
  const clearBandFocus = bandFocus.clear;
  const clearSubtypeFocus = subtypeFocus.clear;
  const clearLegendFocus = useCallback(() => {
    clearBandFocus();
    clearSubtypeFocus();
  }, [clearBandFocus, clearSubtypeFocus]);

  const fallbackRange: Range = visibleRange ?? domain;
  const diagnostics = useReceiverDiagnosticsData({
    visibleRange: fallbackRange,
    enabled: visibleRange !== null && !diagnosticsCollapsed,
    serial: diagnosticSerial,
    showLeftRange,
    showRightRange,
  });
  // Every answer brings new lists; the controls (and the memoised rail holding them) keep the old ones
  // while their content is the same.
  const serialsText = diagnostics.serials.join("\n");
  const quantitiesText = JSON.stringify(diagnostics.quantities);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const controlSerials = useMemo(() => diagnostics.serials, [serialsText]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const controlQuantities = useMemo(() => diagnostics.quantities, [quantitiesText]);
  const chosen = chooseDiagnosticQuantities(diagnostics.quantities, leftChoice, rightChoice);
  const adoptSerial = diagnostics.current?.selected_serial ?? null;
  const knownSerials = diagnostics.serials;
  useEffect(() => {
    if (adoptSerial === null) return;
    if (diagnosticSerial === null || (!knownSerials.includes(diagnosticSerial) && !diagnostics.isFetching)) {
      useRecordsViewStore.getState().setDiagnosticSerial(adoptSerial);
    }
  }, [adoptSerial, diagnosticSerial, knownSerials, diagnostics.isFetching]);

  // Stable props: the controls re-render when a setting changes, not on every brush preview.
  const chartControls: ChartControlsProps = useMemo(() => {
    const store = useRecordsViewStore.getState();
    return {
      renderMode,
      perspective,
      metric,
      palette,
      pointModeBoundaryMicros,
      effectiveScaleTop: effectiveTop,
      eventLayerMode,
      mutedDetections: muted,
      onPerspectiveChange: (next) => {
        store.setPerspective(next);
        if (metric !== "detection_rate_per_hour") store.setMetric(metricForStatistic("distinct", next));
      },
      onStatisticChange: (choice) => store.setMetric(metricForStatistic(choice, perspective)),
      onPaletteChange: store.setDensityPalette,
      onScaleTopChange: (value) => store.setHeatmapScaleTop(scaledMetric, value),
      onPointModeBoundaryChange: store.setPointModeBoundaryMicros,
      onEventLayerChange: (choice) => applyEventLayerChoice(choice, store),
    };
  }, [renderMode, perspective, metric, palette, pointModeBoundaryMicros, effectiveTop, eventLayerMode, muted, scaledMetric]);
  const diagnosticsControls: DiagnosticsControlsProps = useMemo(
    () => ({
      serial: diagnosticSerial,
      serials: controlSerials,
      quantities: controlQuantities,
      leftKey: chosen.left,
      rightKey: chosen.right,
      showLeftRange: showLeftRange && chosen.left !== null,
      showRightRange: showRightRange && chosen.right !== null,
      onSerialChange: useRecordsViewStore.getState().setDiagnosticSerial,
      onLeftKeyChange: setLeftChoice,
      onRightKeyChange: (key) => {
        setRightChoice(key);
        if (key === null) setShowRightRange(false);
      },
      onShowLeftRangeChange: setShowLeftRange,
      onShowRightRangeChange: setShowRightRange,
    }),
    [diagnosticSerial, controlSerials, controlQuantities, chosen.left, chosen.right, showLeftRange, showRightRange],
  );
  const onHoverEntity = useCallback((entity: HoveredRankedEntity | null) => setHoveredEntity(entity), []);
  // The gestures' callbacks, made once: the memoised views re-render for what they show, not for new
  // functions (the tab re-renders on every state change of the diagnostics query and the sidebar).
  const gestures = useMemo(() => ({
    matrixPan: (delta: number, sizing?: PixelBinConfig) => operations.pan(delta, sizing),
    matrixZoom: (direction: "in" | "out", steps: number, anchor: number, sizing?: PixelBinConfig) =>
      operations.zoomBySteps(direction, steps, anchor, sizing),
    matrixRange: (start: number, end: number, sizing?: PixelBinConfig) => operations.zoomToRange(start, end, sizing),
  }), [operations]);
  const chooseView = useCallback((mode: ViewMode) => {
    setViewMode(mode);
    if (mode === "map") setMapShownOnce(true);
  }, []);

  const committedStart = timeline?.rangeStartMicros ?? null;
  const committedEnd = timeline?.rangeEndMicros ?? null;
  const committed = useMemo(
    () => (committedStart === null || committedEnd === null ? null : { startMicros: committedStart, endMicros: committedEnd }),
    [committedStart, committedEnd],
  );
  const commitRange = useCallback((start: number, end: number) => operations.commitRange(start, end), [operations]);
  const navigation = useMemo(
    () =>
      visibleRange && (
        <TimeNavigationToolbar
          range={visibleRange}
          firstMicros={first}
          lastMicros={last}
          onPan={(delta) => operations.pan(delta)}
          onZoom={(direction) => operations.zoomOneStep(direction)}
          onRangeChange={commitRange}
        />
      ),
    [visibleRange, first, last, operations, commitRange],
  );
  // The sidebar's legends, made anew only when they change: the rail is memoised against the
  // diagnostics answers, which re-render the tab.
  const detectionLegend = useMemo(
    () => (
      <DetectionLegendSlot
        pointsMode={renderMode === "points"}
        metric={metric}
        bands={bands}
        focusedBandId={bandFocus.focused}
        pinnedBandId={bandFocus.pinned}
        onBandHover={bandFocus.hover}
        onBandLeave={bandFocus.leave}
        onBandToggle={bandFocus.toggle}
      />
    ),
    [renderMode, metric, bands, bandFocus.focused, bandFocus.pinned, bandFocus.hover, bandFocus.leave, bandFocus.toggle],
  );
  const eventsLegend = useMemo(
    () =>
      showEventsLegend ? (
        <EventsLegendSlot
          focusedSubtype={subtypeFocus.focused}
          pinnedSubtype={subtypeFocus.pinned}
          onSubtypeHover={subtypeFocus.hover}
          onSubtypeLeave={subtypeFocus.leave}
          onSubtypeToggle={subtypeFocus.toggle}
        />
      ) : null,
    [showEventsLegend, subtypeFocus.focused, subtypeFocus.pinned, subtypeFocus.hover, subtypeFocus.leave, subtypeFocus.toggle],
  );
  const main = (
    <>
      <RowSplitPanel kind="overview" collapsed={overviewCollapsed} onCollapsedChange={setOverviewCollapsed}>
        <OverviewHistogram
          firstMicros={first}
          lastMicros={last}
          domain={domain}
          committed={committed}
          preview={workspace.preview}
          transmitterScope={transmitterScope}
          scopeMode={scopeMode}
          scopeCriteria={scopeCriteria}
          scale={overviewScale}
          onPreviewChange={workspace.setPreview}
          onRangeChange={commitRange}
          navigation={navigation}
        />
      </RowSplitPanel>
      <RecordsViewHeader
        viewMode={viewMode}
        renderMode={renderMode}
        perspective={perspective}
        metric={metric}
        onViewModeChange={chooseView}
        onMapIntent={prewarmRecordsMap}
      />
      {restMounted && visibleTimeline && visibleRange && detailDomain && (
        <div className="flex min-h-0 flex-1 flex-col">
          {mapShownOnce && committed && (
            <div className={viewMode === "map" ? "flex min-h-0 flex-1 flex-col" : "hidden"}>
              <RecordsMapSlot mode={mapMode} />
            </div>
          )}
          {viewMode === "charts" && (
            <div className="flex min-h-0 flex-1 flex-col">
              <DetailMatrixSlot
                rangeStartMicros={visibleRange.startMicros}
                rangeEndMicros={visibleRange.endMicros}
                windowStartMicros={visibleTimeline.windowStartMicros}
                windowEndMicros={visibleTimeline.windowEndMicros}
                domainStartMicros={detailDomain.startMicros}
                domainEndMicros={detailDomain.endMicros}
                perspective={perspective}
                metric={metric}
                pointModeBoundaryMicros={pointModeBoundaryMicros}
                heatmapBands={bands}
                focusedHeatmapBandId={bandFocus.focused}
                focusedEventSubtype={showEventsLegend ? subtypeFocus.focused : null}
                eventLayerMode={eventLayerMode}
                eventLayerMutedDetections={muted}
                transmitterScope={transmitterScope}
                transmitterColorById={EMPTY_COLOR_MAP}
                diagnosticSerial={diagnosticSerial}
                hoveredRankedEntity={hoveredEntity}
                onDiagnosticSerialChange={actions.setDiagnosticSerial}
                onClearLegendFocus={clearLegendFocus}
                onPanRange={gestures.matrixPan}
                onZoomRange={gestures.matrixZoom}
                onRangeChange={gestures.matrixRange}
                onRenderModeChange={setRenderMode}
              />
            </div>
          )}
          <RowSplitPanel kind="diagnostics" collapsed={diagnosticsCollapsed} onCollapsedChange={setDiagnosticsCollapsed}>
            <DiagnosticsChart
              visibleRange={visibleRange}
              firstMicros={first}
              lastMicros={last}
              domain={detailDomain}
              serial={diagnosticSerial}
              leftKey={chosen.left}
              rightKey={chosen.right}
              showLeftRange={diagnosticsControls.showLeftRange}
              showRightRange={diagnosticsControls.showRightRange}
              data={diagnostics}
              onZoomToRange={(start, end) => operations.zoomToRange(start, end)}
              onZoomBySteps={(direction, steps, anchor) => operations.zoomBySteps(direction, steps, anchor)}
              onPan={(delta) => operations.pan(delta)}
            />
          </RowSplitPanel>
        </div>
      )}
    </>
  );

  const right = !restMounted ? null : viewMode === "map" ? (
      <RecordsMapRailSlot
        mode={mapMode}
        onModeChange={setMapMode}
        overview={<OverviewTabBody selection={committed ?? domain} domain={domain} firstMicros={first} lastMicros={last} />}
        diagnostics={
          <CollapsibleSection title="Controls" collapsible>
            <DiagnosticsControls {...diagnosticsControls} />
          </CollapsibleSection>
        }
      />
    ) : (
      <ChartCompanionRail
        visibleRange={fallbackRange}
        domain={domain}
        firstMicros={first}
        lastMicros={last}
        transmitterScope={transmitterScope}
        chartControls={chartControls}
        diagnosticsControls={diagnosticsControls}
        onHoverEntity={onHoverEntity}
        detectionLegend={detectionLegend}
        eventsLegend={eventsLegend}
      />
    );

  return (
    <RecordsMapViewModelProvider
      mode={mapMode}
      rangeStartMicros={committed?.startMicros ?? 0}
      rangeEndMicros={committed?.endMicros ?? 0}
      transmitterScope={transmitterScope}
      enabled={viewMode === "map" && committed !== null}
    >
      <RecordsWorkspaceLayout main={main} right={right} rightTitle={viewMode === "map" ? "Map Controls" : "Chart Controls"} />
    </RecordsMapViewModelProvider>
  );
}

const EMPTY_COLOR_MAP: ReadonlyMap<string, string> = new Map();
