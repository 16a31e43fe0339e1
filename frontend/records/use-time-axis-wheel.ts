// The wheel gestures of a time chart bound to its container element. The wheel listener is attached
// natively and not passive (React's own wheel listeners are passive, so they could not keep the page
// from scrolling or zooming), as are the pinch listeners where the web view has gesture events.
import { useEffect, useLayoutEffect, useMemo } from "react";
import { createTimeAxisWheel } from "./time-axis-wheel";
import type { GestureLike, TimeAxisWheelOptions, WheelLike } from "./time-axis-wheel";

export interface UseTimeAxisWheelOptions extends Omit<TimeAxisWheelOptions, "containerLeft"> {
  container: HTMLElement | null;
}

/**
 * Attaches the gestures to `container` and returns the wheel handler it uses, for a caller that must
 * route wheel events of another element to the chart (never attach it to the container again).
 */
export function useTimeAxisWheel(options: UseTimeAxisWheelOptions): (event: WheelLike) => void {
  const { container } = options;
  const wheel = useMemo(
    () =>
      createTimeAxisWheel({
        ...options,
        containerLeft: () => null,
      }),
    // One gesture state for the life of the chart; the newest options are handed over below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useLayoutEffect(() => {
    wheel.setOptions({
      ...options,
      containerLeft: () => (container ? container.getBoundingClientRect().left : null),
    });
  });

  useEffect(() => {
    if (!container) return;
    const onWheel = (event: WheelEvent) => wheel.handleWheel(event);
    const gesture = (handler: (event: GestureLike) => void) => (event: Event) => handler(event as unknown as GestureLike);
    const onStart = gesture(wheel.gestureStart);
    const onChange = gesture(wheel.gestureChange);
    const onEnd = () => wheel.gestureEnd();
    container.addEventListener("wheel", onWheel, { passive: false });
    container.addEventListener("gesturestart", onStart, { passive: false });
    container.addEventListener("gesturechange", onChange, { passive: false });
    container.addEventListener("gestureend", onEnd, { passive: false });
    return () => {
      container.removeEventListener("wheel", onWheel);
      container.removeEventListener("gesturestart", onStart);
      container.removeEventListener("gesturechange", onChange);
      container.removeEventListener("gestureend", onEnd);
    };
  }, [container, wheel]);

  useEffect(() => () => wheel.dispose(), [wheel]);

  return wheel.handleWheel;
}
