// Asks the shell for a campaign once start-up has finished and plays it once per run id; the
// runner module is fetched only when a campaign exists.
import { useEffect } from "react";
import { invokeBackend, isDesktopRuntime } from "../../shared/backend";

const RESULT_TOO_LARGE = "media campaign result exceeds the 4 MiB limit";
const KEPT_MESSAGE_CHARACTERS = 2000;

/**
 * The start of `text`, at most `units` UTF-16 code units, cut between code points: a surrogate pair
 * is never split, since a lone half makes the result JSON the back end cannot read.
 */
export function startAtCodePoint(text: string, units: number): string {
  if (text.length <= units) return text;
  const last = text.charCodeAt(units - 1);
  const splitsPair = last >= 0xd800 && last <= 0xdbff;
  return text.slice(0, splitsPair ? units - 1 : units);
}

/**
 * The result sent in place of one the shell refused as too large: the run's identity, times and
 * counts, no per-step records, `rejected`, and a rejection saying why (with the start of the run's
 * own rejection, if it had one).
 */
export function oversizedResult<T extends { rejection: { message: string } | null; setup: unknown[]; cues: unknown[]; window: unknown }>(
  result: T,
): T {
  const own = result.rejection?.message;
  const message =
    `${RESULT_TOO_LARGE} (${result.setup.length} setup records, ${result.cues.length} cue records)` +
    (own ? `; the run's rejection began: ${startAtCodePoint(own, KEPT_MESSAGE_CHARACTERS)}` : "");
  const window = result.window !== null && typeof result.window === "object" && "error" in result.window ? null : result.window;
  return { ...result, status: "rejected", setup: [], cues: [], window, rejection: { message } };
}

/** Run ids started in this page; a remount never plays a campaign twice. */
const startedRunIds = new Set<string>();

export interface BootstrapDeps {
  desktop: boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  loadRunner: () => Promise<typeof import("./campaign-page")>;
  startedRunIds: Set<string>;
}

const defaultDeps: BootstrapDeps = {
  desktop: isDesktopRuntime,
  invoke: (command, args) => invokeBackend(command, args),
  loadRunner: () => import("./campaign-page"),
  startedRunIds,
};

/** One bootstrap round; `active` tells whether the component is still enabled and mounted. */
export async function bootstrapMediaCampaign(active: () => boolean, deps: BootstrapDeps = defaultDeps): Promise<void> {
  if (!deps.desktop) return;
  try {
    const context = (await deps.invoke("media_campaign_context")) as { request?: unknown } | null;
    if (!active() || context === null || context === undefined) return;
    const runner = await deps.loadRunner();
    const request = runner.readMediaCampaignRequest(context.request);
    if (deps.startedRunIds.has(request.runId)) return;
    deps.startedRunIds.add(request.runId);
    const result = await runner.playMediaCampaign(request);
    try {
      await deps.invoke("media_campaign_finish", { result });
    } catch (error) {
      // A result past the shell's size limit still ends the run as a rejection the driver can read.
      if (!String(error instanceof Error ? error.message : error).includes(RESULT_TOO_LARGE)) throw error;
      await deps.invoke("media_campaign_finish", { result: oversizedResult(result) });
    }
  } catch (error) {
    console.error("Media campaign failed", error);
  }
}

export function MediaCampaignBootstrap({ enabled }: { enabled: boolean }) {
  useEffect(() => {
    if (!enabled) return;
    let active = true;
    void bootstrapMediaCampaign(() => active);
    return () => {
      active = false;
    };
  }, [enabled]);
  return null;
}
