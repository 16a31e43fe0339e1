import { describe, expect, it } from "vitest";
import type { DeviceMetadata, ExpandedMetadataFile, StationDeployment, StationMetadata } from "./metadata-document";
import { blankAttachment, blankDevice, blankStation, blankStationDeployment, emptyMetadataDocument } from "./metadata-document";
import { canonicalMetadataForm } from "./metadata-canonical";
import { planDevicesTablePaste, planIdentityListPaste, planStationsTablePaste, planTablePaste } from "./metadata-table-paste";

const device = (serial: string, ids: string[] = [], extra: Partial<DeviceMetadata> = {}): DeviceMetadata => ({
  ...blankDevice(serial),
  transmitter_ids: ids.map((transmitter_id) => ({ transmitter_id })),
  ...extra,
});

const stationWith = (name: string, ...serials: string[]): StationMetadata => ({
  name,
  deployments: [{ ...blankStationDeployment(), device_attachments: serials.map((serial) => blankAttachment(serial)) }],
});

const doc = (parts: Partial<ExpandedMetadataFile>): ExpandedMetadataFile => ({ ...emptyMetadataDocument(), ...parts });

// Every plan leaves the document it was given as it was.
function untouched<T>(document: ExpandedMetadataFile, plan: (document: ExpandedMetadataFile) => T): T {
  const before = structuredClone(document);
  const result = plan(document);
  expect(document).toEqual(before);
  return result;
}

const names = (document: ExpandedMetadataFile) => document.stations.map((station) => station.name);
const serialsOf = (document: ExpandedMetadataFile) => document.devices.map((entry) => entry.serial_number);
const attachedSerials = (host: { deployments: { device_attachments: { device_serial: string }[] }[] }) =>
  host.deployments.flatMap((deployment) => deployment.device_attachments.map((attachment) => attachment.device_serial));

