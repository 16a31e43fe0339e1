import { describe, expect, it } from "vitest";
import * as z from "zod/mini";
import type { PageBridge } from "./page-bridge";
import { invokeWithProgressChannel } from "./progress-channel";

/** A bridge whose command sends the given messages on the call's channel before answering. */
function fakeBridge(messages: unknown[], answer: unknown) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const bridge: PageBridge = {
    channel: (onMessage) => ({ toJSON: () => "__channel__", onMessage }) as never,
    invoke: async (command, args) => {
      calls.push({ command, args });
      const channel = args?.onProgress as unknown as { onMessage: (m: unknown) => void };
      messages.forEach((message) => channel.onMessage(message));
      return answer;
    },
  };
  return { bridge, calls };
}

describe("progress over a bridge channel", () => {
  const Progress = z.object({ phase: z.string(), processed: z.number() });

  it("delivers valid messages in order, drops invalid ones and a throwing callback, and answers", async () => {
    const { bridge, calls } = fakeBridge(
      [{ phase: "a", processed: 1 }, { phase: 2 }, { phase: "b", processed: 2 }, { phase: "c", processed: 3 }],
      { kind: "scanned" },
    );
    const seen: unknown[] = [];
    const answer = await invokeWithProgressChannel(
      "files_rescan",
      { expected_project_root: "/p" },
      Progress,
      (message) => {
        seen.push(message.phase);
        if (message.phase === "b") throw new Error("view failed");
      },
      bridge,
    );
    expect(answer).toEqual({ kind: "scanned" });
    expect(seen).toEqual(["a", "b", "c"]);
    expect(Object.keys(calls[0].args ?? {})).toEqual(["expectedProjectRoot", "onProgress"]);
  });

  it("keeps nested snake_case keys of the Dataset-update request", async () => {
    const { bridge, calls } = fakeBridge([], null);
    const request = { files_review_id: "r1", expected_project_root: "/p" };
    await invokeWithProgressChannel("project_sync_apply", { request }, Progress, () => {}, bridge);
    expect(calls[0].args?.request).toBe(request);
  });
});
