// Texts the File Manager shows about the outcome of its actions.
import { InvokeOutcomeUnconfirmedError } from "../shared/backend";
import type { FilesCommandOutcome, FilesReview } from "./files-schemas";

/** An error's trimmed message, else a thrown text, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message.trim();
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  return fallback;
}

export const trimmedOrNull = (value: string | null | undefined): string | null => {
  const trimmed = value?.trim() ?? "";
  return trimmed === "" ? null : trimmed;
};

export function missingCleanupConfirmText(paths: readonly string[]): string {
  const count = paths.length;
  const first = `Update Dataset for missing-file cleanup of ${count.toLocaleString()} file${count === 1 ? "" : "s"}?`;
  return [first, "", ...paths].join("\n");
}

const FAILURE_FIRST_LINES: Partial<Record<FilesCommandOutcome["kind"], string>> = {
  stale_files_state: "Files review is stale; refresh the Files view before updating the Dataset.",
  records_build_failed: "Dataset update failed while building records.",
  repair_failed: "Dataset rebuild failed while repairing records.",
  blocked: "Dataset update is blocked.",
};

const MAX_DIAGNOSTIC_LINES = 3;

export function datasetUpdateFailureMessage(answer: Pick<FilesCommandOutcome, "kind" | "message" | "attempted_files" | "diagnostics">): string {
  const first = trimmedOrNull(answer.message) ?? FAILURE_FIRST_LINES[answer.kind] ?? "Dataset update failed.";
  const candidates: string[] = [];
  const attemptedTexts = new Set<string>();
  for (const file of answer.attempted_files ?? []) {
    if (file.diagnostics.length === 0) {
      candidates.push(`${file.path}: ${file.status}`);
      attemptedTexts.add(file.status.trim());
    }
    for (const diagnostic of file.diagnostics) {
      candidates.push(`${file.path}: ${diagnostic.message}`);
      attemptedTexts.add(diagnostic.message.trim());
    }
  }
  for (const diagnostic of answer.diagnostics ?? []) {
    if (!attemptedTexts.has(diagnostic.message.trim())) candidates.push(diagnostic.message);
  }
  const lines: string[] = [];
  for (const candidate of candidates) {
    const line = candidate.trim();
    if (line !== "" && line !== first && !lines.includes(line)) lines.push(line);
  }
  const kept = lines.slice(0, MAX_DIAGNOSTIC_LINES);
  if (lines.length > kept.length) kept.push(`${lines.length - kept.length} more diagnostic(s).`);
  return [first, ...kept].join("\n");
}

type ScanSummary = NonNullable<FilesCommandOutcome["scan_summary"]>;

const SUMMARY_PARTS: [keyof ScanSummary, string][] = [
  ["accepted_valid_new_files", "new file"],
  ["inspection_failures", "inspection failure"],
  ["updated_file_details", "updated file detail"],
  ["removed_missing_excluded_files", "removed missing excluded file"],
];

export function scanSummaryText(summary: ScanSummary): string {
  const parts = SUMMARY_PARTS.filter(([key]) => summary[key] > 0).map(
    ([key, phrase]) => `${summary[key].toLocaleString()} ${phrase}${summary[key] === 1 ? "" : "s"}`,
  );
  return parts.length === 0 ? "No file changes found." : parts.join("; ");
}

export type ToastKind = "success" | "error" | "warning";
export interface ToastReport {
  kind: ToastKind;
  title: string;
  description: string;
  sticky: boolean;
}

const SCAN_BLOCKED_TEXTS: Record<string, string> = {
  repair_scan_unavailable: "Rebuild the Dataset before scanning files in this repair session.",
  no_project_open: "Open a project folder before scanning files.",
  stale_project_request:
    "The active project changed before the scan could start. Review the current project and try again.",
};

function cleanPartialScanMessage(message: string | undefined): string {
  const stripped = (message ?? "").replace(/^(internal error:\s*)?(partial_scan|duplicate_project_file_target):\s*/i, "").trim();
  return stripped === "" ? "Corvantiline could not finish reading the project tree." : stripped;
}

