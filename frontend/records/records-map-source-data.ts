// The data of the map's GeoJSON sources as the renderer's workers take it. The renderer hands a
// collection of objects to its worker by walking and cloning every object on the page's thread (for
// 10,000 links and their arrows, the longest task the map had). When the workers read feature text
// (`records-map-worker-json`), each feature is written as JSON while it is built, in the build's idle
// slices, a few hundred features are encoded at a time into a UTF-8 chunk, and the chunks go over
// without a copy (their buffers are transferred).

/** A feature of a source; any JSON-shaped object. */
export type SourceFeature = object;

/** The `type` the workers know chunks of feature text by (the same text as in `records-map-worker-json`). */
export const JSON_CHUNKS_TYPE = "records-map-json-chunks";
/** Features written into one chunk. */
export const FEATURES_PER_CHUNK = 500;

export interface FeatureCollector {
  add: (feature: SourceFeature) => void;
  /** The feature collection: chunks of feature text when the workers read them, else the objects. */
  collection: () => object;
}

export function featureCollector(asText: boolean): FeatureCollector {
  if (!asText) {
    const features: SourceFeature[] = [];
    return {
      add: (feature) => features.push(feature),
      collection: () => ({ type: "FeatureCollection", features }),
    };
  }
  const encoder = new TextEncoder();
  const chunks: Uint8Array[] = [];
  let pending: string[] = [];
  const flush = () => {
    if (pending.length === 0) return;
    chunks.push(encoder.encode(pending.join(",")));
    pending = [];
  };
  return {
    add: (feature) => {
      pending.push(JSON.stringify(feature));
      if (pending.length === FEATURES_PER_CHUNK) flush();
    },
    collection: () => {
      flush();
      return { type: JSON_CHUNKS_TYPE, chunks };
    },
  };
}

/** A whole collection of features, built at once (the stations). */
export function featureCollection(features: readonly SourceFeature[], asText: boolean): object {
  const collector = featureCollector(asText);
  for (const feature of features) collector.add(feature);
  return collector.collection();
}
