// The check of a records_map answer. Its up to 10,000 links or receivers and its stations are checked
// by plain loops that accept exactly the items the schema accepts unchanged (the listed fields, each
// own and present, nothing else, each a string or a finite number as listed); the rest of the answer
// goes through the schema with the lists' items unchecked. Anything the loops do not accept is checked
// by the whole schema, so a bad answer fails with the schema's own message.
import { validateBackendResponse } from "../shared/validation";
import type { RecordsMap } from "./records-query-schemas";
import { RecordsMapHeadSchema, RecordsMapSchema } from "./records-query-schemas";

type FieldKind = "text" | "number";
type ItemShape = readonly (readonly [string, FieldKind])[];

const STATION: ItemShape = [
  ["name", "text"],
  ["latitude", "number"],
  ["longitude", "number"],
];
const LINK: ItemShape = [
  ["id", "text"],
  ["source_station", "text"],
  ["target_station", "text"],
  ["distance_meters", "number"],
  ["count", "number"],
  ["rate_per_hour", "number"],
];
const RECEIVER: ItemShape = [
  ["station_name", "text"],
  ["count", "number"],
  ["rate_per_hour", "number"],
];

/** Exactly the shape's fields, each own, present and of its kind, and nothing else. */
export function isPlainItem(item: unknown, shape: ItemShape): boolean {
  if (typeof item !== "object" || item === null || Array.isArray(item)) return false;
  const record = item as Record<string, unknown>;
  let count = 0;
  for (const key in record) {
    if (!Object.hasOwn(record, key)) return false;
    count += 1;
  }
  if (count !== shape.length) return false;
  for (const [field, kind] of shape) {
    if (!Object.hasOwn(record, field)) return false;
    const value = record[field];
    if (kind === "text" ? typeof value !== "string" : typeof value !== "number" || !Number.isFinite(value)) return false;
  }
  return true;
}

const allPlain = (items: readonly unknown[], shape: ItemShape) => items.every((item) => isPlainItem(item, shape));

/** The answer as the schema gives it, or the schema's "Invalid records_map response: …" error. */
export function validateRecordsMap(command: string, answer: unknown): RecordsMap {
  const head = RecordsMapHeadSchema.safeParse(answer);
  if (
    head.success &&
    allPlain(head.data.stations, STATION) &&
    allPlain(head.data.synctag_links, LINK) &&
    allPlain(head.data.animal_receivers, RECEIVER)
  ) {
    return head.data as RecordsMap;
  }
  return validateBackendResponse(command, RecordsMapSchema, answer);
}
