import { afterEach, describe, expect, it, vi } from "vitest";
import { focusRequester, gridActions } from "./grid-actions";
import type { GridHost } from "./grid-controller";
import { GridController } from "./grid-controller";
import type { GridFocusTarget } from "./grid-focus";
import { WindowDrag } from "./grid-dom";
import { cellIdentity, relocateCell, resolveFocusTarget, settleFocus } from "./grid-focus";
import { groupHeaderRow } from "./grid-layout";
import type { GridModel } from "./grid-model";
import { buildColumnsModel, buildGridModel } from "./grid-model";
import { nextEditableCell, singleSelection } from "./grid-navigation";
import { buildSheetRecords, searchMatchRanges } from "./grid-sheet";
import type { CellAddress, MetadataGridProps } from "./grid-types";
import { createHostColumns } from "./metadata-columns";
import type { EditDraft } from "./metadata-columns";
import { blankAttachment, blankPosition, emptyMetadataDocument } from "./metadata-document";
import type { ExpandedMetadataFile, StationDeployment } from "./metadata-document";
import { boundHost, boundSheetRows, buildHostVisualRows, defaultMetadataViewState, hostRecordRails } from "./metadata-model";
import type { HostGroupToggles, HostVisualRow, MetadataSheetRow } from "./metadata-model";
import { validateMetadataDraft } from "./metadata-validation";

type Model = GridModel<MetadataSheetRow, unknown>;
const EXPANDED: HostGroupToggles = { deployments: true, position: true, attachment: true };

/** The Stations sheet as the tab hands it to the grid, for a document and the group toggles. */
function stations(
  document: ExpandedMetadataFile,
  toggles: HostGroupToggles = EXPANDED,
  view: { search?: string; columnSet?: "core" | "all"; editDraft?: EditDraft } = {},
): Model {
  const rows = boundSheetRows(document, "stations");
  const columns = createHostColumns({
    document,
    kind: "station",
    toggles,
    issues: validateMetadataDraft(document, []),
    serialSuggestions: () => [],
    editDraft: view.editDraft ?? (() => {}),
    goToDevice: () => {},
    timeDisplay: defaultMetadataViewState().timeDisplay,
  });
  const records = buildSheetRecords<MetadataSheetRow, unknown>({
    rows,
    getVisualRows: (row) => buildHostVisualRows(boundHost(row), toggles),
    getRecordRails: (row, _index, visualRows) => hostRecordRails("stations", row.index, visualRows as HostVisualRow[]),
  });
  return buildGridModel(records, buildColumnsModel(columns as never, view.columnSet ?? "core", {}), view.search ?? "", null, false);
}

const position = (latitude: number) => ({ ...blankPosition(), latitude });
const period = (start: string | null, latitudes: number[], serials = ["S1"]): StationDeployment => ({
  start_time: start,
  end_time: null,
  positions: latitudes.map(position),
  device_attachments: serials.map(blankAttachment),
});

// North: period 0 starts 2024 (two positions), period 1 starts 2023 (three positions); shown latest
// first, so period 0 holds visual rows 0-1 and period 1 rows 2-4. South: one period.
function document(periods = [period("2024-01-01", [45.1, 45.2]), period("2023-01-01", [44.1, 44.2, 44.3])]): ExpandedMetadataFile {
  return {
    ...emptyMetadataDocument(),
    stations: [
      { name: "North", deployments: periods },
      { name: "South", deployments: [period("2022-01-01", [43.1])] },
    ],
  };
}

/** The actions of a grid drawn from `modelRef`, with the cell menu open at `menu` when given. */
function actionsOf(controller: GridController<MetadataSheetRow, unknown>, modelRef: { current: Model }, options: { menu?: CellAddress; props?: Partial<MetadataGridProps<MetadataSheetRow, unknown>> } = {}) {
  return gridActions<MetadataSheetRow, unknown>({
    props: { rows: [], columns: [], getVisualRows: () => [], tableLabel: "Stations", testId: "stations", ...options.props },
    controller, modelRef, bodyRef: { current: null }, searchRef: { current: null }, editorElement: { current: null }, listId: "list",
    menu: options.menu ? { address: options.menu, x: 0, y: 0 } : null, setMenu: () => {}, drag: new WindowDrag(), cellElement: () => null, bringIntoView: () => {},
    focusTarget: focusRequester(controller),
  });
}

