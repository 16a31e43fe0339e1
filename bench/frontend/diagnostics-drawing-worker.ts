// The worker side of the diagnostics drawing benchmark (diagnostics-drawing.mjs): the answers read as
// the page reads them, then each scene drawn by this tree's drawing and by the baseline's on an
// OffscreenCanvas as the curves worker draws it. Per scene: the whole drawing with its bitmap (what the
// curves worker pays), the same drawing with the canvas flushed after every stroke and fill (the share
// of the range lines, the series line and the marks), and both drawings' pixels compared.
import { readReceiverDiagnostics } from "../../frontend/records/diagnostics-answer";
import type { CurvesScene, CurveSeries } from "../../frontend/records/diagnostics-drawing";
import { backingSize, drawDiagnosticsCurves } from "../../frontend/records/diagnostics-drawing";
import { pictureSlices } from "../../frontend/records/diagnostics-picture-drawer";
import { valueDomain } from "../../frontend/records/diagnostics-model";
// @ts-expect-error: the baseline's drawing, copied by the benchmark next to this module
import { drawDiagnosticsCurves as drawBaseline } from "baseline/diagnostics-drawing";

type Draw = (ctx: OffscreenCanvasRenderingContext2D, scene: CurvesScene) => number;

export interface SceneSpec {
  name: string;
  answer: unknown;
  left: string;
  right: string | null;
  showRange: boolean;
  /** The domain as a fraction of the answer's range (the query window pads the visible range). */
  domain: [number, number];
  width: number;
  height: number;
  dpr: number;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const blobUrl = (blob: Blob) => new Promise<string>((resolve) => {
  const reader = new FileReader();
  reader.onload = () => resolve(reader.result as string);
  reader.readAsDataURL(blob);
});

function sceneOf(spec: SceneSpec): CurvesScene {
  const answer = readReceiverDiagnostics("receiver_diagnostics", spec.answer);
  const span = answer.range_end_micros - answer.range_start_micros;
  const series = (key: string | null, color: string): CurveSeries | null => {
    const quantity = answer.quantities.find((q) => q.key === key);
    if (!quantity) return null;
    const none = { times: new Float64Array(0), values: new Float64Array(0), finite: 0 };
    return {
      key: quantity.key,
      color,
      showRange: spec.showRange,
      domain: valueDomain(quantity, answer.rows),
      columns: answer.rows.columns.get(quantity.key) ?? none,
      minColumns: spec.showRange ? (answer.aggregate_rows.min.get(quantity.key) ?? none) : null,
      maxColumns: spec.showRange ? (answer.aggregate_rows.max.get(quantity.key) ?? none) : null,
    };
  };
  return {
    width: spec.width,
    height: spec.height,
    dpr: spec.dpr,
    domainStartMicros: answer.range_start_micros + spec.domain[0] * span,
    domainEndMicros: answer.range_start_micros + spec.domain[1] * span,
    left: series(spec.left, "#d97706"),
    right: series(spec.right, "#2563eb"),
  };
}

/** A context whose strokes and fills are each flushed and timed, named by what they draw. */
function timedContext(ctx: OffscreenCanvasRenderingContext2D, parts: Map<string, number>) {
  const flush = () => ctx.getImageData(0, 0, 1, 1);
  const timed = (name: string, run: () => void) => {
    flush();
    const started = performance.now();
    run();
    flush();
    parts.set(name, (parts.get(name) ?? 0) + performance.now() - started);
  };
  return new Proxy(ctx, {
    get(target, key) {
      if (key === "stroke") return () => timed(target.lineWidth === 1.5 ? "line" : "min/max", () => target.stroke());
      if (key === "fill") return () => timed("marks", () => target.fill());
      const value = Reflect.get(target, key, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
    set(target, key, value) {
      return Reflect.set(target, key, value, target);
    },
  });
}

async function run(spec: SceneSpec, repeats: number, dump: boolean) {
  const scene = sceneOf(spec);
  const [width, height] = backingSize(scene.width, scene.height, scene.dpr);
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext("2d", { willReadFrequently: false })!;
  const result: Record<string, unknown> = {
    name: spec.name,
    finite: [scene.left?.columns.finite ?? 0, scene.right?.columns.finite ?? 0],
  };
  const pixels: Uint8ClampedArray[] = [];
  for (const [label, draw] of [["old", drawBaseline as Draw], ["new", drawDiagnosticsCurves as Draw]] as const) {
    const totals: number[] = [];
    const parts = new Map<string, number[]>();
    for (let i = 0; i < repeats; i += 1) {
      canvas.width = width;
      const started = performance.now();
      draw(ctx, scene);
      canvas.transferToImageBitmap().close();
      totals.push(performance.now() - started);
      // The script's own share: the same drawing on a context that draws nothing.
      const idle = new Proxy(ctx, {
        get(target, key) {
          const value = Reflect.get(target, key, target);
          return typeof value === "function" ? () => undefined : value;
        },
        set: () => true,
      });
      const scripted = performance.now();
      draw(idle as unknown as OffscreenCanvasRenderingContext2D, scene);
      parts.set("script", [...(parts.get("script") ?? []), performance.now() - scripted]);
      canvas.width = width;
      const bare = performance.now();
      canvas.transferToImageBitmap().close();
      parts.set("bitmap", [...(parts.get("bitmap") ?? []), performance.now() - bare]);
      const split = new Map<string, number>();
      canvas.width = width;
      draw(timedContext(ctx, split) as unknown as OffscreenCanvasRenderingContext2D, scene);
      for (const [name, ms] of split) parts.set(name, [...(parts.get(name) ?? []), ms]);
    }
    canvas.width = width;
    draw(ctx, scene);
    pixels.push(ctx.getImageData(0, 0, width, height).data);
    result[label] = { total: median(totals), parts: Object.fromEntries([...parts].map(([name, ms]) => [name, median(ms)])) };
  }
  // This tree's drawing in slices as the curves workers draw them at once: each slice's time (the
  // picture waits for the slowest) and the pixels where the slices put side by side differ from the whole.
  const sliced = [];
  for (const count of [2, 3]) {
    const slices = pictureSlices(width, count);
    const canvases = slices.map((slice) => new OffscreenCanvas(slice.toPx - slice.fromPx, height));
    const times = slices.map(() => [] as number[]);
    const whole = new OffscreenCanvas(width, height);
    const wholeContext = whole.getContext("2d")!;
    for (let i = 0; i < repeats; i += 1) {
      slices.forEach((slice, k) => {
        const started = performance.now();
        drawDiagnosticsCurves(canvases[k].getContext("2d")!, scene, slice);
        const bitmap = canvases[k].transferToImageBitmap();
        times[k].push(performance.now() - started);
        if (i === 0) wholeContext.drawImage(bitmap, slice.fromPx, 0);
        bitmap.close();
      });
    }
    const together = wholeContext.getImageData(0, 0, width, height).data;
    let differing = 0;
    const xs = new Map<number, number>();
    let largest = 0;
    for (let i = 0; i < together.length; i += 4) {
      if (together[i] !== pixels[1][i] || together[i + 1] !== pixels[1][i + 1] || together[i + 2] !== pixels[1][i + 2] || together[i + 3] !== pixels[1][i + 3]) {
        differing += 1;
        const x = (i / 4) % width;
        xs.set(x, (xs.get(x) ?? 0) + 1);
        for (let c = 0; c < 4; c += 1) largest = Math.max(largest, Math.abs(together[i + c] - pixels[1][i + c]));
      }
    }
    sliced.push({ count, ms: times.map(median), differing, where: `${[...xs].slice(0, 12).map(([x, n]) => `${x}:${n}`).join(" ")} max ${largest}`, cuts: slices.map((s) => s.fromPx).join(",") });
  }
  result.sliced = sliced;
  const [a, b] = pixels;
  let covered = [0, 0];
  let differing = 0;
  let maxDiff = 0;
  const diffs = [0, 0, 0, 0];
  for (let i = 0; i < a.length; i += 4) {
    if (a[i + 3] > 0) covered[0] += 1;
    if (b[i + 3] > 0) covered[1] += 1;
    // Premultiplied: what shows over any background (the colour of a nearly clear pixel is noise).
    let d = Math.abs(a[i + 3] - b[i + 3]);
    for (let c = 0; c < 3; c += 1) d = Math.max(d, Math.round(Math.abs(a[i + c] * a[i + 3] - b[i + c] * b[i + 3]) / 255));
    if (d > 0) {
      differing += 1;
      maxDiff = Math.max(maxDiff, d);
      diffs[d <= 2 ? 0 : d <= 8 ? 1 : d <= 32 ? 2 : 3] += 1;
    }
  }
  covered = covered.map((n) => n);
  let images: string[] | null = null;
  if (dump) {
    // Old, new and where they differ (red: covered more by the new drawing, blue: by the old), scaled 4x.
    const diff = new Uint8ClampedArray(a.length);
    for (let i = 0; i < a.length; i += 4) {
      const d = b[i + 3] - a[i + 3];
      const any = a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || d !== 0;
      diff[i] = d > 0 ? 255 : any ? 128 : 255;
      diff[i + 1] = any ? 0 : 255;
      diff[i + 2] = d < 0 ? 255 : any ? 128 : 255;
      diff[i + 3] = 255;
    }
    images = [];
    for (const rgba of [a, b, diff]) {
      const out = new OffscreenCanvas(width, height);
      const c = out.getContext("2d")!;
      c.fillStyle = "white";
      c.fillRect(0, 0, width, height);
      const layer = new OffscreenCanvas(width, height);
      layer.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
      c.drawImage(layer, 0, 0);
      images.push(await blobUrl(await out.convertToBlob()));
    }
  }
  return { ...result, pixels: width * height, covered, differing, maxDiff, diffs, images };
}

self.onmessage = async ({ data }: MessageEvent<{ specs: SceneSpec[]; repeats: number; dump?: boolean }>) => {
  try {
    const results = [];
    for (const spec of data.specs) results.push(await run(spec, data.repeats, data.dump === true));
    self.postMessage({ results });
  } catch (error) {
    self.postMessage({ error: error instanceof Error ? `${error.message}\n${error.stack}` : String(error) });
  }
};
