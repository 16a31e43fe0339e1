import { describe, expect, it } from "vitest";
import { createDiagnosticsGestures } from "./diagnostics-gestures";
import type { BrushElements } from "./overview-drawing";
import { createBrushController } from "./overview-brush-controller";
import { timeScale } from "./overview-geometry";
import { normalizeExtent } from "./timeline";
import { DAY_MICROS, HOUR_MICROS, formatDuration } from "./time-bins";

/** Frames run only when the test says so. */
function manualFrames() {
  const queue = new Map<number, () => void>();
  let next = 1;
  return {
    request: (run: () => void) => {
      queue.set(next, run);
      return next++;
    },
    cancel: (handle: number) => void queue.delete(handle),
    flush: () => {
      const runs = [...queue.values()];
      queue.clear();
      runs.forEach((run) => run());
    },
  };
}

/** Just enough of an SVG element for attribute writes. */
function fakeElement() {
  const attributes = new Map<string, string>();
  return {
    textContent: "",
    getAttribute: (name: string) => attributes.get(name) ?? null,
    setAttribute: (name: string, value: string) => void attributes.set(name, value),
    hasAttribute: (name: string) => attributes.has(name),
    removeAttribute: (name: string) => void attributes.delete(name),
  };
}

const T0 = Date.parse("2024-05-01T00:00:00Z") * 1000;
const domain = normalizeExtent({ startMicros: T0, endMicros: T0 + 10 * DAY_MICROS });
const plot = { left: 100, top: 18, width: 1000, height: 60 };

function brushHarness() {
  const names = ["shadeLeft", "shadeRight", "body", "leftHandle", "rightHandle", "topBand", "bottomBand", "leftEdge", "rightEdge", "label", "selection"];
  const brush = Object.fromEntries(names.map((name) => [name, fakeElement()])) as unknown as BrushElements;
  const frames = manualFrames();
  const previews: unknown[] = [];
  const commits: [number, number][] = [];
  const controller = createBrushController(
    { onPreview: (range) => previews.push(range), onCommit: (start, end) => commits.push([start, end]) },
    frames,
  );
  const committed = { startMicros: domain.startMicros + DAY_MICROS, endMicros: domain.startMicros + 3 * DAY_MICROS };
  controller.update({ brush, plot, domain, committed });
  const handle = (kind: string) => ({ getAttribute: (name: string) => (name === "data-brush" ? kind : null) }) as unknown as EventTarget;
  return { controller, frames, previews, commits, committed, handle, brush };
}

