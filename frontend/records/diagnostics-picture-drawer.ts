// The page's side of the diagnostics curves worker (diagnostics-picture-worker): one drawing at a time,
// and of the requests made meanwhile only the newest, so a burst of answers costs one drawing more.
// Where the page cannot draw in a worker (no OffscreenCanvas, no module workers) `draw` answers null
// and the caller draws on its own thread; a worker that fails later hands its requests back the same way.
import type { CurvesScene } from "./diagnostics-drawing";
import type { CurvesReply, CurvesRequest } from "./diagnostics-picture-worker";

/** A scene's bitmap and the time the worker took to draw it. */
export interface CurvesPicture {
  bitmap: ImageBitmap;
  ms: number;
}

/** The picture of a scene, or null when a newer request took its place or the worker failed. */
export type CurvesDrawing = Promise<CurvesPicture | null>;

interface WorkerLike {
  onmessage: ((event: MessageEvent<CurvesReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage: (message: CurvesRequest) => void;
  terminate: () => void;
}

export interface CurvesDrawer {
  /** Asks for the scene's picture; null when this page cannot draw it in a worker. */
  draw: (scene: CurvesScene) => CurvesDrawing | null;
  dispose: () => void;
}

function startWorker(): WorkerLike | null {
  if (typeof Worker !== "function" || typeof OffscreenCanvas !== "function" || !("transferToImageBitmap" in OffscreenCanvas.prototype)) {
    return null;
  }
  try {
    return new Worker(new URL("./diagnostics-picture-worker.ts", import.meta.url), { type: "module", name: "diagnostics-curves" });
  } catch {
    return null;
  }
}

interface Waiting {
  scene: CurvesScene;
  resolve: (picture: CurvesPicture | null) => void;
}

export function createCurvesDrawer(start: () => WorkerLike | null = startWorker): CurvesDrawer {
  let worker: WorkerLike | null | undefined;
  let failed = false;
  let nextId = 1;
  let running: (Waiting & { id: number }) | null = null;
  let queued: Waiting | null = null;
  // The series the worker holds: a scene of the same series is sent without its columns.
  let held: { left: CurvesScene["left"]; right: CurvesScene["right"] } | null = null;

  const fail = () => {
    failed = true;
    worker?.terminate();
    worker = null;
    running?.resolve(null);
    queued?.resolve(null);
    running = queued = null;
  };
  const send = () => {
    if (running || !queued || !worker) return;
    running = { ...queued, id: nextId++ };
    queued = null;
    const { left, right, ...frame } = running.scene;
    const same = held !== null && held.left === left && held.right === right;
    held = { left, right };
    worker.postMessage(same ? { id: running.id, scene: frame } : { id: running.id, scene: frame, series: { left, right } });
  };
  const ensureWorker = () => {
    if (worker !== undefined) return worker;
    worker = start();
    if (!worker) return null;
    worker.onmessage = ({ data }) => {
      if (!running || data.id !== running.id) {
        if ("bitmap" in data) data.bitmap.close();
        return;
      }
      if ("error" in data) {
        fail();
        return;
      }
      running.resolve({ bitmap: data.bitmap, ms: data.ms });
      running = null;
      send();
    };
    worker.onerror = fail;
    return worker;
  };

  // Started at once: its module loads while the first picture is drawn on the page.
  ensureWorker();
  return {
    draw(scene) {
      if (failed || !ensureWorker()) return null;
      queued?.resolve(null);
      return new Promise((resolve) => {
        queued = { scene, resolve };
        send();
      });
    },
    dispose: fail,
  };
}
