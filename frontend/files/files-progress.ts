// Progress of a file scan and of a Dataset update: how messages merge into the store's state, and
// what the progress dialog and the update button say about it.
import type { FilesRescanProgress, ProjectSyncApplyProgress } from "./files-schemas";

export interface SyncProgress extends Omit<ProjectSyncApplyProgress, "message"> {
  message: string | null;
  records_ingested_durable: boolean;
  frontend_stage?: "reconciling";
}

export type StoredRescanProgress = Omit<FilesRescanProgress, "message"> & { message: string | null };

const EMPTY_COUNTS = {
  processed: 0,
  total: 0,
  records_ingested: 0,
  files_completed: 0,
  files_total: 0,
  active_files: 0,
  current_path: null,
  message: null,
} as const;

export function initialRescanProgress(): StoredRescanProgress {
  return { operation: "files_rescan", phase: "discovering_files", unit: "paths", ...EMPTY_COUNTS };
}

export function initialSyncProgress(): SyncProgress {
  return {
    operation: "project_sync_apply",
    phase: "validating_review",
    unit: "none",
    ...EMPTY_COUNTS,
    records_ingested_durable: false,
  };
}

/** A scan's counters never go backwards within one phase. */
export function mergeRescanProgress(previous: StoredRescanProgress | null, message: FilesRescanProgress): StoredRescanProgress {
  const samePhase = previous !== null && previous.phase === message.phase;
  return {
    operation: "files_rescan",
    phase: message.phase,
    unit: message.unit,
    processed: samePhase ? Math.max(previous.processed, message.processed) : message.processed,
    total: samePhase ? Math.max(previous.total, message.total) : message.total,
    current_path: message.current_path,
    files_completed: message.files_completed,
    files_total: message.files_total,
    message: message.message ?? null,
    records_ingested: 0,
    active_files: 0,
  };
}

const LATE_PHASES = new Set(["verifying_sources", "publishing_dataset", "opening_dataset", "complete"]);

function reportsReconciliation(message: ProjectSyncApplyProgress): boolean {
  return (
    message.phase === "opening_dataset" &&
    (message.message ?? "").trim().toLowerCase().startsWith("reconciling persisted dataset state")
  );
}

export function mergeSyncProgress(previous: SyncProgress | null, message: ProjectSyncApplyProgress): SyncProgress {
  const reconciling = reportsReconciliation(message);
  const late = !reconciling && LATE_PHASES.has(message.phase);
  const samePhase = previous !== null && previous.phase === message.phase;
  let recordsIngested = Math.max(previous?.records_ingested ?? 0, message.records_ingested);
  if (reconciling) recordsIngested = 0;
  else if (late) recordsIngested = message.records_ingested;
  const merged: SyncProgress = {
    operation: "project_sync_apply",
    phase: message.phase,
    unit: message.unit,
    processed: message.processed,
    total: message.total,
    files_completed: message.files_completed,
    files_total: message.files_total,
    active_files: message.active_files,
    message: message.message ?? null,
    current_path: message.current_path ?? (samePhase ? previous.current_path : null),
    records_ingested: recordsIngested,
    records_ingested_durable: reconciling ? false : late || (previous?.records_ingested_durable ?? false),
  };
  if (reconciling) merged.frontend_stage = "reconciling";
  return merged;
}

/** After an update that changed records, while the page reloads what depends on them. */
export function refreshingSyncProgress(previous: SyncProgress | null): SyncProgress {
  const base = previous ?? initialSyncProgress();
  const rest: SyncProgress = { ...base };
  delete rest.frontend_stage;
  return {
    ...rest,
    phase: "complete",
    unit: "none",
    processed: 0,
    total: 0,
    current_path: null,
    records_ingested: base.records_ingested_durable ? base.records_ingested : 0,
    message: "Refreshing the updated Dataset",
  };
}

/** While the page re-reads the state after an update whose outcome it could not confirm. */
export function reconcilingSyncProgress(previous: SyncProgress | null): SyncProgress {
  return {
    ...(previous ?? initialSyncProgress()),
    frontend_stage: "reconciling",
    current_path: null,
    records_ingested: 0,
    records_ingested_durable: false,
    active_files: 0,
    message: "Reconciling the Dataset outcome",
  };
}

const grouped = (n: number) => n.toLocaleString();

export function progressPercent(done: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(99, Math.round((100 * Math.max(0, done)) / total));
}

export interface SyncProgressView {
  label: string;
  count: string;
  detail: string;
  percent: number | null;
  records: string | null;
}

