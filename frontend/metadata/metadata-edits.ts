// What each edit of a sheet does to the document. Every function here changes the copy it is given
// (the tab's copy-on-write edit hands it a fresh one) and nothing else.
import { setNumberFieldFromText, setTimeFieldFromText } from "./metadata-entered-text";
import { planIdentityListPaste, planTablePaste } from "./metadata-table-paste";
import { deploymentPositions, hostsOf, layOutHostVisualRows, newDeployment, newHost } from "./metadata-model";
import type { DeviceVisualRow, HostKind, HostSheet, HostVisualRow, MetadataSheet, MetadataSheetRow } from "./metadata-model";
import { blankAttachment, blankPosition, blankDevice } from "./metadata-document";
import type { DeviceAttachment, DeviceMetadata, ExpandedMetadataFile, HostDeployment, HostPositionInterval } from "./metadata-document";
import type { HostMetadata } from "./metadata-model";

export interface MetadataCellContext<V = HostVisualRow | DeviceVisualRow> {
  row: MetadataSheetRow;
  rowIndex: number;
  visualRow: V;
  visualRows: readonly V[];
  subRowIndex: number;
}

export interface MetadataFocusTarget {
  rowIndex: number;
  subRowIndex: number;
  columnId: string;
}

export interface MetadataDeleteTarget {
  targetId: string;
  label: string;
  focus?: MetadataFocusTarget;
}

const kindOf = (sheet: HostSheet): HostKind => (sheet === "stations" ? "station" : "animal");

// ---- Getting or creating the records of a cell ----

function hostOfRow(document: ExpandedMetadataFile, row: MetadataSheetRow, create: boolean): HostMetadata | null {
  const hosts = hostsOf(document, row.sheet as HostSheet);
  if (row.index < hosts.length) return hosts[row.index];
  if (!create) return null;
  const host = newHost(kindOf(row.sheet as HostSheet), "");
  hosts.push(host);
  return host;
}

function listRecord<T>(list: T[], index: number | null, create: (() => T) | null): T | null {
  if (index !== null && list[index] !== undefined) return list[index];
  if (!create) return null;
  if (list.length > 0) return list[0];
  const record = create();
  list.push(record);
  return record;
}

/** The deployment of the cell; with `create`, the host and the deployment are made when missing. */
function deploymentOfCell(document: ExpandedMetadataFile, context: MetadataCellContext<HostVisualRow>, create: boolean): HostDeployment | null {
  const host = hostOfRow(document, context.row, create);
  if (!host) return null;
  const kind = kindOf(context.row.sheet as HostSheet);
  return listRecord(host.deployments as HostDeployment[], context.visualRow.deploymentIndex, create ? () => newDeployment(kind, true) : null);
}

function positionOfCell(document: ExpandedMetadataFile, context: MetadataCellContext<HostVisualRow>, create: boolean): HostPositionInterval | null {
  if (context.row.sheet !== "stations") return null;
  const deployment = deploymentOfCell(document, context, create);
  if (!deployment || !("positions" in deployment)) return null;
  return listRecord(deployment.positions, context.visualRow.positionIndex, create ? blankPosition : null);
}

function attachmentOfCell(document: ExpandedMetadataFile, context: MetadataCellContext<HostVisualRow>, create: boolean): DeviceAttachment | null {
  const deployment = deploymentOfCell(document, context, create);
  if (!deployment) return null;
  return listRecord(deployment.device_attachments, context.visualRow.attachmentIndex, create ? blankAttachment : null);
}

function deviceOfRow(document: ExpandedMetadataFile, row: MetadataSheetRow, create: boolean): DeviceMetadata | null {
  if (row.index < document.devices.length) return document.devices[row.index];
  if (!create) return null;
  const device = blankDevice("");
  document.devices.push(device);
  return device;
}

// ---- Cell updates ----

