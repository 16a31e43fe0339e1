// The Metadata tab's work view: the toolbar, the two dialogs and the grid of the active sheet.
import { CircleAlertIcon, FileSpreadsheetIcon, RadioReceiverIcon, RotateCcwIcon, SaveIcon } from "lucide-react";
import type { ClipboardEvent } from "react";
import { backendCapabilities } from "../shared/backend";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { AlertBanner } from "../shared/ui/alert-banner";
import { TableToolbarToggleGroup } from "../shared/table-toolbar";
import { FindDevicesFromLogsDialog } from "./find-devices-dialog";
import { MergeSelectedDevicesDialog } from "./merge-devices-dialog";
import { MetadataGrid } from "./metadata-grid";
import { canSaveMetadataNow, saveStatusText, tagSheetImportButtonState, tagSheetImportInput } from "./metadata-draft-store";
import { metadataSourceDisplayForTimeDisplay, METADATA_SHEETS, SHEET_LABELS, timeDisplayMode } from "./metadata-model";
import type { MetadataSheet, MetadataSheetRow, TimeDisplayMode } from "./metadata-model";
import { useMetadataDraftStore, useMetadataView, useMetadataViewStore } from "./metadata-tab-store";
import { useFindDevicesDialog, useSheetWiring } from "./metadata-sheet-wiring";
import { validationStatus } from "./metadata-validation";
import type { MetadataValidationIssue } from "./metadata-validation";

function MetadataWorkbenchTab({ value, active, onSelect }: { value: MetadataSheet; active: boolean; onSelect: (sheet: MetadataSheet) => void }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      data-active={active ? "" : undefined}
      tabIndex={active ? 0 : -1}
      data-testid={`metadata-workbench-${value}`}
      onClick={() => onSelect(value)}
      className={cn(
        "h-8 rounded-md px-3 text-sm font-medium text-muted-foreground outline-none hover:text-foreground focus-visible:ring-3 focus-visible:ring-ring/50",
        active && "bg-muted text-foreground",
      )}
    >
      {SHEET_LABELS[value]}
    </button>
  );
}

function SheetTabs({ active }: { active: MetadataSheet }) {
  const select = (sheet: MetadataSheet) => useMetadataViewStore.getState().setActiveSheet(sheet);
  const onKeyDown = (event: React.KeyboardEvent) => {
    const index = METADATA_SHEETS.indexOf(active);
    const next =
      event.key === "ArrowRight" ? (index + 1) % 3 : event.key === "ArrowLeft" ? (index + 2) % 3 : event.key === "Home" ? 0 : event.key === "End" ? 2 : null;
    if (next === null) return;
    event.preventDefault();
    select(METADATA_SHEETS[next]);
    requestAnimationFrame(() => (document.querySelector(`[data-testid="metadata-workbench-${METADATA_SHEETS[next]}"]`) as HTMLElement | null)?.focus());
  };
  return (
    <div role="tablist" aria-label="Metadata workbenches" data-testid="metadata-workbench-tabs" className="flex items-center gap-1" onKeyDown={onKeyDown}>
      {METADATA_SHEETS.map((sheet) => (
        <MetadataWorkbenchTab key={sheet} value={sheet} active={sheet === active} onSelect={select} />
      ))}
    </div>
  );
}

function SaveStatus() {
  const state = useMetadataDraftStore((s) => s.saveState);
  const text = useMetadataDraftStore((s) => saveStatusText(s));
  return (
    <span data-testid="metadata-save-status" title={text} className={cn("max-w-64 truncate text-xs", state === "error" ? "text-destructive" : "text-muted-foreground")}>
      {text}
    </span>
  );
}

function ValidationStatus({ issues }: { issues: readonly MetadataValidationIssue[] }) {
  const status = validationStatus(issues);
  if (!status) return null;
  return (
    <span data-testid="metadata-validation-status" title={status.tooltip} className={cn("shrink-0 text-xs", status.error ? "text-destructive" : "text-muted-foreground")}>
      {status.text}
    </span>
  );
}

