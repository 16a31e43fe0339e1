// The page of the records map floor benchmark: a bare MapLibre map with the records map's own style,
// layers and link features (nothing else of the app), so one repaint of 10,000 links can be timed
// against the same drawing in the app; the lines can be drawn with other caps or widths to see what
// their cost follows.
import { Map as MapLibreMap, setWorkerUrl } from "maplibre-gl";
import { MAP_LAYERS, MAP_SOURCES, RECORDS_MAP_STYLE, installMapLayers } from "../../frontend/records/records-map-layers";
import { fitBox, fitPadding, linkFeatures, stationsByName } from "../../frontend/records/records-map-model";
import type { MapSynctagLink } from "../../frontend/records/records-map-model";

setWorkerUrl("/maplibre-gl-worker.mjs");

interface Answer {
  stations: { name: string; latitude: number; longitude: number }[];
  synctag_links: MapSynctagLink[];
  viewport_bounds: { min_latitude: number; min_longitude: number; max_latitude: number; max_longitude: number };
}

let map: MapLibreMap;
const collection = (features: object[]) => ({ type: "FeatureCollection", features });

const floor = {
  /** A map of `width` x `height` pixels fitted to the answer's stations, its layers installed. */
  async setup(width: number, height: number, answer: Answer) {
    const container = document.getElementById("map")!;
    container.style.width = `${width}px`;
    container.style.height = `${height}px`;
    map = new MapLibreMap({ container, style: RECORDS_MAP_STYLE, center: [-63, 45], zoom: 5, attributionControl: false, fadeDuration: 0 });
    await new Promise((resolve) => map.once("load", resolve));
    installMapLayers(map);
    map.fitBounds(fitBox(answer.viewport_bounds), { padding: fitPadding(width, height), animate: false, maxZoom: 15 });
    const stations = answer.stations.map((s) => ({ type: "Feature", geometry: { type: "Point", coordinates: [s.longitude, s.latitude] }, properties: { station: s.name } }));
    (map.getSource(MAP_SOURCES.stations) as unknown as { setData: (d: object) => void }).setData(collection(stations));
  },
  /** Shows the answer's lines and arrows (each when asked) and waits until the map is idle. */
  async show(answer: Answer, { lines, arrows, layout = {}, paint = {}, short = false }: { lines: boolean; arrows: boolean; layout?: Record<string, unknown>; paint?: Record<string, unknown>; short?: boolean }) {
    for (const [name, value] of Object.entries(layout)) map.setLayoutProperty(MAP_LAYERS.links, name, value);
    for (const [name, value] of Object.entries(paint)) map.setPaintProperty(MAP_LAYERS.links, name, value);
    const byName = stationsByName(answer.stations);
    const built = answer.synctag_links.map((link) => linkFeatures(link, byName)!);
    // Short: each line keeps its start and direction but ends after 1/200 of its length.
    if (short) {
      for (const { line } of built) {
        const [[x0, y0], [x1, y1]] = line.geometry.coordinates;
        line.geometry.coordinates[1] = [x0 + (x1 - x0) / 200, y0 + (y1 - y0) / 200];
      }
    }
    const set = (source: string, features: object[]) => (map.getSource(source) as unknown as { setData: (d: object) => void }).setData(collection(features));
    set(MAP_SOURCES.links, lines ? built.map((b) => b.line) : []);
    set(MAP_SOURCES.arrows, arrows ? built.map((b) => b.arrow) : []);
    await new Promise((resolve) => map.once("idle", resolve));
  },
  /** The vertices MapLibre built for each source's layer, summed over its tiles. */
  vertices() {
    const style = (map as unknown as { style: { tileManagers: Record<string, { getRenderableIds: () => string[]; getTileByID: (id: string) => { buckets: Record<string, { layoutVertexArray?: { length: number }; icon?: { layoutVertexArray: { length: number } } }> } }> } }).style;
    const out: Record<string, number> = {};
    for (const [source, manager] of Object.entries(style.tileManagers)) {
      out[source] = 0;
      for (const id of manager.getRenderableIds()) {
        for (const bucket of Object.values(manager.getTileByID(id).buckets)) out[source] += (bucket.layoutVertexArray ?? bucket.icon?.layoutVertexArray)?.length ?? 0;
      }
    }
    return out;
  },
  /** One repaint of what is shown, alone on a quiet page: the longest task and frame interval around it. */
  async repaint() {
    await new Promise((resolve) => setTimeout(resolve, 500));
    let longest = 0;
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
    });
    observer.observe({ type: "longtask", buffered: false });
    const frames: number[] = [];
    let running = true;
    const tick = () => {
      frames.push(performance.now());
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    await new Promise((resolve) => setTimeout(resolve, 200));
    map.triggerRepaint();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    running = false;
    observer.disconnect();
    const intervals = frames.slice(1).map((t, i) => t - frames[i]);
    return { longest, frame: Math.max(...intervals) };
  },
};
(window as unknown as { floor: typeof floor }).floor = floor;
