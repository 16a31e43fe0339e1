import { describe, expect, it } from "vitest";
import { cellKeyCommand, menuItemAfter, menuKeyCommand, nextHighlight } from "./grid-keys";
import { cellMenuEntries } from "./grid-menu";
import { clampMenuPoint, matchSuggestions, pickerPlacement, resolveCanonical } from "./grid-suggestions";

const key = (name: string, modifiers: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}) =>
  cellKeyCommand({ key: name, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...modifiers });

describe("the key table of a focused cell", () => {
  it.each([
    ["Ctrl+A", key("a", { ctrlKey: true }), { kind: "select-all" }],
    ["Cmd+D", key("d", { metaKey: true }), { kind: "fill-down" }],
    ["Ctrl+Enter", key("Enter", { ctrlKey: true }), { kind: "create" }],
    ["Ctrl+Delete", key("Delete", { ctrlKey: true }), { kind: "delete-record" }],
    ["Ctrl+Shift+End", key("End", { ctrlKey: true, shiftKey: true }), { kind: "grid-edge", edge: "last", extend: true }],
    ["Ctrl+ArrowLeft", key("ArrowLeft", { ctrlKey: true }), { kind: "group", direction: -1 }],
    ["Shift+F10", key("F10", { shiftKey: true }), { kind: "menu" }],
    ["ContextMenu", key("ContextMenu"), { kind: "menu" }],
    ["Shift+ArrowDown", key("ArrowDown", { shiftKey: true }), { kind: "vertical", direction: 1, extend: true, editableOnly: false }],
    ["Enter", key("Enter"), { kind: "vertical", direction: 1, extend: false, editableOnly: true }],
    ["Shift+Enter", key("Enter", { shiftKey: true }), { kind: "vertical", direction: -1, extend: false, editableOnly: true }],
    ["Shift+Space", key(" ", { shiftKey: true }), { kind: "select-record" }],
    ["Space", key(" "), { kind: "space" }],
    ["Backspace", key("Backspace"), { kind: "erase", key: "Backspace" }],
    ["Shift+Tab", key("Tab", { shiftKey: true }), { kind: "tab", direction: -1 }],
    ["Shift+PageUp", key("PageUp", { shiftKey: true }), { kind: "page", direction: -1, extend: true }],
    ["a printable character", key("é"), { kind: "edit", start: "char", text: "é" }],
    ["Alt with a character", key("x", { altKey: true }), null],
    ["Ctrl+F is left to the page", key("f", { ctrlKey: true }), null],
  ])("%s", (_name, actual, expected) => {
    expect(actual).toEqual(expected);
  });

  it("moves the suggestion highlight from none to the ends and stops there", () => {
    expect([nextHighlight(null, 3, 1), nextHighlight(null, 3, -1), nextHighlight(2, 3, 1), nextHighlight(0, 3, -1), nextHighlight(null, 0, 1)]).toEqual([0, 2, 2, 0, null]);
  });
});

describe("the keys of the open cell action menu", () => {
  const menuKey = (name: string, focusInMenu: boolean, modifiers: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}) =>
    menuKeyCommand({ key: name, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...modifiers }, focusInMenu);
  // Opened with Shift+F10 or by a right click once drawn, the focus is on an item; a right click's keys
  // may come while it is still on the cell (the menu takes it when drawn). Either way nothing leaves.
  it.each<[string, ReturnType<typeof menuKey>]>([
    ["Ctrl+F on an item", menuKey("f", true, { ctrlKey: true })],
    ["Ctrl+F on the cell", menuKey("f", false, { ctrlKey: true })],
    ["Cmd+F on an item", menuKey("f", true, { metaKey: true })],
    ["Tab on an item", menuKey("Tab", true)],
    ["Shift+Tab on an item", menuKey("Tab", true, { shiftKey: true })],
    ["Ctrl+D on an item", menuKey("d", true, { ctrlKey: true })],
    ["Delete on an item", menuKey("Delete", true)],
    ["F2 on an item", menuKey("F2", true)],
    ["a character on the cell", menuKey("x", false)],
    ["Enter on the cell", menuKey("Enter", false)],
    ["ArrowRight on the cell", menuKey("ArrowRight", false)],
    ["Ctrl+ArrowDown on an item", menuKey("ArrowDown", true, { ctrlKey: true })],
  ])("%s stays inside the menu", (_name, command) => {
    expect(command).toEqual({ kind: "hold" });
  });

  it.each<[string, ReturnType<typeof menuKey>, ReturnType<typeof menuKey>]>([
    ["Escape closes, from an item or the cell", menuKey("Escape", true), { kind: "close" }],
    ["Escape on the cell", menuKey("Escape", false), { kind: "close" }],
    ["ArrowDown moves on, from the cell too", menuKey("ArrowDown", false), { kind: "move", to: "next" }],
    ["ArrowUp", menuKey("ArrowUp", true), { kind: "move", to: "previous" }],
    ["Home", menuKey("Home", true), { kind: "move", to: "first" }],
    ["End", menuKey("End", true), { kind: "move", to: "last" }],
    ["Enter chooses the item", menuKey("Enter", true), { kind: "item" }],
    ["Space chooses the item", menuKey(" ", true), { kind: "item" }],
    ["a character finds an item", menuKey("c", true, { shiftKey: true }), { kind: "item" }],
  ])("%s", (_name, command, expected) => {
    expect(command).toEqual(expected);
  });

  it("moves through the enabled items cyclically, from none to the first or the last", () => {
    const moves = (["next", "previous", "first", "last"] as const).map((to) => [menuItemAfter(-1, 4, to), menuItemAfter(0, 4, to), menuItemAfter(3, 4, to)]);
    expect(moves).toEqual([[0, 1, 0], [3, 3, 2], [0, 0, 0], [3, 3, 3]]);
    expect(menuItemAfter(-1, 0, "next")).toBeNull();
  });
});

