// What the Records tab derives from the view store, the load status and the Dataset's time extent:
// its status, the committed and visible timelines, the domains, the scope argument, and the timeline
// operations that every view's gestures and buttons go through.
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useDatabaseBusyStore } from "../shared/dataset-activity";
import { useLoadStatusStore } from "../shared/load-status-store";
import { useDatasetTimeExtent } from "./records-query-hooks";
import type { Timeline } from "./records-view-store";
import { isValidTimeline, transmitterScopeArgument, useRecordsViewStore } from "./records-view-store";
import { createPreviewThrottle, previewActivity, recordsTabStatus } from "./records-tab-model";
import type { Extent, PixelBinConfig, Range } from "./timeline";
import {
  detailDisplayRange,
  normalizeExtent,
  panTimeline,
  rangeWithFullWindow,
  reclampTimeline,
  setTimelineRange,
  timelineFromExtent,
  timelineNeedsReset,
  zoomTimeline,
} from "./timeline";

function useStoredTimeline(): Timeline | null {
  const cursorMicros = useRecordsViewStore((s) => s.cursorMicros);
  const rangeStartMicros = useRecordsViewStore((s) => s.rangeStartMicros);
  const rangeEndMicros = useRecordsViewStore((s) => s.rangeEndMicros);
  const windowStartMicros = useRecordsViewStore((s) => s.windowStartMicros);
  const windowEndMicros = useRecordsViewStore((s) => s.windowEndMicros);
  return useMemo(() => {
    if (cursorMicros === null || rangeStartMicros === null || rangeEndMicros === null) return null;
    if (windowStartMicros === null || windowEndMicros === null) return null;
    const timeline = { cursorMicros, rangeStartMicros, rangeEndMicros, windowStartMicros, windowEndMicros };
    return isValidTimeline(timeline) ? timeline : null;
  }, [cursorMicros, rangeStartMicros, rangeEndMicros, windowStartMicros, windowEndMicros]);
}

export function useTransmitterScope() {
  const mode = useRecordsViewStore((s) => s.transmitterIdScopeMode);
  const criteria = useRecordsViewStore((s) => s.transmitterIdScopeCriteria);
  return useMemo(() => transmitterScopeArgument(mode, criteria), [mode, criteria]);
}

export type TransmitterScopeArgument = ReturnType<typeof useTransmitterScope>;

const rangeOf = (timeline: Timeline): Range => ({ startMicros: timeline.rangeStartMicros, endMicros: timeline.rangeEndMicros });