const column = (model: Model, id: string) => model.columns.columns.findIndex((entry) => entry.id === id);
const columnOf = (model: Model, address: CellAddress | null) => (address ? model.columns.columns[address.columnIndex].id : null);
const at = (model: Model, rowIndex: number, subRowIndex: number, columnId: string): CellAddress => ({ rowIndex, subRowIndex, columnIndex: column(model, columnId) });

describe("focus requests resolved against the columns and rows drawn next", () => {
  const expanded = stations(document());
  const positionsCollapsed = stations(document(), { ...EXPANDED, position: false });
  const periodsCollapsed = stations(document(), { ...EXPANDED, deployments: false });
  const key = (model: Model, address: CellAddress) => cellIdentity(model, address).recordKey;

  it.each<[string, Model, GridFocusTarget, Model, { subRowIndex: number; columnId: string }]>([
    [
      "collapsing positions from period 1's third latitude lands on period 1's summary",
      expanded,
      { rowIndex: 0, subRowIndex: 2, headerGroupId: "position", recordKey: key(expanded, at(expanded, 0, 4, "position:latitude")) },
      positionsCollapsed,
      { subRowIndex: 1, columnId: "position:summary" },
    ],
    [
      "Space on period 1's position summary lands on its first latitude once the positions show",
      positionsCollapsed,
      { rowIndex: 0, subRowIndex: 1, headerGroupId: "position", recordKey: key(positionsCollapsed, at(positionsCollapsed, 0, 1, "position:summary")) },
      expanded,
      { subRowIndex: 2, columnId: "position:latitude" },
    ],
    [
      "collapsing the periods from period 1's start time lands on the station's summary",
      expanded,
      { rowIndex: 0, subRowIndex: 2, headerGroupId: "deployments", recordKey: key(expanded, at(expanded, 0, 2, "deployment:start_time")) },
      periodsCollapsed,
      { subRowIndex: 0, columnId: "deployments:summary" },
    ],
    [
      "Space on the periods' summary lands on the first period's start time",
      periodsCollapsed,
      { rowIndex: 0, subRowIndex: 0, headerGroupId: "deployments", recordKey: key(periodsCollapsed, at(periodsCollapsed, 0, 0, "deployments:summary")) },
      expanded,
      { subRowIndex: 0, columnId: "deployment:start_time" },
    ],
    [
      "a column id that is no longer shown falls back to its header group",
      expanded,
      { rowIndex: 1, subRowIndex: 0, columnId: "position:latitude", headerGroupId: "position" },
      positionsCollapsed,
      { subRowIndex: 0, columnId: "position:summary" },
    ],
  ])("%s", (_name, _before, target, after, expected) => {
    const cell = settleFocus(after, resolveFocusTarget(after, target));
    expect(cell && { subRowIndex: cell.subRowIndex, columnId: columnOf(after, cell) }).toEqual(expected);
    expect(cell?.rowIndex).toBe(target.rowIndex);
  });

  it("an edit that makes period 1 the later one: its cell is found at its new place and Tab goes on from there", () => {
    const before = stations(document());
    const committed = cellIdentity(before, at(before, 0, 2, "deployment:start_time"));
    const after = stations(document([period("2024-01-01", [45.1, 45.2]), period("2025-06-01", [44.1, 44.2, 44.3])]));
    const moved = relocateCell(after, committed);
    expect(moved).toEqual(at(after, 0, 0, "deployment:start_time"));
    expect(nextEditableCell(after.plan, moved!, 1)).toEqual(at(after, 0, 0, "deployment:end_time"));
    // Taken on the rows shown before the edit, the same Tab would land in period 0.
    const stale = nextEditableCell(after.plan, committed.address, 1) as CellAddress;
    expect(cellIdentity(after, stale).recordKey).not.toBe(committed.recordKey);
  });

  it.each<[string, ExpandedMetadataFile, GridFocusTarget, { rowIndex: number; subRowIndex: number; columnId: string }]>([
    [
      "a row of a deleted last station settles on the blank entry row that takes its index",
      { ...document(), stations: document().stations.slice(0, 1) },
      { rowIndex: 1, subRowIndex: 3, columnId: "position:latitude" },
      { rowIndex: 1, subRowIndex: 0, columnId: "position:latitude" },
    ],
    [
      "a row of a deleted period settles on the last latitude left in its station",
      document([period("2024-01-01", [45.1, 45.2])]),
      { rowIndex: 0, subRowIndex: 4, columnId: "position:latitude" },
      { rowIndex: 0, subRowIndex: 1, columnId: "position:latitude" },
    ],
    [
      "with every station deleted the blank entry row takes the focus",
      emptyMetadataDocument(),
      { rowIndex: 1, subRowIndex: 0, columnId: "host:name" },
      { rowIndex: 0, subRowIndex: 0, columnId: "host:name" },
    ],
  ])("after a deletion: %s", (_name, remaining, target, expected) => {
    const model = stations(remaining);
    const cell = settleFocus(model, resolveFocusTarget(model, target));
    expect(cell && { rowIndex: cell.rowIndex, subRowIndex: cell.subRowIndex, columnId: columnOf(model, cell) }).toEqual(expected);
  });
});

