// A canvas drawn through a picture (see heatmap-picture): drawn exactly when its inputs change or the
// time domain has rested, else the last picture moved and scaled to the new domain. A picture may be
// drawn elsewhere (a worker): the last one, moved, then stands in until the new one comes.
import { useCallback, useEffect, useRef, useState } from "react";
import type { HeatmapPicture, PictureMoves, TimeSpan } from "./heatmap-picture";
import { drawPicture, movingHoldsData, picturePaddingPx, releasePicture, sameInputs, sameSpan, showPicture } from "./heatmap-picture";

/** A moved picture is drawn exactly once the domain stayed put this long (past the preview's 120 ms). */
export const PICTURE_REST_MS = 160;
/**
 * While the domain moves, new data (answers come about as often as previews) is drawn on the page at
 * most this often; the moved picture stands in between, and the rest draws the newest data. A lone jump
 * of the domain (a toolbar step) is no movement: the answer for it is drawn as it arrives. Data drawn
 * elsewhere (`drawElsewhere`) is asked as it arrives, moving or not.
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
  /**
   * Draws the picture away from the page's thread: the bitmap of the body `widthCss` wide, null in the
   * promise when it came to nothing, or null at once when it cannot (`draw` then draws it). Used when
   * the data alone changed or the domain rested, so the last picture, moved, stands in meanwhile.
   */
  drawElsewhere?: (widthCss: number, xOf: (timeMicros: number) => number) => Promise<ImageBitmap | null> | null;
  /** The new inputs must be drawn at once even when only the data changed (e.g. there is nothing to draw). */
  drawAtOnce?: boolean;
  /** Called when a picture of these inputs has been put on the target. */
  onShown?: (inputs: readonly unknown[]) => void;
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
  // The drawing asked elsewhere and not come yet, and the newest input (shown when it comes).
  const asked = useRef<{ inputs: readonly unknown[]; drawnFor: TimeSpan } | null>(null);
  const latest = useRef<PresentInput | null>(null);
  useEffect(() => () => {
    releasePicture(picture.current);
    picture.current = null;
    asked.current = null;
  }, []);
  const present = useCallback((input: PresentInput) => {
    latest.current = input;
    const last = picture.current;
    const now = performance.now();
    const moving = movingHoldsData(moves.current, drawnAt.current, now, PICTURE_REST_MS, PICTURE_MOVING_REDRAW_MS);
    // New data drawn elsewhere is asked at once even while the domain moves: the drawing holds up no
    // frame, and one drawing at a time is its cadence.
    const waiting =
      input.dataInput !== undefined && (input.pending || (moving && input.drawElsewhere === undefined)) && last !== null &&
      sameInputs(last.inputs, input.inputs, input.dataInput);
    const unchanged = last !== null && (waiting || sameInputs(last.inputs, input.inputs));
    const restLater = () => {
      const shown = input.shown;
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setRested({ ...shown }), PICTURE_REST_MS);
    };
    // A move is a new domain; the same moved picture shown again (another render) is none.
    const noteMove = () => {
      if (!sameSpan(shownLast.current, input.shown)) moves.current = { last: now, before: moves.current.last };
    };
    const show = () => {
      shownLast.current = { ...input.shown };
      showPicture(input.target, picture.current!, input.shown, input.plotWidth, input.height);
    };
    if (unchanged && sameSpan(last.drawnFor, input.shown)) {
      // New data held back while the domain moved is drawn once it rests.
      if (waiting && !sameInputs(last.inputs, input.inputs)) restLater();
      return;
    }
    if (!unchanged || (sameSpan(input.rested, input.shown) && !waiting)) {
      // Drawn elsewhere when only the data or the domain changed: the last picture stands in, moved.
      const elsewhere = input.drawElsewhere !== undefined && !input.drawAtOnce && last !== null &&
        sameInputs(last.inputs, input.inputs, input.dataInput);
      const pending = asked.current;
      if (elsewhere && pending && sameInputs(pending.inputs, input.inputs) &&
        (sameSpan(pending.drawnFor, input.shown) || !sameSpan(input.rested, input.shown))) {
        // That drawing is on its way; a domain that moved on meanwhile is drawn once it rests.
        if (!sameSpan(pending.drawnFor, input.shown)) {
          noteMove();
          restLater();
        }
        show();
        return;
      }
      const paddingPx = picturePaddingPx(input.plotWidth, input.dpr, undefined, input.paddingFraction);
      const paddingCss = paddingPx / input.dpr;
      const drawing = elsewhere ? input.drawElsewhere!(input.plotWidth + 2 * paddingCss, (time) => input.xOf(time) + paddingCss) : null;
      if (drawing) {
        const request = { inputs: input.inputs, drawnFor: { ...input.shown } };
        asked.current = request;
        drawnAt.current = now;
        void drawing.then((bitmap) => {
          if (asked.current !== request) {
            bitmap?.close();
            return;
          }
          asked.current = null;
          const current = latest.current;
          if (bitmap) {
            releasePicture(picture.current);
            picture.current = { canvas: bitmap, drawnFor: request.drawnFor, paddingPx, dpr: input.dpr, inputs: request.inputs };
            if (current) showPicture(current.target, picture.current, current.shown, current.plotWidth, current.height);
            input.onShown?.(request.inputs);
          }
          // The newest input may ask for more (or, when the drawing came to nothing, be drawn here).
          if (current) present(current);
        });
        show();
        return;
      }
      asked.current = null;
      const previous = picture.current;
      picture.current = drawPicture(
        last,
        { drawnFor: input.shown, plotWidth: input.plotWidth, dpr: input.dpr, inputs: input.inputs, paddingFraction: input.paddingFraction },
        input.xOf,
        input.draw,
      );
      releasePicture(previous, picture.current.canvas);
      drawnAt.current = now;
      show();
      input.onShown?.(input.inputs);
      return;
    }
    noteMove();
    restLater();
    show();
  }, []);
  return { present, rested };
}
