// The records map drawn by MapLibre GL, loaded on demand. Its worker comes from the embedded assets,
// its style asks for nothing, station labels are page elements: no request leaves the app's origin.
import { Map as MapLibreMap, Marker, NavigationControl, importScriptInWorkers, prewarm, setWorkerUrl } from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import workerUrl from "maplibre-gl/dist/maplibre-gl-worker.mjs?url";
import workerJsonTextUrl from "./records-map-worker-json.mjs?url";
import { useEffect, useRef, useState } from "react";
import { RECORDS_MAP_STYLE, installMapLayers } from "./records-map-layers";
import type { RecordsMapMode, RecordsMapModel } from "./records-map-model";
import { MAP_TOOLTIP_PLACEMENT, tooltipStyle } from "./detail-matrix-geometry";
import { applyRecordsMapModel, createMapOverlayState, declutterLabels, mapHoverAt, sameMapHover } from "./records-map-apply";
import type { MapHover } from "./records-map-apply";
import { MapHoverTooltip } from "./records-map-tooltip";
import { useInspectModifier } from "./use-inspect-modifier";

setWorkerUrl(workerUrl);

let prewarmed = false;
// Whether the workers parse sources given as JSON text: true once they have imported the step that
// does; until then, or when the import fails, sources go over as objects.
let jsonText = false;
/** Starts the map renderer's worker pool ahead of the first map, and teaches its workers JSON text. */
export function prewarmRecordsMapLibre(): void {
  if (prewarmed || typeof window === "undefined") return;
  prewarmed = true;
  prewarm();
  importScriptInWorkers(workerJsonTextUrl).then(
    () => (jsonText = true),
    () => (jsonText = false),
  );
}

interface PointerAt {
  x: number;
  y: number;
}

