// The records map's style, sources, layers and arrow images. The style holds no base map and asks
// for nothing: no tiles, glyphs or sprites; every image is drawn here at run time.
import type { Map as MapLibreMap, StyleSpecification } from "maplibre-gl";
import { UNIT_RATE_LEGEND } from "./colour-scales";
import { FALLBACK_ARROW_ID, FALLBACK_LINK_COLOR, arrowImageId } from "./records-map-model";

export const MAP_SOURCES = {
  animals: "records-map-animal-receivers",
  links: "records-map-synctag-links",
  arrows: "records-map-synctag-arrows",
  stations: "records-map-stations",
} as const;
export const MAP_LAYERS = {
  animals: "records-map-animal-circles",
  links: "records-map-synctag-lines",
  arrows: "records-map-synctag-arrows",
  stations: "records-map-station-dots",
} as const;

export const RECORDS_MAP_STYLE: StyleSpecification = {
  version: 8,
  sources: {},
  layers: [{ id: "records-map-background", type: "background", paint: { "background-color": "#f8fbfa" } }],
};

const LINK_OPACITY = 0.9;
const ARROW_OPACITY = 1;
/** Paint changes that hide or show the link overlay take effect in the next frame, without a fade. */
const AT_ONCE = { duration: 0, delay: 0 };

export const EMPTY_COLLECTION = { type: "FeatureCollection", features: [] } as const;

/** Adds the four sources, the arrow images and the four layers, each only when missing. */
export function installMapLayers(map: MapLibreMap): void {
  for (const source of Object.values(MAP_SOURCES)) {
    if (!map.getSource(source)) map.addSource(source, { type: "geojson", data: EMPTY_COLLECTION });
  }
  for (const step of UNIT_RATE_LEGEND) addArrowImage(map, arrowImageId(step.id), step.color);
  addArrowImage(map, FALLBACK_ARROW_ID, FALLBACK_LINK_COLOR);
  const add = (layer: Parameters<MapLibreMap["addLayer"]>[0]) => {
    if (!map.getLayer(layer.id)) map.addLayer(layer);
  };
  add({
    id: MAP_LAYERS.animals,
    type: "circle",
    source: MAP_SOURCES.animals,
    paint: {
      "circle-color": "#3b82f6",
      "circle-opacity": 0.24,
      "circle-stroke-color": "#60a5fa",
      "circle-stroke-opacity": 0.82,
      "circle-stroke-width": 2,
      "circle-radius": ["get", "radius"],
    },
  });
  add({
    id: MAP_LAYERS.links,
    type: "line",
    source: MAP_SOURCES.links,
    layout: { "line-cap": "round", "line-join": "round", "line-sort-key": ["get", "sortKey"] },
    paint: {
      "line-color": ["get", "color"],
      "line-opacity": LINK_OPACITY,
      "line-opacity-transition": AT_ONCE,
      "line-width": ["get", "lineWidth"],
      "line-offset": ["get", "lineOffset"],
    },
  });
  add({
    id: MAP_LAYERS.arrows,
    type: "symbol",
    source: MAP_SOURCES.arrows,
    layout: {
      "icon-image": ["get", "icon"],
      "icon-rotate": ["get", "bearing"],
      "icon-rotation-alignment": "map",
      "icon-size": 0.7,
      "icon-offset": [0, 5 / 0.7],
      "icon-allow-overlap": true,
      "icon-ignore-placement": true,
    },
    paint: { "icon-opacity": ARROW_OPACITY, "icon-opacity-transition": AT_ONCE },
  });
  add({
    id: MAP_LAYERS.stations,
    type: "circle",
    source: MAP_SOURCES.stations,
    paint: {
      "circle-color": "#f8fafc",
      "circle-stroke-color": "#111827",
      "circle-stroke-opacity": 0.72,
      "circle-stroke-width": 1.8,
      "circle-radius": 5.5,
    },
  });
}

/**
 * Hides or shows the synctag lines and arrows without touching their sources or visibility (either
 * would make the map's workers lay out their tiles again): at opacity 0 the renderer skips drawing
 * them, and shown again they are drawn exactly as before.
 */
export function setLinkOverlayShown(map: MapLibreMap, shown: boolean): void {
  map.setPaintProperty(MAP_LAYERS.links, "line-opacity", shown ? LINK_OPACITY : 0);
  map.setPaintProperty(MAP_LAYERS.arrows, "icon-opacity", shown ? ARROW_OPACITY : 0);
}

/** An arrowhead pointing right on a 48 x 48 pixel image at pixel ratio 2. */
function addArrowImage(map: MapLibreMap, id: string, color: string): void {
  if (map.hasImage(id)) return;
  const canvas = document.createElement("canvas");
  canvas.width = 48;
  canvas.height = 48;
  // Drawn only to be read back: on a canvas the GPU draws, reading its pixels waits for the GPU
  // process (about 30 ms an image under a software GL).
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return;
  context.scale(2, 2);
  context.shadowColor = "rgb(0 0 0 / 0.38)";
  context.shadowBlur = 1.5;
  context.shadowOffsetY = 0.75;
  context.beginPath();
  context.moveTo(18, 12);
  context.lineTo(7, 5.5);
  context.lineTo(9.5, 12);
  context.lineTo(7, 18.5);
  context.closePath();
  context.fillStyle = color;
  context.fill();
  context.shadowColor = "transparent";
  context.lineWidth = 1;
  context.strokeStyle = "rgb(127 29 29 / 0.54)";
  context.stroke();
  map.addImage(id, context.getImageData(0, 0, 48, 48), { pixelRatio: 2 });
}
