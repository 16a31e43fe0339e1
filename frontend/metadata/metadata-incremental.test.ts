// Edits share what they do not change, and what is derived from the draft is kept per record object.
// These tests hold both to the plain forms: an edit never changes the draft it starts from, and the
// kept validation, visual rows and summaries always equal a computation from scratch.
import { describe, expect, it } from "vitest";
import type { CellContext, MetadataColumn } from "./grid-types";
import { createDeviceFocusColumns, createHostColumns } from "./metadata-columns";
import type { EditDraft } from "./metadata-columns";
import { blankAttachment } from "./metadata-document";
import type { ExpandedMetadataFile, StationDeployment } from "./metadata-document";
import { copyForEdit, listScope, rowScope } from "./metadata-edit-scope";
import type { DraftEditScopeInput } from "./metadata-edit-scope";
import { createHostSubRecord, createTransmitterIdEntry, deviceDeleteTarget, hostDeleteTarget, planTopLevelRowsDelete } from "./metadata-edits";
import {
  boundSheetRows,
  buildDeviceVisualRows,
  buildHostVisualRows,
  buildSheetRows,
  defaultMetadataViewState,
  hostsOf,
  layOutHostVisualRows,
} from "./metadata-model";
import type { DeviceVisualRow, HostGroupToggles, HostSheet, HostVisualRow, MetadataSheet, MetadataSheetRow } from "./metadata-model";
import type { MetadataSourceIssue } from "./metadata-schemas";
import { buildDeviceTransmitterSummaryLookup, buildDeviceSerialSuggestions } from "./metadata-summaries";
import { deepFreeze } from "./metadata-test-fixtures";
import { validateMetadataDraft, validateMetadataDraftAfresh } from "./metadata-validation";

const ALL: HostGroupToggles = { deployments: true, position: true, attachment: true };
const TIME = defaultMetadataViewState().timeDisplay;

const deployment = (start: string | null, end: string | null, serials: string[], positions = 1): StationDeployment => ({
  start_time: start,
  end_time: end,
  positions: Array.from({ length: positions }, (_, i) => ({ start_time: null, end_time: null, latitude: 45 + i, longitude: -63, depth: null })),
  device_attachments: serials.map((device_serial) => ({ ...blankAttachment(), device_serial })),
});

/** Duplicates, overlaps, unread times, unknown serials, anonymous devices: every cross-record check fires. */
function fixture(): ExpandedMetadataFile {
  return {
    schema_version: 1,
    updated_at: null,
    stations: [
      { name: "North", deployments: [deployment("2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z", ["S1", "S2"]), deployment("2023-01-01", "2023-06-01", ["S3"], 2)] },
      { name: "North", deployments: [deployment("2024-02-01T00:00:00Z", null, ["S1", "GHOST"])] },
      { name: "", deployments: [deployment("2024-13-01T00:00:00Z", "2024-01-01T00:00:00Z", ["S2", ""], 0)] },
      { name: "South", deployments: [] },
    ],
    animals: [{ name: "Fish", deployments: [{ start_time: "2024-02-15T00:00:00Z", end_time: null, device_attachments: [{ ...blankAttachment(), device_serial: "S1" }] }] }],
    devices: [
      { serial_number: "S1", model: "V9", notes: null, transmitter_ids: [{ transmitter_id: "A69-1303-7" }, { transmitter_id: "A69-1303-12" }] },
      { serial_number: "S2", model: null, notes: null, transmitter_ids: [{ transmitter_id: "A69-1303-7" }] },
      { serial_number: "S2", model: null, notes: null, transmitter_ids: [] },
      { serial_number: "S3", model: null, notes: "n", transmitter_ids: [] },
      { serial_number: "", model: null, notes: null, transmitter_ids: [{ transmitter_id: "A69-9001-5" }] },
      { serial_number: " ", model: null, notes: null, transmitter_ids: [] },
    ],
  };
}

const SOURCE_ISSUES: MetadataSourceIssue[] = [
  {
    code: "source_parse_failed",
    issue_scope: "persisted_metadata",
    severity: "warning",
    field_path: "/stations/0/deployments/0/positions/0/latitude",
    source_path: "/stations/0/deployments/0/positions/0/_source/latitude",
    source_value: "x",
    derived_canonical_value: null,
    message: "Unreadable latitude.",
  },
];

type Context<V> = CellContext<MetadataSheetRow, V>;

