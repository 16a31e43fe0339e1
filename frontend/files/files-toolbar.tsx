// The strip above the Files table: Scan files, the search field, the Dataset update area, the display
// toggle and the column options.
import { Menu } from "@base-ui/react/menu";
import { CheckIcon, ChevronDownIcon, FolderSearchIcon, Loader2Icon, SlidersHorizontalIcon } from "lucide-react";
import { rescanProgressView } from "./rescan-progress";
import { useLoadStatusStore } from "../shared/load-status-store";
import { Button, buttonClassName } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { tooltipAttributes } from "../shared/ui/tooltip";
import { useProjectStore } from "../shared/workspace";
import { compactUpdateLabel } from "./files-progress";
import type { FilesReview } from "./files-schemas";
import { useFilesStore } from "./files-store";
import { scanErrorReport, scanResultReport, updateErrorReport, updateExplanation } from "./files-texts";
import { showReport } from "./files-toasts";
import { useFilesViewStore } from "./files-view-store";
import { TableToolbar, TableToolbarActions, TableToolbarSearch, TableToolbarToggleGroup } from "../shared/table-toolbar";

const WAIT_MEMBERSHIP = "Wait for the current Membership change to finish.";
const REPAIR_BLOCKS_SCAN = "Rebuild the Dataset before scanning files in this repair session.";

export function ScanFilesButton({ size = "sm" }: { size?: "default" | "sm" }) {
  const root = useProjectStore((s) => s.root);
  const projection = useFilesStore((s) => s.projection);
  const rescanRunning = useFilesStore((s) => s.rescanRunning);
  const rescanProgress = useFilesStore((s) => s.rescanProgress);
  const syncRunning = useFilesStore((s) => s.syncRunning);
  const membershipPending = useFilesStore((s) => s.membershipPending);
  const rescan = useFilesStore((s) => s.rescan);
  const blockedForRepair = projection?.scan_state === "blocked_repair_without_dataset_receipt";
  const disabled = root === null || rescanRunning || syncRunning || membershipPending || blockedForRepair;
  let label = "Scan files";
  if (rescanRunning) label = rescanProgressView(rescanProgress).compactLabel;
  else if (blockedForRepair) label = "Scan unavailable";
  let title: string | undefined;
  if (membershipPending) title = WAIT_MEMBERSHIP;
  else if (blockedForRepair) title = REPAIR_BLOCKS_SCAN;

  const onClick = () => {
    if (disabled) return;
    rescan(root).then(
      (result) => {
        if (result !== null) showReport(scanResultReport(result));
      },
      (error: unknown) => showReport(scanErrorReport(error)),
    );
  };

  return (
    <Button
      variant="outline"
      size={size}
      disabled={disabled}
      title={title}
      onClick={onClick}
      data-testid="scan-files-button"
      className="tabular-nums"
    >
      {rescanRunning ? (
        <Loader2Icon data-icon="inline-start" className="animate-spin motion-reduce:animate-none" aria-hidden />
      ) : (
        <FolderSearchIcon data-icon="inline-start" aria-hidden />
      )}
      {label}
    </Button>
  );
}

const SUMMARY_ITEMS = [
  ["pending_add", "Add", "text-emerald-700 dark:text-emerald-400"],
  ["pending_remove", "Remove", "text-amber-700 dark:text-amber-400"],
  ["pending_refresh", "Refresh", "text-sky-700 dark:text-sky-400"],
  ["pending_retry", "Retry", "text-violet-700 dark:text-violet-400"],
  ["blocked", "Blocked", "text-red-700 dark:text-red-400"],
] as const;
const CLEANUP_TONE = "text-amber-700 dark:text-amber-400";

export function PendingDatasetWorkSummary({ projection }: { projection: FilesReview }) {
  const summary = projection.pending_summary;
  const items: { key: string; label: string; count: number; tone: string; testId: string }[] = [];
  for (const [action, label, tone] of SUMMARY_ITEMS) {
    const count = summary.dataset_actions[action] ?? 0;
    if (count > 0) items.push({ key: action, label, count, tone, testId: `dataset-update-summary-${action}` });
  }
  const actionItems = [...items];
  if (summary.cleanup_path_count > 0) {
    items.push({ key: "cleanup", label: "Cleanup", count: summary.cleanup_path_count, tone: CLEANUP_TONE, testId: "dataset-update-summary-cleanup" });
  }
  if (items.length === 0) return null;
  const spoken = ["Pending Dataset work", ...actionItems.map((item) => `${item.label} ${item.count.toLocaleString()}`)].join(" ");
  return (
    <span className="flex items-center text-xs whitespace-nowrap tabular-nums" data-testid="dataset-update-summary">
      <span aria-hidden>
        {items.map((item, index) => (
          <span key={item.key}>
            {index > 0 && ", "}
            <span data-testid={item.testId} className={cn("font-medium", item.tone)}>
              {item.label} {item.count.toLocaleString()}
            </span>
          </span>
        ))}
      </span>
      <span className="sr-only">{spoken}</span>
    </span>
  );
}

export function shouldShowUpdateState(projection: FilesReview | null, syncRunning: boolean): boolean {
  if (syncRunning) return true;
  return projection !== null && (projection.apply_affordance.primary_action !== "none" || projection.pending_summary.blocked);
}