describe("identity lists", () => {
  const twoStations = doc({ stations: [blankStation("S1"), blankStation("S2")] });

  it.each([
    ["one name", "North"],
    ["text in a second column", "North\tx\nSouth"],
    ["nothing but line breaks", "\r\n\n"],
    ["one name and blank lines", "North\n\n  \n"],
  ])("%s is no list", (_name, text) => {
    expect(planIdentityListPaste(twoStations, text, "stations", 0)).toBeNull();
  });

  it.each([-1, 0.5, Number.NaN])("a start index of %d is refused", (start) => {
    expect(planIdentityListPaste(twoStations, "A\nB", "stations", start)).toBeNull();
  });

  it("three names at the second of two stations rename it and append two", () => {
    const result = untouched(twoStations, (document) => planIdentityListPaste(document, " North \r\nSouth\t \rEast\n\n", "stations", 1));
    expect(result).toMatchObject({ kind: "identity-list", target: "stations", rowCount: 3, createdCount: 2, changed: true });
    expect(names(result!.metadata)).toEqual(["S1", "North", "South", "East"]);
    expect(result!.metadata.stations[2]).toEqual(blankStation("South"));
  });

  it("names follow the displayed order from the start row; the entry row only appends", () => {
    const three = doc({ animals: [blankStation("a"), blankStation("b"), blankStation("c")] });
    // Shown sorted c, a, b, then the entry row (index 3); repeated and foreign indexes are ignored.
    const order = [2, 0, 0, 7, -1, 1.5, 1, 3];
    const result = planIdentityListPaste(three, "X\nY\nZ", "animals", 0, order);
    expect(result!.metadata.animals.map((animal) => animal.name)).toEqual(["X", "Y", "c", "Z"]);
    expect(result).toMatchObject({ target: "animals", createdCount: 1 });
    expect(planIdentityListPaste(three, "X\nY", "animals", 3, order)!.metadata.animals.map((animal) => animal.name)).toEqual(["a", "b", "c", "X", "Y"]);
    expect(planIdentityListPaste(three, "X\nY", "animals", 5, order)!.createdCount).toBe(2);
  });

  it("the same names again change nothing but still apply", () => {
    expect(planIdentityListPaste(twoStations, "S1\nS2", "stations", 0)).toMatchObject({ rowCount: 2, createdCount: 0, changed: false });
  });

  describe("serials", () => {
    const hosts = (document: ExpandedMetadataFile) => [...document.stations, ...document.animals].map(attachedSerials);

    it("a unique serial renamed to a free one takes every attachment along", () => {
      const document = doc({
        devices: [device("R1"), device("R2")],
        stations: [stationWith("S", "R1", "R2", "R1 ")],
        animals: [stationWith("Fish", "R1")],
      });
      const result = untouched(document, (d) => planIdentityListPaste(d, "R9\nR2", "devices", 0));
      expect(serialsOf(result!.metadata)).toEqual(["R9", "R2"]);
      expect(hosts(result!.metadata)).toEqual([["R9", "R2", "R1 "], ["R9"]]);
    });

    it.each([
      ["another device has the old serial", [device("R1"), device("R1")], "R9\nR1"],
      ["another device has the new serial", [device("R1"), device("R9")], "R9\nR9"],
    ])("attachments stay when %s", (_name, devices, text) => {
      const document = doc({ devices, stations: [stationWith("S", "R1")] });
      const result = planIdentityListPaste(document, text, "devices", 0);
      expect(result!.changed).toBe(true);
      expect(hosts(result!.metadata)).toEqual([["R1"]]);
    });

    it("appended serials are new blank devices, and count as taken for later renames", () => {
      const document = doc({ devices: [device("R1")], stations: [stationWith("S", "R1")] });
      const result = planIdentityListPaste(document, "R1\nR2\nR3", "devices", 0, [0, 1]);
      expect(result).toMatchObject({ createdCount: 2, changed: true });
      expect(result!.metadata.devices).toEqual([device("R1"), blankDevice("R2"), blankDevice("R3")]);
    });

    it("ten thousand lines apply whole", () => {
      const document = doc({ devices: [device("R1")], stations: [stationWith("S", "R1")] });
      const text = Array.from({ length: 10_000 }, (_, k) => `D${k}`).join("\r\n") + "\r\n";
      const result = untouched(document, (d) => planIdentityListPaste(d, text, "devices", 0));
      expect(result).toMatchObject({ rowCount: 10_000, createdCount: 9_999 });
      expect(result!.metadata.devices.at(-1)!.serial_number).toBe("D9999");
      expect(hosts(result!.metadata)).toEqual([["D0"]]);
    });
  });
});

const stationsTable = (...lines: string[]) => lines.join("\n");
const HEADER = "Name\tLatitude\tLongitude\tDepth\tStart\tEnd\tIdent\tDevice Start\tDevice End\tHeight";

