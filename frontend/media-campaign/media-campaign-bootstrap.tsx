// Asks the shell for a campaign once start-up has finished and plays it once per run id; the
// runner module is fetched only when a campaign exists.
import { useEffect } from "react";
import { invokeBackend, isDesktopRuntime } from "../app/backend";

/** Run ids started in this page; a remount never plays a campaign twice. */
const startedRunIds = new Set<string>();

export interface BootstrapDeps {
  desktop: boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  loadRunner: () => Promise<typeof import("./runner")>;
  startedRunIds: Set<string>;
}

const defaultDeps: BootstrapDeps = {
  desktop: isDesktopRuntime,
  invoke: (command, args) => invokeBackend(command, args),
  loadRunner: () => import("./runner"),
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
    const result = await runner.runMediaCampaign(request);
    await deps.invoke("media_campaign_finish", { result });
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
