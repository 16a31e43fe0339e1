// Puts a records map model on a MapLibre map: station dots and labels (rebuilt only when the stations
// change), the overlay of the mode (built in idle slices, cancelled by a newer update), the layers'
// visibility and the fit to the stations' box. Also the hover under the pointer.
//
// Without a GPU, every frame the map draws costs the browser the full drawing of every shown link and
// arrow, and the page waits for it; so a source is only given data that changes what it holds, and a
// links overlay appearing on an empty map is kept hidden until both its sources have their tiles and
// then shows whole in one frame (see `handOverLinks`).
import type { GeoJSONSource, LngLatLike, Map as MapLibreMap, Marker } from "maplibre-gl";
import { rateCircleRadius } from "./inspect-pieces";
import { EMPTY_COLLECTION, MAP_LAYERS, MAP_SOURCES, setLinkOverlayShown } from "./records-map-layers";
import type { MapStation, RecordsMapMode, RecordsMapModel } from "./records-map-model";
import {
  MAX_STATION_LABELS, animalFeature, browserIdleScheduler, fitBox, fitPadding, linkFeatures, runInIdleSlices,
  stationKey, stationLabelText, stationsByName, visibleLabels,
} from "./records-map-model";
import { featureCollection, featureCollector } from "./records-map-source-data";

type Overlay = "animals" | "links";

export interface MapOverlayState {
  stationKey: string | null;
  stations: Map<string, MapStation>;
  labels: Map<string, Marker>;
  applied: Record<Overlay, RecordsMapModel | null>;
  /** Which overlays' sources hold features; an empty source is not emptied again. */
  onMap: Record<Overlay, boolean>;
  /** The synctag lines and arrows are drawn (not hidden while their first tiles load, or emptied). */
  linksShown: boolean;
  cancelReveal: (() => void) | null;
  fitKey: string | null;
  /** The map container's size as its resize observer last reported it (reading it would force a layout). */
  size: { width: number; height: number };
  cancelBuild: (() => void) | null;
  refit: (() => void) | null;
  dispose: () => void;
}

export function createMapOverlayState(): MapOverlayState {
  const state: MapOverlayState = {
    stationKey: null,
    stations: new Map(),
    labels: new Map(),
    applied: { animals: null, links: null },
    onMap: { animals: false, links: false },
    linksShown: true,
    cancelReveal: null,
    fitKey: null,
    size: { width: 0, height: 0 },
    cancelBuild: null,
    refit: null,
    dispose: () => {
      state.cancelBuild?.();
      state.cancelBuild = null;
      state.cancelReveal?.();
      for (const label of state.labels.values()) label.remove();
      state.labels.clear();
    },
  };
  return state;
}

export interface ApplyInput {
  mode: RecordsMapMode;
  model: RecordsMapModel;
  createLabel: (text: string, lngLat: LngLatLike) => Marker;
  onBuilt: () => void;
  /** The renderer's workers parse sources given as JSON text (see `records-map-source-data`). */
  jsonText: boolean;
}

type SourceData = Parameters<GeoJSONSource["setData"]>[0];

/** What handing data to the overlay sources needs of the map. */
export type OverlayMap = Pick<MapLibreMap, "getSource" | "isSourceLoaded" | "on" | "off" | "setPaintProperty">;

const setData = (map: OverlayMap, source: string, data: object) =>
  (map.getSource(source) as GeoJSONSource | undefined)?.setData(data as SourceData);

function showLinks(map: OverlayMap, state: MapOverlayState, shown: boolean) {
  if (state.linksShown === shown) return;
  state.linksShown = shown;
  setLinkOverlayShown(map as MapLibreMap, shown);
}

/** Empties the animal circles' source unless it is empty already. */
function emptyAnimals(map: OverlayMap, state: MapOverlayState, data: object = EMPTY_COLLECTION, count = 0) {
  if (count === 0 && !state.onMap.animals) return;
  state.onMap.animals = count > 0;
  setData(map, MAP_SOURCES.animals, data);
}

/**
 * Hands a links build (`count` links) to the line and arrow sources. Links replacing shown links swap
 * in place. Links coming onto a map that shows none stay hidden until both sources have loaded every
 * tile of them, and then show in one frame: each tile's arrival is a frame that draws every link loaded
 * so far. No links: the overlay is hidden at once (until the workers answer, every frame would draw the
 * old links again) and its sources emptied, unless they are empty already.
 */
