// Checks of the draft, run on every change. They mark cells and never block an edit or a save: each
// issue's id ties it to the cells it concerns, and the cell lookup below finds them again.
// Edits replace the records they change and share the rest (metadata-edit-scope), so the checks of one
// host's deployments are kept per host object and those of the device list per list object; what
// crosses records (names, device references, overlaps) is put together again from them on every run.
import { deploymentPositions, isAnonymousDevice, isBlankAttachment, isBlankDeployment, isBlankPosition, parseStrictTimestamp } from "./metadata-model";
import type { HostKind } from "./metadata-model";
import type { DeviceAttachment, DeviceMetadata, ExpandedMetadataFile, HostDeployment, HostPositionInterval } from "./metadata-document";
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

/**
 * What one host's deployments give, kept per host object: its issues in order, where an attachment's
 * device reference is checked against the devices when the list is put together, and the intervals it
 * records per serial.
 */
type HostCheckEntry = MetadataValidationIssue | { reference: string; id: string; label: string };

interface HostChecks {
  kind: HostKind;
  index: number;
  entries: HostCheckEntry[];
  intervals: { serial: string; interval: Interval }[];
  /** The issues with the device references checked, for the device list they were checked against. */
  resolved?: { devices: DeviceListChecks; issues: MetadataValidationIssue[] };
}

/** What validation keeps between runs. */
interface ValidationState {
  hosts: WeakMap<HostMetadata, HostChecks>;
  devices: WeakMap<readonly DeviceMetadata[], DeviceListChecks>;
  overlaps: OverlapIndex;
}

const newValidationState = (): ValidationState => ({ hosts: new WeakMap(), devices: new WeakMap(), overlaps: new OverlapIndex() });

function hostChecks(cache: ValidationState["hosts"], kind: HostKind, host: HostMetadata, index: number): HostChecks {
  const cached = cache.get(host);
  if (cached && cached.kind === kind && cached.index === index) return cached;
  const checks = new HostChecker(kind).run(host, index);
  cache.set(host, checks);
  return checks;
}

/** The checks of the device list alone, kept per list object. */
interface DeviceListChecks {
  knownSerials: Set<string>;
  missing: MetadataValidationIssue[];
  serialDuplicates: MetadataValidationIssue[];
  transmitterDuplicates: MetadataValidationIssue[];
}

function deviceListChecks(cache: ValidationState["devices"], devices: readonly DeviceMetadata[]): DeviceListChecks {
  let checks = cache.get(devices);
  if (!checks) {
    checks = {
      knownSerials: new Set(devices.map((device) => device.serial_number.trim())),
      missing: [],
      serialDuplicates: duplicateIssues("device-serial", "device serial", devices.map((device) => device.serial_number)),
      transmitterDuplicates: duplicateIssues(
        "transmitter-id",
        "transmitter ID",
        devices.flatMap((device) => device.transmitter_ids.map((entry) => entry.transmitter_id)),
      ),
    };
    const missing = checks.missing;
    devices.forEach((device, i) => device.serial_number.trim() === "" && !isAnonymousDevice(device) && missing.push(requiredIssue("device-serial", "device", i)));
    cache.set(devices, checks);
  }
  return checks;
}

const requiredIssue = (prefix: string, word: string, index: number): MetadataValidationIssue => ({
  id: `${prefix}:required:${index}`,
  severity: "warning",
  message: `${word} ${index + 1} has no identifier.`,
});

/** One issue per trimmed value seen more than once, in the order values are first seen repeated. */
function duplicateIssues(prefix: string, noun: string, values: readonly string[]): MetadataValidationIssue[] {
  const issues: MetadataValidationIssue[] = [];
  const seen = new Set<string>();
  const reported = new Set<string>();
  for (const raw of values) {
    const value = raw.trim();
    if (value === "") continue;
    if (!seen.has(value)) seen.add(value);
    else if (!reported.has(value)) {
      reported.add(value);
      issues.push({ id: `${prefix}:duplicate:${value}`, severity: "error", message: `Duplicate ${noun} "${value}".` });
    }
  }
  return issues;
}

/** Appends one by one: spreading a long list into push() overflows the call stack. */
function append<T>(target: T[], items: readonly T[]) {
  for (const item of items) target.push(item);
}

