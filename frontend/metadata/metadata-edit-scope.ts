// The part of the draft one edit may change. An edit runs on a copy that shares everything outside its
// scope with the draft it came from: the document and the named lists are new shallow copies, the named
// records are private deep copies, and every other record is the draft's own object. So derived data
// cached per record object (validation, visual rows, summaries) stays valid for what the edit did not
// touch. An edit must change nothing outside its scope; without a scope the whole document is copied.
import type { DeviceMetadata, ExpandedMetadataFile } from "./metadata-document";
import type { HostMetadata, HostSheet, MetadataSheetRow } from "./metadata-model";

/** Per list: the indexes of the records the edit may change; a listed key alone lets it add or remove records. */
export interface DraftEditScope {
  stations?: readonly number[];
  animals?: readonly number[];
  devices?: readonly number[];
}

const deepCopy = <T>(value: T): T => (typeof structuredClone === "function" ? structuredClone(value) : (JSON.parse(JSON.stringify(value)) as T));

function copyList<T>(list: T[], indexes: readonly number[]): T[] {
  const copy = list.slice();
  for (const index of indexes) if (index >= 0 && index < copy.length) copy[index] = deepCopy(copy[index]);
  return copy;
}

/** A scope, or how to find it on the document the edit will change (edits of one event compose). */
export type DraftEditScopeInput = DraftEditScope | ((document: ExpandedMetadataFile) => DraftEditScope);

/** A copy of the document an edit in the scope may change freely; the whole document without a scope. */
export function copyForEdit(document: ExpandedMetadataFile, input: DraftEditScopeInput | undefined): ExpandedMetadataFile {
  if (!input) return deepCopy(document);
  const scope = typeof input === "function" ? input(document) : input;
  const copy = { ...document };
  if (scope.stations) copy.stations = copyList(document.stations, scope.stations);
  if (scope.animals) copy.animals = copyList(document.animals, scope.animals);
  if (scope.devices) copy.devices = copyList(document.devices, scope.devices);
  return copy;
}

/**
 * The record of a sheet row, and records added to its list. The blank entry row's index is the list's
 * length when the row was laid out; an earlier edit of the same event may have made the record there.
 */
export function rowScope(row: MetadataSheetRow): DraftEditScope {
  return { [row.sheet]: [row.index] };
}

/** A host sheet's list, for edits that add or remove whole records. */
export const listScope = (sheet: HostSheet | "devices"): DraftEditScope => ({ [sheet]: [] });

/**
 * A device cell: its device, and for the serial every host whose attachments name the device's current
 * serial, since a rename may follow into them.
 */
export function deviceCellScope(document: ExpandedMetadataFile, row: MetadataSheetRow, columnId: string): DraftEditScope {
  const scope = rowScope(row);
  const device: DeviceMetadata | undefined = document.devices[row.index];
  if (columnId !== "device:serial" || !device) return scope;
  const serial = device.serial_number.trim();
  const naming = (hosts: readonly HostMetadata[]) =>
    hosts.flatMap((host, index) => (host.deployments.some((deployment) => deployment.device_attachments.some((a) => a.device_serial === serial)) ? [index] : []));
  return { ...scope, stations: naming(document.stations), animals: naming(document.animals) };
}

/**
 * `next` with every part that is deep-equal to the same part of `previous` (same keys in the same order)
 * taken from `previous`: a saved or re-read document that matches the draft keeps the draft's records,
 * and with them everything kept per record. Neither argument is changed.
 */
export function shareUnchanged<T>(previous: T, next: T): T {
  if (Object.is(previous, next)) return previous;
  if (typeof previous !== "object" || typeof next !== "object" || previous === null || next === null) return next;
  if (Array.isArray(next)) {
    if (!Array.isArray(previous)) return next;
    const shared = next.map((item, index) => (index < previous.length ? shareUnchanged(previous[index], item) : item));
    const same = previous.length === next.length && shared.every((item, index) => item === previous[index]);
    return (same ? previous : shared) as T;
  }
  if (Array.isArray(previous)) return next;
  const before = previous as Record<string, unknown>;
  const keys = Object.keys(next);
  const values = keys.map((key) => (Object.hasOwn(before, key) ? shareUnchanged(before[key], (next as Record<string, unknown>)[key]) : (next as Record<string, unknown>)[key]));
  const previousKeys = Object.keys(before);
  const same = previousKeys.length === keys.length && keys.every((key, index) => previousKeys[index] === key && values[index] === before[key]);
  if (same) return previous;
  return Object.fromEntries(keys.map((key, index) => [key, values[index]])) as T;
}
