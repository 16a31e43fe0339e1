import { describe, expect, it, vi } from "vitest";
import {
  canCreateMetadataGroup,
  createHostSubRecord,
  deviceDeleteTarget,
  goToDeviceAction,
  hostDeleteTarget,
  identityPasteMessage,
  planCommandPaste,
  planMetadataTopLevelRowDeleteFocus,
  planTopLevelRowsDelete,
  updateDeviceCell,
  updateHostCell,
} from "./metadata-edits";
import type { MetadataCellContext } from "./metadata-edits";
import {
  buildDeviceVisualRows,
  buildHostVisualRows,
  buildSheetRows,
  defaultMetadataViewState,
  effectiveHostToggles,
  expandMetadataGroup,
  selectMetadataGroup,
  shownActiveGroup,
  toggleMetadataGroup,
} from "./metadata-model";
import type { DeviceVisualRow, HostVisualRow, MetadataSheet } from "./metadata-model";
import { emptyMetadataDocument, blankAttachment } from "./metadata-document";
import type { ExpandedMetadataFile, StationDeployment } from "./metadata-document";
import { validateMetadataDraft } from "./metadata-validation";

const ALL = { deployments: true, position: true, attachment: true };

function hostContext(document: ExpandedMetadataFile, sheet: "stations" | "animals", rowIndex: number, subRowIndex = 0): MetadataCellContext<HostVisualRow> {
  const row = buildSheetRows(document, sheet)[rowIndex];
  const host = row.isDraft ? null : (sheet === "stations" ? document.stations : document.animals)[row.index];
  const visualRows = buildHostVisualRows(host, { ...ALL, position: sheet === "stations" });
  return { row, rowIndex, visualRow: visualRows[subRowIndex], visualRows, subRowIndex };
}

function deviceContext(document: ExpandedMetadataFile, rowIndex: number, subRowIndex = 0): MetadataCellContext<DeviceVisualRow> {
  const row = buildSheetRows(document, "devices")[rowIndex];
  const visualRows = buildDeviceVisualRows(row.isDraft ? null : document.devices[row.index], { transmitter: true });
  return { row, rowIndex, visualRow: visualRows[subRowIndex], visualRows, subRowIndex };
}

const device = (serial: string) => ({ serial_number: serial, model: null, notes: null, transmitter_ids: [] });
const withAttachments = (...serials: string[]): StationDeployment => ({
  start_time: null,
  end_time: null,
  positions: [],
  device_attachments: serials.map((device_serial) => ({ ...blankAttachment(), device_serial })),
});

describe("cell updates", () => {
  it("a start time typed into the entry row makes a station with one seeded deployment", () => {
    const document = emptyMetadataDocument();
    updateHostCell(document, hostContext(document, "stations", 0), "deployment:start_time", " 2024-03-05T07:05:09Z ");
    expect(document.stations).toEqual([
      {
        name: "",
        deployments: [
          {
            start_time: "2024-03-05T07:05:09Z",
            end_time: null,
            _source: { start_time: "2024-03-05T07:05:09Z" },
            positions: [{ start_time: null, end_time: null, latitude: null, longitude: null, depth: null }],
            device_attachments: [blankAttachment()],
          },
        ],
      },
    ]);
    expect(validateMetadataDraft(document, []).map((issue) => issue.message)).toEqual(["station 1 has no identifier."]);
  });

  it("clearing text touches only what exists and creates nothing", () => {
    const document = emptyMetadataDocument();
    document.stations.push({ name: "N", deployments: [{ ...withAttachments(), end_time: "2024-01-01T00:00:00Z", _source: { end_time: "2024-01-01T00:00:00Z" } }] });
    updateHostCell(document, hostContext(document, "stations", 0), "deployment:end_time", "");
    expect(document.stations[0].deployments[0]).toEqual(withAttachments());
    updateHostCell(document, hostContext(document, "stations", 1), "host:name", "  ");
    updateHostCell(document, hostContext(document, "stations", 1), "position:latitude", "");
    updateDeviceCell(document, deviceContext(document, 0), "device:model", " ");
    expect(document.stations).toHaveLength(1);
    expect(document.devices).toHaveLength(0);
  });

  it.each([
    ["a unique serial renamed to a free one moves its attachments", ["A"], ["B", "B"]],
    ["a serial held twice moves nothing", ["A", "A"], ["A", "A"]],
    ["a serial renamed onto a listed one moves nothing", ["A", "B"], ["A", "A"]],
  ])("%s", (_name, serials, expected) => {
    const document = emptyMetadataDocument();
    document.devices = serials.map(device);
    document.stations.push({ name: "N", deployments: [withAttachments("A", "C")] });
    document.animals.push({ name: "F", deployments: [{ start_time: null, end_time: null, device_attachments: [{ ...blankAttachment(), device_serial: "A" }] }] });
    updateDeviceCell(document, deviceContext(document, 0), "device:serial", " B ");
    expect(document.devices[0].serial_number).toBe("B");
    expect([document.stations[0].deployments[0].device_attachments[0].device_serial, document.animals[0].deployments[0].device_attachments[0].device_serial]).toEqual(expected);
    expect(document.stations[0].deployments[0].device_attachments[1].device_serial).toBe("C");
  });

  it("a transmitter id typed into the entry row makes a device with one entry", () => {
    const document = emptyMetadataDocument();
    updateDeviceCell(document, deviceContext(document, 0), "transmitter:transmitter_id", " A69-1 ");
    expect(document.devices).toEqual([{ serial_number: "", model: null, notes: null, transmitter_ids: [{ transmitter_id: "A69-1" }] }]);
  });
});

