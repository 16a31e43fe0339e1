// A small stations-like sheet for the grid's tests: stations with deployment periods, each period with
// positions and attachments on its own visual rows, and a blank entry row at the bottom.
import type { CellContext, MetadataColumn, MetadataHeaderGroup, RecordRail } from "./grid-types";
import type { ExpandedMetadataFile } from "./metadata-document";
import { blankAttachment, blankPosition, emptyMetadataDocument } from "./metadata-document";
import { interpretEnteredTime } from "./metadata-text-forms";

export interface FixturePeriod {
  start: string;
  /** The start as typed, carried by fill down instead of the shown value. */
  startEntered?: string;
  end: string;
  positions: { lat: string; depth: string }[];
  attachments: { serial: string }[];
}

export interface FixtureStation {
  name: string;
  notes: string;
  periods: FixturePeriod[];
}

export interface FixtureRow {
  key: string;
  period: number | null;
  periodRow: number;
  periodRows: number;
  position: number | null;
  attachment: number | null;
}

export type Update = (change: (stations: FixtureStation[]) => FixtureStation[]) => void;

export const BLANK_STATION: FixtureStation = { name: "", notes: "", periods: [] };

export function fixtureVisualRows(station: FixtureStation): FixtureRow[] {
  if (station.periods.length === 0) return [{ key: "station", period: null, periodRow: 0, periodRows: 1, position: null, attachment: null }];
  const rows: FixtureRow[] = [];
  station.periods.forEach((period, index) => {
    const count = Math.max(1, period.positions.length, period.attachments.length);
    for (let row = 0; row < count; row += 1) {
      rows.push({
        key: `p${index}:${row}`,
        period: index,
        periodRow: row,
        periodRows: count,
        position: row < period.positions.length ? row : null,
        attachment: row < period.attachments.length ? row : null,
      });
    }
  });
  return rows;
}

export function fixtureRails(_station: FixtureStation, _index: number, rows: readonly FixtureRow[]): RecordRail[] {
  const rails: RecordRail[] = [{ startSubRowIndex: 0, depth: 0, groupId: "station" }];
  rows.forEach((row, sub) => {
    if (row.period !== null && row.periodRow === 0) rails.push({ startSubRowIndex: sub, depth: 1, groupId: "deployment", scopeGroupIds: ["deployment", "position", "attachment"] });
  });
  return rails;
}

function setPeriod(stations: FixtureStation[], rowIndex: number, period: number, change: (period: FixturePeriod) => FixturePeriod): FixtureStation[] {
  return stations.map((station, index) =>
    index !== rowIndex ? station : { ...station, periods: station.periods.map((entry, at) => (at === period ? change(entry) : entry)) },
  );
}

export const DEVICE_SUGGESTIONS = [
  { value: "VR2W-1001", label: "VR2W-1001", detail: "Receiver" },
  { value: "VR2W-10012", label: "VR2W-10012", detail: "Receiver" },
  { value: "V13-2002", label: "V13-2002", detail: "Tag", aliases: ["A69-9001-2002"] },
];

type FixtureContext = CellContext<FixtureStation, FixtureRow>;
// Module functions, so a rebuilt column list keeps the grid's slots of unchanged records.
const stationSpan = ({ subRowIndex, visualRows }: FixtureContext) => (subRowIndex === 0 ? visualRows.length : 0);
const periodSpan = ({ visualRow }: FixtureContext) => (visualRow.periodRow === 0 ? visualRow.periodRows : 0);
const periodPresent = ({ visualRow }: FixtureContext) => visualRow.period !== null;
const positionPresent = ({ visualRow }: FixtureContext) => visualRow.position !== null;
const attachmentPresent = ({ visualRow }: FixtureContext) => visualRow.attachment !== null;

