// The heat map's picture: drawn exactly once per answer on a canvas of its own, a little wider than the
// plot, and shown on the page's canvas by one image copy. While the brush moves the range, the copy is
// moved and scaled to the new time domain instead of drawing every cell again; the exact drawing comes
// back with the next answer or when the domain rests, the answer still awaited or not.

import { timedPhase } from "../shared/page-phases";

export interface TimeSpan {
  startMicros: number;
  endMicros: number;
}

/** x on the plot for `shown` of a point drawn at x for `drawn`: scale · x + offset (CSS pixels). */
export interface PictureTransform {
  scale: number;
  offset: number;
}

/** Both spans laid over the same plot width. Identity when either span is empty or not finite. */
export function pictureTransform(drawn: TimeSpan, shown: TimeSpan, plotWidth: number): PictureTransform {
  const drawnSpan = drawn.endMicros - drawn.startMicros;
  const shownSpan = shown.endMicros - shown.startMicros;
  if (!(drawnSpan > 0) || !(shownSpan > 0) || !Number.isFinite(drawnSpan) || !Number.isFinite(shownSpan)) {
    return { scale: 1, offset: 0 };
  }
  return { scale: drawnSpan / shownSpan, offset: ((drawn.startMicros - shown.startMicros) / shownSpan) * plotWidth };
}

/** Widest picture in device pixels: the padding shrinks before a picture grows past it. */
export const MAX_PICTURE_WIDTH_PX = 8192;

/**
 * The picture's margin beyond each end of the plot, in whole device pixels (so the exact copy lands on
 * whole pixels): a fraction of the plot width each way (half by default), which a pan or zoom of the
 * preview reveals, within the widest picture.
 */
export function picturePaddingPx(plotWidth: number, dpr: number, maxWidthPx = MAX_PICTURE_WIDTH_PX, fraction = 0.5): number {
  const plotPx = Math.ceil(plotWidth * dpr);
  return Math.max(0, Math.min(Math.floor(plotPx * fraction), Math.floor((maxWidthPx - plotPx) / 2)));
}

/**
 * Where the picture goes on the target canvas, in device pixels: its left edge and its width. The
 * picture's pixel p stands for the plot's CSS x = p / dpr - padding / dpr of the span it was drawn for.
 */
export function pictureDestination(
  transform: PictureTransform,
  pictureWidthPx: number,
  paddingPx: number,
  dpr: number,
): { x: number; width: number } {
  return { x: transform.offset * dpr - transform.scale * paddingPx, width: transform.scale * pictureWidthPx };
}

/** What a picture is held in: a canvas drawn on the page, or the bitmap of one drawn elsewhere. */
export type PictureImage = HTMLCanvasElement | ImageBitmap;

export interface HeatmapPicture {
  canvas: PictureImage;
  /** The time domain the plot had when the picture was drawn. */
  drawnFor: TimeSpan;
  paddingPx: number;
  dpr: number;
  /** What the picture shows besides the domain; a change in any entry means drawing it again. */
  inputs: readonly unknown[];
}

export const sameSpan = (a: TimeSpan | null, b: TimeSpan) => a !== null && a.startMicros === b.startMicros && a.endMicros === b.endMicros;

/** When the shown domain moved last and the time of the move before that (-Infinity for none). */
export interface PictureMoves {
  last: number;
  before: number;
}

/**
 * Whether new data waits for the domain to rest instead of being drawn now: the domain is moving
 * (it moved twice within `restMs`, the latest less than `restMs` ago: a drag or a wheel, not a lone
 * jump such as a toolbar step) and the picture was drawn less than `redrawMs` ago.
 */
export const movingHoldsData = (moves: PictureMoves, drawnAt: number, now: number, restMs: number, redrawMs: number) =>
  now - moves.last < restMs && moves.last - moves.before < restMs && now - drawnAt < redrawMs;

/**
 * Whether data still awaited keeps the moved picture: only while the domain moves. Once it has rested
 * on `shown`, the data held meanwhile is drawn anew for it, since a moved copy lands edges up to a
 * pixel away from where a drawing for that domain puts them, for as long as the newer data takes.
 */
export const awaitedDataHoldsPicture = (awaited: boolean, rested: TimeSpan | null, shown: TimeSpan) =>
  awaited && !sameSpan(rested, shown);

/** Whether two input lists hold the same values, the entry at `except` aside. */
export const sameInputs = (a: readonly unknown[], b: readonly unknown[], except = -1) =>
  a.length === b.length && a.every((value, i) => i === except || Object.is(value, b[i]));

/**
 * Shows the picture on the target canvas for the time domain `shown`: the target is sized for the plot
 * (`cssWidth` by `cssHeight`) and the picture copied onto it moved and scaled, without smoothing: cells
 * stretched by a zoom stay sharp-edged blocks, and the copy for the domain it was drawn for lands on whole
 * pixels, so it is the exact drawing.
 */
export function showPicture(target: HTMLCanvasElement, picture: HeatmapPicture, shown: TimeSpan, cssWidth: number, cssHeight: number) {
  const context = target.getContext("2d");
  if (!context) return;
  const width = Math.max(1, Math.ceil(cssWidth * picture.dpr));
  const height = Math.max(1, Math.ceil(cssHeight * picture.dpr));
  if (target.width !== width) target.width = width;
  if (target.height !== height) target.height = height;
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.globalAlpha = 1;
  context.clearRect(0, 0, width, height);
  const transform = pictureTransform(picture.drawnFor, shown, cssWidth);
  const destination = pictureDestination(transform, picture.canvas.width, picture.paddingPx, picture.dpr);
  context.imageSmoothingEnabled = false;
  if (picture.canvas.width > 0 && picture.canvas.height > 0) {
    timedPhase("copy picture", () => context.drawImage(picture.canvas, 0, 0, picture.canvas.width, picture.canvas.height, destination.x, 0, destination.width, picture.canvas.height));
  }
}

const isCanvas = (image: PictureImage): image is HTMLCanvasElement => "getContext" in image;

/** Frees a picture's bitmap once nothing shows it (a canvas is kept for reuse). */
export function releasePicture(picture: HeatmapPicture | null, keep: PictureImage | null = null) {
  if (picture && picture.canvas !== keep && !isCanvas(picture.canvas)) picture.canvas.close();
}

/**
 * Draws the picture anew for the domain `drawnFor` with `draw`, which draws the body on the canvas it
 * is given, `widthCss` wide, with times placed by `xOf` (the plot's x plus the padding). The picture's
 * canvas is reused when there is one.
 */
export function drawPicture(
  previous: HeatmapPicture | null,
  plot: { drawnFor: TimeSpan; plotWidth: number; dpr: number; inputs: readonly unknown[]; paddingFraction?: number },
  xOf: (timeMicros: number) => number,
  draw: (canvas: HTMLCanvasElement, widthCss: number, xOf: (timeMicros: number) => number) => void,
  createCanvas: () => HTMLCanvasElement = () => document.createElement("canvas"),
): HeatmapPicture {
  // A bitmap drawn elsewhere cannot be drawn on: its successor gets a canvas.
  const canvas = previous && isCanvas(previous.canvas) ? previous.canvas : createCanvas();
  const paddingPx = picturePaddingPx(plot.plotWidth, plot.dpr, MAX_PICTURE_WIDTH_PX, plot.paddingFraction);
  const paddingCss = paddingPx / plot.dpr;
  draw(canvas, plot.plotWidth + 2 * paddingCss, (time) => xOf(time) + paddingCss);
  return { canvas, drawnFor: plot.drawnFor, paddingPx, dpr: plot.dpr, inputs: plot.inputs };
}
