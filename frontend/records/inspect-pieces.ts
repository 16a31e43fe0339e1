// What the Data Explorer's inspect tooltips share without React: the page-wide inspect modifier (the
// Alt key: data tooltips show only while it is held), the timestamp text and the circle radius of an
// animal detection rate.
import { formatDuration } from "./time-bins";
import { MONTH_ABBREVIATIONS } from "./time-axis-labels";

/** What the modifier reads of a key event. */
export interface InspectKeyEvent {
  altKey: boolean;
  key?: string;
}

export interface InspectModifierTarget {
  addKeyListener: (type: "keydown" | "keyup", listener: (event: InspectKeyEvent) => void) => void;
  removeKeyListener: (type: "keydown" | "keyup", listener: (event: InspectKeyEvent) => void) => void;
  addBlurListener: (listener: () => void) => void;
  removeBlurListener: (listener: () => void) => void;
  addVisibilityListener: (listener: () => void) => void;
  removeVisibilityListener: (listener: () => void) => void;
  documentHidden: () => boolean;
}

export interface InspectModifier {
  isHeld: () => boolean;
  /** The first subscriber attaches the listeners, the last one removes them and resets the state. */
  subscribe: (listener: () => void) => () => void;
}

export function createInspectModifier(target: InspectModifierTarget): InspectModifier {
  let held = false;
  const listeners = new Set<() => void>();
  const set = (value: boolean) => {
    if (value === held) return;
    held = value;
    for (const listener of [...listeners]) listener();
  };
  const onKeyDown = (event: InspectKeyEvent) => set(event.altKey);
  // The release of Alt itself ends the hold: WebKitGTK still reports the Alt flag on that event.
  const onKeyUp = (event: InspectKeyEvent) => set(event.key === "Alt" ? false : event.altKey);
  const onBlur = () => set(false);
  const onVisibility = () => {
    if (target.documentHidden()) set(false);
  };
  return {
    isHeld: () => held,
    subscribe(listener) {
      if (listeners.size === 0) {
        target.addKeyListener("keydown", onKeyDown);
        target.addKeyListener("keyup", onKeyUp);
        target.addBlurListener(onBlur);
        target.addVisibilityListener(onVisibility);
      }
      listeners.add(listener);
      return () => {
        if (!listeners.delete(listener) || listeners.size > 0) return;
        target.removeKeyListener("keydown", onKeyDown);
        target.removeKeyListener("keyup", onKeyUp);
        target.removeBlurListener(onBlur);
        target.removeVisibilityListener(onVisibility);
        held = false;
      };
    },
  };
}

function browserTarget(): InspectModifierTarget {
  const win = typeof window === "undefined" ? null : window;
  const doc = typeof document === "undefined" ? null : document;
  return {
    addKeyListener: (type, listener) => win?.addEventListener(type, listener),
    removeKeyListener: (type, listener) => win?.removeEventListener(type, listener),
    addBlurListener: (listener) => win?.addEventListener("blur", listener),
    removeBlurListener: (listener) => win?.removeEventListener("blur", listener),
    addVisibilityListener: (listener) => doc?.addEventListener("visibilitychange", listener),
    removeVisibilityListener: (listener) => doc?.removeEventListener("visibilitychange", listener),
    documentHidden: () => doc?.visibilityState === "hidden",
  };
}

/** The page's one inspect modifier. */
export const inspectModifier = createInspectModifier(browserTarget());

const pad2 = (n: number) => String(n).padStart(2, "0");

/** "Mar 4, 2024 10:05", with ":ss" only when the seconds are not 0 (UTC). */
export function formatInspectTimestamp(micros: number): string {
  const date = new Date(Math.floor(micros / 1000));
  const seconds = date.getUTCSeconds();
  const time = `${pad2(date.getUTCHours())}:${pad2(date.getUTCMinutes())}${seconds !== 0 ? `:${pad2(seconds)}` : ""}`;
  return `${MONTH_ABBREVIATIONS[date.getUTCMonth()]} ${date.getUTCDate()}, ${date.getUTCFullYear()} ${time}`;
}

/** The bucket label's two texts: the start's timestamp and the width as a duration. */
export function bucketLabelParts(startMicros: number, widthMicros: number): { start: string; width: string } {
  return { start: formatInspectTimestamp(startMicros), width: formatDuration(widthMicros) };
}

export const RATE_CIRCLE_FULL_RADIUS_PX = 22;
export const RATE_CIRCLE_CAP_PER_HOUR = 1000;
export const RATE_CIRCLE_LEGEND_STOPS: readonly number[] = [0.1, 1, 10, 100, 1000];

/** The radius of an animal detection rate's circle: square root of a log scale, capped at 1000/h. */
export function rateCircleRadius(ratePerHour: number): number {
  if (!Number.isFinite(ratePerHour) || ratePerHour <= 0) return 0;
  const capped = Math.min(ratePerHour, RATE_CIRCLE_CAP_PER_HOUR);
  return Math.sqrt(Math.log1p(capped) / Math.log1p(RATE_CIRCLE_CAP_PER_HOUR)) * RATE_CIRCLE_FULL_RADIUS_PX;
}
