import { describe, expect, it } from "vitest";
import type { FixtureStation } from "./grid-page-fixture";
import { BLANK_STATION, fixtureColumns, fixtureRails, fixtureStations, fixtureVisualRows } from "./grid-page-fixture";
import { blockPastePlan, clearSelectionPlan, fillDownPlan, parsePastedText, rangeCopyText } from "./grid-edit-plans";
import { autoSizeWidth, columnBoundaries, recordGeometry, resizedWidths } from "./grid-layout";
import type { GridModel } from "./grid-model";
import { buildColumnsModel, buildGridModel, probeCell } from "./grid-model";
import type { CellSelection } from "./grid-navigation";
import { cellDistance, groupStep, nearestCell, nextEditableCell, pageStep, selectAllSelection, verticalStep, horizontalStep } from "./grid-navigation";
import type { SortState } from "./grid-sheet";
import { buildSheetRecords, searchCountText } from "./grid-sheet";
import type { CellAddress, MetadataColumn } from "./grid-types";
import type { FixtureRow } from "./grid-page-fixture";

// Core columns of the fixture: 0 name, 1 start, 2 end, 3 latitude, 4 device.
// Visual rows: Alder Bay 0:0..0:3 (period 0 on 0-1, period 1 on 2-3), Birch Point 1:0, Cedar Reef 2:0..2:2, entry row 3:0.
function sheet(stations: FixtureStation[] = fixtureStations(), options: { search?: string; sort?: SortState | null; set?: "core" | "all" } = {}) {
  const rows = [...stations, BLANK_STATION];
  const columns = fixtureColumns(() => undefined, {}, rows.length - 1);
  const records = buildSheetRecords({ rows, getVisualRows: fixtureVisualRows, getRecordRails: fixtureRails, isPinnedBottomRow: (row) => row === BLANK_STATION });
  return buildGridModel(records, buildColumnsModel(columns, options.set ?? "core", {}), options.search ?? "", options.sort ?? null, false);
}

const at = (rowIndex: number, subRowIndex: number, columnIndex: number): CellAddress => ({ rowIndex, subRowIndex, columnIndex });
const range = (anchor: CellAddress, focus: CellAddress): CellSelection => ({ anchor, focus, active: anchor });
const probe = (model: GridModel<FixtureStation, FixtureRow>) => (address: CellAddress) => probeCell(model, address);

