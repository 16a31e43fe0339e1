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
