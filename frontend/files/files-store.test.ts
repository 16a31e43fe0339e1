import { describe, expect, it, vi } from "vitest";
import { InvokeOutcomeUnconfirmedError } from "../shared/backend";
import { outcome, review, reviewRow } from "./files-fixtures";
import type { FilesRescanProgress, ProjectSyncApplyProgress } from "./files-schemas";
import type { FilesServices } from "./files-store";
import { EARLIER_MEMBERSHIP_FAILED, REVIEW_CHANGED_BEFORE_START, createFilesStore } from "./files-store";
import { datasetUpdateFailureMessage } from "./files-texts";
import { deferred } from "../shared/deferred";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const listed = (id = "review-1", rows = [reviewRow()]) => outcome("list", { projection: review(rows, { files_review_id: id }) });

function services(overrides: Partial<FilesServices> = {}) {
  const s: FilesServices = {
    listFiles: vi.fn(async () => listed()),
    setFilesIncluded: vi.fn(async () => outcome("staged", { projection: review() })),
    rescanFiles: vi.fn(async () => outcome("scanned", { projection: review() })),
    applyProjectSync: vi.fn(async () => outcome("applied", { projection: review() })),
    confirmMissingCleanup: vi.fn(() => true),
    refreshAfterRegistryMutation: vi.fn(async () => {}),
    refreshAfterDatasetApply: vi.fn(async () => {}),
    enterDatasetOutcomeUnconfirmedState: vi.fn(),
    enterDatasetRecoveryRequiredState: vi.fn(),
    ...overrides,
  };
  return s;
}

async function storeWithView(deps: FilesServices, projection = review()) {
  const store = createFilesStore(deps);
  (deps.listFiles as ReturnType<typeof vi.fn>).mockResolvedValueOnce(outcome("list", { projection }));
  await store.getState().refresh();
  return store;
}

type Store = Awaited<ReturnType<typeof storeWithView>>;
const MUTATIONS: [string, (store: Store) => Promise<unknown>][] = [
  ["setIncluded", (store) => store.getState().setIncluded(["a.csv"], true, "/p")],
  ["rescan", (store) => store.getState().rescan("/p")],
  ["applySync", (store) => store.getState().applySync("/p", "review-1")],
];
const SERVICE_OF: Record<string, keyof FilesServices> = {
  setIncluded: "setFilesIncluded",
  rescan: "rescanFiles",
  applySync: "applyProjectSync",
};

describe("FilesStore refusals and ordering", () => {
  it.each(MUTATIONS)("while %s runs, every Files mutation is refused without a call", async (name, start) => {
    const gate = deferred<ReturnType<typeof outcome>>();
    const deps = services({ [SERVICE_OF[name] as string]: vi.fn(() => gate.promise) });
    const store = await storeWithView(deps);
    const running = start(store);
    for (const [, other] of MUTATIONS) await expect(other(store)).resolves.toBeNull();
    for (const key of Object.values(SERVICE_OF)) {
      expect(deps[key]).toHaveBeenCalledTimes(key === SERVICE_OF[name] ? 1 : 0);
    }
    gate.resolve(outcome(name === "applySync" ? "applied" : "staged", { projection: review() }));
    await running;
    expect(store.getState()).toMatchObject({ membershipPending: false, rescanRunning: false, syncRunning: false, databaseBusy: false });
  });

  it("a failed body does not block the next one in the queue", async () => {
    const deps = services({ setFilesIncluded: vi.fn(async () => Promise.reject(new Error("disk full"))) });
    const store = await storeWithView(deps);
    await expect(store.getState().setIncluded(["a.csv"], true, "/p")).rejects.toThrow("disk full");
    await expect(store.getState().rescan("/p")).resolves.toMatchObject({ kind: "scanned" });
  });

  it.each(MUTATIONS)("a project change during %s makes its late answer change nothing", async (name, start) => {
    const gate = deferred<ReturnType<typeof outcome>>();
    const deps = services({ [SERVICE_OF[name] as string]: vi.fn(() => gate.promise) });
    const store = await storeWithView(deps);
    const running = start(store);
    store.getState().invalidateProjectRequests();
    gate.resolve(outcome(name === "applySync" ? "applied" : "scanned", { projection: review([reviewRow({ path: "late.csv" })]) }));
    await expect(running).resolves.toBeNull();
    expect(store.getState()).toMatchObject({
      projection: null, files: [], membershipPending: false, rescanRunning: false, syncRunning: false, databaseBusy: false,
      syncProgress: null, rescanProgress: null,
    });
    expect(deps.refreshAfterRegistryMutation).not.toHaveBeenCalled();
    expect(deps.refreshAfterDatasetApply).not.toHaveBeenCalled();
  });
});