export function useRecordsWorkspace() {
  const databaseBusy = useDatabaseBusyStore((s) => s.databaseBusy);
  const datasetQueriesEnabled = useLoadStatusStore((s) => s.datasetQueriesEnabled);
  const recordsDbState = useLoadStatusStore((s) => s.recordsDbState);
  const recordsDbRecoveryReason = useLoadStatusStore((s) => s.recordsDbRecoveryReason);
  const fileCount = useLoadStatusStore((s) => s.fileCount);
  const extentQuery = useDatasetTimeExtent({ enabled: datasetQueriesEnabled && !databaseBusy });
  const status = recordsTabStatus({
    databaseBusy,
    datasetQueriesEnabled,
    recordsDbState,
    recordsDbRecoveryReason,
    fileCount,
    extent: { isError: extentQuery.isError, error: extentQuery.error, data: extentQuery.data },
  });

  const minMicros = extentQuery.data?.min_micros ?? null;
  const maxMicros = extentQuery.data?.max_micros ?? null;
  const extent: Extent | null = useMemo(
    () => (minMicros === null || maxMicros === null ? null : { startMicros: minMicros, endMicros: maxMicros }),
    [minMicros, maxMicros],
  );
  const overviewDomain = useMemo(() => (extent ? normalizeExtent(extent) : null), [extent]);
  const timeline = useStoredTimeline();
  const replaceTimeline = useRecordsViewStore((s) => s.replaceTimeline);

  useEffect(() => {
    if (extent && status === null && timelineNeedsReset(timeline, extent)) replaceTimeline(timelineFromExtent(extent));
  }, [extent, status, timeline, replaceTimeline]);

  const [preview, setPreviewState] = useState<Range | null>(null);
  const throttleRef = useRef<ReturnType<typeof createPreviewThrottle> | null>(null);
  useEffect(() => {
    // A preview renders every view of the visible timeline: as a transition, React renders it in slices
    // between the frames of the drag instead of in one task that holds a frame back (the answers that
    // come meanwhile too: see previewActivity). Clearing the preview (a release, a gesture elsewhere)
    // is urgent: it lands with the committed range.
    const throttle = createPreviewThrottle((range) => {
      previewActivity.set(range !== null);
      if (range === null) setPreviewState(null);
      else startTransition(() => setPreviewState(range));
    });
    throttleRef.current = throttle;
    return () => {
      throttle.dispose();
      throttleRef.current = null;
      previewActivity.set(false);
    };
  }, []);
  const setPreview = useCallback((range: Range | null) => throttleRef.current?.push(range), []);

  const visibleTimeline = useMemo(() => (timeline ? reclampTimeline(timeline, preview) : null), [timeline, preview]);
  // One object per visible range, so the memoised views it is passed to re-render only when it moves.
  const visibleRange = useMemo(() => (visibleTimeline ? rangeOf(visibleTimeline) : null), [visibleTimeline]);
  const visibleStart = visibleRange?.startMicros ?? null;
  const visibleEnd = visibleRange?.endMicros ?? null;
  const detailDomain = useMemo(
    () => (visibleStart === null || visibleEnd === null ? null : detailDisplayRange(visibleStart, visibleEnd)),
    [visibleStart, visibleEnd],
  );

  const latest = useRef({ timeline, visibleTimeline, extent });
  latest.current = { timeline, visibleTimeline, extent };
  const store = useCallback((next: Timeline | null) => {
    if (next) replaceTimeline(next);
    return next !== null;
  }, [replaceTimeline]);
  const clearPreview = useCallback(() => throttleRef.current?.push(null), []);

  const operations = useMemo(() => ({
    /** Overview brush, toolbar jumps and fit. */
    commitRange(start: number, end: number, pixels?: PixelBinConfig) {
      clearPreview();
      const { timeline: t, extent: e } = latest.current;
      return e ? store(setTimelineRange(t, e, start, end, pixels)) : false;
    },
    /** Drag-to-zoom in the detail matrix and the diagnostics chart. */
    zoomToRange(start: number, end: number, pixels?: PixelBinConfig) {
      clearPreview();
      const { extent: e } = latest.current;
      return e ? store(rangeWithFullWindow(e, start, end, pixels)) : false;
    },
    /** Wheel and pinch gestures. */
    zoomBySteps(direction: "in" | "out", steps: number, anchor: number, pixels?: PixelBinConfig) {
      clearPreview();
      const { visibleTimeline: t, extent: e } = latest.current;
      return e ? store(zoomTimeline(t, e, direction, steps, anchor, pixels)) : false;
    },
    /** Toolbar zoom buttons: one step around the visible timeline's cursor. */
    zoomOneStep(direction: "in" | "out", pixels?: PixelBinConfig) {
      clearPreview();
      const { visibleTimeline: t, extent: e } = latest.current;
      return e && t ? store(zoomTimeline(t, e, direction, 1, t.cursorMicros, pixels)) : false;
    },
    /** Toolbar pans, Shift-drag and wheel pans; true when the range moved. */
    pan(delta: number, pixels?: PixelBinConfig) {
      const { visibleTimeline: t, extent: e } = latest.current;
      return e ? store(panTimeline(t, e, delta, pixels)) : false;
    },
  }), [clearPreview, store]);

  return {
    status,
    extent,
    overviewDomain,
    timeline,
    preview,
    visibleTimeline,
    visibleRange,
    detailDomain,
    setPreview,
    operations,
  };
}

export type RecordsWorkspace = ReturnType<typeof useRecordsWorkspace>;
export type TimelineOperations = RecordsWorkspace["operations"];
