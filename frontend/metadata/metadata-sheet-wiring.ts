// The tab's answers to the grid's callbacks for the active sheet, and the find-devices dialog's inputs.
// Rows, columns and issues are recomputed only when the draft, the sheet, its toggles, the issues, the
// preview or the time display change.
import { useCallback, useMemo, useRef } from "react";
import { applyDeviceMergePlan, defaultMergeSerialChoice, mergedDevicesMessage, planDeviceMerge } from "./device-merge";
import { tabApplyBlockedReason } from "./find-devices-texts";
import type { FindDevicesFromLogsDialogProps } from "./find-devices-dialog";
import type { CellActionContext, GridPasteContext, MetadataColumn, SelectedRecordRow, SelectedRowsAction } from "./grid-types";
import type { MergeSelectedDevicesDialogProps } from "./merge-devices-dialog";
import { useDeviceLogMiningPreviewQuery } from "./metadata-api";
import { createDeviceFocusColumns, createHostColumns } from "./metadata-columns";
import type { DevicePreviewStatus } from "./metadata-columns";
import { emptyMetadataDocument } from "./metadata-document";
import { listScope, rowScope } from "./metadata-edit-scope";
import { failureText } from "./metadata-draft-store";
import {
  canCreateMetadataGroup,
  createHostSubRecord,
  createTransmitterIdEntry,
  deviceDeleteTarget,
  hostDeleteTarget,
  planCommandPaste,
  planTopLevelRowsDelete,
} from "./metadata-edits";
import type { ActiveCell, MetadataCellContext, MetadataDeleteTarget, MetadataFocusTarget } from "./metadata-edits";
import type { MetadataGridProps } from "./metadata-grid";
import {
  buildDeviceVisualRows,
  boundDevice,
  boundHost,
  boundSheetRows,
  buildHostVisualRows,
  deviceRecordRails,
  effectiveHostToggles,
  expandMetadataGroup,
  hostRecordRails,
  selectMetadataGroup,
  SHEET_LABELS,
  shownActiveGroup,
  toggleMetadataGroup,
} from "./metadata-model";
import type { DeviceVisualRow, HostKind, HostVisualRow, MetadataSheet, MetadataSheetRow } from "./metadata-model";
import { buildDeviceSerialSuggestions } from "./metadata-summaries";
import { useMetadataDraftStore, useMetadataView, useMetadataViewStore } from "./metadata-tab-store";
import { validateMetadataDraft } from "./metadata-validation";
import type { MetadataValidationIssue } from "./metadata-validation";

type Row = MetadataSheetRow;
type AnyContext = MetadataCellContext;

