// The page's side of the four Files commands: the arguments on the wire, the progress of the two
// long ones, and the checks of every answer. A state-changing command whose final answer fails its
// check may still have done its work, so that failure is an unconfirmed outcome, not an error.
import type * as z from "zod/mini";
import type { InvokeArgs, InvokeOptions } from "../shared/backend";
import {
  backendCapabilities, invokeBackend, invokeBackendConfirmed, invokeBackendStreaming, InvokeOutcomeUnconfirmedError,
} from "../shared/backend";
import { invokeWithProgressChannel } from "../shared/progress-channel";
import { validateBackendResponse } from "../shared/validation";
import type { FilesCommandOutcome, FilesRescanProgress, ProjectSyncApplyProgress } from "./files-schemas";
import { FilesCommandOutcomeSchema, FilesRescanProgressSchema, ProjectSyncApplyProgressSchema } from "./files-schemas";

export interface ProjectSyncApplyRequest {
  files_review_id: string;
  expected_project_root: string | null;
  cleanup_paths: string[];
  cleanup_confirmation_id?: string | null;
}

export interface FilesCommandCalls {
  listFiles: () => Promise<FilesCommandOutcome>;
  setFilesIncluded: (paths: string[], included: boolean, projectRoot: string | null) => Promise<FilesCommandOutcome>;
  rescanFiles: (
    projectRoot: string | null,
    onProgress: (progress: FilesRescanProgress) => void,
  ) => Promise<FilesCommandOutcome>;
  applyProjectSync: (
    onProgress: (progress: ProjectSyncApplyProgress) => void,
    request: ProjectSyncApplyRequest,
  ) => Promise<FilesCommandOutcome>;
}

export interface FilesTransport {
  ipcProgressChannels: boolean;
  invokeBackend: (command: string, args?: InvokeArgs, options?: InvokeOptions) => Promise<unknown>;
  invokeBackendConfirmed: (command: string, args?: InvokeArgs, options?: InvokeOptions) => Promise<unknown>;
  invokeBackendStreaming: (command: string, args: InvokeArgs, onProgress: (payload: unknown) => void) => Promise<unknown>;
  invokeWithProgressChannel: typeof invokeWithProgressChannel;
}

const UNVALIDATED_OUTCOME =
  ": Corvantiline returned a final outcome that the app could not validate. The operation may have completed; refresh to confirm.";

/** The final answer of a state-changing command: one that fails its check is an unconfirmed outcome. */
export function validateFinalOutcome(command: string, answer: unknown): FilesCommandOutcome {
  try {
    return validateBackendResponse(command, FilesCommandOutcomeSchema, answer);
  } catch (error) {
    const detail = error instanceof Error ? error.message.trim() : "";
    throw new InvokeOutcomeUnconfirmedError(`${command}${UNVALIDATED_OUTCOME}${detail ? ` ${detail}` : ""}`);
  }
}

/** Checks each progress message; one that fails, or whose handler throws, is dropped. */
function checkedProgress<T extends z.ZodMiniType>(label: string, schema: T, onProgress: (message: z.infer<T>) => void) {
  return (payload: unknown) => {
    try {
      onProgress(validateBackendResponse(label, schema, payload));
    } catch {
      // dropped: the final answer decides
    }
  };
}

export function createFilesCommandCalls(transport: FilesTransport): FilesCommandCalls {
  async function longCommand<T extends z.ZodMiniType>(
    command: string,
    args: InvokeArgs,
    schema: T,
    onProgress: (message: z.infer<T>) => void,
  ): Promise<FilesCommandOutcome> {
    const answer = transport.ipcProgressChannels
      ? await transport.invokeWithProgressChannel(command, args, schema, onProgress)
      : await transport.invokeBackendStreaming(command, args, checkedProgress(`${command} progress`, schema, onProgress));
    return validateFinalOutcome(command, answer);
  }

  return {
    listFiles: async () =>
      validateBackendResponse("files_list", FilesCommandOutcomeSchema, await transport.invokeBackend("files_list")),
    setFilesIncluded: async (paths, included, projectRoot) =>
      validateFinalOutcome(
        "files_set_included",
        await transport.invokeBackendConfirmed("files_set_included", {
          paths,
          included,
          expected_project_root: projectRoot,
        }),
      ),
    rescanFiles: (projectRoot, onProgress) =>
      longCommand("files_rescan", { expected_project_root: projectRoot }, FilesRescanProgressSchema, onProgress),
    applyProjectSync: (onProgress, request) =>
      longCommand(
        "project_sync_apply",
        transport.ipcProgressChannels ? { request } : { ...request },
        ProjectSyncApplyProgressSchema,
        onProgress,
      ),
  };
}

export const filesCommandCalls = createFilesCommandCalls({
  ipcProgressChannels: backendCapabilities.ipcProgressChannels,
  invokeBackend,
  invokeBackendConfirmed,
  invokeBackendStreaming,
  invokeWithProgressChannel,
});
