// Text copied from a spreadsheet (tab-separated lines) pasted into the Metadata sheets: a list of
// names or serial numbers pasted into the name or serial column, and Stations and Devices tables
// with a header line. Each plan reads a copy of the document and answers the new document, or null
// when the text is not of its kind; the given document is never changed, so a plan applies whole or
// not at all. Times and numbers are set as entered texts with their interpreted values.

import { canonicalMetadataForm, deviceFingerprint } from "./metadata-canonical";
import type {
  DeviceAttachment,
  DeviceMetadata,
  ExpandedMetadataFile,
  MetadataSheetId,
  StationDeployment,
  StationMetadata,
} from "./metadata-document";
import { blankAnimal, blankAttachment, blankDevice, blankPosition, blankStation, blankStationDeployment } from "./metadata-document";
import { setNumberFieldFromText, setTimeFieldFromText } from "./metadata-entered-text";
import { trimWhiteSpace } from "./metadata-text-forms";

export interface IdentityListPasteResult {
  kind: "identity-list";
  /** The sheet whose names or serials were pasted. */
  target: MetadataSheetId;
  metadata: ExpandedMetadataFile;
  /** Pasted entries. */
  rowCount: number;
  /** Records appended. */
  createdCount: number;
  changed: boolean;
}

export interface TablePasteResult {
  kind: "stations" | "devices";
  metadata: ExpandedMetadataFile;
  /** Distinct station names or device serials read. */
  rowCount: number;
  changed: boolean;
}

export type MetadataPasteResult = IdentityListPasteResult | TablePasteResult;

function toLines(text: string): string[] {
  return text.replace(/\r\n?/g, "\n").split("\n");
}

function countBy<T>(items: readonly T[], key: (item: T) => string | null): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of items) {
    const value = key(item);
    if (value !== null) counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  return counts;
}

// The records whose key occurs exactly once, by that key.
function uniqueBy<T>(items: readonly T[], key: (item: T) => string): Map<string, T> {
  const counts = countBy(items, key);
  const unique = new Map<string, T>();
  for (const item of items) if (counts.get(key(item)) === 1) unique.set(key(item), item);
  return unique;
}

const nonBlankTrimmed = (text: string): string | null => {
  const trimmed = trimWhiteSpace(text);
  return trimmed === "" ? null : trimmed;
};

// ---- Identity lists -----------------------------------------------------------------------------

// The entries of a one-column list: null when a line has text beyond its first field, or when fewer
// than two entries are left.
function readIdentityList(text: string): string[] | null {
  const lines = toLines(text);
  while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  if (lines.length === 0) return null;
  const entries: string[] = [];
  for (const line of lines) {
    const fields = line.split("\t");
    if (fields.slice(1).some((field) => nonBlankTrimmed(field) !== null)) return null;
    const entry = nonBlankTrimmed(fields[0]);
    if (entry !== null) entries.push(entry);
  }
  return entries.length >= 2 ? entries : null;
}

// The records entries go to, from the start index on: in document order, or in the grid's display
// order (whose index equal to the record count stands for the blank entry row).
function identityTargets(recordCount: number, startIndex: number, displayOrder: readonly number[] | undefined): number[] {
  if (displayOrder === undefined) {
    return Array.from({ length: Math.max(0, recordCount - startIndex) }, (_, k) => startIndex + k);
  }
  const order = [...new Set(displayOrder.filter((index) => Number.isInteger(index) && index >= 0 && index <= recordCount))];
  const start = order.indexOf(startIndex);
  return start < 0 ? [] : order.slice(start).filter((index) => index < recordCount);
}

// Serial renames that carry attachments along: the device serials (trimmed) counted, and the
// attachments of every host grouped by the serial they name.
class SerialRenames {
  private readonly serialCounts: Map<string, number>;
  private readonly attachments = new Map<string, DeviceAttachment[]>();

  constructor(document: ExpandedMetadataFile) {
    this.serialCounts = countBy(document.devices, (device) => trimWhiteSpace(device.serial_number));
    for (const host of [...document.stations, ...document.animals]) {
      for (const deployment of host.deployments) {
        for (const attachment of deployment.device_attachments) {
          const list = this.attachments.get(attachment.device_serial);
          if (list) list.push(attachment);
          else this.attachments.set(attachment.device_serial, [attachment]);
        }
      }
    }
  }