describe("Stations tables", () => {
  it("is found after title lines; without an ident column it is no Stations table", () => {
    const text = stationsTable("Receivers 2024", "\t\t", HEADER, "North\t45 30 N\t-63.5\t12 m\t2024-03-05\t\tR1");
    expect(planTablePaste(emptyMetadataDocument(), text, "stations")).toMatchObject({ kind: "stations", rowCount: 1, changed: true });
    expect(planTablePaste(emptyMetadataDocument(), "Name\tLatitude\tLongitude\nNorth\t45\t-63", "stations")).toBeNull();
    expect(planStationsTablePaste(emptyMetadataDocument(), "name\tlatitude\tlongitude\tident")).toBeNull();
  });

  it("builds a station's first deployment, position and attachments from entered texts", () => {
    const text = stationsTable(
      "  NAME \tLatitude\tLongitude\tDepth\tStart\tEnd\tIdent\tDevice   start\tDevice End\tHeight",
      "North\t45 30 N\t-63.5\t12 m\t2024-03-05 7:05\t2024-02-30\tR1\t2024-03-06\t\t2 m above",
      "North\t10\t10\t\t2025-01-01\t\tR2",
      "\tignored\t\t\t\t\tR3",
    );
    const result = planStationsTablePaste(emptyMetadataDocument(), text)!;
    expect(result.rowCount).toBe(1);
    const [station] = result.metadata.stations;
    const deployment = station.deployments[0] as StationDeployment;
    expect(deployment).toMatchObject({
      start_time: "2024-03-05T07:05:00Z",
      end_time: null,
      _source: { start_time: "2024-03-05 7:05", end_time: "2024-02-30" },
      positions: [{ latitude: 45.5, longitude: -63.5, depth: 12, _source: { latitude: "45 30 N", longitude: "-63.5", depth: "12 m" } }],
    });
    expect(deployment.device_attachments).toEqual([
      { ...blankAttachment("R1"), start_time: "2024-03-06T00:00:00Z", _source: { start_time: "2024-03-06", height: "2 m above" } },
      blankAttachment("R2"),
    ]);
    // Neither ident is a transmitter ID: no device is made.
    expect(result.metadata.devices).toEqual([]);
  });

  it("two idents give two attachments; the same table again reuses them and reports no change", () => {
    const text = stationsTable(HEADER, "North\t45\t-63\t\t\t\tA69-1303-5", "North\t45\t-63\t\t\t\tA69-1303-5", "North\t\t\t\t\t\tR7");
    const first = planStationsTablePaste(emptyMetadataDocument(), text)!;
    expect(attachedSerials(first.metadata.stations[0])).toEqual(["A69-1303-5", "A69-1303-5", "R7"]);
    // A tag-code ident nobody knows names a new device that carries it.
    expect(first.metadata.devices).toEqual([device("A69-1303-5", ["A69-1303-5"])]);

    const again = untouched(first.metadata, (document) => planStationsTablePaste(document, text));
    expect(again).toMatchObject({ rowCount: 1, changed: false });
    expect(canonicalMetadataForm(again!.metadata)).toBe(canonicalMetadataForm(first.metadata));
  });

  it("an ident that is a known transmitter ID names its owner's attachment", () => {
    const document = doc({ devices: [device("R1", ["A69-1303-5", "A69-1303-6"]), device("", ["A69-1303-6"])] });
    const text = stationsTable(HEADER, "North\t\t\t\t\t\tA69-1303-5", "North\t\t\t\t\t\tA69-1303-6");
    const result = planStationsTablePaste(document, text)!;
    // The second ID is also listed by a device without serial: it has no owner and names itself.
    expect(attachedSerials(result.metadata.stations[0])).toEqual(["R1", "A69-1303-6"]);
    expect(serialsOf(result.metadata)).toEqual(["R1", "", "A69-1303-6"]);
  });

  it("an ident that is a serial and another device's transmitter ID makes a device of that serial", () => {
    const document = doc({ devices: [device("X1"), device("R1", ["X1"])] });
    const result = planStationsTablePaste(document, stationsTable(HEADER, "North\t\t\t\t\t\tX1"))!;
    expect(attachedSerials(result.metadata.stations[0])).toEqual(["X1"]);
    expect(result.metadata.devices).toEqual([device("X1"), device("R1", ["X1"]), device("X1", ["X1"])]);
  });

  it("replaces a station of a unique name in place; duplicated names get a new station unless one is the same", () => {
    const existing: StationMetadata = {
      name: "North",
      deployments: [
        { ...blankStationDeployment(), start_time: "2020-01-01T00:00:00Z", device_attachments: [blankAttachment("R1")] },
        { ...blankStationDeployment(), start_time: "2019-01-01T00:00:00Z" },
      ],
    };
    const document = doc({ stations: [blankStation("Twin"), existing, blankStation("Twin")] });
    const text = stationsTable(HEADER, "North\t\t\t\t2024-01-01\t\tR1", "North\t\t\t\t\t\tR1", "Twin\t\t\t\t\t\t", "South\t1\t2");
    const result = planStationsTablePaste(document, text)!;
    expect(names(result.metadata)).toEqual(["Twin", "North", "Twin", "Twin", "South"]);
    const north = result.metadata.stations[1];
    expect(attachedSerials(north)).toEqual(["R1", "R1"]);
    expect(north.deployments[0]).toMatchObject({ start_time: "2024-01-01T00:00:00Z", _source: { start_time: "2024-01-01" } });
    expect(north.deployments[1]).toEqual(existing.deployments[1]);
    expect(result.metadata.stations[3]).toEqual({ name: "Twin", deployments: [blankStationDeployment()] });
    expect(result.rowCount).toBe(3);

    const twinAgain = planStationsTablePaste(result.metadata, stationsTable(HEADER, "Twin"))!;
    expect(names(twinAgain.metadata)).toEqual(names(result.metadata));
    expect(twinAgain.changed).toBe(false);
  });

  it("no station line: nothing", () => {
    expect(planStationsTablePaste(emptyMetadataDocument(), stationsTable(HEADER, "\t1\t2", ""))).toBeNull();
  });

  it("ragged lines read missing fields as empty; CR line breaks and very long cells are read", () => {
    const long = "n".repeat(100_000);
    const text = ["name\tident\tlatitude\tlongitude", `${long}`, "short\tR1", "x\tR2\t1\t2\t3\t4\t5"].join("\r");
    const result = planStationsTablePaste(emptyMetadataDocument(), text)!;
    expect(names(result.metadata)).toEqual([long, "short", "x"]);
    expect(result.metadata.stations[1].deployments[0].positions).toEqual([]);
    expect(result.metadata.stations[2].deployments[0].positions[0]).toMatchObject({ latitude: 1, longitude: 2 });
  });

  it("ten thousand lines apply whole", () => {
    const lines = Array.from({ length: 10_000 }, (_, k) => `S${k % 2_000}\t1\t2\tA69-9001-${k}`);
    const result = planStationsTablePaste(emptyMetadataDocument(), ["name\tlatitude\tlongitude\tident", ...lines].join("\n"))!;
    expect(result).toMatchObject({ rowCount: 2_000, changed: true });
    expect(result.metadata.devices).toHaveLength(10_000);
    expect(result.metadata.stations[0].deployments[0].device_attachments).toHaveLength(5);
  });
});

