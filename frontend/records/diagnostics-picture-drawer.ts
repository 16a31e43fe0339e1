// The page's side of the diagnostics curves workers (diagnostics-picture-worker): a picture is drawn in
// slices of its columns by a few workers at once and put together here; one drawing at a time, and of
// the requests made meanwhile only the newest, so a burst of answers costs one drawing more. Drawing
// is what the picture waits for after an answer, and the back end keeps every core busy then (the
// committed range's other queries): several threads get more of the machine than one.
// Where the page cannot draw in a worker (no OffscreenCanvas, no module workers) `draw` answers null
// and the caller draws on its own thread; a worker that fails later hands its requests back the same way.
import type { CurvesScene, PictureSlice } from "./diagnostics-drawing";
import { STROKE_BAND_PX, backingSize } from "./diagnostics-drawing";
import type { CurvesReply, CurvesRequest } from "./diagnostics-picture-worker";

/** A scene's bitmap and the time the workers took to draw it (the slowest slice). */
export interface CurvesPicture {
  bitmap: ImageBitmap;
  ms: number;
}

/** The picture of a scene, or null when a newer request took its place or a worker failed. */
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

/** Puts the slices' bitmaps side by side into one picture `width` x `height` device pixels. */
export type ComposeSlices = (slices: readonly PictureSlice[], bitmaps: readonly ImageBitmap[], width: number, height: number) => ImageBitmap;

/** How many workers draw a picture: a few on a machine of many cores, one on a small one. */
export function drawingWorkerCount(cores = typeof navigator === "undefined" ? 1 : navigator.hardwareConcurrency): number {
  return Math.max(1, Math.min(3, Math.floor((cores || 1) / 4)));
}

/**
 * The slices of a picture `widthPx` device pixels wide for `count` workers: about equally wide, each
 * ending on a stroke band (the last at the picture's edge), none empty.
 */
export function pictureSlices(widthPx: number, count: number): PictureSlice[] {
  // At least a band per slice: the cuts then rise by a band or more.
  const n = Math.max(1, Math.min(count, Math.floor(widthPx / STROKE_BAND_PX)));
  const edge = (i: number) => (i === n ? widthPx : Math.round((widthPx * i) / n / STROKE_BAND_PX) * STROKE_BAND_PX);
  return Array.from({ length: n }, (_, i) => ({ fromPx: edge(i), toPx: edge(i + 1) }));
}

function composeSlices(slices: readonly PictureSlice[], bitmaps: readonly ImageBitmap[], width: number, height: number): ImageBitmap {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2D context to put the slices together");
  slices.forEach((slice, k) => context.drawImage(bitmaps[k], slice.fromPx, 0));
  return canvas.transferToImageBitmap();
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

interface Running extends Waiting {
  id: number;
  size: [number, number];
  /** One slice per worker from the first (a single worker draws the whole picture: no slice). */
  slices: PictureSlice[] | null;
  bitmaps: (ImageBitmap | null)[];
  ms: number;
  missing: number;
}

export function createCurvesDrawer(start: () => WorkerLike | null = startWorker, count = drawingWorkerCount(), compose: ComposeSlices = composeSlices): CurvesDrawer {
  let workers: WorkerLike[] | null | undefined;
  let failed = false;
  let nextId = 1;
  let running: Running | null = null;
  let queued: Waiting | null = null;
  // The series each worker holds: a scene of the same series is sent without its columns.
  const held: ({ left: CurvesScene["left"]; right: CurvesScene["right"] } | null)[] = [];

  const closeAll = (bitmaps: (ImageBitmap | null)[]) => {
    for (const bitmap of bitmaps) bitmap?.close();
  };
  const fail = () => {
    failed = true;
    for (const worker of workers ?? []) worker.terminate();
    workers = null;
    if (running) closeAll(running.bitmaps);
    running?.resolve(null);
    queued?.resolve(null);
    running = queued = null;
  };
  const send = () => {
    if (running || !queued || !workers) return;
    const { left, right, ...frame } = queued.scene;
    const size = backingSize(frame.width, frame.height, frame.dpr);
    const slices = workers.length > 1 ? pictureSlices(size[0], workers.length) : null;
    const parts = slices?.length ?? 1;
    const current: Running = { ...queued, id: nextId++, size, slices, bitmaps: new Array<ImageBitmap | null>(parts).fill(null), ms: 0, missing: parts };
    running = current;
    queued = null;
    for (let k = 0; k < parts; k += 1) {
      const same = held[k]?.left === left && held[k]?.right === right;
      held[k] = { left, right };
      const request: CurvesRequest = { id: current.id, scene: frame };
      if (!same) request.series = { left, right };
      if (slices) request.slice = slices[k];
      workers[k].postMessage(request);
    }
  };
  const finish = (done: Running) => {
    const bitmaps = done.bitmaps as ImageBitmap[];
    let bitmap: ImageBitmap;
    try {
      bitmap = done.slices ? compose(done.slices, bitmaps, done.size[0], done.size[1]) : bitmaps[0];
    } catch {
      closeAll(bitmaps);
      fail();
      done.resolve(null);
      return;
    }
    if (done.slices) closeAll(bitmaps);
    done.resolve({ bitmap, ms: done.ms });
  };
  const listen = (worker: WorkerLike, k: number) => {
    worker.onmessage = ({ data }) => {
      if (!running || data.id !== running.id) {
        if ("bitmap" in data) data.bitmap.close();
        return;
      }
      if ("error" in data) {
        fail();
        return;
      }
      running.bitmaps[k] = data.bitmap;
      running.ms = Math.max(running.ms, data.ms);
      running.missing -= 1;
      if (running.missing > 0) return;
      const done = running;
      running = null;
      finish(done);
      send();
    };
    worker.onerror = fail;
  };
  const ensureWorkers = () => {
    if (workers !== undefined) return workers;
    const started: WorkerLike[] = [];
    for (let k = 0; k < count; k += 1) {
      const worker = start();
      if (!worker) break;
      listen(worker, k);
      started.push(worker);
    }
    workers = started.length > 0 ? started : null;
    return workers;
  };

  // Started at once: their module loads while the first picture is drawn on the page.
  ensureWorkers();
  return {
    draw(scene) {
      if (failed || !ensureWorkers()) return null;
      queued?.resolve(null);
      return new Promise((resolve) => {
        queued = { scene, resolve };
        send();
      });
    },
    dispose: fail,
  };
}