describe("the grid controller without a page", () => {
  /** A host that records the cells given the focus and holds the frames until asked. */
  function host() {
    const focused: CellAddress[] = [];
    const frames: (() => void)[] = [];
    const page: GridHost = {
      focusCell: (address) => (focused.push(address), true),
      focusToolbar: () => {},
      scrollToRecord: () => {},
      hasFocus: () => true,
      nextFrame: (callback) => void frames.push(callback),
    };
    const runFrames = (count: number) => {
      for (let i = 0; i < count; i += 1) frames.splice(0).forEach((callback) => callback());
    };
    return { page, focused, runFrames };
  }
  const last = (cells: CellAddress[]) => cells[cells.length - 1];
  const later = document([period("2024-01-01", [45.1, 45.2]), period("2025-06-01", [44.1, 44.2, 44.3])]);

  it.each<[string, (grid: GridController<MetadataSheetRow, unknown>, before: Model) => void, Model, (after: Model) => CellAddress]>([
    [
      "Tab after an edit that moves its period goes on in that period, once the edit is drawn",
      (grid, before) => {
        grid.beginEdit(at(before, 0, 2, "deployment:start_time"), "2023-01-01", "2025-06-01");
        grid.commitThenMove("2025-06-01", (plan, from) => nextEditableCell(plan, from, 1));
      },
      stations(later),
      (after) => at(after, 0, 0, "deployment:end_time"),
    ],
    [
      "Space on a collapsed group focuses its column once the group's columns are drawn",
      (grid, before) =>
        grid.requestFocus({ target: { rowIndex: 1, subRowIndex: 0, headerGroupId: "position", recordKey: "stations:1:deployment:0" }, exact: true, madeOn: before }),
      stations(document()),
      (after) => at(after, 1, 0, "position:latitude"),
    ],
    [
      "a deletion's focus target is taken on the rows left after it",
      // North is deleted; South, now first, has one row: taken on North's rows the row would still exist.
      (grid, before) => grid.requestFocus({ target: { rowIndex: 0, subRowIndex: 3, columnId: "position:latitude" }, exact: false, madeOn: before }),
      stations({ ...document(), stations: document().stations.slice(1) }),
      (after) => at(after, 0, 0, "position:latitude"),
    ],
  ])("%s", (_name, act, after, expected) => {
    const { page, focused } = host();
    const before = _name.startsWith("Space") ? stations(document(), { ...EXPANDED, position: false }) : stations(document());
    const grid = new GridController<MetadataSheetRow, unknown>(page, "stations");
    grid.setModel(before, "");
    act(grid, before);
    const beforeDraw = focused.length;
    grid.setModel(after, "");
    expect(focused.length).toBeGreaterThan(beforeDraw);
    expect(last(focused)).toEqual(expected(after));
    expect(grid.state.selection?.active).toEqual(expected(after));
  });

  it("a request whose change draws nothing new settles after a few frames", () => {
    const { page, focused, runFrames } = host();
    const model = stations(document());
    const grid = new GridController<MetadataSheetRow, unknown>(page, "stations");
    grid.setModel(model, "");
    grid.requestFocus({ target: { rowIndex: 0, subRowIndex: 9, columnId: "position:latitude" }, exact: true, madeOn: model });
    runFrames(3);
    expect(focused).toEqual([]);
    runFrames(10);
    expect(last(focused)).toEqual(at(model, 0, 4, "position:latitude"));
  });

  it("switching the scope keeps each sheet's search, sort and selection", () => {
    const grid = new GridController<MetadataSheetRow, unknown>(host().page, "stations");
    grid.setModel(stations(document()), "");
    grid.setSearch("north");
    grid.setSort({ columnId: "host:name", direction: "desc" });
    grid.switchScope("animals");
    expect([grid.state.search, grid.state.sort]).toEqual(["", null]);
    grid.switchScope("stations");
    expect([grid.state.search, grid.state.sort]).toEqual(["north", { columnId: "host:name", direction: "desc" }]);
  });

  it("a round trip through another sheet brings back the active cell, whatever the other sheet drew meanwhile", () => {
    const grid = new GridController<MetadataSheetRow, unknown>(host().page, "stations");
    const own = stations(document());
    grid.setModel(own, "", "stations");
    const active = at(own, 0, 4, "position:latitude");
    grid.select(singleSelection(active), false);
    // The other sheet (its rows stand in here as one station) shows every column and a search; each
    // switch first draws the new rows with the old sheet's view, as the render before the switch does.
    const other = stations({ ...document(), stations: document().stations.slice(1) });
    grid.switchScope("animals");
    grid.setModel(other, "", "stations");
    grid.setColumnSet("all");
    grid.setSearch("south");
    grid.setModel(stations({ ...document(), stations: document().stations.slice(1) }, EXPANDED, { columnSet: "all", search: "south" }), "south", "animals");
    grid.select(singleSelection({ rowIndex: 0, subRowIndex: 0, columnIndex: 0 }), false);
    grid.switchScope("stations");
    grid.setModel(stations(document(), EXPANDED, { columnSet: "all", search: "south" }), "south", "animals");
    expect(grid.state.selection?.active).toEqual(active);
    grid.setModel(stations(document()), "", "stations");
    expect(grid.state.selection?.active).toEqual(active);
    expect([grid.state.columnSet, grid.state.search]).toEqual(["core", ""]);
  });
});