export function fixtureColumns(apply: Update, expanded: Readonly<Record<string, boolean>>, entryRowIndex: number): MetadataColumn<FixtureStation, FixtureRow>[] {
  const station: MetadataHeaderGroup = { id: "station", label: "Station", visible: true, createLabel: "Station" };
  const deployment: MetadataHeaderGroup = { id: "deployment", label: "Deployment", collapsible: true, expanded: expanded.deployment !== false, createLabel: "Deployment Period" };
  const position: MetadataHeaderGroup = { id: "position", label: "Position", collapsible: true, expanded: expanded.position !== false };
  const attachment: MetadataHeaderGroup = { id: "attachment", label: "Attachment", collapsible: true, expanded: expanded.attachment !== false };
  const setName = (rowIndex: number, text: string) =>
    apply((stations) => {
      if (rowIndex === entryRowIndex) return text.trim() === "" ? stations : [...stations, { ...BLANK_STATION, name: text }];
      return stations.map((entry, index) => (index === rowIndex ? { ...entry, name: text } : entry));
    });
  return [
    {
      id: "name", label: "Name", groupId: "station", headerGroups: [station], size: 160, pinned: "left", sortable: true,
      rowSpan: stationSpan,
      value: ({ row }) => row.name,
      update: ({ rowIndex }, text) => setName(rowIndex, text),
      recordKey: ({ row, rowIndex }) => (row.name === "" ? `entry:${rowIndex}` : `station:${row.name}`),
      placeholder: "Station name",
    },
    {
      id: "notes", label: "Notes", groupId: "station", headerGroups: [station], size: 200, includeInCore: false,
      rowSpan: stationSpan,
      value: ({ row }) => row.notes,
      update: ({ rowIndex }, text) => apply((stations) => stations.map((entry, index) => (index === rowIndex ? { ...entry, notes: text } : entry))),
    },
    ...(["start", "end"] as const).map((field): MetadataColumn<FixtureStation, FixtureRow> => ({
      id: field, label: field === "start" ? "Start" : "End", groupId: "deployment", headerGroups: [deployment], size: 170, sortable: field === "start",
      isPresent: periodPresent,
      rowSpan: periodSpan,
      // The start keeps the text as entered beside its interpreted time, as the sheets' times do.
      value: ({ row, visualRow }) => {
        const period = row.periods[visualRow.period ?? 0];
        return (field === "start" ? (period?.startEntered ?? period?.start) : period?.end) ?? "";
      },
      displayValue: ({ row, visualRow }) => {
        const period = row.periods[visualRow.period ?? 0];
        return (field === "start" ? period?.start || period?.startEntered : period?.end) ?? "";
      },
      sourceTransferValue: field === "start" ? ({ row, visualRow }) => row.periods[visualRow.period ?? 0]?.startEntered : undefined,
      update: ({ rowIndex, visualRow }, text) =>
        apply((stations) =>
          setPeriod(stations, rowIndex, visualRow.period ?? 0, (period) =>
            field === "start" ? { ...period, start: interpretEnteredTime(text) ?? "", startEntered: text.trim() || undefined } : { ...period, end: text },
          ),
        ),
      recordKey: ({ row, visualRow }) => `station:${row.name}:period:${visualRow.period}`,
    })),
    {
      id: "latitude", label: "Latitude", groupId: "position", headerGroups: [deployment, position], size: 120,
      isPresent: positionPresent,
      value: ({ row, visualRow }) => row.periods[visualRow.period ?? 0]?.positions[visualRow.position ?? 0]?.lat ?? "",
      update: ({ rowIndex, visualRow }, text) =>
        apply((stations) => setPeriod(stations, rowIndex, visualRow.period ?? 0, (period) => ({ ...period, positions: period.positions.map((entry, at) => (at === visualRow.position ? { ...entry, lat: text } : entry)) }))),
      issues: ({ row, visualRow }) => {
        const lat = row.periods[visualRow.period ?? 0]?.positions[visualRow.position ?? 0]?.lat ?? "";
        return lat !== "" && !Number.isFinite(Number(lat)) ? [{ severity: "error", message: "Latitude must be a number." }] : [];
      },
    },
    {
      id: "depth", label: "Depth", groupId: "position", headerGroups: [deployment, position], size: 100, readOnly: true, includeInCore: false,
      isPresent: positionPresent,
      value: ({ row, visualRow }) => row.periods[visualRow.period ?? 0]?.positions[visualRow.position ?? 0]?.depth ?? "",
      update: () => undefined,
    },
    {
      id: "serial", label: "Device", groupId: "attachment", headerGroups: [deployment, attachment], size: 150,
      isPresent: attachmentPresent,
      value: ({ row, visualRow }) => row.periods[visualRow.period ?? 0]?.attachments[visualRow.attachment ?? 0]?.serial ?? "",
      update: ({ rowIndex, visualRow }, text) =>
        apply((stations) =>
          setPeriod(stations, rowIndex, visualRow.period ?? 0, (period) => ({ ...period, attachments: period.attachments.map((entry, at) => (at === visualRow.attachment ? { serial: text } : entry)) })),
        ),
      suggestions: () => DEVICE_SUGGESTIONS,
      suggestionMode: "canonical",
      suggestionSearchLabel: "Search devices…",
    },
  ];
}

