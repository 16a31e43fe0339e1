import { describe, expect, it } from "vitest";
import type { CellContext, MetadataColumn } from "./grid-types";
import { createDeviceFocusColumns, createHostColumns } from "./metadata-columns";
import type { DevicePreviewStatus } from "./metadata-columns";
import { blankAttachment, blankPosition, emptyMetadataDocument } from "./metadata-document";
import type { DeviceMetadata, ExpandedMetadataFile, StationDeployment } from "./metadata-document";
import { buildDeviceVisualRows, buildHostVisualRows, buildSheetRows, defaultMetadataViewState } from "./metadata-model";
import type { HostKind, MetadataSheetRow } from "./metadata-model";
import { buildDeviceSerialSuggestions, deploymentSummary } from "./metadata-summaries";
import { validateMetadataDraft } from "./metadata-validation";

const ALL = { deployments: true, position: true, attachment: true };
const TIME = defaultMetadataViewState().timeDisplay;
const device = (serial: string, ids: string[] = []): DeviceMetadata => ({ serial_number: serial, model: null, notes: null, transmitter_ids: ids.map((transmitter_id) => ({ transmitter_id })) });

function hostColumns(document: ExpandedMetadataFile, kind: HostKind, toggles = ALL) {
  return createHostColumns({
    document,
    kind,
    toggles,
    issues: validateMetadataDraft(document, []),
    serialSuggestions: () => buildDeviceSerialSuggestions(document),
    editDraft: () => {},
    goToDevice: () => {},
    timeDisplay: TIME,
  });
}

/** Every visual row of a record as the grid sees it through one column: [value, span, present]. */
function cellsOf<V>(column: MetadataColumn<MetadataSheetRow, V>, row: MetadataSheetRow, visualRows: V[]) {
  return visualRows.map((visualRow, subRowIndex) => {
    const context: CellContext<MetadataSheetRow, V> = { row, rowIndex: row.index, visualRow, visualRows, subRowIndex };
    return [column.value(context), column.rowSpan?.(context) ?? 1, column.isPresent?.(context) ?? true, (column.issues?.(context) ?? []).map((i) => i.message)];
  });
}

const byId = <T extends { id: string }>(columns: T[], id: string) => columns.find((column) => column.id === id)!;

