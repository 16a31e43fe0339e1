// Pointer and keyboard resizing of a workspace part through a CSS custom property: the property is
// written once per animation frame during a drag, committed on release and reverted on a cancelled
// pointer; the page cursor and text selection are held while the drag runs.
import type { KeyboardEvent, PointerEvent, RefObject } from "react";
import { useEffect, useRef } from "react";
import type { SizeLimits } from "./records-tab-model";
import { clampSize, keyboardResize } from "./records-tab-model";

export interface ResizeDragOptions {
  /** The element that carries the custom property. */
  target: RefObject<HTMLElement | null>;
  property: string;
  size: number;
  limits: SizeLimits;
  /** Movement along the axis that grows the part: +1 when right or down grows it, -1 when left or up does. */
  direction: 1 | -1;
  axis: "x" | "y";
  keys: { grow: string; shrink: string };
  disabled?: boolean;
  onCommit: (size: number) => void;
}

export function useResizeDrag(options: ResizeDragOptions) {
  const latest = useRef(options);
  latest.current = options;
  const drag = useRef<{ pointerId: number; start: number; startSize: number; size: number; frame: number | null } | null>(null);

  const write = (size: number) => latest.current.target.current?.style.setProperty(latest.current.property, `${size}px`);
  const release = () => {
    const current = drag.current;
    if (current?.frame !== null && current?.frame !== undefined) cancelAnimationFrame(current.frame);
    drag.current = null;
    document.body.style.removeProperty("cursor");
    document.body.style.removeProperty("user-select");
  };
  useEffect(() => release, []);

  return {
    onPointerDown(event: PointerEvent<HTMLElement>) {
      const o = latest.current;
      if (o.disabled || event.button !== 0) return;
      event.preventDefault();
      event.currentTarget.setPointerCapture(event.pointerId);
      drag.current = { pointerId: event.pointerId, start: o.axis === "x" ? event.clientX : event.clientY, startSize: o.size, size: o.size, frame: null };
      document.body.style.cursor = o.axis === "x" ? "col-resize" : "row-resize";
      document.body.style.userSelect = "none";
    },
    onPointerMove(event: PointerEvent<HTMLElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      const o = latest.current;
      const moved = (o.axis === "x" ? event.clientX : event.clientY) - current.start;
      current.size = clampSize(current.startSize + o.direction * moved, o.limits);
      if (current.frame === null) {
        current.frame = requestAnimationFrame(() => {
          if (drag.current) {
            drag.current.frame = null;
            write(drag.current.size);
          }
        });
      }
    },
    onPointerUp(event: PointerEvent<HTMLElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      release();
      write(current.size);
      latest.current.onCommit(current.size);
    },
    onPointerCancel(event: PointerEvent<HTMLElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      release();
      write(current.startSize);
    },
    onKeyDown(event: KeyboardEvent<HTMLElement>) {
      const o = latest.current;
      if (o.disabled) return;
      const next = keyboardResize(o.size, event.key, o.keys, o.limits);
      if (next === null) return;
      event.preventDefault();
      write(next);
      o.onCommit(next);
    },
  };
}
