// Checks of the draft, run on every change. They mark cells and never block an edit or a save: each
// issue's id ties it to the cells it concerns, and the cell lookup below finds them again.
import { deploymentPositions, isAnonymousDevice, isBlankAttachment, isBlankDeployment, isBlankPosition, parseStrictTimestamp } from "./metadata-model";
import type { HostKind } from "./metadata-model";
import type { DeviceAttachment, ExpandedMetadataFile, HostDeployment, HostPositionInterval } from "./metadata-document";
import type { HostMetadata } from "./metadata-model";
import type { MetadataSourceIssue } from "./metadata-schemas";

export interface MetadataValidationIssue {
  id: string;
  severity: "error" | "warning";
  message: string;
}

export type CellIssue = Pick<MetadataValidationIssue, "severity" | "message">;

export const hostIssueId = (kind: HostKind, index: number) => `${kind}:${index}`;
export const periodLabel = (kind: HostKind) => (kind === "station" ? "deployment period" : "tracking period");

export function hostLabel(kind: HostKind, host: HostMetadata, index: number): string {
  return host.name !== "" ? host.name : `${kind} ${index + 1}`;
}

type TimedRecord = { start_time: string | null; end_time: string | null; _source?: { start_time?: string | null; end_time?: string | null } };

const hasText = (value: string | null | undefined): value is string => typeof value === "string" && value.trim() !== "";

/** An entered start or end text that gave no stored time. */
function hasUnreadEnteredTime(record: TimedRecord): boolean {
  const source = record._source;
  if (!source) return false;
  return (hasText(source.start_time) && !hasText(record.start_time)) || (hasText(source.end_time) && !hasText(record.end_time));
}

interface Interval {
  start: number | null;
  end: number | null;
  label: string;
}

class DraftValidator {
  readonly issues: MetadataValidationIssue[] = [];
  private readonly intervalsBySerial = new Map<string, Interval[]>();
  private readonly knownSerials: Set<string>;

  constructor(private readonly document: ExpandedMetadataFile) {
    this.knownSerials = new Set(document.devices.map((device) => device.serial_number.trim()));
  }

  run(sourceIssues: readonly MetadataSourceIssue[]): MetadataValidationIssue[] {
    this.missingIdentifiers();
    this.duplicates();
    this.hosts("station", this.document.stations);
    this.hosts("animal", this.document.animals);
    this.overlaps();
    for (const issue of sourceIssues) {
      if (issue.issue_scope === "command_payload") continue;
      const id = sourceIssueCellId(issue.field_path) ?? `source:${issue.field_path}`;
      this.issues.push({ id, severity: issue.severity, message: issue.message });
    }
    return this.issues;
  }

  private missingIdentifiers() {
    const required = (prefix: string, word: string, index: number) =>
      this.issues.push({ id: `${prefix}:required:${index}`, severity: "warning", message: `${word} ${index + 1} has no identifier.` });
    this.document.stations.forEach((host, i) => host.name.trim() === "" && required("station-name", "station", i));
    this.document.animals.forEach((host, i) => host.name.trim() === "" && required("animal-name", "animal", i));
    this.document.devices.forEach(
      (device, i) => device.serial_number.trim() === "" && !isAnonymousDevice(device) && required("device-serial", "device", i),
    );
  }

  private duplicates() {
    const report = (prefix: string, noun: string, values: readonly string[]) => {
      const seen = new Set<string>();
      const reported = new Set<string>();
      for (const raw of values) {
        const value = raw.trim();
        if (value === "") continue;
        if (!seen.has(value)) seen.add(value);
        else if (!reported.has(value)) {
          reported.add(value);
          this.issues.push({ id: `${prefix}:duplicate:${value}`, severity: "error", message: `Duplicate ${noun} "${value}".` });
        }
      }
    };
    report("station-name", "station name", this.document.stations.map((host) => host.name));
    report("animal-name", "animal name", this.document.animals.map((host) => host.name));
    report("device-serial", "device serial", this.document.devices.map((device) => device.serial_number));
    report(
      "transmitter-id",
      "transmitter ID",
      this.document.devices.flatMap((device) => device.transmitter_ids.map((entry) => entry.transmitter_id)),
    );
  }

  private timestampWarnings(id: string, label: string, record: TimedRecord) {
    for (const [field, suffix, word] of [["start_time", "start", "start"], ["end_time", "end", "end"]] as const) {
      const stored = record[field];
      if (hasText(stored) && parseStrictTimestamp(stored) === null) {
        this.issues.push({ id: `${id}:${suffix}`, severity: "warning", message: `${label} ${word} is not a recognized timestamp.` });
      }
    }
  }