function Toolbar({ root, sheet, issues, onOpenFindDevices }: { root: string; sheet: MetadataSheet; issues: readonly MetadataValidationIssue[]; onOpenFindDevices: () => void }) {
  const view = useMetadataView(root);
  const lastMessage = useMetadataDraftStore((s) => s.lastMessage);
  const importing = useMetadataDraftStore((s) => s.tagSheetImporting);
  const applying = useMetadataDraftStore((s) => s.deviceMiningApplying);
  const saveState = useMetadataDraftStore((s) => s.saveState);
  const picker = backendCapabilities.nativeFilePicker;
  const importVisible = useMetadataDraftStore((s) => tagSheetImportButtonState(tagSheetImportInput(s, sheet, picker)).visible);
  const importDisabled = useMetadataDraftStore((s) => tagSheetImportButtonState(tagSheetImportInput(s, sheet, picker)).disabled);
  const canSave = canSaveMetadataNow({ hasDraft: true, saveState, tagSheetImporting: importing || applying });
  const setTimeDisplay = (values: string[]) => {
    const mode = values[values.length - 1] as TimeDisplayMode | undefined;
    if (!mode || sheet === "devices") return;
    useMetadataViewStore.getState().updateView(root, (v) => ({ ...v, timeDisplay: metadataSourceDisplayForTimeDisplay(v.timeDisplay, mode) }));
  };
  return (
    <div className="flex flex-wrap items-center gap-x-3 gap-y-2 border-b px-3 py-2" data-testid="metadata-toolbar">
      <SheetTabs active={sheet} />
      <div className="flex w-full min-w-0 flex-wrap items-center justify-end gap-2 lg:ml-auto lg:w-auto">
        {sheet !== "devices" && (
          <TableToolbarToggleGroup
            label="Time display"
            testId="metadata-time-display"
            value={[timeDisplayMode(view.timeDisplay)]}
            onValueChange={setTimeDisplay}
            options={[
              { value: "entered", label: "Entered" },
              { value: "iso_utc", label: "ISO UTC" },
              { value: "friendly_utc", label: "Friendly UTC" },
            ]}
          />
        )}
        {lastMessage && (
          <span data-testid="metadata-last-message" title={lastMessage} className="hidden max-w-72 min-w-0 truncate text-xs text-muted-foreground lg:inline">
            {lastMessage}
          </span>
        )}
        {importVisible && (
          <Button variant="outline" size="sm" aria-label="Import tag sheet" disabled={importDisabled} onClick={() => void useMetadataDraftStore.getState().importTagSheet(picker, sheet)}>
            <FileSpreadsheetIcon aria-hidden />
            {importing ? "Importing..." : "Import Tag Sheet"}
          </Button>
        )}
        {sheet === "devices" && (
          <Button variant="outline" size="sm" aria-label="Find devices from logs" disabled={importing || applying} onClick={onOpenFindDevices}>
            <RadioReceiverIcon aria-hidden />
            {applying ? "Finding..." : "Find Devices"}
          </Button>
        )}
        <ValidationStatus issues={issues} />
        <SaveStatus />
        <Button variant="outline" size="icon-sm" aria-label="Save metadata now" title="Save metadata now" disabled={!canSave} onClick={() => useMetadataDraftStore.getState().saveMetadataNow()}>
          <SaveIcon aria-hidden />
        </Button>
      </div>
    </div>
  );
}

/** A save refused because the stored file changed elsewhere: the edits stay shown until the user reloads. */
function ConflictNotice() {
  const conflict = useMetadataDraftStore((s) => s.conflict);
  if (!conflict) return null;
  return (
    <AlertBanner testId="metadata-save-conflict" icon={CircleAlertIcon} className="items-center py-2" iconClassName="mt-0">
      <p className="min-w-0 flex-1">
        <span className="font-semibold text-destructive">Not saved: the metadata was changed elsewhere.</span> Another window or program
        saved this project&apos;s metadata after this page read it. Your edits are still shown here but are not saved; reload to see the
        stored metadata (your unsaved edits are then dropped).
      </p>
      <Button variant="outline" size="sm" onClick={() => void useMetadataDraftStore.getState().reloadStoredMetadata()}>
        <RotateCcwIcon aria-hidden />
        Reload Metadata
      </Button>
    </AlertBanner>
  );
}

export function MetadataWorkView({ root }: { root: string }) {
  const sheet = useMetadataViewStore((s) => s.activeSheet);
  const importing = useMetadataDraftStore((s) => s.tagSheetImporting);
  const applying = useMetadataDraftStore((s) => s.deviceMiningApplying);
  const wiring = useSheetWiring(root, sheet);
  const findDevices = useFindDevicesDialog(root, sheet);

  const onPaste = (event: ClipboardEvent<HTMLElement>) => {
    if (event.defaultPrevented) return;
    if (importing || applying) {
      event.preventDefault();
      return;
    }
    if (wiring.commandPaste(event.clipboardData.getData("text/plain"), null)) event.preventDefault();
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="metadata-tab">
      <Toolbar root={root} sheet={sheet} issues={wiring.issues} onOpenFindDevices={findDevices.open} />
      <ConflictNotice />
      <FindDevicesFromLogsDialog {...findDevices.props} />
      <MergeSelectedDevicesDialog {...wiring.mergeDialog} />
      <section className="flex min-h-0 flex-1 flex-col p-2" onPaste={onPaste}>
        <MetadataGrid<MetadataSheetRow, unknown> {...wiring.gridProps} />
      </section>
    </div>
  );
}