const scanMessage = (phase: FilesRescanProgress["phase"], processed: number, total: number): FilesRescanProgress => ({
  operation: "files_rescan", phase, unit: "files", processed, total, current_path: null, records_ingested: 0,
  files_completed: 0, files_total: 0, active_files: 0, message: null,
});

describe("FilesStore scan", () => {
  it("counters never go back within a phase, and a superseded scan's progress is ignored", async () => {
    let report: (message: FilesRescanProgress) => void = () => {};
    const gate = deferred<ReturnType<typeof outcome>>();
    const deps = services({
      rescanFiles: vi.fn((_root, onProgress) => {
        report = onProgress;
        return gate.promise;
      }),
    });
    const store = createFilesStore(deps);
    const running = store.getState().rescan("/p");
    expect(store.getState().rescanProgress).toMatchObject({ phase: "discovering_files", processed: 0 });
    await flush();
    const seen: [number, number][] = [];
    for (const message of [scanMessage("inspecting_files", 5, 40), scanMessage("inspecting_files", 3, 39), scanMessage("publishing_scan_cache", 0, 0)]) {
      report(message);
      const progress = store.getState().rescanProgress;
      seen.push([progress?.processed ?? -1, progress?.total ?? -1]);
    }
    expect(seen).toEqual([[5, 40], [5, 40], [0, 0]]);
    gate.resolve(outcome("scanned", { projection: review(), scan_summary: null }));
    await expect(running).resolves.toMatchObject({ kind: "scanned", warning: null });
    report(scanMessage("inspecting_files", 9, 9));
    expect(store.getState()).toMatchObject({ rescanRunning: false, rescanProgress: null });
  });

  it("a stale project answer clears the scan and keeps the current view", async () => {
    const deps = services({ rescanFiles: vi.fn(async () => outcome("blocked", { code: "stale_project_request", message: "moved" })) });
    const store = await storeWithView(deps);
    const result = await store.getState().rescan("/p");
    expect(result).toMatchObject({ kind: "blocked", code: "stale_project_request" });
    expect(result?.projection?.files_review_id).toBe("review-1");
    expect(store.getState().rescanRunning).toBe(false);
  });

  it("refresh failures after a scan become one warning", async () => {
    const deps = services({
      rescanFiles: vi.fn(async () => outcome("scanned", { warning: " cache slow " })),
      listFiles: vi.fn(async () => outcome("blocked", { code: "no_project_open" })),
      refreshAfterRegistryMutation: vi.fn(async () => Promise.reject(new Error(" "))),
    });
    const store = createFilesStore(deps);
    const result = await store.getState().rescan("/p");
    expect(result?.warning).toBe(
      "cache slow The scan completed, but the Files view could not be refreshed. Corvantiline did not return a Files view. " +
        "The scan completed, but the app could not refresh its local status. The local project status could not be refreshed.",
    );
  });
});