export type HostColumnField =
  | "host:name"
  | "deployment:start_time"
  | "deployment:end_time"
  | "position:start_time"
  | "position:end_time"
  | "position:latitude"
  | "position:longitude"
  | "position:depth"
  | "attachment:device_serial"
  | "attachment:start_time"
  | "attachment:end_time"
  | "attachment:height";

export function updateHostCell(
  document: ExpandedMetadataFile,
  context: MetadataCellContext<HostVisualRow>,
  columnId: HostColumnField,
  text: string,
): void {
  const trimmed = text.trim();
  const create = trimmed !== "";
  const [group, field] = columnId.split(":") as [string, string];
  if (columnId === "host:name") {
    if (context.row.isDraft && !create) return;
    const host = hostOfRow(document, context.row, true);
    if (host) host.name = trimmed;
    return;
  }
  if (group === "deployment") {
    const deployment = deploymentOfCell(document, context, create);
    if (deployment) setTimeFieldFromText(deployment, field as "start_time" | "end_time", text);
    return;
  }
  if (group === "position") {
    const position = positionOfCell(document, context, create);
    if (!position) return;
    if (field === "start_time" || field === "end_time") setTimeFieldFromText(position, field, text);
    else setNumberFieldFromText(position, field as "latitude" | "longitude" | "depth", text);
    return;
  }
  const attachment = attachmentOfCell(document, context, create);
  if (!attachment) return;
  if (field === "device_serial") attachment.device_serial = trimmed;
  else if (field === "height") setNumberFieldFromText(attachment, "height", text);
  else setTimeFieldFromText(attachment, field as "start_time" | "end_time", text);
}

export function forEachAttachment(document: ExpandedMetadataFile, visit: (attachment: DeviceAttachment) => void): void {
  for (const host of [...document.stations, ...document.animals]) {
    for (const deployment of host.deployments) deployment.device_attachments.forEach(visit);
  }
}

const countSerial = (document: ExpandedMetadataFile, serial: string) =>
  document.devices.reduce((n, device) => n + (device.serial_number.trim() === serial ? 1 : 0), 0);

/** Attachments follow a renamed device only when the old serial was unique and the new one is free. */
export function renameDeviceSerial(document: ExpandedMetadataFile, device: DeviceMetadata, serial: string): void {
  const oldSerial = device.serial_number.trim();
  const newSerial = serial.trim();
  if (oldSerial !== "" && newSerial !== "" && oldSerial !== newSerial && countSerial(document, oldSerial) === 1 && countSerial(document, newSerial) === 0) {
    forEachAttachment(document, (attachment) => {
      if (attachment.device_serial === oldSerial) attachment.device_serial = newSerial;
    });
  }
  device.serial_number = newSerial;
}

export type DeviceColumnField = "device:serial" | "device:model" | "device:notes" | "transmitter:transmitter_id";

export function updateDeviceCell(
  document: ExpandedMetadataFile,
  context: MetadataCellContext<DeviceVisualRow>,
  columnId: DeviceColumnField,
  text: string,
): void {
  const trimmed = text.trim();
  const create = trimmed !== "";
  if (columnId === "device:serial") {
    const device = deviceOfRow(document, context.row, create);
    if (device) renameDeviceSerial(document, device, trimmed);
    return;
  }
  if (columnId === "device:model" || columnId === "device:notes") {
    const device = deviceOfRow(document, context.row, create);
    if (device) device[columnId === "device:model" ? "model" : "notes"] = create ? trimmed : null;
    return;
  }
  const device = deviceOfRow(document, context.row, create);
  if (!device) return;
  const entry = listRecord(device.transmitter_ids, context.visualRow.transmitterIndex, create ? () => ({ transmitter_id: "" }) : null);
  if (entry) entry.transmitter_id = trimmed;
}

// ---- Adding sub-records ----

