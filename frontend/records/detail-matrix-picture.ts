// The heat map's body as a picture (see heatmap-picture and use-canvas-picture): what the picture shows,
// how it is drawn, and when cells held for an awaited answer may stand in as a moved copy.
import type { BodyDrawInput, Canvas2dDrawStats } from "./detail-matrix-rendering";
import { drawMatrixBodyCanvas } from "./detail-matrix-rendering";
import type { TimeSpan } from "./heatmap-picture";
import { awaitedDataHoldsPicture } from "./heatmap-picture";
import type { PresentInput } from "./use-canvas-picture";
import { timedPhase } from "../shared/page-phases";

export interface HeatmapPictureInput {
  /** The body as drawn on the page's canvas (`canvas` set): the cells of the usable answer. */
  body: BodyDrawInput & { canvas: HTMLCanvasElement };
  /** The domain that rested last (the picture hook's `rested`). */
  rested: TimeSpan | null;
  dpr: number;
  theme: string;
  binWidthMicros: number;
  tickUnit: string | null;
  /** A newer cells answer is awaited. */
  cellsAwaited: boolean;
  onStats: (stats: Canvas2dDrawStats) => void;
}

/**
 * The heat map's picture for the domain of `body`: moved to a new domain while only the domain changed
 * and it has not rested yet, drawn exactly otherwise. While an answer is awaited the moved picture stands
 * in for the cells it will replace as long as the domain moves; once it rests, the usable cells held
 * meanwhile are drawn anew, as the answer's own drawing would draw them where they are the same. Only on
 * the same grid: the bin width and the tick unit are inputs of the picture, so cells of another width (a
 * new width has no usable cells until its answer) or gaps at another tick step are never shown, moved or
 * stretched; the bands are drawn instead.
 */
export function heatmapPicture(input: HeatmapPictureInput): PresentInput {
  const { body } = input;
  const shown = { startMicros: body.domainStartMicros, endMicros: body.domainEndMicros };
  return {
    target: body.canvas,
    rested: input.rested,
    shown,
    plotWidth: body.plotWidth,
    height: body.canvasHeight,
    dpr: input.dpr,
    inputs: [
      body.cellsByRow, body.canvas, body.virtualRows, body.displayRows, body.canvasTop, body.canvasHeight, body.plotWidth,
      body.detectionOpacity, body.bands, body.focusedBandId, input.theme, input.dpr, input.binWidthMicros, input.tickUnit,
    ],
    dataInput: 0,
    pending: awaitedDataHoldsPicture(input.cellsAwaited, input.rested, shown),
    xOf: body.xOf,
    draw: (target, width, at) => {
      const stats = timedPhase("draw matrix body", () =>
        drawMatrixBodyCanvas({ ...body, canvas: target, colorSource: body.canvas, plotWidth: width, xOf: at }),
      );
      if (stats) input.onStats(stats);
    },
  };
}
