// The draft as the Metadata tab holds it: blank records, the strict reading of stored times, the
// display order of sub-records, the visual rows of each sheet, record keys and the per-project view
// state. Everything here is a pure function of the document.
import { blankAnimal, blankAnimalDeployment, blankAttachment, blankPosition, blankStation, blankStationDeployment, isStationDeployment } from "./metadata-document";
import type {
  AnimalMetadata,
  DeviceAttachment,
  DeviceMetadata,
  DeviceTransmitterId,
  ExpandedMetadataFile,
  HostDeployment,
  HostPositionInterval,
  StationMetadata,
} from "./metadata-document";
import type { TimeDisplaySettings } from "./metadata-entered-text";

export type HostMetadata = StationMetadata | AnimalMetadata;

export type MetadataSheet = "stations" | "animals" | "devices";
export type HostSheet = "stations" | "animals";
export type HostKind = "station" | "animal";
export const METADATA_SHEETS: readonly MetadataSheet[] = ["stations", "animals", "devices"];
export const SHEET_LABELS: Record<MetadataSheet, string> = { stations: "Stations", animals: "Animals", devices: "Devices" };

export const hostKindOfSheet = (sheet: HostSheet): HostKind => (sheet === "stations" ? "station" : "animal");

export function hostsOf(document: ExpandedMetadataFile, sheet: HostSheet): HostMetadata[] {
  return sheet === "stations" ? document.stations : document.animals;
}

// ---- Blank records and new records ----

export const isBlankText = (value: unknown): boolean => value === null || value === undefined || (typeof value === "string" && value.trim() === "");

function sourceIsBlank(source: object | undefined): boolean {
  return source === undefined || Object.values(source).every(isBlankText);
}

export function isBlankPosition(position: HostPositionInterval): boolean {
  return (
    isBlankText(position.start_time) &&
    isBlankText(position.end_time) &&
    position.latitude === null &&
    position.longitude === null &&
    position.depth === null &&
    sourceIsBlank(position._source)
  );
}

export function isBlankAttachment(attachment: DeviceAttachment): boolean {
  return (
    isBlankText(attachment.device_serial) &&
    isBlankText(attachment.start_time) &&
    isBlankText(attachment.end_time) &&
    attachment.height === null &&
    sourceIsBlank(attachment._source)
  );
}

export function deploymentPositions(deployment: HostDeployment): HostPositionInterval[] {
  return isStationDeployment(deployment) ? deployment.positions : [];
}

export function isBlankDeployment(deployment: HostDeployment): boolean {
  return (
    isBlankText(deployment.start_time) &&
    isBlankText(deployment.end_time) &&
    sourceIsBlank(deployment._source) &&
    deploymentPositions(deployment).every(isBlankPosition) &&
    deployment.device_attachments.every(isBlankAttachment)
  );
}

export const isBlankTransmitterId = (entry: DeviceTransmitterId): boolean => isBlankText(entry.transmitter_id);

/** A device without serial number that lists at least one transmitter id. */
export function isAnonymousDevice(device: DeviceMetadata): boolean {
  return isBlankText(device.serial_number) && device.transmitter_ids.some((entry) => !isBlankTransmitterId(entry));
}

export const newHost = (kind: HostKind, name: string): HostMetadata => (kind === "station" ? blankStation(name) : blankAnimal(name));

/** A new deployment; a seeded one starts with one blank attachment and, for a station, one blank position. */
export function newDeployment(kind: HostKind, seeded: boolean): HostDeployment {
  const deployment = kind === "station" ? blankStationDeployment() : blankAnimalDeployment();
  if (seeded) {
    deployment.device_attachments.push(blankAttachment());
    if (isStationDeployment(deployment)) deployment.positions.push(blankPosition());
  }
  return deployment;
}

// ---- Stored times ----

const STRICT_TIMESTAMP =
  /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(Z|[+-]\d{2}:\d{2}))?$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** Days from 1970-01-01 to a proleptic Gregorian date (month 1-12). */
function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yearOfEra = y - era * 400;
  const dayOfYear = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

