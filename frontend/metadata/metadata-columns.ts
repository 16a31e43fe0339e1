// The column descriptors of the three sheets: which visual rows carry a cell and how far it spans,
// what it shows, which issues mark it, and what typing into it does to the draft.
import type { CellContext, CellContextAction, MetadataColumn, MetadataHeaderGroup } from "./grid-types";
import { deviceCellScope, rowScope } from "./metadata-edit-scope";
import type { DraftEditScopeInput } from "./metadata-edit-scope";
import { goToDeviceAction, updateDeviceCell, updateHostCell } from "./metadata-edits";
import type { HostColumnField } from "./metadata-edits";
import type { DeviceAttachment, ExpandedMetadataFile, HostDeployment, HostPositionInterval, SourcedRecord } from "./metadata-document";
import { applyEnteredTextAction, enteredText, enteredTextActions, numberDisplayText, timeDisplayText } from "./metadata-entered-text";
import type { NumberField, SourceField, TimeDisplaySettings, TimeField } from "./metadata-entered-text";
import {
  attachmentRecordKey,
  boundHost,
  deploymentPositions,
  deploymentRecordKey,
  deviceRecordKey,
  hostRecordKey,
  hostsOf,
  isAnonymousDevice,
  isBlankPosition,
  isBlankTransmitterId,
  isBoundRow,
  positionRecordKey,
  transmitterRecordKey,
  transmitterSummary,
} from "./metadata-model";
import type { DeviceGroupToggles, DeviceVisualRow, HostGroupToggles, HostKind, HostMetadata, HostSheet, HostVisualRow, MetadataSheetRow } from "./metadata-model";
import {
  buildDeviceTransmitterSummaryLookup,
  deploymentSummary,
  deviceAttachmentSummary,
  deviceSerialSuggestionsForAttachmentHost,
  positionCountSummary,
  suggestionHostLabel,
} from "./metadata-summaries";
import type { DeviceSerialSuggestion } from "./metadata-summaries";
import { lookupCellIssues } from "./metadata-validation";
import type { MetadataValidationIssue } from "./metadata-validation";

export const DEVICE_LOG_EVIDENCE_COLUMN_LABEL = "Detections";

export type EditDraft = (change: (document: ExpandedMetadataFile) => void, scope?: DraftEditScopeInput) => void;
type HostContext = CellContext<MetadataSheetRow, HostVisualRow>;
type DeviceContext = CellContext<MetadataSheetRow, DeviceVisualRow>;
type HostColumn = MetadataColumn<MetadataSheetRow, HostVisualRow>;
type DeviceColumn = MetadataColumn<MetadataSheetRow, DeviceVisualRow>;

const recordWideSpan = (context: { subRowIndex: number; visualRows: readonly unknown[] }) =>
  context.subRowIndex === 0 ? Math.max(1, context.visualRows.length) : 0;

function deploymentLevelSpan(context: HostContext): number {
  const row = context.visualRow;
  if (row.deploymentIndex === null) return recordWideSpan(context);
  return row.deploymentSubRowIndex === 0 ? row.deploymentSpan : 0;
}

/** Position or attachment cells: on rows with the record, or where the first one is entered. */
function subRecordPresent(context: HostContext, kind: "position" | "attachment"): boolean {
  const row = context.visualRow;
  const index = kind === "position" ? row.positionIndex : row.attachmentIndex;
  if (index !== null) return true;
  if (row.deploymentSubRowIndex !== 0) return false;
  const slotKind = kind === "position" ? row.positionSlotKind : row.attachmentSlotKind;
  if (slotKind === "empty-first") return true;
  return !context.visualRows.some(
    (other) => other.deploymentIndex === row.deploymentIndex && (kind === "position" ? other.positionIndex : other.attachmentIndex) !== null,
  );
}

// Row-span and presence readers are module functions: a column list rebuilt for new issues or devices
// keeps them, and with them the grid's slots of every unchanged record.
const positionPresent = (c: HostContext) => subRecordPresent(c, "position");
const attachmentPresent = (c: HostContext) => subRecordPresent(c, "attachment");
const deploymentPresent = (c: HostContext) => c.visualRow.deploymentIndex !== null;
const deploymentTimesPresent = (c: HostContext) => c.visualRow.deploymentIndex !== null || c.visualRow.deploymentSlotKind === "empty-first";
const transmitterPresent = (c: DeviceContext) => c.visualRow.transmitterIndex !== null || c.visualRow.transmitterSlotKind === "empty-first";

