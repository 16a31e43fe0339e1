// `MetadataGrid`'s drags: a press on a record's rail selects record rows and a drag over the rails
// extends them; a press on a cell selects it and a drag extends the range; a column's resize handle
// changes the widths of its columns. Moves are followed on the window, once a frame.
import type { PointerEvent as ReactPointerEvent } from "react";
import type { GridActions, GridViewParts } from "./grid-actions";
import { addressOf, railRowOf, stripRowOf } from "./grid-dom";
import { minWidth, resizedWidths } from "./grid-layout";
import { activeCell, isFocusable } from "./grid-navigation";
import { cellKey } from "./grid-types";

export function gridDrags<R, V>(parts: GridViewParts<R, V>, actions: GridActions<R, V>) {
  const { controller, modelRef, bodyRef, drag } = parts;
  const { selectRows, applyRows, commit, setSelection } = actions;
  const startWindowDrag = (onMove: (event: PointerEvent) => void, onEnd: (event: PointerEvent | null) => void) => drag.start(onMove, onEnd);

  const onBodyPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-metadata-edit-input]")) return;
    const isMac = /Mac|iPhone|iPad/.test(navigator.platform);
    if (event.button !== 0 || (isMac && event.ctrlKey)) return;
    const rail = railRowOf(target);
    if (rail !== null) {
      event.preventDefault();
      if (modelRef.current.byRowIndex.get(rail)?.pinned) return;
      (target.closest("button") as HTMLButtonElement | null)?.focus({ preventScroll: true });
      const mode = event.shiftKey ? "extend" : event.ctrlKey || event.metaKey ? "toggle" : "plain";
      const onlySelected = mode === "plain" && controller.state.selectedRows.size === 1 && controller.state.selectedRows.has(rail);
      if (!onlySelected) selectRows(rail, mode);
      const state = { anchor: controller.state.rowAnchor ?? rail, moved: false, clearOnRelease: onlySelected, start: rail };
      startWindowDrag(
        (move) => {
          const over = stripRowOf(document.elementFromPoint(move.clientX, move.clientY));
          if (over === null || (over === state.start && !state.moved)) return;
          state.moved = true;
          controller.state.rowAnchor = state.anchor;
          selectRows(over, "extend");
        },
        () => {
          if (state.clearOnRelease && !state.moved) applyRows(new Set(), null);
        },
      );
      return;
    }
    const address = addressOf(target);
    if (!address || !isFocusable(modelRef.current.plan, address)) return;
    event.preventDefault();
    if (controller.state.editing && controller.state.editing.key !== cellKey(address)) commit(controller.state.editing.text);
    const current = controller.state.selection;
    const anchor = event.shiftKey && current ? current.anchor : address;
    const active = event.shiftKey && current ? activeCell(current) : address;
    const initial = { anchor, focus: address, active };
    setSelection(initial);
    controller.rememberKey(active);
    controller.focusWith(active, initial);
    const state = { anchor, active };
    startWindowDrag(
      (move) => {
        const over = addressOf(document.elementFromPoint(move.clientX, move.clientY));
        if (!over) return;
        setSelection({ anchor: state.anchor, focus: over, active: state.active });
      },
      () => {
        const final = controller.state.selection;
        if (!final) return;
        controller.focusWith(state.active, final);
      },
    );
  };
  const resizeStart = (event: ReactPointerEvent, indexes: number[]) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const current = modelRef.current.columns;
    const startWidths = indexes.map((index) => current.widths[index]);
    const minimums = indexes.map((index) => minWidth(current.columns[index]));
    const ids = indexes.map((index) => current.columns[index].id);
    const startX = event.clientX;
    const startScroll = bodyRef.current?.scrollLeft ?? 0;
    const previous = { userSelect: document.body.style.userSelect, cursor: document.body.style.cursor };
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
    startWindowDrag(
      (move) => {
        const next = resizedWidths(startWidths, minimums, move.clientX - startX + ((bodyRef.current?.scrollLeft ?? 0) - startScroll));
        controller.setWidths(Object.fromEntries(ids.map((id, i) => [id, next[i]])));
      },
      () => {
        document.body.style.userSelect = previous.userSelect;
        document.body.style.cursor = previous.cursor;
      },
    );
  };

  return { onBodyPointerDown, resizeStart };
}
