// The modal "Updating Dataset" window shown while a Dataset update runs. It cannot be closed: the
// frame removes it when the store clears its running flag.
import { RefreshCwIcon } from "lucide-react";
import { TooltipRegion } from "../shared/ui/tooltip";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import { syncProgressAnnouncement, syncProgressView } from "./files-progress";
import { useFilesStore } from "./files-store";
import { ProgressBlock } from "./progress-bar";

export function SyncProgressDialog() {
  const running = useFilesStore((s) => s.syncRunning);
  const progress = useFilesStore((s) => s.syncProgress);
  const view = syncProgressView(progress);
  return (
    <Dialog open={running} disablePointerDismissal onOpenChange={() => {}}>
      <DialogContent showCloseButton={false} data-testid="sync-progress-dialog" className="sm:max-w-[32rem]">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <RefreshCwIcon className="size-4 animate-spin text-muted-foreground motion-reduce:animate-none" aria-hidden />
            Updating Dataset
          </DialogTitle>
          <DialogDescription>
            Applying pending file and Dataset changes. The current Dataset remains unchanged unless the update can be
            published safely.
          </DialogDescription>
        </DialogHeader>
        <span role="status" aria-live="polite" aria-atomic="true" className="sr-only" data-testid="sync-progress-status">
          {syncProgressAnnouncement(view.label)}
        </span>
        <TooltipRegion>
          <ProgressBlock
            name="Updating Dataset"
            label={view.label}
            count={view.count}
            detail={view.detail}
            percent={view.percent}
            path={progress?.current_path ?? null}
          />
        </TooltipRegion>
        <p className="h-4 text-xs text-muted-foreground tabular-nums" data-testid="sync-progress-records">
          {view.records ?? (
            <span className="invisible" aria-hidden>
              Records count unavailable
            </span>
          )}
        </p>
      </DialogContent>
    </Dialog>
  );
}
