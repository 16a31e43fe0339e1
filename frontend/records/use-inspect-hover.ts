// The data under the pointer of a chart while the inspect modifier is held: picked once per animation
// frame from the last pointer position, also when the modifier is pressed or released without a move.
import { useCallback, useEffect, useRef, useState } from "react";
import { useInspectModifier } from "./use-inspect-modifier";

export interface PointerAt {
  x: number;
  y: number;
}

/** `pick` gives what lies under a pointer position (chart coordinates), or null. */
export function useInspectHover<T>(pick: (at: PointerAt) => T | null) {
  const inspecting = useInspectModifier();
  const [hover, setHover] = useState<T | null>(null);
  const pointer = useRef<PointerAt | null>(null);
  const frame = useRef<number | null>(null);
  const latest = useRef({ pick, inspecting });
  latest.current = { pick, inspecting };
  const update = useCallback(() => {
    frame.current = null;
    const at = pointer.current;
    setHover(latest.current.inspecting && at ? latest.current.pick(at) : null);
  }, []);
  const schedule = useCallback(() => {
    if (frame.current === null) frame.current = requestAnimationFrame(update);
  }, [update]);
  useEffect(() => schedule(), [inspecting, schedule]);
  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
  }, []);
  return {
    hover,
    move: useCallback((at: PointerAt) => {
      pointer.current = at;
      schedule();
    }, [schedule]),
    leave: useCallback(() => {
      pointer.current = null;
      setHover(null);
    }, []),
    clear: useCallback(() => setHover(null), []),
  };
}
