// The forms in which the page accepts the Files commands' answers and progress messages. Keys the
// page does not know are dropped; a listed key of the wrong type, or a value outside its list, fails.
import * as z from "zod/mini";
import { ProjectStatusSchema, RecoveryReasonSchema } from "../shared/project-api";

const text = z.string();
const nullableText = z.nullable(z.string());
const nullableNumber = z.nullable(z.number());
const texts = z.array(text);

export const FILES_OUTCOME_KINDS = [
  "list", "listed", "scanned", "partial_scan", "blocked", "staged", "no_op", "applied", "stale_files_state",
  "confirmation_required", "records_build_failed", "repair_failed",
] as const;

export const FILES_OUTCOME_CODES = [
  "no_project_open", "invalid_project_relative_path", "unknown_accepted_file", "empty_path_set",
  "non_toggleable_accepted_file", "partial_scan", "duplicate_project_file_target", "records_recovery_required",
  "repair_scan_unavailable", "stale_project_request", "stale_files_review_id", "stale_cleanup_confirmation",
  "stale_file_observation", "stale_missing_cleanup", "stale_problem_identity", "missing_cleanup_confirmation_required",
  "included_file_scan_unknown", "included_file_scan_problem", "unsupported_included_file",
  "out_of_scope_included_file", "apply_cleanup_pending", "scan_cleanup_pending", "scan_outcome_unconfirmed",
  "membership_outcome_unconfirmed", "all_included_files_failed", "records_queries_busy", "project_sync_apply_failed",
] as const;

export const FileDiagnosticSchema = z.object({
  severity: z.enum(["error", "warning", "info"]),
  stage: z.enum(["resolution", "read", "inspection", "load"]),
  code: text,
  identity: text,
  message: text,
});

export const INSPECTION_TEXT_FACTS = [
  "source_filename", "receiver_model", "receiver_serial", "offload_receiver_serial", "firmware_version",
  "source_uuid", "local_timezone", "init_device_time", "offload_device_time", "offload_external_time",
  "offload_memory_remaining_percent", "offload_battery_remaining_percent",
] as const;
export const INSPECTION_COUNT_FACTS = ["source_size_bytes", "offload_ppm_count", "offload_hr_count"] as const;

const ProducerSchema = z.object({
  record_type: nullableText,
  format_version: nullableText,
  fathom_connect: nullableText,
  vdatapi: nullableText,
});

// The log's header records, as the log wrote them: a map of record types to maps of field names to
// text. Checked in place rather than rebuilt field by field: a 1,000-file view carries some 60,000 of
// these fields, and the schema's copy of each was most of the time spent checking an answer.
const everyOwnValue = (value: unknown, check: (member: unknown) => boolean): boolean => {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  for (const key in value) {
    if (Object.hasOwn(value, key) && !check((value as Record<string, unknown>)[key])) return false;
  }
  return true;
};
const isTextMap = (value: unknown) => everyOwnValue(value, (member) => typeof member === "string");
const isRecordsMap = (value: unknown): value is Record<string, Record<string, string>> => everyOwnValue(value, isTextMap);
const FathomRecordsSchema = z.custom<Record<string, Record<string, string>>>(
  isRecordsMap,
  "Invalid input: expected record types, each a map of field names to text",
);

const InspectionSchema = z.object({
  ...Object.fromEntries(INSPECTION_TEXT_FACTS.map((key) => [key, nullableText])),
  ...Object.fromEntries(INSPECTION_COUNT_FACTS.map((key) => [key, nullableNumber])),
  fathom_csv: z.object({
    producer: z.nullable(ProducerSchema),
    records: FathomRecordsSchema,
  }),
} as Record<string, z.ZodMiniType>);

const inclusion = z.enum(["included", "excluded", "not_applicable"]);

export const FilesReviewRowSchema = z.object({
  path: text,
  effective_inclusion: inclusion,
  accepted_inclusion: inclusion,
  queued_inclusion: z.enum(["included", "excluded", "none"]),
  scan_evidence_state: z.enum(["successful", "problem", "missing", "unknown", "unsupported", "out_of_scope"]),
  dataset_action: z.enum(["none", "pending_add", "pending_remove", "pending_refresh", "pending_retry", "blocked"]),
  records_build_status: z.enum(["loaded", "load_failed", "unavailable", "not_attempted"]),
  record_count: nullableNumber,
  primary_status: z.nullable(
    z.enum(["unsupported", "out_of_scope", "missing", "scan_problem", "load_failed", "unavailable", "scan_required"]),
  ),
  filesystem_evidence: z.nullable(z.record(text, z.unknown())),
  inspection: z.nullable(InspectionSchema),
  diagnostics: z.array(FileDiagnosticSchema),
  metadata_highlights: z.array(z.object({ field: text, previous: z.unknown(), current: z.unknown() })),
  toggle: z.object({
    can_set_included_true: z.boolean(),
    can_set_included_false: z.boolean(),
    disabled_reasons: texts,
  }),
});