export function handOverLinks(
  map: OverlayMap,
  state: MapOverlayState,
  lines: object,
  arrows: object,
  count: number,
  onShown: () => void = () => {},
): void {
  state.cancelReveal?.();
  const wasOnMap = state.onMap.links;
  if (count === 0) {
    showLinks(map, state, false);
    if (!wasOnMap) return;
    state.onMap.links = false;
    setData(map, MAP_SOURCES.links, lines);
    setData(map, MAP_SOURCES.arrows, arrows);
    return;
  }
  state.onMap.links = true;
  if (!wasOnMap) showLinks(map, state, false);
  const loads = [setData(map, MAP_SOURCES.links, lines), setData(map, MAP_SOURCES.arrows, arrows)];
  if (state.linksShown) return;
  let waiting = true;
  const show = () => {
    stop();
    showLinks(map, state, true);
    onShown();
  };
  const reveal = () => {
    if (waiting && map.isSourceLoaded(MAP_SOURCES.links) && map.isSourceLoaded(MAP_SOURCES.arrows)) show();
  };
  const stop = () => {
    waiting = false;
    map.off("sourcedata", reveal);
    if (state.cancelReveal === stop) state.cancelReveal = null;
  };
  state.cancelReveal = stop;
  // The sources' tiles start reloading when the workers have taken the data; a failure shows what there is.
  Promise.all(loads).then(
    () => {
      if (!waiting) return;
      map.on("sourcedata", reveal);
      reveal();
    },
    () => {
      if (waiting) show();
    },
  );
}

function applyStations(map: MapLibreMap, state: MapOverlayState, input: ApplyInput) {
  const key = stationKey(input.model.stations);
  if (key === state.stationKey) return;
  state.stationKey = key;
  state.stations = stationsByName(input.model.stations);
  setData(
    map,
    MAP_SOURCES.stations,
    featureCollection(
      input.model.stations.map((s) => ({
        type: "Feature",
        geometry: { type: "Point", coordinates: [s.longitude, s.latitude] },
        properties: { station: s.name },
      })),
      input.jsonText,
    ),
  );
  for (const label of state.labels.values()) label.remove();
  state.labels.clear();
  const count = input.model.stations.length;
  if (count >= 1 && count <= MAX_STATION_LABELS) {
    for (const s of input.model.stations) {
      state.labels.set(s.name, input.createLabel(stationLabelText(s.name), [s.longitude, s.latitude]));
    }
  }
}

/** Hides the station labels that would cover another shown one; called after every move and rebuild. */
export function declutterLabels(state: MapOverlayState) {
  const elements = [...state.labels.values()].map((label) => label.getElement());
  const shown = visibleLabels(elements.map((element) => element.getBoundingClientRect()));
  elements.forEach((element, index) => {
    element.style.visibility = shown[index] ? "" : "hidden";
  });
}

function fit(map: MapLibreMap, state: MapOverlayState, model: RecordsMapModel, force: boolean) {
  const bounds = model.viewport_bounds;
  if (!bounds) return;
  const { width, height } = state.size;
  // A hidden container has no size to fit into; the fit waits for it to show again.
  if (width === 0 || height === 0) return;
  const key = `${JSON.stringify(bounds)}|${width}x${height}`;
  if (!force && key === state.fitKey) return;
  state.fitKey = key;
  map.fitBounds(fitBox(bounds), { padding: fitPadding(width, height), animate: false, maxZoom: 15 });
}

