// Merging selected device rows into one: the plan the dialog shows and its application to the draft.
// Serials are compared trimmed everywhere, so every attachment the plan lists is the one rewritten.
import { compareNatural } from "../shared/natural-order";
import { forEachAttachment } from "./metadata-edits";
import type { DeviceMetadata, ExpandedMetadataFile } from "./metadata-document";

export interface DeviceMergeRequest {
  deviceIndexes: number[];
  serialChoice: string;
}

export interface DeviceMergeFieldConflict {
  field: "model" | "notes";
  label: string;
  values: string[];
}

export interface DeviceMergePlan {
  deviceIndexes: number[];
  availableSerials: string[];
  survivingSerial: string;
  survivorIndex: number;
  transmitterIds: string[];
  removedCount: number;
  removedDevices: { deviceIndex: number; label: string }[];
  attachmentRewrites: { fromSerial: string; toSerial: string; references: string[] }[];
  rewrittenAttachmentCount: number;
  fieldConflicts: DeviceMergeFieldConflict[];
  canApply: boolean;
  blockedReason: string | null;
}

const trimmedOrBlank = (value: string | null) => (value ?? "").trim();

function distinctSorted(values: Iterable<string>): string[] {
  return [...new Set([...values].map((v) => v.trim()).filter((v) => v !== ""))].sort(compareNatural);
}

function selectedIndexes(document: ExpandedMetadataFile, indexes: readonly number[]): number[] {
  return [...new Set(indexes)].filter((i) => Number.isInteger(i) && i >= 0 && i < document.devices.length).sort((a, b) => a - b);
}

function availableSerialsOf(devices: readonly DeviceMetadata[]): string[] {
  return distinctSorted(devices.map((device) => device.serial_number));
}

export function defaultMergeSerialChoice(document: ExpandedMetadataFile, indexes: readonly number[]): string {
  const serials = availableSerialsOf(selectedIndexes(document, indexes).map((i) => document.devices[i]));
  return serials.length === 1 ? serials[0] : "";
}

/** "Anonymous (A, B) — M1": the trimmed serial or "Anonymous", its transmitter ids, its model. */
export function deviceMergeLabel(device: DeviceMetadata): string {
  const parts = [device.serial_number.trim() || "Anonymous"];
  const ids = distinctSorted(device.transmitter_ids.map((entry) => entry.transmitter_id));
  if (ids.length > 0) parts.push(`(${ids.join(", ")})`);
  const model = trimmedOrBlank(device.model);
  if (model !== "") parts.push(`— ${model}`);
  return parts.join(" ");
}

function fieldConflicts(devices: readonly DeviceMetadata[]): DeviceMergeFieldConflict[] {
  const conflicts: DeviceMergeFieldConflict[] = [];
  for (const [field, label] of [["model", "Device Model"], ["notes", "Notes"]] as const) {
    const values: string[] = [];
    for (const device of devices) {
      const value = trimmedOrBlank(device[field]);
      if (value !== "" && !values.includes(value)) values.push(value);
    }
    if (values.length > 1) conflicts.push({ field, label, values });
  }
  return conflicts;
}

function attachmentReferences(document: ExpandedMetadataFile, fromSerials: ReadonlySet<string>): Map<string, string[]> {
  const references = new Map<string, string[]>();
  const visit = (word: string, hosts: ExpandedMetadataFile["stations"] | ExpandedMetadataFile["animals"]) => {
    for (const host of hosts) {
      host.deployments.forEach((deployment, d) => {
        deployment.device_attachments.forEach((attachment, a) => {
          const serial = attachment.device_serial.trim();
          if (!fromSerials.has(serial)) return;
          const text = `${word} ${host.name.trim() || "(unnamed)"}, period ${d + 1}, attachment ${a + 1}`;
          const list = references.get(serial);
          if (list) list.push(text);
          else references.set(serial, [text]);
        });
      });
    }
  };
  visit("Station", document.stations);
  visit("Animal", document.animals);
  return references;
}