function readStrictTimestamp(text: string): number | null {
  const match = STRICT_TIMESTAMP.exec(text.trim());
  if (!match) return null;
  const [, y, mo, d, h, mi, s, fraction, zone] = match;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  const hours = h === undefined ? 0 : Number(h);
  const minutes = mi === undefined ? 0 : Number(mi);
  const seconds = s === undefined ? 0 : Number(s);
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  const millis = fraction === undefined ? 0 : Number(fraction.slice(0, 3).padEnd(3, "0"));
  let offsetMinutes = 0;
  if (zone !== undefined && zone !== "Z") {
    const offsetHours = Number(zone.slice(1, 3));
    const offsetMins = Number(zone.slice(4, 6));
    if (offsetHours > 23 || offsetMins > 59) return null;
    offsetMinutes = (zone[0] === "-" ? -1 : 1) * (offsetHours * 60 + offsetMins);
  }
  const local = ((daysFromCivil(year, month, day) * 24 + hours) * 60 + minutes) * 60_000 + seconds * 1000 + millis;
  return local - offsetMinutes * 60_000;
}

// Validation and the display order read the same few stored times many times over.
const strictCache = new Map<string, number | null>();
const STRICT_CACHE_LIMIT = 50_000;

/** Milliseconds since the epoch of a stored time: a date, or a date and time with "Z" or an offset. */
export function parseStrictTimestamp(value: string | null | undefined): number | null {
  if (value === null || value === undefined) return null;
  const cached = strictCache.get(value);
  if (cached !== undefined) return cached;
  const parsed = readStrictTimestamp(value);
  if (strictCache.size >= STRICT_CACHE_LIMIT) strictCache.clear();
  strictCache.set(value, parsed);
  return parsed;
}

/** Indexes in display order: parsed starts latest first (ties in index order), then the rest. */
export function planMetadataTimeOrderedIndexes(records: readonly { start_time: string | null }[]): number[] {
  const keyed = records.map((record, index) => ({ index, start: parseStrictTimestamp(record.start_time) }));
  const dated = keyed.filter((entry) => entry.start !== null).sort((a, b) => b.start! - a.start! || a.index - b.index);
  return [...dated, ...keyed.filter((entry) => entry.start === null)].map((entry) => entry.index);
}

// ---- Visual rows ----

export type SlotKind = "record" | "empty-first";

export interface HostVisualRow {
  key: string;
  deploymentIndex: number | null;
  deploymentSlotKind: SlotKind;
  deploymentSubRowIndex: number;
  deploymentSpan: number;
  positionIndex: number | null;
  positionSlotKind: SlotKind;
  attachmentIndex: number | null;
  attachmentSlotKind: SlotKind;
}

export interface DeviceVisualRow {
  key: string;
  transmitterIndex: number | null;
  transmitterSlotKind: SlotKind;
}

export interface HostGroupToggles {
  deployments: boolean;
  position: boolean;
  attachment: boolean;
}

export interface DeviceGroupToggles {
  transmitter: boolean;
}

function singleHostRow(key: string, kind: SlotKind): HostVisualRow {
  return {
    key,
    deploymentIndex: null,
    deploymentSlotKind: kind,
    deploymentSubRowIndex: 0,
    deploymentSpan: 1,
    positionIndex: null,
    positionSlotKind: kind,
    attachmentIndex: null,
    attachmentSlotKind: kind,
  };
}

interface Slot {
  index: number | null;
  kind: SlotKind;
}

function subRecordSlots(records: readonly { start_time: string | null }[], expanded: boolean): Slot[] {
  if (!expanded) return [{ index: null, kind: "record" }];
  if (records.length === 0) return [{ index: null, kind: "empty-first" }];
  return planMetadataTimeOrderedIndexes(records).map((index) => ({ index, kind: "record" }));
}

// Edits replace the hosts they change and share the others, so a host's rows are kept per host object
// and toggle combination. Callers only read the lists they are given.
const hostRowsCache = new WeakMap<HostMetadata, Map<string, HostVisualRow[]>>();

export function buildHostVisualRows(host: HostMetadata | null | undefined, toggles: HostGroupToggles): HostVisualRow[] {
  if (!host) return [toggles.deployments ? singleHostRow("empty-host", "empty-first") : singleHostRow("summary", "record")];
  const key = `${toggles.deployments}:${toggles.position}:${toggles.attachment}`;
  let byToggles = hostRowsCache.get(host);
  if (!byToggles) {
    byToggles = new Map();
    hostRowsCache.set(host, byToggles);
  }
  let rows = byToggles.get(key);
  if (!rows) {
    rows = layOutHostVisualRows(host, toggles);
    byToggles.set(key, rows);
  }
  return rows;
}