export function useSheetWiring(root: string, sheet: MetadataSheet) {
  const draft = useMetadataDraftStore((s) => s.draft) ?? EMPTY;
  const sourceIssues = useMetadataDraftStore((s) => s.sourceIssues);
  const importing = useMetadataDraftStore((s) => s.tagSheetImporting);
  const applying = useMetadataDraftStore((s) => s.deviceMiningApplying);
  const minimum = useMetadataDraftStore((s) => s.minimumDetections);
  const view = useMetadataView(root);
  const focusRequest = useMetadataViewStore((s) => s.focusRequest);
  const mergeRequest = useMetadataViewStore((s) => s.mergeRequest);
  const preview = useDeviceLogMiningPreviewQuery(sheet === "devices", root, minimum);
  const editDraft = useMetadataDraftStore((s) => s.editDraft);
  // Validation and rows read the records, not the save time: a save's answer that only stamps the
  // draft with its time (or the same records anew) leaves them as they are.
  const issues = useSameIssues(
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the records are what validation reads
    useMemo(() => validateMetadataDraft(draft, sourceIssues), [draft.animals, draft.stations, draft.devices, sourceIssues]),
  );
  const updateView = useCallback((change: Parameters<ReturnType<typeof useMetadataViewStore.getState>["updateView"]>[1]) => useMetadataViewStore.getState().updateView(root, change), [root]);

  const goToDevice = useCallback(
    (serial: string, options: { createIfMissing: boolean }) => {
      const trimmed = serial.trim();
      if (trimmed === "") return;
      const current = useMetadataDraftStore.getState().draft ?? EMPTY;
      let index = current.devices.findIndex((device) => device.serial_number.trim() === trimmed);
      if (index < 0) {
        if (!options.createIfMissing) return;
        index = current.devices.length;
        editDraft((document) => {
          document.devices.push({ serial_number: trimmed, model: null, notes: null, transmitter_ids: [] });
        }, listScope("devices"));
      }
      const store = useMetadataViewStore.getState();
      store.setActiveSheet("devices");
      updateView((v) => selectMetadataGroup(v, "devices", "device"));
      store.requestFocus(trimmed, { rowIndex: index, subRowIndex: 0, columnId: "device:serial" });
    },
    [editDraft, updateView],
  );

  const evidence = useMemo(() => (preview.data ? new Map(preview.data.evidence.map((row) => [row.transmitter_id, row.external_detection_count])) : null), [preview.data]);
  const previewStatus: DevicePreviewStatus = preview.isError ? "unavailable" : preview.data ? "ready" : preview.isFetching ? "loading" : "unavailable";

  // Columns and visual rows read the group toggles and the time display of the view, not the selected
  // group, which changes with every focused cell.
  const { hostToggles, deviceToggles, timeDisplay } = view;
  const columns = useMemo((): MetadataColumn<Row, unknown>[] => {
    if (sheet === "devices") {
      return createDeviceFocusColumns({ document: draft, toggles: deviceToggles, issues, evidenceByTransmitterId: evidence, previewStatus, editDraft }) as MetadataColumn<Row, unknown>[];
    }
    // Host columns read each host through its bound row, so they are built again only when what else
    // they show changes: the devices, the issues, the toggles or the time display. The grid then keeps
    // what it has read of the records an edit did not replace.
    const kind: HostKind = sheet === "stations" ? "station" : "animal";
    return createHostColumns({
      document: draft,
      kind,
      toggles: effectiveHostToggles({ hostToggles }, sheet),
      issues,
      serialSuggestions: () => buildDeviceSerialSuggestions(useMetadataDraftStore.getState().draft ?? EMPTY),
      editDraft,
      goToDevice,
      timeDisplay,
    }) as MetadataColumn<Row, unknown>[];
    // eslint-disable-next-line react-hooks/exhaustive-deps -- host columns need the draft only for its devices
  }, [sheet, sheet === "devices" ? draft : draft.devices, hostToggles, deviceToggles, timeDisplay, issues, evidence, previewStatus, editDraft, goToDevice]);

  const sheetRecords = sheet === "devices" ? draft.devices : sheet === "stations" ? draft.stations : draft.animals;
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a sheet's rows are its records'
  const rows = useMemo(() => boundSheetRows(draft, sheet), [sheetRecords, sheet]);
  // A bound row names its record, so the visual rows of a row never depend on the draft.
  const getVisualRows = useCallback(
    (row: Row): readonly unknown[] =>
      row.sheet === "devices"
        ? buildDeviceVisualRows(row.isDraft ? null : boundDevice(row), deviceToggles)
        : buildHostVisualRows(row.isDraft ? null : boundHost(row), effectiveHostToggles({ hostToggles }, row.sheet)),
    [hostToggles, deviceToggles],
  );
  const getRecordRails = useCallback(
    (row: Row, _rowIndex: number, visualRows: readonly unknown[]) =>
      row.sheet === "devices" ? deviceRecordRails(row.index, visualRows as DeviceVisualRow[]) : hostRecordRails(row.sheet, row.index, visualRows as HostVisualRow[]),
    [],
  );

  const commandPaste = useCallback(
    (text: string, context: GridPasteContext<Row, unknown> | null): boolean => {
      const store = useMetadataDraftStore.getState();
      const target = context && {
        rowIndex: context.row.index,
        subRowIndex: context.subRowIndex,
        columnId: context.column.id,
        rowOrder: context.rowOrder,
        selectionIsMulti: context.selectionIsMulti,
      };
      const outcome = planCommandPaste(store.draft ?? EMPTY, text, sheet, target, store.tagSheetImporting);
      if (outcome.metadata) store.commitDraft(outcome.metadata);
      if (outcome.message) store.setLastMessage(outcome.message);
      return outcome.consumed;
    },
    [sheet],
  );

  const onCreateRecord = useCallback(
    (context: CellActionContext<Row, unknown>): MetadataFocusTarget | null => {
      if (!canCreateMetadataGroup(useMetadataDraftStore.getState().draft ?? EMPTY, context.requestedGroupId, context as AnyContext)) return null;
      updateView((v) => expandMetadataGroup(v, sheet, context.requestedGroupId));
      let focus: MetadataFocusTarget | null = null;
      editDraft((document) => {
        focus =
          sheet === "devices"
            ? createTransmitterIdEntry(document, context as MetadataCellContext<DeviceVisualRow>)
            : createHostSubRecord(document, context as MetadataCellContext<HostVisualRow>, context.requestedGroupId);
      }, rowScope(context.row));
      return focus;
    },
    [editDraft, sheet, updateView],
  );

  const onDeleteRecord = useCallback(
    (context: CellActionContext<Row, unknown> & { confirmed: boolean }): MetadataDeleteTarget | null => {
      const ask = (document: typeof EMPTY) =>
        sheet === "devices"
          ? deviceDeleteTarget(document, context as CellActionContext<Row, DeviceVisualRow> & { confirmed: boolean })
          : hostDeleteTarget(document, context as CellActionContext<Row, HostVisualRow> & { confirmed: boolean });
      if (!context.confirmed) return ask(useMetadataDraftStore.getState().draft ?? EMPTY);
      let target: MetadataDeleteTarget | null = null;
      editDraft((document) => {
        target = ask(document);
      }, rowScope(context.row));
      return target;
    },
    [editDraft, sheet],
  );

  const onDeleteRows = useCallback(
    (request: { rows: SelectedRecordRow<Row>[]; activeCell: ActiveCell | null; confirmed: boolean }): MetadataDeleteTarget | null => {
      if (!request.confirmed) return planTopLevelRowsDelete(useMetadataDraftStore.getState().draft ?? EMPTY, sheet, request);
      let target: MetadataDeleteTarget | null = null;
      editDraft((document) => {
        target = planTopLevelRowsDelete(document, sheet, request);
      }, listScope(sheet));
      return target;
    },
    [editDraft, sheet],
  );

  const selectedRowsActions = useCallback(
    (selected: SelectedRecordRow<Row>[]): SelectedRowsAction<Row>[] => {
      if (sheet !== "devices" || selected.length < 2) return [];
      return [
        {
          id: "merge-selected-devices",
          label: "Merge Devices",
          onSelect: (chosen) => {
            const deviceIndexes = chosen.filter(({ row }) => row.sheet === "devices" && !row.isDraft).map(({ row }) => row.index);
            if (deviceIndexes.length < 2) return;
            const document = useMetadataDraftStore.getState().draft ?? EMPTY;
            useMetadataViewStore.getState().setMergeRequest({ deviceIndexes, serialChoice: defaultMergeSerialChoice(document, deviceIndexes) });
          },
        },
      ];
    },
    [sheet],
  );

  const mergePlan = useMemo(() => (mergeRequest ? planDeviceMerge(draft, mergeRequest) : null), [draft, mergeRequest]);
  const mergeDialog: MergeSelectedDevicesDialogProps = {
    state: mergeRequest,
    plan: mergePlan,
    onSerialChoiceChange: (serialChoice) => {
      const request = useMetadataViewStore.getState().mergeRequest;
      if (request) useMetadataViewStore.getState().setMergeRequest({ ...request, serialChoice });
    },
    onApply: () => {
      const request = useMetadataViewStore.getState().mergeRequest;
      const document = useMetadataDraftStore.getState().draft;
      if (!request || !document || !planDeviceMerge(document, request).canApply) return;
      let kept = 0;
      editDraft((copy) => {
        kept = applyDeviceMergePlan(copy, request).transmitterIds.length;
      });
      useMetadataDraftStore.getState().setLastMessage(mergedDevicesMessage(planDeviceMerge(document, request).deviceIndexes.length, kept));
      useMetadataViewStore.getState().setMergeRequest(null);
    },
    onOpenChange: (open) => {
      if (!open) useMetadataViewStore.getState().setMergeRequest(null);
    },
  };

  const gridProps: MetadataGridProps<Row, unknown> = {
    rows,
    columns,
    getVisualRows,
    getRecordRails,
    tableLabel: `${SHEET_LABELS[sheet]} metadata`,
    testId: `metadata-${sheet}-table`,
    selectionScopeKey: `${root}:${sheet}`,
    emptyText: `No ${SHEET_LABELS[sheet].toLowerCase()} rows.`,
    activeGroupId: shownActiveGroup(view, sheet),
    isPinnedBottomRow: isEntryRow,
    canCreateGroup: (groupId, context) => canCreateMetadataGroup(draft, groupId, context as AnyContext),
    onGroupSelect: (groupId) => updateView((v) => selectMetadataGroup(v, sheet, groupId)),
    onGroupToggle: (headerGroupId) => updateView((v) => toggleMetadataGroup(v, sheet, headerGroupId)),
    onCreateRecord,
    onDeleteRecord,
    onDeleteRows,
    selectedRowsActions,
    onCommandPaste: (text, context) => commandPaste(text, context),
    readOnly: importing || applying,
    focusRequest: sheet === "devices" ? focusRequest : null,
    onFocusRequestHandled: (id) => useMetadataViewStore.getState().clearFocusRequest(id),
  };

  return { issues, gridProps, commandPaste, mergeDialog };
}

