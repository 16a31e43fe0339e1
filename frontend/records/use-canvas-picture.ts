// A canvas drawn through a picture (see heatmap-picture): drawn exactly when its inputs change or the
// time domain has rested, else the last picture moved and scaled to the new domain.
import { useCallback, useEffect, useRef, useState } from "react";
import type { HeatmapPicture, TimeSpan } from "./heatmap-picture";
import { drawPicture, sameInputs, sameSpan, showPicture } from "./heatmap-picture";

/** A moved picture is drawn exactly once the domain stayed put this long (past the preview's 120 ms). */
export const PICTURE_REST_MS = 160;

export interface PresentInput {
  target: HTMLCanvasElement;
  shown: TimeSpan;
  plotWidth: number;
  height: number;
  dpr: number;
  inputs: readonly unknown[];
  /** The hook's `rested`: the domain that rested last. */
  rested: TimeSpan | null;
  /** An input index whose change alone keeps the moved picture (its new value is not drawable yet). */
  pending?: number;
  paddingFraction?: number;
  draw: (canvas: HTMLCanvasElement, widthCss: number, xOf: (timeMicros: number) => number) => void;
  xOf: (timeMicros: number) => number;
}

export function useCanvasPicture() {
  const picture = useRef<HeatmapPicture | null>(null);
  // The domain once it stayed unchanged for a moment: the picture is then drawn exactly again.
  const [rested, setRested] = useState<TimeSpan | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const present = useCallback((input: PresentInput) => {
    const last = picture.current;
    const waiting = input.pending !== undefined && last !== null && sameInputs(last.inputs, input.inputs, input.pending);
    const unchanged = last !== null && (waiting || sameInputs(last.inputs, input.inputs));
    if (unchanged && sameSpan(last.drawnFor, input.shown)) return;
    if (!unchanged || (sameSpan(input.rested, input.shown) && !waiting)) {
      picture.current = drawPicture(
        last,
        { drawnFor: input.shown, plotWidth: input.plotWidth, dpr: input.dpr, inputs: input.inputs, paddingFraction: input.paddingFraction },
        input.xOf,
        input.draw,
      );
    } else {
      const shown = input.shown;
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setRested(shown), PICTURE_REST_MS);
    }
    showPicture(input.target, picture.current!, input.shown, input.plotWidth, input.height);
  }, []);
  return { present, rested };
}
