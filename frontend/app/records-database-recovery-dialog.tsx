import { Button } from "../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import { useProjectStore } from "../shared/workspace";

const ignore = () => {};

function Field({ label, value }: { label: string; value: string }) {
  return (
    <div className="grid gap-0.5">
      <dt className="text-xs font-medium text-muted-foreground">{label}</dt>
      <dd className="text-sm break-all">{value}</dd>
    </div>
  );
}

export function RecordsDatabaseRecoveryDialog() {
  const recovery = useProjectStore((s) => s.pendingRecordsRecovery);
  const opening = useProjectStore((s) => s.opening);
  const clear = useProjectStore((s) => s.clearRecordsRecovery);
  return (
    <Dialog
      open={recovery !== null}
      modal
      onOpenChange={(open) => {
        if (!open && !useProjectStore.getState().opening) clear();
      }}
    >
      <DialogContent data-testid="records-recovery-dialog" showCloseButton={false}>
        <DialogHeader>
          <DialogTitle>Dataset database needs repair</DialogTitle>
          <DialogDescription>
            This project has project file registry state, but its Dataset baseline or records database cannot be
            validated. You can cancel without changing the project, or open the project in repair mode and rebuild the
            Dataset database from included project files.
          </DialogDescription>
        </DialogHeader>
        {recovery && (
          <dl className="grid gap-2 rounded-lg bg-muted p-3">
            <Field label="Project" value={recovery.project_path} />
            <Field label="Records database" value={recovery.records_db_path} />
            <Field label="Reason" value={recovery.reason.message} />
          </dl>
        )}
        <DialogFooter>
          <Button variant="outline" disabled={opening} onClick={clear}>
            Cancel
          </Button>
          <Button disabled={opening} onClick={() => useProjectStore.getState().openForRepair().catch(ignore)}>
            {opening ? "Opening..." : "Open for repair"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
