// The key table of a focused grid cell that is not being edited, of the cell editor and of the open cell
// action menu. One place decides what a key means; the grid component only performs the command.

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export type CellCommand =
  | { kind: "select-all" }
  | { kind: "fill-down" }
  | { kind: "create" }
  | { kind: "delete-record" }
  | { kind: "grid-edge"; edge: "first" | "last"; extend: boolean }
  | { kind: "group"; direction: 1 | -1 }
  | { kind: "menu" }
  | { kind: "vertical"; direction: 1 | -1; extend: boolean; editableOnly: boolean }
  | { kind: "horizontal"; direction: 1 | -1; extend: boolean }
  | { kind: "collapse-selection" }
  | { kind: "edit"; start: "keep" | "empty" | "char"; text?: string }
  | { kind: "select-record" }
  | { kind: "space" }
  | { kind: "erase"; key: "Backspace" | "Delete" }
  | { kind: "tab"; direction: 1 | -1 }
  | { kind: "row-edge"; edge: "first" | "last"; extend: boolean }
  | { kind: "page"; direction: 1 | -1; extend: boolean };

/** A single printable character typed without Ctrl, Cmd or Alt. */
export function isPrintableKey(event: KeyLike): boolean {
  return [...event.key].length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}

/** The command of a key on a focused cell, in the table's order; null leaves the key to the page. */
export function cellKeyCommand(event: KeyLike): CellCommand | null {
  const ctrl = event.ctrlKey || event.metaKey;
  const { key, shiftKey: shift } = event;
  if (ctrl) {
    const lower = key.toLowerCase();
    if (lower === "a" && !shift) return { kind: "select-all" };
    if (lower === "d" && !shift) return { kind: "fill-down" };
    if (key === "Enter") return { kind: "create" };
    if (key === "Backspace" || key === "Delete") return { kind: "delete-record" };
    if (key === "Home" || key === "End") return { kind: "grid-edge", edge: key === "Home" ? "first" : "last", extend: shift };
    if (key === "ArrowRight" || key === "ArrowLeft") return { kind: "group", direction: key === "ArrowRight" ? 1 : -1 };
    return null;
  }
  if ((shift && key === "F10") || key === "ContextMenu") return { kind: "menu" };
  if (shift && (key === "ArrowDown" || key === "ArrowUp")) return { kind: "vertical", direction: key === "ArrowDown" ? 1 : -1, extend: true, editableOnly: false };
  if (shift && (key === "ArrowRight" || key === "ArrowLeft")) return { kind: "horizontal", direction: key === "ArrowRight" ? 1 : -1, extend: true };
  switch (key) {
    case "Escape":
      return { kind: "collapse-selection" };
    case "F2":
      return { kind: "edit", start: "keep" };
    case " ":
      return shift ? { kind: "select-record" } : { kind: "space" };
    case "Backspace":
    case "Delete":
      return event.altKey ? null : { kind: "erase", key };
    case "Tab":
      return { kind: "tab", direction: shift ? -1 : 1 };
    case "Enter":
      return { kind: "vertical", direction: shift ? -1 : 1, extend: false, editableOnly: true };
    case "ArrowDown":
    case "ArrowUp":
      return { kind: "vertical", direction: key === "ArrowDown" ? 1 : -1, extend: false, editableOnly: false };
    case "ArrowRight":
    case "ArrowLeft":
      return { kind: "horizontal", direction: key === "ArrowRight" ? 1 : -1, extend: false };
    case "Home":
    case "End":
      return { kind: "row-edge", edge: key === "Home" ? "first" : "last", extend: shift };
    case "PageDown":
    case "PageUp":
      return { kind: "page", direction: key === "PageDown" ? 1 : -1, extend: shift };
  }
  if (isPrintableKey(event)) return { kind: "edit", start: "char", text: event.key };
  return null;
}

export type EditorCommand =
  | { kind: "cancel" }
  | { kind: "highlight"; direction: 1 | -1 }
  | { kind: "commit-tab"; direction: 1 | -1 }
  | { kind: "commit-enter"; direction: 1 | -1 };

export function editorKeyCommand(event: KeyLike, suggestionsShown: boolean): EditorCommand | null {
  if (event.key === "Escape") return { kind: "cancel" };
  if (suggestionsShown && (event.key === "ArrowDown" || event.key === "ArrowUp")) return { kind: "highlight", direction: event.key === "ArrowDown" ? 1 : -1 };
  if (event.key === "Tab") return { kind: "commit-tab", direction: event.shiftKey ? -1 : 1 };
  if (event.key === "Enter") return { kind: "commit-enter", direction: event.shiftKey ? -1 : 1 };
  return null;
}

/** Next highlighted suggestion: from none the first or last; stops at the ends. */
export function nextHighlight(current: number | null, count: number, direction: 1 | -1): number | null {
  if (count === 0) return null;
  if (current === null) return direction === 1 ? 0 : count - 1;
  return Math.min(count - 1, Math.max(0, current + direction));
}

export type MenuKeyCommand =
  /** Left to the menu, which closes and gives the focus back to its cell. */
  | { kind: "close" }
  | { kind: "move"; to: "next" | "previous" | "first" | "last" }
  /** The focused item's own key: Enter and Space choose it, a typed character finds an item. */
  | { kind: "item" }
  /** Kept inside the menu: its default action is prevented, nothing behind the menu is handed it, and
   *  the focus goes into the menu when it is not there yet. */
  | { kind: "hold" };

const MENU_MOVES: Readonly<Record<string, "next" | "previous" | "first" | "last">> = { ArrowDown: "next", ArrowUp: "previous", Home: "first", End: "last" };

/**
 * What a key does while the cell action menu is open, wherever the keyboard focus is: a menu opened by
 * a right click takes the focus only once it is drawn, and until then the keys reach the cell it was
 * opened on. Except Escape, no key acts outside the menu: not the grid's keys, not Tab, not Ctrl+F.
 */
export function menuKeyCommand(event: KeyLike, focusInMenu: boolean): MenuKeyCommand {
  if (event.key === "Escape") return { kind: "close" };
  const move = MENU_MOVES[event.key];
  if (move && !event.ctrlKey && !event.metaKey && !event.altKey) return { kind: "move", to: move };
  if (focusInMenu && (event.key === "Enter" || isPrintableKey(event))) return { kind: "item" };
  return { kind: "hold" };
}

/** The menu item a move goes to among `count` enabled items, cyclically; from none the first or the last. */
export function menuItemAfter(current: number, count: number, to: "next" | "previous" | "first" | "last"): number | null {
  if (count === 0) return null;
  if (to === "first" || (to === "next" && current < 0)) return 0;
  if (to === "last" || (to === "previous" && current < 0)) return count - 1;
  return (current + (to === "next" ? 1 : -1) + count) % count;
}