describe("suggestions", () => {
  const suggestions = [{ value: "VR2W-1001" }, { value: "VR2W-10012" }, { value: "V13-2002", aliases: ["A69-9001-2002"] }];
  it.each([
    ["an exact match ignoring case wins over a longer one", "vr2w-1001", "VR2W-1001"],
    ["a part only the longer one holds", "10012", "VR2W-10012"],
    ["a part of both stays as typed", "VR2W-100", "VR2W-100"],
    ["an alias resolves to its value", "a69-9001-2002", "V13-2002"],
    ["a blank text stays", "  ", "  "],
  ])("canonical: %s", (_name, typed, written) => {
    expect(resolveCanonical(suggestions, typed)).toBe(written);
  });

  it("matches skip repeated plain values and stop at 20", () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ value: `S${i}` }));
    expect(matchSuggestions([...suggestions, { value: "vr2w-1001" }], "")).toHaveLength(3);
    expect(matchSuggestions(many, "s")).toHaveLength(20);
    expect(matchSuggestions(suggestions, "9001").map((s) => s.value)).toEqual(["V13-2002"]);
  });

  it("table suggestions are all listed in serial order", () => {
    const table = Array.from({ length: 25 }, (_, i) => ({ value: `D${25 - i}`, tableCells: { serialNumber: `D${25 - i}` } }));
    const matches = matchSuggestions(table, "");
    expect(matches).toHaveLength(25);
    expect(matches.slice(0, 3).map((s) => s.value)).toEqual(["D1", "D2", "D3"]);
  });

  it.each([
    ["below a cell with room", { left: 100, top: 100, bottom: 124, width: 150 }, false, { left: 100, top: 128, width: 256, height: 240, above: false }],
    ["above a cell near the bottom", { left: 100, top: 700, bottom: 724, width: 150 }, false, { left: 100, top: 456, width: 256, height: 240, above: true }],
    ["kept inside the window on the right", { left: 1300, top: 100, bottom: 124, width: 150 }, true, { left: 892, top: 128, width: 544, height: 360, above: false }],
  ])("picker placement %s", (_name, anchor, table, expected) => {
    expect(pickerPlacement(anchor, 1440, 800, table)).toEqual(expected);
  });

  it("clamps the menu point into the window", () => {
    expect(clampMenuPoint(1430, 860, 1440, 870)).toEqual({ x: 1200, y: 598 });
    expect(clampMenuPoint(-5, 2, 1440, 870)).toEqual({ x: 4, y: 4 });
  });
});

describe("cell action menu", () => {
  const labels = (input: Partial<Parameters<typeof cellMenuEntries>[0]>) =>
    cellMenuEntries({ readOnly: false, multi: false, canonical: false, suggestions: [], createLabel: null, contextActions: [], canDelete: false, ...input }).map((entry) =>
      entry.kind === "item" ? `${entry.label}${entry.disabled ? " (disabled)" : ""}` : entry.kind === "heading" ? `# ${entry.label}` : "---",
    );

  it("lists every item in order", () => {
    expect(
      labels({
        multi: true, canonical: true, suggestions: [{ value: "a", label: "Alpha" }, { value: "a" }, { value: "b" }], suggestionSearchLabel: "Search devices…",
        createLabel: "Deployment Period", contextActions: [{ id: "x", label: "Adopt", onSelect: () => undefined }], canDelete: true,
      }),
    ).toEqual([
      "Edit Cell", "Copy", "Paste", "Clear Selection", "---", "Fill Down", "---", "# Set Value", "Set to Alpha", "Set to b", "---", "Search devices…",
      "Add Deployment Period", "---", "Adopt", "---", "Delete Record",
    ]);
  });

  it("disables editing items on a read-only cell and Fill Down without a multi selection", () => {
    expect(labels({ readOnly: true })).toEqual(["Edit Cell (disabled)", "Copy", "Paste (disabled)", "Clear Cell (disabled)", "---", "Fill Down (disabled)"]);
  });
});
