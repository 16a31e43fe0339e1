// A canvas drawn through a picture (see heatmap-picture): drawn exactly when its inputs change or the
// time domain has rested, else the last picture moved and scaled to the new domain.
import { useCallback, useEffect, useRef, useState } from "react";
import type { HeatmapPicture, TimeSpan } from "./heatmap-picture";
import { drawPicture, sameInputs, sameSpan, showPicture } from "./heatmap-picture";

/** A moved picture is drawn exactly once the domain stayed put this long (past the preview's 120 ms). */
export const PICTURE_REST_MS = 160;
/**
 * While the domain moves, new data (answers come about as often as previews) is drawn at most this
 * often; the moved picture stands in between, and the rest draws the newest data.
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
  const times = useRef({ moved: -Infinity, drawn: -Infinity });
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const present = useCallback((input: PresentInput) => {
    const last = picture.current;
    const now = performance.now();
    const moving = now - times.current.moved < PICTURE_REST_MS && now - times.current.drawn < PICTURE_MOVING_REDRAW_MS;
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
      times.current.drawn = now;
    } else {
      times.current.moved = now;
      restLater();
    }
    showPicture(input.target, picture.current!, input.shown, input.plotWidth, input.height);
  }, []);
  return { present, rested };
}
