// The Metadata tab's draft and the one save loop that writes it. Edits raise the edit version; a save
// confirms a version; the loop keeps one `metadata_set` in flight and always sends the newest draft.
// Every answer is checked against the project root as it is after the wait, so answers for a project
// that is no longer open change nothing.
import { replaceEqualDeep } from "@tanstack/react-query";
import { create } from "zustand";

import { emptyMetadataDocument } from "./metadata-document";
import { copyForEdit } from "./metadata-edit-scope";
import type { DraftEditScopeInput } from "./metadata-edit-scope";
import type { ExpandedMetadataFile } from "./metadata-document";
import type { MetadataFindDevicesFromLogsResult, MetadataImportTagSheetResult, MetadataResponse, MetadataSourceIssue } from "./metadata-schemas";
import { previewOutcomeSummary, tagSheetImportSummary } from "./find-devices-texts";

export const AUTOSAVE_DELAY_MS = 700;
export const PROJECT_CHANGE_FLUSH_LIMIT_MS = 5_000;

export type MetadataSaveState = "idle" | "saving" | "error";
export type SaveErrorContext = "save" | "import";

export interface SaveRequestOptions {
  /** The revision of the stored file the document was edited from; null: no check. */
  expectedRevision: string | null;
  /** Sent while the page unloads, as a request that outlives it. */
  keepalive?: boolean;
}

export interface MetadataDraftServices {
  saveMetadata: (document: ExpandedMetadataFile, root: string | null, options: SaveRequestOptions) => Promise<MetadataResponse>;
  fetchMetadata: (root: string | null) => Promise<MetadataResponse>;
  refreshStatus: () => Promise<void>;
  writeMetadataCache: (answer: MetadataResponse, root: string | null) => void;
  /** Keeps a save's answer for the document query at the data revision the save leads to. */
  seedMetadataCache: (answer: MetadataResponse, root: string | null) => void;
  importTagSheetFromPicker: (root: string | null) => Promise<MetadataImportTagSheetResult | null>;
  applyDevicesFromLogs: (root: string | null, minimum: number) => Promise<MetadataFindDevicesFromLogsResult>;
  refetchPreview: () => Promise<unknown>;
  confirm: (message: string) => boolean;
}

interface PendingSave {
  metadata: ExpandedMetadataFile;
  root: string | null;
  version: number;
}

export interface MetadataDraftState {
  root: string | null;
  draft: ExpandedMetadataFile | null;
  /** The revision of the stored file the draft was edited from; null when not known. */
  revision: string | null;
  /** The last save was refused because the stored file changed since the draft was read. */
  conflict: boolean;
  editVersion: number;
  savedVersion: number;
  saveState: MetadataSaveState;
  saveError: string | null;
  saveErrorContext: SaveErrorContext;
  lastMessage: string | null;
  sourceIssues: MetadataSourceIssue[];
  resetting: boolean;
  tagSheetImporting: boolean;
  deviceMiningApplying: boolean;
  findDevicesOpen: boolean;
  minimumDetections: number;

  setProjectRoot: (root: string | null) => void;
  receiveDocument: (answer: MetadataResponse, root: string | null) => void;
  /** Applies `change` to a copy of the draft; with a scope only that part is copied (metadata-edit-scope). */
  editDraft: (change: (document: ExpandedMetadataFile) => void, scope?: DraftEditScopeInput) => void;
  commitDraft: (document: ExpandedMetadataFile) => void;
  setLastMessage: (message: string | null) => void;
  requestMetadataSave: (document: ExpandedMetadataFile, version: number, root: string | null) => Promise<void>;
  saveMetadataNow: () => void;
  /** Answers the failure's message when the reset failed, else null. */
  resetMetadataFile: () => Promise<string | null>;
  /** Replaces the draft by the stored document (after a refused save), discarding unsaved edits. */
  reloadStoredMetadata: () => Promise<void>;
  importTagSheet: (canPickTagSheetFile: boolean, activeSheet: string) => Promise<void>;
  applyDevicesFromLogs: () => Promise<void>;
  setFindDevicesOpen: (open: boolean) => void;
  setMinimumDetections: (minimum: number) => void;
  flushBeforeProjectChange: (limitMs?: number) => Promise<{ saved: true } | { saved: false; message: string }>;
  /** True while edits are unsaved or a save is on its way. */
  hasPendingWork: () => boolean;
  /** Starts saving unsaved edits at once, without the autosave delay. */
  saveWithoutDelay: () => void;
  /** The page is going away: sends the newest draft with a request that outlives the page. */
  sendOnTheWayOut: () => void;
  dispose: () => void;
}