describe("adding sub-records", () => {
  it("is offered only where the list already has a record, and focuses the new one", () => {
    const document = emptyMetadataDocument();
    document.stations.push({ name: "N", deployments: [{ ...withAttachments("S1"), start_time: "2024-01-01T00:00:00Z" }] });
    const context = hostContext(document, "stations", 0);
    expect(["deployment", "position", "attachment"].map((group) => canCreateMetadataGroup(document, group, context))).toEqual([true, false, true]);
    expect(canCreateMetadataGroup(document, "deployment", hostContext(document, "stations", 1))).toBe(false);
    expect(createHostSubRecord(document, context, "attachment")).toEqual({ rowIndex: 0, subRowIndex: 1, columnId: "attachment:device_serial" });
    // The new deployment has no start, so it is laid out after the dated one.
    expect(createHostSubRecord(document, context, "deployment")).toEqual({ rowIndex: 0, subRowIndex: 2, columnId: "deployment:start_time" });
    expect(document.stations[0].deployments[1].positions).toHaveLength(1);
  });
});

describe("deleting", () => {
  function stationWithEnteredValues(): ExpandedMetadataFile {
    const document = emptyMetadataDocument();
    const time = "2024-01-01T00:00:00Z";
    document.stations.push({
      name: "North",
      deployments: [
        {
          start_time: time,
          end_time: time,
          _source: { start_time: time, end_time: time },
          positions: [{ start_time: null, end_time: null, latitude: null, longitude: null, depth: null }],
          device_attachments: [{ ...blankAttachment(), start_time: time, _source: { start_time: time } }],
        },
      ],
    });
    return document;
  }

  it("labels the records with the removed-values suffix and removes them when confirmed", () => {
    const document = stationWithEnteredValues();
    const context = hostContext(document, "stations", 0);
    const ask = (group: string, confirmed = false) => hostDeleteTarget(document, { ...context, requestedGroupId: group, confirmed });
    expect(ask("deployment")).toMatchObject({
      targetId: "stations:0:deployment:0",
      label: "deployment period 1 for station \"North\"; removes 3 entered source values and 3 canonical values",
    });
    expect(ask("attachment")?.label).toBe('device attachment 1 in deployment period 1 for station "North"; removes 1 entered source value and 1 canonical value');
    expect(ask("position")?.label).toBe('position 1 in deployment period 1 for station "North"');
    const host = ask("host", true);
    expect(host).toEqual({ targetId: "stations:0:host", label: 'station "North"; removes 3 entered source values and 3 canonical values' });
    expect(document.stations).toEqual([]);
  });

  it("labels devices and transmitter ids", () => {
    const document = emptyMetadataDocument();
    document.devices = [device(""), { ...device("S2"), transmitter_ids: [{ transmitter_id: "A69-7" }, { transmitter_id: "" }] }];
    const ask = (rowIndex: number, subRowIndex: number, group: string) => deviceDeleteTarget(document, { ...deviceContext(document, rowIndex, subRowIndex), requestedGroupId: group, confirmed: false })?.label;
    expect([ask(0, 0, "device"), ask(1, 0, "transmitter"), ask(1, 1, "transmitter"), ask(0, 0, "transmitter")]).toEqual([
      "device 1",
      'transmitter ID "A69-7" for device "S2"',
      'transmitter ID 2 for device "S2"',
      undefined,
    ]);
  });

  it.each([
    ["active cell on a kept row follows its record", [1, 3], { rowIndex: 4, subRowIndex: 2, columnId: "host:name" }, { rowIndex: 2, subRowIndex: 2 }],
    ["active cell on a deleted row goes to the row after the last deleted", [3, 1], { rowIndex: 1, subRowIndex: 1, columnId: "x" }, { rowIndex: 2, subRowIndex: 0 }],
    ["deleting the tail goes to the last remaining row", [3, 4], null, { rowIndex: 2, subRowIndex: 0 }],
    ["deleting everything goes to row 0", [0, 1, 2, 3, 4], null, { rowIndex: 0, subRowIndex: 0 }],
    ["indexes outside the rows give nothing", [7], null, null],
  ])("focus after deleting rows: %s", (_name, rowIndexes, activeCell, expected) => {
    const focus = planMetadataTopLevelRowDeleteFocus({ rowIndexes, rowCountBeforeDelete: 5, activeCell, columnId: "host:name" });
    expect(focus === null ? null : { rowIndex: focus.rowIndex, subRowIndex: focus.subRowIndex }).toEqual(expected);
  });

  it("deletes selected rows from the highest index down, with a counted label", () => {
    const document = stationWithEnteredValues();
    document.stations.push({ name: "", deployments: [] }, { name: "South", deployments: [] });
    const rows = (sheet: MetadataSheet, indexes: number[]) => indexes.map((index) => ({ row: { sheet, index, isDraft: false } }));
    expect(planTopLevelRowsDelete(document, "stations", { rows: rows("stations", [1]), activeCell: null, confirmed: false })?.label).toBe("station 2");
    const target = planTopLevelRowsDelete(document, "stations", { rows: [...rows("stations", [2, 0, 2, 9]), ...rows("devices", [1])], activeCell: null, confirmed: true });
    expect(target).toEqual({
      targetId: "metadata:stations:rows:0,2",
      label: "2 station rows; removes 3 entered source values and 3 canonical values",
      focus: { rowIndex: 0, subRowIndex: 0, columnId: "host:name" },
    });
    expect(document.stations.map((s) => s.name)).toEqual([""]);
  });
});