describe("navigation on the address plan", () => {
  const model = sheet();
  const plan = model.plan;
  it.each([
    ["ArrowDown skips visual rows without a latitude", verticalStep(plan, at(0, 0, 3), 1), at(0, 2, 3)],
    ["ArrowDown from the last latitude of a record enters the next one", verticalStep(plan, at(0, 3, 3), 1), at(1, 0, 3)],
    ["ArrowUp over a span start lands on the spanning cell's row", verticalStep(plan, at(1, 0, 1), -1), at(0, 2, 1)],
    ["Enter skips cells that are not editable", verticalStep(plan, at(2, 0, 3), 1, true), at(2, 1, 3)],
    ["ArrowLeft finds nothing left of a row's only cell", horizontalStep(plan, at(0, 1, 4), -1), null],
    ["ArrowRight passes spans and absent cells", horizontalStep(plan, at(0, 3, 3), 1), null],
    ["ArrowRight from the name on row 0", horizontalStep(plan, at(0, 0, 0), 1), at(0, 0, 1)],
    ["Ctrl+ArrowRight at the last group does nothing", groupStep(plan, at(0, 0, 4), 1), null],
    ["Ctrl+ArrowRight into a group without a cell on the row takes its nearest cell", groupStep(plan, at(0, 1, 1), 1), at(0, 0, 3)],
    ["PageDown near the end lands on the last row with a cell in the column", pageStep(plan, at(2, 0, 4), 1, 10), at(2, 0, 4)],
    ["PageDown in the name column reaches the entry row", pageStep(plan, at(0, 0, 0), 1, 30), at(3, 0, 0)],
  ])("%s", (_name, actual, expected) => {
    expect(actual).toEqual(expected);
  });

  it("a page step takes the nearest row with a cell in the column, ties going beyond the start in the direction of travel", () => {
    // The whole sheet searched, nearest first: what the step from the target outwards must agree with.
    const reference = (current: CellAddress, direction: 1 | -1, size: number) => {
      const start = plan.rows.findIndex((row) => row.rowIndex === current.rowIndex && row.subRowIndex === current.subRowIndex);
      const target = Math.min(plan.rows.length - 1, Math.max(0, start + direction * size));
      const candidates = plan.rows.flatMap((_row, position) => (plan.focusableByRow[position].includes(current.columnIndex) ? [position] : []));
      const score = (position: number) => Math.abs(position - target) * 4 + (direction * (position - start) > 0 ? 0 : 2) + (direction * position > direction * target ? 0 : 1);
      const best = candidates.sort((a, b) => score(a) - score(b))[0];
      return { rowIndex: plan.rows[best].rowIndex, subRowIndex: plan.rows[best].subRowIndex, columnIndex: current.columnIndex };
    };
    for (const cell of plan.focusable) {
      for (const direction of [1, -1] as const) {
        for (const size of [1, 2, 3, 5, 40]) expect([cell, direction, size, pageStep(plan, cell, direction, size)]).toEqual([cell, direction, size, reference(cell, direction, size)]);
      }
    }
  });

  it("Tab walks editable cells and leaves for the toolbar after the last one", () => {
    expect(nextEditableCell(plan, at(0, 0, 4), 1)).toEqual(at(0, 1, 4));
    expect(nextEditableCell(plan, at(3, 0, 0), 1)).toBe("toolbar");
    expect(nextEditableCell(plan, at(0, 0, 0), -1)).toEqual(at(0, 0, 0));
  });

  it("nearest cell weighs record, sub-row and column distances; the first wins ties", () => {
    expect(cellDistance(at(1, 2, 3), at(2, 0, 0))).toBe(1000 + 100 + 3);
    expect(nearestCell([at(0, 0, 1), at(2, 0, 1)], at(1, 0, 1))).toEqual(at(0, 0, 1));
    expect(nearestCell(plan.focusable, at(9, 0, 0))).toEqual(at(3, 0, 0));
  });

  it("select all leaves out the entry row; with only the entry row it does nothing", () => {
    expect(selectAllSelection(plan)).toEqual({ anchor: at(0, 0, 0), focus: at(2, 2, 4), active: at(0, 0, 0) });
    expect(selectAllSelection(sheet([]).plan)).toBeNull();
  });

  it("a record without visual rows still takes one row and offers no cell", () => {
    const rows = [{ name: "x", notes: "", periods: [] }];
    const records = buildSheetRecords({ rows, getVisualRows: () => [] as FixtureRow[] });
    const model = buildGridModel(records, buildColumnsModel(fixtureColumns(() => undefined, {}, 1), "core", {}), "", null, false);
    expect(model.plan.rows).toHaveLength(1);
    expect(model.plan.focusable).toHaveLength(0);
    expect(recordGeometry(0, []).bodyHeight).toBe(24);
  });
});

