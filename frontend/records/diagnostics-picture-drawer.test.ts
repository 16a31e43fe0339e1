import { describe, expect, it } from "vitest";
import type { CurvesScene, PictureSlice } from "./diagnostics-drawing";
import { STROKE_BAND_PX } from "./diagnostics-drawing";
import { createCurvesDrawer, drawingWorkerCount, pictureSlices } from "./diagnostics-picture-drawer";
import type { CurvesReply, CurvesRequest } from "./diagnostics-picture-worker";

describe("pictureSlices", () => {
  it.each([
    [904, 3],
    [1808, 3],
    [904, 2],
    [100, 3],
    [31, 3],
    [65, 3],
    [905, 1],
  ])("a picture %i px wide in %i slices: side by side, on band edges, none empty", (width, count) => {
    const slices = pictureSlices(width, count);
    expect(slices.length).toBe(Math.max(1, Math.min(count, Math.floor(width / STROKE_BAND_PX))));
    expect(slices[0].fromPx).toBe(0);
    expect(slices.at(-1)!.toPx).toBe(width);
    slices.forEach((slice, k) => {
      expect(slice.toPx).toBeGreaterThan(slice.fromPx);
      if (k > 0) expect(slice.fromPx).toBe(slices[k - 1].toPx);
      if (k < slices.length - 1) expect(slice.toPx % STROKE_BAND_PX).toBe(0);
    });
    // About equally wide: within a band of each other.
    const widths = slices.map((slice) => slice.toPx - slice.fromPx);
    expect(Math.max(...widths) - Math.min(...widths)).toBeLessThanOrEqual(STROKE_BAND_PX);
  });

  it("keeps cores for the page and the back end", () => {
    expect([1, 4, 8, 15, 64].map((cores) => drawingWorkerCount(cores))).toEqual([1, 1, 2, 3, 3]);
  });
});

/** Workers that answer each request when `answer` is called, with a bitmap naming the request and its slice. */
function fakeWorkers() {
  const workers: {
    onmessage: ((event: MessageEvent<CurvesReply>) => void) | null;
    onerror: ((event: ErrorEvent) => void) | null;
    requests: CurvesRequest[];
    terminated: boolean;
    postMessage: (request: CurvesRequest) => void;
    terminate: () => void;
  }[] = [];
  const start = () => {
    const worker = {
      onmessage: null as ((event: MessageEvent<CurvesReply>) => void) | null,
      onerror: null as ((event: ErrorEvent) => void) | null,
      requests: [] as CurvesRequest[],
      terminated: false,
      postMessage: (request: CurvesRequest) => worker.requests.push(request),
      terminate: () => {
        worker.terminated = true;
      },
    };
    workers.push(worker);
    return worker;
  };
  const bitmap = (name: string) => ({ name, close: () => {} }) as unknown as ImageBitmap;
  /** Each worker answers its last request (with an error from worker `failing`). */
  const answer = (failing = -1) => {
    workers.forEach((worker, k) => {
      const request = worker.requests.at(-1)!;
      const reply = k === failing
        ? { id: request.id, error: "no context" }
        : { id: request.id, bitmap: bitmap(`${request.id}@${request.slice?.fromPx ?? "whole"}`), ms: 10 + k, receivedAt: 0, doneAt: 0 };
      worker.onmessage?.({ data: reply } as MessageEvent<CurvesReply>);
    });
  };
  return { start, workers, answer };
}

const SERIES = { left: null, right: null };
const scene = (width: number, left: CurvesScene["left"] = SERIES.left): CurvesScene => ({
  width, height: 100, dpr: 1, domainStartMicros: 0, domainEndMicros: 1000, left, right: null,
});
/** Puts slices together as the names of their bitmaps, at their columns. */
const compose = (slices: readonly PictureSlice[], bitmaps: readonly ImageBitmap[]) =>
  ({ name: slices.map((slice, k) => `${(bitmaps[k] as unknown as { name: string }).name}:${slice.toPx - slice.fromPx}`).join(" ") }) as unknown as ImageBitmap;
const named = (picture: { bitmap: ImageBitmap } | null) => (picture ? (picture.bitmap as unknown as { name: string }).name : null);

describe("drawing the curves in several workers", () => {
  it("asks each worker for its slice, sends the series once, and puts the slices together", async () => {
    const { start, workers, answer } = fakeWorkers();
    const drawer = createCurvesDrawer(start, 3, compose);
    const first = drawer.draw(scene(300))!;
    answer();
    await expect(first.then(named)).resolves.toBe("1@0:96 1@96:96 1@192:108");
    expect(workers.map((w) => w.requests[0].slice)).toEqual([{ fromPx: 0, toPx: 96 }, { fromPx: 96, toPx: 192 }, { fromPx: 192, toPx: 300 }]);
    expect(workers.every((w) => w.requests[0].series !== undefined)).toBe(true);
    // The same series again: sent without their columns; the slowest slice's time is the drawing's.
    const second = drawer.draw(scene(300))!;
    answer();
    await expect(second).resolves.toMatchObject({ ms: 12 });
    expect(workers.every((w) => w.requests[1].series === undefined)).toBe(true);
  });

  it("draws the newest of the scenes asked meanwhile, once the running one is done", async () => {
    const { start, workers, answer } = fakeWorkers();
    const drawer = createCurvesDrawer(start, 2, compose);
    const running = drawer.draw(scene(200))!;
    const replaced = drawer.draw(scene(210))!;
    const newest = drawer.draw(scene(220))!;
    await expect(replaced).resolves.toBeNull();
    expect(workers.map((w) => w.requests.length)).toEqual([1, 1]);
    answer();
    await expect(running.then(named)).resolves.toBe("1@0:96 1@96:104");
    answer();
    await expect(newest.then(named)).resolves.toBe("2@0:96 2@96:124");
  });

  it("one worker draws the whole picture", async () => {
    const { start, workers, answer } = fakeWorkers();
    const drawer = createCurvesDrawer(start, 1, compose);
    const drawing = drawer.draw(scene(300))!;
    answer();
    await expect(drawing.then(named)).resolves.toBe("1@whole");
    expect(workers[0].requests[0].slice).toBeUndefined();
  });

  it("hands its drawing back to the page once a worker fails", async () => {
    const { start, workers, answer } = fakeWorkers();
    const drawer = createCurvesDrawer(start, 3, compose);
    const drawing = drawer.draw(scene(300))!;
    answer(1);
    await expect(drawing).resolves.toBeNull();
    expect(workers.every((w) => w.terminated)).toBe(true);
    expect(drawer.draw(scene(300))).toBeNull();
  });
});
