// The entries of the cell action menu ("Metadata cell actions"), in their fixed order.
import type { CellContextAction, CellSuggestion } from "./grid-types";

export type CellMenuEntry =
  | { kind: "item"; id: string; label: string; disabled: boolean; destructive: boolean }
  | { kind: "separator"; id: string }
  | { kind: "heading"; id: string; label: string };

export interface CellMenuInput {
  readOnly: boolean;
  multi: boolean;
  canonical: boolean;
  suggestions: readonly CellSuggestion[];
  suggestionSearchLabel?: string;
  /** The text after "Add ", or null when creation is not offered here. */
  createLabel: string | null;
  contextActions: readonly CellContextAction<never, never>[];
  canDelete: boolean;
}

const item = (id: string, label: string, disabled = false, destructive = false): CellMenuEntry => ({ kind: "item", id, label, disabled, destructive });

export function cellMenuEntries(input: CellMenuInput): CellMenuEntry[] {
  const entries: CellMenuEntry[] = [
    item("edit", "Edit Cell", input.readOnly),
    item("copy", "Copy"),
    item("paste", "Paste", input.readOnly),
    item("clear", input.multi ? "Clear Selection" : "Clear Cell", input.readOnly),
    { kind: "separator", id: "separator-fill" },
    item("fill-down", "Fill Down", input.readOnly || !input.multi),
  ];
  if (input.canonical && input.suggestions.length > 0) {
    entries.push({ kind: "separator", id: "separator-set" }, { kind: "heading", id: "heading-set", label: "Set Value" });
    const seen = new Set<string>();
    for (const suggestion of input.suggestions) {
      if (seen.has(suggestion.value)) continue;
      seen.add(suggestion.value);
      entries.push(item(`set:${suggestion.value}`, `Set to ${suggestion.label ?? suggestion.value}`, input.readOnly));
    }
  }
  if (input.suggestions.length > 0 && input.suggestionSearchLabel) {
    entries.push({ kind: "separator", id: "separator-search" }, item("search-suggestions", input.suggestionSearchLabel, input.readOnly));
  }
  if (input.createLabel !== null) entries.push(item("create", `Add ${input.createLabel}`));
  if (input.contextActions.length > 0) {
    entries.push({ kind: "separator", id: "separator-actions" });
    for (const action of input.contextActions) entries.push(item(`action:${action.id}`, action.label, action.disabled === true, action.destructive === true));
  }
  if (input.canDelete) entries.push({ kind: "separator", id: "separator-delete" }, item("delete", "Delete Record", false, true));
  return entries;
}