export function DatasetUpdateState() {
  const root = useProjectStore((s) => s.root);
  const projection = useFilesStore((s) => s.projection);
  const syncRunning = useFilesStore((s) => s.syncRunning);
  const syncProgress = useFilesStore((s) => s.syncProgress);
  const rescanRunning = useFilesStore((s) => s.rescanRunning);
  const membershipPending = useFilesStore((s) => s.membershipPending);
  const applySync = useFilesStore((s) => s.applySync);
  if (!shouldShowUpdateState(projection, syncRunning)) return null;
  const repairMode = projection?.repair_context.repair_mode ?? false;
  const rebuild = projection?.apply_affordance.primary_action === "rebuild_dataset";
  let stateLabel = "Pending changes:";
  if (syncRunning) stateLabel = compactUpdateLabel(syncProgress);
  else if (repairMode) stateLabel = "Dataset repair required:";
  const actionLabel = rebuild ? (syncRunning ? "Rebuilding" : "Rebuild Dataset") : syncRunning ? "Updating" : "Update Dataset";
  const disabled =
    membershipPending || syncRunning || rescanRunning || root === null || !(projection?.apply_affordance.enabled ?? false);
  let title: string | undefined;
  if (rescanRunning) title = "Wait for the file scan to finish before updating the Dataset.";
  else if (membershipPending) title = "Wait for the Membership change to finish before updating the Dataset.";

  const onClick = () => {
    if (disabled || projection === null) return;
    applySync(root, projection.files_review_id).then(
      (result) => {
        if (result?.refreshWarning) {
          showReport({
            kind: "warning",
            title: result.datasetUpdated ? "Dataset updated" : "Dataset unchanged",
            description: result.refreshWarning,
            sticky: false,
          });
        }
      },
      (error: unknown) => showReport(updateErrorReport(error, repairMode)),
    );
  };

  return (
    <div className="flex min-w-0 flex-wrap items-center gap-2" data-testid="files-update-state">
      <button
        type="button"
        data-testid="files-sync-state"
        {...tooltipAttributes(updateExplanation(projection))}
        aria-label={stateLabel}
        className="flex items-center gap-1.5 text-sm font-semibold whitespace-nowrap outline-none focus-visible:ring-3 focus-visible:ring-ring/50"
      >
        {syncRunning && <Loader2Icon className="size-3.5 animate-spin motion-reduce:animate-none" aria-hidden />}
        {stateLabel}
      </button>
      {projection && <PendingDatasetWorkSummary projection={projection} />}
      <Button
        size="sm"
        disabled={disabled}
        title={title}
        onClick={onClick}
        data-testid="dataset-update-button"
        className="bg-emerald-600 text-white hover:bg-emerald-700 dark:bg-emerald-600 dark:hover:bg-emerald-500"
      >
        {actionLabel}
      </Button>
    </div>
  );
}

const DISPLAY_OPTIONS = [
  { value: "standard", label: "Standard" },
  { value: "raw", label: "Raw" },
];

function ColumnOptionsMenu() {
  const autoSize = useFilesViewStore((s) => s.autoSizeFilesColumns);
  const setAutoSize = useFilesViewStore((s) => s.setAutoSizeFilesColumns);
  return (
    <Menu.Root>
      <Menu.Trigger className={buttonClassName("outline", "sm")} data-testid="column-options-button">
        <SlidersHorizontalIcon data-icon="inline-start" aria-hidden />
        Column Options
        <ChevronDownIcon data-icon="inline-end" aria-hidden />
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Positioner align="end" sideOffset={4} className="z-50">
          <Menu.Popup className="min-w-48 rounded-lg border bg-popover p-1 text-sm text-popover-foreground shadow-md outline-none">
            <Menu.Group>
              <Menu.GroupLabel className="px-2 py-1.5 text-xs font-medium text-muted-foreground">Column Options</Menu.GroupLabel>
              <Menu.CheckboxItem
                checked={autoSize}
                onCheckedChange={(checked) => setAutoSize(checked)}
                closeOnClick={false}
                className="flex cursor-default items-center gap-2 rounded-md py-1.5 pr-2 pl-7 outline-none select-none data-highlighted:bg-muted relative"
              >
                <Menu.CheckboxItemIndicator className="absolute left-2 flex items-center">
                  <CheckIcon className="size-3.5" aria-hidden />
                </Menu.CheckboxItemIndicator>
                Auto-size columns
              </Menu.CheckboxItem>
            </Menu.Group>
          </Menu.Popup>
        </Menu.Positioner>
      </Menu.Portal>
    </Menu.Root>
  );
}

export function FilesToolbar() {
  const filter = useFilesViewStore((s) => s.filter);
  const setFilter = useFilesViewStore((s) => s.setFilter);
  const rawData = useFilesViewStore((s) => s.rawData);
  const setRawData = useFilesViewStore((s) => s.setRawData);
  return (
    <TableToolbar data-testid="files-toolbar" className="w-full shrink-0 border-b p-2">
      <ScanFilesButton size="sm" />
      <TableToolbarSearch
        label="Search files"
        placeholder="Search files"
        clearLabel="Clear file search"
        value={filter}
        onValueChange={setFilter}
        testId="files-search"
        className="max-sm:basis-full sm:w-56 sm:flex-none"
      />
      <TableToolbarActions className="max-sm:basis-full">
        <DatasetUpdateState />
        <TableToolbarToggleGroup
          label="Display"
          value={[rawData ? "raw" : "standard"]}
          options={DISPLAY_OPTIONS}
          testId="files-display-toggle"
          onValueChange={(next) => {
            if (next.length === 0) return;
            setRawData(next[next.length - 1] === "raw");
          }}
        />
        <ColumnOptionsMenu />
      </TableToolbarActions>
    </TableToolbar>
  );
}

export function useSyncNeededForEmptyView(): boolean {
  const root = useProjectStore((s) => s.root);
  const syncNeeded = useLoadStatusStore((s) => s.syncNeeded);
  const recordsDbState = useLoadStatusStore((s) => s.recordsDbState);
  const syncRunning = useFilesStore((s) => s.syncRunning);
  return root !== null && (recordsDbState === "recovery_required" || syncNeeded || syncRunning);
}
