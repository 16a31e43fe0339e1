// Imported into the map renderer's workers (MapLibre's `importScriptInWorkers`). A GeoJSON source's
// data may then come as the JSON text of its features in UTF-8 chunks (`records-map-source-data`):
// the page hands the chunks over without copying them, where a collection of objects would be walked
// and cloned object by object on the page's thread. The worker joins and parses the text, and the
// renderer's own loading goes on from the objects.

/** The `type` of data given as chunks of feature text; each chunk holds whole features joined by commas. */
export const JSON_CHUNKS_TYPE = "records-map-json-chunks";

/** The feature collection that chunks of feature text spell. */
export function parseJsonChunks(data) {
  const decoder = new TextDecoder();
  const features = data.chunks.map((chunk) => decoder.decode(chunk)).filter((text) => text !== "");
  return JSON.parse(`{"type":"FeatureCollection","features":[${features.join(",")}]}`);
}

/** Makes the worker's GeoJSON load step take chunks of feature text; false when it cannot. */
export function acceptJsonText(worker) {
  const actor = worker?.actor;
  const load = actor?.messageHandlers?.LD;
  if (typeof load !== "function" || typeof actor.registerMessageHandler !== "function") return false;
  if (load.acceptsJsonText) return true;
  const loadJsonText = (mapId, params) => {
    if (params?.data?.type === JSON_CHUNKS_TYPE && Array.isArray(params.data.chunks)) params.data = parseJsonChunks(params.data);
    return load.call(actor, mapId, params);
  };
  loadJsonText.acceptsJsonText = true;
  actor.registerMessageHandler("LD", loadJsonText);
  return true;
}

// In a renderer worker: a failed import tells the page to hand over objects instead.
if (typeof self !== "undefined" && self.worker !== undefined && !acceptJsonText(self.worker)) {
  throw new Error("The map worker's GeoJSON loading cannot take feature text");
}
