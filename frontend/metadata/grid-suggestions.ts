// Autocomplete of a grid cell: which suggestions match the editor text, how a typed text resolves in
// "canonical" mode, and where the picker lies in the window.
import { compareNatural } from "../shared/natural-order";
import type { CellSuggestion } from "./grid-types";

const PLAIN_LIMIT = 20;

/** Value, label, detail, table cells and aliases, trimmed, in that order. */
export function searchTexts(suggestion: CellSuggestion): string[] {
  const cells = suggestion.tableCells;
  const texts = [suggestion.value, suggestion.label, suggestion.detail, cells?.serialNumber, cells?.transmitterIdSummary, cells?.otherHosts, ...(suggestion.aliases ?? [])];
  return texts.filter((text): text is string => typeof text === "string").map((text) => text.trim()).filter((text) => text !== "");
}

export function hasTableCells(suggestions: readonly CellSuggestion[]): boolean {
  return suggestions.some((suggestion) => suggestion.tableCells !== undefined);
}

/** Suggestions matching the editor text: at most 20 plain ones, or every table row in serial order. */
export function matchSuggestions(suggestions: readonly CellSuggestion[], editorText: string): CellSuggestion[] {
  const query = editorText.trim().toLocaleLowerCase();
  const table = hasTableCells(suggestions);
  const taken = new Set<string>();
  const matches: CellSuggestion[] = [];
  for (const suggestion of suggestions) {
    if (!suggestion.tableCells) {
      const value = suggestion.value.toLocaleLowerCase();
      if (taken.has(value)) continue;
      taken.add(value);
    }
    const texts = searchTexts(suggestion);
    const match = query === "" ? texts[0] : texts.find((text) => text.toLocaleLowerCase().includes(query));
    if (match === undefined) continue;
    matches.push(suggestion);
    if (!table && matches.length >= PLAIN_LIMIT) break;
  }
  if (table) matches.sort((a, b) => compareNatural(a.tableCells?.serialNumber ?? a.value, b.tableCells?.serialNumber ?? b.value));
  return matches;
}

/** The text a canonical column writes for a typed text: exact match ignoring case, else a single containing one. */
export function resolveCanonical(suggestions: readonly CellSuggestion[], text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return text;
  const lower = trimmed.toLocaleLowerCase();
  const exact = suggestions.find((suggestion) => searchTexts(suggestion).some((entry) => entry.toLocaleLowerCase() === lower));
  if (exact) return exact.value;
  const containing = suggestions.filter((suggestion) => searchTexts(suggestion).some((entry) => entry.toLocaleLowerCase().includes(lower)));
  return containing.length === 1 ? containing[0].value : text;
}

export interface PickerPlacement {
  left: number;
  top: number;
  width: number;
  height: number;
  above: boolean;
}

const MARGIN = 4;
const GAP = 4;

/** Where the picker opens beside its anchor, inside a window of the given size. */
export function pickerPlacement(anchor: { left: number; top: number; bottom: number; width: number }, windowWidth: number, windowHeight: number, table: boolean): PickerPlacement {
  const [minWidth, maxHeight] = table ? [544, 360] : [256, 240];
  const width = Math.min(Math.min(720, Math.max(minWidth, anchor.width)), windowWidth - 2 * MARGIN);
  const left = Math.max(MARGIN, Math.min(anchor.left, windowWidth - MARGIN - width));
  const below = windowHeight - MARGIN - (anchor.bottom + GAP);
  const aboveSpace = anchor.top - GAP - MARGIN;
  const above = below < 96 && aboveSpace > below;
  const height = Math.max(24, Math.min(maxHeight, windowHeight - 2 * MARGIN, above ? aboveSpace : below));
  if (above) {
    const bottom = anchor.top - GAP;
    return { left, top: Math.max(MARGIN, bottom - height), width, height, above };
  }
  const top = Math.min(anchor.bottom + GAP, windowHeight - MARGIN - height);
  return { left, top, width, height, above };
}

/** Where the cell action menu opens: x within [4, width - 240], y within [4, height - 272]. */
export function clampMenuPoint(x: number, y: number, windowWidth: number, windowHeight: number): { x: number; y: number } {
  return { x: Math.max(4, Math.min(x, windowWidth - 240)), y: Math.max(4, Math.min(y, windowHeight - 272)) };
}