export function canCreateMetadataGroup(document: ExpandedMetadataFile, groupId: string, context: MetadataCellContext): boolean {
  const { row } = context;
  if (row.isDraft) return false;
  if (row.sheet === "devices") {
    return groupId === "transmitter" && (document.devices[row.index]?.transmitter_ids.length ?? 0) > 0;
  }
  const host = hostsOf(document, row.sheet)[row.index];
  if (!host) return false;
  if (groupId === "deployment") return host.deployments.length > 0;
  const visual = context.visualRow as HostVisualRow;
  const deployment = visual.deploymentIndex === null ? undefined : host.deployments[visual.deploymentIndex];
  if (!deployment) return false;
  if (groupId === "position") return row.sheet === "stations" && deploymentPositions(deployment).length > 0;
  if (groupId === "attachment") return deployment.device_attachments.length > 0;
  return false;
}

const ALL_EXPANDED = { deployments: true, position: true, attachment: true };

/** Appends a deployment, position or attachment; answers the cell that shows it. */
export function createHostSubRecord(
  document: ExpandedMetadataFile,
  context: MetadataCellContext<HostVisualRow>,
  groupId: string,
): MetadataFocusTarget | null {
  const { row } = context;
  if (row.sheet === "devices" || row.isDraft) return null;
  const host = hostsOf(document, row.sheet)[row.index];
  if (!host) return null;
  const kind = kindOf(row.sheet);
  const layout = () => layOutHostVisualRows(host, { ...ALL_EXPANDED, position: kind === "station" });
  const find = (test: (visual: HostVisualRow) => boolean) => Math.max(0, layout().findIndex(test));
  if (groupId === "deployment") {
    (host.deployments as HostDeployment[]).push(newDeployment(kind, true));
    const d = host.deployments.length - 1;
    return { rowIndex: context.rowIndex, subRowIndex: find((v) => v.deploymentIndex === d && v.deploymentSubRowIndex === 0), columnId: "deployment:start_time" };
  }
  const d = context.visualRow.deploymentIndex;
  const deployment = d === null ? undefined : host.deployments[d];
  if (!deployment) return null;
  if (groupId === "position" && "positions" in deployment) {
    const positions = deploymentPositions(deployment);
    positions.push(blankPosition());
    const p = positions.length - 1;
    return { rowIndex: context.rowIndex, subRowIndex: find((v) => v.deploymentIndex === d && v.positionIndex === p), columnId: "position:start_time" };
  }
  if (groupId === "attachment") {
    deployment.device_attachments.push(blankAttachment());
    const a = deployment.device_attachments.length - 1;
    return { rowIndex: context.rowIndex, subRowIndex: find((v) => v.deploymentIndex === d && v.attachmentIndex === a), columnId: "attachment:device_serial" };
  }
  return null;
}

export function createTransmitterIdEntry(document: ExpandedMetadataFile, context: MetadataCellContext<DeviceVisualRow>): MetadataFocusTarget | null {
  const device = context.row.isDraft ? undefined : document.devices[context.row.index];
  if (!device) return null;
  device.transmitter_ids.push({ transmitter_id: "" });
  return { rowIndex: context.rowIndex, subRowIndex: device.transmitter_ids.length - 1, columnId: "transmitter:transmitter_id" };
}

// ---- Deleting ----

const SOURCE_FIELDS = ["start_time", "end_time", "latitude", "longitude", "depth", "height"] as const;

function countValues(value: unknown, counts: { entered: number; canonical: number }): void {
  if (Array.isArray(value)) {
    value.forEach((item) => countValues(item, counts));
    return;
  }
  if (value === null || typeof value !== "object") return;
  const record = value as Record<string, unknown>;
  for (const field of SOURCE_FIELDS) {
    const stored = record[field];
    if (stored !== undefined && stored !== null && stored !== "") counts.canonical += 1;
  }
  const source = record._source as Record<string, unknown> | undefined;
  if (source && typeof source === "object") {
    for (const field of SOURCE_FIELDS) {
      const entered = source[field];
      if (typeof entered === "string" && entered.trim() !== "") counts.entered += 1;
    }
  }
  for (const [key, nested] of Object.entries(record)) if (key !== "_source") countValues(nested, counts);
}