/** The end of metadata_set's refusal of a document edited from an older revision of the file. */
export const STALE_REVISION_TAIL = " was refused because the stored metadata changed since it was read; nothing was written.";

export const isStaleRevisionFailure = (error: unknown) => failureText(error).endsWith(STALE_REVISION_TAIL);

/** The kind the command layer puts before an argument refusal's message. */
const INVALID_ARGS_PREFIX = "invalid args: ";

/** A refusal of a stale save as the user reads it: what was refused and why, without the command layer's kind. */
export function staleRevisionText(error: unknown): string {
  const text = failureText(error);
  return text.startsWith(INVALID_ARGS_PREFIX) ? text.slice(INVALID_ARGS_PREFIX.length) : text;
}

export function failureText(error: unknown, fallback = "Unknown error"): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error !== null && error !== undefined && !(error instanceof Error)) {
    const text = String(error);
    if (text.trim() !== "") return text;
  }
  return fallback;
}

/**
 * A document read or saved, made to share every record that equals the draft's: what is derived per
 * record object (validation, rows, summaries) is then kept, and taking a save's answer on a large
 * document costs a comparison, not a new layout of every record.
 */
export function shareUnchanged(previous: ExpandedMetadataFile | null, next: ExpandedMetadataFile): ExpandedMetadataFile {
  return previous === null ? next : replaceEqualDeep(previous, next);
}

export function cloneDocument(document: ExpandedMetadataFile): ExpandedMetadataFile {
  return typeof structuredClone === "function" ? structuredClone(document) : (JSON.parse(JSON.stringify(document)) as ExpandedMetadataFile);
}

export function canSaveMetadataNow(input: { hasDraft: boolean; saveState: MetadataSaveState; tagSheetImporting: boolean }): boolean {
  return input.hasDraft && input.saveState !== "saving" && !input.tagSheetImporting;
}

export function saveStatusText(input: {
  editVersion: number;
  savedVersion: number;
  saveState: MetadataSaveState;
  saveError: string | null;
  saveErrorContext: SaveErrorContext;
}): string {
  const prefix = input.saveErrorContext === "import" ? "Import failed" : "Save failed";
  if (input.saveState === "error") return input.saveError ? `${prefix}: ${input.saveError}` : prefix;
  if (input.saveState === "saving") return input.saveErrorContext === "import" ? "Importing" : "Saving";
  return input.editVersion === input.savedVersion ? "Saved" : "Unsaved";
}

export function canImportTagSheetNow(input: {
  activeView: string;
  canPickTagSheetFile: boolean;
  hasDraft: boolean;
  hasProjectRoot: boolean;
  localVersion: number;
  savedVersion: number;
  saveState: MetadataSaveState;
  tagSheetImporting: boolean;
}): boolean {
  return (
    input.activeView === "devices" &&
    input.canPickTagSheetFile &&
    input.hasDraft &&
    input.hasProjectRoot &&
    input.localVersion === input.savedVersion &&
    input.saveState !== "saving" &&
    !input.tagSheetImporting
  );
}

/** The import gate's inputs as the store holds them. */
export function tagSheetImportInput(s: MetadataDraftState, activeView: string, canPickTagSheetFile: boolean): Parameters<typeof canImportTagSheetNow>[0] {
  return {
    activeView,
    canPickTagSheetFile,
    hasDraft: s.draft !== null,
    hasProjectRoot: s.root !== null,
    localVersion: s.editVersion,
    savedVersion: s.savedVersion,
    saveState: s.saveState,
    tagSheetImporting: s.tagSheetImporting,
  };
}

export function tagSheetImportButtonState(input: Parameters<typeof canImportTagSheetNow>[0]): { visible: boolean; disabled: boolean } {
  const visible = input.activeView === "devices" && input.canPickTagSheetFile;
  return { visible, disabled: !visible || !canImportTagSheetNow(input) };
}

export const shouldApplyTagSheetImportResult = (versionAtStart: number, versionNow: number) => versionAtStart === versionNow;

export function planCanceledTagSheetImportTransition<T>(input: { draft: T; localVersion: number; savedVersion: number }) {
  return {
    saveState: "idle" as const,
    saveError: null,
    saveErrorContext: "save" as const,
    lastImport: null,
    applyMetadata: false,
    bumpVersion: false,
    writeMetadataCache: false,
    draft: input.draft,
    localVersion: input.localVersion,
    savedVersion: input.savedVersion,
  };
}