/** The rows of a host read afresh, for code that is changing the host (an edit on its own copy). */
export function layOutHostVisualRows(host: HostMetadata, toggles: HostGroupToggles): HostVisualRow[] {
  if (!toggles.deployments) return [singleHostRow("summary", "record")];
  if (host.deployments.length === 0) return [singleHostRow("empty-deployment", "empty-first")];
  const rows: HostVisualRow[] = [];
  for (const deploymentIndex of planMetadataTimeOrderedIndexes(host.deployments)) {
    const deployment = host.deployments[deploymentIndex];
    const positions = subRecordSlots(deploymentPositions(deployment), toggles.position);
    const attachments = subRecordSlots(deployment.device_attachments, toggles.attachment);
    const span = Math.max(1, positions.length, attachments.length);
    for (let e = 0; e < span; e += 1) {
      const position = positions[e];
      const attachment = attachments[e];
      rows.push({
        key: `deployment:${deploymentIndex}:position:${position?.index ?? "none"}:attachment:${attachment?.index ?? "none"}`,
        deploymentIndex,
        deploymentSlotKind: "record",
        deploymentSubRowIndex: e,
        deploymentSpan: span,
        positionIndex: toggles.position ? (position?.index ?? null) : null,
        positionSlotKind: toggles.position ? (position?.kind ?? "empty-first") : "record",
        attachmentIndex: toggles.attachment ? (attachment?.index ?? null) : null,
        attachmentSlotKind: toggles.attachment ? (attachment?.kind ?? "empty-first") : "record",
      });
    }
  }
  return rows;
}

export function buildDeviceVisualRows(device: DeviceMetadata | null | undefined, toggles: DeviceGroupToggles): DeviceVisualRow[] {
  if (!toggles.transmitter) return [{ key: "summary", transmitterIndex: null, transmitterSlotKind: "record" }];
  if (!device) return [{ key: "empty-device", transmitterIndex: null, transmitterSlotKind: "empty-first" }];
  if (device.transmitter_ids.length === 0) {
    return [{ key: "empty-transmitter", transmitterIndex: null, transmitterSlotKind: "empty-first" }];
  }
  return device.transmitter_ids.map((_entry, index) => ({ key: `transmitter-${index}`, transmitterIndex: index, transmitterSlotKind: "record" }));
}

// ---- Top-level rows, record keys and rails ----

export interface MetadataSheetRow {
  sheet: MetadataSheet;
  /** Index of the record in its list; the list's length for the draft row. */
  index: number;
  isDraft: boolean;
}

export function buildSheetRows(document: ExpandedMetadataFile, sheet: MetadataSheet): MetadataSheetRow[] {
  const length = sheet === "devices" ? document.devices.length : hostsOf(document, sheet).length;
  const rows: MetadataSheetRow[] = [];
  for (let index = 0; index < length; index += 1) rows.push({ sheet, index, isDraft: false });
  rows.push({ sheet, index: length, isDraft: true });
  return rows;
}

// The tab's rows are bound to their records: a row object stands for one record object at one index,
// so the grid, which reads a record again only when its row object changes, re-reads exactly the
// records an edit replaced (edits share the records they do not change).
const rowOfRecord = new WeakMap<object, MetadataSheetRow>();
const recordOfRow = new WeakMap<MetadataSheetRow, HostMetadata | DeviceMetadata>();

/** The rows of `buildSheetRows`, each kept while its record object and index stay the same. */
export function boundSheetRows(document: ExpandedMetadataFile, sheet: MetadataSheet): MetadataSheetRow[] {
  const records: readonly (HostMetadata | DeviceMetadata)[] = sheet === "devices" ? document.devices : hostsOf(document, sheet);
  const rows = records.map((record, index) => {
    const kept = rowOfRecord.get(record);
    if (kept && kept.sheet === sheet && kept.index === index) return kept;
    const row: MetadataSheetRow = { sheet, index, isDraft: false };
    rowOfRecord.set(record, row);
    recordOfRow.set(row, record);
    return row;
  });
  rows.push({ sheet, index: records.length, isDraft: true });
  return rows;
}

/** The host a bound row stands for; undefined for the entry row and rows not made by `boundSheetRows`. */
export const boundHost = (row: MetadataSheetRow): HostMetadata | undefined => (row.sheet === "devices" ? undefined : (recordOfRow.get(row) as HostMetadata | undefined));

/** The device a bound row stands for; undefined for the entry row and rows not made by `boundSheetRows`. */
export const boundDevice = (row: MetadataSheetRow): DeviceMetadata | undefined => (row.sheet === "devices" ? (recordOfRow.get(row) as DeviceMetadata | undefined) : undefined);

