// Answer shapes of the records query commands and the argument objects the views send. Objects made
// with `z.object` drop fields they do not list; the records map's are strict and further checked for
// the consistency of its two overlays.
import * as z from "zod/mini";
import { METRICS, PERSPECTIVES } from "./records-view-store";
import type { Metric, Perspective } from "./records-view-store";

const num = z.number();
const bool = z.boolean();
const text = z.string();
const numberMap = z.record(z.string(), z.number());

const perspective = z.enum(PERSPECTIVES);
const metric = z.enum(METRICS);

export const DatasetTimeExtentSchema = z.object({
  loaded: bool,
  min_micros: z.nullable(num),
  max_micros: z.nullable(num),
});

export const DensityHistogramSchema = z.object({
  loaded: bool,
  range_start_micros: num,
  range_end_micros: num,
  bucket_width_micros: num,
  buckets: z.array(z.object({ start_micros: num, count: num })),
});

export const DetWindowSchema = z.object({
  loaded: bool,
  cursor_micros: num,
  window_start_micros: num,
  window_end_micros: num,
  total_in_window: num,
  capped: bool,
  rows: z.array(z.record(z.string(), z.union([text, num, bool, z.null()]))),
});

const EventRowSchema = z.object({
  event_type: text,
  time_micros: num,
  serial: text,
  detail: z.optional(z.nullable(text)),
  source: text,
});

export const EventMarkersSchema = z.object({
  loaded: bool,
  range_start_micros: num,
  range_end_micros: num,
  capped: bool,
  row_cap: num,
  rows: z.array(EventRowSchema),
});

export const ReceiverDiagnosticsSchema = z.object({
  loaded: bool,
  range_start_micros: num,
  range_end_micros: num,
  serials: z.array(text),
  selected_serial: z.nullable(text),
  record_types: z.array(text),
  quantities: z.array(
    z.object({ key: text, label: text, min_value: z.optional(z.nullable(num)), max_value: z.optional(z.nullable(num)) }),
  ),
  row_count: num,
  row_cap: num,
  rows_sampled: bool,
  rows: z.array(z.object({ time_micros: num, record_type: text, values: numberMap })),
  aggregate_rows: z.array(
    z.object({ time_micros: num, record_type: text, min_values: numberMap, max_values: numberMap }),
  ),
});

export const DetailMatrixSchema = z.object({
  loaded: bool,
  range_start_micros: num,
  range_end_micros: num,
  bucket_width_micros: num,
  bucket_origin_micros: num,
  perspective,
  metric,
  row_count: num,
  rows_truncated: bool,
  cell_count: num,
  cells_truncated: bool,
  rows: z.array(text),
  cells: z.array(
    z.object({ row_index: num, start_micros: num, value: num, detection_count: num, distinct_count: num }),
  ),
});

export const DetailMatrixRowsSchema = z.object({
  loaded: bool,
  perspective,
  row_count: num,
  rows_truncated: bool,
  rows: z.array(text),
});

const RankedRowSchema = z.object({ id: text, count: num, receiver_builtin: bool });

export const RankedSummarySchema = z.object({
  loaded: bool,
  mode: z.enum(["transmitter_id", "receiver_serial", "events"]),
  rows: z.array(RankedRowSchema),
  row_count: num,
  total_count: num,
});

export const BinDetailSchema = z.object({
  loaded: bool,
  perspective,
  row_id: text,
  start_micros: num,
  end_micros: num,
  detection_count: num,
  detection_rate_per_hour: num,
  distinct_opposite_count: num,
  top_entities: z.array(RankedRowSchema),
  events_truncated: bool,
  events: z.array(EventRowSchema),
});

const MAP_LIST_CAP = 10_000;

const SynctagSummarySchema = z.strictObject({ link_count: num, max_rate_per_hour: num });
const AnimalSummarySchema = z.strictObject({ receiver_count: num, total_rate_per_hour: num, max_rate_per_hour: num });

type MapOverlays = {
  synctag_links: unknown[];
  animal_receivers: unknown[];
  synctag_summary: z.infer<typeof SynctagSummarySchema>;
  animal_summary: z.infer<typeof AnimalSummarySchema>;
  synctag_links_truncated: boolean;
  animal_receivers_truncated: boolean;
};

const zeroed = (summary: Record<string, number>) => Object.values(summary).every((v) => v === 0);

/** The overlay rules of a map answer: each broken rule as its message and path. */
export function recordsMapOverlayIssues(map: MapOverlays): { message: string; path: string[] }[] {
  const issues: { message: string; path: string[] }[] = [];
  const add = (message: string, ...path: string[]) => issues.push({ message, path });
  const links = map.synctag_links.length;
  const receivers = map.animal_receivers.length;
  if (links > 0 && receivers > 0) {
    add("records_map responses must populate at most one active overlay", "animal_receivers");
  } else if (links === 0 && receivers === 0) {
    if (!zeroed(map.synctag_summary)) add("records_map empty synctag summaries must be zeroed", "synctag_summary");
    if (!zeroed(map.animal_summary)) add("records_map empty animal summaries must be zeroed", "animal_summary");
    return issues;
  }
  if (links > 0) {
    if (!zeroed(map.animal_summary)) add("records_map inactive animal summaries must be zeroed", "animal_summary");
    const count = map.synctag_summary.link_count;
    if (count < links) add("records_map synctag summary cannot be below returned links", "synctag_summary", "link_count");
    if (count > links && !map.synctag_links_truncated) {
      add(
        "records_map synctag truncation flag must be true when summary exceeds returned links",
        "synctag_links_truncated",
      );
    }
  }
  if (receivers > 0) {
    if (!zeroed(map.synctag_summary)) add("records_map inactive synctag summaries must be zeroed", "synctag_summary");
    const count = map.animal_summary.receiver_count;
    if (count < receivers) {
      add("records_map animal summary cannot be below returned receivers", "animal_summary", "receiver_count");
    }
    if (count > receivers && !map.animal_receivers_truncated) {
      add(
        "records_map animal truncation flag must be true when summary exceeds returned receivers",
        "animal_receivers_truncated",
      );
    }
  }
  return issues;
}

