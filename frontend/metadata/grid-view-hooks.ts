// The hooks `MetadataGrid` is drawn with: kept models, the header that follows the body, the scroll bar
// check, the page-wide keys (Ctrl+F, saving now), the keys of the open cell menu and the focus of the cell
// editor and of the tab's requests.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import type { EditorState, GridController } from "./grid-controller";
import type { GridFocusTarget } from "./grid-focus";
import { menuItemAfter, menuKeyCommand } from "./grid-keys";
import type { GridColumnsModel } from "./grid-model";
import type { MetadataFocusRequest } from "./grid-types";

/** A value made anew whenever one of its keys changes. */
export function useCacheFor<T>(create: () => T, keys: readonly unknown[]): T {
  const held = useRef<{ keys: readonly unknown[]; value: T } | null>(null);
  if (!held.current || held.current.keys.some((key, index) => key !== keys[index])) held.current = { keys, value: create() };
  return held.current.value;
}

/**
 * Keeps the previous column list when the shown columns are the same ones, so cached slots stay valid;
 * the same input answers the same object, so a render that changes no column rebuilds no model.
 */
export function useStableColumns<R, V>(model: GridColumnsModel<R, V>): GridColumnsModel<R, V> {
  const previous = useRef<{ input: GridColumnsModel<R, V>; output: GridColumnsModel<R, V> } | null>(null);
  const held = previous.current;
  if (held?.input === model) return held.output;
  const kept = held?.output.columns;
  const same = kept !== undefined && kept.length === model.columns.length && kept.every((column, index) => column === model.columns[index]);
  const output = same ? { ...model, columns: kept } : model;
  previous.current = { input: model, output };
  return output;
}

/** Passes the tab's focus requests to the grid once each, reporting each when it is settled. */
export function useFocusRequests(
  focusRequest: MetadataFocusRequest | null | undefined,
  focusTarget: (target: GridFocusTarget, exact: boolean, changing: boolean, done?: () => void) => void,
  onFocusRequestHandled: ((id: MetadataFocusRequest["id"]) => void) | undefined,
): void {
  const handledRequest = useRef<MetadataFocusRequest["id"] | null>(null);
  useEffect(() => {
    if (!focusRequest || handledRequest.current === focusRequest.id) return;
    handledRequest.current = focusRequest.id;
    focusTarget(focusRequest.target, false, false, () => onFocusRequestHandled?.(focusRequest.id));
  }, [focusRequest, focusTarget, onFocusRequestHandled]);
}

/** An editor that opens takes the focus, its caret at the start or the end of its text. */
export function useEditorFocus(editing: EditorState | null, editorElement: RefObject<HTMLInputElement | null>): void {
  useLayoutEffect(() => {
    const input = editorElement.current;
    if (!editing || !input || document.activeElement === input) return;
    input.focus({ preventScroll: true });
    const at = editing.caret === "start" ? 0 : input.value.length;
    input.setSelectionRange(at, at);
  }, [editing, editorElement]);
}

/** The editor's highlighted suggestion stays among its matches when fewer match its text. */
export function useHighlightInRange(editing: EditorState | null, matches: readonly unknown[] | null, setEditing: (editing: EditorState) => void): void {
  useEffect(() => {
    if (!editing || editing.highlight === null || !matches) return;
    if (editing.highlight >= matches.length) setEditing({ ...editing, highlight: matches.length > 0 ? matches.length - 1 : null });
  });
}

const CELL_MENU = '[data-testid="metadata-cell-actions"]';
const ENABLED_MENU_ITEMS = '[role="menuitem"]:not([data-disabled])';

// The open cell action menus of mounted grids: while one is open, the page's own keys (Ctrl+F) stand back.
const openCellMenus = new Set<object>();

/** The open menu's enabled items, and the index of the focused one (-1 when the focus is elsewhere). */
function cellMenuItems(popup: HTMLElement | null): { items: HTMLElement[]; current: number } {
  const items = popup ? [...popup.querySelectorAll<HTMLElement>(ENABLED_MENU_ITEMS)] : [];
  return { items, current: items.indexOf(document.activeElement as HTMLElement) };
}

/**
 * The focus of the cell action menu, opened at `point` from a cell rather than a trigger. Its first
 * enabled item takes the focus once it is drawn. While it is open it holds the keyboard, however it was
 * opened: the arrows, Home and End move through its enabled items, Escape and its items' own keys are
 * left to it, and every other key stays inside it. The keys are taken on their way down, before the
 * cell it was opened on (which keeps the focus until the menu is drawn) or the page's Ctrl+F can act.
 */
