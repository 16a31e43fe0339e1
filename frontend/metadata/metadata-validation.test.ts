import { describe, expect, it } from "vitest";

import { emptyMetadataDocument, blankAttachment, blankPosition } from "./metadata-document";
import type { DeviceAttachment, ExpandedMetadataFile, StationDeployment } from "./metadata-document";
import type { MetadataSourceIssue } from "./metadata-schemas";
import { lookupCellIssues, sourceIssueCellId, validateMetadataDraft, validationStatus } from "./metadata-validation";

function doc(parts: Partial<ExpandedMetadataFile>): ExpandedMetadataFile {
  return { ...emptyMetadataDocument(), ...parts };
}

function period(start: string | null, end: string | null, extra: Partial<StationDeployment> = {}): StationDeployment {
  return { start_time: start, end_time: end, positions: [], device_attachments: [], ...extra };
}

const attach = (serial: string, extra: Partial<DeviceAttachment> = {}): DeviceAttachment => ({ ...blankAttachment(), device_serial: serial, ...extra });
const device = (serial: string, ids: string[] = []) => ({ serial_number: serial, model: null, notes: null, transmitter_ids: ids.map((transmitter_id) => ({ transmitter_id })) });
const summary = (document: ExpandedMetadataFile, sourceIssues: MetadataSourceIssue[] = []) =>
  validateMetadataDraft(document, sourceIssues).map((issue) => [issue.id, issue.severity, issue.message]);

