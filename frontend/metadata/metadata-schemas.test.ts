import { expect, it } from "vitest";
import { validateBackendResponse } from "../shared/validation";
import { MetadataFindDevicesFromLogsResultSchema, MetadataImportTagSheetResultSchema, MetadataResponseSchema } from "./metadata-schemas";

const unreadable = {
  code: "source_parse_failed",
  issue_scope: "persisted_metadata",
  severity: "error",
  field_path: "/stations/0/deployments/0/start_time",
  source_path: "/stations/0/deployments/0/_source/start_time",
  source_value: "soon",
  derived_canonical_value: null,
  message: "start_time source value could not be parsed: soon",
};

const stored = {
  schema_version: 1,
  animals: [],
  stations: [{ name: "N", deployments: [{ start_time: null, end_time: null, positions: [], device_attachments: [], _source: { start_time: "soon" } }] }],
  devices: [],
  updated_at: null,
};

it("admits the null a source text that cannot be read gives, in every answer that carries source issues", () => {
  const response = { metadata: stored, source_issues: [unreadable] };
  expect(validateBackendResponse("metadata_get", MetadataResponseSchema, response).source_issues[0].derived_canonical_value).toBeNull();
  const imported = { ...response, import: { sheet_name: "T", row_count: 1, device_count: 1, created_device_count: 0, transmitter_id_count: 1, added_transmitter_id_count: 0 } };
  expect(MetadataImportTagSheetResultSchema.safeParse(imported).success).toBe(true);
  const summary = Object.fromEntries(
    ["known_receiver_count", "receiver_device_create_count", "receiver_device_update_count", "receiver_device_unchanged_count", "anonymous_device_create_count", "below_threshold_transmitter_count", "represented_transmitter_count", "conflict_count"].map((k) => [k, 0]),
  );
  const conflict = { code: "duplicate_receiver_serial", message: "m", serial_number: "1", transmitter_id: null };
  const found = { ...response, preview: { minimum_external_detection_count: 2, summary, receiver_devices: [], anonymous_transmitters: [], below_threshold_transmitters: [], represented_transmitters: [], evidence: [], conflicts: [conflict] } };
  expect(MetadataFindDevicesFromLogsResultSchema.safeParse(found).success).toBe(true);
});

it("refuses unknown keys and another schema version with the answer-check message", () => {
  expect(() => validateBackendResponse("metadata_set", MetadataResponseSchema, { metadata: { ...stored, extra: 1 }, source_issues: [] })).toThrow(/^Invalid metadata_set response: metadata/);
  expect(() => validateBackendResponse("metadata_get", MetadataResponseSchema, { metadata: { ...stored, schema_version: 2 }, source_issues: [] })).toThrow(
    /^Invalid metadata_get response: metadata\.schema_version/,
  );
});
