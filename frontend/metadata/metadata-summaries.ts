// Summary texts of collapsed groups and the device-serial suggestions of attachment cells. Each is
// cached per document object: every edit replaces the document, so a result is built once per draft.
import { compareNatural } from "../shared/natural-order";
import type { DeviceAttachment, DeviceMetadata, ExpandedMetadataFile, HostDeployment } from "./metadata-document";
import { timeDisplayText } from "./metadata-entered-text";
import type { TimeDisplaySettings } from "./metadata-entered-text";
import {
  formatTransmitterIdSummary,
  isBlankAttachment,
  isBlankDeployment,
  isBlankText,
  planMetadataTimeOrderedIndexes,
} from "./metadata-model";
import type { HostKind, HostMetadata } from "./metadata-model";
import type { CellSuggestion } from "./grid-types";

export interface DeviceTransmitterSummaryLookup {
  summariesBySerial: Map<string, string>;
  duplicateSerials: Set<string>;
}

// Keyed by the device list: edits share the lists they do not change, so an edit of a station keeps it.
const lookupCache = new WeakMap<readonly DeviceMetadata[], DeviceTransmitterSummaryLookup>();

export function buildDeviceTransmitterSummaryLookup(document: ExpandedMetadataFile): DeviceTransmitterSummaryLookup {
  const cached = lookupCache.get(document.devices);
  if (cached) return cached;
  const bySerial = new Map<string, ExpandedMetadataFile["devices"]>();
  for (const device of document.devices) {
    const serial = device.serial_number.trim();
    if (serial === "") continue;
    const list = bySerial.get(serial);
    if (list) list.push(device);
    else bySerial.set(serial, [device]);
  }
  const lookup: DeviceTransmitterSummaryLookup = { summariesBySerial: new Map(), duplicateSerials: new Set() };
  for (const [serial, devices] of bySerial) {
    if (devices.length > 1) lookup.duplicateSerials.add(serial);
    else lookup.summariesBySerial.set(serial, formatTransmitterIdSummary(devices[0].transmitter_ids));
  }
  lookupCache.set(document.devices, lookup);
  return lookup;
}

/** The first non-blank deployment's period in time order, and how many more there are; "—" for none. */
export function deploymentSummary(host: HostMetadata | null | undefined, display: TimeDisplaySettings): string {
  const deployments: HostDeployment[] = host ? host.deployments.filter((deployment) => !isBlankDeployment(deployment)) : [];
  if (deployments.length === 0) return "—";
  const first = deployments[planMetadataTimeOrderedIndexes(deployments)[0]];
  const period = [timeDisplayText(first, "start_time", display), timeDisplayText(first, "end_time", display)].filter((text) => text !== "").join(" to ");
  const more = deployments.length - 1;
  return (period === "" ? "—" : period) + (more > 0 ? `, and ${more} more` : "");
}

/** "S1 (A69-1303-7/12), S2" for the deployment's non-blank attachments in time order. */
export function deviceAttachmentSummary(deployment: HostDeployment | null | undefined, lookup: DeviceTransmitterSummaryLookup): string {
  if (!deployment) return "";
  const attachments: DeviceAttachment[] = deployment.device_attachments;
  return planMetadataTimeOrderedIndexes(attachments)
    .map((index) => attachments[index])
    .filter((attachment) => !isBlankAttachment(attachment) && !isBlankText(attachment.device_serial))
    .map((attachment) => {
      const serial = attachment.device_serial.trim();
      const summary = lookup.summariesBySerial.get(serial);
      return summary ? `${serial} (${summary})` : serial;
    })
    .join(", ");
}

export const positionCountSummary = (count: number) => (count === 0 ? "" : `${count} position${count === 1 ? "" : "s"}`);

// ---- Device-serial suggestions ----

export interface DeviceSerialSuggestion extends CellSuggestion {
  label: string;
  detail: string;
  aliases: string[];
  tableCells: { serialNumber: string; transmitterIdSummary: string; otherHosts: string; otherHostNames: string[] };
}

export function suggestionHostLabel(kind: HostKind, host: HostMetadata, index: number): string {
  const name = host.name.trim();
  return name !== "" ? name : `${kind === "station" ? "Station" : "Animal"} ${index + 1}`;
}

const suggestionCache = new WeakMap<ExpandedMetadataFile, DeviceSerialSuggestion[]>();

function withHosts(suggestion: DeviceSerialSuggestion, hostNames: string[]): DeviceSerialSuggestion {
  const otherHosts = [...hostNames].sort(compareNatural).join(", ");
  const detail = [suggestion.tableCells.transmitterIdSummary, otherHosts].filter((part) => part !== "").join(" - ");
  return { ...suggestion, detail, tableCells: { ...suggestion.tableCells, otherHosts, otherHostNames: hostNames } };
}

export function buildDeviceSerialSuggestions(document: ExpandedMetadataFile): DeviceSerialSuggestion[] {
  const cached = suggestionCache.get(document);
  if (cached) return cached;
  const hostsBySerial = new Map<string, string[]>();
  const collect = (kind: HostKind, hosts: readonly HostMetadata[]) =>
    hosts.forEach((host, index) => {
      const label = suggestionHostLabel(kind, host, index);
      for (const deployment of host.deployments) {
        if (isBlankDeployment(deployment)) continue;
        for (const attachment of deployment.device_attachments) {
          const serial = attachment.device_serial.trim();
          if (serial === "" || isBlankAttachment(attachment)) continue;
          const labels = hostsBySerial.get(serial);
          if (!labels) hostsBySerial.set(serial, [label]);
          else if (!labels.includes(label)) labels.push(label);
        }
      }
    });
  collect("station", document.stations);
  collect("animal", document.animals);
  const suggestions = document.devices
    .map((device, index) => ({ device, index, serial: device.serial_number.trim() }))
    .filter((entry) => entry.serial !== "")
    .sort((a, b) => compareNatural(a.serial, b.serial) || a.index - b.index)
    .map(({ device, serial }) =>
      withHosts(
        {
          value: serial,
          label: serial,
          detail: "",
          aliases: device.transmitter_ids.map((entry) => entry.transmitter_id.trim()).filter((id) => id !== ""),
          tableCells: { serialNumber: serial, transmitterIdSummary: formatTransmitterIdSummary(device.transmitter_ids), otherHosts: "", otherHostNames: [] },
        },
        hostsBySerial.get(serial) ?? [],
      ),
    );
  suggestionCache.set(document, suggestions);
  return suggestions;
}

const perHostCache = new WeakMap<readonly DeviceSerialSuggestion[], Map<string, DeviceSerialSuggestion[]>>();

/** The suggestions of an attachment cell: the row's own host is left out of "other hosts". */
export function deviceSerialSuggestionsForAttachmentHost(suggestions: readonly DeviceSerialSuggestion[], hostLabel: string | null): readonly DeviceSerialSuggestion[] {
  if (hostLabel === null) return suggestions;
  let byLabel = perHostCache.get(suggestions);
  if (!byLabel) {
    byLabel = new Map();
    perHostCache.set(suggestions, byLabel);
  }
  let result = byLabel.get(hostLabel);
  if (!result) {
    result = suggestions.map((suggestion) =>
      suggestion.tableCells.otherHostNames.includes(hostLabel)
        ? withHosts(suggestion, suggestion.tableCells.otherHostNames.filter((name) => name !== hostLabel))
        : suggestion,
    );
    byLabel.set(hostLabel, result);
  }
  return result;
}