describe("host columns", () => {
  const deployment: StationDeployment = {
    start_time: "2024-01-01T00:00:00Z",
    end_time: "2023-01-01T00:00:00Z",
    positions: [blankPosition(), { ...blankPosition(), latitude: 45.5 }],
    device_attachments: ["S1", "S2", "S1"].map((device_serial) => ({ ...blankAttachment(), device_serial })),
  };

  it("spans deployment cells over the block and leaves position cells absent past the last position", () => {
    const document = { ...emptyMetadataDocument(), stations: [{ name: "North", deployments: [deployment] }], devices: [device("S1", ["A69-1303-7", "A69-1303-12", "A69-9001-5"]), device("S2"), device("S2")] };
    const columns = hostColumns(document, "station");
    const row = buildSheetRows(document, "stations")[0];
    const visualRows = buildHostVisualRows(document.stations[0], ALL);
    expect(cellsOf(byId(columns, "deployment:start_time"), row, visualRows)).toEqual([
      ["2024-01-01T00:00:00Z", 3, true, ["North deployment period 1 ends before it starts."]],
      ["2024-01-01T00:00:00Z", 0, true, ["North deployment period 1 ends before it starts."]],
      ["2024-01-01T00:00:00Z", 0, true, ["North deployment period 1 ends before it starts."]],
    ]);
    expect(cellsOf(byId(columns, "position:latitude"), row, visualRows).map(([value, , present]) => [value, present])).toEqual([
      ["", true],
      ["45.5", true],
      ["", false],
    ]);
    expect(cellsOf(byId(columns, "attachment:transmitter_ids"), row, visualRows).map(([value, , , issues]) => [value, issues])).toEqual([
      ["A69-1303-7/12, A69-9001-5", []],
      ["", ['Duplicate device serial "S2".']],
      ["A69-1303-7/12, A69-9001-5", []],
    ]);
    expect(cellsOf(byId(columns, "attachment:device_serial"), row, visualRows)[1][3]).toEqual(['Duplicate device serial "S2".']);
    expect(byId(columns, "position:start_time").includeInCore).toBe(false);
  });

  it("animals have no positions and no height, and label attachment times Start and End", () => {
    const columns = hostColumns(emptyMetadataDocument(), "animal");
    expect(columns.map((c) => [c.id, c.label])).toEqual([
      ["host:name", "Name"],
      ["deployment:start_time", "Start Time"],
      ["deployment:end_time", "End Time"],
      ["attachment:device_serial", "Device Serial"],
      ["attachment:transmitter_ids", "Transmitter IDs"],
      ["attachment:start_time", "Start"],
      ["attachment:end_time", "End"],
    ]);
  });

  it("collapses groups into read-only summaries", () => {
    const document = { ...emptyMetadataDocument(), stations: [{ name: "North", deployments: [deployment, { ...deployment, start_time: null, end_time: null }] }] };
    const collapsed = hostColumns(document, "station", { deployments: true, position: false, attachment: false });
    expect(collapsed.map((c) => c.id)).toEqual(["host:name", "deployment:start_time", "deployment:end_time", "position:summary", "attachment:summary"]);
    const row = buildSheetRows(document, "stations")[0];
    const visualRows = buildHostVisualRows(document.stations[0], { deployments: true, position: false, attachment: false });
    expect(cellsOf(byId(collapsed, "position:summary"), row, visualRows).map(([value]) => value)).toEqual(["1 position", "1 position"]);
    expect(cellsOf(byId(collapsed, "attachment:summary"), row, visualRows)[0][0]).toBe("S1, S2, S1");
    expect(hostColumns(document, "station", { ...ALL, deployments: false }).map((c) => c.id)).toEqual(["host:name", "deployments:summary"]);
    expect(deploymentSummary(document.stations[0], TIME)).toBe("2024-01-01T00:00:00Z to 2023-01-01T00:00:00Z, and 1 more");
    expect(deploymentSummary({ name: "Empty", deployments: [] }, TIME)).toBe("—");
  });
});

describe("device columns", () => {
  const document = { ...emptyMetadataDocument(), devices: [device("", ["A69-1"]), device("", []), device("S1", ["A69-1303-7", "A69-1303-12", "A69-9001-5", " "])] };
  const columns = (status: DevicePreviewStatus, transmitter = true) =>
    createDeviceFocusColumns({ document, toggles: { transmitter }, issues: [], evidenceByTransmitterId: new Map([["A69-9001-5", 1204]]), previewStatus: status, editDraft: () => {} });
  const rows = buildSheetRows(document, "devices");
  const visual = (index: number, transmitter = true) => buildDeviceVisualRows(document.devices[index], { transmitter });

  it("shows anonymous devices, the detections of each id and the collapsed summary", () => {
    const serial = byId(columns("ready"), "device:serial");
    const display = (index: number) => serial.displayValue!({ row: rows[index], rowIndex: index, visualRow: visual(index)[0], visualRows: visual(index), subRowIndex: 0 });
    expect([display(0), display(1), display(2)]).toEqual(["Anonymous", "", "S1"]);
    expect(serial.placeholder).toBe("Serial");
    const detections = (status: DevicePreviewStatus) => cellsOf(byId(columns(status), "transmitter:external_detection_count"), rows[2], visual(2)).map(([value]) => value);
    expect(detections("ready")).toEqual(["0", "0", "1,204", ""]);
    expect(detections("loading")).toEqual(["Loading", "Loading", "Loading", ""]);
    expect(detections("unavailable")[0]).toBe("Unavailable");
    expect(cellsOf(byId(columns("ready", false), "transmitter:summary"), rows[2], visual(2, false))[0][0]).toBe("A69-1303-7/12, A69-9001-5");
  });
});