function detailList(progress: SyncProgress, fallback: string): string {
  const parts: string[] = [];
  if (progress.current_path !== null) parts.push(progress.current_path);
  if (progress.active_files > 0) {
    parts.push(`${grouped(progress.active_files)} ${progress.active_files === 1 ? "file" : "files"} included`);
  }
  if (parts.length === 0 && progress.message) parts.push(progress.message);
  const joined = parts.join(" · ");
  return joined === "" ? fallback : joined;
}

function recordsLine(progress: SyncProgress & { records_ingested_durable?: boolean }): string | null {
  const late = LATE_PHASES.has(progress.phase);
  const trusted = progress.records_ingested_durable === undefined ? late : progress.records_ingested_durable;
  if (late && !trusted) return null;
  if (progress.records_ingested <= 0 && !trusted) return null;
  let word = "processed";
  if (progress.phase === "opening_dataset" || progress.phase === "complete") word = "committed";
  else if (progress.phase === "verifying_sources" || progress.phase === "publishing_dataset") word = "validated";
  return `${grouped(progress.records_ingested)} records ${word}`;
}

type Row = [label: string, count: string, detail: string, percent: number | null];

function viewRow(progress: SyncProgress): Row {
  const message = progress.message;
  const orMessage = (fallback: string) => message ?? fallback;
  const counted = (done: number, total: number, suffix = "") =>
    total > 0 ? `${grouped(done)} / ${grouped(total)}${suffix}` : "Preparing";
  if (progress.frontend_stage === "reconciling") {
    return ["Reconciling Dataset outcome", "Reconciling", orMessage("Confirming the persisted Dataset state"), null];
  }
  switch (progress.phase) {
    case "checking_files":
      return ["Verifying files", counted(progress.processed, progress.total), detailList(progress, "Verifying file state"), progressPercent(progress.processed, progress.total)];
    case "preparing_dataset":
      return ["Preparing Dataset", "Preparing", orMessage("Creating a new working records database"), null];
    case "ingesting_records":
      return [
        "Processing records",
        counted(progress.files_completed, progress.files_total, " files"),
        detailList(progress, "Processing source records"),
        progressPercent(progress.files_completed, progress.files_total),
      ];
    case "finalizing_records":
      return ["Finalizing records", "Finalizing", orMessage("Validating the working Dataset records"), null];
    case "building_aggregates":
      return ["Building summaries", "Building", orMessage("Building Dataset query summaries"), null];
    case "verifying_sources":
      return ["Publishing Dataset", "Preparing", detailList(progress, "Preparing Dataset publication"), null];
    case "publishing_dataset":
      return ["Publishing Dataset", "Publishing", orMessage("Installing the verified Dataset"), null];
    case "opening_dataset":
      return ["Opening Dataset", "Opening", orMessage("Opening the updated Dataset"), null];
    case "writing_dataset":
      return ["Finalizing Dataset", "Finalizing", orMessage("Writing diagnostics and preparing publication"), null];
    case "complete":
      return ["Refreshing updated Dataset", "Refreshing", orMessage("Refreshing the app with the updated Dataset"), null];
    default:
      return ["Preparing update", "Preparing", "Preparing update plan", null];
  }
}

export function syncProgressView(progress: SyncProgress | null): SyncProgressView {
  if (progress === null) {
    return { label: "Preparing changes", count: "Preparing", detail: "Preparing update", percent: null, records: null };
  }
  const [label, count, detail, percent] = viewRow(progress);
  return { label, count, detail, percent, records: recordsLine(progress) };
}

export const syncProgressAnnouncement = (label: string) => `Dataset update status: ${label}.`;

/** The update button's short label while an update runs. */
export function compactUpdateLabel(progress: SyncProgress | null): string {
  if (progress === null) return "Updating Dataset";
  if (progress.frontend_stage === "reconciling") return "Reconciling Dataset outcome";
  switch (progress.phase) {
    case "checking_files":
      return progress.total > 0 ? `Verifying files ${grouped(progress.processed)} / ${grouped(progress.total)}` : "Verifying files";
    case "preparing_dataset":
      return "Preparing Dataset";
    case "ingesting_records":
      return progress.files_total > 0
        ? `Processing records ${grouped(progress.files_completed)} / ${grouped(progress.files_total)} files`
        : "Processing records";
    case "finalizing_records":
      return "Finalizing records";
    case "building_aggregates":
      return "Building summaries";
    case "verifying_sources":
    case "publishing_dataset":
      return "Publishing Dataset";
    case "opening_dataset":
      return "Opening Dataset";
    case "writing_dataset":
      return "Finalizing Dataset";
    case "complete":
      return "Refreshing updated Dataset";
    default:
      return "Preparing update";
  }
}