describe("FilesStore membership", () => {
  it("the local status is asked for once, as the new view arrives, and its failure is a warning", async () => {
    const status = deferred<void>();
    const deps = services({
      setFilesIncluded: vi.fn(async () => outcome("staged", { projection: review(undefined, { files_review_id: "review-2" }) })),
      refreshAfterRegistryMutation: vi.fn(() => status.promise),
    });
    const store = await storeWithView(deps);
    const change = store.getState().setIncluded(["a.csv"], true, "/p");
    await flush();
    expect(deps.refreshAfterRegistryMutation).toHaveBeenCalledTimes(1);
    expect(store.getState().projection?.files_review_id).toBe("review-2");
    expect(store.getState().membershipPending).toBe(true);
    status.reject(new Error("status down"));
    await expect(change).resolves.toEqual({
      refreshWarning: "Dataset membership changed, but the app could not refresh its local status. status down",
    });
    expect(deps.refreshAfterRegistryMutation).toHaveBeenCalledTimes(1);
    expect(store.getState().membershipPending).toBe(false);
  });

  it("a refused change does not ask for the local status", async () => {
    const deps = services({ setFilesIncluded: vi.fn(async () => outcome("blocked", { message: "not toggleable", projection: review() })) });
    const store = await storeWithView(deps);
    await expect(store.getState().setIncluded(["a.csv"], true, "/p")).rejects.toThrow("not toggleable");
    expect(deps.refreshAfterRegistryMutation).not.toHaveBeenCalled();
  });

  it("a stale project answer is dropped silently", async () => {
    const deps = services({ setFilesIncluded: vi.fn(async () => outcome("blocked", { code: "stale_project_request" })) });
    const store = await storeWithView(deps);
    await expect(store.getState().setIncluded(["a.csv"], true, "/p")).resolves.toBeNull();
    expect(store.getState().projection?.files_review_id).toBe("review-1");
  });

  it.each([
    ["an answer that failed its check", () => Promise.reject(new InvokeOutcomeUnconfirmedError("files_set_included: could not validate")), "files_set_included: could not validate"],
    ["the back end's own unconfirmed outcome", async () => outcome("blocked", { code: "membership_outcome_unconfirmed" }), "Corvantiline could not confirm whether the Membership change was saved. Refresh to confirm."],
  ])("%s is reconciled by re-reading the view and the status", async (_name, answer, message) => {
    const deps = services({ setFilesIncluded: vi.fn(answer) });
    const store = await storeWithView(deps);
    (deps.listFiles as ReturnType<typeof vi.fn>).mockResolvedValueOnce(listed("review-2"));
    const error = await store.getState().setIncluded(["a.csv"], true, "/p").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(InvokeOutcomeUnconfirmedError);
    expect((error as Error).message).toBe(message);
    expect(store.getState().projection?.files_review_id).toBe("review-2");
    expect(deps.refreshAfterRegistryMutation).toHaveBeenCalledTimes(1);
  });

  it("a membership failure during the cleanup confirmation stops the update before it is sent", async () => {
    const projection = review(undefined, { cleanup_paths: ["gone.csv"] });
    const deps = services({ setFilesIncluded: vi.fn(async () => outcome("blocked", { message: "not toggleable" })) });
    const store = await storeWithView(deps, projection);
    const membership: Promise<unknown>[] = [];
    deps.confirmMissingCleanup = vi.fn(() => {
      membership.push(store.getState().setIncluded(["a.csv"], true, "/p").catch((e: unknown) => e));
      return true;
    });
    await expect(store.getState().applySync("/p", "review-1")).rejects.toThrow(EARLIER_MEMBERSHIP_FAILED);
    await expect(membership[0]).resolves.toMatchObject({ message: "not toggleable" });
    expect(deps.applyProjectSync).not.toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ syncRunning: false, databaseBusy: false, membershipPending: false });
  });
});

const syncMessage = (phase: ProjectSyncApplyProgress["phase"], extra: Partial<ProjectSyncApplyProgress> = {}): ProjectSyncApplyProgress => ({
  operation: "project_sync_apply", phase, unit: "none", processed: 0, total: 0, current_path: null, records_ingested: 0,
  files_completed: 0, files_total: 0, active_files: 0, message: null, ...extra,
});