/** The toast that reports a finished scan, or null when there is nothing to say. */
export function scanResultReport(
  result: Pick<FilesCommandOutcome, "kind" | "code" | "message" | "scan_summary"> & { warning?: string | null },
): ToastReport | null {
  if (result.kind === "blocked") {
    const description =
      trimmedOrNull(result.message) ??
      SCAN_BLOCKED_TEXTS[result.code ?? ""] ??
      "Corvantiline could not start the file scan.";
    return { kind: "error", title: "Scan not started", description, sticky: false };
  }
  if (result.kind === "partial_scan") {
    const advice =
      result.code === "duplicate_project_file_target"
        ? "Resolve the duplicate or aliased project file targets and run Scan files again."
        : "Resolve the filesystem problem and run Scan files again.";
    const description = `${cleanPartialScanMessage(result.message)} No file changes were published. ${advice}`;
    return { kind: "error", title: "Scan incomplete", description, sticky: true };
  }
  const warning = trimmedOrNull(result.warning);
  const summary = result.scan_summary ? scanSummaryText(result.scan_summary) : null;
  if (warning !== null) {
    const description = summary === null ? warning : `${summary} ${warning}`;
    return { kind: "warning", title: "Scan completed with a warning", description, sticky: true };
  }
  if (summary !== null) return { kind: "success", title: "Scan complete", description: summary, sticky: true };
  return null;
}

export function scanErrorReport(error: unknown): ToastReport {
  const description = errorText(error, "Corvantiline could not scan the project folder.");
  return error instanceof InvokeOutcomeUnconfirmedError
    ? { kind: "warning", title: "Scan outcome unknown", description, sticky: false }
    : { kind: "error", title: "Scan failed", description, sticky: false };
}

export function updateErrorReport(error: unknown, repairMode: boolean): ToastReport {
  if (error instanceof InvokeOutcomeUnconfirmedError) {
    return { kind: "warning", title: "Update outcome unknown", description: error.message, sticky: false };
  }
  const fallback = repairMode ? "Failed to rebuild the Dataset database." : "Failed to update the Dataset.";
  return { kind: "error", title: repairMode ? "Rebuild failed" : "Update failed", description: errorText(error, fallback), sticky: false };
}

export function membershipErrorReport(error: unknown): ToastReport {
  const description = errorText(error, "Corvantiline could not change Dataset membership.");
  return error instanceof InvokeOutcomeUnconfirmedError
    ? { kind: "warning", title: "Membership outcome unknown", description, sticky: false }
    : { kind: "error", title: "Membership change failed", description, sticky: false };
}

/** Why the membership controls wait, most pressing first; null when they need not. */
export function membershipWaitText(state: { membershipPending: boolean; rescanRunning: boolean; databaseBusy: boolean }): string | null {
  if (state.membershipPending) return "Wait for the current Membership change to finish.";
  if (state.rescanRunning) return "Wait for Scan files to finish.";
  if (state.databaseBusy) return "Wait for the Dataset update to finish.";
  return null;
}

export function rowMembershipTooltip(wait: string | null, included: boolean): string {
  return wait ?? (included ? "Included in the Dataset." : "Excluded from the Dataset.");
}

/** The tooltip of the check box for all shown files; `label` is its accessible name. */
export function headerMembershipTooltip(wait: string | null, candidateCount: number, label: string): string {
  return wait ?? (candidateCount === 0 ? "No shown files can be changed in the Dataset." : label);
}

/** What the Dataset update state label explains in its tooltip. */
export function updateExplanation(projection: Pick<FilesReview, "repair_context" | "pending_summary"> | null): string {
  if (projection === null) return "Dataset update state is unavailable.";
  if (projection.repair_context.repair_mode) {
    return "Rebuild Dataset to restore the records database before Data Explorer queries are available.";
  }
  const summary = projection.pending_summary;
  if (summary.blocked) {
    return "Dataset update is blocked. Resolve or exclude the reported file problems before updating the Dataset.";
  }
  if (summary.records_effect !== "none" && summary.project_control_effect !== "none") {
    return "Update Dataset to rebuild records and accept the current file review baseline.";
  }
  if (summary.records_effect === "none") {
    return summary.project_control_effect !== "none" || summary.cleanup_path_count > 0
      ? "Update Dataset to accept the current file review baseline. Dataset records stay unchanged."
      : "No Dataset update is currently required.";
  }
  return "Update Dataset to rebuild Dataset records. Data Explorer still uses the last updated Dataset.";
}
