// Pointer gestures on the diagnostics plot: Shift-drag pans (previewed by shifting the drawing in whole
// bins, committed on release past 4 px), a plain drag selects a range to zoom to (at least 4 px and 1 s).
import type { FrameHost } from "./overview-brush-controller";
import { browserFrames } from "./overview-brush-controller";
import type { Range } from "./timeline";
import { panDeltaFor } from "./timeline";
import { SECOND_MICROS } from "./time-bins";

export const DRAG_THRESHOLD_PX = 4;

export interface DiagnosticsGestureView {
  /** Plot-relative x of a time and time of a plot-relative x. */
  x: (micros: number) => number;
  time: (x: number) => number;
  microsPerPixel: number;
  visibleRange: Range;
  /** The normalised Dataset extent. */
  extent: Range;
}

export interface DiagnosticsGestureCallbacks {
  /** The pan preview's offset in pixels (0 clears it). */
  onPanPreview: (offsetPx: number) => void;
  onPan: (deltaMicros: number, session: { durationMs: number; movedPx: number }) => void;
  /** The selection rectangle in plot pixels, or null. */
  onSelection: (rect: { x: number; width: number } | null) => void;
  onZoomToRange: (startMicros: number, endMicros: number) => void;
}

/** Pan preview offset for a pointer movement: the snapped delta for moving the range the other way, in pixels. */
export function panPreviewOffset(movedPx: number, view: DiagnosticsGestureView): number {
  const delta = panDeltaFor(-movedPx * view.microsPerPixel, view.visibleRange, view.extent);
  return -delta / view.microsPerPixel;
}

/** The zoom range of a selection between two plot x positions, or null when it is too small. */
export function zoomSelectionRange(x0: number, x1: number, view: DiagnosticsGestureView): Range | null {
  if (Math.abs(x1 - x0) < DRAG_THRESHOLD_PX) return null;
  const clamp = (t: number) => Math.min(view.extent.endMicros, Math.max(view.extent.startMicros, t));
  const start = clamp(view.time(Math.min(x0, x1)));
  const end = clamp(view.time(Math.max(x0, x1)));
  return end - start >= SECOND_MICROS ? { startMicros: Math.round(start), endMicros: Math.round(end) } : null;
}

export function createDiagnosticsGestures(callbacks: DiagnosticsGestureCallbacks, frames: FrameHost = browserFrames, now: () => number = () => performance.now()) {
  let view: DiagnosticsGestureView | null = null;
  let gesture: { kind: "pan" | "zoom"; pointerId: number; x0: number; x: number; startedAt: number } | null = null;
  let frame: number | null = null;

  const flush = () => {
    frame = null;
    if (!gesture || !view) return;
    if (gesture.kind === "pan") callbacks.onPanPreview(panPreviewOffset(gesture.x - gesture.x0, view));
    else {
      const width = Math.abs(gesture.x - gesture.x0);
      callbacks.onSelection(width >= DRAG_THRESHOLD_PX ? { x: Math.min(gesture.x, gesture.x0), width } : null);
    }
  };
  const end = (commit: boolean) => {
    if (frame !== null) frames.cancel(frame);
    frame = null;
    const ended = gesture;
    gesture = null;
    if (!ended || !view) return;
    callbacks.onPanPreview(0);
    callbacks.onSelection(null);
    if (!commit) return;
    const moved = ended.x - ended.x0;
    if (ended.kind === "pan") {
      if (Math.abs(moved) > DRAG_THRESHOLD_PX) {
        callbacks.onPan(-moved * view.microsPerPixel, { durationMs: now() - ended.startedAt, movedPx: moved });
      }
      return;
    }
    const range = zoomSelectionRange(ended.x0, ended.x, view);
    if (range) callbacks.onZoomToRange(range.startMicros, range.endMicros);
  };

  return {
    update(next: DiagnosticsGestureView) {
      view = next;
    },
    pointerDown(pointerId: number, x: number, shift: boolean) {
      gesture = { kind: shift ? "pan" : "zoom", pointerId, x0: x, x, startedAt: now() };
    },
    pointerMove(pointerId: number, x: number) {
      if (!gesture || gesture.pointerId !== pointerId) return;
      gesture.x = x;
      if (frame === null) frame = frames.request(flush);
    },
    pointerUp(pointerId: number, x?: number) {
      if (!gesture || gesture.pointerId !== pointerId) return;
      if (x !== undefined) gesture.x = x;
      end(true);
    },
    active: () => gesture !== null,
    dispose: () => end(false),
  };
}