function contextsOf(document: ExpandedMetadataFile, sheet: MetadataSheet): Context<HostVisualRow | DeviceVisualRow>[] {
  return buildSheetRows(document, sheet).flatMap((row) => {
    const visualRows: (HostVisualRow | DeviceVisualRow)[] =
      sheet === "devices"
        ? buildDeviceVisualRows(row.isDraft ? null : document.devices[row.index], { transmitter: true })
        : buildHostVisualRows(row.isDraft ? null : hostsOf(document, sheet)[row.index], { ...ALL, position: sheet === "stations" });
    return visualRows.map((visualRow, subRowIndex) => ({ row, rowIndex: row.index, visualRow, visualRows, subRowIndex }));
  });
}

/** The tab's edit: the change runs on a scoped copy of the frozen draft, which must stay as it was. */
function editOn(draft: ExpandedMetadataFile, change: (document: ExpandedMetadataFile) => void, scope?: DraftEditScopeInput): ExpandedMetadataFile {
  const before = JSON.stringify(draft);
  const copy = copyForEdit(deepFreeze(draft), scope);
  change(copy);
  expect(JSON.stringify(draft)).toBe(before);
  return copy;
}

function columnsOf(document: ExpandedMetadataFile, sheet: MetadataSheet, editDraft: EditDraft): MetadataColumn<MetadataSheetRow, unknown>[] {
  const issues = validateMetadataDraft(document, []);
  if (sheet === "devices") {
    return createDeviceFocusColumns({ document, toggles: { transmitter: true }, issues, evidenceByTransmitterId: null, previewStatus: "unavailable", editDraft }) as MetadataColumn<MetadataSheetRow, unknown>[];
  }
  return createHostColumns({
    document,
    kind: sheet === "stations" ? "station" : "animal",
    toggles: ALL,
    issues,
    serialSuggestions: () => buildDeviceSerialSuggestions(document),
    editDraft,
    goToDevice: () => {},
    timeDisplay: TIME,
  }) as MetadataColumn<MetadataSheetRow, unknown>[];
}

/** Types a text into a cell through its column, as the grid does; answers the new draft. */
function typeInto(draft: ExpandedMetadataFile, sheet: MetadataSheet, columnId: string, pick: (contexts: Context<unknown>[]) => Context<unknown> | undefined, text: string) {
  let next = draft;
  const editDraft: EditDraft = (change, scope) => {
    next = editOn(next, change, scope);
  };
  const column = columnsOf(draft, sheet, editDraft).find((c) => c.id === columnId);
  const context = pick(contextsOf(draft, sheet).filter((c) => column && (column.isPresent?.(c as Context<unknown>) ?? true)) as Context<unknown>[]);
  if (column && context) column.update(context, text);
  return next;
}

/** The same edit on a whole copy, for comparison. */
function wholeCopyEdit(draft: ExpandedMetadataFile, change: (document: ExpandedMetadataFile) => void) {
  const copy = structuredClone(draft);
  change(copy);
  return copy;
}