/** Three stations: one with two periods, one plain, one whose second period has more positions than devices. */
export function fixtureStations(): FixtureStation[] {
  return [
    {
      name: "Alder Bay", notes: "north shore",
      periods: [
        { start: "2024-03-05T00:00:00Z", end: "2024-06-01T00:00:00Z", positions: [{ lat: "45.5", depth: "12" }], attachments: [{ serial: "VR2W-1001" }, { serial: "V13-2002" }] },
        { start: "2024-06-02T00:00:00Z", end: "", positions: [{ lat: "45.6", depth: "10" }, { lat: "45.7", depth: "11" }], attachments: [{ serial: "VR2W-10012" }] },
      ],
    },
    { name: "Birch Point", notes: "", periods: [{ start: "2024-04-01T00:00:00Z", end: "", positions: [{ lat: "44.1", depth: "8" }], attachments: [{ serial: "" }] }] },
    {
      name: "Cedar Reef", notes: "",
      periods: [{ start: "", end: "", positions: [{ lat: "43", depth: "5" }, { lat: "", depth: "" }, { lat: "x", depth: "" }], attachments: [{ serial: "VR2W-1001" }] }],
    },
  ];
}

/** Many stations of 1 to 6 visual rows, for the benchmark. */
export function generatedStations(count: number): FixtureStation[] {
  return Array.from({ length: count }, (_, index) => {
    const rows = 1 + (index % 6);
    return {
      name: `Station ${String(index + 1).padStart(5, "0")}`,
      notes: index % 7 === 0 ? "checked" : "",
      periods: [
        {
          start: `2024-${String(1 + (index % 12)).padStart(2, "0")}-01T00:00:00Z`, end: "",
          positions: Array.from({ length: rows }, (_, at) => ({ lat: (40 + ((index + at) % 10) / 10).toFixed(1), depth: String(at + 1) })),
          attachments: Array.from({ length: Math.max(1, rows - 1) }, (_, at) => ({ serial: `VR2W-${100000 + index * 6 + at}` })),
        },
      ],
    };
  });
}

/** The fixture sheet as a metadata document, so that the table paste plans can work on it. */
export function fixtureDocument(stations: readonly FixtureStation[]): ExpandedMetadataFile {
  const document = emptyMetadataDocument();
  document.stations = stations.map((station) => ({
    name: station.name,
    deployments: station.periods.map((period) => ({
      start_time: period.start || null,
      end_time: period.end || null,
      ...(period.startEntered ? { _source: { start_time: period.startEntered } } : {}),
      positions: period.positions.map((position) => ({ ...blankPosition(), latitude: position.lat === "" ? null : Number(position.lat), depth: position.depth === "" ? null : Number(position.depth) })),
      device_attachments: period.attachments.map((attachment) => blankAttachment(attachment.serial)),
    })),
  }));
  return document;
}

const numberText = (value: number | null) => (value === null || !Number.isFinite(value) ? "" : String(value));

/** Back from the document; notes (which the document does not hold) stay with their station names. */
export function fixtureFromDocument(document: ExpandedMetadataFile, previous: readonly FixtureStation[]): FixtureStation[] {
  const notes = new Map(previous.map((station) => [station.name, station.notes]));
  return document.stations.map((station) => ({
    name: station.name,
    notes: notes.get(station.name) ?? "",
    periods: station.deployments.map((deployment) => ({
      start: deployment.start_time ?? "",
      startEntered: deployment._source?.start_time ?? undefined,
      end: deployment.end_time ?? "",
      positions: deployment.positions.map((position) => ({ lat: numberText(position.latitude), depth: numberText(position.depth) })),
      attachments: deployment.device_attachments.map((attachment) => ({ serial: attachment.device_serial })),
    })),
  }));
}
