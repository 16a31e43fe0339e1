// What the grid's view reads from the page: the cell, rail or row strip under an element, and bringing a
// focused cell into the body's view past the pinned columns.
import type { GridColumnsModel } from "./grid-model";
import type { CellAddress } from "./grid-types";

export const cellSelector = (key: string) => `[data-metadata-focusable-cell="${key}"]`;

/** Whether an event came from inside an open cell editor (which handles its own keys and pointer). */
export function inCellEditor(element: Element): boolean {
  return element.closest("[data-metadata-edit-input]") !== null;
}

export function addressOf(element: Element | null): CellAddress | null {
  const cell = element?.closest("[data-metadata-focusable-cell]");
  const key = cell?.getAttribute("data-metadata-focusable-cell");
  if (!key) return null;
  const [rowIndex, subRowIndex, columnIndex] = key.split(":").map(Number);
  return { rowIndex, subRowIndex, columnIndex };
}

export function railRowOf(element: Element | null): number | null {
  const value = element?.closest("[data-metadata-record-rail]")?.getAttribute("data-metadata-record-rail");
  return value ? Number(value.slice(4)) : null;
}

export function stripRowOf(element: Element | null): number | null {
  const value = element?.closest("[data-metadata-row-selector]")?.getAttribute("data-metadata-row-selector") ?? element?.closest("[data-metadata-record-rail]")?.getAttribute("data-metadata-record-rail")?.replace("top:", "");
  return value ? Number(value.split(":")[0]) : null;
}

/** How a press or key on a record's rail changes the record-row selection. */
export function rowSelectMode(event: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): "plain" | "extend" | "toggle" {
  return event.shiftKey ? "extend" : event.ctrlKey || event.metaKey ? "toggle" : "plain";
}

/** Scrolls the body so that a focused cell shows whole, clear of the pinned columns on its left. */
export function bringIntoView<R, V>(body: HTMLElement, element: HTMLElement, columns: GridColumnsModel<R, V>): void {
  const bodyRect = body.getBoundingClientRect();
  const rect = element.getBoundingClientRect();
  const visibleBottom = bodyRect.top + body.clientHeight;
  if (rect.top < bodyRect.top) body.scrollTop -= bodyRect.top - rect.top;
  else if (rect.bottom > visibleBottom) body.scrollTop += rect.bottom - visibleBottom;
  if (element.closest("[data-metadata-pinned]")) return;
  const { pinnedLefts, widths: columnWidths, gutters } = columns;
  let pinnedRight = bodyRect.left;
  pinnedLefts.forEach((left, index) => {
    if (left !== null) pinnedRight = Math.max(pinnedRight, bodyRect.left + left + columnWidths[index] + gutters[index]);
  });
  if (pinnedRight === bodyRect.left) pinnedRight += 18;
  const visibleRight = bodyRect.left + body.clientWidth;
  if (rect.left < pinnedRight) body.scrollLeft -= pinnedRight - rect.left;
  else if (rect.right > visibleRight) body.scrollLeft += Math.min(rect.right - visibleRight, rect.left - pinnedRight);
}

/**
 * A pointer drag followed on the window: moves are passed on once a frame (the last one before the
 * release too), and the drag ends on release, on cancel, when the button is found up, or when another
 * drag starts.
 */
export class WindowDrag {
  private frame = 0;
  private end: (() => void) | null = null;

  start(onMove: (event: PointerEvent) => void, onEnd: (event: PointerEvent | null) => void): void {
    this.end?.();
    let last: PointerEvent | null = null;
    const move = (event: PointerEvent) => {
      if ((event.buttons & 1) === 0) return finish(event);
      last = event;
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        if (last) onMove(last);
      });
    };
    const finish = (event: PointerEvent | null) => {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
      if (last && event) onMove(last);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
      this.end = null;
      onEnd(event);
    };
    const up = (event: PointerEvent) => finish(event);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    this.end = () => finish(null);
  }

  /** Ends a running drag as if the pointer had gone (no last move is replayed). */
  cancel(): void {
    this.end?.();
  }
}
