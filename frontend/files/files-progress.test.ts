import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import { InvokeOutcomeUnconfirmedError } from "../shared/backend";
import { PRIMARY_STATUS_TEXTS, projectionToFileRows } from "./file-rows";
import { review, reviewRow } from "./files-fixtures";
import type { FilesTransport } from "./files-api";
import { createFilesCommandCalls } from "./files-api";
import type { SyncProgress } from "./files-progress";
import { compactUpdateLabel, initialSyncProgress, mergeSyncProgress, syncProgressView } from "./files-progress";
import type { ProjectSyncApplyProgress } from "./files-schemas";
import { ProgressBlock } from "./progress-bar";
import { missingCleanupConfirmText, scanErrorReport, scanResultReport, scanSummaryText } from "./files-texts";

const progress = (extra: Partial<SyncProgress>): SyncProgress => ({ ...initialSyncProgress(), ...extra });

describe("syncProgressView", () => {
  it.each([
    ["no progress yet", null, { label: "Preparing changes", count: "Preparing", detail: "Preparing update", percent: null, records: null }],
    ["the first frame", initialSyncProgress(), { label: "Preparing update", detail: "Preparing update plan", records: null }],
    ["5 of 12 files", progress({ phase: "ingesting_records", files_completed: 5, files_total: 12, records_ingested: 1200 }), { count: "5 / 12 files", percent: 42, records: "1,200 records processed" }],
    ["12 of 12 files", progress({ phase: "ingesting_records", files_completed: 12, files_total: 12 }), { percent: 99 }],
    ["files in flight", progress({ phase: "ingesting_records", current_path: "a/b.csv", active_files: 2 }), { detail: "a/b.csv · 2 files included", count: "Preparing" }],
    ["one file in flight, no path", progress({ phase: "checking_files", active_files: 1, total: 0 }), { detail: "1 file included", percent: null }],
    ["checking with a message only", progress({ phase: "checking_files", message: "Checking reviewed source files" }), { detail: "Checking reviewed source files" }],
    ["an empty message is used", progress({ phase: "preparing_dataset", message: "" }), { detail: "" }],
    ["validated records", progress({ phase: "publishing_dataset", records_ingested: 850, records_ingested_durable: true }), { records: "850 records validated", label: "Publishing Dataset", count: "Publishing" }],
    ["late but untrusted", progress({ phase: "opening_dataset", records_ingested: 850 }), { records: null }],
    ["committed", progress({ phase: "complete", records_ingested: 3, records_ingested_durable: true }), { label: "Refreshing updated Dataset", records: "3 records committed" }],
    ["reconciling", progress({ phase: "opening_dataset", frontend_stage: "reconciling", message: null }), { label: "Reconciling Dataset outcome", detail: "Confirming the persisted Dataset state", records: null }],
  ])("%s", (_name, state, expected) => {
    expect(syncProgressView(state)).toMatchObject(expected);
  });

  it("a path with a right-to-left override is isolated from the words after it, on screen and in the tooltip", () => {
    const path = "logs/\u202Evsc.2-ypoc";
    const state = progress({ phase: "ingesting_records", current_path: path, active_files: 3 });
    const view = syncProgressView(state);
    const markup = renderToStaticMarkup(
      createElement(ProgressBlock, { name: "Updating Dataset", ...view, path: state.current_path }),
    );
    expect(markup).toContain(`<bdi>${path}</bdi> · 3 files included</span>`);
    expect(markup).toContain(`data-tooltip="\u2068${path}\u2069 · 3 files included"`);
    expect(markup).not.toContain("title=");
  });

  it("a reconciling message resets the count; a late phase takes the back end's count", () => {
    const message = (phase: ProjectSyncApplyProgress["phase"], records: number, text: string | null = null): ProjectSyncApplyProgress => ({
      ...initialSyncProgress(), phase, records_ingested: records, message: text,
    });
    let state = mergeSyncProgress(null, message("ingesting_records", 500));
    state = mergeSyncProgress(state, message("publishing_dataset", 480));
    expect(state).toMatchObject({ records_ingested: 480, records_ingested_durable: true });
    state = mergeSyncProgress(state, message("opening_dataset", 480, "  Reconciling persisted Dataset state after publication error"));
    expect(state).toMatchObject({ records_ingested: 0, records_ingested_durable: false, frontend_stage: "reconciling" });
    expect(syncProgressView(state).label).toBe("Reconciling Dataset outcome");
  });

  it.each([
    [null, "Updating Dataset"],
    [progress({ phase: "checking_files", processed: 1200, total: 3000 }), "Verifying files 1,200 / 3,000"],
    [progress({ phase: "ingesting_records", files_completed: 2, files_total: 9 }), "Processing records 2 / 9 files"],
    [progress({ phase: "writing_dataset" }), "Finalizing Dataset"],
  ])("compact label %#", (state, label) => {
    expect(compactUpdateLabel(state)).toBe(label);
  });
});