  private hosts(kind: HostKind, hosts: readonly HostMetadata[]) {
    hosts.forEach((host, hostIndex) => {
      host.deployments.forEach((deployment, deploymentIndex) => {
        if (isBlankDeployment(deployment)) return;
        const id = `${hostIssueId(kind, hostIndex)}:deployment:${deploymentIndex}`;
        const base = `${hostLabel(kind, host, hostIndex)} ${periodLabel(kind)} ${deploymentIndex + 1}`;
        this.deployment(kind, id, base, deployment);
      });
    });
  }

  private deployment(kind: HostKind, id: string, base: string, deployment: HostDeployment) {
    this.timestampWarnings(id, base, deployment);
    const start = parseStrictTimestamp(deployment.start_time);
    const end = parseStrictTimestamp(deployment.end_time);
    if (start !== null && end !== null && start > end) {
      this.issues.push({ id: `${id}:order`, severity: "error", message: `${base} ends before it starts.` });
    }
    deploymentPositions(deployment).forEach((position, index) => {
      if (isBlankPosition(position)) return;
      this.subRecord(kind, `${id}:position:${index}`, `${base} position ${index + 1}`, deployment, position);
    });
    deployment.device_attachments.forEach((attachment, index) => {
      if (isBlankAttachment(attachment)) return;
      const attachmentId = `${id}:attachment:${index}`;
      const label = `${base} attachment ${index + 1}`;
      const serial = attachment.device_serial.trim();
      if (serial === "") {
        this.issues.push({ id: `${attachmentId}:device-serial`, severity: "warning", message: `${label} has no device serial.` });
      } else if (!this.knownSerials.has(serial)) {
        this.issues.push({
          id: `${attachmentId}:device-reference`,
          severity: "warning",
          message: `${label} references device "${serial}", which is not listed on the Devices tab.`,
        });
      }
      this.subRecord(kind, attachmentId, label, deployment, attachment);
      if (serial !== "" && !hasUnreadEnteredTime(deployment) && !hasUnreadEnteredTime(attachment)) {
        this.recordInterval(serial, label, deployment, attachment);
      }
    });
  }

  private subRecord(kind: HostKind, id: string, label: string, deployment: HostDeployment, record: HostPositionInterval | DeviceAttachment) {
    this.timestampWarnings(id, label, record);
    if (!hasUnreadEnteredTime(deployment) && !hasUnreadEnteredTime(record)) {
      const start = parseStrictTimestamp(effective(record.start_time, deployment.start_time));
      const end = parseStrictTimestamp(effective(record.end_time, deployment.end_time));
      if (start !== null && end !== null && start > end) {
        this.issues.push({ id: `${id}:order`, severity: "error", message: `${label} ends before it starts.` });
      }
    }
    const ownStart = parseStrictTimestamp(record.start_time);
    const ownEnd = parseStrictTimestamp(record.end_time);
    const deploymentStart = parseStrictTimestamp(deployment.start_time);
    const deploymentEnd = parseStrictTimestamp(deployment.end_time);
    if (deploymentStart !== null && ownStart !== null && ownStart < deploymentStart) {
      this.issues.push({ id: `${id}:before-deployment`, severity: "error", message: `${label} starts before its ${periodLabel(kind)}.` });
    }
    if (deploymentEnd !== null && ownEnd !== null && ownEnd > deploymentEnd) {
      this.issues.push({ id: `${id}:after-deployment`, severity: "error", message: `${label} ends after its ${periodLabel(kind)}.` });
    }
  }

  private recordInterval(serial: string, label: string, deployment: HostDeployment, attachment: DeviceAttachment) {
    const startText = effective(attachment.start_time, deployment.start_time);
    const endText = effective(attachment.end_time, deployment.end_time);
    const start = parseStrictTimestamp(startText);
    const end = parseStrictTimestamp(endText);
    if ((hasText(startText) && start === null) || (hasText(endText) && end === null)) return;
    if (start !== null && end !== null && start > end) return;
    const list = this.intervalsBySerial.get(serial);
    if (list) list.push({ start, end, label });
    else this.intervalsBySerial.set(serial, [{ start, end, label }]);
  }

  private overlaps() {
    for (const [serial, intervals] of this.intervalsBySerial) {
      for (let i = 0; i < intervals.length; i += 1) {
        for (let j = i + 1; j < intervals.length; j += 1) {
          if (!intervalsOverlap(intervals[i], intervals[j])) continue;
          this.issues.push({
            id: `attachment-overlap:${serial}:${i}:${j}`,
            severity: "error",
            message: `Device "${serial}" is attached to overlapping hosts (${intervals[i].label}; ${intervals[j].label}).`,
          });
        }
      }
    }
  }
}