class DraftValidator {
  readonly issues: MetadataValidationIssue[] = [];
  private readonly devices: DeviceListChecks;
  private readonly checks: HostChecks[][] = [[], []];

  constructor(
    private readonly document: ExpandedMetadataFile,
    private readonly state: ValidationState,
  ) {
    this.devices = deviceListChecks(state.devices, document.devices);
  }

  run(sourceIssues: readonly MetadataSourceIssue[]): MetadataValidationIssue[] {
    this.missingIdentifiers();
    this.duplicates();
    this.hosts("station", this.document.stations, this.checks[0]);
    this.hosts("animal", this.document.animals, this.checks[1]);
    append(this.issues, this.state.overlaps.update(this.checks));
    for (const issue of sourceIssues) {
      if (issue.issue_scope === "command_payload") continue;
      const id = sourceIssueCellId(issue.field_path) ?? `source:${issue.field_path}`;
      this.issues.push({ id, severity: issue.severity, message: issue.message });
    }
    return this.issues;
  }

  private missingIdentifiers() {
    this.document.stations.forEach((host, i) => host.name.trim() === "" && this.issues.push(requiredIssue("station-name", "station", i)));
    this.document.animals.forEach((host, i) => host.name.trim() === "" && this.issues.push(requiredIssue("animal-name", "animal", i)));
    append(this.issues, this.devices.missing);
  }

  private duplicates() {
    append(this.issues, duplicateIssues("station-name", "station name", this.document.stations.map((host) => host.name)));
    append(this.issues, duplicateIssues("animal-name", "animal name", this.document.animals.map((host) => host.name)));
    append(this.issues, this.devices.serialDuplicates);
    append(this.issues, this.devices.transmitterDuplicates);
  }

  private hosts(kind: HostKind, hosts: readonly HostMetadata[], collected: HostChecks[]) {
    const known = this.devices.knownSerials;
    hosts.forEach((host, hostIndex) => {
      const checks = hostChecks(this.state.hosts, kind, host, hostIndex);
      collected.push(checks);
      if (checks.resolved?.devices !== this.devices) {
        const issues: MetadataValidationIssue[] = [];
        for (const entry of checks.entries) {
          if (!("reference" in entry)) issues.push(entry);
          else if (!known.has(entry.reference)) {
            issues.push({
              id: entry.id,
              severity: "warning",
              message: `${entry.label} references device "${entry.reference}", which is not listed on the Devices tab.`,
            });
          }
        }
        checks.resolved = { devices: this.devices, issues };
      }
      for (const issue of checks.resolved.issues) this.issues.push(issue);
    });
  }
}

/** The intervals one host records for one serial; `first` is where the serial first appears in the host's list. */
interface HostIntervals {
  first: number;
  intervals: Interval[];
}

interface SerialIntervals {
  /** Keyed by host slot: host kind (stations first) and index, which is also the recording order. */
  byHost: Map<number, HostIntervals>;
  issues: MetadataValidationIssue[];
  /** Where the serial is first recorded: its first host slot and its place in that host's list. */
  firstSlot: number;
  firstPlace: number;
}

const SLOTS_PER_KIND = 2 ** 32;

/**
 * The overlap check kept between runs: intervals by serial, updated only for the hosts whose checks
 * changed since the previous run, and the overlap issues of each serial, recomputed only for serials
 * those hosts record. Gives the issues of a from-scratch check, in the order serials were first recorded.
 */
class OverlapIndex {
  private checks: readonly (readonly HostChecks[])[] = [[], []];
  private readonly bySerial = new Map<string, SerialIntervals>();
  private readonly withIssues = new Set<string>();

  update(current: readonly (readonly HostChecks[])[]): MetadataValidationIssue[] {
    const dirty = new Set<string>();
    current.forEach((list, kindRank) => {
      const previous = this.checks[kindRank];
      for (let index = 0; index < Math.max(list.length, previous.length); index += 1) {
        if (previous[index] === list[index]) continue;
        const slot = kindRank * SLOTS_PER_KIND + index;
        if (previous[index]) this.remove(slot, previous[index], dirty);
        if (list[index]) this.add(slot, list[index], dirty);
      }
    });
    this.checks = current;
    for (const serial of dirty) this.recheck(serial);
    const serials = [...this.withIssues].map((serial) => this.bySerial.get(serial) as SerialIntervals);
    serials.sort((a, b) => a.firstSlot - b.firstSlot || a.firstPlace - b.firstPlace);
    return serials.flatMap((entry) => entry.issues);
  }