describe("block paste plans", () => {
  const model = sheet();
  const plan = model.plan;
  const writes = (target: CellAddress, text: string) => blockPastePlan(plan, probe(model), target, text)?.map((write) => `${write.address.rowIndex}:${write.address.subRowIndex}:${write.address.columnIndex}=${write.text}`) ?? null;
  it.each([
    ["two fields inside the deployment group", at(1, 0, 1), "2025-01-01\t2025-02-01", ["1:0:1=2025-01-01", "1:0:2=2025-02-01"]],
    ["a non-empty field beyond the group is refused", at(1, 0, 2), "2025-02-01\t45", null],
    ["an empty field beyond the group is ignored", at(1, 0, 2), "2025-02-01\t", ["1:0:2=2025-02-01"]],
    ["lines skip visual rows without a latitude (first form)", at(0, 0, 3), "1\n2\n3", ["0:0:3=1", "0:2:3=2", "0:3:3=3"]],
    ["CRLF, CR and a trailing line break", at(0, 0, 3), "1\r\n2\r3\r\n", ["0:0:3=1", "0:2:3=2", "0:3:3=3"]],
    ["a value that reaches the entry row is refused", at(2, 0, 0), "A\nB", null],
    ["an empty value for the entry row is ignored", at(2, 0, 0), "A\n", ["2:0:0=A"]],
    ["lines left over with values are refused", at(2, 1, 3), "1\n2\n3\n4\n5", null],
    ["ragged lines write what they hold", at(1, 0, 1), "2025-01-01\n", ["1:0:1=2025-01-01"]],
    ["equal values give no writes", at(1, 0, 3), "44.1", []],
  ])("%s", (_name, target, text, expected) => {
    expect(writes(target, text)).toEqual(expected);
  });

  it("the second form follows the group's cells of one paste scope when the first form fails", () => {
    // Device column: rows 0:0, 0:1, 0:2, 1:0, 2:0 hold cells; "b" lands on 0:1 in both forms.
    expect(writes(at(0, 0, 4), "a\tx\nb")).toBeNull();
    expect(writes(at(0, 0, 4), "V1\nV2\nV3")).toEqual(["0:0:4=V1", "0:1:4=V2", "0:2:4=V3"]);
  });

  it("10,000 pasted lines apply whole or not at all", () => {
    const many = Array.from({ length: 10000 }, (_, i) => String(i)).join("\n");
    expect(writes(at(0, 0, 3), many)).toBeNull();
  });

  it("parses pasted text into lines of fields", () => {
    expect(parsePastedText("")).toEqual([]);
    expect(parsePastedText("a\tb\r\nc\n")).toEqual([["a", "b"], ["c"]]);
    expect(parsePastedText("\n")).toEqual([[""]]);
  });
});

describe("fill down, clear and copy", () => {
  const stations = fixtureStations();
  stations[0].periods[0].startEntered = "Mar 5, 2024";
  const model = sheet(stations);
  it("fill down carries the entered text and compares the others by theirs", () => {
    const writes = fillDownPlan(model.plan, probe(model), range(at(0, 0, 1), at(2, 0, 1)));
    expect(writes).toEqual([
      { address: at(0, 2, 1), text: "Mar 5, 2024" },
      { address: at(1, 0, 1), text: "Mar 5, 2024" },
      { address: at(2, 0, 1), text: "Mar 5, 2024" },
    ]);
  });

  it.each([
    ["Mar 5, 2024 7:05:09.1234", "2024-03-05T07:05:09.123Z"],
    ["2024-02-30", ""],
  ])("fill down carries the entered text %s and each cell re-derives its value", (entered, canonical) => {
    let current = fixtureStations();
    current[0].periods[0] = { ...current[0].periods[0], startEntered: entered, start: canonical };
    const rows = [...current, BLANK_STATION];
    const columns = fixtureColumns((change) => (current = change(current)), {}, rows.length - 1);
    const records = buildSheetRecords({ rows, getVisualRows: fixtureVisualRows, getRecordRails: fixtureRails, isPinnedBottomRow: (row) => row === BLANK_STATION });
    const model = buildGridModel(records, buildColumnsModel(columns, "core", {}), "", null, false);
    for (const write of fillDownPlan(model.plan, probe(model), range(at(0, 0, 1), at(1, 0, 1)))) {
      const record = model.byRowIndex.get(write.address.rowIndex)!;
      const sub = write.address.subRowIndex;
      model.columns.columns[1].update({ row: record.row, rowIndex: record.rowIndex, visualRow: record.visualRows[sub], visualRows: record.visualRows, subRowIndex: sub }, write.text);
    }
    expect([current[0].periods[1], current[1].periods[0]].map((period) => [period.startEntered, period.start])).toEqual([
      [entered, canonical],
      [entered, canonical],
    ]);
  });

  it("fill down into the entry row only when the selection starts there", () => {
    expect(fillDownPlan(model.plan, probe(model), range(at(2, 0, 0), at(3, 0, 0)))).toEqual([]);
    const withEntry = sheet([...stations, { name: "Dogwood", notes: "", periods: [] }]);
    expect(fillDownPlan(withEntry.plan, probe(withEntry), range(at(4, 0, 0), at(4, 0, 0)))).toEqual([]);
  });

  it("clearing several cells needs a key and counts only filled cells", () => {
    const plan = clearSelectionPlan(model.plan, probe(model), range(at(2, 0, 3), at(2, 2, 3)));
    expect(plan).toMatchObject({ kind: "confirm", notice: "Confirm clear 2 selected cells." });
    expect(clearSelectionPlan(model.plan, probe(model), range(at(1, 0, 2), at(2, 0, 2)))).toEqual({ kind: "nothing" });
    expect(clearSelectionPlan(model.plan, probe(model), range(at(1, 0, 3), at(1, 0, 3)))).toEqual({ kind: "single" });
  });

  it("copies values tab- and line-feed-separated, absent cells as empty fields", () => {
    expect(rangeCopyText(model.plan, probe(model), range(at(0, 0, 3), at(0, 1, 4)))).toBe("45.5\tVR2W-1001\n\tV13-2002");
  });
});

