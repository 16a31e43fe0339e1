// Labels of a running file scan, shared by the header and the File Manager.
import type { FilesRescanProgress } from "./files-store";

export interface RescanProgressView {
  label: string;
  compactLabel: string;
  count: string;
  detail: string;
  percent: number | null;
  finalizing: boolean;
}

const grouped = (n: number) => n.toLocaleString();
const nonEmpty = (text: string | null | undefined) => (text ? text : null);

export function rescanProgressView(progress: FilesRescanProgress | null): RescanProgressView {
  if (!progress) {
    return {
      label: "Finding files",
      compactLabel: "Finding files…",
      count: "Preparing",
      detail: "Finding receiver log files",
      percent: null,
      finalizing: false,
    };
  }
  if (progress.phase === "publishing_scan_cache" || progress.phase === "complete") {
    const saving = progress.phase === "publishing_scan_cache";
    return {
      label: saving ? "Saving scan results" : "Finishing scan",
      compactLabel: saving ? "Saving scan…" : "Finishing scan…",
      count: "Finalizing",
      detail: nonEmpty(progress.message) ?? (saving ? "Saving the completed scan" : "Refreshing the Files view"),
      percent: null,
      finalizing: true,
    };
  }
  const inspecting = progress.phase === "inspecting_files";
  const label = inspecting ? "Scanning project" : "Finding files";
  const fallbackCompact = inspecting ? "Scanning…" : "Finding files…";
  const fallbackDetail = inspecting ? "Inspecting receiver log files" : "Finding receiver log files";
  const detail = nonEmpty(progress.current_path) ?? nonEmpty(progress.message) ?? fallbackDetail;
  if (progress.total > 0) {
    return {
      label,
      compactLabel: `${label.replace(" project", "")} ${grouped(progress.processed)}/${grouped(progress.total)}`,
      count: `${grouped(progress.processed)} / ${grouped(progress.total)}`,
      detail,
      percent: Math.min(99, Math.round((Math.max(0, progress.processed) / progress.total) * 100)),
      finalizing: false,
    };
  }
  return { label, compactLabel: fallbackCompact, count: "Preparing", detail, percent: null, finalizing: false };
}