describe("the active cell follows its sub-record when an edit moves it", () => {
  // North's period 0 (2024) has three attachments, so three rows; period 1 (2023) one. Shown latest
  // first: period 0 on rows 0-2, period 1 on row 3. Moving period 1 to 2025 puts it on row 0 and period
  // 0 on rows 1-3: the old address of period 1's start is covered by period 0's start from row 1.
  const taller = (startOfPeriod1: string) => ({
    ...document(),
    stations: [{ name: "North", deployments: [period("2024-01-01", [45.1], ["S1", "S2", "S3"]), period(startOfPeriod1, [44.1])] }],
  });
  const before = stations(taller("2023-01-01"));
  const after = stations(taller("2025-06-01"));

  /** A host whose focus can be in the grid, dropped to the page (the focused cell was redrawn away) or elsewhere. */
  function page(focus: { where: "grid" | "dropped" | "elsewhere" }) {
    const focused: CellAddress[] = [];
    const host: GridHost = {
      focusCell: (address) => (focused.push(address), true),
      focusToolbar: () => {},
      scrollToRecord: () => {},
      hasFocus: () => focus.where === "grid",
      focusDropped: () => focus.where === "dropped",
      nextFrame: () => {},
    };
    return { host, focused };
  }

  it.each<[string, "grid" | "elsewhere", "grid" | "dropped" | "elsewhere", boolean]>([
    ["a write from the grid whose cell was redrawn away: the focus comes back to the moved cell", "grid", "dropped", true],
    ["a write from the grid with the focus still on a cell there: the focus moves along", "grid", "grid", true],
    ["the focus left for the search field (Ctrl+F in an editor): the selection follows, the focus stays", "grid", "elsewhere", false],
    ["a write made without the focus in the grid leaves a dropped focus alone", "elsewhere", "dropped", false],
  ])("%s", (_name, atWrite, afterDraw, refocused) => {
    const focus = { where: atWrite as "grid" | "dropped" | "elsewhere" };
    const { host, focused } = page(focus);
    const grid = new GridController<MetadataSheetRow, unknown>(host, "stations");
    grid.setModel(before, "");
    const start = at(before, 0, 3, "deployment:start_time");
    grid.select(singleSelection(start), false);
    grid.applyWrites([{ address: start, text: "2025-06-01" }]);
    focus.where = afterDraw;
    grid.setModel(after, "");
    const moved = at(after, 0, 0, "deployment:start_time");
    expect(grid.state.selection?.active).toEqual(moved);
    expect(cellIdentity(after, moved).recordKey).toBe(cellIdentity(before, start).recordKey);
    expect(focused.at(-1)).toEqual(refocused ? moved : undefined);
  });

  it("a value set from the cell menu: the focus goes back to the moved cell, not to the menu's address", () => {
    const frames: (() => void)[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    const focus = { where: "elsewhere" as "grid" | "dropped" | "elsewhere" };
    const { host, focused } = page(focus);
    const controller = new GridController<MetadataSheetRow, unknown>(host, "stations");
    controller.setModel(before, "");
    const start = at(before, 0, 3, "deployment:start_time");
    controller.select(singleSelection(start), false);
    const modelRef = { current: before };
    const actions = actionsOf(controller, modelRef, { menu: start });
    actions.onMenuSelect("set:2025-06-01");
    modelRef.current = after;
    controller.setModel(after, "");
    frames.splice(0).forEach((callback) => callback());
    vi.unstubAllGlobals();
    expect(focused.at(-1)).toEqual(at(after, 0, 0, "deployment:start_time"));
  });

  it("an attachment row the taller block passes follows its attachment to its new row", () => {
    const { host } = page({ where: "grid" });
    const grid = new GridController<MetadataSheetRow, unknown>(host, "stations");
    grid.setModel(before, "");
    const third = at(before, 0, 2, "attachment:device_serial");
    grid.select(singleSelection(third), false);
    grid.setModel(after, "");
    expect(grid.state.selection?.active).toEqual(at(after, 0, 3, "attachment:device_serial"));
  });
});

describe("fill down keeps the focus on the cell it was given from", () => {
  afterEach(() => void vi.unstubAllGlobals());

  // Tall's periods in document order: `first` and `second`, each with its attachments. The later start
  // shows first, an undated period last, equal starts in document order.
  const tall = (first: [string | null, string[]], second: [string | null, string[]]): ExpandedMetadataFile => ({
    ...emptyMetadataDocument(),
    stations: [{ name: "Tall", deployments: [period(first[0], [], first[1]), period(second[0], [], second[1])] }],
  });
  // Undated period 0 (one row) below the 2024 period 1 (rows 0-2): filling the start down into period 0
  // dates it like period 1, so it goes first (row 0), and period 1 goes below it (rows 1-3).
  const shortBelowTall = tall([null, ["S4"]], ["2024-01-01", ["S1", "S2", "S3"]]);
  // Undated period 0 (rows 1-3) below the 2024 period 1 (row 0): filled, period 0 goes first (rows
  // 0-2) and period 1 moves below that taller block, to row 3.
  const tallBelowShort = tall([null, ["S1", "S2", "S3"]], ["2024-01-01", ["S4"]]);

  type Given = "keys" | "menu";
  interface Case {
    document: ExpandedMetadataFile;
    /** The range: its anchor (the active cell) and focus end, as visual row and column id. */
    anchor: [number, string];
    end: [number, string];
    /** The command: Ctrl+D on the active cell, or the cell menu opened on this cell. */
    given: Given;
    on?: [number, string];
    /** The cell that has the focus afterwards, and whether the range is still selected. */
    focus: [number, string];
    range: boolean;
  }
  it.each<[string, Case]>([
    [
      "a single cell: nothing to fill, the cell keeps the focus",
      { document: shortBelowTall, anchor: [0, "deployment:start_time"], end: [0, "deployment:start_time"], given: "keys", focus: [0, "deployment:start_time"], range: false },
    ],
    [
      "a range in one block: nothing moves, the range stays and its active cell keeps the focus",
      { document: shortBelowTall, anchor: [0, "attachment:device_serial"], end: [2, "attachment:device_serial"], given: "keys", focus: [0, "attachment:device_serial"], range: true },
    ],
    [
      "a range filled upwards into the command cell's period, which moves to the top out from under the taller block",
      // Its old row 3 then lies inside period 1's start cell, whose nearest present cell is period 1's third serial.
      { document: shortBelowTall, anchor: [3, "deployment:start_time"], end: [0, "deployment:start_time"], given: "keys", focus: [0, "deployment:start_time"], range: false },
    ],
    [
      "the same from the menu opened on the command cell",
      { document: shortBelowTall, anchor: [3, "deployment:start_time"], end: [0, "deployment:start_time"], given: "menu", on: [3, "deployment:start_time"], focus: [0, "deployment:start_time"], range: false },
    ],
    [
      "a range filled down from the command cell, whose period moves below the taller block that the fill dated",
      // Its old row 0 then shows period 0's start: the same column, another period.
      { document: tallBelowShort, anchor: [0, "deployment:start_time"], end: [1, "deployment:start_time"], given: "keys", focus: [3, "deployment:start_time"], range: false },
    ],
    [
      "the menu opened on a cell of the range that is not its active one: that cell keeps the focus where its period goes",
      { document: tallBelowShort, anchor: [1, "deployment:start_time"], end: [0, "deployment:start_time"], given: "menu", on: [0, "deployment:start_time"], focus: [3, "deployment:start_time"], range: false },
    ],
  ])("%s", (_name, given) => {
    vi.stubGlobal("requestAnimationFrame", () => 0);
    let current = given.document;
    const editDraft: EditDraft = (change) => {
      const copy = structuredClone(current);
      change(copy);
      current = copy;
    };
    const before = stations(current, EXPANDED, { editDraft });
    const focused: CellAddress[] = [];
    const page: GridHost = { focusCell: (address) => (focused.push(address), true), focusToolbar: () => {}, scrollToRecord: () => {}, hasFocus: () => true, nextFrame: () => {} };
    const controller = new GridController<MetadataSheetRow, unknown>(page, "stations");
    controller.setModel(before, "");
    const cellAt = (model: Model, [sub, id]: [number, string]) => at(model, 0, sub, id);
    const anchor = cellAt(before, given.anchor);
    const selection = { anchor, focus: cellAt(before, given.end), active: anchor };
    controller.select(selection);
    const modelRef = { current: before };
    const commandCell = given.on ? cellAt(before, given.on) : anchor;
    const actions = actionsOf(controller, modelRef, { menu: given.given === "menu" ? commandCell : undefined });
    if (given.given === "menu") actions.onMenuSelect("fill-down");
    else actions.runCommand({ kind: "fill-down" }, anchor, null as never);
    const after = stations(current, EXPANDED, { editDraft });
    modelRef.current = after;
    controller.setModel(after, "");

    const expected = cellAt(after, given.focus);
    expect({ focused: focused.at(-1), column: columnOf(after, focused.at(-1) ?? null) }).toEqual({ focused: expected, column: given.focus[1] });
    expect(cellIdentity(after, expected).recordKey).toBe(cellIdentity(before, commandCell).recordKey);
    expect(controller.state.selection).toEqual(given.range ? selection : singleSelection(expected));
  });
});

describe("the grid's actions without a page", () => {
  const positionsCollapsed = stations(document(), { ...EXPANDED, position: false });
  const expanded = stations(document());

  /** The actions of a grid showing `before`, with the active cell at `active`; the groups the tab was asked to toggle. */
  function grid(before: Model, active: CellAddress) {
    const focused: CellAddress[] = [];
    const toggled: string[] = [];
    const page: GridHost = { focusCell: (address) => (focused.push(address), true), focusToolbar: () => {}, scrollToRecord: () => {}, hasFocus: () => true, nextFrame: () => {} };
    const controller = new GridController<MetadataSheetRow, unknown>(page, "stations");
    controller.setModel(before, "");
    controller.select(singleSelection(active), false);
    const actions = actionsOf(controller, { current: before }, { props: { onGroupToggle: (id) => toggled.push(id) } });
    return { controller, actions, focused, toggled };
  }
  const headerCell = (model: Model, groupId: string) => groupHeaderRow(model.columns.columns as never)?.find((cell) => cell.group?.id === groupId && cell.labelled);

  it.each<[string, Model, CellAddress, string, (g: ReturnType<typeof grid>, before: Model) => void, Model, (after: Model) => CellAddress]>([
    [
      "collapsing positions from the header with the active cell on period 1's third latitude lands on period 1's summary",
      expanded, at(expanded, 0, 4, "position:latitude"), "position",
      ({ actions }, before) => actions.onGroupToggle(headerCell(before, "position")!),
      positionsCollapsed, (after) => at(after, 0, 1, "position:summary"),
    ],
    [
      "collapsing attachments from period 1's attachment lands on the summary on period 1's first row",
      expanded, at(expanded, 0, 2, "attachment:device_serial"), "attachment",
      ({ actions }, before) => actions.onGroupToggle(headerCell(before, "attachment")!),
      stations(document(), { ...EXPANDED, attachment: false }), (after) => at(after, 0, 2, "attachment:summary"),
    ],
    [
      "Space on period 1's position summary lands on its first latitude once the positions show",
      positionsCollapsed, at(positionsCollapsed, 0, 1, "position:summary"), "position",
      ({ actions }, before) => actions.runCommand({ kind: "space" }, at(before, 0, 1, "position:summary"), null as never),
      expanded, (after) => at(after, 0, 2, "position:latitude"),
    ],
  ])("%s", (_name, before, active, group, act, after, expected) => {
    const g = grid(before, active);
    act(g, before);
    expect(g.toggled).toEqual([group]);
    g.controller.setModel(after, "");
    expect(g.focused[g.focused.length - 1]).toEqual(expected(after));
    expect(g.controller.state.selection?.active).toEqual(expected(after));
  });
});

describe("a drag followed on the window", () => {
  afterEach(() => void vi.unstubAllGlobals());

  /** A window whose frames run when asked; pointer events carry the pressed buttons and an x. */
  function page() {
    const target = new EventTarget();
    let frames: (() => void)[] = [];
    vi.stubGlobal("window", target);
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      if (id > 0) frames[id - 1] = () => {};
    });
    const pointer = (type: string, clientX: number, buttons = 1) => target.dispatchEvent(Object.assign(new Event(type), { clientX, buttons }));
    const runFrame = () => {
      const run = frames;
      frames = [];
      run.forEach((callback) => callback());
    };
    return { pointer, runFrame };
  }

  it.each<[string, (p: ReturnType<typeof page>, drag: WindowDrag) => void, number[], (number | null)[]]>([
    ["moves within a frame pass on the last one only", (p) => (p.pointer("pointermove", 1), p.pointer("pointermove", 2), p.runFrame(), p.pointer("pointermove", 3), p.runFrame()), [2, 3], []],
    ["a release before the frame passes on the last move, then ends", (p) => (p.pointer("pointermove", 1), p.pointer("pointermove", 5), p.pointer("pointerup", 5, 0), p.runFrame()), [5], [5]],
    ["a move with the button up ends the drag there", (p) => (p.pointer("pointermove", 4), p.runFrame(), p.pointer("pointermove", 9, 0), p.pointer("pointermove", 12), p.runFrame()), [4, 4], [9]],
    ["a new drag ends the running one without replaying its move", (p, drag) => (p.pointer("pointermove", 7), drag.start(() => {}, () => {}), p.runFrame()), [], [null]],
    ["cancelling ends the drag and no later move is heard", (p, drag) => (drag.cancel(), p.pointer("pointermove", 3), p.runFrame()), [], [null]],
  ])("%s", (_name, act, moves, ends) => {
    const p = page();
    const drag = new WindowDrag();
    const seen: number[] = [];
    const ended: (number | null)[] = [];
    drag.start((event) => seen.push(event.clientX), (event) => ended.push(event ? event.clientX : null));
    act(p, drag);
    expect([seen, ended]).toEqual([moves, ends]);
  });
});

describe("search highlighting", () => {
  it.each<[string, string, string, string[]]>([
    ["plain text", "Bay bay BAY", "bay", ["Bay", "bay", "BAY"]],
    ["a dotted capital I lengthens when lower-cased", "İzmir Bay", "bay", ["Bay"]],
    ["a match inside a lengthened letter covers the letter", "Kİl", "i̇", ["İ"]],
    ["astral letters keep their pairs", "𐐀x𐐀", "𐐨", ["𐐀", "𐐀"]],
    ["no match", "North", "south", []],
  ])("%s", (_name, text, needle, expected) => {
    expect(searchMatchRanges(text, needle).map(([start, end]) => text.slice(start, end))).toEqual(expected);
  });
});