const counted = (count: number, noun: string) => `${count} ${noun}${count === 1 ? "" : "s"}`;

/** "; removes 3 entered source values and 3 canonical values", or empty when nothing is removed. */
export function removedValuesSuffix(records: readonly unknown[]): string {
  const counts = { entered: 0, canonical: 0 };
  countValues(records, counts);
  const parts: string[] = [];
  if (counts.entered > 0) parts.push(counted(counts.entered, "entered source value"));
  if (counts.canonical > 0) parts.push(counted(counts.canonical, "canonical value"));
  return parts.length === 0 ? "" : `; removes ${parts.join(" and ")}`;
}

export function metadataRecordLabel(word: "station" | "animal" | "device", name: string, index: number): string {
  return name !== "" ? `${word} "${name}"` : `${word} ${index + 1}`;
}

const hostRecordLabel = (sheet: HostSheet, host: HostMetadata, index: number) => metadataRecordLabel(kindOf(sheet), host.name.trim(), index);

export interface DeleteRequest<V> extends MetadataCellContext<V> {
  requestedGroupId: string;
  column?: { id: string };
  confirmed: boolean;
}

export function hostDeleteTarget(document: ExpandedMetadataFile, request: DeleteRequest<HostVisualRow>): MetadataDeleteTarget | null {
  const { row, visualRow } = request;
  if (row.sheet === "devices" || row.isDraft) return null;
  const sheet = row.sheet;
  const hosts = hostsOf(document, sheet);
  const host = hosts[row.index];
  if (!host) return null;
  const label = hostRecordLabel(sheet, host, row.index);
  const group = request.requestedGroupId;
  const hostTarget = `${sheet}:${row.index}`;
  if (group !== "deployment" && group !== "position" && group !== "attachment") {
    const target: MetadataDeleteTarget = { targetId: `${hostTarget}:host`, label: label + removedValuesSuffix([host]) };
    const remaining = hosts.length - 1;
    if (remaining > 0) target.focus = { rowIndex: Math.min(request.rowIndex, remaining - 1), subRowIndex: 0, columnId: "host:name" };
    if (request.confirmed) hosts.splice(row.index, 1);
    return target;
  }
  const d = visualRow.deploymentIndex;
  const deployment = d === null ? undefined : host.deployments[d];
  if (d === null || !deployment) return null;
  const deploymentTarget = `${hostTarget}:deployment:${d}`;
  const deploymentLabel = `${sheet === "stations" ? "deployment period" : "tracking period"} ${d + 1} for ${label}`;
  const cellFocus = (fallback: string): MetadataFocusTarget => ({
    rowIndex: request.rowIndex,
    subRowIndex: request.subRowIndex,
    columnId: request.column?.id ?? fallback,
  });
  if (group === "deployment") {
    const target = { targetId: deploymentTarget, label: deploymentLabel + removedValuesSuffix([deployment]), focus: { rowIndex: request.rowIndex, subRowIndex: request.subRowIndex, columnId: "deployment:start_time" } };
    if (request.confirmed) host.deployments.splice(d, 1);
    return target;
  }
  if (group === "position") {
    const p = visualRow.positionIndex;
    const positions = deploymentPositions(deployment);
    if (p === null || !positions[p]) return null;
    const target = {
      targetId: `${deploymentTarget}:position:${p}`,
      label: `position ${p + 1} in ${deploymentLabel}${removedValuesSuffix([positions[p]])}`,
      focus: cellFocus("position:start_time"),
    };
    if (request.confirmed) positions.splice(p, 1);
    return target;
  }
  const a = visualRow.attachmentIndex;
  if (a === null || !deployment.device_attachments[a]) return null;
  const target = {
    targetId: `${deploymentTarget}:attachment:${a}`,
    label: `device attachment ${a + 1} in ${deploymentLabel}${removedValuesSuffix([deployment.device_attachments[a]])}`,
    focus: cellFocus("attachment:device_serial"),
  };
  if (request.confirmed) deployment.device_attachments.splice(a, 1);
  return target;
}

