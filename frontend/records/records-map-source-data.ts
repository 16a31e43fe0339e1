// The data of the map's GeoJSON sources as the renderer's workers take it. The renderer hands a
// collection of objects to its worker by walking and cloning every object on the page's thread (for
// 10,000 links and their arrows, the longest task the map had). When the workers parse JSON text
// (`records-map-worker-json`), each feature is written as text while it is built, in the build's idle
// slices, and the collection goes over as one string.

/** A feature of a source; any JSON-shaped object. */
export type SourceFeature = object;

export interface FeatureCollector {
  add: (feature: SourceFeature) => void;
  /** The feature collection: its JSON text in a String object when the workers parse text, else the objects. */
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
  const parts: string[] = [];
  return {
    add: (feature) => parts.push(JSON.stringify(feature)),
    // A String object, not a string: the renderer takes a plain string for the address of the data.
    collection: () => new String(`{"type":"FeatureCollection","features":[${parts.join(",")}]}`),
  };
}

/** A whole collection of features, built at once (the stations, the empty sources). */
export function featureCollection(features: readonly SourceFeature[], asText: boolean): object {
  const collector = featureCollector(asText);
  for (const feature of features) collector.add(feature);
  return collector.collection();
}