export const isBoundRow = (row: MetadataSheetRow): boolean => recordOfRow.has(row);

export const hostRecordKey = (sheet: HostSheet, index: number) => `${sheet}:${index}`;
export const deviceRecordKey = (index: number) => `devices:${index}`;

export function deploymentRecordKey(sheet: HostSheet, hostIndex: number, row: HostVisualRow): string {
  const host = hostRecordKey(sheet, hostIndex);
  return row.deploymentIndex === null ? host : `${host}:deployment:${row.deploymentIndex}`;
}

export function positionRecordKey(sheet: HostSheet, hostIndex: number, row: HostVisualRow): string {
  const deployment = deploymentRecordKey(sheet, hostIndex, row);
  return row.positionIndex === null ? deployment : `${deployment}:position:${row.positionIndex}`;
}

export function attachmentRecordKey(sheet: HostSheet, hostIndex: number, row: HostVisualRow): string {
  const deployment = deploymentRecordKey(sheet, hostIndex, row);
  return row.attachmentIndex === null ? deployment : `${deployment}:attachment:${row.attachmentIndex}`;
}

export function transmitterRecordKey(deviceIndex: number, row: DeviceVisualRow): string {
  const device = deviceRecordKey(deviceIndex);
  return row.transmitterIndex === null ? device : `${device}:transmitter:${row.transmitterIndex}`;
}

export interface RecordRail {
  id: string;
  label: string;
  groupId: string;
  recordKey: string;
  startSubRowIndex: number;
  rowSpan: number;
  depth: 1 | 2;
  scopeGroupIds: string[];
}

export function hostRecordRails(sheet: HostSheet, hostIndex: number, rows: readonly HostVisualRow[]): RecordRail[] {
  const rails: RecordRail[] = [];
  rows.forEach((row, subRow) => {
    if (row.deploymentIndex === null) return;
    if (row.deploymentSubRowIndex === 0) {
      const key = deploymentRecordKey(sheet, hostIndex, row);
      rails.push({
        id: `${key}:rail`,
        label: `deployment ${row.deploymentIndex + 1}`,
        groupId: "deployment",
        recordKey: key,
        startSubRowIndex: subRow,
        rowSpan: row.deploymentSpan,
        depth: 1,
        scopeGroupIds: ["deployment", "position", "attachment"],
      });
    }
    if (row.positionIndex !== null) {
      const key = positionRecordKey(sheet, hostIndex, row);
      rails.push({ id: `${key}:rail`, label: `position ${row.positionIndex + 1}`, groupId: "position", recordKey: key, startSubRowIndex: subRow, rowSpan: 1, depth: 2, scopeGroupIds: ["position"] });
    }
    if (row.attachmentIndex !== null) {
      const key = attachmentRecordKey(sheet, hostIndex, row);
      rails.push({ id: `${key}:rail`, label: `device attachment ${row.attachmentIndex + 1}`, groupId: "attachment", recordKey: key, startSubRowIndex: subRow, rowSpan: 1, depth: 2, scopeGroupIds: ["attachment"] });
    }
  });
  return rails;
}

export function deviceRecordRails(deviceIndex: number, rows: readonly DeviceVisualRow[]): RecordRail[] {
  return rows.flatMap((row, subRow) => {
    if (row.transmitterIndex === null) return [];
    const key = transmitterRecordKey(deviceIndex, row);
    return [{ id: `${key}:rail`, label: `transmitter ID ${row.transmitterIndex + 1}`, groupId: "transmitter", recordKey: key, startSubRowIndex: subRow, rowSpan: 1, depth: 1 as const, scopeGroupIds: ["transmitter"] }];
  });
}

// ---- Transmitter id summary ----

function compareCodes(a: string, b: string): number {
  const na = /^\d+/.exec(a);
  const nb = /^\d+/.exec(b);
  if (na && nb && Number(na[0]) !== Number(nb[0])) return Number(na[0]) - Number(nb[0]);
  return a < b ? -1 : a > b ? 1 : 0;
}

/** A69-1303-7, A69-1303-12 and A69-9001-5 give "A69-1303-7/12, A69-9001-5". */
export function formatTransmitterIdSummary(entries: readonly DeviceTransmitterId[]): string {
  const groups = new Map<string, string[]>();
  for (const entry of entries) {
    if (isBlankTransmitterId(entry)) continue;
    const id = entry.transmitter_id.trim();
    const cut = id.lastIndexOf("-");
    const split = cut > 0 && cut < id.length - 1;
    const space = split ? id.slice(0, cut) : "";
    const code = split ? id.slice(cut + 1) : id;
    const codes = groups.get(space);
    if (codes) codes.push(code);
    else groups.set(space, [code]);
  }
  return [...groups]
    .map(([space, codes]) => {
      const joined = codes.sort(compareCodes).join("/");
      return space === "" ? joined : `${space}-${joined}`;
    })
    .join(", ");
}