export function RecordsMapLibreCanvas({ mode, model }: { mode: RecordsMapMode; model: RecordsMapModel }) {
  const containerRef = useRef<HTMLDivElement | null>(null);
  const mapRef = useRef<MapLibreMap | null>(null);
  const overlayRef = useRef(createMapOverlayState());
  const pointerRef = useRef<PointerAt | null>(null);
  const frameRef = useRef<number | null>(null);
  const [ready, setReady] = useState(false);
  const [mapError, setMapError] = useState<string | null>(null);
  const [hover, setHover] = useState<MapHover | null>(null);
  const inspecting = useInspectModifier();
  const inspectingRef = useRef(inspecting);
  inspectingRef.current = inspecting;
  const modeRef = useRef(mode);
  modeRef.current = mode;

  const recomputeHover = useRef(() => {});
  const declutterRef = useRef(() => {});
  recomputeHover.current = () => {
    const map = mapRef.current;
    const pointer = pointerRef.current;
    if (!map || !ready || !inspectingRef.current || !pointer) return;
    const container = containerRef.current;
    const size = { width: container?.clientWidth ?? 0, height: container?.clientHeight ?? 0 };
    const next = mapHoverAt(map, pointer, modeRef.current, size, overlayRef.current.linksShown);
    setHover((shown) => (sameMapHover(shown, next) ? shown : next));
  };

  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    prewarmRecordsMapLibre();
    const overlay = overlayRef.current;
    const map = new MapLibreMap({
      container,
      style: RECORDS_MAP_STYLE,
      center: [-63, 45],
      zoom: 5,
      attributionControl: false,
      // Arrows overlap by design and are never placed against one another: they show at once, and a
      // new overlay costs one frame to draw rather than the frames of a fade.
      fadeDuration: 0,
      scrollZoom: true,
      boxZoom: true,
      dragPan: true,
      keyboard: true,
      doubleClickZoom: true,
      touchZoomRotate: true,
      dragRotate: false,
      touchPitch: false,
      pitchWithRotate: false,
    });
    map.keyboard.disableRotation();
    map.touchZoomRotate.disableRotation();
    map.addControl(new NavigationControl({ showCompass: false }), "top-right");
    mapRef.current = map;
    map.on("load", () => {
      installMapLayers(map);
      setReady(true);
    });
    map.on("error", (event: { error?: { message?: string } }) => {
      const message = event.error?.message?.trim();
      setMapError(message ? message : "Map failed to load");
    });
    const clearHover = () => {
      pointerRef.current = null;
      setHover(null);
    };
    // Labels are placed by the map's own move handlers; they are sorted out once per frame after those.
    let labelFrame: number | null = null;
    const scheduleDeclutter = () => {
      if (labelFrame !== null) return;
      labelFrame = requestAnimationFrame(() => {
        labelFrame = null;
        declutterLabels(overlay);
      });
    };
    declutterRef.current = scheduleDeclutter;
    map.on("move", scheduleDeclutter);
    map.on("dragstart", clearHover);
    map.on("movestart", clearHover);
    map.on("zoomstart", clearHover);

    // A hidden container (zero size) is no change of size: the viewport stays as the user left it.
    let lastSize = { width: container.clientWidth, height: container.clientHeight };
    overlay.size = lastSize;
    let sizeFrame: number | null = null;
    const observer = new ResizeObserver((entries) => {
      const box = entries.at(-1)?.contentRect;
      if (box) overlay.size = { width: Math.round(box.width), height: Math.round(box.height) };
      if (sizeFrame !== null) return;
      sizeFrame = requestAnimationFrame(() => {
        sizeFrame = null;
        const size = { width: container.clientWidth, height: container.clientHeight };
        if (size.width === 0 || size.height === 0) return;
        if (size.width === lastSize.width && size.height === lastSize.height) return;
        lastSize = size;
        setHover(null);
        map.resize();
        overlay.refit?.();
      });
    });
    observer.observe(container);

    const onMove = (event: MouseEvent) => {
      const rect = container.getBoundingClientRect();
      pointerRef.current = { x: event.clientX - rect.left, y: event.clientY - rect.top };
      if (frameRef.current === null) {
        frameRef.current = requestAnimationFrame(() => {
          frameRef.current = null;
          recomputeHover.current();
        });
      }
    };
    container.addEventListener("mousemove", onMove);
    container.addEventListener("mouseleave", clearHover);
    return () => {
      container.removeEventListener("mousemove", onMove);
      container.removeEventListener("mouseleave", clearHover);
      observer.disconnect();
      if (sizeFrame !== null) cancelAnimationFrame(sizeFrame);
      if (labelFrame !== null) cancelAnimationFrame(labelFrame);
      declutterRef.current = () => {};
      if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
      overlay.dispose();
      mapRef.current = null;
      map.remove();
    };
  }, []);

  useEffect(() => {
    const map = mapRef.current;
    if (!map || !ready) return;
    applyRecordsMapModel(map, overlayRef.current, {
      mode,
      model,
      createLabel: (text, lngLat) => {
        const element = document.createElement("div");
        element.className =
          "pointer-events-none rounded-full bg-slate-900/85 px-1.5 py-px text-[11px] font-semibold whitespace-nowrap text-white shadow-sm";
        element.textContent = text;
        return new Marker({ element, anchor: "left", offset: [10, -12] }).setLngLat(lngLat).addTo(map);
      },
      onBuilt: () => recomputeHover.current(),
      jsonText,
    });
    declutterRef.current();
  }, [ready, mode, model]);

  useEffect(() => {
    if (inspecting) recomputeHover.current();
    else setHover(null);
  }, [inspecting]);

  const container = containerRef.current;
  return (
    <div data-testid="records-map-maplibre" className="relative h-full w-full overflow-hidden bg-[#f8fbfa]">
      <div ref={containerRef} aria-label="Receiver map" role="img" className="h-full w-full" />
      {mapError !== null && (
        <div role="alert" className="absolute top-2 left-2 z-10 max-w-sm rounded-md border border-destructive/40 bg-background/95 px-2 py-1 text-xs text-destructive shadow-sm">
          {mapError}
        </div>
      )}
      {hover && inspecting && container && (
        <MapHoverTooltip
          hover={hover}
          style={tooltipStyle(hover.x, hover.y, container.clientWidth, container.clientHeight, MAP_TOOLTIP_PLACEMENT)}
        />
      )}
    </div>
  );
}