  private remove(slot: number, checks: HostChecks, dirty: Set<string>) {
    for (const { serial } of checks.intervals) {
      this.bySerial.get(serial)?.byHost.delete(slot);
      dirty.add(serial);
    }
  }

  private add(slot: number, checks: HostChecks, dirty: Set<string>) {
    checks.intervals.forEach(({ serial, interval }, place) => {
      let entry = this.bySerial.get(serial);
      if (!entry) {
        entry = { byHost: new Map(), issues: [], firstSlot: 0, firstPlace: 0 };
        this.bySerial.set(serial, entry);
      }
      const own = entry.byHost.get(slot);
      if (own) own.intervals.push(interval);
      else entry.byHost.set(slot, { first: place, intervals: [interval] });
      dirty.add(serial);
    });
  }

  private recheck(serial: string) {
    const entry = this.bySerial.get(serial);
    if (!entry || entry.byHost.size === 0) {
      this.bySerial.delete(serial);
      this.withIssues.delete(serial);
      return;
    }
    const slots = [...entry.byHost.keys()].sort((a, b) => a - b);
    const first = entry.byHost.get(slots[0]) as HostIntervals;
    entry.firstSlot = slots[0];
    entry.firstPlace = first.first;
    const intervals = slots.flatMap((slot) => (entry.byHost.get(slot) as HostIntervals).intervals);
    entry.issues = overlapIssues(serial, intervals);
    if (entry.issues.length > 0) this.withIssues.add(serial);
    else this.withIssues.delete(serial);
  }
}

/** The checks of one host's deployments, which depend on nothing else but the device list. */
class HostChecker {
  private readonly entries: HostCheckEntry[] = [];
  private readonly intervals: { serial: string; interval: Interval }[] = [];

  constructor(private readonly kind: HostKind) {}

  run(host: HostMetadata, hostIndex: number): HostChecks {
    host.deployments.forEach((deployment, deploymentIndex) => {
      if (isBlankDeployment(deployment)) return;
      const id = `${hostIssueId(this.kind, hostIndex)}:deployment:${deploymentIndex}`;
      const base = `${hostLabel(this.kind, host, hostIndex)} ${periodLabel(this.kind)} ${deploymentIndex + 1}`;
      this.deployment(id, base, deployment);
    });
    return { kind: this.kind, index: hostIndex, entries: this.entries, intervals: this.intervals };
  }

  private timestampWarnings(id: string, label: string, record: TimedRecord) {
    for (const [field, suffix, word] of [["start_time", "start", "start"], ["end_time", "end", "end"]] as const) {
      const stored = record[field];
      if (hasText(stored) && parseStrictTimestamp(stored) === null) {
        this.entries.push({ id: `${id}:${suffix}`, severity: "warning", message: `${label} ${word} is not a recognized timestamp.` });
      }
    }
  }

  private deployment(id: string, base: string, deployment: HostDeployment) {
    this.timestampWarnings(id, base, deployment);
    const start = parseStrictTimestamp(deployment.start_time);
    const end = parseStrictTimestamp(deployment.end_time);
    if (start !== null && end !== null && start > end) {
      this.entries.push({ id: `${id}:order`, severity: "error", message: `${base} ends before it starts.` });
    }
    deploymentPositions(deployment).forEach((position, index) => {
      if (isBlankPosition(position)) return;
      this.subRecord(`${id}:position:${index}`, `${base} position ${index + 1}`, deployment, position);
    });
    deployment.device_attachments.forEach((attachment, index) => {
      if (isBlankAttachment(attachment)) return;
      const attachmentId = `${id}:attachment:${index}`;
      const label = `${base} attachment ${index + 1}`;
      const serial = attachment.device_serial.trim();
      if (serial === "") {
        this.entries.push({ id: `${attachmentId}:device-serial`, severity: "warning", message: `${label} has no device serial.` });
      } else {
        this.entries.push({ reference: serial, id: `${attachmentId}:device-reference`, label });
      }
      this.subRecord(attachmentId, label, deployment, attachment);
      if (serial !== "" && !hasUnreadEnteredTime(deployment) && !hasUnreadEnteredTime(attachment)) {
        this.recordInterval(serial, label, deployment, attachment);
      }
    });
  }