  rename(device: DeviceMetadata, serial: string): void {
    const old = trimWhiteSpace(device.serial_number);
    const moves = old !== "" && old !== serial && this.count(old) === 1 && this.count(serial) === 0;
    if (moves) {
      const moved = this.attachments.get(old) ?? [];
      for (const attachment of moved) attachment.device_serial = serial;
      this.attachments.delete(old);
      this.attachments.set(serial, [...(this.attachments.get(serial) ?? []), ...moved]);
    }
    this.serialCounts.set(old, this.count(old) - 1);
    this.added(serial);
    device.serial_number = serial;
  }

  added(serial: string): void {
    this.serialCounts.set(serial, this.count(serial) + 1);
  }

  private count(serial: string): number {
    return this.serialCounts.get(serial) ?? 0;
  }
}

/**
 * A list of names (stations, animals) or serials (devices) pasted into the name or serial column
 * from the record at `startIndex`: the k-th entry renames the k-th target record, or is appended as a
 * new record when the targets run out. `displayOrder` lists record indexes as the grid shows them.
 * Null when the text is not such a list (one entry, or text in a second column) or the start index
 * is not a whole number of at least 0.
 */
export function planIdentityListPaste(
  document: ExpandedMetadataFile,
  text: string,
  sheet: MetadataSheetId,
  startIndex: number,
  displayOrder?: readonly number[],
): IdentityListPasteResult | null {
  if (!Number.isInteger(startIndex) || startIndex < 0) return null;
  const entries = readIdentityList(text);
  if (entries === null) return null;
  const metadata = structuredClone(document);
  const records = sheet === "devices" ? metadata.devices : metadata[sheet];
  const targets = identityTargets(records.length, startIndex, displayOrder);
  const renames = sheet === "devices" ? new SerialRenames(metadata) : null;
  let changed = false;
  let createdCount = 0;
  entries.forEach((entry, k) => {
    const target = k < targets.length ? targets[k] : undefined;
    if (renames) {
      const device = target === undefined ? undefined : metadata.devices[target];
      if (device === undefined) {
        metadata.devices.push(blankDevice(entry));
        renames.added(entry);
        createdCount += 1;
        changed = true;
      } else if (device.serial_number !== entry) {
        renames.rename(device, entry);
        changed = true;
      }
      return;
    }
    const hosts: { name: string }[] = sheet === "stations" ? metadata.stations : metadata.animals;
    const host = target === undefined ? undefined : hosts[target];
    if (host === undefined) {
      hosts.push(sheet === "stations" ? blankStation(entry) : blankAnimal(entry));
      createdCount += 1;
      changed = true;
    } else if (host.name !== entry) {
      host.name = entry;
      changed = true;
    }
  });
  return { kind: "identity-list", target: sheet, metadata, rowCount: entries.length, createdCount, changed };
}

// ---- Tables -------------------------------------------------------------------------------------

const normaliseHeader = (text: string) => trimWhiteSpace(text).toLowerCase().replace(/\s+/g, " ");

interface Table {
  /** The field of a column in a data line: empty for a missing column or a short line. */
  field(line: readonly string[], header: string): string;
  lines: string[][];
}

// The lines after the first line that holds every required header.
function readTable(text: string, required: readonly string[]): Table | null {
  const lines = toLines(text)
    .filter((line) => line !== "")
    .map((line) => line.split("\t").map(trimWhiteSpace));
  const headerIndex = lines.findIndex((line) => {
    const headers = new Set(line.map(normaliseHeader));
    return required.every((header) => headers.has(header));
  });
  if (headerIndex < 0) return null;
  const columns = new Map<string, number>();
  lines[headerIndex].forEach((field, index) => {
    const header = normaliseHeader(field);
    if (!columns.has(header)) columns.set(header, index);
  });
  return {
    field: (line, header) => {
      const index = columns.get(header);
      return index === undefined ? "" : (line[index] ?? "");
    },
    lines: lines.slice(headerIndex + 1),
  };
}

