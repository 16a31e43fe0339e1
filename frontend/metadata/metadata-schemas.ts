// The forms in which the Metadata tab accepts the metadata commands' answers. Every object is strict:
// a key the page does not know fails the answer, so a document the tab would rewrite without that key
// is never taken as the draft.
import * as z from "zod/mini";
import type { ExpandedMetadataFile } from "./metadata-document";

const text = z.string();
const nullableText = z.nullable(text);
const nullableNumber = z.nullable(z.number());
const count = z.int().check(z.nonnegative());
const sourceText = z.optional(nullableText);

const DeviceAttachmentSchema = z.strictObject({
  device_serial: text,
  start_time: nullableText,
  end_time: nullableText,
  height: nullableNumber,
  _source: z.optional(z.strictObject({ start_time: sourceText, end_time: sourceText, height: sourceText })),
});

const HostPositionIntervalSchema = z.strictObject({
  start_time: nullableText,
  end_time: nullableText,
  latitude: nullableNumber,
  longitude: nullableNumber,
  depth: nullableNumber,
  _source: z.optional(
    z.strictObject({
      start_time: sourceText,
      end_time: sourceText,
      latitude: sourceText,
      longitude: sourceText,
      depth: sourceText,
    }),
  ),
});

const deploymentSource = z.optional(z.strictObject({ start_time: sourceText, end_time: sourceText }));

const StationDeploymentSchema = z.strictObject({
  start_time: nullableText,
  end_time: nullableText,
  device_attachments: z.array(DeviceAttachmentSchema),
  positions: z.array(HostPositionIntervalSchema),
  _source: deploymentSource,
});

const AnimalDeploymentSchema = z.strictObject({
  start_time: nullableText,
  end_time: nullableText,
  device_attachments: z.array(DeviceAttachmentSchema),
  _source: deploymentSource,
});

export const ExpandedMetadataFileSchema: z.ZodMiniType<ExpandedMetadataFile> = z.strictObject({
  schema_version: z.literal(1),
  animals: z.array(z.strictObject({ name: text, deployments: z.array(AnimalDeploymentSchema) })),
  stations: z.array(z.strictObject({ name: text, deployments: z.array(StationDeploymentSchema) })),
  devices: z.array(
    z.strictObject({
      serial_number: text,
      model: nullableText,
      notes: nullableText,
      transmitter_ids: z.array(z.strictObject({ transmitter_id: text })),
    }),
  ),
  updated_at: nullableText,
});

const canonicalValue = z.union([text, z.number(), z.boolean()]);

// The back end answers a source text it cannot read with `derived_canonical_value` null; the page
// admits that, or one unreadable entered text would make every save and every read fail.
export const MetadataSourceIssueSchema = z.strictObject({
  code: z.enum(["source_parse_failed", "source_canonical_mismatch"]),
  issue_scope: z.enum(["persisted_metadata", "command_payload"]),
  severity: z.enum(["error", "warning"]),
  field_path: text,
  source_path: text,
  source_value: text,
  derived_canonical_value: z.nullable(canonicalValue),
  message: text,
  persisted_canonical_value: z.optional(canonicalValue),
  submitted_canonical_value: z.optional(canonicalValue),
});

// `revision` names the stored file the answer's document was read from or written as; the back end
// gives it when the page asks (`with_revision`), and a save sent with it is refused when the stored
// file has changed since.
const responseFields = {
  metadata: ExpandedMetadataFileSchema,
  revision: z.optional(text),
  source_issues: z.array(MetadataSourceIssueSchema),
};

export const MetadataResponseSchema = z.strictObject(responseFields);

// A save asked to spare the page the document it sent answers, when it wrote that document, only
// the time it stamped on it (`updated_at`) in place of `metadata`.
export const MetadataSavedStampSchema = z.strictObject({
  revision: z.optional(text),
  source_issues: z.array(MetadataSourceIssueSchema),
  updated_at: nullableText,
});

export const MetadataImportTagSheetResultSchema = z.strictObject({
  ...responseFields,
  import: z.strictObject({
    sheet_name: text,
    row_count: count,
    device_count: count,
    created_device_count: count,
    transmitter_id_count: count,
    added_transmitter_id_count: count,
  }),
});

const action = z.enum(["create", "update", "merge", "already_represented", "below_threshold", "conflict"]);
const minedTransmitter = z.strictObject({
  transmitter_id: text,
  external_detection_count: count,
  distinct_receiving_receiver_count: count,
  action,
});

export const DeviceLogMiningPreviewSchema = z.strictObject({
  minimum_external_detection_count: z.int().check(z.positive()),
  summary: z.strictObject({
    known_receiver_count: count,
    receiver_device_create_count: count,
    receiver_device_update_count: count,
    receiver_device_unchanged_count: count,
    anonymous_device_create_count: count,
    below_threshold_transmitter_count: count,
    represented_transmitter_count: count,
    conflict_count: z.number(),
  }),
  receiver_devices: z.array(
    z.strictObject({ serial_number: text, transmitter_ids: z.array(text), receiver_transmission_count: count, action }),
  ),
  anonymous_transmitters: z.array(minedTransmitter),
  below_threshold_transmitters: z.array(minedTransmitter),
  represented_transmitters: z.array(
    z.strictObject({
      transmitter_id: text,
      serial_number: text,
      external_detection_count: count,
      distinct_receiving_receiver_count: count,
    }),
  ),
  evidence: z.array(
    z.strictObject({
      transmitter_id: text,
      external_detection_count: count,
      receiver_transmission_count: count,
      distinct_receiving_receiver_count: count,
      receiver_serials: z.array(text),
      represented_serial_numbers: z.array(text),
    }),
  ),
  // The back end writes a conflict's missing serial or transmitter id as null.
  conflicts: z.array(
    z.strictObject({
      code: text,
      message: text,
      serial_number: z.optional(nullableText),
      transmitter_id: z.optional(nullableText),
    }),
  ),
});

export const MetadataFindDevicesFromLogsResultSchema = z.strictObject({
  ...responseFields,
  preview: DeviceLogMiningPreviewSchema,
});

export type MetadataSourceIssue = z.infer<typeof MetadataSourceIssueSchema>;
export type MetadataResponse = z.infer<typeof MetadataResponseSchema>;
export type MetadataSavedStamp = z.infer<typeof MetadataSavedStampSchema>;
export type MetadataImportTagSheetResult = z.infer<typeof MetadataImportTagSheetResultSchema>;
export type DeviceLogMiningPreview = z.infer<typeof DeviceLogMiningPreviewSchema>;
export type DeviceLogMiningConflict = DeviceLogMiningPreview["conflicts"][number];
export type MetadataFindDevicesFromLogsResult = z.infer<typeof MetadataFindDevicesFromLogsResultSchema>;
