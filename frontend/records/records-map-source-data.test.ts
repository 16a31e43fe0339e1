import { describe, expect, it } from "vitest";
import { linkFeatures, stationsByName } from "./records-map-model";
import { FEATURES_PER_CHUNK, JSON_CHUNKS_TYPE, featureCollection, featureCollector } from "./records-map-source-data";
// @ts-expect-error The worker step is a plain module of the map renderer's workers, without types.
import * as workerStep from "./records-map-worker-json.mjs";

const { acceptJsonText, parseJsonChunks } = workerStep as {
  acceptJsonText: (worker: unknown) => boolean;
  parseJsonChunks: (data: object) => unknown;
};

const stations = stationsByName([
  { name: 'Quay "North"', latitude: 45.000001, longitude: -63.5 },
  { name: "Île-aux-Morts ✓ \\ </script>", latitude: -0.25, longitude: 179.9 },
]);
const links = [
  { id: "a", source_station: 'Quay "North"', target_station: "Île-aux-Morts ✓ \\ </script>", distance_meters: 1.5e5, count: 3, rate_per_hour: 7.5 },
  { id: "b\n", source_station: "Île-aux-Morts ✓ \\ </script>", target_station: 'Quay "North"', distance_meters: 0, count: 1, rate_per_hour: 0 },
];

describe("source data for the map's workers", () => {
  it("the workers read the chunks of feature text as the collection of objects", () => {
    expect(workerStep.JSON_CHUNKS_TYPE).toBe(JSON_CHUNKS_TYPE);
    // Over two chunks and a part: chunk boundaries fall between whole features.
    const count = FEATURES_PER_CHUNK + 3;
    const objects = featureCollector(false);
    const text = featureCollector(true);
    for (let i = 0; i < count; i += 1) {
      const built = linkFeatures({ ...links[i % 2], id: `${links[i % 2].id}${i}` }, stations)!;
      for (const collector of [objects, text]) {
        collector.add(built.line);
        collector.add(built.arrow);
      }
    }
    const sent = text.collection() as { type: string; chunks: Uint8Array[] };
    expect([sent.type, sent.chunks.length]).toEqual([JSON_CHUNKS_TYPE, 3]);
    expect(sent.chunks.every((chunk) => chunk instanceof Uint8Array)).toBe(true);
    expect(parseJsonChunks(sent)).toEqual(objects.collection());
    expect(parseJsonChunks(featureCollection([], true))).toEqual({ type: "FeatureCollection", features: [] });
    expect(featureCollection([], false)).toEqual({ type: "FeatureCollection", features: [] });
  });

  it("the workers' load step parses chunks of feature text and passes anything else on", () => {
    const seen: unknown[] = [];
    const handlers: Record<string, (mapId: string, params: { data?: unknown }) => unknown> = {
      LD: (_mapId, params) => seen.push(params.data),
    };
    const actor = { messageHandlers: handlers, registerMessageHandler: (type: string, handler: never) => (handlers[type] = handler) };
    const worker = { actor };
    expect(acceptJsonText(worker)).toBe(true);
    expect(acceptJsonText(worker)).toBe(true); // once: a second import wraps nothing again
    const objects = { type: "FeatureCollection", features: [] };
    handlers.LD("map", { data: featureCollection([{ type: "Feature", properties: { id: "x" } }], true) });
    handlers.LD("map", { data: objects });
    handlers.LD("map", {});
    expect(seen).toEqual([{ type: "FeatureCollection", features: [{ type: "Feature", properties: { id: "x" } }] }, objects, undefined]);
    expect(seen[1]).toBe(objects);
    expect(acceptJsonText({ actor: { messageHandlers: {}, registerMessageHandler: () => {} } })).toBe(false);
    expect(acceptJsonText(undefined)).toBe(false);
  });
});