export interface HostColumnsInput {
  document: ExpandedMetadataFile;
  kind: HostKind;
  toggles: HostGroupToggles;
  issues: readonly MetadataValidationIssue[];
  /** Read only when a cell is edited or its menu opens (built once per document). */
  serialSuggestions: () => readonly DeviceSerialSuggestion[];
  editDraft: EditDraft;
  goToDevice: (serial: string, options: { createIfMissing: boolean }) => void;
  timeDisplay: TimeDisplaySettings;
}

export function createHostColumns(input: HostColumnsInput): HostColumn[] {
  const { document, kind, issues, editDraft } = input;
  const sheet: HostSheet = kind === "station" ? "stations" : "animals";
  const toggles = kind === "animal" ? { ...input.toggles, position: false } : input.toggles;
  const stations = kind === "station";
  const hosts = hostsOf(document, sheet);
  // A bound row names its host itself, so these columns stay right for every draft that keeps this
  // document's devices and issues; other rows are read from the document.
  const hostOf = (c: HostContext): HostMetadata | undefined => (c.row.isDraft ? undefined : isBoundRow(c.row) ? boundHost(c.row) : hosts[c.row.index]);
  const deploymentOf = (c: HostContext): HostDeployment | undefined => {
    const d = c.visualRow.deploymentIndex;
    return d === null ? undefined : hostOf(c)?.deployments[d];
  };
  const positionOf = (c: HostContext): HostPositionInterval | undefined => {
    const deployment = deploymentOf(c);
    const p = c.visualRow.positionIndex;
    return deployment && p !== null ? deploymentPositions(deployment)[p] : undefined;
  };
  const attachmentOf = (c: HostContext): DeviceAttachment | undefined => {
    const a = c.visualRow.attachmentIndex;
    return a === null ? undefined : deploymentOf(c)?.device_attachments[a];
  };
  const hostId = (c: HostContext) => `${kind}:${c.row.index}`;
  const deploymentId = (c: HostContext) => `${hostId(c)}:deployment:${c.visualRow.deploymentIndex}`;
  const update = (field: HostColumnField) => (c: HostContext, text: string) => editDraft((draft) => updateHostCell(draft, c, field, text), rowScope(c.row));
  const lookup = buildDeviceTransmitterSummaryLookup(document);

  const root: MetadataHeaderGroup = { id: `${kind}s-root`, label: stations ? "Stations" : "Animals", visible: true, selectGroupId: "host" };
  const periods: MetadataHeaderGroup = {
    id: "deployments",
    label: stations ? "Deployment Periods" : "Tracking Periods",
    collapsible: true,
    expanded: toggles.deployments,
    selectGroupId: "deployment",
    createLabel: stations ? "Deployment Period" : "Tracking Period",
  };
  const positionGroup: MetadataHeaderGroup = { id: "position", label: "Positions", collapsible: true, expanded: toggles.position, selectGroupId: "position", createLabel: "Position" };
  const attachmentGroup: MetadataHeaderGroup = {
    id: "attachment",
    label: "Device Attachments",
    collapsible: true,
    expanded: toggles.attachment,
    selectGroupId: "attachment",
    createLabel: "Device Attachment",
  };

  /** Time and number cells: shown value, entered text for Fill Down and the entered-text actions. */
  type Level = "deployment" | "position" | "attachment";
  const recordAt = (level: Level, c: HostContext): SourcedRecord | undefined =>
    level === "deployment" ? deploymentOf(c) : level === "position" ? positionOf(c) : attachmentOf(c);

  function sourcedField(level: Level, field: SourceField, shown: (record: SourcedRecord | undefined) => string): Pick<HostColumn, "value" | "sourceTransferValue" | "contextActions"> {
    const recordOf = (c: HostContext) => recordAt(level, c);
    return {
      value: (c) => shown(recordOf(c)),
      sourceTransferValue: (c) => enteredText(recordOf(c), field),
      contextActions: (c) => {
        const record = recordOf(c);
        if (!record) return [];
        const displayed = shown(record);
        return enteredTextActions(enteredText(record, field), displayed).map(
          (action): CellContextAction<MetadataSheetRow, HostVisualRow> => ({
            id: action.id,
            label: action.label,
            destructive: action.destructive,
            onSelect: (context) =>
              editDraft((draft) => {
                const target = locate(draft, context, level);
                if (target) applyEnteredTextAction(target, field, action.id, displayed);
              }, rowScope(context.row)),
          }),
        );
      },
    };
  }

  function locate(draft: ExpandedMetadataFile, c: HostContext, level: Level): SourcedRecord | undefined {
    const host = c.row.isDraft ? undefined : hostsOf(draft, sheet)[c.row.index];
    const d = c.visualRow.deploymentIndex;
    const deployment = d === null ? undefined : host?.deployments[d];
    if (level === "deployment" || !deployment) return deployment;
    if (level === "position") return c.visualRow.positionIndex === null ? undefined : deploymentPositions(deployment)[c.visualRow.positionIndex];
    return c.visualRow.attachmentIndex === null ? undefined : deployment.device_attachments[c.visualRow.attachmentIndex];
  }

  const time = (level: Level, field: TimeField) => sourcedField(level, field, (record) => timeDisplayText(record, field, input.timeDisplay));
  const number = (level: Level, field: NumberField) =>
    sourcedField(level, field, (record) => numberDisplayText(record as HostPositionInterval | DeviceAttachment | undefined, field));

  const columns: HostColumn[] = [
    {
      id: "host:name",
      label: "Name",
      groupId: "host",
      headerGroups: [root],
      size: 175,
      minSize: 125,
      pinned: "left",
      sortable: true,
      rowSpan: recordWideSpan,
      value: (c) => hostOf(c)?.name ?? "",
      placeholder: stations ? "Station name" : "Animal name",
      update: update("host:name"),
      issues: (c) => {
        const host = hostOf(c);
        if (!host) return [];
        const name = host.name.trim();
        return lookupCellIssues(issues, [`${kind}-name:required:${c.row.index}`, ...(name === "" ? [] : [`${kind}-name:duplicate:${name}`])]);
      },
      recordKey: (c) => hostRecordKey(sheet, c.row.index),
      pasteScopeKey: () => sheet,
    },
  ];

  if (!toggles.deployments) {
    columns.push({
      id: "deployments:summary",
      label: "Summary",
      groupId: "deployment",
      headerGroups: [root, periods],
      size: 250,
      minSize: 150,
      rowSpan: recordWideSpan,
      readOnly: true,
      canCreate: false,
      canDelete: false,
      value: (c) => (c.row.isDraft ? "" : deploymentSummary(hostOf(c), input.timeDisplay)),
      update: () => {},
      issues: (c) => deploymentsSummaryIssues(c),
      recordKey: (c) => hostRecordKey(sheet, c.row.index),
      pasteScopeKey: (c) => hostRecordKey(sheet, c.row.index),
    });
    return columns;
  }

  function deploymentsSummaryIssues(c: HostContext) {
    const host = hostOf(c);
    if (!host) return [];
    const serials = new Set(host.deployments.flatMap((d) => d.device_attachments.map((a) => a.device_serial.trim())).filter((s) => s !== ""));
    return lookupCellIssues(issues, [], [`${hostId(c)}:deployment:`, ...[...serials].map((s) => `attachment-overlap:${s}:`)]);
  }

  for (const [field, label] of [["start_time", "Start Time"], ["end_time", "End Time"]] as const) {
    const suffix = field === "start_time" ? "start" : "end";
    columns.push({
      id: `deployment:${field}`,
      label,
      groupId: "deployment",
      headerGroups: [root, periods],
      size: 150,
      minSize: 110,
      rowSpan: deploymentLevelSpan,
      isPresent: deploymentTimesPresent,
      ...time("deployment", field),
      update: update(`deployment:${field}`),
      issues: (c) => (deploymentOf(c) ? lookupCellIssues(issues, [`${deploymentId(c)}:${suffix}`, `${deploymentId(c)}:order`]) : []),
      recordKey: (c) => deploymentRecordKey(sheet, c.row.index, c.visualRow),
      pasteScopeKey: (c) => hostRecordKey(sheet, c.row.index),
    });
  }

  const positionId = (c: HostContext) => `${deploymentId(c)}:position:${c.visualRow.positionIndex}`;
  const subRecordScope = (c: HostContext) => deploymentRecordKey(sheet, c.row.index, c.visualRow);
  if (stations && toggles.position) {
    const positionColumn = (id: string, label: string, size: number, minSize: number): Omit<HostColumn, "value" | "update"> => ({
      id,
      label,
      groupId: "position",
      headerGroups: [root, periods, positionGroup],
      size,
      minSize,
      isPresent: positionPresent,
      recordKey: (c) => positionRecordKey(sheet, c.row.index, c.visualRow),
      pasteScopeKey: subRecordScope,
    });
    for (const [field, label, size, minSize] of [["latitude", "Latitude", 120, 90], ["longitude", "Longitude", 120, 90], ["depth", "Depth", 100, 80]] as const) {
      columns.push({
        ...positionColumn(`position:${field}`, label, size, minSize),
        ...number("position", field),
        update: update(`position:${field}`),
        issues: (c) => (positionOf(c) ? lookupCellIssues(issues, [`${positionId(c)}:${field}`]) : []),
      });
    }
    for (const [field, label] of [["start_time", "Start Time"], ["end_time", "End Time"]] as const) {
      const suffix = field === "start_time" ? "start" : "end";
      const containment = field === "start_time" ? "before-deployment" : "after-deployment";
      columns.push({
        ...positionColumn(`position:${field}`, label, 160, 110),
        includeInCore: false,
        ...time("position", field),
        update: update(`position:${field}`),
        issues: (c) => (positionOf(c) ? lookupCellIssues(issues, [`${positionId(c)}:${suffix}`, `${positionId(c)}:order`, `${positionId(c)}:${containment}`]) : []),
      });
    }
  } else if (stations) {
    columns.push({
      id: "position:summary",
      label: "Summary",
      groupId: "position",
      headerGroups: [root, periods, positionGroup],
      size: 210,
      minSize: 130,
      rowSpan: deploymentLevelSpan,
      isPresent: deploymentPresent,
      readOnly: true,
      canCreate: false,
      canDelete: false,
      value: (c) => {
        const deployment = deploymentOf(c);
        return deployment ? positionCountSummary(deploymentPositions(deployment).filter((p) => !isBlankPosition(p)).length) : "";
      },
      update: () => {},
      issues: (c) => (deploymentOf(c) ? lookupCellIssues(issues, [], [`${deploymentId(c)}:position:`]) : []),
      recordKey: subRecordScope,
      pasteScopeKey: subRecordScope,
    });
  }

  const attachmentId = (c: HostContext) => `${deploymentId(c)}:attachment:${c.visualRow.attachmentIndex}`;
  const serialOf = (c: HostContext) => attachmentOf(c)?.device_serial.trim() ?? "";
  if (toggles.attachment) {
    const attachmentColumn = (id: string, label: string, size: number, minSize: number): Omit<HostColumn, "value" | "update"> => ({
      id,
      label,
      groupId: "attachment",
      headerGroups: [root, periods, attachmentGroup],
      size,
      minSize,
      isPresent: attachmentPresent,
      recordKey: (c) => attachmentRecordKey(sheet, c.row.index, c.visualRow),
      pasteScopeKey: subRecordScope,
    });
    columns.push({
      ...attachmentColumn("attachment:device_serial", "Device Serial", 155, 115),
      value: (c) => attachmentOf(c)?.device_serial ?? "",
      placeholder: "Serial",
      update: update("attachment:device_serial"),
      suggestions: (c) => {
        const host = hostOf(c);
        return deviceSerialSuggestionsForAttachmentHost(input.serialSuggestions(), host ? suggestionHostLabel(kind, host, c.row.index) : null);
      },
      suggestionMode: "free-text",
      suggestionSearchLabel: "Search Devices...",
      contextActions: (c) => {
        const action = goToDeviceAction(document, serialOf(c), input.goToDevice);
        // The menu hands the focus back to this cell on the next frame; the jump to the device follows it.
        return action ? [{ ...action, onSelect: () => requestAnimationFrame(() => action.onSelect()) }] : [];
      },
      issues: (c) => {
        if (!attachmentOf(c)) return [];
        const serial = serialOf(c);
        const ids = [`${attachmentId(c)}:device-serial`, `${attachmentId(c)}:device-reference`];
        if (serial !== "") ids.push(`device-serial:duplicate:${serial}`);
        return lookupCellIssues(issues, ids, serial === "" ? [] : [`attachment-overlap:${serial}:`]);
      },
    });
    columns.push({
      ...attachmentColumn("attachment:transmitter_ids", "Transmitter IDs", 190, 130),
      readOnly: true,
      value: (c) => {
        const serial = serialOf(c);
        return serial === "" ? "" : (lookup.summariesBySerial.get(serial) ?? "");
      },
      update: () => {},
      issues: (c) => {
        const serial = serialOf(c);
        return serial !== "" && lookup.duplicateSerials.has(serial) ? lookupCellIssues(issues, [`device-serial:duplicate:${serial}`]) : [];
      },
    });
    if (stations) {
      columns.push({
        ...attachmentColumn("attachment:height", "Height", 110, 85),
        ...number("attachment", "height"),
        update: update("attachment:height"),
        issues: (c) => (attachmentOf(c) ? lookupCellIssues(issues, [`${attachmentId(c)}:height`]) : []),
      });
    }
    for (const [field, label] of [["start_time", stations ? "Start Time" : "Start"], ["end_time", stations ? "End Time" : "End"]] as const) {
      const suffix = field === "start_time" ? "start" : "end";
      const containment = field === "start_time" ? "before-deployment" : "after-deployment";
      columns.push({
        ...attachmentColumn(`attachment:${field}`, label, 160, 110),
        includeInCore: false,
        ...time("attachment", field),
        update: update(`attachment:${field}`),
        issues: (c) => (attachmentOf(c) ? lookupCellIssues(issues, [`${attachmentId(c)}:${suffix}`, `${attachmentId(c)}:order`, `${attachmentId(c)}:${containment}`]) : []),
      });
    }
  } else {
    columns.push({
      id: "attachment:summary",
      label: "Summary",
      groupId: "attachment",
      headerGroups: [root, periods, attachmentGroup],
      size: 230,
      minSize: 150,
      rowSpan: deploymentLevelSpan,
      isPresent: deploymentPresent,
      readOnly: true,
      canCreate: false,
      canDelete: false,
      value: (c) => deviceAttachmentSummary(deploymentOf(c), lookup),
      update: () => {},
      issues: (c) => {
        const deployment = deploymentOf(c);
        if (!deployment) return [];
        const serials = [...new Set(deployment.device_attachments.map((a) => a.device_serial.trim()).filter((s) => s !== ""))];
        return lookupCellIssues(
          issues,
          serials.map((s) => `device-serial:duplicate:${s}`),
          [`${deploymentId(c)}:attachment:`, ...serials.map((s) => `attachment-overlap:${s}:`)],
        );
      },
      recordKey: subRecordScope,
      pasteScopeKey: subRecordScope,
    });
  }
  return columns;
}