  private subRecord(id: string, label: string, deployment: HostDeployment, record: HostPositionInterval | DeviceAttachment) {
    this.timestampWarnings(id, label, record);
    if (!hasUnreadEnteredTime(deployment) && !hasUnreadEnteredTime(record)) {
      const start = parseStrictTimestamp(effective(record.start_time, deployment.start_time));
      const end = parseStrictTimestamp(effective(record.end_time, deployment.end_time));
      if (start !== null && end !== null && start > end) {
        this.entries.push({ id: `${id}:order`, severity: "error", message: `${label} ends before it starts.` });
      }
    }
    const ownStart = parseStrictTimestamp(record.start_time);
    const ownEnd = parseStrictTimestamp(record.end_time);
    const deploymentStart = parseStrictTimestamp(deployment.start_time);
    const deploymentEnd = parseStrictTimestamp(deployment.end_time);
    if (deploymentStart !== null && ownStart !== null && ownStart < deploymentStart) {
      this.entries.push({ id: `${id}:before-deployment`, severity: "error", message: `${label} starts before its ${periodLabel(this.kind)}.` });
    }
    if (deploymentEnd !== null && ownEnd !== null && ownEnd > deploymentEnd) {
      this.entries.push({ id: `${id}:after-deployment`, severity: "error", message: `${label} ends after its ${periodLabel(this.kind)}.` });
    }
  }

  private recordInterval(serial: string, label: string, deployment: HostDeployment, attachment: DeviceAttachment) {
    const startText = effective(attachment.start_time, deployment.start_time);
    const endText = effective(attachment.end_time, deployment.end_time);
    const start = parseStrictTimestamp(startText);
    const end = parseStrictTimestamp(endText);
    if ((hasText(startText) && start === null) || (hasText(endText) && end === null)) return;
    if (start !== null && end !== null && start > end) return;
    this.intervals.push({ serial, interval: { start, end, label } });
  }
}

const effective = (own: string | null, fallback: string | null) => (hasText(own) ? own : fallback);

/** At most this many overlapping pairs of one serial are listed; one more issue counts the rest. */
export const OVERLAP_PAIRS_LISTED = 10;

interface Span {
  position: number;
  start: number;
  end: number;
}

/**
 * The overlap issues of one serial's intervals (in recording order). Every overlapping pair would be
 * quadratic in the attachments of one serial: hundreds of hosts naming one device give tens of
 * thousands of lines nobody reads. So the pairs are counted without being built, the first
 * OVERLAP_PAIRS_LISTED of them are listed (each as the pair's own issue), and one more issue says how
 * many are left. Open ends are minus and plus infinity; an interval that does not start before its
 * end overlaps nothing; two intervals overlap when each starts before the other ends.
 */
function overlapIssues(serial: string, intervals: readonly Interval[]): MetadataValidationIssue[] {
  const spans: Span[] = [];
  intervals.forEach((interval, position) => {
    const start = interval.start ?? -Infinity;
    const end = interval.end ?? Infinity;
    if (start < end) spans.push({ position, start, end });
  });
  if (spans.length < 2) return [];
  // Pairs that do not overlap are those where one ends no later than the other starts.
  const starts = spans.map((span) => span.start).sort((a, b) => a - b);
  const ends = spans.map((span) => span.end).sort((a, b) => a - b);
  let disjoint = 0;
  let ended = 0;
  for (const start of starts) {
    while (ended < ends.length && ends[ended] <= start) ended += 1;
    disjoint += ended;
  }
  const total = (spans.length * (spans.length - 1)) / 2 - disjoint;
  if (total === 0) return [];
  const pairs = firstOverlappingPairs(spans, OVERLAP_PAIRS_LISTED);
  const issues: MetadataValidationIssue[] = pairs.map(([i, j]) => ({
    id: `attachment-overlap:${serial}:${i}:${j}`,
    severity: "error",
    message: `Device "${serial}" is attached to overlapping hosts (${intervals[i].label}; ${intervals[j].label}).`,
  }));
  const rest = total - pairs.length;
  if (rest > 0) {
    issues.push({
      id: `attachment-overlap:${serial}:more`,
      severity: "error",
      message: `Device "${serial}" is attached to overlapping hosts in ${rest} more pair${rest === 1 ? "" : "s"}.`,
    });
  }
  return issues;
}

