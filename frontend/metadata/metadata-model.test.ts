import { describe, expect, it } from "vitest";
import { buildDeviceVisualRows, buildHostVisualRows, formatTransmitterIdSummary, hostRecordRails, metadataSourceDisplayForTimeDisplay, parseStrictTimestamp, planMetadataTimeOrderedIndexes } from "./metadata-model";
import { blankAttachment, blankPosition } from "./metadata-document";
import type { StationDeployment } from "./metadata-document";
import type { HostMetadata } from "./metadata-model";

const ALL = { deployments: true, position: true, attachment: true };

function deployment(start: string | null, positions: number, attachments: number): StationDeployment {
  return {
    start_time: start,
    end_time: null,
    positions: Array.from({ length: positions }, (_, i) => ({ ...blankPosition(), start_time: `2024-01-0${i + 1}T00:00:00Z` })),
    device_attachments: Array.from({ length: attachments }, (_, i) => ({ ...blankAttachment(), device_serial: `S${i}` })),
  };
}

describe("host visual rows", () => {
  it.each([
    ["no deployments", { name: "A", deployments: [] }, ALL, [["empty-deployment", "empty-first"]]],
    ["no deployments, collapsed", { name: "A", deployments: [] }, { ...ALL, deployments: false }, [["summary", "record"]]],
    ["draft row", null, ALL, [["empty-host", "empty-first"]]],
  ] as const)("%s gives one row", (_name, host, toggles, expected) => {
    const rows = buildHostVisualRows(host as HostMetadata | null, toggles);
    expect(rows.map((r) => [r.key, r.deploymentSlotKind])).toEqual(expected);
    expect(rows[0].positionSlotKind).toBe(rows[0].deploymentSlotKind);
  });

  it("lays two positions and three attachments on three rows, positions in time order", () => {
    const rows = buildHostVisualRows({ name: "N", deployments: [deployment("2024-01-01T00:00:00Z", 2, 3)] }, ALL);
    expect(rows.map((r) => r.key)).toEqual([
      "deployment:0:position:1:attachment:0",
      "deployment:0:position:0:attachment:1",
      "deployment:0:position:none:attachment:2",
    ]);
    expect(rows.map((r) => [r.deploymentSpan, r.deploymentSubRowIndex, r.positionIndex, r.positionSlotKind])).toEqual([
      [3, 0, 1, "record"],
      [3, 1, 0, "record"],
      [3, 2, null, "empty-first"],
    ]);
    const rails = hostRecordRails("stations", 4, rows);
    expect(rails.map((r) => [r.id, r.label, r.startSubRowIndex, r.rowSpan, r.depth])).toEqual([
      ["stations:4:deployment:0:rail", "deployment 1", 0, 3, 1],
      ["stations:4:deployment:0:position:1:rail", "position 2", 0, 1, 2],
      ["stations:4:deployment:0:attachment:0:rail", "device attachment 1", 0, 1, 2],
      ["stations:4:deployment:0:position:0:rail", "position 1", 1, 1, 2],
      ["stations:4:deployment:0:attachment:1:rail", "device attachment 2", 1, 1, 2],
      ["stations:4:deployment:0:attachment:2:rail", "device attachment 3", 2, 1, 2],
    ]);
  });

  it("orders deployments 2024, 2023, then the one without a start; animals carry no positions", () => {
    const host = {
      name: "A",
      deployments: [deployment(null, 0, 0), deployment("2023-01-01T00:00:00Z", 0, 0), deployment("2024-05-01", 0, 0)],
    };
    expect(buildHostVisualRows(host, ALL).map((r) => r.deploymentIndex)).toEqual([2, 1, 0]);
    const animalRows = buildHostVisualRows(host, { ...ALL, position: false });
    expect(animalRows.every((r) => r.positionIndex === null && r.positionSlotKind === "record")).toBe(true);
  });

  it("keeps document order for equal and unreadable starts", () => {
    const records = ["2024-01-01T10:00:00Z", "2024-02-30T00:00:00Z", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00"].map((start_time) => ({ start_time }));
    expect(planMetadataTimeOrderedIndexes(records)).toEqual([0, 2, 1, 3]);
  });
});

describe("device visual rows", () => {
  it("gives one row per entry in document order, or one slot row", () => {
    const device = { serial_number: "S", model: null, notes: null, transmitter_ids: ["c", "a", "b"].map((transmitter_id) => ({ transmitter_id })) };
    expect(buildDeviceVisualRows(device, { transmitter: true }).map((r) => r.key)).toEqual(["transmitter-0", "transmitter-1", "transmitter-2"]);
    expect(buildDeviceVisualRows({ ...device, transmitter_ids: [] }, { transmitter: true })[0]).toEqual({ key: "empty-transmitter", transmitterIndex: null, transmitterSlotKind: "empty-first" });
    expect(buildDeviceVisualRows(null, { transmitter: false })[0].key).toBe("summary");
    expect(buildDeviceVisualRows(null, { transmitter: true })[0].key).toBe("empty-device");
  });
});

describe("parseStrictTimestamp", () => {
  it.each([
    ["2024-05-01", Date.UTC(2024, 4, 1)],
    ["2024-01-01T10:00:00+02:00", Date.UTC(2024, 0, 1, 8)],
    ["2024-01-01T10:00-01:30", Date.UTC(2024, 0, 1, 11, 30)],
    [" 2024-03-05T07:05:09.1239Z ", Date.UTC(2024, 2, 5, 7, 5, 9, 123)],
    ["0050-06-01T00:00:00Z", new Date("0050-06-01T00:00:00Z").getTime()],
    ["2024-02-29T00:00:00Z", Date.UTC(2024, 1, 29)],
    ["2024-02-30T00:00:00Z", null],
    ["2023-02-29", null],
    ["2024-01-01T10:00:00", null],
    ["2024-01-01T10:00:00z", null],
    ["2024-01-01 10:00:00Z", null],
    ["2024-01-01T10Z", null],
    ["2024-01-01T9:00:00Z", null],
    ["2024-01-01T10:00:60Z", null],
    ["2024-01-01T24:00:00Z", null],
    ["", null],
    [null, null],
  ])("%s", (text, expected) => {
    expect(parseStrictTimestamp(text)).toBe(expected);
  });
});

describe("transmitter id summary", () => {
  it.each([
    [["A69-1303-7", "A69-1303-12", "A69-9001-5"], "A69-1303-7/12, A69-9001-5"],
    [["-12"], "-12"],
    [["X-", "A69-9001-5", " ", "B", "A69-9001-5"], "B/X-, A69-9001-5/5"],
    [["A-10b", "A-9c", "A-b"], "A-9c/10b/b"],
  ])("%j", (ids, expected) => {
    expect(formatTransmitterIdSummary(ids.map((transmitter_id) => ({ transmitter_id })))).toBe(expected);
  });
});

it("time display modes", () => {
  const settings = { basis: "entered" as const, timestampFormat: "iso_utc" as const };
  expect(metadataSourceDisplayForTimeDisplay(settings, "friendly_utc")).toEqual({ basis: "interpreted", timestampFormat: "friendly_utc" });
  expect(metadataSourceDisplayForTimeDisplay({ basis: "interpreted", timestampFormat: "friendly_utc" }, "entered")).toEqual(settings);
});
