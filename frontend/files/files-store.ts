// The Files view of the open project, its busy flags and the live progress of a scan and of a
// Dataset update. The three mutations never overlap: each is refused while another Files action runs,
// and their bodies run one after another. Answers from before a project change are ignored.
import { create } from "zustand";
import { InvokeOutcomeUnconfirmedError } from "../shared/backend";
import { resetDatasetViews } from "../shared/dataset-activity";
import { useLoadStatusStore } from "../shared/load-status-store";
import type { RecoveryReason } from "../shared/project-api";
import type { FileRow } from "./file-rows";
import { keepUnchangedInspections, projectionToFileRows } from "./file-rows";
import type { FilesCommandCalls, ProjectSyncApplyRequest } from "./files-api";
import { filesCommandCalls } from "./files-api";
import type { StoredRescanProgress, SyncProgress } from "./files-progress";
import {
  initialRescanProgress, initialSyncProgress, mergeRescanProgress, mergeSyncProgress, reconcilingSyncProgress,
  refreshingSyncProgress,
} from "./files-progress";
import type { FilesCommandOutcome, FilesReview } from "./files-schemas";
import { datasetUpdateFailureMessage, errorText, missingCleanupConfirmText, trimmedOrNull } from "./files-texts";

/** What the scan labels of the header and the File Manager read of the scan progress. */
export interface FilesRescanProgress {
  phase: string;
  processed: number;
  total: number;
  current_path: string | null;
  message: string | null;
}
export type { FileRow, SyncProgress };

export interface FilesServices extends FilesCommandCalls {
  /** The page's blocking confirm box; true when the page has none. */
  confirmMissingCleanup: (paths: string[]) => boolean;
  refreshAfterRegistryMutation: () => Promise<void>;
  refreshAfterDatasetApply: () => Promise<void>;
  enterDatasetOutcomeUnconfirmedState: () => void;
  enterDatasetRecoveryRequiredState: (reason: RecoveryReason | null) => void;
}

export interface FilesViewFields {
  projection: FilesReview | null;
  files: FileRow[];
}

export interface FilesFields extends FilesViewFields {
  databaseBusy: boolean;
  membershipPending: boolean;
  syncRunning: boolean;
  syncProgress: SyncProgress | null;
  rescanRunning: boolean;
  rescanProgress: StoredRescanProgress | null;
}

export type NormalisedOutcome = Omit<FilesCommandOutcome, "projection"> & FilesViewFields;
export type RescanResult = NormalisedOutcome & { warning: string | null };
export interface MembershipResult {
  refreshWarning: string | null;
}
export interface SyncResult {
  refreshWarning: string | null;
  datasetUpdated: boolean;
}

export interface FilesState extends FilesFields {
  invalidateProjectRequests: () => void;
  refresh: () => Promise<void>;
  setIncluded: (paths: string[], included: boolean, projectRoot: string | null) => Promise<MembershipResult | null>;
  rescan: (projectRoot: string | null) => Promise<RescanResult | null>;
  applySync: (projectRoot: string | null, expectedReviewId?: string | null) => Promise<SyncResult | null>;
}

export const INITIAL_FILES_STATE: Readonly<FilesFields> = Object.freeze({
  projection: null,
  files: [],
  databaseBusy: false,
  membershipPending: false,
  syncRunning: false,
  syncProgress: null,
  rescanRunning: false,
  rescanProgress: null,
});

export const NO_FILES_VIEW = "Corvantiline did not return a Files view.";
const FILES_VIEW_FALLBACK = "The Files view could not be refreshed.";
export const REVIEW_CHANGED_BEFORE_START =
  "Dataset update was not started because the displayed Files review changed. Review the pending changes and try again.";
export const EARLIER_MEMBERSHIP_FAILED =
  "Dataset update was not started because an earlier Membership change failed. Review the Files view and try again.";
export const REVIEW_CHANGED_WHILE_QUEUED =
  "Dataset update was not started because the Files review changed. Review the pending changes and try again.";
const MEMBERSHIP_UNCONFIRMED =
  "Corvantiline could not confirm whether the Membership change was saved. Refresh to confirm.";
const SCAN_UNCONFIRMED = "Corvantiline could not confirm whether the file scan was published. Refresh to confirm.";
const FAILURE_KINDS = new Set(["blocked", "stale_files_state", "records_build_failed", "repair_failed"]);

export function normaliseOutcome(answer: FilesCommandOutcome): NormalisedOutcome {
  const projection = answer.projection ?? null;
  return { ...answer, projection, files: projection ? projectionToFileRows(projection) : [] };
}

const viewOf = (answer: FilesViewFields): FilesViewFields => ({ projection: answer.projection, files: answer.files });
const EMPTY_VIEW: FilesViewFields = { projection: null, files: [] };

