import { describe, expect, it } from "vitest";
import {
  drawPicture, movingHoldsData, pictureDestination, picturePaddingPx, pictureTransform, sameInputs, showPicture,
} from "./heatmap-picture";

const DAY = 86_400_000_000;
const xOn = (span: { startMicros: number; endMicros: number }, width: number) => (t: number) =>
  ((t - span.startMicros) / (span.endMicros - span.startMicros)) * width;

describe("heat-map picture transform", () => {
  const drawn = { startMicros: 10 * DAY, endMicros: 20 * DAY };
  it.each([
    ["the same domain", drawn],
    ["a pan by a quarter of the span", { startMicros: 12.5 * DAY, endMicros: 22.5 * DAY }],
    ["a zoom out to twice the span", { startMicros: 5 * DAY, endMicros: 25 * DAY }],
    ["a left handle dragged inwards", { startMicros: 14 * DAY, endMicros: 20 * DAY }],
  ])("places every time of the picture where the new domain puts it: %s", (_name, shown) => {
    const width = 904;
    const { scale, offset } = pictureTransform(drawn, shown, width);
    for (const t of [10 * DAY, 13.3 * DAY, 20 * DAY, 26 * DAY]) {
      expect(scale * xOn(drawn, width)(t) + offset).toBeCloseTo(xOn(shown, width)(t), 6);
    }
  });

  it("is the identity for an empty span", () => {
    expect(pictureTransform(drawn, { startMicros: DAY, endMicros: DAY }, 900)).toEqual({ scale: 1, offset: 0 });
  });

  it("pads by whole device pixels, half the plot each way, within the widest picture", () => {
    expect(picturePaddingPx(904, 1)).toBe(452);
    expect(picturePaddingPx(904, 1.25)).toBe(565);
    expect(picturePaddingPx(3000, 2)).toBe(1096);
    expect(picturePaddingPx(9000, 1)).toBe(0);
  });

  it("copies the picture for the domain it was drawn for onto whole pixels, the padding cut off", () => {
    expect(pictureDestination({ scale: 1, offset: 0 }, 1808, 452, 1)).toEqual({ x: -452, width: 1808 });
    // Zoomed out twice around the same centre: the padding now shows beside the plot.
    const zoom = pictureTransform({ startMicros: 0, endMicros: 10 }, { startMicros: -5, endMicros: 15 }, 904);
    expect(pictureDestination(zoom, 1808, 452, 1)).toEqual({ x: 0, width: 904 });
  });

  it("draws once with the padding and shows the copy moved, without smoothing", () => {
    const calls: unknown[][] = [];
    const context = {
      imageSmoothingEnabled: true,
      globalAlpha: 1,
      setTransform() {},
      clearRect() {},
      drawImage: (...args: unknown[]) => calls.push([context.imageSmoothingEnabled, ...args.slice(1)]),
    };
    const canvas = () => ({ width: 0, height: 0, getContext: () => context }) as unknown as HTMLCanvasElement;
    const drawnFor = { startMicros: 0, endMicros: 100 };
    const drawnAt: number[] = [];
    const picture = drawPicture(null, { drawnFor, plotWidth: 200, dpr: 1, inputs: ["cells"] }, xOn(drawnFor, 200), (target, width, xOf) => {
      target.width = width;
      target.height = 32;
      drawnAt.push(width, xOf(0), xOf(100));
    }, canvas);
    expect(drawnAt).toEqual([400, 100, 300]);
    const target = canvas();
    showPicture(target, picture, { startMicros: 50, endMicros: 150 }, 200, 32);
    expect([target.width, target.height]).toEqual([200, 32]);
    expect(calls).toEqual([[false, 0, 0, 400, 32, -200, 0, 400, 32]]);
    expect(sameInputs(picture.inputs, ["cells"])).toBe(true);
    expect(sameInputs(["a", 1], ["b", 1], 0)).toBe(true);
    expect(sameInputs(["a", 1], ["a", 2], 0)).toBe(false);
  });
});

describe("new data while the domain moves", () => {
  const REST = 160;
  const REDRAW = 400;
  it.each([
    // A drag or a wheel: the domain moved twice within the rest time, the picture drawn lately.
    ["a gesture moving, drawn lately", { last: 950, before: 900 }, 800, true],
    ["a gesture moving, not drawn for a while", { last: 950, before: 900 }, 500, false],
    ["a gesture that has rested", { last: 800, before: 750 }, 800, false],
    // A toolbar step: one move, long after the one before; its answer is drawn as it arrives.
    ["a lone jump", { last: 950, before: 300 }, 800, false],
    ["the first move ever", { last: 950, before: -Infinity }, 800, false],
  ])("%s", (_name, moves, drawnAt, held) => {
    expect(movingHoldsData(moves, drawnAt, 1000, REST, REDRAW)).toBe(held);
  });
});