function tableResult(kind: TablePasteResult["kind"], before: ExpandedMetadataFile, metadata: ExpandedMetadataFile, rowCount: number): TablePasteResult {
  return { kind, metadata, rowCount, changed: canonicalMetadataForm(before) !== canonicalMetadataForm(metadata) };
}

/** A Stations table (when `sheet` is "stations") or a Devices table pasted into its sheet; null when the text is not one. */
export function planTablePaste(document: ExpandedMetadataFile, text: string, sheet: MetadataSheetId): TablePasteResult | null {
  return sheet === "stations" ? planStationsTablePaste(document, text) : planDevicesTablePaste(document, text);
}

const STATION_HEADERS = ["name", "latitude", "longitude", "ident"];
const TAG_CODE_IDENT = /^A[0-9]+-/;

// What the existing document tells about serials and transmitter IDs.
class DeviceIndex {
  readonly knownSerials: Set<string>;
  readonly knownTransmitterIds = new Set<string>();
  readonly uniqueSerials: Map<string, DeviceMetadata>;
  private readonly owners = new Map<string, string | null>();

  constructor(devices: readonly DeviceMetadata[]) {
    this.knownSerials = new Set(devices.map((device) => trimWhiteSpace(device.serial_number)).filter((serial) => serial !== ""));
    this.uniqueSerials = uniqueBy(devices, (device) => device.serial_number);
    for (const device of devices) {
      const serial = trimWhiteSpace(device.serial_number);
      const ids = new Set(device.transmitter_ids.map((entry) => trimWhiteSpace(entry.transmitter_id)).filter((id) => id !== ""));
      for (const id of ids) {
        this.knownTransmitterIds.add(id);
        // A second device, or any device without a serial, leaves the ID without an owner.
        this.owners.set(id, serial === "" || this.owners.has(id) ? null : serial);
      }
    }
  }

  /** The serial of the one device with a serial that lists the ID, when no other device lists it. */
  owner(transmitterId: string): string | null {
    return this.owners.get(transmitterId) ?? null;
  }
}

// A station built by this paste: its first deployment, and how many lines so far named each serial.
interface BuiltStation {
  station: StationMetadata;
  deployment: StationDeployment;
  attachmentsBySerial: Map<string, DeviceAttachment[]>;
  linesBySerial: Map<string, number>;
}

function buildStation(existing: StationMetadata | undefined, name: string, line: readonly string[], table: Table): BuiltStation {
  const station = existing ?? blankStation(name);
  if (station.deployments.length === 0) station.deployments.push(blankStationDeployment());
  const deployment = station.deployments[0];
  for (const [header, field] of [["start", "start_time"], ["end", "end_time"]] as const) {
    const text = table.field(line, header);
    if (text !== "") setTimeFieldFromText(deployment, field, text);
  }
  const numbers = (["latitude", "longitude", "depth"] as const).filter((header) => table.field(line, header) !== "");
  if (numbers.length > 0) {
    if (deployment.positions.length === 0) deployment.positions.push(blankPosition());
    for (const header of numbers) setNumberFieldFromText(deployment.positions[0], header, table.field(line, header));
  }
  const attachmentsBySerial = new Map<string, DeviceAttachment[]>();
  for (const attachment of deployment.device_attachments) {
    attachmentsBySerial.set(attachment.device_serial, [...(attachmentsBySerial.get(attachment.device_serial) ?? []), attachment]);
  }
  return { station, deployment, attachmentsBySerial, linesBySerial: new Map() };
}

// The n-th line of a station that names a serial takes the n-th attachment of that serial in the
// first deployment, so the same table pasted again changes nothing.
function attachmentFor(built: BuiltStation, serial: string): DeviceAttachment {
  const n = built.linesBySerial.get(serial) ?? 0;
  built.linesBySerial.set(serial, n + 1);
  const existing = built.attachmentsBySerial.get(serial) ?? [];
  if (n < existing.length) return existing[n];
  const attachment = blankAttachment(serial);
  built.deployment.device_attachments.push(attachment);
  built.attachmentsBySerial.set(serial, [...existing, attachment]);
  return attachment;
}

/**
 * A Stations table (headers "name", "latitude", "longitude" and "ident", optionally "depth", "start",
 * "end", "height", "device start" and "device end", after any title lines): one station per name
 * with its first deployment and position, and one attachment per line with an ident, naming the
 * device whose serial or transmitter ID the ident is.
 */
