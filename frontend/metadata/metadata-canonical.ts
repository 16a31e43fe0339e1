// The canonical form of a metadata value, for tests of sameness and of change: its JSON text with
// every object's keys sorted and absent (undefined) fields left out, null values kept, recursively.
// Two documents that differ only in key order or in keys left out compare equal.

import type { DeviceMetadata } from "./metadata-document";
import { trimWhiteSpace } from "./metadata-text-forms";

const keyOrder = new Intl.Collator(undefined);
// A document has few shapes of objects, so each key list is sorted once.
const sortedKeyLists = new Map<string, string[]>();

function sortedKeys(keys: string[]): string[] {
  const signature = keys.join("\u0000");
  let sorted = sortedKeyLists.get(signature);
  if (sorted === undefined) {
    sorted = [...keys].sort((a, b) => keyOrder.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0));
    if (sortedKeyLists.size < 1024) sortedKeyLists.set(signature, sorted);
  }
  return sorted;
}

// JSON.stringify writes keys in insertion order and leaves out undefined fields by itself.
function withSortedKeys(_key: string, value: unknown): unknown {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const record = value as Record<string, unknown>;
  const sorted: Record<string, unknown> = {};
  for (const key of sortedKeys(Object.keys(record))) sorted[key] = record[key];
  return sorted;
}

export function canonicalMetadataForm(value: unknown): string {
  return JSON.stringify(value, withSortedKeys) ?? "null";
}

/**
 * What makes two devices the same device: serial number, model and notes as stored, and the distinct
 * non-blank transmitter IDs, trimmed and sorted by character code.
 */
export function deviceFingerprint(device: DeviceMetadata): string {
  const ids = [...new Set(device.transmitter_ids.map((entry) => trimWhiteSpace(entry.transmitter_id)).filter((id) => id !== ""))];
  ids.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return canonicalMetadataForm({ serial_number: device.serial_number, model: device.model, notes: device.notes, transmitter_ids: ids });
}