describe("FilesStore Dataset update", () => {
  const withCleanup = review(undefined, { cleanup_paths: ["gone.csv"], pending_summary: { ...review().pending_summary, records_effect: "rebuild", cleanup_path_count: 1 } });

  it("declining the first cleanup confirmation sends nothing and sets no flag", async () => {
    const deps = services({ confirmMissingCleanup: vi.fn(() => false) });
    const store = await storeWithView(deps, withCleanup);
    await expect(store.getState().applySync("/p", "review-1")).resolves.toBeNull();
    expect(deps.confirmMissingCleanup).toHaveBeenCalledWith(["gone.csv"]);
    expect(deps.applyProjectSync).not.toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ syncRunning: false, databaseBusy: false, syncProgress: null });
  });

  it("declining the second confirmation leaves the answer's view and nothing applied", async () => {
    const asked = review([reviewRow({ path: "asked.csv" })], { files_review_id: "review-2" });
    const deps = services({
      confirmMissingCleanup: vi.fn(() => false),
      applyProjectSync: vi.fn(async () => outcome("confirmation_required", { cleanup_paths: ["gone.csv"], cleanup_confirmation_id: "c1", projection: asked })),
    });
    const store = await storeWithView(deps);
    await expect(store.getState().applySync("/p", "review-1")).resolves.toEqual({ refreshWarning: null, datasetUpdated: false });
    expect(deps.applyProjectSync).toHaveBeenCalledTimes(1);
    expect(store.getState().files.map((row) => row.entry.path)).toEqual(["asked.csv"]);
  });

  it("an accepted second confirmation resends with the answer's id, paths and confirmation", async () => {
    const deps = services({
      applyProjectSync: vi
        .fn()
        .mockResolvedValueOnce(outcome("confirmation_required", { cleanup_paths: ["x.csv"], cleanup_confirmation_id: "c1", projection: review([], { files_review_id: "review-2" }) }))
        .mockResolvedValueOnce(outcome("applied", { projection: review() })),
    });
    const store = await storeWithView(deps);
    await expect(store.getState().applySync("/p", "review-1")).resolves.toMatchObject({ datasetUpdated: true });
    expect((deps.applyProjectSync as ReturnType<typeof vi.fn>).mock.calls[1]?.[1]).toEqual({
      files_review_id: "review-2", expected_project_root: "/p", cleanup_paths: ["x.csv"], cleanup_confirmation_id: "c1",
    });
  });

  it("refuses a review that changed since the click", async () => {
    const store = await storeWithView(services());
    await expect(store.getState().applySync("/p", "older")).rejects.toThrow(REVIEW_CHANGED_BEFORE_START);
  });

  it("progress merges, then the refreshing state, then everything clears", async () => {
    const stages: unknown[] = [];
    const deps = services({
      applyProjectSync: vi.fn(async (onProgress) => {
        onProgress(syncMessage("ingesting_records", { records_ingested: 900, current_path: "a.csv" }));
        onProgress(syncMessage("ingesting_records", { records_ingested: 400 }));
        stages.push(store.getState().syncProgress);
        onProgress(syncMessage("publishing_dataset", { records_ingested: 850 }));
        stages.push(store.getState().syncProgress);
        return outcome("applied", { projection: review() });
      }),
      refreshAfterDatasetApply: vi.fn(async () => {
        stages.push(store.getState().syncProgress);
      }),
    });
    const store = await storeWithView(deps, withCleanup);
    await store.getState().applySync("/p", "review-1");
    expect(stages).toMatchObject([
      { records_ingested: 900, current_path: "a.csv", records_ingested_durable: false },
      { records_ingested: 850, records_ingested_durable: true },
      { phase: "complete", records_ingested: 850, message: "Refreshing the updated Dataset" },
    ]);
    expect(store.getState()).toMatchObject({ syncRunning: false, databaseBusy: false, syncProgress: null });
  });

  it("an unconfirmed outcome disables Dataset queries, reconciles and says so", async () => {
    let reconciling: unknown = null;
    const deps = services({
      applyProjectSync: vi.fn(async () => Promise.reject(new InvokeOutcomeUnconfirmedError("project_sync_apply: lost"))),
      refreshAfterDatasetApply: vi.fn(async () => {
        reconciling = store.getState().syncProgress;
      }),
    });
    const store = await storeWithView(deps, withCleanup);
    (deps.listFiles as ReturnType<typeof vi.fn>).mockResolvedValueOnce(listed("review-9"));
    await expect(store.getState().applySync("/p", "review-1")).rejects.toBeInstanceOf(InvokeOutcomeUnconfirmedError);
    expect(deps.enterDatasetOutcomeUnconfirmedState).toHaveBeenCalledTimes(1);
    expect(reconciling).toMatchObject({ frontend_stage: "reconciling", message: "Reconciling the Dataset outcome" });
    expect(store.getState()).toMatchObject({ syncRunning: false, databaseBusy: false });
    expect(store.getState().projection?.files_review_id).toBe("review-9");
  });

  it.each([
    ["the view read again", async () => listed("review-4"), "review-4", null],
    [
      "a failed read kept as a warning over the current view",
      async () => Promise.reject(new Error("bridge closed")),
      "review-1",
      "No Dataset changes were needed, but the Files view could not be refreshed. bridge closed",
    ],
  ])("a no-op answer without a view: %s", async (_label, read, shownId, warning) => {
    const deps = services({ applyProjectSync: vi.fn(async () => outcome("no_op")) });
    const store = await storeWithView(deps);
    (deps.listFiles as ReturnType<typeof vi.fn>).mockImplementationOnce(read);
    await expect(store.getState().applySync("/p", "review-1")).resolves.toEqual({ refreshWarning: warning, datasetUpdated: false });
    expect(deps.listFiles).toHaveBeenCalledTimes(2);
    expect(store.getState().projection?.files_review_id).toBe(shownId);
    expect(deps.refreshAfterRegistryMutation).toHaveBeenCalledTimes(1);
  });

  it("a no-op answer with its view is not read again", async () => {
    const deps = services({ applyProjectSync: vi.fn(async () => outcome("no_op", { projection: review([], { files_review_id: "review-5" }) })) });
    const store = await storeWithView(deps);
    await expect(store.getState().applySync("/p", "review-1")).resolves.toEqual({ refreshWarning: null, datasetUpdated: false });
    expect(deps.listFiles).toHaveBeenCalledTimes(1);
    expect(store.getState().projection?.files_review_id).toBe("review-5");
  });

  it("a stale review answer fails with its text and re-reads the view", async () => {
    const deps = services({ applyProjectSync: vi.fn(async () => outcome("stale_files_state", { code: "stale_files_review_id" })) });
    const store = await storeWithView(deps);
    (deps.listFiles as ReturnType<typeof vi.fn>).mockResolvedValueOnce(listed("review-3"));
    await expect(store.getState().applySync("/p", "review-1")).rejects.toThrow(
      "Files review is stale; refresh the Files view before updating the Dataset.",
    );
    expect(store.getState().projection?.files_review_id).toBe("review-3");
    await flush();
  });
});

