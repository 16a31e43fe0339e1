// Texts and decisions of the devices-from-logs preview: the minimum field, the apply button, the
// preview table's sections and the reason the tab blocks an apply.
import type { DeviceLogMiningConflict, DeviceLogMiningPreview } from "./metadata-schemas";

const grouped = new Intl.NumberFormat();

/** "1 detection", "1,204 detections". */
export const countedWord = (count: number, noun: string) => `${grouped.format(count)} ${noun}${count === 1 ? "" : "s"}`;
const plainCounted = (count: number, noun: string) => `${count} ${noun}${count === 1 ? "" : "s"}`;

/** The minimum of the field: its integer part, at least 1; 2 when it is not a number. */
export function normalizeMinimumDetections(text: string): number {
  const value = Number(text.trim() === "" ? "0" : text);
  if (!Number.isFinite(value)) return 2;
  return Math.max(1, Math.trunc(value));
}

export const previewChangeCount = (preview: DeviceLogMiningPreview) =>
  preview.summary.receiver_device_create_count + preview.summary.receiver_device_update_count + preview.summary.anonymous_device_create_count;

const conflictsMustBeResolved = (count: number) => `${countedWord(count, "conflict")} must be resolved before applying.`;
export const ALREADY_REPRESENTED = "Current Devices already represent this log evidence.";

export interface DialogDecisionInput {
  preview: DeviceLogMiningPreview | null;
  applyBlockedReason: string | null;
  canApply: boolean;
  refreshing: boolean;
  applying: boolean;
  fieldMinimum: number;
}

export function dialogBlockedReason(input: DialogDecisionInput): string | null {
  if (input.applyBlockedReason) return input.applyBlockedReason;
  if (input.refreshing) return "Wait for the refreshed preview before applying.";
  if (input.preview && input.preview.minimum_external_detection_count !== input.fieldMinimum) {
    return "Refresh the preview for the selected minimum before applying.";
  }
  return null;
}

export function dialogStatusText(input: DialogDecisionInput): string | null {
  const reason = dialogBlockedReason(input);
  if (reason) return reason;
  if (!input.preview) return null;
  if (input.preview.summary.conflict_count > 0) return conflictsMustBeResolved(input.preview.summary.conflict_count);
  const changes = previewChangeCount(input.preview);
  if (changes === 0) return ALREADY_REPRESENTED;
  return `${countedWord(changes, "device change")} ready.`;
}

export function applyButtonDisabled(input: DialogDecisionInput): boolean {
  const matches = !input.preview || input.preview.minimum_external_detection_count === input.fieldMinimum;
  return !input.canApply || !matches || input.applying || input.refreshing;
}

export function applyButtonLabel(preview: DeviceLogMiningPreview | null, applying: boolean): string {
  if (applying) return "Applying...";
  if (!preview) return "Apply Changes";
  if (preview.summary.conflict_count > 0) return "Resolve Conflicts First";
  const changes = previewChangeCount(preview);
  if (changes === 0) return "No Changes To Apply";
  return `Apply ${grouped.format(changes)} Change${changes === 1 ? "" : "s"}`;
}

const RESOLUTIONS: Record<string, string> = {
  receiver_transmitter_claim_conflict: "Inspect source logs, exclude or correct the affected receiver files, then rebuild the Dataset",
  duplicate_receiver_serial: "Merge or edit duplicate Device rows for this receiver serial",
  transmitter_known_serial_conflict: "Resolve duplicate transmitter ownership in Devices before applying",
  absorbed_transmitter_known_serial_conflict: "Resolve duplicate transmitter ownership in Devices before applying",
  transmitter_duplicate_known_owner: "Resolve duplicate transmitter ownership in Devices before applying",
  absorbed_device_field_conflict: "Resolve conflicting Device Model or Notes values before applying",
};

export const conflictResolution = (code: string) =>
  RESOLUTIONS[code] ?? "Review the conflicting metadata or receiver-log evidence before applying";

export const conflictTarget = (conflict: DeviceLogMiningConflict) => conflict.transmitter_id || conflict.serial_number || conflict.code;

// ---- Preview table ----

export interface PreviewColumnLabels {
  first: string;
  second: string;
  third: string;
}

export interface PreviewSection {
  key: string;
  title: string;
  labels: PreviewColumnLabels;
  items: { key: string; first: string; second: string; third: string }[];
}

