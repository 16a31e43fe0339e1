// Answers of the Files commands as the back end writes them, for the suites of this folder.
import type { FileRow } from "./file-rows";
import { projectionRowToFileRow } from "./file-rows";
import type { FilesCommandOutcome, FilesReview, FilesReviewRow } from "./files-schemas";

type RowInput = Partial<Omit<FilesReviewRow, "inspection">> & {
  inspection?: Record<string, unknown> | null;
  records?: Record<string, Record<string, string>>;
};

const NULL_FACTS = {
  source_filename: null, source_size_bytes: null, receiver_model: null, receiver_serial: null,
  offload_receiver_serial: null, firmware_version: null, source_uuid: null, local_timezone: null,
  init_device_time: null, offload_device_time: null, offload_external_time: null, offload_ppm_count: null,
  offload_hr_count: null, offload_memory_remaining_percent: null, offload_battery_remaining_percent: null,
};

export function reviewRow({ records, inspection, ...input }: RowInput = {}): FilesReviewRow {
  const facts = inspection === null ? null : { ...NULL_FACTS, ...inspection, fathom_csv: { producer: null, records: records ?? {} } };
  return {
    path: "a.csv",
    effective_inclusion: "excluded",
    accepted_inclusion: "excluded",
    queued_inclusion: "none",
    scan_evidence_state: "successful",
    dataset_action: "none",
    records_build_status: "not_attempted",
    record_count: null,
    primary_status: null,
    filesystem_evidence: { size_bytes: 2048, mtime_unix_seconds: 1_700_000_000, mtime_nanos: 5 },
    inspection: facts as FilesReviewRow["inspection"],
    diagnostics: [],
    metadata_highlights: [],
    toggle: { can_set_included_true: true, can_set_included_false: false, disabled_reasons: [] },
    ...input,
  };
}

export const fileRow = (input: RowInput = {}): FileRow => projectionRowToFileRow("review-1", reviewRow(input));

export function review(rows: FilesReviewRow[] = [reviewRow()], overrides: Partial<FilesReview> = {}): FilesReview {
  return {
    files_review_id: "review-1",
    rows,
    pending_summary: {
      dataset_actions: { pending_add: 0 },
      project_control_effect: "none",
      records_effect: "none",
      cleanup_path_count: 0,
      blocked: false,
      block_codes: [],
    },
    cleanup_paths: [],
    toggle_policy: {
      bulk_set_included_true_paths: [],
      bulk_set_included_false_paths: [],
      bulk_set_included_true_enabled: false,
      bulk_set_included_false_enabled: false,
      disabled_reasons: [],
    },
    apply_affordance: {
      primary_action: "apply_changes",
      enabled: true,
      requires_cleanup_confirmation: false,
      blocked: false,
      disabled_reasons: [],
    },
    scan_state: "available",
    repair_context: {
      repair_mode: false,
      dataset_receipt_usable: true,
      dataset_queries_enabled: true,
      records_db_recovery_reason: null,
    },
    ...overrides,
  };
}

export const outcome = (kind: FilesCommandOutcome["kind"], extra: Partial<FilesCommandOutcome> = {}): FilesCommandOutcome => ({
  kind,
  ...extra,
});
