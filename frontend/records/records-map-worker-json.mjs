// Imported into the map renderer's workers (MapLibre's `importScriptInWorkers`). A GeoJSON source's
// data may then come as its JSON text in a String object: the page hands that over for the price of
// one string copy, where a collection of objects would be walked and cloned object by object on the
// page's thread. The worker parses the text and the renderer's own loading goes on from the objects.

/** Makes the worker's GeoJSON load step take JSON text in a String object; false when it cannot. */
export function acceptJsonText(worker) {
  const actor = worker?.actor;
  const load = actor?.messageHandlers?.LD;
  if (typeof load !== "function" || typeof actor.registerMessageHandler !== "function") return false;
  if (load.acceptsJsonText) return true;
  const loadJsonText = (mapId, params) => {
    if (params?.data instanceof String) params.data = JSON.parse(params.data.valueOf());
    return load.call(actor, mapId, params);
  };
  loadJsonText.acceptsJsonText = true;
  actor.registerMessageHandler("LD", loadJsonText);
  return true;
}

// In a renderer worker: a failed import tells the page to hand over objects instead.
if (typeof self !== "undefined" && self.worker !== undefined && !acceptJsonText(self.worker)) {
  throw new Error("The map worker's GeoJSON loading cannot take JSON text");
}