describe("layout, search and sort", () => {
  it.each([
    ["100 characters give 500", ["x".repeat(100)], 80, 500],
    ["short texts keep the minimum", ["ab"], 120, 120],
    ["the longest line counts", ["abc\nabcdefghij"], 80, 112],
  ])("auto-size: %s", (_name, texts, minimum, expected) => {
    expect(autoSizeWidth(texts, minimum)).toBe(expected);
  });

  it.each<[string, number[], number[], number, number[]]>([
    ["below the sum of the minimums the total stops at it: the first keeps its share of it", [200, 100], [80, 80], -500, [107, 80]],
    ["minimums reached together when the shares meet them", [160, 80], [80, 40], -500, [80, 40]],
    ["wider: each keeps its share of the start total", [200, 100], [80, 80], 30, [220, 110]],
    ["the others keep start x T / S even when the last is held at its minimum", [200, 100], [80, 80], -120, [120, 80]],
    ["a column held at its minimum leaves the rest of T to the last", [100, 300], [90, 80], -200, [90, 110]],
    ["three columns round each share, the last takes what is left", [100, 100, 100], [80, 80, 80], 1, [100, 100, 101]],
  ])("resizing a group: %s", (_name, start, minimums, movement, expected) => {
    expect(resizedWidths(start, minimums, movement)).toEqual(expected);
  });

  it("gutters mark hierarchy and sibling boundaries", () => {
    const columns = fixtureColumns(() => undefined, {}, 3).filter((column) => column.includeInCore !== false) as MetadataColumn<never, never>[];
    expect(columnBoundaries(columns)).toEqual(["none", "sibling", "none", "hierarchy", "sibling"]);
  });

  it("sorts blanks last in both directions and keeps the entry row at the bottom", () => {
    const names = (model: GridModel<FixtureStation, FixtureRow>) => model.displayed.map((record) => record.row.name);
    expect(names(sheet(undefined, { sort: { columnId: "start", direction: "asc" } }))).toEqual(["Alder Bay", "Birch Point", "Cedar Reef", ""]);
    expect(names(sheet(undefined, { sort: { columnId: "start", direction: "desc" } }))).toEqual(["Birch Point", "Alder Bay", "Cedar Reef", ""]);
    expect(names(sheet(undefined, { sort: { columnId: "name", direction: "desc" } }))).toEqual(["Cedar Reef", "Birch Point", "Alder Bay", ""]);
  });

  it.each([
    ["alder", "1 of 3 records + blank entry row", 2],
    ["VR2W-1001", "2 of 3 records + blank entry row", 3],
    ["nothing like this", "0 of 3 records + blank entry row", 1],
  ])("search %s counts %s", (search, text, displayed) => {
    const model = sheet(undefined, { search });
    expect(model.displayed).toHaveLength(displayed);
    expect(searchCountText(model.records, model.displayed)).toBe(text);
  });

  it("a search only looks at shown columns", () => {
    expect(sheet(undefined, { search: "north shore" }).displayed).toHaveLength(1);
    expect(sheet(undefined, { search: "north shore", set: "all" }).displayed).toHaveLength(2);
  });
});
