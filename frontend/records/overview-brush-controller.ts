// Pointer gestures on the overview plot: handle drags move or resize the brush, anything else draws a
// new selection. Brush moves are attribute writes; previews go out at most once per animation frame;
// a release commits (a selection under 4 px is a click and changes nothing).
import type { BrushDragKind, PlotRect } from "./overview-geometry";
import { BRUSH, draggedRange, selectionRange, timeScale } from "./overview-geometry";
import type { BrushElements } from "./overview-drawing";
import { placeBrush, placeSelection } from "./overview-drawing";
import type { Range } from "./timeline";
import { formatDuration } from "./time-bins";

export interface BrushControllerView {
  brush: BrushElements;
  plot: PlotRect;
  domain: Range;
  committed: Range | null;
}

export interface BrushControllerCallbacks {
  onPreview: (range: Range | null) => void;
  onCommit: (start: number, end: number) => void;
  /** A gesture started or ended: hover tooltips stay off while one runs. */
  onGestureChange?: (active: boolean) => void;
}

interface Gesture {
  kind: BrushDragKind | "select";
  pointerId: number;
  anchorX: number;
  anchorRange: Range | null;
  anchorTime: number;
  lastX: number;
  current: Range | null;
  /** The surface's client left edge, read once per gesture. */
  originX: number;
}

export interface FrameHost {
  request: (run: () => void) => number;
  cancel: (handle: number) => void;
}

export const browserFrames: FrameHost = {
  request: (run) => window.requestAnimationFrame(run),
  cancel: (handle) => window.cancelAnimationFrame(handle),
};

export function createBrushController(callbacks: BrushControllerCallbacks, frames: FrameHost = browserFrames) {
  let view: BrushControllerView | null = null;
  let gesture: Gesture | null = null;
  let frame: number | null = null;

  const scale = () => (view ? timeScale(view.domain, view.plot) : null);
  const flush = () => {
    frame = null;
    if (!gesture || !view) return;
    const s = scale();
    if (!s) return;
    const moved = gesture.lastX - gesture.anchorX;
    if (gesture.kind === "select") {
      const x0 = s.x(gesture.anchorTime);
      placeSelection(view.brush, x0, gesture.lastX, view.plot);
      gesture.current =
        Math.abs(moved) >= BRUSH.clickPx ? selectionRange(gesture.anchorTime, s.time(gesture.lastX), view.domain) : null;
      // The brush stays on the committed range; its label gives the new selection's length above it.
      const label = gesture.current ?? view.committed;
      placeBrush(view.brush, view.committed, view.plot, s.x, label ? formatDuration(label.endMicros - label.startMicros) : "", label);
    } else if (gesture.anchorRange) {
      gesture.current = draggedRange(gesture.kind, gesture.anchorRange, moved, s.microsPerPixel, view.domain);
      placeBrush(view.brush, gesture.current, view.plot, s.x, formatDuration(gesture.current.endMicros - gesture.current.startMicros), gesture.current);
    }
    callbacks.onPreview(gesture.current);
  };
  const schedule = () => {
    if (frame === null) frame = frames.request(flush);
  };
  const restoreBrush = () => {
    if (!view) return;
    const s = scale();
    if (!s) return;
    const range = view.committed;
    placeBrush(view.brush, range, view.plot, s.x, range ? formatDuration(range.endMicros - range.startMicros) : "", range);
    placeSelection(view.brush, 0, null, view.plot);
  };

  return {
    /** The latest drawing state; the brush is put back to the committed range when no gesture runs. */
    update(next: BrushControllerView) {
      view = next;
      if (!gesture) restoreBrush();
    },
    /** Shows the preview's length on the committed brush (the brush itself stays committed). */
    showPreviewLength(preview: Range | null) {
      if (!view || gesture) return;
      const s = scale();
      const range = view.committed;
      if (!s || !range) return;
      const label = preview ?? range;
      placeBrush(view.brush, range, view.plot, s.x, formatDuration(label.endMicros - label.startMicros), label);
    },
    pointerDown(event: { pointerId: number; clientX: number; target: EventTarget | null; surfaceLeft: number }) {
      if (!view) return false;
      const s = scale();
      if (!s) return false;
      const kind = ((event.target as Element | null)?.getAttribute?.("data-brush") ?? null) as BrushDragKind | null;
      const x = event.clientX - event.surfaceLeft;
      gesture = {
        kind: kind && view.committed ? kind : "select",
        pointerId: event.pointerId,
        anchorX: x,
        anchorRange: view.committed,
        anchorTime: s.time(x),
        lastX: x,
        current: null,
        originX: event.surfaceLeft,
      };
      callbacks.onGestureChange?.(true);
      return true;
    },
    pointerMove(event: { pointerId: number; clientX: number }) {
      if (!gesture || event.pointerId !== gesture.pointerId) return;
      gesture.lastX = event.clientX - gesture.originX;
      schedule();
    },
    /** Release commits; leaving or cancelling ends the gesture the same way (a click changes nothing). */
    pointerUp(event: { pointerId: number; clientX?: number }) {
      if (!gesture || event.pointerId !== gesture.pointerId) return;
      if (event.clientX !== undefined) gesture.lastX = event.clientX - gesture.originX;
      if (frame !== null) frames.cancel(frame);
      flush();
      const ended = gesture;
      gesture = null;
      callbacks.onPreview(null);
      callbacks.onGestureChange?.(false);
      restoreBrush();
      const moved = Math.abs(ended.lastX - ended.anchorX);
      if (ended.kind === "select" && moved < BRUSH.clickPx) return;
      if (ended.current) callbacks.onCommit(ended.current.startMicros, ended.current.endMicros);
    },
    active: () => gesture !== null,
    dispose() {
      if (frame !== null) frames.cancel(frame);
      frame = null;
      gesture = null;
    },
  };
}

export type BrushController = ReturnType<typeof createBrushController>;
