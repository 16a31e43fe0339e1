// The diagnostics curves drawn off the page's thread: each request carries a scene and the slice of the
// picture's columns to draw; the worker draws it with the page's own drawing code on a canvas of its
// own (the same software rasteriser, so the same pixels) and hands back the bitmap. Filling thousands
// of marks and stroking the lines is what costs; here it never holds up the page's frames, and several
// workers draw the slices of one picture at once.
import type { CurvesScene, PictureSlice } from "./diagnostics-drawing";
import { backingSize, drawDiagnosticsCurves } from "./diagnostics-drawing";

/**
 * A scene to draw. Its series (the answer's columns) are sent only when they changed: a request
 * without them draws the last series sent with the new sizes and domain.
 */
export interface CurvesRequest {
  id: number;
  scene: Omit<CurvesScene, "left" | "right">;
  series?: Pick<CurvesScene, "left" | "right">;
  /** The columns to draw, the whole picture's when left out. */
  slice?: PictureSlice;
}

/**
 * The bitmap and the time its drawing took (recording the marks and filling them in); when the worker
 * got the request and when it was done, in milliseconds since the epoch (for tracing the wait).
 */
export type CurvesReply = { id: number; bitmap: ImageBitmap; ms: number; receivedAt: number; doneAt: number } | { id: number; error: string };

interface WorkerScope {
  onmessage: ((event: MessageEvent<CurvesRequest>) => void) | null;
  postMessage: (message: CurvesReply, transfer?: Transferable[]) => void;
}

const scope = globalThis as unknown as WorkerScope;
let canvas: OffscreenCanvas | null = null;
let series: Pick<CurvesScene, "left" | "right"> = { left: null, right: null };

scope.onmessage = ({ data: { id, scene: frame, series: sent, slice } }) => {
  const receivedAt = performance.timeOrigin + performance.now();
  if (sent) series = sent;
  const scene = { ...frame, ...series };
  try {
    const started = performance.now();
    const [whole, height] = backingSize(scene.width, scene.height, scene.dpr);
    const width = slice ? Math.max(1, Math.min(whole, slice.toPx) - slice.fromPx) : whole;
    if (!canvas) canvas = new OffscreenCanvas(width, height);
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no 2D context in the worker");
    drawDiagnosticsCurves(context, scene, slice ?? null);
    const bitmap = canvas.transferToImageBitmap();
    scope.postMessage({ id, bitmap, ms: performance.now() - started, receivedAt, doneAt: performance.timeOrigin + performance.now() }, [bitmap]);
  } catch (error) {
    scope.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
  }
};