function buildOverlay(map: MapLibreMap, state: MapOverlayState, input: ApplyInput) {
  const overlay: Overlay = input.mode === "animal_detections" ? "animals" : "links";
  if (state.applied[overlay] === input.model) return;
  state.cancelBuild?.();
  state.cancelBuild = null;
  const { model } = input;
  const stations = state.stations;
  const features = featureCollector(input.jsonText);
  const arrows = featureCollector(input.jsonText);
  let count = 0;
  const finish = () => {
    state.applied[overlay] = model;
    state.cancelBuild = null;
    if (overlay === "animals") emptyAnimals(map, state, features.collection(), count);
    else handOverLinks(map, state, features.collection(), arrows.collection(), count, input.onBuilt);
    input.onBuilt();
  };
  if (overlay === "animals") {
    if (model.animal_receivers.length === 0) return finish();
    state.cancelBuild = runInIdleSlices(
      model.animal_receivers,
      (receiver) => {
        const feature = animalFeature(receiver, stations, rateCircleRadius);
        if (feature) {
          features.add(feature);
          count += 1;
        }
      },
      finish,
      browserIdleScheduler(),
    );
    return;
  }
  if (model.synctag_links.length === 0) return finish();
  state.cancelBuild = runInIdleSlices(
    model.synctag_links,
    (link) => {
      const built = linkFeatures(link, stations);
      if (built) {
        features.add(built.line);
        arrows.add(built.arrow);
        count += 1;
      }
    },
    finish,
    browserIdleScheduler(),
  );
}

export function applyRecordsMapModel(map: MapLibreMap, state: MapOverlayState, input: ApplyInput): void {
  applyStations(map, state, input);
  const animals = input.mode === "animal_detections";
  if (!animals) {
    emptyAnimals(map, state);
    state.applied.animals = null;
  } else {
    handOverLinks(map, state, EMPTY_COLLECTION, EMPTY_COLLECTION, 0);
    state.applied.links = null;
  }
  map.setLayoutProperty(MAP_LAYERS.animals, "visibility", animals ? "visible" : "none");
  map.setLayoutProperty(MAP_LAYERS.links, "visibility", animals ? "none" : "visible");
  map.setLayoutProperty(MAP_LAYERS.arrows, "visibility", animals ? "none" : "visible");
  fit(map, state, input.model, false);
  state.refit = () => fit(map, state, input.model, true);
  buildOverlay(map, state, input);
}

// ---- Hover ----

export type MapHoverData =
  | { kind: "link"; route: string; count: number; ratePerHour: number; distanceMeters: number }
  | { kind: "animal"; station: string; count: number; ratePerHour: number }
  | { kind: "station"; station: string };

export type MapHover = MapHoverData & { x: number; y: number; width: number; height: number };

export function mapHoverAt(
  map: MapLibreMap,
  pointer: { x: number; y: number },
  mode: RecordsMapMode,
  size: { width: number; height: number },
  linksShown = true,
): MapHover | null {
  const modeLayer = mode === "animal_detections" ? MAP_LAYERS.animals : MAP_LAYERS.links;
  // Hidden links (old ones about to go, new ones still loading) have nothing to say under the pointer.
  const layers = modeLayer === MAP_LAYERS.links && !linksShown ? [MAP_LAYERS.stations] : [modeLayer, MAP_LAYERS.stations];
  const features = map.queryRenderedFeatures([pointer.x, pointer.y], { layers });
  const feature = features.find((f) => f.layer.id === modeLayer) ?? features.find((f) => f.layer.id === MAP_LAYERS.stations);
  if (!feature) return null;
  const p = feature.properties as Record<string, unknown>;
  const at = { x: pointer.x, y: pointer.y, ...size };
  if (feature.layer.id === MAP_LAYERS.links) {
    return {
      kind: "link",
      route: `${String(p.sourceStation)} to ${String(p.targetStation)}`,
      count: Number(p.count),
      ratePerHour: Number(p.ratePerHour),
      distanceMeters: Number(p.distanceMeters),
      ...at,
    };
  }
  if (feature.layer.id === MAP_LAYERS.animals) {
    return { kind: "animal", station: String(p.station), count: Number(p.count), ratePerHour: Number(p.ratePerHour), ...at };
  }
  return { kind: "station", station: String(p.station), ...at };
}

/** Same kind and data, same map size, and the pointer moved at most 4 px each way. */
export function sameMapHover(a: MapHover | null, b: MapHover | null): boolean {
  if (a === null || b === null) return a === b;
  const { x: ax, y: ay, ...aRest } = a;
  const { x: bx, y: by, ...bRest } = b;
  return Math.abs(ax - bx) <= 4 && Math.abs(ay - by) <= 4 && JSON.stringify(aRest) === JSON.stringify(bRest);
}