const effective = (own: string | null, fallback: string | null) => (hasText(own) ? own : fallback);

function intervalsOverlap(a: Interval, b: Interval): boolean {
  const aStart = a.start ?? -Infinity;
  const aEnd = a.end ?? Infinity;
  const bStart = b.start ?? -Infinity;
  const bEnd = b.end ?? Infinity;
  if (!(aStart < aEnd) || !(bStart < bEnd)) return false;
  return aStart < bEnd && bStart < aEnd;
}

export function validateMetadataDraft(document: ExpandedMetadataFile, sourceIssues: readonly MetadataSourceIssue[]): MetadataValidationIssue[] {
  return new DraftValidator(document).run(sourceIssues);
}

const isIndex = (part: string | undefined) => part !== undefined && /^\d+$/.test(part);

/** The cell issue id of a source issue's field path, or null when it names no cell. */
export function sourceIssueCellId(fieldPath: string): string | null {
  const parts = fieldPath.split("/").filter((part) => part !== "");
  if (parts.length < 5) return null;
  const host = parts[0] === "stations" ? "station" : parts[0] === "animals" ? "animal" : null;
  if (host === null || !isIndex(parts[1]) || parts[2] !== "deployments" || !isIndex(parts[3])) return null;
  const deployment = `${host}:${Number(parts[1])}:deployment:${Number(parts[3])}`;
  const timeSuffix = (field: string | undefined) => (field === "start_time" ? ":start" : field === "end_time" ? ":end" : null);
  if (parts.length === 5) {
    const suffix = timeSuffix(parts[4]);
    return suffix === null ? null : deployment + suffix;
  }
  if (parts.length < 7 || !isIndex(parts[5])) return null;
  const field = parts[6];
  if (parts[4] === "positions") {
    const id = `${deployment}:position:${Number(parts[5])}`;
    const suffix = timeSuffix(field);
    if (suffix !== null) return id + suffix;
    return field === "latitude" || field === "longitude" || field === "depth" ? `${id}:${field}` : null;
  }
  if (parts[4] === "device_attachments") {
    const id = `${deployment}:attachment:${Number(parts[5])}`;
    const suffix = timeSuffix(field);
    if (suffix !== null) return id + suffix;
    return field === "height" ? `${id}:height` : null;
  }
  return null;
}

// ---- Cell lookup ----

export interface IssueIndex {
  byId: Map<string, MetadataValidationIssue[]>;
  list: readonly MetadataValidationIssue[];
}

const indexCache = new WeakMap<readonly MetadataValidationIssue[], IssueIndex>();

export function issueIndex(issues: readonly MetadataValidationIssue[]): IssueIndex {
  let index = indexCache.get(issues);
  if (!index) {
    const byId = new Map<string, MetadataValidationIssue[]>();
    for (const issue of issues) {
      const list = byId.get(issue.id);
      if (list) list.push(issue);
      else byId.set(issue.id, [issue]);
    }
    index = { byId, list: issues };
    indexCache.set(issues, index);
  }
  return index;
}

/** Issues with exactly the given ids (in their order), then those under the prefixes with new messages. */
export function lookupCellIssues(issues: readonly MetadataValidationIssue[], ids: readonly string[], prefixes: readonly string[] = []): CellIssue[] {
  if (issues.length === 0) return [];
  const index = issueIndex(issues);
  const found: MetadataValidationIssue[] = [];
  const taken = new Set<MetadataValidationIssue>();
  for (const id of ids) {
    for (const issue of index.byId.get(id) ?? []) {
      if (taken.has(issue)) continue;
      taken.add(issue);
      found.push(issue);
    }
  }
  if (prefixes.length > 0) {
    const messages = new Set(found.map((issue) => issue.message));
    for (const issue of index.list) {
      if (taken.has(issue) || messages.has(issue.message) || !prefixes.some((prefix) => issue.id.startsWith(prefix))) continue;
      taken.add(issue);
      messages.add(issue.message);
      found.push(issue);
    }
  }
  return found.map(({ severity, message }) => ({ severity, message }));
}

export function validationStatus(issues: readonly MetadataValidationIssue[]): { text: string; error: boolean; tooltip: string } | null {
  if (issues.length === 0) return null;
  return {
    text: `${issues.length} validation issue${issues.length === 1 ? "" : "s"}`,
    error: issues.some((issue) => issue.severity === "error"),
    tooltip: issues.map((issue) => issue.message).join("\n"),
  };
}