describe("overview brush gestures", () => {
  it("a click under 4 px changes nothing; a drag of 4 px or more commits its selection", () => {
    const h = brushHarness();
    h.controller.pointerDown({ pointerId: 1, clientX: 400, target: null, surfaceLeft: 0 });
    h.controller.pointerMove({ pointerId: 1, clientX: 403 });
    h.frames.flush();
    h.controller.pointerUp({ pointerId: 1, clientX: 403 });
    expect(h.commits).toEqual([]);
    expect(h.previews.at(-1)).toBeNull();

    h.controller.pointerDown({ pointerId: 2, clientX: 400, target: null, surfaceLeft: 0 });
    h.controller.pointerMove({ pointerId: 2, clientX: 600 });
    h.frames.flush();
    expect(h.previews.at(-1)).not.toBeNull();
    h.controller.pointerUp({ pointerId: 2, clientX: 600 });
    expect(h.commits).toHaveLength(1);
    const [start, end] = h.commits[0];
    const span = domain.endMicros - domain.startMicros;
    expect(start).toBeLessThanOrEqual(domain.startMicros + 0.3 * span);
    expect(end).toBeGreaterThanOrEqual(domain.startMicros + 0.5 * span);
    expect(h.previews.at(-1)).toBeNull();
  });

  it("during a new selection the label gives the selection's length above it; the brush stays committed", () => {
    const h = brushHarness();
    const committedLabel = h.brush.label.textContent;
    const bodyX = h.brush.body.getAttribute("x");
    h.controller.pointerDown({ pointerId: 1, clientX: 500, target: null, surfaceLeft: 0 });
    h.controller.pointerMove({ pointerId: 1, clientX: 900 });
    h.frames.flush();
    const selection = h.previews.at(-1) as { startMicros: number; endMicros: number };
    expect(h.brush.label.textContent).toBe(formatDuration(selection.endMicros - selection.startMicros));
    expect(h.brush.label.textContent).not.toBe(committedLabel);
    const scale = timeScale(domain, plot);
    expect(Number(h.brush.label.getAttribute("x"))).toBeCloseTo((scale.x(selection.startMicros) + scale.x(selection.endMicros)) / 2, 0);
    expect(h.brush.body.getAttribute("x")).toBe(bodyX);
    // Back under the click threshold: the committed range's length again.
    h.controller.pointerMove({ pointerId: 1, clientX: 502 });
    h.frames.flush();
    expect(h.brush.label.textContent).toBe(committedLabel);
    h.controller.pointerUp({ pointerId: 1, clientX: 502 });
  });

  it("previews go out at most once per frame", () => {
    const h = brushHarness();
    h.controller.pointerDown({ pointerId: 1, clientX: 400, target: null, surfaceLeft: 0 });
    for (const x of [420, 440, 460, 480]) h.controller.pointerMove({ pointerId: 1, clientX: x });
    expect(h.previews).toHaveLength(0);
    h.frames.flush();
    expect(h.previews).toHaveLength(1);
  });

  it("a handle drag moves the brush and commits the moved range; the brush returns to the committed range", () => {
    const h = brushHarness();
    h.controller.pointerDown({ pointerId: 1, clientX: 300, target: h.handle("move"), surfaceLeft: 0 });
    h.controller.pointerMove({ pointerId: 1, clientX: 350 });
    h.frames.flush();
    const movedX = Number(h.brush.body.getAttribute("x"));
    expect(movedX).toBeGreaterThan(plot.left + 100);
    h.controller.pointerUp({ pointerId: 1, clientX: 350 });
    const [start, end] = h.commits[0];
    expect(end - start).toBe(h.committed.endMicros - h.committed.startMicros);
    expect(start - h.committed.startMicros).toBeGreaterThan(0);
    expect((start - h.committed.startMicros) % HOUR_MICROS).toBe(0);
    expect(Number(h.brush.body.getAttribute("x"))).toBeCloseTo(plot.left + 100, 0);
  });

  it("a gesture of another pointer is ignored", () => {
    const h = brushHarness();
    h.controller.pointerDown({ pointerId: 1, clientX: 400, target: null, surfaceLeft: 0 });
    h.controller.pointerUp({ pointerId: 9, clientX: 700 });
    expect(h.controller.active()).toBe(true);
  });
});

describe("diagnostics gestures", () => {
  const visibleRange = { startMicros: domain.startMicros + 2 * DAY_MICROS, endMicros: domain.startMicros + 4 * DAY_MICROS };
  const microsPerPixel = (2 * DAY_MICROS) / 1000;
  const view = {
    x: (t: number) => (t - visibleRange.startMicros) / microsPerPixel,
    time: (x: number) => visibleRange.startMicros + x * microsPerPixel,
    microsPerPixel,
    visibleRange,
    extent: domain,
  };
  function run(shift: boolean, movedPx: number) {
    const frames = manualFrames();
    const pans: number[] = [];
    const zooms: [number, number][] = [];
    const gestures = createDiagnosticsGestures(
      { onPanPreview: () => {}, onPan: (delta) => pans.push(delta), onSelection: () => {}, onZoomToRange: (a, b) => zooms.push([a, b]) },
      frames,
      () => 0,
    );
    gestures.update(view);
    gestures.pointerDown(1, 200, shift);
    gestures.pointerMove(1, 200 + movedPx);
    frames.flush();
    gestures.pointerUp(1, 200 + movedPx);
    return { pans, zooms };
  }

  it.each([
    ["a Shift-drag of 3 px does not pan", true, 3, 0, 0],
    ["a Shift-drag of 50 px pans", true, 50, 1, 0],
    ["a plain drag of 3 px does not zoom", false, 3, 0, 0],
    ["a plain drag of 50 px zooms", false, 50, 0, 1],
  ])("%s", (_name, shift, moved, pans, zooms) => {
    const result = run(shift, moved);
    expect(result.pans).toHaveLength(pans);
    expect(result.zooms).toHaveLength(zooms);
  });

  it("dragging right pans earlier by the movement; the zoom range is the selection", () => {
    expect(run(true, 50).pans[0]).toBe(-50 * microsPerPixel);
    expect(run(false, 50).zooms[0]).toEqual([view.time(200), view.time(250)]);
  });
});