describe("Go to Device", () => {
  it.each([
    [["S1"], "go-to-device", "Go to Device", false],
    [["S1", " S1"], "go-to-device", "Go to First Matching Device", false],
    [["S2"], "create-device-and-go", "Create Device and Go", true],
  ])("devices %j", (serials, id, label, createIfMissing) => {
    const document = emptyMetadataDocument();
    document.devices = serials.map(device);
    const goToDevice = vi.fn();
    const action = goToDeviceAction(document, " S1 ", goToDevice);
    expect(action).toMatchObject({ id, label });
    action!.onSelect();
    expect(goToDevice).toHaveBeenCalledWith("S1", { createIfMissing });
    expect(goToDeviceAction(document, " ", goToDevice)).toBeNull();
  });
});

describe("pasting into the tab", () => {
  const target = (rowIndex: number, columnId = "host:name", extra = {}) => ({ rowIndex, subRowIndex: 0, columnId, rowOrder: [0, 1, 2], selectionIsMulti: false, ...extra });
  const twoStations = () => ({ ...emptyMetadataDocument(), stations: [{ name: "A", deployments: [] }, { name: "B", deployments: [] }] });

  it("takes a name list at the second of two stations: renames it and appends two", () => {
    const outcome = planCommandPaste(twoStations(), "B2\nC\nD\n", "stations", target(1), false);
    expect(outcome.consumed).toBe(true);
    expect(outcome.message).toBe("Pasted 3 station names; created 2 station records");
    expect(outcome.metadata?.stations.map((s) => s.name)).toEqual(["A", "B2", "C", "D"]);
  });

  it.each([
    ["a multi-cell selection", target(1, "host:name", { selectionIsMulti: true }), false],
    ["another column", target(1, "deployment:start_time"), false],
    ["no target", null, false],
    ["an import running", target(1), true],
  ])("leaves a list alone with %s", (_name, where, importing) => {
    expect(planCommandPaste(twoStations(), "B2\nC", "stations", where, importing)).toEqual({ consumed: false });
  });

  it("reports a Stations table even when it changes nothing, without a new draft", () => {
    const table = "Title\nname\tlatitude\tlongitude\tident\nA\t45\t-63\t\n";
    const first = planCommandPaste(twoStations(), table, "stations", null, false);
    expect(first.message).toBe("Imported 1 stations");
    const again = planCommandPaste(first.metadata!, table, "stations", null, false);
    expect(again).toEqual({ consumed: true, metadata: undefined, message: "Imported 1 stations" });
  });
});

describe("group state", () => {
  it("selects, toggles and expands the groups of each sheet", () => {
    const view = defaultMetadataViewState();
    expect(selectMetadataGroup(view, "devices", "device:serial").activeGroups.devices).toBe("device");
    expect(selectMetadataGroup(view, "animals", "position").activeGroups.animals).toBe("position");
    expect(shownActiveGroup(selectMetadataGroup(view, "animals", "position"), "animals")).toBe("deployment");
    expect(selectMetadataGroup(view, "stations", "stations-root").activeGroups.stations).toBe("host");
    const collapsed = toggleMetadataGroup(toggleMetadataGroup(view, "stations", "deployments"), "stations", "attachment");
    expect(collapsed.hostToggles.stations).toEqual({ deployments: false, position: true, attachment: false });
    expect(toggleMetadataGroup(view, "stations", "unknown")).toBe(view);
    expect(expandMetadataGroup(collapsed, "stations", "attachment").hostToggles.stations).toEqual({ deployments: true, position: true, attachment: true });
    expect(effectiveHostToggles(view, "animals").position).toBe(false);
  });
});

it("paste messages", () => {
  expect(identityPasteMessage("stations", 3, 2)).toBe("Pasted 3 station names; created 2 station records");
  expect(identityPasteMessage("devices", 1, 0)).toBe("Pasted 1 device serial");
  expect(identityPasteMessage("animals", 2, 1)).toBe("Pasted 2 animal names; created 1 animal record");
});
