// A canvas drawn through a picture (see heatmap-picture): drawn exactly when its inputs change or the
// time domain has rested, else the last picture moved and scaled to the new domain.
import { useCallback, useEffect, useRef, useState } from "react";
import type { HeatmapPicture, PictureMoves, TimeSpan } from "./heatmap-picture";
import { drawPicture, movingHoldsData, sameInputs, sameSpan, showPicture } from "./heatmap-picture";

/** A moved picture is drawn exactly once the domain stayed put this long (past the preview's 120 ms). */
export const PICTURE_REST_MS = 160;
/**
 * While the domain moves, new data (answers come about as often as previews) is drawn at most this
 * often; the moved picture stands in between, and the rest draws the newest data. A lone jump of the
 * domain (a toolbar step) is no movement: the answer for it is drawn as it arrives.
 */
export const PICTURE_MOVING_REDRAW_MS = 400;

export interface PresentInput {
  target: HTMLCanvasElement;
  shown: TimeSpan;
  plotWidth: number;
  height: number;
  dpr: number;
  inputs: readonly unknown[];
  /** The hook's `rested`: the domain that rested last. */
  rested: TimeSpan | null;
  /**
   * Where the data stands among the inputs: a change of it alone keeps the moved picture while it is
   * `pending` (not drawable yet) or while the domain moves and the picture was drawn moments ago.
   */
  dataInput?: number;
  pending?: boolean;
  paddingFraction?: number;
  draw: (canvas: HTMLCanvasElement, widthCss: number, xOf: (timeMicros: number) => number) => void;
  xOf: (timeMicros: number) => number;
}

export function useCanvasPicture() {
  const picture = useRef<HeatmapPicture | null>(null);
  // The domain once it stayed unchanged for a moment: the picture is then drawn exactly again.
  const [rested, setRested] = useState<TimeSpan | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const moves = useRef<PictureMoves>({ last: -Infinity, before: -Infinity });
  const shownLast = useRef<TimeSpan | null>(null);
  const drawnAt = useRef(-Infinity);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const present = useCallback((input: PresentInput) => {
    const last = picture.current;
    const now = performance.now();
    const moving = movingHoldsData(moves.current, drawnAt.current, now, PICTURE_REST_MS, PICTURE_MOVING_REDRAW_MS);
    const waiting =
      input.dataInput !== undefined && (input.pending || moving) && last !== null && sameInputs(last.inputs, input.inputs, input.dataInput);
    const unchanged = last !== null && (waiting || sameInputs(last.inputs, input.inputs));
    const restLater = () => {
      const shown = input.shown;
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setRested({ ...shown }), PICTURE_REST_MS);
    };
    if (unchanged && sameSpan(last.drawnFor, input.shown)) {
      // New data held back while the domain moved is drawn once it rests.
      if (waiting && !sameInputs(last.inputs, input.inputs)) restLater();
      return;
    }
    if (!unchanged || (sameSpan(input.rested, input.shown) && !waiting)) {
      picture.current = drawPicture(
        last,
        { drawnFor: input.shown, plotWidth: input.plotWidth, dpr: input.dpr, inputs: input.inputs, paddingFraction: input.paddingFraction },
        input.xOf,
        input.draw,
      );
      drawnAt.current = now;
    } else {
      // A move is a new domain; the same moved picture shown again (another render) is none.
      if (!sameSpan(shownLast.current, input.shown)) moves.current = { last: now, before: moves.current.last };
      restLater();
    }
    shownLast.current = { ...input.shown };
    showPicture(input.target, picture.current!, input.shown, input.plotWidth, input.height);
  }, []);
  return { present, rested };
}
