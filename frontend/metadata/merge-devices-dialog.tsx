// What merging the selected device rows will do, with the surviving serial to choose when several exist.
import { MergeIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Dialog as BaseDialog } from "@base-ui/react/dialog";
import { Button } from "../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import type { DeviceMergePlan, DeviceMergeRequest } from "./device-merge";
import { SummaryTile } from "./summary-tile";

export interface MergeSelectedDevicesDialogProps {
  state: DeviceMergeRequest | null;
  plan: DeviceMergePlan | null;
  onSerialChoiceChange: (serial: string) => void;
  onApply: () => void;
  onOpenChange: (open: boolean) => void;
}

function Box({ title, testId, children }: { title: string; testId?: string; children: ReactNode }) {
  return (
    <section className="grid gap-1 rounded-lg border px-3 py-2 text-sm" data-testid={testId}>
      <h3 className="text-xs font-medium tracking-wide text-muted-foreground uppercase">{title}</h3>
      {children}
    </section>
  );
}

export function MergeSelectedDevicesDialog({ state, plan, onSerialChoiceChange, onApply, onOpenChange }: MergeSelectedDevicesDialogProps) {
  const grouped = new Intl.NumberFormat();
  return (
    <Dialog open={state !== null} onOpenChange={(open) => onOpenChange(open)}>
      <DialogContent className="max-h-[calc(100vh-2rem)] overflow-y-auto sm:max-w-md" data-testid="merge-devices-dialog">
        <DialogHeader>
          <DialogTitle>Merge Selected Devices</DialogTitle>
          <DialogDescription>The merged device keeps one serial number and the union of transmitter IDs.</DialogDescription>
        </DialogHeader>
        {state && plan && (
          <div className="grid gap-3">
            {plan.availableSerials.length > 1 && (
              <label className="grid gap-1 text-sm">
                <span>Surviving serial number</span>
                <input
                  list="metadata-device-merge-serials"
                  value={state.serialChoice}
                  onChange={(event) => onSerialChoiceChange(event.target.value)}
                  className="h-8 rounded-md border bg-background px-2 font-mono text-sm"
                  data-testid="metadata-device-merge-serial"
                />
                <datalist id="metadata-device-merge-serials">
                  {plan.availableSerials.map((serial) => (
                    <option key={serial} value={serial} />
                  ))}
                </datalist>
              </label>
            )}
            <div className="grid grid-cols-2 gap-2">
              <SummaryTile label="Rows Removed" value={grouped.format(plan.removedCount)} />
              <SummaryTile label="Transmitters" value={grouped.format(plan.transmitterIds.length)} />
              <SummaryTile label="Known Serials" value={grouped.format(plan.availableSerials.length)} />
              <SummaryTile label="References" value={grouped.format(plan.rewrittenAttachmentCount)} />
            </div>
            <Box title="Resulting Device">
              <span className={plan.survivingSerial ? "font-mono" : undefined}>{plan.survivingSerial || "Anonymous"}</span>
              <span className="truncate text-muted-foreground" title={plan.transmitterIds.join(", ")}>
                {plan.transmitterIds.length > 0 ? plan.transmitterIds.join(", ") : "No transmitter IDs"}
              </span>
            </Box>
            {plan.removedDevices.length > 0 && (
              <Box title="Rows to Remove" testId="metadata-device-merge-removed-rows">
                <ul className="list-disc pl-5">
                  {plan.removedDevices.map((device) => (
                    <li key={device.deviceIndex}>{device.label}</li>
                  ))}
                </ul>
              </Box>
            )}
            {plan.attachmentRewrites.length > 0 && (
              <Box title="Attachment References to Rewrite" testId="metadata-device-merge-reference-rewrites">
                <ul className="list-disc pl-5">
                  {plan.attachmentRewrites.map((rewrite) => (
                    <li key={rewrite.fromSerial}>{`${rewrite.fromSerial} to ${rewrite.toSerial}: ${rewrite.references.join("; ")}`}</li>
                  ))}
                </ul>
              </Box>
            )}
            {plan.fieldConflicts.length > 0 && (
              <Box title="Field Conflicts">
                {plan.fieldConflicts.map((conflict) => (
                  <p key={conflict.field}>{`${conflict.label}: ${conflict.values.join(", ")}`}</p>
                ))}
              </Box>
            )}
            {plan.blockedReason && (
              <p role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
                {plan.blockedReason}
              </p>
            )}
          </div>
        )}
        <DialogFooter>
          <BaseDialog.Close render={<Button variant="outline" />}>Close</BaseDialog.Close>
          <Button disabled={!plan?.canApply} onClick={onApply} data-testid="metadata-device-merge-apply">
            <MergeIcon aria-hidden />
            Merge Devices
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
