// The rows the File Manager shows, built from a validated Files view.
import type { FileDiagnostic, FilesReview, FilesReviewRow } from "./files-schemas";
import { INSPECTION_COUNT_FACTS, INSPECTION_TEXT_FACTS } from "./files-schemas";

export interface FathomProducer {
  record_type: string | null;
  format_version: string | null;
  fathom_connect: string | null;
  vdatapi: string | null;
}

export type InspectionTextFact = (typeof INSPECTION_TEXT_FACTS)[number];
export type InspectionCountFact = (typeof INSPECTION_COUNT_FACTS)[number];

export type FileInspection = Record<InspectionTextFact, string | null> &
  Record<InspectionCountFact, number | null> & {
    fathom_csv: { producer: FathomProducer | null; records: Record<string, Record<string, string>> };
  };

export interface FileRow {
  files_review_id: string;
  entry: {
    path: string;
    // size_bytes is null when the back end sent no filesystem evidence (a file it could not inspect):
    // its size is unknown, which is not the same as an empty file.
    metadata: { mtime_secs: number; mtime_nanos: number; size_bytes: number | null };
    inspection: FileInspection;
  };
  dataset_binding: { included: boolean; applied: boolean };
  primary_status: FilesReviewRow["primary_status"];
  scan_evidence_state: FilesReviewRow["scan_evidence_state"];
  dataset_action: FilesReviewRow["dataset_action"];
  diagnostics: FileDiagnostic[];
  toggle: FilesReviewRow["toggle"];
  status_detail: string | null;
  metadata_changes: Record<string, { previous: unknown; current: unknown }>;
}

export const PRIMARY_STATUS_TEXTS: Record<NonNullable<FilesReviewRow["primary_status"]>, string> = {
  unsupported:
    "This registered file is not a supported Fathom CSV. Exclude it from the Dataset or replace it with a supported file, then run Scan files.",
  out_of_scope:
    "This registered file is outside the supported project scope. Move it into the project scope or exclude it from the Dataset, then run Scan files.",
  missing:
    "This registered file is no longer present at its project path. Restore it and run Scan files, or exclude it and update the Dataset to remove its records.",
  scan_problem: "Corvantiline could not inspect this file. Repair or replace it, then run Scan files again.",
  load_failed:
    "Corvantiline could not load this file into the Dataset. Repair or replace the file, then retry the Dataset update.",
  unavailable:
    "Corvantiline could not make this file available to the Dataset. Repair the file or path, then retry the Dataset update.",
  scan_required:
    "Run Scan files to refresh this registered file before changing Dataset membership or updating the Dataset.",
};

const numberOr = <T>(value: unknown, fallback: T) => (typeof value === "number" ? value : fallback);

function inspectionOf(raw: Record<string, unknown> | null): FileInspection {
  const facts: Record<string, unknown> = {};
  for (const key of INSPECTION_TEXT_FACTS) facts[key] = typeof raw?.[key] === "string" ? raw[key] : null;
  for (const key of INSPECTION_COUNT_FACTS) facts[key] = typeof raw?.[key] === "number" ? raw[key] : null;
  const fathom = (raw?.fathom_csv ?? null) as { producer?: FathomProducer | null; records?: Record<string, Record<string, string>> } | null;
  facts.fathom_csv = { producer: fathom?.producer ?? null, records: fathom?.records ?? {} };
  return facts as FileInspection;
}

function statusDetail(row: FilesReviewRow): string | null {
  for (const diagnostic of row.diagnostics) {
    const message = diagnostic.message.trim();
    if (message !== "") return message;
  }
  return row.primary_status ? PRIMARY_STATUS_TEXTS[row.primary_status] : null;
}

export function projectionRowToFileRow(reviewId: string, row: FilesReviewRow): FileRow {
  const evidence = row.filesystem_evidence;
  const changes: FileRow["metadata_changes"] = {};
  for (const highlight of row.metadata_highlights) {
    changes[highlight.field] = { previous: highlight.previous, current: highlight.current };
  }
  return {
    files_review_id: reviewId,
    entry: {
      path: row.path,
      metadata: {
        mtime_secs: numberOr(evidence?.mtime_unix_seconds, 0),
        mtime_nanos: numberOr(evidence?.mtime_nanos, 0),
        size_bytes: numberOr(evidence?.size_bytes, null),
      },
      inspection: inspectionOf(row.inspection as Record<string, unknown> | null),
    },
    dataset_binding: {
      included: row.effective_inclusion === "included",
      applied: row.records_build_status !== "not_attempted",
    },
    primary_status: row.primary_status,
    scan_evidence_state: row.scan_evidence_state,
    dataset_action: row.dataset_action,
    diagnostics: row.diagnostics,
    toggle: row.toggle,
    status_detail: statusDetail(row),
    metadata_changes: changes,
  };
}

export function projectionToFileRows(projection: FilesReview): FileRow[] {
  return projection.rows.map((row) => projectionRowToFileRow(projection.files_review_id, row));
}

// Two values read from JSON that hold the same: the same keys, texts, numbers and nesting.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const aKeys = Object.keys(a);
  if (aKeys.length !== Object.keys(b).length) return false;
  const aRecord = a as Record<string, unknown>;
  const bRecord = b as Record<string, unknown>;
  return aKeys.every((key) => Object.hasOwn(bRecord, key) && sameJson(aRecord[key], bRecord[key]));
}

/**
 * The rows of a new view, each file whose inspection did not change keeping the inspection object of
 * the view before. Every Files answer carries every row again (a membership change of one file
 * included), and what is derived from an inspection alone is kept per inspection object.
 */
export function keepUnchangedInspections(previous: readonly FileRow[], next: FileRow[]): FileRow[] {
  if (previous.length === 0) return next;
  const before = new Map(previous.map((row) => [row.entry.path, row.entry.inspection]));
  for (const row of next) {
    const kept = before.get(row.entry.path);
    if (kept !== undefined && kept !== row.entry.inspection && sameJson(kept, row.entry.inspection)) {
      row.entry.inspection = kept;
    }
  }
  return next;
}
