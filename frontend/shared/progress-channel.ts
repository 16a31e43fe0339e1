// Progress of a long job over a channel of the desktop page bridge. Each message is checked before
// it reaches the caller; a message that fails its check, or a callback that throws, is dropped.
import type * as z from "zod/mini";
import type { InvokeArgs } from "./backend";
import { loadPageBridge, toCamelCaseArgs } from "./backend";
import type { PageBridge } from "./page-bridge";
import { validateBackendResponse } from "./validation";

/** Resolves to the final answer, unvalidated: the caller checks it. */
export async function invokeWithProgressChannel<T extends z.ZodMiniType>(
  command: string,
  args: InvokeArgs,
  progressSchema: T,
  onProgress: (message: z.infer<T>) => void,
  bridge?: PageBridge,
): Promise<unknown> {
  const pageBridge = bridge ?? (await loadPageBridge());
  const channel = pageBridge.channel((message) => {
    try {
      onProgress(validateBackendResponse(`${command} progress`, progressSchema, message));
    } catch {
      // dropped: the final answer decides the outcome
    }
  });
  return pageBridge.invoke(command, { ...toCamelCaseArgs(args), onProgress: channel });
}
