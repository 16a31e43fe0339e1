// `MetadataGrid`'s keyboard, focus, clipboard and double-click handlers on its body, and those of the
// open cell editor: they find the cell or rail an event came from and pass it to the grid's actions.
import type { ClipboardEvent as ReactClipboardEvent, FocusEvent as ReactFocusEvent, KeyboardEvent as ReactKeyboardEvent, MouseEvent as ReactMouseEvent } from "react";
import type { GridActions, GridViewParts } from "./grid-actions";
import type { EditorState } from "./grid-controller";
import { addressOf, railRowOf } from "./grid-dom";
import { isBlockText } from "./grid-edit-plans";
import { cellKeyCommand, editorKeyCommand, isPrintableKey, nextHighlight } from "./grid-keys";
import type { GridModel } from "./grid-model";
import { contextAt } from "./grid-model";
import { isEditableCell, isFocusable, nextEditableCell, verticalStep } from "./grid-navigation";
import type { EditorHandlers } from "./grid-record-block";
import { hasTableCells, matchSuggestions } from "./grid-suggestions";
import { cellKey } from "./grid-types";

/** Whether the open editor's suggestions show as a table (their entries carry cells). */
export function pickerTableOf<R, V>(model: GridModel<R, V>, editing: EditorState | null): boolean {
  if (!editing) return false;
  const column = model.columns.columns[editing.address.columnIndex];
  const context = contextAt(model, editing.address);
  return column && context ? hasTableCells(column.suggestions?.(context) ?? []) : false;
}

export function gridEvents<R, V>(parts: GridViewParts<R, V>, actions: GridActions<R, V>) {
  const { controller, modelRef, listId, editorElement } = parts;
  const { setEditing, focusDom, commit, committedText, pasteAt, selectRows, applyRows, runCommand, beginEdit, openMenu, copyText } = actions;

  const pickerMatches = (state: EditorState | null) => {
    if (!state) return null;
    const current = modelRef.current;
    const column = current.columns.columns[state.address.columnIndex];
    const context = contextAt(current, state.address);
    const suggestions = column && context ? column.suggestions?.(context) : undefined;
    if (!suggestions || suggestions.length === 0) return null;
    return matchSuggestions(suggestions, state.text);
  };
  const onBodyKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const rail = railRowOf(target);
    if (rail !== null) {
      if (event.key === " " || event.key === "Enter") {
        event.preventDefault();
        selectRows(rail, event.shiftKey ? "extend" : event.ctrlKey || event.metaKey ? "toggle" : "plain");
      } else if (event.key === "Escape") {
        event.preventDefault();
        applyRows(new Set(), null);
      }
      return;
    }
    const address = addressOf(target);
    if (!address) return;
    const state = controller.state.editing;
    if (state && state.key === cellKey(address)) {
      if (isPrintableKey(event)) {
        event.preventDefault();
        setEditing({ ...state, text: state.text + event.key });
      }
      return;
    }
    const command = cellKeyCommand(event);
    if (!command) return;
    if (command.kind === "edit" && !isEditableCell(modelRef.current.plan, address)) return;
    event.preventDefault();
    runCommand(command, address, target.closest<HTMLElement>("[data-metadata-focusable-cell]") ?? target);
  };

  const onBodyFocus = (event: ReactFocusEvent<HTMLDivElement>) => {
    const address = addressOf(event.target as HTMLElement);
    if (!address || (event.target as HTMLElement).closest("[data-metadata-edit-input]")) return;
    controller.cellFocused(address);
  };

  const onBodyDoubleClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    const address = addressOf(event.target as HTMLElement);
    if (address && !(event.target as HTMLElement).closest("[data-metadata-edit-input]")) beginEdit(address, null);
  };

  const onBodyContextMenu = (event: ReactMouseEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const address = addressOf(target);
    if (!address || !isFocusable(modelRef.current.plan, address)) return;
    event.preventDefault();
    openMenu(address, event.clientX, event.clientY);
  };

  const onBodyCopy = (event: ReactClipboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const fromRail = railRowOf(target) !== null;
    if (!fromRail && !addressOf(target)) return;
    event.preventDefault();
    event.clipboardData.setData("text/plain", copyText(fromRail));
  };

  const onBodyPaste = (event: ReactClipboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const address = addressOf(target);
    if (!address) return;
    if (pasteAt(address, event.clipboardData.getData("text/plain"))) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  // Editor handlers.
  const editorHandlers: EditorHandlers = {
    listId,
    expanded: false,
    editorRef: (element) => {
      editorElement.current = element;
    },
    onChange: (text) => {
      const state = controller.state.editing;
      if (state) setEditing({ ...state, text, highlight: null });
    },
    onBlur: () => {
      const state = controller.state.editing;
      if (state) commit(state.text);
    },
    onPaste: (event) => {
      const state = controller.state.editing;
      const text = event.clipboardData.getData("text/plain");
      if (!state || !isBlockText(text)) return;
      const address = state.address;
      if (pasteAt(address, text)) {
        event.preventDefault();
        event.stopPropagation();
        setEditing(null);
        focusDom(address);
      }
    },
    onKeyDown: (event) => {
      const state = controller.state.editing;
      if (!state) return;
      event.stopPropagation();
      const matches = pickerMatches(state);
      const command = editorKeyCommand(event, matches !== null);
      if (!command) return;
      event.preventDefault();
      const address = state.address;
      if (command.kind === "cancel") {
        setEditing(null);
        focusDom(address);
      } else if (command.kind === "highlight") {
        setEditing({ ...state, highlight: nextHighlight(state.highlight, matches?.length ?? 0, command.direction) });
      } else if (command.kind === "commit-tab") {
        controller.commitThenMove(committedText(state), (plan, from) => nextEditableCell(plan, from, command.direction));
      } else {
        controller.commitThenMove(committedText(state), (plan, from) => verticalStep(plan, from, command.direction, true));
      }
    },
  };

  return { onBodyKeyDown, onBodyFocus, onBodyDoubleClick, onBodyContextMenu, onBodyCopy, onBodyPaste, editorHandlers, pickerMatches };
}