export function createFilesStore(services: FilesServices) {
  let generation = 0;
  let scanSequence = 0;
  let scanToken = 0;
  let membershipFailures = 0;
  let queue: Promise<unknown> = Promise.resolve();

  return create<FilesState>()((set, get) => {
    const enqueue = <T>(body: () => Promise<T>): Promise<T> => {
      const run = queue.then(body);
      queue = run.then(
        () => undefined,
        () => undefined,
      );
      return run;
    };

    const setView = (answer: FilesViewFields) =>
      set({ projection: answer.projection, files: keepUnchangedInspections(get().files, answer.files) });

    /** Reads the view when an answer came without one; a failure becomes a warning. */
    async function ensureProjection(answer: FilesViewFields, isStale: () => boolean, warnings: string[], prefix: string) {
      if (answer.projection !== null) return;
      try {
        const listed = normaliseOutcome(await services.listFiles());
        if (isStale()) return;
        if (listed.projection === null) throw new Error(NO_FILES_VIEW);
        setView(listed);
      } catch (error) {
        warnings.push(prefix + errorText(error, FILES_VIEW_FALLBACK));
      }
    }

    /** After an outcome the page could not confirm: empty the view, then read it and the status again. */
    async function reconcile(gen: number, reloadStatus: () => Promise<void>) {
      setView(EMPTY_VIEW);
      try {
        const listed = normaliseOutcome(await services.listFiles());
        if (gen === generation) setView(listed);
      } catch {
        // the view stays empty until the next read
      }
      if (gen !== generation) return;
      try {
        await reloadStatus();
      } catch {
        // the status is re-read on the next change
      }
    }

    async function reloadStatusInto(warnings: string[], prefix: string, fallback: string, reload: () => Promise<void>) {
      try {
        await reload();
      } catch (error) {
        warnings.push(prefix + errorText(error, fallback));
      }
    }

    const joined = (warnings: string[]) => (warnings.length === 0 ? null : warnings.join(" "));

    async function membershipBody(gen: number, paths: string[], included: boolean, root: string | null) {
      const isStale = () => gen !== generation;
      let answer: NormalisedOutcome;
      try {
        const raw = await services.setFilesIncluded(paths, included, root);
        if (raw.code === "membership_outcome_unconfirmed") {
          throw new InvokeOutcomeUnconfirmedError(trimmedOrNull(raw.message) ?? MEMBERSHIP_UNCONFIRMED);
        }
        answer = normaliseOutcome(raw);
      } catch (error) {
        if (isStale()) return null;
        if (error instanceof InvokeOutcomeUnconfirmedError) await reconcile(gen, services.refreshAfterRegistryMutation);
        if (isStale()) return null;
        membershipFailures += 1;
        throw error;
      }
      if (isStale() || answer.code === "stale_project_request") return null;
      // With the new view in hand, the local status is asked for before the view is drawn: the back
      // end answers it while the page draws the rows.
      const statusRefresh =
        answer.kind !== "blocked" && answer.projection !== null ? services.refreshAfterRegistryMutation() : null;
      statusRefresh?.catch(() => undefined);
      setView(answer);
      if (answer.kind === "blocked") {
        membershipFailures += 1;
        throw new Error(trimmedOrNull(answer.message) ?? "Corvantiline could not change Dataset membership.");
      }
      const warnings = [trimmedOrNull(answer.warning)].filter((w): w is string => w !== null);
      await ensureProjection(answer, isStale, warnings, "Dataset membership changed, but the Files view could not be refreshed. ");
      if (isStale()) return null;
      await reloadStatusInto(
        warnings,
        "Dataset membership changed, but the app could not refresh its local status. ",
        "The local Dataset status could not be refreshed.",
        statusRefresh ? () => statusRefresh : services.refreshAfterRegistryMutation,
      );
      if (isStale()) return null;
      return { refreshWarning: joined(warnings) };
    }

    async function rescanBody(gen: number, token: number, root: string | null): Promise<RescanResult | null> {
      const isCurrent = () => gen === generation && scanToken === token;
      const finish = () => {
        if (scanToken !== token) return;
        scanToken = 0;
        set({ rescanRunning: false, rescanProgress: null });
      };
      try {
        const raw = await services.rescanFiles(root, (message) => {
          if (isCurrent()) set({ rescanProgress: mergeRescanProgress(get().rescanProgress, message) });
        });
        if (gen !== generation) return null;
        if (raw.code === "stale_project_request") {
          finish();
          return { ...raw, projection: get().projection, files: get().files, warning: null };
        }
        if (raw.code === "scan_outcome_unconfirmed") {
          throw new InvokeOutcomeUnconfirmedError(trimmedOrNull(raw.message) ?? SCAN_UNCONFIRMED);
        }
        const answer = normaliseOutcome(raw);
        if (!isCurrent()) return { ...answer, warning: null };
        setView(answer);
        const warnings = [trimmedOrNull(answer.warning)].filter((w): w is string => w !== null);
        await ensureProjection(answer, () => !isCurrent(), warnings, "The scan completed, but the Files view could not be refreshed. ");
        if (!isCurrent()) return null;
        await reloadStatusInto(
          warnings,
          "The scan completed, but the app could not refresh its local status. ",
          "The local project status could not be refreshed.",
          services.refreshAfterRegistryMutation,
        );
        if (!isCurrent()) return null;
        finish();
        return { ...answer, warning: joined(warnings) };
      } catch (error) {
        if (gen !== generation) return null;
        if (error instanceof InvokeOutcomeUnconfirmedError) await reconcile(gen, services.refreshAfterRegistryMutation);
        if (gen !== generation) return null;
        finish();
        throw error;
      }
    }

    interface SyncContext {
      gen: number;
      root: string | null;
      reviewId: string;
      failuresAtStart: number;
      request: ProjectSyncApplyRequest;
      recordsChange: boolean;
    }

    /** Sends the update (and, when the back end asks, the confirmed cleanup); null when stale. */
    async function sendSync(context: SyncContext): Promise<FilesCommandOutcome | null> {
      const onProgress = (message: Parameters<Parameters<FilesServices["applyProjectSync"]>[0]>[0]) => {
        if (context.gen === generation) set({ syncProgress: mergeSyncProgress(get().syncProgress, message) });
      };
      const answer = await services.applyProjectSync(onProgress, context.request);
      if (context.gen !== generation) return null;
      const cleanup = answer.cleanup_paths ?? [];
      if (answer.kind !== "confirmation_required" || cleanup.length === 0) return answer;
      if (!services.confirmMissingCleanup([...cleanup])) return answer;
      const confirmed = await services.applyProjectSync(onProgress, {
        files_review_id: answer.projection?.files_review_id ?? context.request.files_review_id,
        expected_project_root: context.request.expected_project_root,
        cleanup_paths: [...cleanup],
        cleanup_confirmation_id: answer.cleanup_confirmation_id ?? null,
      });
      return context.gen === generation ? confirmed : null;
    }

    /** The view and the load status after a final answer; the refresh warnings it collects. */
    async function settleSync(
      context: SyncContext, answer: NormalisedOutcome, answerHadView: boolean, failed: boolean, warnings: string[],
    ) {
      const isStale = () => context.gen !== generation;
      const reload = context.recordsChange ? services.refreshAfterDatasetApply : services.refreshAfterRegistryMutation;
      if (answer.kind === "applied") {
        if (context.recordsChange) set({ syncProgress: refreshingSyncProgress(get().syncProgress) });
        await reloadStatusInto(
          warnings,
          "The Dataset was updated, but the app could not refresh its local view. ",
          "The local Dataset status could not be refreshed.",
          reload,
        );
        if (isStale()) return;
        await ensureProjection(answer, isStale, warnings, "The Dataset was updated, but the Files view could not be refreshed. ");
        return;
      }
      if (failed) {
        try {
          const listed = normaliseOutcome(await services.listFiles());
          if (!isStale()) setView(listed);
        } catch {
          if (!isStale()) setView(EMPTY_VIEW);
        }
        if (isStale()) return;
        await services.refreshAfterRegistryMutation().catch(() => undefined);
        return;
      }
      if (answer.kind === "no_op") {
        if (!answerHadView) {
          await ensureProjection(EMPTY_VIEW, isStale, warnings, "No Dataset changes were needed, but the Files view could not be refreshed. ");
          if (isStale()) return;
        }
        await reloadStatusInto(
          warnings,
          "No Dataset changes were needed, but the app could not refresh its local view. ",
          "The local Dataset status could not be refreshed.",
          services.refreshAfterRegistryMutation,
        );
        return;
      }
      await services.refreshAfterRegistryMutation();
    }

    async function syncBody(context: SyncContext): Promise<SyncResult | null> {
      const isStale = () => context.gen !== generation;
      const clearFlags = () => set({ databaseBusy: false, syncRunning: false, syncProgress: null });
      let failure: Error | null = null;
      let datasetUpdated = false;
      let warnings: string[] = [];
      try {
        if (membershipFailures !== context.failuresAtStart) throw new Error(EARLIER_MEMBERSHIP_FAILED);
        if (get().projection?.files_review_id !== context.reviewId) throw new Error(REVIEW_CHANGED_WHILE_QUEUED);
        const raw = await sendSync(context);
        if (raw === null) return null;
        let answer = normaliseOutcome(raw);
        // A no-op answer without a view keeps the current one on screen until it is read again.
        const answerHadView = answer.projection !== null;
        if (!answerHadView && answer.kind === "no_op") answer = { ...answer, ...viewOf(get()) };
        setView(answer);
        if (answer.status?.records_db_state === "recovery_required") {
          services.enterDatasetRecoveryRequiredState(answer.status.records_db_recovery_reason);
        }
        const failed = FAILURE_KINDS.has(answer.kind);
        if (failed) failure = new Error(datasetUpdateFailureMessage(answer));
        warnings = [trimmedOrNull(answer.warning)].filter((w): w is string => w !== null);
        await settleSync(context, answer, answerHadView, failed, warnings);
        datasetUpdated = answer.kind === "applied";
      } catch (error) {
        if (isStale()) return null;
        if (error instanceof InvokeOutcomeUnconfirmedError) {
          if (context.recordsChange) services.enterDatasetOutcomeUnconfirmedState();
          set({ syncProgress: reconcilingSyncProgress(get().syncProgress) });
          await reconcile(
            context.gen,
            context.recordsChange ? services.refreshAfterDatasetApply : services.refreshAfterRegistryMutation,
          );
        }
        if (isStale()) return null;
        clearFlags();
        throw error;
      }
      if (isStale()) return null;
      clearFlags();
      if (failure) throw failure;
      return { refreshWarning: joined(warnings), datasetUpdated };
    }

    return {
      ...INITIAL_FILES_STATE,

      invalidateProjectRequests: () => {
        generation += 1;
        scanToken = 0;
        membershipFailures = 0;
        queue = Promise.resolve();
        set({ ...INITIAL_FILES_STATE });
      },

      refresh: async () => {
        const gen = generation;
        let answer: FilesCommandOutcome;
        try {
          answer = await services.listFiles();
        } catch (error) {
          if (gen === generation) throw error;
          return;
        }
        if (gen === generation) setView(normaliseOutcome(answer));
      },

      setIncluded: async (paths, included, root) => {
        const s = get();
        if (paths.length === 0 || s.membershipPending || s.databaseBusy || s.rescanRunning || s.syncRunning) return null;
        const gen = generation;
        set({ membershipPending: true });
        try {
          return await enqueue(() => membershipBody(gen, [...paths], included, root));
        } finally {
          if (gen === generation) set({ membershipPending: false });
        }
      },

      rescan: (root) => {
        const s = get();
        if (s.rescanRunning || s.syncRunning || s.membershipPending || s.databaseBusy) return Promise.resolve(null);
        const gen = generation;
        scanSequence += 1;
        const token = scanSequence;
        scanToken = token;
        set({ rescanRunning: true, rescanProgress: initialRescanProgress() });
        return enqueue(() => rescanBody(gen, token, root));
      },

      applySync: async (root, expectedReviewId) => {
        const s = get();
        if (s.syncRunning || s.rescanRunning || s.membershipPending || s.projection === null) return null;
        const projection = s.projection;
        if (expectedReviewId != null && expectedReviewId !== projection.files_review_id) {
          throw new Error(REVIEW_CHANGED_BEFORE_START);
        }
        const context: SyncContext = {
          gen: generation,
          root,
          reviewId: projection.files_review_id,
          failuresAtStart: membershipFailures,
          request: {
            files_review_id: projection.files_review_id,
            expected_project_root: root,
            cleanup_paths: [...projection.cleanup_paths],
          },
          recordsChange: projection.pending_summary.records_effect !== "none",
        };
        if (context.request.cleanup_paths.length > 0 && !services.confirmMissingCleanup([...context.request.cleanup_paths])) {
          return null;
        }
        set({ databaseBusy: true, syncRunning: true, syncProgress: initialSyncProgress() });
        return enqueue(() => syncBody(context));
      },
    };
  });
}

export type FilesStore = ReturnType<typeof createFilesStore>;

const refreshLoadStatus = () => useLoadStatusStore.getState().refreshStatus();

export const FILES_SERVICES: FilesServices = {
  ...filesCommandCalls,
  confirmMissingCleanup: (paths) =>
    typeof window === "undefined" || typeof window.confirm !== "function"
      ? true
      : window.confirm(missingCleanupConfirmText(paths)),
  refreshAfterRegistryMutation: refreshLoadStatus,
  refreshAfterDatasetApply: () => {
    resetDatasetViews();
    return refreshLoadStatus();
  },
  enterDatasetOutcomeUnconfirmedState: () => {
    resetDatasetViews();
    useLoadStatusStore.setState({ recordCount: null, recordsBuildId: null, datasetQueriesEnabled: false });
  },
  enterDatasetRecoveryRequiredState: (reason) => {
    resetDatasetViews();
    useLoadStatusStore.setState({
      recordCount: null,
      recordsBuildId: null,
      recordsDbState: "recovery_required",
      recordsDbRecoveryReason: reason,
      datasetQueriesEnabled: false,
    });
  },
};

export const useFilesStore = createFilesStore(FILES_SERVICES);