describe("scan reports", () => {
  const summary = (a: number, b: number, c: number, d: number) => ({
    accepted_valid_new_files: a, inspection_failures: b, updated_file_details: c, removed_missing_excluded_files: d,
  });
  it.each([
    [summary(1, 2, 0, 0), "1 new file; 2 inspection failures"],
    [summary(0, 0, 0, 0), "No file changes found."],
    [summary(1200, 0, 1, 3), "1,200 new files; 1 updated file detail; 3 removed missing excluded files"],
  ])("summary %#", (counts, text) => {
    expect(scanSummaryText(counts)).toBe(text);
  });

  it.each([
    ["blocked with the back end's text", { kind: "blocked", code: "stale_project_request", message: " Project moved. " }, { kind: "error", title: "Scan not started", description: "Project moved.", sticky: false }],
    ["blocked in repair", { kind: "blocked", code: "repair_scan_unavailable" }, { description: "Rebuild the Dataset before scanning files in this repair session." }],
    ["partial scan", { kind: "partial_scan", code: "partial_scan", message: "Internal Error:  partial_scan:  cannot read sub" }, { title: "Scan incomplete", sticky: true, description: "cannot read sub No file changes were published. Resolve the filesystem problem and run Scan files again." }],
    ["duplicate targets, nothing left", { kind: "partial_scan", code: "duplicate_project_file_target", message: "duplicate_project_file_target: " }, { description: "Corvantiline could not finish reading the project tree. No file changes were published. Resolve the duplicate or aliased project file targets and run Scan files again." }],
    ["warning", { kind: "scanned", warning: " slow ", scan_summary: summary(0, 0, 0, 0) }, { kind: "warning", title: "Scan completed with a warning", description: "No file changes found. slow", sticky: true }],
    ["summary", { kind: "scanned", scan_summary: summary(0, 0, 0, 0) }, { kind: "success", title: "Scan complete", description: "No file changes found.", sticky: true }],
  ] as const)("%s", (_name, result, expected) => {
    expect(scanResultReport(result)).toMatchObject(expected);
  });

  it("nothing to report, and errors by class", () => {
    expect(scanResultReport({ kind: "scanned" })).toBeNull();
    expect(scanErrorReport(new InvokeOutcomeUnconfirmedError(" lost "))).toMatchObject({ kind: "warning", title: "Scan outcome unknown", description: "lost" });
    expect(scanErrorReport("  ")).toMatchObject({ kind: "error", title: "Scan failed", description: "Corvantiline could not scan the project folder." });
  });

  it("the cleanup confirmation names every path", () => {
    expect(missingCleanupConfirmText(["a.csv"])).toBe("Update Dataset for missing-file cleanup of 1 file?\n\na.csv");
    expect(missingCleanupConfirmText(Array.from({ length: 1001 }, () => "x")).split("\n")[0]).toBe(
      "Update Dataset for missing-file cleanup of 1,001 files?",
    );
  });
});

function transport(answer: unknown, progress: unknown[] = []) {
  const t: FilesTransport = {
    ipcProgressChannels: false,
    invokeBackend: vi.fn(async () => answer),
    invokeBackendConfirmed: vi.fn(async () => answer),
    invokeBackendStreaming: vi.fn(async (_command, _args, onProgress) => {
      progress.forEach(onProgress);
      return answer;
    }),
    invokeWithProgressChannel: vi.fn(),
  };
  return t;
}