const MapStationSchema = z.strictObject({ name: text, latitude: num, longitude: num });
const MapLinkSchema = z.strictObject({
  id: text,
  source_station: text,
  target_station: text,
  distance_meters: num,
  count: num,
  rate_per_hour: num,
});
const MapReceiverSchema = z.strictObject({ station_name: text, count: num, rate_per_hour: num });

/** The map answer's fields with its three lists' items as given. */
function recordsMapShape<S extends z.ZodMiniType, L extends z.ZodMiniType, R extends z.ZodMiniType>(
  station: S,
  link: L,
  receiver: R,
) {
  return z
    .strictObject({
      loaded: bool,
      range_start_micros: num,
      range_end_micros: num,
      neighbor_distance_meters: z.number().check(z.gte(0), z.lte(100_000)),
      viewport_bounds: z.nullable(
        z.strictObject({ min_latitude: num, min_longitude: num, max_latitude: num, max_longitude: num }),
      ),
      stations: z.array(station),
      synctag_links: z.array(link).check(z.maxLength(MAP_LIST_CAP)),
      animal_receivers: z.array(receiver).check(z.maxLength(MAP_LIST_CAP)),
      synctag_summary: SynctagSummarySchema,
      animal_summary: AnimalSummarySchema,
      synctag_links_truncated: bool,
      animal_receivers_truncated: bool,
      total_rows: num,
      mapped_rows: num,
      aggregation_source: text,
      hour_rollup_fallback_reason: z.nullable(text),
    })
    .check(
      z.superRefine((map, ctx) => {
        for (const issue of recordsMapOverlayIssues(map)) {
          ctx.issues.push({ code: "custom", message: issue.message, path: issue.path, input: map });
        }
      }),
    );
}

export const RecordsMapSchema = recordsMapShape(MapStationSchema, MapLinkSchema, MapReceiverSchema);
/** The map answer with its stations, links and receivers left unchecked (see `records-map-answer`). */
export const RecordsMapHeadSchema = recordsMapShape(z.unknown(), z.unknown(), z.unknown());

export type DatasetTimeExtent = z.infer<typeof DatasetTimeExtentSchema>;
export type DensityHistogram = z.infer<typeof DensityHistogramSchema>;
export type DetWindow = z.infer<typeof DetWindowSchema>;
export type EventMarkers = z.infer<typeof EventMarkersSchema>;
export type EventRow = z.infer<typeof EventRowSchema>;
export type ReceiverDiagnostics = z.infer<typeof ReceiverDiagnosticsSchema>;
export type DetailMatrix = z.infer<typeof DetailMatrixSchema>;
export type DetailMatrixRows = z.infer<typeof DetailMatrixRowsSchema>;
export type RankedRow = z.infer<typeof RankedRowSchema>;
export type RankedSummary = z.infer<typeof RankedSummarySchema>;
export type BinDetail = z.infer<typeof BinDetailSchema>;
export type RecordsMap = z.infer<typeof RecordsMapSchema>;

// ---- Arguments, as the back end reads them ----

/** "all_detected", or the ids the user picked. */
export type TransmitterScope = "all_detected" | { criteria: { specific_ids: string[] } };

interface DetectionFilterArgs {
  transmitter_scope?: TransmitterScope;
  include_received_detections?: boolean;
  include_self_transmissions?: boolean;
}

export interface RangeArgs {
  range_start_micros: number;
  range_end_micros: number;
}

export interface DensityHistogramArgs extends RangeArgs, DetectionFilterArgs {
  bucket_width_micros: number;
  bucket_origin_micros?: number;
}

export interface DetWindowArgs extends DetectionFilterArgs {
  cursor_micros: number;
  window_micros: number;
  exact_count?: boolean;
  include_metadata?: boolean;
}

export type EventMarkersArgs = RangeArgs;

export interface ReceiverDiagnosticsArgs extends RangeArgs {
  serial?: string | null;
  include_aggregate?: boolean;
}

export interface DetailMatrixArgs extends RangeArgs, DetectionFilterArgs {
  bucket_width_micros: number;
  bucket_origin_micros: number;
  perspective: Perspective;
  metric: Metric;
  include_cells?: boolean;
  include_rows?: boolean;
}

export interface DetailMatrixRowsArgs {
  perspective: Perspective;
  transmitter_scope?: TransmitterScope;
}

export type RankMode = "transmitter_id" | "receiver_serial";

export interface RankedSummaryArgs extends RangeArgs, DetectionFilterArgs {
  mode: RankMode | "events";
  limit?: number;
  offset?: number;
}

export interface BinDetailArgs extends DetectionFilterArgs {
  perspective: Perspective;
  row_id: string;
  start_micros: number;
  end_micros: number;
}

export interface RecordsMapArgs extends RangeArgs {
  mode: "synctag_performance" | "animal_detections";
  neighbor_distance_meters?: number;
  transmitter_scope: TransmitterScope;
}
