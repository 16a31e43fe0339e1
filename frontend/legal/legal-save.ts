// The Markdown of a legal document exactly as shown by its digest, and saving it: through the
// desktop's native save dialog, or the browser's save-file picker where one exists.
import type { LegalDocument } from "./legal-package-types";
import { SHARED_NOTICES_TOKEN, THIRD_PARTY_DOCUMENT_ID } from "./legal-package-types";

export type SaveOutcome = "saved" | "canceled" | "unsupported";

/** The text to show and save; for the third-party notices, the frame with the shared notices joined in. */
export function legalDocumentMarkdown(document: LegalDocument, sharedNotices: string): string {
  if (document.id !== THIRD_PARTY_DOCUMENT_ID) return document.text;
  if (document.text.split(SHARED_NOTICES_TOKEN).length !== 2) {
    throw new Error(`${document.id}/${document.locale} must contain the shared notice token exactly once`);
  }
  return document.text.replace(SHARED_NOTICES_TOKEN, () => sharedNotices);
}

export function legalDocumentFileName(document: LegalDocument): string {
  return `${document.id}-${document.locale}-${document.version}.md`;
}

interface WritableFile {
  write(data: string): Promise<void>;
  close(): Promise<void>;
}
export interface SaveFilePickerHost {
  showSaveFilePicker?: (options: {
    suggestedName: string;
    types: { description: string; accept: Record<string, string[]> }[];
  }) => Promise<{ createWritable(): Promise<WritableFile> }>;
}

export interface SaveMarkdownDeps {
  desktop: boolean;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  /** The object that may offer `showSaveFilePicker` (the window in a browser). */
  pickerHost: SaveFilePickerHost | undefined;
}

function isAbort(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export async function saveMarkdownFile(suggestedFilename: string, contents: string, deps: SaveMarkdownDeps): Promise<SaveOutcome> {
  if (deps.desktop) {
    const answer = await deps.invoke("legal_document_save", { suggested_filename: suggestedFilename, contents });
    if (answer === true) return "saved";
    if (answer === false) return "canceled";
    throw new Error("legal_document_save gave an unexpected answer");
  }
  const picker = deps.pickerHost?.showSaveFilePicker;
  if (typeof picker !== "function") return "unsupported";
  let handle;
  try {
    handle = await picker.call(deps.pickerHost, {
      suggestedName: suggestedFilename,
      types: [{ description: "Markdown document", accept: { "text/markdown": [".md"] } }],
    });
  } catch (error) {
    if (isAbort(error)) return "canceled";
    throw error;
  }
  const writable = await handle.createWritable();
  await writable.write(contents);
  await writable.close();
  return "saved";
}

export function saveLegalDocument(document: LegalDocument, sharedNotices: string, deps: SaveMarkdownDeps): Promise<SaveOutcome> {
  let contents: string;
  try {
    contents = legalDocumentMarkdown(document, sharedNotices);
  } catch (error) {
    return Promise.reject(error);
  }
  return saveMarkdownFile(legalDocumentFileName(document), contents, deps);
}

export interface SaveReactionDeps {
  save: () => Promise<SaveOutcome>;
  showSuccess: (message: string) => unknown;
  showError: (message: string, options?: { description: string }) => unknown;
}

/** Saves and tells the user: a toast for saved, unavailable and failed; nothing when canceled. */
export async function saveAndReport(
  texts: { saved: string; saveFailed: string; saveUnavailable: string; saveUnavailableDescription: string },
  deps: SaveReactionDeps,
): Promise<SaveOutcome | "failed"> {
  let outcome: SaveOutcome;
  try {
    outcome = await deps.save();
  } catch {
    // The shell's, the writer's or the token check's text is not shown: the user can only retry.
    deps.showError(texts.saveFailed);
    return "failed";
  }
  if (outcome === "saved") deps.showSuccess(texts.saved);
  if (outcome === "unsupported") deps.showError(texts.saveUnavailable, { description: texts.saveUnavailableDescription });
  return outcome;
}
