import { afterEach, describe, expect, it, vi } from "vitest";
import type { Map as MapLibreMap } from "maplibre-gl";
import type { OverlayMap } from "./records-map-apply";
import { applyRecordsMapModel, createMapOverlayState, handOverLinks, mapHoverAt } from "./records-map-apply";
import { EMPTY_COLLECTION, MAP_LAYERS, MAP_SOURCES } from "./records-map-layers";
import type { RecordsMapModel } from "./records-map-model";
import { EMPTY_RECORDS_MAP_MODEL } from "./records-map-model";

/**
 * A map whose sources take data when `take` is called (the workers' answer) and have their tiles when
 * `load` is called; it records data handed to sources and the link overlay's opacity.
 */
function fakeMap({ refuse = false } = {}) {
  const loaded = new Map<string, boolean>();
  const listeners = new Set<() => void>();
  const waiting: Array<() => void> = [];
  const log: string[] = [];
  const map = {
    getSource: (id: string) => ({
      setData: (data: object) => {
        log.push(`${id} <- ${data === EMPTY_COLLECTION ? "empty" : "features"}`);
        loaded.set(id, false);
        return new Promise<void>((resolve, reject) => waiting.push(() => (refuse ? reject(new Error("refused")) : resolve())));
      },
    }),
    isSourceLoaded: (id: string) => loaded.get(id) ?? true,
    on: (type: string, listener: () => void) => {
      if (type === "sourcedata") listeners.add(listener);
    },
    off: (type: string, listener: () => void) => {
      if (type === "sourcedata") listeners.delete(listener);
    },
    setPaintProperty: (layer: string, property: string, value: number) => log.push(`${layer} ${property} ${value}`),
    setLayoutProperty: () => {},
    fitBounds: () => {},
    queryRenderedFeatures: (_at: unknown, options: { layers: string[] }) => {
      log.push(`query ${options.layers.join(",")}`);
      return [];
    },
  };
  return {
    map: map as unknown as OverlayMap & MapLibreMap,
    log,
    listeners,
    /** The workers take every waiting source's data. */
    take: async () => {
      for (const run of waiting.splice(0)) run();
      await new Promise((resolve) => setTimeout(resolve));
    },
    /** A source has every tile of its data. */
    load: (id: string) => {
      loaded.set(id, true);
      for (const listener of [...listeners]) listener();
    },
  };
}

const HIDE = [`${MAP_LAYERS.links} line-opacity 0`, `${MAP_LAYERS.arrows} icon-opacity 0`];
const SHOW = [`${MAP_LAYERS.links} line-opacity 0.9`, `${MAP_LAYERS.arrows} icon-opacity 1`];
const SET_LINKS = [`${MAP_SOURCES.links} <- features`, `${MAP_SOURCES.arrows} <- features`];
const EMPTY_LINKS = [`${MAP_SOURCES.links} <- empty`, `${MAP_SOURCES.arrows} <- empty`];
const FEATURES = { type: "FeatureCollection", features: [] };

