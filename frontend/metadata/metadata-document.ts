// The deployment-metadata document exactly as `metadata_get` answers it and `metadata_set` takes it
// ("expanded-metadata.json"): snake_case keys, absent values as null, except inside `_source`, whose
// keys are left out when absent. Times are canonical UTC texts ("2024-05-01T08:30:00Z", with ".mmm"
// only when the milliseconds are not zero); `_source` keeps the text as the user entered it.

export const METADATA_SCHEMA_VERSION = 1;

export interface ExpandedMetadataFile {
  schema_version: typeof METADATA_SCHEMA_VERSION;
  animals: AnimalMetadata[];
  stations: StationMetadata[];
  devices: DeviceMetadata[];
  updated_at: string | null;
}

export interface StationMetadata {
  name: string;
  deployments: StationDeployment[];
}

export interface AnimalMetadata {
  name: string;
  deployments: AnimalDeployment[];
}

/** The entered texts of a deployment's times. */
export interface HostDeploymentSource {
  start_time?: string | null;
  end_time?: string | null;
}

export interface AnimalDeployment {
  start_time: string | null;
  end_time: string | null;
  device_attachments: DeviceAttachment[];
  _source?: HostDeploymentSource;
}

/** A station deployment is told from an animal one by its `positions` key. */
export interface StationDeployment extends AnimalDeployment {
  positions: HostPositionInterval[];
}

export type HostDeployment = StationDeployment | AnimalDeployment;

/** The entered texts of a position's times, coordinates and depth. */
export interface PositionSource {
  start_time?: string | null;
  end_time?: string | null;
  latitude?: string | null;
  longitude?: string | null;
  depth?: string | null;
}

export interface HostPositionInterval {
  start_time: string | null;
  end_time: string | null;
  latitude: number | null;
  longitude: number | null;
  depth: number | null;
  _source?: PositionSource;
}

/** The entered texts of an attachment's times and height (the height text may carry a unit). */
export interface DeviceAttachmentSource {
  start_time?: string | null;
  end_time?: string | null;
  height?: string | null;
}

export interface DeviceAttachment {
  device_serial: string;
  start_time: string | null;
  end_time: string | null;
  height: number | null;
  _source?: DeviceAttachmentSource;
}

export interface DeviceTransmitterId {
  transmitter_id: string;
}

export interface DeviceMetadata {
  /** Empty for an anonymous device. */
  serial_number: string;
  model: string | null;
  notes: string | null;
  transmitter_ids: DeviceTransmitterId[];
}

/** The records that keep entered texts beside interpreted values. */
export type SourcedRecord = HostDeployment | HostPositionInterval | DeviceAttachment;

export function emptyMetadataDocument(): ExpandedMetadataFile {
  return { schema_version: METADATA_SCHEMA_VERSION, animals: [], stations: [], devices: [], updated_at: null };
}

export function blankStation(name: string): StationMetadata {
  return { name, deployments: [] };
}

export function blankAnimal(name: string): AnimalMetadata {
  return { name, deployments: [] };
}

export function blankDevice(serialNumber: string): DeviceMetadata {
  return { serial_number: serialNumber, model: null, notes: null, transmitter_ids: [] };
}

export function blankStationDeployment(): StationDeployment {
  return { start_time: null, end_time: null, device_attachments: [], positions: [] };
}

export function blankAnimalDeployment(): AnimalDeployment {
  return { start_time: null, end_time: null, device_attachments: [] };
}

export function blankPosition(): HostPositionInterval {
  return { start_time: null, end_time: null, latitude: null, longitude: null, depth: null };
}

export function blankAttachment(deviceSerial = ""): DeviceAttachment {
  return { device_serial: deviceSerial, start_time: null, end_time: null, height: null };
}

export function isStationDeployment(deployment: HostDeployment): deployment is StationDeployment {
  return "positions" in deployment;
}

/** The three sheets of the Metadata tab, in their order. */
export type MetadataSheetId = "stations" | "animals" | "devices";