describe("validateMetadataDraft", () => {
  it("reports duplicates case-sensitively after trimming, once per value", () => {
    const issues = validateMetadataDraft(
      doc({
        stations: [{ name: "North", deployments: [] }, { name: " North ", deployments: [] }, { name: "north", deployments: [] }],
        devices: [device("S1", ["A69-1"]), device("S1", ["A69-1", "A69-1"]), device("", ["A69-2"]), device("")],
      }),
      [],
    );
    expect(issues.map((i) => [i.id, i.severity, i.message])).toEqual([
      ["device-serial:required:3", "warning", "device 4 has no identifier."],
      ["station-name:duplicate:North", "error", 'Duplicate station name "North".'],
      ["device-serial:duplicate:S1", "error", 'Duplicate device serial "S1".'],
      ["transmitter-id:duplicate:A69-1", "error", 'Duplicate transmitter ID "A69-1".'],
    ]);
    const nameCell = (name: string) => lookupCellIssues(issues, ["station-name:required:0", `station-name:duplicate:${name.trim()}`]);
    expect(nameCell("North")).toEqual([{ severity: "error", message: 'Duplicate station name "North".' }]);
    expect(nameCell("north")).toEqual([]);
    expect(validationStatus(issues)).toMatchObject({ text: "4 validation issues", error: true });
  });

  it("skips blank deployments: an unnamed station with one gives only the missing identifier", () => {
    const blank = period(null, null, { positions: [blankPosition()], device_attachments: [blankAttachment()] });
    expect(summary(doc({ stations: [{ name: "", deployments: [blank] }] }))).toEqual([
      ["station-name:required:0", "warning", "station 1 has no identifier."],
    ]);
    expect(validationStatus(validateMetadataDraft(doc({ stations: [{ name: "", deployments: [] }] }), []))).toMatchObject({ text: "1 validation issue", error: false });
  });

  it("checks times, order and containment with the effective interval", () => {
    const position = { ...blankPosition(), end_time: "2024-03-01T00:00:00Z" };
    const unread = attach("S1", { start_time: null, end_time: "2023-01-01T00:00:00Z", _source: { start_time: "soon" } });
    const stations = [
      {
        name: "North",
        deployments: [
          period("2024-02-30T00:00:00Z", "0050-06-01T00:00:00Z"),
          period("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", { positions: [position], device_attachments: [unread] }),
          period("2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z"),
        ],
      },
    ];
    expect(summary(doc({ stations, devices: [device("S1")] }))).toEqual([
      ["station:0:deployment:0:start", "warning", "North deployment period 1 start is not a recognized timestamp."],
      ["station:0:deployment:1:position:0:after-deployment", "error", "North deployment period 2 position 1 ends after its deployment period."],
      ["station:0:deployment:2:order", "error", "North deployment period 3 ends before it starts."],
    ]);
  });

  it("reports device references, missing serials and overlaps of attached intervals", () => {
    const host = (name: string, start: string, end: string, serial: string) => ({ name, deployments: [period(start, end, { device_attachments: [attach(serial)] })] });
    const touching = doc({
      stations: [host("A", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "S1"), host("B", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z", "S1")],
      devices: [device("S1")],
    });
    expect(summary(touching)).toEqual([]);
    const overlapping = doc({
      stations: [host("A", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "S1"), host("B", "2024-01-31T00:00:00Z", "2024-03-01T00:00:00Z", "S1")],
      animals: [{ name: "Fish", deployments: [{ start_time: "2024-06-01", end_time: null, device_attachments: [attach("S9"), attach(" ", { height: 2 })] }] }],
      devices: [device("S1")],
    });
    const issues = validateMetadataDraft(overlapping, []);
    const overlap = 'Device "S1" is attached to overlapping hosts (A deployment period 1 attachment 1; B deployment period 1 attachment 1).';
    expect(issues.map((i) => [i.id, i.message])).toEqual([
      ["animal:0:deployment:0:attachment:0:device-reference", 'Fish tracking period 1 attachment 1 references device "S9", which is not listed on the Devices tab.'],
      ["animal:0:deployment:0:attachment:1:device-serial", "Fish tracking period 1 attachment 2 has no device serial."],
      ["attachment-overlap:S1:0:1", overlap],
    ]);
    expect(lookupCellIssues(issues, [], ["attachment-overlap:S1:"])).toEqual([{ severity: "error", message: overlap }]);
  });

  describe("overlaps of one serial", () => {
    const day = (n: number) => (n === null ? null : new Date(Date.UTC(2024, 0, 1 + n)).toISOString());
    const hosts = (spans: [number | null, number | null][]) =>
      doc({
        stations: spans.map(([start, end], i) => ({ name: `H${i}`, deployments: [period(day(start as number), day(end as number), { device_attachments: [attach("S1")] })] })),
        devices: [device("S1")],
      });
    const pairsByBruteForce = (spans: [number | null, number | null][]) => {
      const pairs: string[] = [];
      const bound = (value: number | null, open: number) => (value === null ? open : value);
      for (let i = 0; i < spans.length; i += 1) {
        for (let j = i + 1; j < spans.length; j += 1) {
          const [as, ae] = [bound(spans[i][0], -Infinity), bound(spans[i][1], Infinity)];
          const [bs, be] = [bound(spans[j][0], -Infinity), bound(spans[j][1], Infinity)];
          if (as < ae && bs < be && as < be && bs < ae) pairs.push(`attachment-overlap:S1:${i}:${j}`);
        }
      }
      return pairs;
    };
    const overlapIds = (spans: [number | null, number | null][]) =>
      validateMetadataDraft(hosts(spans), []).filter((issue) => issue.id.startsWith("attachment-overlap:")).map((issue) => issue.id);

    it.each<[string, [number | null, number | null][], string[]]>([
      ["three overlapping each other: every pair, in recording order", [[0, 10], [5, 20], [8, 9]], ["0:1", "0:2", "1:2"]],
      ["open ends and an empty interval", [[null, 3], [2, null], [4, 4], [6, 7]], ["0:1", "1:3"]],
      ["touching intervals and a reversed one", [[0, 1], [1, 2], [3, 2]], []],
    ])("%s", (_label, spans, pairs) => {
      expect(overlapIds(spans)).toEqual(pairs.map((pair) => `attachment-overlap:S1:${pair}`));
    });

    it("lists the first ten pairs and counts the rest, as a check of every pair finds them", () => {
      let seed = 7;
      const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      for (let round = 0; round < 20; round += 1) {
        const spans: [number | null, number | null][] = Array.from({ length: 5 + round * 3 }, () => {
          const start = next() < 0.1 ? null : Math.floor(next() * 200);
          // start == end is recorded and overlaps nothing; a reversed interval would not be recorded at all
          const end = next() < 0.1 ? null : (start ?? 0) + Math.floor(next() * 30);
          return [start, end];
        });
        const issues = validateMetadataDraft(hosts(spans), []).filter((issue) => issue.id.startsWith("attachment-overlap:"));
        const more = issues.find((issue) => issue.id === "attachment-overlap:S1:more");
        const listed = issues.filter((issue) => issue !== more).map((issue) => issue.id);
        const rest = more ? Number(/in (\d+) more pairs?\.$/.exec(more.message)?.[1]) : 0;
        const every = pairsByBruteForce(spans);
        expect(listed).toEqual(every.slice(0, 10));
        expect(listed.length + rest).toBe(every.length);
      }
    });

    it("600 hosts naming one device without times give ten pairs and one count, with no stack overflow", () => {
      const spans = Array.from({ length: 600 }, (): [null, null] => [null, null]);
      const issues = validateMetadataDraft(hosts(spans), []);
      expect(issues).toHaveLength(11);
      expect(issues.slice(0, 10).map((issue) => issue.id)).toEqual(Array.from({ length: 10 }, (_, j) => `attachment-overlap:S1:0:${j + 1}`));
      expect(issues[10]).toEqual({
        id: "attachment-overlap:S1:more",
        severity: "error",
        message: `Device "S1" is attached to overlapping hosts in ${(600 * 599) / 2 - 10} more pairs.`,
      });
      expect(lookupCellIssues(issues, [], ["attachment-overlap:S1:"])).toHaveLength(11);
    });
  });

  it("maps stored source issues to cells and never shows those of a save's answer", () => {
    const issue = (field_path: string, issue_scope: MetadataSourceIssue["issue_scope"]): MetadataSourceIssue => ({
      code: "source_parse_failed",
      issue_scope,
      severity: "error",
      field_path,
      source_path: field_path,
      source_value: "x",
      derived_canonical_value: null,
      message: `bad ${field_path}`,
    });
    const issues = validateMetadataDraft(emptyMetadataDocument(), [
      issue("/stations/0/deployments/1/positions/2/latitude", "persisted_metadata"),
      issue("/devices/3/serial_number", "persisted_metadata"),
      issue("/stations/0/deployments/0/start_time", "command_payload"),
    ]);
    expect(issues.map((i) => i.id)).toEqual(["station:0:deployment:1:position:2:latitude", "source:/devices/3/serial_number"]);
  });
});

describe("sourceIssueCellId", () => {
  it.each([
    ["/stations/0/deployments/1/start_time", "station:0:deployment:1:start"],
    ["/animals/2/deployments/0/end_time", "animal:2:deployment:0:end"],
    ["/stations/0/deployments/1/positions/2/depth", "station:0:deployment:1:position:2:depth"],
    ["/stations/0/deployments/1/positions/2/end_time", "station:0:deployment:1:position:2:end"],
    ["/stations/0/deployments/1/device_attachments/0/height", "station:0:deployment:1:attachment:0:height"],
    ["/stations/0/deployments/1/device_attachments/0/latitude", null],
    ["/stations/x/deployments/1/start_time", null],
    ["/stations/0/deployments/1/name", null],
    ["/devices/3/serial_number", null],
  ])("%s", (path, expected) => {
    expect(sourceIssueCellId(path)).toBe(expected);
  });
});

describe("lookupCellIssues", () => {
  it("takes the issues under the prefixes in the list's order, a message once, as a walk of the whole list does", () => {
    const ids = ["station:1:deployment:0:start", "attachment-overlap:S1:0", "station:10:deployment:0:end", "attachment-overlap:S10:1", "station:1:deployment:1:order", "attachment-overlap:S1:2", "station:1:name", "station:1:deployment:0:start"];
    const issues = ids.map((id, i) => ({ id, severity: i % 2 === 0 ? ("error" as const) : ("warning" as const), message: i === 5 ? "message 1" : `message ${i}` }));
    const walk = (exact: string[], prefixes: string[]) => {
      const found = issues.filter((issue) => exact.includes(issue.id));
      found.sort((a, b) => exact.indexOf(a.id) - exact.indexOf(b.id));
      for (const issue of issues) {
        if (found.includes(issue) || found.some((f) => f.message === issue.message) || !prefixes.some((p) => issue.id.startsWith(p))) continue;
        found.push(issue);
      }
      return found.map(({ severity, message }) => ({ severity, message }));
    };
    const lookups: [string[], string[]][] = [
      [[], ["station:1:deployment:"]],
      [["station:1:name"], ["station:1:deployment:", "attachment-overlap:S1:"]],
      [[], ["attachment-overlap:S1", "attachment-overlap:S1:"]],
      [["attachment-overlap:S1:0"], ["attachment-overlap:S1:"]],
      [[], ["station:2:", "z"]],
      [[], [""]],
    ];
    for (const [exact, prefixes] of lookups) expect([exact, prefixes, lookupCellIssues(issues, exact, prefixes)]).toEqual([exact, prefixes, walk(exact, prefixes)]);
  });
});
