// Wheel, trackpad and pinch gestures over a chart whose x axis is time: Ctrl-wheel and pinches zoom
// around the pointer's time in steps, a horizontal scroll pans in whole bins, a vertical scroll is
// handed to the chart. The first few pixels of a scroll fix its axis, so a slightly diagonal trackpad
// stroke neither pans a scrolling list nor scrolls a panning chart.
import { recordViewportEvent } from "./records-instrumentation";
import type { InstrumentationPayload } from "./records-instrumentation";
import { roundToMultiple } from "./time-bins";

export const WHEEL_LINE_PX = 16;
export const AXIS_LOCK_PX = 6;
export const AXIS_LOCK_RELEASE_MS = 120;
export const ZOOM_STEP_PX = 100;
export const ZOOM_BURST_END_MS = 160;
export const PAN_SESSION_END_MS = 300;
export const PINCH_SCALE_PER_STEP = 1.25;

export type ZoomDirection = "in" | "out";

export interface TimeAxisWheelOptions {
  /** The container's left edge in client coordinates, or null without a container. */
  containerLeft: () => number | null;
  /** The chart body's height: what one wheel "page" is worth. */
  pageSize: number;
  plotWidth: number;
  leftMargin: number;
  domainStartMicros: number;
  domainEndMicros: number;
  panBinWidthMicros: number;
  /** The chart's fixed part of its `pan_session` event. */
  panSessionPayload: InstrumentationPayload;
  onPanRange: (deltaMicros: number) => void;
  onZoomRange: (direction: ZoomDirection, steps: number, anchorMicros: number) => void;
  onVerticalWheel?: (deltaY: number) => void;
  onInteractionStart?: () => void;
}

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages. */
  deltaMode: number;
  ctrlKey: boolean;
  clientX: number;
  preventDefault: () => void;
}

export interface GestureLike {
  scale: number;
  clientX: number;
  preventDefault: () => void;
}