const spansOverlap = (a: Span, b: Span) => a.start < b.end && b.start < a.end;

/**
 * The first `limit` overlapping pairs in recording order ([first, second] positions, by first, then
 * second). Only spans that overlap something take part; a sweep in start order finds them. Each
 * span scanned either gives a new pair or was the second of a pair already found, so at most
 * 2 * limit + 1 spans are scanned against the rest.
 */
function firstOverlappingPairs(spans: readonly Span[], limit: number): [number, number][] {
  const byStart = [...spans].sort((a, b) => a.start - b.start || a.position - b.position);
  const involved = new Set<Span>();
  let reach = -Infinity;
  byStart.forEach((span, k) => {
    if (reach > span.start) involved.add(span);
    const next = byStart[k + 1];
    if (next && span.end > next.start) involved.add(span);
    reach = Math.max(reach, span.end);
  });
  const candidates = spans.filter((span) => involved.has(span));
  const pairs: [number, number][] = [];
  for (let i = 0; i < candidates.length; i += 1) {
    for (let j = i + 1; j < candidates.length; j += 1) {
      if (!spansOverlap(candidates[i], candidates[j])) continue;
      pairs.push([candidates[i].position, candidates[j].position]);
      if (pairs.length === limit) return pairs;
    }
  }
  return pairs;
}

export function validateMetadataDraft(document: ExpandedMetadataFile, sourceIssues: readonly MetadataSourceIssue[]): MetadataValidationIssue[] {
  return new DraftValidator(document, sharedState).run(sourceIssues);
}

const sharedState = newValidationState();

/** The same checks with nothing kept from earlier runs: what the kept state must always agree with. */
export function validateMetadataDraftAfresh(document: ExpandedMetadataFile, sourceIssues: readonly MetadataSourceIssue[]): MetadataValidationIssue[] {
  return new DraftValidator(document, newValidationState()).run(sourceIssues);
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
  /** Positions in `list`, ordered by id (then position): the issues under a prefix are one run of it. */
  byIdOrder: Int32Array | null;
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
    index = { byId, list: issues, byIdOrder: null };
    indexCache.set(issues, index);
  }
  return index;
}

const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Positions in the list of the issues whose id starts with `prefix`, in no particular order. */
function positionsUnder(index: IssueIndex, prefix: string): Int32Array {
  const { list } = index;
  if (index.byIdOrder === null) {
    const order = Int32Array.from(list, (_issue, position) => position);
    order.sort((a, b) => byCodeUnits(list[a].id, list[b].id) || a - b);
    index.byIdOrder = order;
  }
  const order = index.byIdOrder;
  let low = 0;
  let high = order.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (list[order[middle]].id < prefix) low = middle + 1;
    else high = middle;
  }
  let end = low;
  while (end < order.length && list[order[end]].id.startsWith(prefix)) end += 1;
  return order.subarray(low, end);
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
    // Only the issues under a prefix are visited, in the list's order.
    const under = new Set<number>();
    for (const prefix of prefixes) for (const position of positionsUnder(index, prefix)) under.add(position);
    const messages = new Set(found.map((issue) => issue.message));
    for (const position of [...under].sort((a, b) => a - b)) {
      const issue = index.list[position];
      if (taken.has(issue) || messages.has(issue.message)) continue;
      taken.add(issue);
      messages.add(issue.message);
      found.push(issue);
    }
  }
  return found.map(({ severity, message }) => ({ severity, message }));
}

type ValidationStatus = { text: string; error: boolean; tooltip: string };
const statusCache = new WeakMap<readonly MetadataValidationIssue[], ValidationStatus>();

/** Kept per issue list: the tab shows it on every render, and a large document has tens of thousands. */
export function validationStatus(issues: readonly MetadataValidationIssue[]): ValidationStatus | null {
  if (issues.length === 0) return null;
  let status = statusCache.get(issues);
  if (!status) {
    status = {
      text: `${issues.length} validation issue${issues.length === 1 ? "" : "s"}`,
      error: issues.some((issue) => issue.severity === "error"),
      tooltip: issues.map((issue) => issue.message).join("\n"),
    };
    statusCache.set(issues, status);
  }
  return status;
}