export function deviceDeleteTarget(document: ExpandedMetadataFile, request: DeleteRequest<DeviceVisualRow>): MetadataDeleteTarget | null {
  const { row } = request;
  if (row.sheet !== "devices" || row.isDraft) return null;
  const device = document.devices[row.index];
  if (!device) return null;
  const label = metadataRecordLabel("device", device.serial_number.trim(), row.index);
  if (request.requestedGroupId === "transmitter") {
    const k = request.visualRow.transmitterIndex;
    const entry = k === null ? undefined : device.transmitter_ids[k];
    if (k === null || !entry) return null;
    const id = entry.transmitter_id.trim();
    const target = {
      targetId: `devices:${row.index}:transmitter:${k}`,
      label: `${id !== "" ? `transmitter ID "${id}"` : `transmitter ID ${k + 1}`} for ${label}`,
      focus: { rowIndex: request.rowIndex, subRowIndex: request.subRowIndex, columnId: request.column?.id ?? "transmitter:transmitter_id" },
    };
    if (request.confirmed) device.transmitter_ids.splice(k, 1);
    return target;
  }
  const target: MetadataDeleteTarget = { targetId: `devices:${row.index}:device`, label };
  const remaining = document.devices.length - 1;
  if (remaining > 0) target.focus = { rowIndex: Math.min(request.rowIndex, remaining - 1), subRowIndex: 0, columnId: "device:serial" };
  if (request.confirmed) document.devices.splice(row.index, 1);
  return target;
}

export interface ActiveCell {
  rowIndex: number;
  subRowIndex: number;
  columnId: string;
}

export function planMetadataTopLevelRowDeleteFocus(input: {
  rowIndexes: readonly number[];
  rowCountBeforeDelete: number;
  activeCell: ActiveCell | null | undefined;
  columnId: string;
}): MetadataFocusTarget | null {
  const deleted = [...new Set(input.rowIndexes)].filter((i) => Number.isInteger(i) && i >= 0 && i < input.rowCountBeforeDelete).sort((a, b) => a - b);
  if (deleted.length === 0) return null;
  const columnId = input.activeCell?.columnId ?? input.columnId;
  const deletedSet = new Set(deleted);
  const shift = (row: number) => row - deleted.filter((i) => i < row).length;
  if (deleted.length === input.rowCountBeforeDelete) return { rowIndex: 0, subRowIndex: 0, columnId };
  const active = input.activeCell;
  if (active && active.rowIndex >= 0 && active.rowIndex < input.rowCountBeforeDelete && !deletedSet.has(active.rowIndex)) {
    return { rowIndex: shift(active.rowIndex), subRowIndex: active.subRowIndex, columnId };
  }
  const last = deleted[deleted.length - 1];
  if (last + 1 < input.rowCountBeforeDelete) return { rowIndex: shift(last + 1), subRowIndex: 0, columnId };
  return { rowIndex: input.rowCountBeforeDelete - deleted.length - 1, subRowIndex: 0, columnId };
}

const ROW_NOUNS: Record<MetadataSheet, string> = { stations: "station row", animals: "animal row", devices: "device row" };