export const transmitterSummary = (device: DeviceMetadata | null | undefined): string =>
  device ? formatTransmitterIdSummary(device.transmitter_ids) : "";

// ---- View state ----

export type HostGroupId = "host" | "deployment" | "position" | "attachment";
export type DeviceGroupId = "device" | "transmitter";

export type { TimeDisplaySettings };
export type TimeDisplayMode = "entered" | "iso_utc" | "friendly_utc";

export interface MetadataViewState {
  activeGroups: { stations: HostGroupId; animals: HostGroupId; devices: DeviceGroupId };
  hostToggles: { stations: HostGroupToggles; animals: HostGroupToggles };
  deviceToggles: DeviceGroupToggles;
  timeDisplay: TimeDisplaySettings;
}

export const defaultMetadataViewState = (): MetadataViewState => ({
  activeGroups: { stations: "host", animals: "host", devices: "device" },
  hostToggles: {
    stations: { deployments: true, position: true, attachment: true },
    animals: { deployments: true, position: true, attachment: true },
  },
  deviceToggles: { transmitter: true },
  timeDisplay: { basis: "entered", timestampFormat: "iso_utc" },
});

/** The toggles a sheet's rows are laid out with: animals never show positions. */
export function effectiveHostToggles(view: Pick<MetadataViewState, "hostToggles">, sheet: HostSheet): HostGroupToggles {
  const toggles = view.hostToggles[sheet];
  return sheet === "animals" ? { ...toggles, position: false } : toggles;
}

export function shownActiveGroup(view: MetadataViewState, sheet: MetadataSheet): string {
  const group = view.activeGroups[sheet];
  return sheet === "animals" && group === "position" ? "deployment" : group;
}

export function metadataSourceDisplayForTimeDisplay(settings: TimeDisplaySettings, mode: TimeDisplayMode): TimeDisplaySettings {
  if (mode === "entered") return { ...settings, basis: "entered", timestampFormat: "iso_utc" };
  return { ...settings, basis: "interpreted", timestampFormat: mode };
}

export const timeDisplayMode = (settings: TimeDisplaySettings): TimeDisplayMode =>
  settings.basis === "entered" ? "entered" : settings.timestampFormat;

export function selectMetadataGroup(view: MetadataViewState, sheet: MetadataSheet, groupId: string): MetadataViewState {
  const activeGroups = { ...view.activeGroups };
  if (sheet === "devices") activeGroups.devices = groupId === "transmitter" ? "transmitter" : "device";
  else activeGroups[sheet] = groupId === "deployment" || groupId === "position" || groupId === "attachment" ? groupId : "host";
  // Every focused cell selects its group: an unchanged choice keeps the view, so nothing that reads it is redone.
  if (activeGroups[sheet] === view.activeGroups[sheet]) return view;
  return { ...view, activeGroups };
}

export function toggleMetadataGroup(view: MetadataViewState, sheet: MetadataSheet, headerGroupId: string): MetadataViewState {
  if (sheet === "devices") {
    return headerGroupId === "transmitter" ? { ...view, deviceToggles: { transmitter: !view.deviceToggles.transmitter } } : view;
  }
  if (headerGroupId !== "deployments" && headerGroupId !== "position" && headerGroupId !== "attachment") return view;
  const toggles = view.hostToggles[sheet];
  return { ...view, hostToggles: { ...view.hostToggles, [sheet]: { ...toggles, [headerGroupId]: !toggles[headerGroupId] } } };
}

/** Before a sub-record is created its group (and the deployment group above it) is shown expanded. */
export function expandMetadataGroup(view: MetadataViewState, sheet: MetadataSheet, groupId: string): MetadataViewState {
  if (sheet === "devices") return groupId === "transmitter" ? { ...view, deviceToggles: { transmitter: true } } : view;
  const toggles = { ...view.hostToggles[sheet] };
  if (groupId === "deployment" || groupId === "position" || groupId === "attachment") toggles.deployments = true;
  if (groupId === "position" || groupId === "attachment") toggles[groupId] = true;
  return { ...view, hostToggles: { ...view.hostToggles, [sheet]: toggles } };
}