export interface TimeAxisWheelTimers {
  setTimeout: (task: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  now: () => number;
  recordPanSession: (payload: InstrumentationPayload) => void;
}

const DEFAULT_TIMERS: TimeAxisWheelTimers = {
  setTimeout: (task, ms) => globalThis.setTimeout(task, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
  recordPanSession: (payload) => recordViewportEvent("pan_session", payload),
};

export interface TimeAxisWheel {
  /** The newest values and callbacks; the gesture state is kept. */
  setOptions: (options: TimeAxisWheelOptions) => void;
  handleWheel: (event: WheelLike) => void;
  gestureStart: (event: GestureLike) => void;
  gestureChange: (event: GestureLike) => void;
  gestureEnd: () => void;
  /** Clears every timer and closes (records) an open pan session. */
  dispose: () => void;
}

/** The time under a client x, rounded down; the middle of the domain without a container or width. */
export function anchorTimeAt(clientX: number, options: TimeAxisWheelOptions): number {
  const start = options.domainStartMicros;
  const span = options.domainEndMicros - start;
  const left = options.containerLeft();
  if (left === null || !(options.plotWidth > 0)) return Math.floor(start + span / 2);
  const x = Math.min(Math.max(clientX - (left + options.leftMargin), 0), options.plotWidth);
  return Math.floor(start + (x / options.plotWidth) * span);
}

/** The zoom level of a pinch scale: whole steps of 1.25 away from 1. */
export function pinchZoomLevel(scale: number): number {
  if (!(scale > 0)) return 0;
  const step = Math.log(PINCH_SCALE_PER_STEP);
  return scale >= 1 ? Math.floor(Math.log(scale) / step) : -Math.floor(Math.log(1 / scale) / step);
}

export function createTimeAxisWheel(
  initial: TimeAxisWheelOptions,
  timers: TimeAxisWheelTimers = DEFAULT_TIMERS,
): TimeAxisWheel {
  let options = initial;
  // Ctrl-wheel burst
  let zoomAccumulator = 0;
  let zoomAnchorX: number | null = null;
  let burstTimer: unknown = null;
  // Axis lock
  let lock: "horizontal" | "vertical" | null = null;
  let lockX = 0;
  let lockY = 0;
  let lockTimer: unknown = null;
  // Pan session
  let panAccumulator = 0;
  let panTimer: unknown = null;
  let session: { startedAt: number; commits: number; total: number; max: number; last: number } | null = null;
  // Pinch gesture
  let pinching = false;
  let pinchLevel = 0;
  let pinchX: number | null = null;

  const clear = (handle: unknown) => {
    if (handle !== null) timers.clearTimeout(handle);
    return null;
  };

  function releaseLock() {
    lockTimer = clear(lockTimer);
    lock = null;
    lockX = lockY = 0;
  }

  function closePanSession() {
    panTimer = clear(panTimer);
    panAccumulator = 0;
    const ended = session;
    session = null;
    // A session that shifted nothing is recorded as well: its commit count of 0 is what it tells.
    if (!ended) return;
    timers.recordPanSession({
      ...options.panSessionPayload,
      duration_ms: timers.now() - ended.startedAt,
      commit_count: ended.commits,
      total_abs_delta_micros: ended.total,
      max_abs_delta_micros: ended.max,
      last_delta_micros: ended.last,
    });
  }

  function resetBurst() {
    burstTimer = clear(burstTimer);
    zoomAccumulator = 0;
    zoomAnchorX = null;
  }

  function normalized(event: WheelLike): [number, number] {
    const factor = event.deltaMode === 1 ? WHEEL_LINE_PX : event.deltaMode === 2 ? options.pageSize : 1;
    return [event.deltaX * factor, event.deltaY * factor];
  }

  function zoomWheel(event: WheelLike, dy: number) {
    options.onInteractionStart?.();
    event.preventDefault();
    releaseLock();
    closePanSession();
    if (pinching) return;
    zoomAnchorX ??= event.clientX;
    zoomAccumulator += -dy;
    if (Math.abs(zoomAccumulator) >= ZOOM_STEP_PX) {
      const steps = Math.trunc(Math.abs(zoomAccumulator) / ZOOM_STEP_PX);
      const direction: ZoomDirection = zoomAccumulator > 0 ? "in" : "out";
      options.onZoomRange(direction, steps, anchorTimeAt(zoomAnchorX, options));
      zoomAccumulator -= Math.sign(zoomAccumulator) * steps * ZOOM_STEP_PX;
    }
    burstTimer = clear(burstTimer);
    burstTimer = timers.setTimeout(resetBurst, ZOOM_BURST_END_MS);
  }

  function pan(event: WheelLike, dx: number) {
    options.onInteractionStart?.();
    event.preventDefault();
    const scale = (options.domainEndMicros - options.domainStartMicros) / options.plotWidth;
    if (scale > 0 && Number.isFinite(scale) && dx !== 0) {
      session ??= { startedAt: timers.now(), commits: 0, total: 0, max: 0, last: 0 };
      panAccumulator += dx * scale;
      const bin = options.panBinWidthMicros;
      if (Math.abs(panAccumulator) >= bin / 2) {
        const shift = roundToMultiple(panAccumulator, bin);
        if (shift !== 0) {
          options.onPanRange(shift);
          session.commits += 1;
          session.total += Math.abs(shift);
          session.max = Math.max(session.max, Math.abs(shift));
          session.last = shift;
          panAccumulator -= shift;
        }
      }
    }
    panTimer = clear(panTimer);
    panTimer = timers.setTimeout(closePanSession, PAN_SESSION_END_MS);
  }

  return {
    setOptions(next) {
      options = next;
    },
    handleWheel(event) {
      const [dx, dy] = normalized(event);
      if (dx === 0 && dy === 0) return;
      if (event.ctrlKey) return zoomWheel(event, dy);
      if (options.onVerticalWheel) event.preventDefault();
      lockTimer = clear(lockTimer);
      lockTimer = timers.setTimeout(releaseLock, AXIS_LOCK_RELEASE_MS);
      if (lock === null) {
        lockX += dx;
        lockY += dy;
        if (Math.max(Math.abs(lockX), Math.abs(lockY)) < AXIS_LOCK_PX) return;
        lock = Math.abs(lockX) > Math.abs(lockY) ? "horizontal" : "vertical";
        if (lock === "vertical") panAccumulator = 0;
      }
      if (lock === "vertical") options.onVerticalWheel?.(dy);
      else pan(event, dx);
    },
    gestureStart(event) {
      pinching = true;
      pinchLevel = 0;
      pinchX = event.clientX;
      resetBurst();
      releaseLock();
      closePanSession();
      options.onInteractionStart?.();
      event.preventDefault();
    },
    gestureChange(event) {
      event.preventDefault();
      const level = pinchZoomLevel(event.scale);
      if (level === pinchLevel) return;
      const anchor = anchorTimeAt(pinchX ?? event.clientX, options);
      options.onZoomRange(level > pinchLevel ? "in" : "out", Math.abs(level - pinchLevel), anchor);
      pinchLevel = level;
    },
    gestureEnd() {
      pinching = false;
      pinchLevel = 0;
      pinchX = null;
    },
    dispose() {
      resetBurst();
      releaseLock();
      closePanSession();
    },
  };
}