export function planDeviceMerge(document: ExpandedMetadataFile, request: DeviceMergeRequest): DeviceMergePlan {
  const deviceIndexes = selectedIndexes(document, request.deviceIndexes);
  const devices = deviceIndexes.map((i) => document.devices[i]);
  const availableSerials = availableSerialsOf(devices);
  const survivingSerial = availableSerials.length >= 2 ? request.serialChoice.trim() : (availableSerials[0] ?? "");
  const survivorPosition = survivingSerial === "" ? -1 : devices.findIndex((device) => device.serial_number.trim() === survivingSerial);
  const survivorIndex = deviceIndexes[survivorPosition >= 0 ? survivorPosition : 0] ?? -1;
  const transmitterIds = distinctSorted(devices.flatMap((device) => device.transmitter_ids.map((entry) => entry.transmitter_id)));
  const removedDevices = deviceIndexes
    .filter((index) => index !== survivorIndex)
    .map((deviceIndex) => ({ deviceIndex, label: deviceMergeLabel(document.devices[deviceIndex]) }));

  const fromSerials = new Set(survivingSerial === "" ? [] : availableSerials.filter((serial) => serial !== survivingSerial));
  const references = attachmentReferences(document, fromSerials);
  const attachmentRewrites = [...references.keys()]
    .sort(compareNatural)
    .map((fromSerial) => ({ fromSerial, toSerial: survivingSerial, references: references.get(fromSerial)! }));
  const conflicts = fieldConflicts(devices);

  const selected = new Set(deviceIndexes);
  const available = new Set(availableSerials);
  let blockedReason: string | null = null;
  if (deviceIndexes.length < 2) blockedReason = "Select at least two devices to merge.";
  else if (availableSerials.length > 1 && !available.has(request.serialChoice.trim())) {
    blockedReason = "Choose which existing serial number survives.";
  } else if (document.devices.some((device, index) => !selected.has(index) && available.has(device.serial_number.trim()))) {
    blockedReason = "Select every Device row that owns the serial numbers being merged.";
  } else if (conflicts.length > 0) blockedReason = "Resolve conflicting device fields before merging.";

  return {
    deviceIndexes,
    availableSerials,
    survivingSerial,
    survivorIndex,
    transmitterIds,
    removedCount: Math.max(0, deviceIndexes.length - 1),
    removedDevices,
    attachmentRewrites,
    rewrittenAttachmentCount: attachmentRewrites.reduce((n, rewrite) => n + rewrite.references.length, 0),
    fieldConflicts: conflicts,
    canApply: blockedReason === null,
    blockedReason,
  };
}

function firstNonBlank(survivor: DeviceMetadata, devices: readonly DeviceMetadata[], field: "model" | "notes"): string | null {
  const own = trimmedOrBlank(survivor[field]);
  if (own !== "") return own;
  for (const device of devices) {
    const value = trimmedOrBlank(device[field]);
    if (value !== "") return value;
  }
  return null;
}

/** Applies the plan to `document` in place; a blocked plan changes nothing. */
export function applyDeviceMergePlan(document: ExpandedMetadataFile, request: DeviceMergeRequest): DeviceMergePlan {
  const plan = planDeviceMerge(document, request);
  if (!plan.canApply || plan.deviceIndexes.length < 2 || plan.survivorIndex < 0) return plan;
  const devices = plan.deviceIndexes.map((i) => document.devices[i]);
  const survivor = document.devices[plan.survivorIndex];
  survivor.serial_number = plan.survivingSerial;
  survivor.model = firstNonBlank(survivor, devices, "model");
  survivor.notes = firstNonBlank(survivor, devices, "notes");
  survivor.transmitter_ids = plan.transmitterIds.map((transmitter_id) => ({ transmitter_id }));
  const rewrites = new Map(plan.attachmentRewrites.map((rewrite) => [rewrite.fromSerial, rewrite.toSerial]));
  forEachAttachment(document, (attachment) => {
    const to = rewrites.get(attachment.device_serial.trim());
    if (to !== undefined) attachment.device_serial = to;
  });
  for (const index of [...plan.deviceIndexes].reverse()) if (index !== plan.survivorIndex) document.devices.splice(index, 1);
  return plan;
}

export function mergedDevicesMessage(selectedCount: number, transmitterIdCount: number): string {
  return `Merged ${selectedCount} devices; kept ${transmitterIdCount} transmitter ${transmitterIdCount === 1 ? "ID" : "IDs"}`;
}