const RESET_STATE = {
  draft: null,
  revision: null,
  conflict: false,
  editVersion: 0,
  savedVersion: 0,
  saveState: "idle" as MetadataSaveState,
  saveError: null,
  saveErrorContext: "save" as SaveErrorContext,
  lastMessage: null,
  sourceIssues: [],
  resetting: false,
  tagSheetImporting: false,
  deviceMiningApplying: false,
  findDevicesOpen: false,
};

export function createMetadataDraftStore(services: MetadataDraftServices) {
  let pending: PendingSave | null = null;
  let loopRunning = false;
  let autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  const settledWaiters = new Set<() => void>();

  const store = create<MetadataDraftState>()((set, get) => {
    const unsaved = () => get().editVersion !== get().savedVersion;
    const rootMoved = (root: string | null) => get().root !== root;
    const saveLoopBusy = () => loopRunning || pending !== null;
    const notifySettled = () => {
      for (const waiter of [...settledWaiters]) waiter();
    };

    async function refreshStatusQuietly() {
      try {
        await services.refreshStatus();
      } catch {
        // the load status is refreshed again by the next change
      }
    }

    /** An answer that replaces the draft as a new saved version (reset, import, apply, reload). */
    function adoptAsSavedVersion(answer: MetadataResponse, root: string | null, versionAtStart: number) {
      const version = versionAtStart + 1;
      const draft = shareUnchanged(get().draft, answer.metadata);
      services.writeMetadataCache({ metadata: draft, revision: answer.revision, source_issues: answer.source_issues }, root);
      pending = null;
      set({
        editVersion: version,
        savedVersion: version,
        draft,
        revision: answer.revision ?? null,
        conflict: false,
        sourceIssues: answer.source_issues,
        saveState: "idle",
        saveError: null,
        saveErrorContext: "save",
      });
    }

    /** An import or apply that failed or was refused; `lastMessage` undefined leaves the message. */
    function importFailed(message: string, lastMessage?: string) {
      set({ saveState: "error", saveError: message, saveErrorContext: "import", ...(lastMessage === undefined ? {} : { lastMessage }) });
    }

    function bumpEditVersion() {
      const { saveState, editVersion } = get();
      set({
        editVersion: editVersion + 1,
        saveState: saveState === "saving" ? "saving" : "idle",
        saveError: null,
        saveErrorContext: "save",
      });
    }

    async function requestMetadataSave(metadata: ExpandedMetadataFile, version: number, root: string | null): Promise<void> {
      pending = { metadata, root, version };
      set({ saveState: "saving", saveError: null, saveErrorContext: "save" });
      if (loopRunning) return;
      loopRunning = true;
      let failed = false;
      while (pending) {
        const request: PendingSave = pending;
        pending = null;
        let answer: MetadataResponse;
        try {
          answer = await services.saveMetadata(request.metadata, request.root, { expectedRevision: get().revision });
        } catch (error) {
          if (rootMoved(request.root)) continue;
          if (isStaleRevisionFailure(error)) {
            // Every newer draft would be refused the same way: the user decides (reload) first.
            pending = null;
            set({ saveState: "error", saveError: staleRevisionText(error), saveErrorContext: "save", conflict: true });
            failed = true;
            break;
          }
          const { editVersion, draft } = get();
          if (editVersion !== request.version && draft) {
            pending = { metadata: draft, root: request.root, version: editVersion };
            continue;
          }
          set({ saveState: "error", saveError: failureText(error), saveErrorContext: "save" });
          failed = true;
          break;
        }
        if (rootMoved(request.root)) continue;
        // The answer shares the draft's unchanged records, in the cache as in the draft: the page
        // then holds one copy of them, and later comparisons with the cache stop at shared records.
        const saved = { ...answer, metadata: shareUnchanged(get().draft, answer.metadata) };
        // The stored file is now this answer's, whether or not newer edits wait to be sent.
        set({ revision: saved.revision ?? null });
        services.seedMetadataCache(saved, request.root);
        await refreshStatusQuietly();
        if (rootMoved(request.root)) continue;
        if (get().editVersion === request.version) {
          services.writeMetadataCache(saved, request.root);
          set({ savedVersion: request.version, draft: shareUnchanged(get().draft, saved.metadata), sourceIssues: replaceEqualDeep(get().sourceIssues, saved.source_issues) });
        }
        const { draft, editVersion } = get();
        if (unsaved() && !pending && draft) pending = { metadata: draft, root: request.root, version: editVersion };
      }
      if (!failed) set({ saveState: "idle" });
      loopRunning = false;
      if (!failed) {
        const next = pending as PendingSave | null;
        const { draft, root, editVersion } = get();
        if (next) void requestMetadataSave(next.metadata, next.version, next.root);
        else if (draft && root !== null && unsaved()) void requestMetadataSave(draft, editVersion, root);
      }
      notifySettled();
    }

    return {
      root: null,
      ...RESET_STATE,
      minimumDetections: 2,

      setProjectRoot: (root) => {
        if (root === get().root) return;
        pending = null;
        set({ root, ...RESET_STATE });
      },

      receiveDocument: (answer, root) => {
        if (rootMoved(root) || unsaved()) return;
        set({ draft: shareUnchanged(get().draft, answer.metadata), revision: answer.revision ?? null, sourceIssues: replaceEqualDeep(get().sourceIssues, answer.source_issues) });
      },

      editDraft: (change, scope) => {
        const copy = copyForEdit(get().draft ?? emptyMetadataDocument(), scope);
        change(copy);
        set({ draft: copy, lastMessage: null });
        bumpEditVersion();
      },

      commitDraft: (document) => {
        set({ draft: document });
        bumpEditVersion();
      },

      setLastMessage: (message) => set({ lastMessage: message }),

      requestMetadataSave,

      saveMetadataNow: () => {
        const { draft, root, saveState, tagSheetImporting, editVersion } = get();
        if (!draft || root === null || !canSaveMetadataNow({ hasDraft: true, saveState, tagSheetImporting })) return;
        void requestMetadataSave(draft, editVersion, root);
      },

      resetMetadataFile: async () => {
        const { root, resetting } = get();
        if (root === null || resetting) return null;
        if (!services.confirm("Replace the unreadable metadata file with a new empty metadata file?")) return null;
        set({ resetting: true, saveState: "saving", saveError: null, saveErrorContext: "save" });
        try {
          // The unreadable file is replaced whatever it holds now.
          const answer = await services.saveMetadata(emptyMetadataDocument(), root, { expectedRevision: null });
          if (rootMoved(root)) return null;
          await refreshStatusQuietly();
          if (rootMoved(root)) return null;
          adoptAsSavedVersion(answer, root, get().editVersion);
          return null;
        } catch (error) {
          if (rootMoved(root)) return null;
          const message = failureText(error);
          set({ saveState: "error", saveError: message, saveErrorContext: "save" });
          return message;
        } finally {
          if (!rootMoved(root)) set({ resetting: false });
        }
      },

      importTagSheet: async (canPickTagSheetFile, activeSheet) => {
        const s = get();
        const root = s.root;
        if (root === null || !canImportTagSheetNow(tagSheetImportInput(s, activeSheet, canPickTagSheetFile))) return;
        const versionAtStart = s.editVersion;
        set({ tagSheetImporting: true, saveState: "saving", saveError: null, saveErrorContext: "import", lastMessage: "Importing tag sheet" });
        try {
          const answer = await services.importTagSheetFromPicker(root);
          if (rootMoved(root)) return;
          if (answer === null) {
            const next = planCanceledTagSheetImportTransition({ draft: get().draft, localVersion: get().editVersion, savedVersion: get().savedVersion });
            set({ saveState: next.saveState, saveError: next.saveError, saveErrorContext: next.saveErrorContext, lastMessage: next.lastImport });
            return;
          }
          await refreshStatusQuietly();
          if (rootMoved(root)) return;
          if (!shouldApplyTagSheetImportResult(versionAtStart, get().editVersion)) {
            importFailed("Metadata changed while the tag sheet import was running. Review the current metadata and import again.", "Tag sheet import canceled");
            return;
          }
          adoptAsSavedVersion(answer, root, versionAtStart);
          set({ lastMessage: tagSheetImportSummary(answer.import) });
        } catch (error) {
          if (!rootMoved(root)) importFailed(failureText(error), "Tag sheet import failed");
        } finally {
          if (!rootMoved(root)) set({ tagSheetImporting: false });
        }
      },

      applyDevicesFromLogs: async () => {
        const root = get().root;
        if (root === null) return;
        if (unsaved()) {
          importFailed("Save metadata before applying receiver-log device changes.");
          return;
        }
        const versionAtStart = get().editVersion;
        set({ deviceMiningApplying: true, saveState: "saving", saveError: null, saveErrorContext: "import", lastMessage: "Finding devices from logs" });
        try {
          const answer = await services.applyDevicesFromLogs(root, get().minimumDetections);
          if (rootMoved(root)) return;
          await refreshStatusQuietly();
          if (rootMoved(root)) return;
          if (get().editVersion !== versionAtStart) {
            importFailed("Metadata changed while receiver-log device mining was running. Review the current metadata and apply again.", "Device mining canceled");
            return;
          }
          adoptAsSavedVersion(answer, root, versionAtStart);
          set({ lastMessage: previewOutcomeSummary(answer.preview), findDevicesOpen: false });
          try {
            await services.refetchPreview();
          } catch {
            // the dialog shows a failed preview by itself
          }
        } catch (error) {
          if (!rootMoved(root)) importFailed(failureText(error), "Device mining failed");
        } finally {
          if (!rootMoved(root)) set({ deviceMiningApplying: false });
        }
      },

      reloadStoredMetadata: async () => {
        const root = get().root;
        if (root === null) return;
        try {
          const answer = await services.fetchMetadata(root);
          if (rootMoved(root)) return;
          adoptAsSavedVersion(answer, root, get().editVersion);
        } catch (error) {
          if (!rootMoved(root)) set({ saveState: "error", saveError: failureText(error), saveErrorContext: "save" });
        }
      },

      setFindDevicesOpen: (open) => set({ findDevicesOpen: open }),
      setMinimumDetections: (minimum) => set({ minimumDetections: minimum }),

      flushBeforeProjectChange: async (limitMs = PROJECT_CHANGE_FLUSH_LIMIT_MS) => {
        if (get().root === null || !get().draft) return { saved: true };
        get().saveWithoutDelay();
        // Only the save loop is waited for: an import or apply that runs with nothing unsaved
        // leaves nothing to wait for.
        if (saveLoopBusy()) {
          await new Promise<void>((resolve) => {
            const done = () => {
              if (saveLoopBusy()) return;
              settledWaiters.delete(done);
              clearTimeout(timer);
              resolve();
            };
            const timer = setTimeout(() => {
              settledWaiters.delete(done);
              resolve();
            }, limitMs);
            settledWaiters.add(done);
          });
        }
        if (!unsaved()) return { saved: true };
        const state = get();
        if (state.saveState === "error") return { saved: false, message: saveStatusText(state) };
        return { saved: false, message: "The metadata edits could not be saved in time." };
      },

      hasPendingWork: () => unsaved() || saveLoopBusy(),

      saveWithoutDelay: () => {
        const { draft, root, editVersion, conflict } = get();
        if (root === null || !draft || conflict || loopRunning || !unsaved()) return;
        if (autosaveTimer !== null) {
          clearTimeout(autosaveTimer);
          autosaveTimer = null;
        }
        void requestMetadataSave(draft, editVersion, root);
      },

      sendOnTheWayOut: () => {
        const { draft, root, conflict, revision } = get();
        if (root === null || !draft || conflict || !(unsaved() || saveLoopBusy())) return;
        // A save in flight may not reach the back end once the page is gone: the newest draft goes
        // again, edited from the same stored revision, so whichever lands first is kept and the
        // other is refused.
        services.saveMetadata(draft, root, { expectedRevision: revision, keepalive: true }).catch(() => {});
      },

      dispose: () => {
        if (autosaveTimer !== null) clearTimeout(autosaveTimer);
        autosaveTimer = null;
      },
    };
  });

  // Autosave: re-armed by every change of what decides it, fired 700 ms after the last one.
  store.subscribe((state, previous) => {
    const relevant =
      state.draft !== previous.draft ||
      state.editVersion !== previous.editVersion ||
      state.savedVersion !== previous.savedVersion ||
      state.root !== previous.root ||
      state.saveState !== previous.saveState ||
      state.conflict !== previous.conflict ||
      state.tagSheetImporting !== previous.tagSheetImporting;
    if (!relevant) return;
    if (autosaveTimer !== null) {
      clearTimeout(autosaveTimer);
      autosaveTimer = null;
    }
    const due =
      state.root !== null &&
      state.draft !== null &&
      state.editVersion !== state.savedVersion &&
      state.saveState !== "saving" &&
      !state.conflict &&
      !state.tagSheetImporting;
    if (!due) return;
    autosaveTimer = setTimeout(() => {
      autosaveTimer = null;
      const now = store.getState();
      if (now.draft && now.root !== null) void now.requestMetadataSave(now.draft, now.editVersion, now.root);
    }, AUTOSAVE_DELAY_MS);
  });

  return store;
}

export type MetadataDraftStore = ReturnType<typeof createMetadataDraftStore>;