describe("Files answers", () => {
  const valid = { kind: "list", projection: review() };

  it("an unknown code is an ordinary error for the list and an unconfirmed outcome for a mutation", async () => {
    const bad = { ...valid, code: "surprise" };
    await expect(createFilesCommandCalls(transport(bad)).listFiles()).rejects.toThrow(/^Invalid files_list response: code: /);
    const error = await createFilesCommandCalls(transport(bad)).setFilesIncluded(["a.csv"], true, "/p").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(InvokeOutcomeUnconfirmedError);
    expect((error as Error).message).toMatch(
      /^files_set_included: Corvantiline returned a final outcome that the app could not validate\. The operation may have completed; refresh to confirm\. Invalid files_set_included response: code: /,
    );
  });

  it("extra keys are dropped and a null inspection reads as no facts", async () => {
    const row = { ...reviewRow({ inspection: null }), surprise: 1 };
    const answer = { kind: "list", confirmation_kind: "x", cleanup_path_count: 3, projection: { ...review([row]), extra: true } };
    const checked = await createFilesCommandCalls(transport(answer)).listFiles();
    expect(checked).not.toHaveProperty("confirmation_kind");
    expect(checked.projection).not.toHaveProperty("extra");
    const [fileRow] = projectionToFileRows(checked.projection as NonNullable<typeof checked.projection>);
    expect(fileRow?.entry.inspection).toMatchObject({ receiver_serial: null, source_size_bytes: null, fathom_csv: { producer: null, records: {} } });
    expect(fileRow?.entry.metadata).toEqual({ mtime_secs: 1_700_000_000, mtime_nanos: 5, size_bytes: 2048 });
  });

  it.each([
    ["a field that is not text", { DET: { Channel: 1 } }],
    ["a record type that is not a map", { DET: "Channel" }],
    ["a list of records", [{ Channel: "1" }]],
    ["no map at all", null],
  ])("the log's header records are refused with %s", async (_name, records) => {
    const row = reviewRow();
    const inspection = { ...row.inspection, fathom_csv: { producer: null, records } };
    const answer = { kind: "list", projection: review([{ ...row, inspection } as unknown as typeof row]) };
    await expect(createFilesCommandCalls(transport(answer)).listFiles()).rejects.toThrow(
      /^Invalid files_list response: projection\.rows\.\[0\]\.inspection\.fathom_csv\.records: /,
    );
  });

  it("the log's header records are taken as written", async () => {
    const records = { DET: { Channel: "1", "Device Time (UTC)": "" }, EVENT_INIT: {} };
    const checked = await createFilesCommandCalls(transport({ kind: "list", projection: review([reviewRow({ records })]) })).listFiles();
    const [row] = projectionToFileRows(checked.projection as NonNullable<typeof checked.projection>);
    expect(row?.entry.inspection.fathom_csv.records).toEqual(records);
  });

  it.each([
    ["the first non-blank diagnostic, trimmed", reviewRow({ diagnostics: ["  ", " second "].map((message) => ({ severity: "error", stage: "read", code: "c", identity: "read:c", message })), primary_status: "missing" }), "second"],
    ["the fixed text of the status", reviewRow({ primary_status: "missing" }), PRIMARY_STATUS_TEXTS.missing],
    ["none", reviewRow(), null],
  ] as const)("status detail: %s", (_name, row, detail) => {
    expect(projectionToFileRows(review([row]))[0]?.status_detail).toBe(detail);
  });

  it("browser mode streams the long commands with their own argument forms and drops malformed progress", async () => {
    const t = transport({ kind: "applied" }, [{ operation: "project_sync_apply", phase: "warp" }, { ...initialSyncProgress(), phase: "checking_files" }]);
    const seen: string[] = [];
    await createFilesCommandCalls(t).applyProjectSync((m) => seen.push(m.phase), { files_review_id: "r", expected_project_root: "/p", cleanup_paths: [] });
    expect(seen).toEqual(["checking_files"]);
    expect((t.invokeBackendStreaming as ReturnType<typeof vi.fn>).mock.calls[0]?.slice(0, 2)).toEqual([
      "project_sync_apply", { files_review_id: "r", expected_project_root: "/p", cleanup_paths: [] },
    ]);
    await createFilesCommandCalls(t).rescanFiles("/p", () => {}).catch(() => {});
    expect((t.invokeBackendStreaming as ReturnType<typeof vi.fn>).mock.calls[1]?.slice(0, 2)).toEqual(["files_rescan", { expected_project_root: "/p" }]);
  });

  it("the desktop form wraps the update request and uses a progress channel", async () => {
    const t = { ...transport({ kind: "applied" }), ipcProgressChannels: true, invokeWithProgressChannel: vi.fn(async () => ({ kind: "applied" })) };
    await createFilesCommandCalls(t).applyProjectSync(() => {}, { files_review_id: "r", expected_project_root: null, cleanup_paths: [] });
    expect(t.invokeWithProgressChannel.mock.calls[0]?.slice(0, 2)).toEqual([
      "project_sync_apply", { request: { files_review_id: "r", expected_project_root: null, cleanup_paths: [] } },
    ]);
  });
});