// ---- Devices ----

export type DevicePreviewStatus = "ready" | "loading" | "unavailable";

export interface DeviceColumnsInput {
  document: ExpandedMetadataFile;
  toggles: DeviceGroupToggles;
  issues: readonly MetadataValidationIssue[];
  evidenceByTransmitterId: ReadonlyMap<string, number> | null;
  previewStatus: DevicePreviewStatus;
  editDraft: EditDraft;
}

const grouped = new Intl.NumberFormat();

export function detectionCellText(id: string, status: DevicePreviewStatus, evidence: ReadonlyMap<string, number> | null): string {
  const trimmed = id.trim();
  if (trimmed === "") return "";
  if (status === "loading") return "Loading";
  if (status === "unavailable") return "Unavailable";
  return grouped.format(evidence?.get(trimmed) ?? 0);
}

export function createDeviceFocusColumns(input: DeviceColumnsInput): DeviceColumn[] {
  const { document, issues, editDraft } = input;
  const deviceOf = (c: DeviceContext) => (c.row.isDraft ? undefined : document.devices[c.row.index]);
  const entryOf = (c: DeviceContext) => {
    const k = c.visualRow.transmitterIndex;
    return k === null ? undefined : deviceOf(c)?.transmitter_ids[k];
  };
  const root: MetadataHeaderGroup = { id: "device-root", label: "Devices", visible: true, selectGroupId: "device" };
  const transmitterGroup: MetadataHeaderGroup = {
    id: "transmitter",
    label: "Transmitter IDs",
    collapsible: true,
    expanded: input.toggles.transmitter,
    selectGroupId: "transmitter",
    createLabel: "Transmitter ID",
  };
  const deviceColumn = (id: "device:serial" | "device:model" | "device:notes", label: string, size: number, minSize: number): DeviceColumn => ({
    id,
    label,
    groupId: "device",
    headerGroups: [root],
    size,
    minSize,
    sortable: true,
    rowSpan: recordWideSpan,
    value: (c) => {
      const device = deviceOf(c);
      if (!device) return "";
      return id === "device:serial" ? device.serial_number : ((id === "device:model" ? device.model : device.notes) ?? "");
    },
    update: (c, text) => editDraft((draft) => updateDeviceCell(draft, c, id, text), (draft) => deviceCellScope(draft, c.row, id)),
    recordKey: (c) => deviceRecordKey(c.row.index),
    pasteScopeKey: () => "devices",
  });
  const serial = deviceColumn("device:serial", "Serial Number", 170, 130);
  const columns: DeviceColumn[] = [
    {
      ...serial,
      pinned: "left",
      placeholder: "Serial",
      displayValue: (c) => {
        const device = deviceOf(c);
        return device && isAnonymousDevice(device) ? "Anonymous" : serial.value(c);
      },
      issues: (c) => {
        const device = deviceOf(c);
        if (!device) return [];
        const value = device.serial_number.trim();
        return lookupCellIssues(issues, [`device-serial:required:${c.row.index}`, ...(value === "" ? [] : [`device-serial:duplicate:${value}`])]);
      },
    },
    deviceColumn("device:model", "Model", 170, 110),
    deviceColumn("device:notes", "Notes", 300, 140),
  ];
  if (!input.toggles.transmitter) {
    columns.push({
      id: "transmitter:summary",
      label: "Summary",
      groupId: "transmitter",
      headerGroups: [root, transmitterGroup],
      size: 240,
      minSize: 150,
      rowSpan: recordWideSpan,
      readOnly: true,
      canCreate: false,
      canDelete: false,
      value: (c) => transmitterSummary(deviceOf(c)),
      update: () => {},
      issues: (c) => {
        const device = deviceOf(c);
        if (!device) return [];
        const ids = [...new Set(device.transmitter_ids.filter((e) => !isBlankTransmitterId(e)).map((e) => e.transmitter_id.trim()))];
        return lookupCellIssues(issues, ids.map((id) => `transmitter-id:duplicate:${id}`));
      },
      recordKey: (c) => deviceRecordKey(c.row.index),
      pasteScopeKey: (c) => deviceRecordKey(c.row.index),
    });
    return columns;
  }
  columns.push(
    {
      id: "transmitter:transmitter_id",
      label: "Transmitter ID",
      groupId: "transmitter",
      headerGroups: [root, transmitterGroup],
      size: 190,
      minSize: 140,
      isPresent: transmitterPresent,
      placeholder: "A69-...",
      value: (c) => entryOf(c)?.transmitter_id ?? "",
      update: (c, text) => editDraft((draft) => updateDeviceCell(draft, c, "transmitter:transmitter_id", text), rowScope(c.row)),
      issues: (c) => {
        const id = entryOf(c)?.transmitter_id.trim() ?? "";
        return id === "" ? [] : lookupCellIssues(issues, [`transmitter-id:duplicate:${id}`]);
      },
      recordKey: (c) => transmitterRecordKey(c.row.index, c.visualRow),
      pasteScopeKey: (c) => deviceRecordKey(c.row.index),
    },
    {
      id: "transmitter:external_detection_count",
      label: DEVICE_LOG_EVIDENCE_COLUMN_LABEL,
      groupId: "transmitter",
      headerGroups: [root, transmitterGroup],
      size: 145,
      minSize: 115,
      isPresent: transmitterPresent,
      readOnly: true,
      value: (c) => detectionCellText(entryOf(c)?.transmitter_id ?? "", input.previewStatus, input.evidenceByTransmitterId),
      update: () => {},
      recordKey: (c) => transmitterRecordKey(c.row.index, c.visualRow),
      pasteScopeKey: (c) => deviceRecordKey(c.row.index),
    },
  );
  return columns;
}