const sectionKey = (title: string) => title.toLowerCase().replace(/\s+/g, "-");

function section(title: string, labels: PreviewColumnLabels, items: { key: string; first: string; second: string; third: string }[]): PreviewSection[] {
  if (items.length === 0) return [];
  const key = sectionKey(title);
  return [{ key, title, labels, items: items.map((item) => ({ ...item, key: `${key}:${item.key}` })) }];
}

export function previewSections(preview: DeviceLogMiningPreview): PreviewSection[] {
  return [
    ...section(
      "Receiver Devices",
      { first: "Serial number", second: "Transmitter IDs and receiver transmissions", third: "Action" },
      preview.receiver_devices.map((device) => ({
        key: device.serial_number,
        first: device.serial_number,
        second: `${device.transmitter_ids.length > 0 ? device.transmitter_ids.join(", ") : "No transmitter ID"}; ${countedWord(device.receiver_transmission_count, "receiver transmission")}`,
        third: device.action.replace(/_/g, " "),
      })),
    ),
    ...section(
      "Anonymous Transmitters",
      { first: "Transmitter ID", second: "Detections", third: "Receiving receivers" },
      preview.anonymous_transmitters.map((t) => ({
        key: t.transmitter_id,
        first: t.transmitter_id,
        second: countedWord(t.external_detection_count, "detection"),
        third: countedWord(t.distinct_receiving_receiver_count, "receiver"),
      })),
    ),
    ...section(
      "Already Represented",
      { first: "Transmitter ID", second: "Device serial", third: "Detections" },
      preview.represented_transmitters.map((t) => ({
        key: `${t.transmitter_id}:${t.serial_number}`,
        first: t.transmitter_id,
        second: t.serial_number || "Anonymous",
        third: countedWord(t.external_detection_count, "detection"),
      })),
    ),
    ...section(
      "Below Threshold",
      { first: "Transmitter ID", second: "Detections", third: "Action" },
      preview.below_threshold_transmitters.map((t) => ({
        key: t.transmitter_id,
        first: t.transmitter_id,
        second: countedWord(t.external_detection_count, "detection"),
        third: "Skipped",
      })),
    ),
    ...section(
      "Conflicts",
      { first: "Conflict target", second: "Message", third: "Resolution" },
      preview.conflicts.map((conflict, position) => ({
        key: `${conflict.code}:${position}`,
        first: conflictTarget(conflict),
        second: conflict.message,
        third: `${conflictResolution(conflict.code)} (${conflict.code})`,
      })),
    ),
  ];
}

// ---- The tab's side ----

export interface ApplyBlockInput {
  devicesSheetActive: boolean;
  hasDraft: boolean;
  unsavedEdits: boolean;
  busy: boolean;
  preview: DeviceLogMiningPreview | null;
}

export function tabApplyBlockedReason(input: ApplyBlockInput): string | null {
  if (!input.devicesSheetActive) return "Open Devices to apply receiver-log changes.";
  if (!input.hasDraft) return "Metadata is still loading.";
  if (input.unsavedEdits) return "Save metadata before applying receiver-log changes.";
  if (input.busy) return "Wait for the current metadata operation to finish.";
  if (!input.preview) return "Refresh the receiver-log device preview before applying.";
  if (input.preview.summary.conflict_count > 0) return conflictsMustBeResolved(input.preview.summary.conflict_count);
  if (previewChangeCount(input.preview) === 0) return ALREADY_REPRESENTED;
  return null;
}

/** "Found 3 receiver serials; 1 anonymous device; 0 conflicts". */
export function previewOutcomeSummary(preview: DeviceLogMiningPreview): string {
  const s = preview.summary;
  return [
    `Found ${plainCounted(s.known_receiver_count, "receiver serial")}`,
    plainCounted(s.anonymous_device_create_count, "anonymous device"),
    plainCounted(s.conflict_count, "conflict"),
  ].join("; ");
}

/** "Imported 40 tag sheet rows; 12 devices; 3 new transmitter IDs". */
export function tagSheetImportSummary(summary: { row_count: number; device_count: number; added_transmitter_id_count: number }): string {
  return [
    `Imported ${plainCounted(summary.row_count, "tag sheet row")}`,
    plainCounted(summary.device_count, "device"),
    `${summary.added_transmitter_id_count} new transmitter ${summary.added_transmitter_id_count === 1 ? "ID" : "IDs"}`,
  ].join("; ");
}