describe("handing links to the map", () => {
  it("links coming onto an empty map stay hidden until both sources have their tiles, then show once", async () => {
    const { map, log, listeners, take, load } = fakeMap();
    const state = createMapOverlayState();
    const shown = vi.fn();
    handOverLinks(map, state, FEATURES, FEATURES, 3, shown);
    expect(log).toEqual([...HIDE, ...SET_LINKS]);
    await take();
    load(MAP_SOURCES.links);
    expect([state.linksShown, shown.mock.calls.length]).toEqual([false, 0]);
    load(MAP_SOURCES.arrows);
    expect(log.slice(4)).toEqual(SHOW);
    expect([state.linksShown, shown.mock.calls.length, listeners.size]).toEqual([true, 1, 0]);
  });

  it("links replacing shown links swap in place; no links hide the overlay at once and empty its sources once", async () => {
    const { map, log, take, load } = fakeMap();
    const state = createMapOverlayState();
    handOverLinks(map, state, FEATURES, FEATURES, 3);
    await take();
    load(MAP_SOURCES.links);
    load(MAP_SOURCES.arrows);
    log.length = 0;
    handOverLinks(map, state, FEATURES, FEATURES, 2);
    expect(log).toEqual(SET_LINKS);
    log.length = 0;
    handOverLinks(map, state, EMPTY_COLLECTION, EMPTY_COLLECTION, 0);
    handOverLinks(map, state, EMPTY_COLLECTION, EMPTY_COLLECTION, 0);
    expect(log).toEqual([...HIDE, ...EMPTY_LINKS]);
    // Links again after the empty answer: hidden until loaded, as on an empty map.
    log.length = 0;
    handOverLinks(map, state, FEATURES, FEATURES, 1);
    expect(log).toEqual(SET_LINKS);
    expect(state.linksShown).toBe(false);
  });

  it("a newer hand-over ends the wait of the older; data the workers refuse shows what there is", async () => {
    const { map, log, listeners, take, load } = fakeMap();
    const state = createMapOverlayState();
    const older = vi.fn();
    const newer = vi.fn();
    handOverLinks(map, state, FEATURES, FEATURES, 3, older);
    await take();
    handOverLinks(map, state, FEATURES, FEATURES, 4, newer);
    expect(listeners.size).toBe(0);
    // The older data's tiles arriving do not show the newer data before it has its own.
    load(MAP_SOURCES.links);
    load(MAP_SOURCES.arrows);
    expect(state.linksShown).toBe(false);
    await take();
    expect(state.linksShown).toBe(true);
    expect([older.mock.calls.length, newer.mock.calls.length]).toEqual([0, 1]);
    expect(log.filter((line) => line.includes("opacity"))).toEqual([...HIDE, ...SHOW]);

    const refused = fakeMap({ refuse: true });
    const refusedState = createMapOverlayState();
    handOverLinks(refused.map, refusedState, FEATURES, FEATURES, 3);
    await refused.take();
    expect(refusedState.linksShown).toBe(true);
  });

  it("hidden links are not hovered; shown ones are", () => {
    const { map, log } = fakeMap();
    const state = createMapOverlayState();
    const at = { x: 1, y: 2 };
    const size = { width: 10, height: 10 };
    mapHoverAt(map, at, "synctag_performance", size, state.linksShown);
    handOverLinks(map, state, FEATURES, FEATURES, 1);
    log.length = 0;
    mapHoverAt(map, at, "synctag_performance", size, state.linksShown);
    expect(log).toEqual([`query ${MAP_LAYERS.stations}`]);
  });
});

describe("the inactive overlay's source", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("is emptied when it holds features, not again with every new model", async () => {
    vi.stubGlobal("requestIdleCallback", (run: (deadline: { didTimeout: boolean; timeRemaining: () => number }) => void) => {
      run({ didTimeout: false, timeRemaining: () => 50 });
      return 1;
    });
    vi.stubGlobal("cancelIdleCallback", () => {});
    const { map, log } = fakeMap();
    const state = createMapOverlayState();
    const stations = [{ name: "A", latitude: 45, longitude: -63 }];
    const model = (receivers: number): RecordsMapModel => ({
      ...EMPTY_RECORDS_MAP_MODEL,
      stations,
      animal_receivers: Array.from({ length: receivers }, () => ({ station_name: "A", count: 2, rate_per_hour: 1 })),
    });
    const apply = (mode: "synctag_performance" | "animal_detections", next: RecordsMapModel) =>
      applyRecordsMapModel(map, state, { mode, model: next, createLabel: () => ({ remove: () => {} }) as never, onBuilt: () => {}, jsonText: false });
    const animalData = () => log.filter((line) => line.startsWith(MAP_SOURCES.animals));
    apply("synctag_performance", model(0));
    expect(animalData()).toEqual([]);
    apply("animal_detections", model(2));
    apply("synctag_performance", model(0));
    apply("synctag_performance", { ...model(0) });
    expect(animalData()).toEqual([`${MAP_SOURCES.animals} <- features`, `${MAP_SOURCES.animals} <- empty`]);
  });
});
