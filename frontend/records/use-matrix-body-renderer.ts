// Which renderer draws the matrix body and on which canvas element. Points want WebGL2 (its module is
// fetched on the first points draw); a failed module, a lost context or a draw that cannot run turns
// the matrix to Canvas 2D for the rest of its life. Each kind of drawing has its own canvas element,
// since an element that gave one kind of context cannot give the other.
import { useEffect, useState } from "react";
import { lazyModule, useLazyModule } from "../shared/lazy-module";

export const scatterWebglModule = lazyModule(() => import("./detail-matrix-scatter-webgl"));

/** `points-pending` draws with Canvas 2D on its own element while the WebGL2 module loads. */
export type BodyCanvasKind = "heatmap" | "points-webgl" | "points-pending" | "points-canvas2d";

export function bodyCanvasKind(points: boolean, renderer: "webgl2" | "canvas2d", moduleLoaded: boolean): BodyCanvasKind {
  if (!points) return "heatmap";
  if (renderer === "canvas2d") return "points-canvas2d";
  return moduleLoaded ? "points-webgl" : "points-pending";
}

export function useMatrixBodyRenderer(points: boolean) {
  const [renderer, setRenderer] = useState<"webgl2" | "canvas2d">("webgl2");
  const webgl = useLazyModule(scatterWebglModule);
  useEffect(() => {
    if (!points || renderer !== "webgl2" || webgl) return;
    let live = true;
    scatterWebglModule.load().catch(() => {
      if (live) setRenderer("canvas2d");
    });
    return () => {
      live = false;
    };
  }, [points, renderer, webgl]);
  const kind = bodyCanvasKind(points, renderer, webgl !== undefined);
  return {
    kind,
    drawWebgl: kind === "points-webgl" ? webgl?.drawScatterBodyWebgl : undefined,
    fallBack: () => setRenderer("canvas2d"),
  };
}
