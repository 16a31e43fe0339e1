import { describe, expect, it } from "vitest";
import type { FixtureRow, FixtureStation } from "./grid-page-fixture";
import { BLANK_STATION, fixtureColumns, fixtureRails, fixtureStations, fixtureVisualRows } from "./grid-page-fixture";
import type { GridModel, RecordCache } from "./grid-model";
import { buildColumnsModel, buildGridModel, createRecordCache } from "./grid-model";
import type { ColumnSet, SheetRecord, SortState } from "./grid-sheet";
import { buildSheetRecords } from "./grid-sheet";

type Model = GridModel<FixtureStation, FixtureRow>;

interface View {
  stations: FixtureStation[];
  expanded: Record<string, boolean>;
  set: ColumnSet;
  search: string;
  sort: SortState | null;
  /** Stands for the issue list: a new one rebuilds the column list, as the Metadata tab does. */
  issues: number;
}

/** The grid's reading of a view, through caches that live across views (incremental) or not (scratch). */
function build(view: View, caches?: { records: WeakMap<object, SheetRecord<FixtureStation, FixtureRow>>; slots: RecordCache<FixtureStation, FixtureRow> }): Model {
  const rows = [...view.stations, BLANK_STATION];
  const columns = fixtureColumns(() => undefined, view.expanded, rows.length - 1).map((column) => ({ ...column, issues: () => [] }));
  const records = buildSheetRecords({ rows, getVisualRows: fixtureVisualRows, getRecordRails: fixtureRails, isPinnedBottomRow: (row) => row === BLANK_STATION }, caches?.records);
  return buildGridModel(records, buildColumnsModel(columns, view.set, {}), view.search, view.sort, false, caches?.slots ?? createRecordCache());
}

/** Everything the grid reads of a model, in plain values. */
function reading(model: Model) {
  return {
    columns: model.columns.columns.map((column) => column.id),
    displayed: model.displayed.map((record) => record.rowIndex),
    slots: model.records.map((record) => model.slotsOf(record)),
    byRowIndex: [...model.byRowIndex.keys()],
    displayIndex: [...model.displayIndex.entries()],
    plan: model.plan,
  };
}

const withPeriod = (station: FixtureStation): FixtureStation => ({ ...station, periods: [...station.periods, { start: "2024-05-01", end: "", positions: [{ lat: "44.1", depth: "" }], attachments: [{ serial: "A1" }] }] });

const edits: [string, (view: View) => View][] = [
  ["a cell change", (v) => ({ ...v, stations: v.stations.map((s, i) => (i === 1 ? { ...s, name: "Birch Cove" } : s)) })],
  ["an issue change", (v) => ({ ...v, issues: v.issues + 1 })],
  ["a record added", (v) => ({ ...v, stations: [...v.stations, { name: "Dogwood", notes: "", periods: [] }] })],
  ["a sub-row added", (v) => ({ ...v, stations: v.stations.map((s, i) => (i === 2 ? withPeriod(s) : s)) })],
  ["a record deleted", (v) => ({ ...v, stations: v.stations.slice(1) })],
  ["a group collapsed", (v) => ({ ...v, expanded: { ...v.expanded, position: false } })],
  ["all columns shown", (v) => ({ ...v, set: "all" })],
  ["the group expanded", (v) => ({ ...v, expanded: { ...v.expanded, position: true } })],
  ["a search", (v) => ({ ...v, search: "cedar" })],
  ["a cell change under a search", (v) => ({ ...v, stations: v.stations.map((s, i) => (i === 1 ? withPeriod(s) : s)) })],
  ["the search cleared", (v) => ({ ...v, search: "" })],
  ["a sort", (v) => ({ ...v, sort: { columnId: "name", direction: "desc" } })],
  ["a cell change under a sort", (v) => ({ ...v, stations: v.stations.map((s, i) => (i === 0 ? { ...s, name: "Zelkova" } : s)) })],
  ["an issue change under a sort", (v) => ({ ...v, issues: v.issues + 1 })],
];

describe("the grid model built across edits", () => {
  it("equals the model built from scratch after every edit", () => {
    const caches = { records: new WeakMap<object, SheetRecord<FixtureStation, FixtureRow>>(), slots: createRecordCache<FixtureStation, FixtureRow>() };
    let view: View = { stations: fixtureStations(), expanded: {}, set: "core", search: "", sort: null, issues: 0 };
    build(view, caches);
    for (const [name, edit] of edits) {
      view = edit(view);
      expect(reading(build(view, caches)), name).toEqual(reading(build(view)));
    }
  });

  it("keeps the slots of unchanged records when an edit rebuilds the column list", () => {
    const caches = { records: new WeakMap<object, SheetRecord<FixtureStation, FixtureRow>>(), slots: createRecordCache<FixtureStation, FixtureRow>() };
    const view: View = { stations: fixtureStations(), expanded: {}, set: "core", search: "", sort: null, issues: 0 };
    const before = build(view, caches);
    const after = build({ ...view, stations: view.stations.map((s, i) => (i === 1 ? { ...s, name: "Birch Cove" } : s)), issues: 1 }, caches);
    expect(after.columns.columns).not.toBe(before.columns.columns);
    expect(after.records[0]).toBe(before.records[0]);
    expect(after.slotsOf(after.records[0])).toBe(before.slotsOf(before.records[0]));
    expect(after.slotsOf(after.records[1])).not.toBe(before.slotsOf(before.records[1]));
  });
});
