// Pointer interaction of the detail matrix: drag to draw a range, Shift-drag to pan, moves that
// inspect the bin or detection under the pointer. Hover updates and the preview are applied at most
// once per animation frame.
import type { PointerEvent as ReactPointerEvent, RefObject } from "react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { HoveredBin, MatrixGeometry } from "./detail-matrix-geometry";
import { DRAG_THRESHOLD_PX, drawnRange, hitBin, hitDetection, insidePlot, panShiftMicros, timeAtX } from "./detail-matrix-geometry";
import type { DetectionMarker, DisplayRow, RowGroups } from "./detail-matrix-view-model";
import type { Perspective } from "./records-view-store";

export interface MatrixHover {
  bin: HoveredBin | null;
  detection: DetectionMarker | null;
  x: number;
  y: number;
}

const NO_HOVER: MatrixHover = { bin: null, detection: null, x: 0, y: 0 };

const sameBin = (a: HoveredBin | null, b: HoveredBin | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.perspective === b.perspective &&
    a.rowId === b.rowId &&
    a.startMicros === b.startMicros &&
    a.endMicros === b.endMicros);

export function sameHover(a: MatrixHover, b: MatrixHover): boolean {
  return sameBin(a.bin, b.bin) && a.detection === b.detection && a.x === b.x && a.y === b.y;
}

interface Gesture {
  kind: "draw" | "pan";
  pointerId: number;
  startX: number;
  anchorMicros: number;
  currentMicros: number;
  currentX: number;
  startedAt: number;
}

export interface MatrixPointerInput {
  rootRef: RefObject<HTMLElement | null>;
  scrollTopRef: RefObject<number>;
  geometry: MatrixGeometry;
  points: boolean;
  displayRows: readonly DisplayRow[];
  detectionsByRow: RowGroups<DetectionMarker>;
  bin: { originMicros: number; widthMicros: number };
  perspective: Perspective;
  onRange: (startMicros: number, endMicros: number) => void;
  onPan: (deltaMicros: number, durationMs: number) => void;
}

export function useDetailMatrixPointer(input: MatrixPointerInput) {
  const [hover, setHover] = useState<MatrixHover>(NO_HOVER);
  const [preview, setPreview] = useState<{ fromX: number; toX: number } | null>(null);
  const gesture = useRef<Gesture | null>(null);
  const latest = useRef(input);
  latest.current = input;
  const pending = useRef<MatrixHover | null>(null);
  const frame = useRef<number | null>(null);

  const schedule = useCallback((next: MatrixHover | null, nextPreview?: { fromX: number; toX: number } | null) => {
    if (next) pending.current = next;
    if (nextPreview !== undefined) {
      setPreview((old) => (old?.fromX === nextPreview?.fromX && old?.toX === nextPreview?.toX ? old : nextPreview));
    }
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const value = pending.current;
      pending.current = null;
      if (value) setHover((old) => (sameHover(old, value) ? old : value));
    });
  }, []);
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const clearHover = useCallback(() => {
    pending.current = null;
    setHover((old) => (old === NO_HOVER ? old : NO_HOVER));
  }, []);

  const relative = (event: { clientX: number; clientY: number }) => {
    const rect = latest.current.rootRef.current?.getBoundingClientRect();
    return { x: event.clientX - (rect?.left ?? 0), y: event.clientY - (rect?.top ?? 0) };
  };

  const inspect = useCallback((x: number, y: number): MatrixHover => {
    const s = latest.current;
    const scrollTop = s.scrollTopRef.current ?? 0;
    if (s.points) {
      const detection = hitDetection(x, y, scrollTop, s.displayRows, s.detectionsByRow, s.geometry);
      return detection ? { bin: null, detection, x, y } : NO_HOVER;
    }
    const bin = hitBin(x, y, scrollTop, s.displayRows, s.geometry, s.bin, s.perspective);
    return bin ? { bin, detection: null, x, y } : NO_HOVER;
  }, []);

  const onPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    const { x, y } = relative(event);
    if (!insidePlot(x, y, input.geometry)) return;
    clearHover();
    const time = timeAtX(x, input.geometry);
    gesture.current = {
      kind: event.shiftKey ? "pan" : "draw",
      pointerId: event.pointerId,
      startX: x,
      anchorMicros: time,
      currentMicros: time,
      currentX: x,
      startedAt: performance.now(),
    };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLElement>) => {
    const { x, y } = relative(event);
    const g = gesture.current;
    if (g && g.pointerId === event.pointerId) {
      g.currentX = x;
      if (g.kind === "draw") {
        g.currentMicros = timeAtX(x, input.geometry);
        const far = Math.abs(x - g.startX) >= DRAG_THRESHOLD_PX;
        schedule(null, far ? { fromX: g.startX, toX: x } : null);
      }
      pending.current = null;
      return;
    }
    schedule(inspect(x, y));
  };

  const endGesture = (event: ReactPointerEvent<HTMLElement>) => {
    const g = gesture.current;
    gesture.current = null;
    setPreview(null);
    if (!g) return;
    event.currentTarget.releasePointerCapture?.(g.pointerId);
    const { x, y } = relative(event);
    if (g.kind === "draw") {
      if (Math.abs(x - g.startX) < DRAG_THRESHOLD_PX) {
        schedule(inspect(x, y));
        return;
      }
      const range = drawnRange(g.anchorMicros, timeAtX(x, input.geometry), input.geometry);
      if (range) input.onRange(range.startMicros, range.endMicros);
      return;
    }
    const shift = panShiftMicros(x - g.startX, input.geometry);
    if (shift !== 0) input.onPan(shift, performance.now() - g.startedAt);
  };

  const onPointerCancel = () => {
    gesture.current = null;
    setPreview(null);
    clearHover();
  };

  const onPointerLeave = () => {
    if (!gesture.current) clearHover();
  };

  return {
    hover,
    preview,
    clearHover,
    handlers: { onPointerDown, onPointerMove, onPointerUp: endGesture, onPointerCancel, onPointerLeave },
  };
}