export const FilesReviewSchema = z.object({
  files_review_id: text,
  rows: z.array(FilesReviewRowSchema),
  pending_summary: z.object({
    dataset_actions: z.record(text, z.number()),
    project_control_effect: z.enum(["none", "baseline_update", "repair_receipt_replace"]),
    records_effect: z.enum(["none", "rebuild", "records_only_rebuild", "repair_rebuild"]),
    cleanup_path_count: z.number(),
    blocked: z.boolean(),
    block_codes: texts,
  }),
  cleanup_paths: texts,
  toggle_policy: z.object({
    bulk_set_included_true_paths: texts,
    bulk_set_included_false_paths: texts,
    bulk_set_included_true_enabled: z.boolean(),
    bulk_set_included_false_enabled: z.boolean(),
    disabled_reasons: texts,
  }),
  apply_affordance: z.object({
    primary_action: z.enum(["none", "apply_changes", "rebuild_dataset"]),
    enabled: z.boolean(),
    requires_cleanup_confirmation: z.boolean(),
    blocked: z.boolean(),
    disabled_reasons: texts,
  }),
  scan_state: z.enum(["available", "running", "blocked_repair_without_dataset_receipt"]),
  repair_context: z.object({
    repair_mode: z.boolean(),
    dataset_receipt_usable: z.boolean(),
    dataset_queries_enabled: z.boolean(),
    records_db_recovery_reason: z.nullable(RecoveryReasonSchema),
  }),
});

export const FilesCommandOutcomeSchema = z.object({
  kind: z.enum(FILES_OUTCOME_KINDS),
  code: z.optional(z.enum(FILES_OUTCOME_CODES)),
  message: z.optional(text),
  warning: z.optional(nullableText),
  status: z.optional(ProjectStatusSchema),
  projection: z.optional(FilesReviewSchema),
  scan_summary: z.optional(
    z.nullable(
      z.object({
        accepted_valid_new_files: z.number(),
        inspection_failures: z.number(),
        updated_file_details: z.number(),
        removed_missing_excluded_files: z.number(),
      }),
    ),
  ),
  changed_paths: z.optional(texts),
  pruned_paths: z.optional(texts),
  cleanup_paths: z.optional(texts),
  cleanup_confirmation_id: z.optional(text),
  diagnostics: z.optional(z.array(FileDiagnosticSchema)),
  attempted_files: z.optional(
    z.array(
      z.object({
        path: text,
        status: z.enum(["load_failed", "unavailable"]),
        record_count: z.number(),
        diagnostics: z.array(FileDiagnosticSchema),
      }),
    ),
  ),
});

const progressFields = {
  unit: z.enum(["none", "paths", "files", "records"]),
  processed: z.number(),
  total: z.number(),
  records_ingested: z.number(),
  files_completed: z.number(),
  files_total: z.number(),
  active_files: z.number(),
  current_path: nullableText,
  message: z.optional(nullableText),
};

export const FilesRescanProgressSchema = z.object({
  operation: z.literal("files_rescan"),
  phase: z.enum(["discovering_files", "inspecting_files", "publishing_scan_cache", "complete"]),
  ...progressFields,
});

export const SYNC_PHASES = [
  "validating_review", "checking_files", "preparing_dataset", "ingesting_records", "finalizing_records",
  "building_aggregates", "publishing_dataset", "opening_dataset", "complete", "verifying_sources", "writing_dataset",
] as const;

export const ProjectSyncApplyProgressSchema = z.object({
  operation: z.literal("project_sync_apply"),
  phase: z.enum(SYNC_PHASES),
  ...progressFields,
});

export type FileDiagnostic = z.infer<typeof FileDiagnosticSchema>;
export type FilesReviewRow = z.infer<typeof FilesReviewRowSchema>;
export type FilesReview = z.infer<typeof FilesReviewSchema>;
export type FilesCommandOutcome = z.infer<typeof FilesCommandOutcomeSchema>;
export type FilesRescanProgress = z.infer<typeof FilesRescanProgressSchema>;
export type ProjectSyncApplyProgress = z.infer<typeof ProjectSyncApplyProgressSchema>;
export type DatasetAction = FilesReviewRow["dataset_action"];
export type PrimaryStatus = FilesReviewRow["primary_status"];