export function planStationsTablePaste(document: ExpandedMetadataFile, text: string): TablePasteResult | null {
  const table = readTable(text, STATION_HEADERS);
  if (table === null) return null;
  const metadata = structuredClone(document);
  const uniqueStations = uniqueBy(metadata.stations, (station) => station.name);
  const existingStationForms = new Set(document.stations.map(canonicalMetadataForm));
  const existingFingerprints = new Set(document.devices.map(deviceFingerprint));
  const devices = new DeviceIndex(document.devices);
  const built = new Map<string, BuiltStation>();
  const newDevices = new Map<string, DeviceMetadata>();

  for (const line of table.lines) {
    const name = table.field(line, "name");
    if (name === "") continue;
    let station = built.get(name);
    if (station === undefined) {
      station = buildStation(uniqueStations.get(name), name, line, table);
      built.set(name, station);
    }
    const ident = table.field(line, "ident");
    if (ident === "") continue;

    const identIsSerial = devices.knownSerials.has(ident);
    const serial = identIsSerial ? ident : (devices.owner(ident) ?? ident);
    const identIsTransmitterId = devices.knownTransmitterIds.has(ident) || (!identIsSerial && TAG_CODE_IDENT.test(ident));
    const attachment = attachmentFor(station, serial);
    const deviceStart = table.field(line, "device start");
    const deviceEnd = table.field(line, "device end");
    const height = table.field(line, "height");
    if (deviceStart !== "") setTimeFieldFromText(attachment, "start_time", deviceStart);
    if (deviceEnd !== "") setTimeFieldFromText(attachment, "end_time", deviceEnd);
    if (height !== "") setNumberFieldFromText(attachment, "height", height);

    const started = newDevices.get(serial);
    if (started !== undefined) {
      if (identIsTransmitterId && !started.transmitter_ids.some((entry) => entry.transmitter_id === ident)) {
        started.transmitter_ids.push({ transmitter_id: ident });
      }
      continue;
    }
    if (!identIsTransmitterId) continue;
    const ownedElsewhere = identIsSerial && devices.owner(ident) !== ident;
    const unknownDevice = !identIsSerial && !devices.uniqueSerials.has(serial);
    if (ownedElsewhere || unknownDevice) newDevices.set(serial, { ...blankDevice(serial), transmitter_ids: [{ transmitter_id: ident }] });
  }
  if (built.size === 0) return null;

  for (const device of newDevices.values()) {
    if (!existingFingerprints.has(deviceFingerprint(device))) metadata.devices.push(device);
  }
  for (const [name, { station }] of built) {
    if (!uniqueStations.has(name) && !existingStationForms.has(canonicalMetadataForm(station))) metadata.stations.push(station);
  }
  return tableResult("stations", document, metadata, built.size);
}

/**
 * A Devices table (headers "serial", "model" and "fullid"): each line's serial names an existing
 * device (when only one has it) or a new one; a model replaces the device's model and a full ID is
 * added to its transmitter IDs once. Notes are never changed.
 */
export function planDevicesTablePaste(document: ExpandedMetadataFile, text: string): TablePasteResult | null {
  const table = readTable(text, ["serial", "model", "fullid"]);
  if (table === null) return null;
  const metadata = structuredClone(document);
  const existing = uniqueBy(metadata.devices, (device) => device.serial_number);
  const started = new Map<string, DeviceMetadata>();
  for (const line of table.lines) {
    const serial = table.field(line, "serial");
    if (serial === "") continue;
    let device = existing.get(serial) ?? started.get(serial);
    if (device === undefined) {
      device = blankDevice(serial);
      metadata.devices.push(device);
    }
    started.set(serial, device);
    const model = table.field(line, "model");
    const fullId = table.field(line, "fullid");
    if (model !== "") device.model = model;
    if (fullId !== "" && !device.transmitter_ids.some((entry) => entry.transmitter_id === fullId)) {
      device.transmitter_ids.push({ transmitter_id: fullId });
    }
  }
  if (started.size === 0) return null;
  return tableResult("devices", document, metadata, started.size);
}