describe("Devices tables", () => {
  const header = "Serial\tModel\tFullID";

  it("keeps the model on a blank cell, adds a repeated full ID once and never touches notes", () => {
    const document = doc({ devices: [device("R1", ["A69-1"], { model: "VR2W", notes: "keep" })] });
    const text = [header, "R1\t\tA69-1", "R1\t\tA69-2", "R1\t\tA69-2", "T5\tV13\tA69-5", "T5\t\t", "\tV9\tA69-9"].join("\n");
    const result = untouched(document, (d) => planTablePaste(d, text, "devices"))!;
    expect(result).toMatchObject({ kind: "devices", rowCount: 2, changed: true });
    expect(result.metadata.devices).toEqual([
      device("R1", ["A69-1", "A69-2"], { model: "VR2W", notes: "keep" }),
      device("T5", ["A69-5"], { model: "V13" }),
    ]);
    expect(planDevicesTablePaste(result.metadata, text)).toMatchObject({ changed: false });
  });

  it("a serial two devices share starts a new device", () => {
    const document = doc({ devices: [device("R1"), device("R1")] });
    const result = planDevicesTablePaste(document, `${header}\nR1\tVR2W\t`)!;
    expect(result.metadata.devices).toEqual([device("R1"), device("R1"), device("R1", [], { model: "VR2W" })]);
  });

  it.each([
    ["no header", "R1\tVR2W\tA69-1"],
    ["no fullid column", "serial\tmodel\nR1\tVR2W"],
    ["no serial read", `${header}\n\tVR2W\tA69-1`],
  ])("%s: nothing", (_name, text) => {
    expect(planDevicesTablePaste(emptyMetadataDocument(), text)).toBeNull();
  });
});
