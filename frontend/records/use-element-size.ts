import type { RefObject } from "react";
import { useLayoutEffect, useState } from "react";

export interface ElementSize {
  width: number;
  height: number;
  measured: boolean;
}

/** The element's content size, kept up to date by a resize observer; `initial` until first measured. */
export function useElementSize(ref: RefObject<Element | null>, initial: { width: number; height: number }): ElementSize {
  const [size, setSize] = useState<ElementSize>({ ...initial, measured: false });
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      const rect = element.getBoundingClientRect();
      setSize((old) =>
        old.measured && old.width === Math.round(rect.width) && old.height === Math.round(rect.height)
          ? old
          : { width: Math.round(rect.width), height: Math.round(rect.height), measured: true },
      );
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}