export function planTopLevelRowsDelete(
  document: ExpandedMetadataFile,
  sheet: MetadataSheet,
  request: { rows: readonly { row: MetadataSheetRow }[]; activeCell: ActiveCell | null | undefined; confirmed: boolean },
): MetadataDeleteTarget | null {
  const list: (HostMetadata | DeviceMetadata)[] = sheet === "devices" ? document.devices : hostsOf(document, sheet);
  const indexes = [
    ...new Set(request.rows.filter(({ row }) => row.sheet === sheet && !row.isDraft && row.index < list.length).map(({ row }) => row.index)),
  ].sort((a, b) => a - b);
  if (indexes.length === 0) return null;
  const records = indexes.map((i) => list[i]);
  let label: string;
  if (indexes.length === 1) {
    label =
      sheet === "devices"
        ? metadataRecordLabel("device", (records[0] as DeviceMetadata).serial_number.trim(), indexes[0]) + removedValuesSuffix(records)
        : hostRecordLabel(sheet, records[0] as HostMetadata, indexes[0]) + removedValuesSuffix(records);
  } else {
    label = `${indexes.length} ${ROW_NOUNS[sheet]}s${removedValuesSuffix(records)}`;
  }
  const focus = planMetadataTopLevelRowDeleteFocus({
    rowIndexes: indexes,
    rowCountBeforeDelete: list.length,
    activeCell: request.activeCell,
    columnId: sheet === "devices" ? "device:serial" : "host:name",
  });
  const target: MetadataDeleteTarget = { targetId: `metadata:${sheet}:rows:${indexes.join(",")}`, label };
  if (focus) target.focus = focus;
  if (request.confirmed) for (const index of [...indexes].reverse()) list.splice(index, 1);
  return target;
}

// ---- Go to Device ----

export interface CellContextAction {
  id: string;
  label: string;
  onSelect: () => void;
}

export function goToDeviceAction(document: ExpandedMetadataFile, serial: string, goToDevice: (serial: string, options: { createIfMissing: boolean }) => void): CellContextAction | null {
  const trimmed = serial.trim();
  if (trimmed === "") return null;
  const matches = countSerial(document, trimmed);
  if (matches === 0) return { id: "create-device-and-go", label: "Create Device and Go", onSelect: () => goToDevice(trimmed, { createIfMissing: true }) };
  return { id: "go-to-device", label: matches === 1 ? "Go to Device" : "Go to First Matching Device", onSelect: () => goToDevice(trimmed, { createIfMissing: false }) };
}

// ---- Pasting into the tab ----

export interface CommandPasteTarget {
  rowIndex: number;
  subRowIndex: number;
  columnId: string;
  rowOrder: readonly number[];
  selectionIsMulti: boolean;
}

export interface CommandPasteOutcome {
  consumed: boolean;
  /** The new draft, when the paste changed it. */
  metadata?: ExpandedMetadataFile;
  message?: string;
}

/**
 * A paste the tab takes whole: a Stations or Devices table on those sheets, else a list of names or
 * serials pasted on one identity cell. Refused while a tag-sheet import runs.
 */
export function planCommandPaste(
  document: ExpandedMetadataFile,
  text: string,
  sheet: MetadataSheet,
  target: CommandPasteTarget | null,
  importing: boolean,
): CommandPasteOutcome {
  if (importing) return { consumed: false };
  if (sheet === "stations" || sheet === "devices") {
    const table = planTablePaste(document, text, sheet);
    if (table) return { consumed: true, metadata: table.changed ? table.metadata : undefined, message: tablePasteMessage(sheet, table.rowCount) };
  }
  if (!target || target.selectionIsMulti || target.subRowIndex !== 0) return { consumed: false };
  if (target.columnId !== (sheet === "devices" ? "device:serial" : "host:name")) return { consumed: false };
  const list = planIdentityListPaste(document, text, sheet, target.rowIndex, target.rowOrder);
  if (!list) return { consumed: false };
  if (!list.changed) return { consumed: true };
  return { consumed: true, metadata: list.metadata, message: identityPasteMessage(sheet, list.rowCount, list.createdCount) };
}

// ---- Paste messages ----

export function tablePasteMessage(kind: "stations" | "devices", rowCount: number): string {
  return `Imported ${rowCount} ${kind}`;
}

export function identityPasteMessage(sheet: MetadataSheet, rowCount: number, createdCount: number): string {
  const kind = sheet === "stations" ? "station" : sheet === "animals" ? "animal" : "device";
  const noun = sheet === "devices" ? "serial" : "name";
  let message = `Pasted ${counted(rowCount, `${kind} ${noun}`)}`;
  if (createdCount > 0) message += `; created ${counted(createdCount, `${kind} record`)}`;
  return message;
}