const EMPTY = emptyMetadataDocument();

// One function for every render: the grid keeps what it read of records while its reading functions stay the same.
const isEntryRow = (row: Row) => row.isDraft;

const sameIssue = (a: MetadataValidationIssue, b: MetadataValidationIssue) => a.id === b.id && a.severity === b.severity && a.message === b.message;

/** The previous issue list while the new one holds the same issues, so what depends on it is kept. */
function useSameIssues(issues: MetadataValidationIssue[]): MetadataValidationIssue[] {
  const previous = useRef(issues);
  const kept = previous.current;
  if (kept !== issues && (kept.length !== issues.length || !issues.every((issue, index) => sameIssue(issue, kept[index])))) previous.current = issues;
  return previous.current;
}

export function useFindDevicesDialog(root: string, sheet: MetadataSheet): { open: () => void; props: FindDevicesFromLogsDialogProps } {
  const open = useMetadataDraftStore((s) => s.findDevicesOpen);
  const minimum = useMetadataDraftStore((s) => s.minimumDetections);
  const applying = useMetadataDraftStore((s) => s.deviceMiningApplying);
  const importing = useMetadataDraftStore((s) => s.tagSheetImporting);
  const hasDraft = useMetadataDraftStore((s) => s.draft !== null);
  const unsaved = useMetadataDraftStore((s) => s.editVersion !== s.savedVersion);
  const saving = useMetadataDraftStore((s) => s.saveState === "saving");
  const preview = useDeviceLogMiningPreviewQuery(sheet === "devices", root, minimum);
  const data = preview.data ?? null;
  const applyBlockedReason = tabApplyBlockedReason({
    devicesSheetActive: sheet === "devices",
    hasDraft,
    unsavedEdits: unsaved,
    busy: saving || applying || importing,
    preview: data,
  });
  const store = useMetadataDraftStore.getState();
  return {
    open: () => {
      store.setFindDevicesOpen(true);
      if (preview.isError) void preview.refetch();
    },
    props: {
      open,
      onOpenChange: (next) => store.setFindDevicesOpen(next),
      preview: data,
      loading: !data && preview.isFetching,
      refreshing: data !== null && preview.isFetching,
      error: preview.isError ? failureText(preview.error) : null,
      applying,
      canApply: applyBlockedReason === null,
      applyBlockedReason,
      minimumDetections: minimum,
      onMinimumDetectionsChange: (next) => store.setMinimumDetections(next),
      onRefresh: (next) => {
        if (next !== useMetadataDraftStore.getState().minimumDetections) store.setMinimumDetections(next);
        else void preview.refetch();
      },
      onApply: () => void store.applyDevicesFromLogs(),
    },
  };
}