describe("datasetUpdateFailureMessage", () => {
  const diagnostic = (message: string) => ({ severity: "error" as const, stage: "load" as const, code: "c", identity: "load:c", message });
  it.each([
    [
      "four attempted files",
      outcome("records_build_failed", {
        attempted_files: ["a", "b", "c", "d"].map((p) => ({ path: `${p}.csv`, status: "load_failed" as const, record_count: 0, diagnostics: [diagnostic(`bad ${p}`)] })),
      }),
      "Dataset update failed while building records.\na.csv: bad a\nb.csv: bad b\nc.csv: bad c\n1 more diagnostic(s).",
    ],
    [
      "top-level repeats of file lines are dropped",
      outcome("blocked", {
        message: "  Stop.  ",
        attempted_files: [{ path: "a.csv", status: "unavailable", record_count: 0, diagnostics: [] }],
        diagnostics: [diagnostic("unavailable"), diagnostic("Stop."), diagnostic(" other "), diagnostic("other")],
      }),
      "Stop.\na.csv: unavailable\nother",
    ],
    ["fallback by kind", outcome("repair_failed"), "Dataset rebuild failed while repairing records."],
    ["any other kind", outcome("no_op"), "Dataset update failed."],
  ])("%s", (_name, answer, text) => {
    expect(datasetUpdateFailureMessage(answer)).toBe(text);
  });
});