describe("edits on a frozen draft", () => {
  const host = (document: ExpandedMetadataFile, sheet: HostSheet, index: number, sub = 0) => contextsOf(document, sheet).filter((c) => c.row.index === index)[sub] as Context<HostVisualRow>;
  const deviceAt = (document: ExpandedMetadataFile, index: number, sub = 0) => contextsOf(document, "devices").filter((c) => c.row.index === index)[sub] as Context<DeviceVisualRow>;
  const cellEdits: [string, MetadataSheet, string, (c: Context<unknown>[]) => Context<unknown> | undefined, string][] = [
    ["station name", "stations", "host:name", (c) => c[0], "East"],
    ["a new station on the entry row", "stations", "deployment:start_time", (c) => c[c.length - 1], "2024-05-01T00:00:00Z"],
    ["deployment end cleared", "stations", "deployment:end_time", (c) => c[0], ""],
    ["position latitude", "stations", "position:latitude", (c) => c[1], "44.5"],
    ["first position of an empty list", "stations", "position:depth", (c) => c.find((x) => x.row.index === 2), "3"],
    ["attachment serial", "stations", "attachment:device_serial", (c) => c[0], "S3"],
    ["attachment start", "stations", "attachment:start_time", (c) => c[2], "2024-01-05T00:00:00Z"],
    ["attachment height", "stations", "attachment:height", (c) => c[0], "1.5"],
    ["animal attachment end", "animals", "attachment:end_time", (c) => c[0], "2024-04-01T00:00:00Z"],
    ["a new animal", "animals", "host:name", (c) => c[c.length - 1], "Eel"],
    ["device rename followed by attachments", "devices", "device:serial", (c) => c.find((x) => x.row.index === 3), "S9"],
    ["rename of a shared serial", "devices", "device:serial", (c) => c.find((x) => x.row.index === 1), "S8"],
    ["device model", "devices", "device:model", (c) => c[0], "V13"],
    ["transmitter id", "devices", "transmitter:transmitter_id", (c) => c[1], "A69-1303-99"],
    ["a new device on the entry row", "devices", "device:notes", (c) => c[c.length - 1], "spare"],
  ];

  it.each(cellEdits)("%s changes only a copy and equals the edit on a whole copy", (_name, sheet, columnId, pick, text) => {
    const draft = fixture();
    const next = typeInto(draft, sheet, columnId, pick, text);
    const expected = typeInto(structuredClone(fixture()), sheet, columnId, pick, text);
    expect(next).not.toBe(draft);
    expect(next).toEqual(expected);
    expect(JSON.stringify(next)).not.toBe(JSON.stringify(draft));
  });

  it("shares every record the edit did not change", () => {
    const draft = fixture();
    const next = typeInto(draft, "stations", "host:name", (c) => c.find((x) => x.row.index === 1), "West");
    expect(next.stations[1]).not.toBe(draft.stations[1]);
    for (const index of [0, 2, 3]) expect(next.stations[index]).toBe(draft.stations[index]);
    expect(next.animals).toBe(draft.animals);
    expect(next.devices).toBe(draft.devices);
    const renamed = typeInto(draft, "devices", "device:serial", (c) => c.find((x) => x.row.index === 3), "S9");
    expect(renamed.stations[0].deployments[1].device_attachments[0].device_serial).toBe("S9");
    expect(renamed.stations[1]).toBe(draft.stations[1]);
    expect(renamed.devices[0]).toBe(draft.devices[0]);
  });

  it("entered-text actions, sub-record creation and every deletion change only a copy", () => {
    const cases: [string, (document: ExpandedMetadataFile) => void, (document: ExpandedMetadataFile) => DraftEditScopeInput][] = [
      ["add deployment", (d) => createHostSubRecord(d, host(d, "stations", 0), "deployment"), (d) => rowScope(host(d, "stations", 0).row)],
      ["add position", (d) => createHostSubRecord(d, host(d, "stations", 0), "position"), (d) => rowScope(host(d, "stations", 0).row)],
      ["add attachment", (d) => createHostSubRecord(d, host(d, "animals", 0), "attachment"), (d) => rowScope(host(d, "animals", 0).row)],
      ["add transmitter id", (d) => createTransmitterIdEntry(d, deviceAt(d, 0)), (d) => rowScope(deviceAt(d, 0).row)],
      ...(["host", "deployment", "position", "attachment"] as const).map(
        (group): [string, (document: ExpandedMetadataFile) => void, (document: ExpandedMetadataFile) => DraftEditScopeInput] => [
          `delete ${group}`,
          (d) => hostDeleteTarget(d, { ...host(d, "stations", 0, 1), requestedGroupId: group, confirmed: true }),
          (d) => rowScope(host(d, "stations", 0).row),
        ],
      ),
      ["delete device", (d) => deviceDeleteTarget(d, { ...deviceAt(d, 1), requestedGroupId: "device", confirmed: true }), (d) => rowScope(deviceAt(d, 1).row)],
      ["delete transmitter id", (d) => deviceDeleteTarget(d, { ...deviceAt(d, 0, 1), requestedGroupId: "transmitter", confirmed: true }), (d) => rowScope(deviceAt(d, 0).row)],
      [
        "delete rows",
        (d) => planTopLevelRowsDelete(d, "stations", { rows: [{ row: buildSheetRows(d, "stations")[0] }, { row: buildSheetRows(d, "stations")[2] }], activeCell: null, confirmed: true }),
        () => listScope("stations"),
      ],
      ["go to a new device", (d) => d.devices.push({ serial_number: "S7", model: null, notes: null, transmitter_ids: [] }), () => listScope("devices")],
    ];
    for (const [name, change, scope] of cases) {
      const draft = fixture();
      const next = editOn(draft, change, scope(draft));
      expect(next, name).toEqual(wholeCopyEdit(fixture(), change));
    }
    // The cell menu's entered-text actions go through the columns' own edit.
    const draft = fixture();
    draft.stations[0].deployments[0]._source = { start_time: "Jan 1 2024" };
    let next = draft;
    const column = columnsOf(draft, "stations", (change, scope) => {
      next = editOn(next, change, scope);
    }).find((c) => c.id === "deployment:start_time")!;
    const context = contextsOf(draft, "stations")[0] as Context<unknown>;
    for (const action of column.contextActions?.(context) ?? []) action.onSelect(context);
    expect(next).not.toBe(draft);
  });
});