export function useCellMenuFocus(point: { x: number; y: number } | null): void {
  useLayoutEffect(() => {
    if (!point) return;
    let frames = 0;
    let frame = 0;
    const focusFirst = () => {
      const popup = document.querySelector<HTMLElement>(CELL_MENU);
      const { items, current } = cellMenuItems(popup);
      if (current >= 0) return;
      if (items.length > 0) items[0].focus();
      else if (frames++ < 8) frame = requestAnimationFrame(focusFirst);
    };
    frame = requestAnimationFrame(focusFirst);
    return () => cancelAnimationFrame(frame);
  }, [point]);

  const open = point !== null;
  useEffect(() => {
    if (!open) return;
    const token = {};
    openCellMenus.add(token);
    const onKey = (event: KeyboardEvent) => {
      const popup = document.querySelector<HTMLElement>(CELL_MENU);
      const command = menuKeyCommand(event, popup?.contains(document.activeElement) ?? false);
      if (command.kind === "close" || command.kind === "item") return;
      event.preventDefault();
      event.stopPropagation();
      const { items, current } = cellMenuItems(popup);
      const next = command.kind === "move" ? menuItemAfter(current, items.length, command.to) : current >= 0 ? current : menuItemAfter(-1, items.length, "first");
      if (next !== null) items[next].focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      openCellMenus.delete(token);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);
}

/** Any scrolling outside the menu closes it (`setMenu(null)`). */
export function useMenuClosesOnScroll(menuOpen: boolean, setMenu: (menu: null) => void): void {
  useEffect(() => {
    if (!menuOpen) return;
    const onScroll = (event: Event) => {
      if (event.target instanceof Element && event.target.closest('[data-testid="metadata-cell-actions"]')) return;
      setMenu(null);
    };
    window.addEventListener("scroll", onScroll, true);
    return () => window.removeEventListener("scroll", onScroll, true);
  }, [menuOpen, setMenu]);
}

// The open cell editors of mounted grids: a page-wide command (saving now) commits their text first.
const openEditorCommits = new Set<() => void>();

/** Commits the text of any open cell editor, as leaving the editor would, keeping the focus on its cell. */
export function commitOpenCellEditors(): void {
  for (const commitEditor of [...openEditorCommits]) commitEditor();
}

/** A page-wide command (saving now) commits the open editor's text first, keeping the focus on its cell. */
export function useOpenEditorCommit<R, V>(controller: GridController<R, V>): void {
  useEffect(() => {
    const commitEditor = () => controller.commitInPlace();
    openEditorCommits.add(commitEditor);
    return () => void openEditorCommits.delete(commitEditor);
  }, [controller]);
}

/** The page's open modal dialogs (the UI kit's and the alert dialogs), and any dialog holding `target`. */
const MODAL_DIALOGS = '[data-slot="dialog-content"], [role="dialog"][aria-modal="true"], [role="alertdialog"]';

/** Whether a key pressed on `target` belongs to a modal dialog or an open cell menu rather than to the page behind it. */
function keyBelongsToOverlay(target: EventTarget | null): boolean {
  if (openCellMenus.size > 0) return true;
  if (target instanceof Element && target.closest(`${MODAL_DIALOGS}, [role="dialog"]`)) return true;
  return document.querySelector(MODAL_DIALOGS) !== null;
}

/**
 * Ctrl+F focuses the search field while the grid is shown, from anywhere in the page: the key is taken
 * on its way down, before a cell editor can stop it, and the browser's own find never runs. While a
 * modal dialog or the cell action menu is open the key is theirs: the focus stays in them.
 */
export function useSearchShortcut<R, V>(controller: GridController<R, V>, bodyRef: RefObject<HTMLDivElement | null>, searchRef: RefObject<HTMLInputElement | null>): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "f" || event.altKey || event.shiftKey) return;
      const body = bodyRef.current;
      if (!body || body.offsetParent === null || keyBelongsToOverlay(event.target)) return;
      event.preventDefault();
      controller.commitInPlace();
      searchRef.current?.focus();
      searchRef.current?.select();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [controller, bodyRef, searchRef]);
}

/** The header follows the body's horizontal scroll; wheel over the header scrolls the body. Answers the body's scroll handler. */
export function useHeaderFollowsBody(headerRef: RefObject<HTMLDivElement | null>, bodyRef: RefObject<HTMLDivElement | null>): () => void {
  useEffect(() => {
    const header = headerRef.current;
    if (!header) return;
    const onWheel = (event: WheelEvent) => {
      const body = bodyRef.current;
      if (!body) return;
      const beforeTop = body.scrollTop;
      const beforeLeft = body.scrollLeft;
      if (event.shiftKey && event.deltaX === 0) body.scrollLeft += event.deltaY;
      else {
        body.scrollTop += event.deltaY;
        body.scrollLeft += event.deltaX;
      }
      if (body.scrollTop !== beforeTop || body.scrollLeft !== beforeLeft) event.preventDefault();
    };
    header.addEventListener("wheel", onWheel, { passive: false });
    return () => header.removeEventListener("wheel", onWheel);
  }, [headerRef, bodyRef]);
  return () => {
    if (headerRef.current && bodyRef.current) headerRef.current.scrollLeft = bodyRef.current.scrollLeft;
  };
}

/** Whether the body shows its vertical scroll bar: whenever its content is taller than itself. */
export function useVerticalScrollbar(bodyRef: RefObject<HTMLDivElement | null>, totalHeight: number): boolean {
  const [verticalScrollbar, setVerticalScrollbar] = useState(false);
  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body) return;
    const check = () => setVerticalScrollbar(totalHeight > body.clientHeight);
    check();
    const observer = new ResizeObserver(check);
    observer.observe(body);
    return () => observer.disconnect();
    // Checked again once the bar shows or hides: it changes the body's layout.
  }, [bodyRef, totalHeight, verticalScrollbar]);
  return verticalScrollbar;
}
