// The check of a records_map answer. Its up to 10,000 links or receivers and its stations are checked
// by plain loops that accept exactly the items the schema accepts unchanged (the listed fields, each
// own and present, nothing else, each a string or a finite number as listed), a slice of items at a
// time with the page's other work in between; the rest of the answer goes through the schema with the
// lists' items unchecked. Anything the loops do not accept is checked by the whole schema, so a bad
// answer fails with the schema's own message.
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

/** Items checked between two turns of the page's other work. */
export const CHECK_SLICE_ITEMS = 2000;

/** Resolves after the page's queued tasks have had their turn (a message to itself, not a clamped timer). */
function yieldToPage(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

async function allPlain(lists: readonly [readonly unknown[], ItemShape][]): Promise<boolean> {
  let sinceYield = 0;
  for (const [items, shape] of lists) {
    for (const item of items) {
      if (!isPlainItem(item, shape)) return false;
      sinceYield += 1;
      if (sinceYield === CHECK_SLICE_ITEMS) {
        sinceYield = 0;
        await yieldToPage();
      }
    }
  }
  return true;
}

/** The answer as the schema gives it, or the schema's "Invalid records_map response: …" error. */
export async function validateRecordsMap(command: string, answer: unknown): Promise<RecordsMap> {
  const head = RecordsMapHeadSchema.safeParse(answer);
  if (
    head.success &&
    (await allPlain([
      [head.data.stations, STATION],
      [head.data.synctag_links, LINK],
      [head.data.animal_receivers, RECEIVER],
    ]))
  ) {
    return head.data as RecordsMap;
  }
  return validateBackendResponse(command, RecordsMapSchema, answer);
}