/** A small seeded generator, so a failure can be replayed. */
function random(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe("kept derivations equal a computation from scratch", () => {
  const TEXTS = ["", "North", "S1", "S2", "S3", "GHOST", "2024-01-15T00:00:00Z", "2024-02-20T00:00:00Z", "2023-12-01", "2024-02-30T00:00:00Z", "Mar 5, 2024 7:05", "12.5", "x", "A69-1303-7", " "];
  const HOST_COLUMNS = ["host:name", "deployment:start_time", "deployment:end_time", "position:start_time", "position:latitude", "attachment:device_serial", "attachment:start_time", "attachment:end_time", "attachment:height"];
  const DEVICE_COLUMNS = ["device:serial", "device:model", "transmitter:transmitter_id"];
  const TOGGLES: HostGroupToggles[] = [ALL, { deployments: true, position: false, attachment: true }, { deployments: true, position: true, attachment: false }, { deployments: false, position: true, attachment: true }];

  function randomEdit(draft: ExpandedMetadataFile, next: () => number): ExpandedMetadataFile {
    const pick = <T>(list: readonly T[]): T => list[Math.floor(next() * list.length)];
    const sheet = pick(["stations", "stations", "animals", "devices"] as const);
    const roll = next();
    const contexts = contextsOf(draft, sheet);
    const context = pick(contexts);
    if (roll < 0.12 && sheet !== "devices" && !context.row.isDraft) {
      const group = pick(["deployment", "position", "attachment"]);
      return editOn(draft, (d) => createHostSubRecord(d, context as Context<HostVisualRow>, group), rowScope(context.row));
    }
    if (roll < 0.22 && !context.row.isDraft) {
      const group = pick(sheet === "devices" ? ["device", "transmitter"] : ["host", "deployment", "position", "attachment"]);
      const request = { ...context, requestedGroupId: group, confirmed: true };
      return editOn(
        draft,
        (d) => (sheet === "devices" ? deviceDeleteTarget(d, request as never) : hostDeleteTarget(d, request as never)),
        rowScope(context.row),
      );
    }
    if (roll < 0.25) {
      const rows = buildSheetRows(draft, sheet).filter(() => next() < 0.3).map((row) => ({ row }));
      return editOn(draft, (d) => planTopLevelRowsDelete(d, sheet, { rows, activeCell: null, confirmed: true }), listScope(sheet));
    }
    const columnId = pick(sheet === "devices" ? DEVICE_COLUMNS : HOST_COLUMNS);
    return typeInto(draft, sheet, columnId, () => contexts.find((c) => c === context) as Context<unknown>, pick(TEXTS));
  }

  it.each([1, 2, 3, 4])("through 150 random edits (seed %i)", (seed) => {
    const next = random(seed);
    let draft = fixture();
    for (let step = 0; step < 150; step += 1) {
      draft = randomEdit(draft, next);
      const sources = step % 3 === 0 ? SOURCE_ISSUES : [];
      expect(validateMetadataDraft(draft, sources), `step ${step}`).toEqual(validateMetadataDraftAfresh(structuredClone(draft), sources));
      for (const toggles of TOGGLES) {
        for (const sheet of ["stations", "animals"] as const) {
          hostsOf(draft, sheet).forEach((h) => expect(buildHostVisualRows(h, toggles)).toEqual(layOutHostVisualRows(structuredClone(h), toggles)));
        }
      }
      const fresh = buildDeviceTransmitterSummaryLookup({ ...draft, devices: structuredClone(draft.devices) });
      expect(buildDeviceTransmitterSummaryLookup(draft)).toEqual(fresh);
    }
  });
});
describe("rows bound to their records", () => {
  it("keep their objects for unchanged records and let columns built on an older draft read the newer one", () => {
    const draft = fixture();
    const rows = boundSheetRows(draft, "stations");
    const renamed = typeInto(draft, "stations", "host:name", (c) => c.find((x) => x.row.index === 2), "Middle");
    const next = boundSheetRows(renamed, "stations");
    expect(next.map((row, i) => row === rows[i])).toEqual([true, true, false, true, false]);
    expect(next.map(({ sheet, index, isDraft }) => ({ sheet, index, isDraft }))).toEqual(buildSheetRows(renamed, "stations"));
    const removed = editOn(renamed, (d) => hostDeleteTarget(d, { ...(contextsOf(d, "stations")[0] as Context<HostVisualRow>), requestedGroupId: "host", confirmed: true }), listScope("stations"));
    expect(boundSheetRows(removed, "stations").some((row) => next.includes(row))).toBe(false);
    const name = columnsOf(draft, "stations", () => {}).find((c) => c.id === "host:name")!;
    const visualRows = buildHostVisualRows(renamed.stations[2], ALL);
    expect(name.value({ row: next[2], rowIndex: 2, visualRow: visualRows[0], visualRows, subRowIndex: 0 })).toBe("Middle");
  });
});
