// What the Records tab's queries, charts and gestures cost, reported to the desktop shell's
// instrumentation log. Sending is fire-and-forget and happens only inside the desktop application;
// per-frame measurements are summarised in batches so that a drag yields a few events, not hundreds.
import { backendCapabilities, invokeBackend } from "../shared/backend";

export type InstrumentationPayload = Record<string, unknown>;

export interface FrontendEvent {
  target: string;
  name: string;
  payload?: InstrumentationPayload | null;
}

export const QUERY_TARGET = "records.query.frontend";
export const VIEWPORT_TARGET = "records.viewport.frontend";
/** The `surface` of the detail matrix's viewport events. */
export const MATRIX_SURFACE = "matrix";
export const INTERACTION_TARGET = "records.interaction";

export interface InstrumentationSink {
  enabled: () => boolean;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
}

const DEFAULT_SINK: InstrumentationSink = {
  enabled: () => backendCapabilities.frontendInstrumentation,
  invoke: (command, args) => invokeBackend(command, args),
};

let sink: InstrumentationSink = DEFAULT_SINK;

/** Replaces where events go (tests); without an argument restores the page's own. */
export function setInstrumentationSink(next: InstrumentationSink = DEFAULT_SINK): void {
  sink = next;
}

/** Sends one event with `instrumentation_record`; nothing outside the desktop runtime. Never throws. */
export function recordFrontendEvent(event: FrontendEvent): void {
  try {
    if (!sink.enabled()) return;
    const args = { event: { target: event.target, name: event.name, payload: event.payload ?? null } };
    void sink.invoke("instrumentation_record", args).catch(() => undefined);
  } catch {
    // instrumentation never disturbs the view
  }
}

export function recordViewportEvent(name: string, payload: InstrumentationPayload | null = null): void {
  recordFrontendEvent({ target: VIEWPORT_TARGET, name, payload });
}

export function recordInteractionEvent(name: string, payload: InstrumentationPayload | null = null): void {
  recordFrontendEvent({ target: INTERACTION_TARGET, name, payload });
}

export const nowMs = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

// ---- Argument summaries of query_lifecycle ----

const SAMPLE_LENGTH = 5;
const MAX_OBJECT_DEPTH = 3;

/** Lists become {length, sample of five}, objects three levels deep "[object]"; the rest is copied. */
export function summarizeQueryArgs(value: unknown, depth = 0): unknown {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) {
    return { length: value.length, sample: value.slice(0, SAMPLE_LENGTH).map((v) => summarizeQueryArgs(v, depth + 1)) };
  }
  if (depth >= MAX_OBJECT_DEPTH) return "[object]";
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) out[key] = summarizeQueryArgs(item, depth + 1);
  return out;
}

export type QueryPhase = "start" | "success" | "error" | "cancel";

export function recordQueryLifecycle(
  command: string,
  phase: QueryPhase,
  dataRevision: number,
  args: unknown,
  extra: InstrumentationPayload = {},
): void {
  recordFrontendEvent({
    target: QUERY_TARGET,
    name: "query_lifecycle",
    payload: { command, phase, data_revision: dataRevision, args: summarizeQueryArgs(args), ...extra },
  });
}

// ---- query_window ----

export interface QueryWindowBounds {
  startMicros: number;
  endMicros: number;
}

/** The nine keys every `query_window` payload starts with, after `surface`. */
export function queryWindowPayload(
  surface: string,
  visibleStart: number,
  visibleEnd: number,
  window: QueryWindowBounds,
  extra: InstrumentationPayload = {},
): InstrumentationPayload {
  return {
    surface,
    visible_start_micros: visibleStart,
    visible_end_micros: visibleEnd,
    visible_span_micros: visibleEnd - visibleStart,
    query_start_micros: window.startMicros,
    query_end_micros: window.endMicros,
    query_span_micros: window.endMicros - window.startMicros,
    left_buffer_micros: visibleStart - window.startMicros,
    right_buffer_micros: window.endMicros - visibleEnd,
    ...extra,
  };
}

// ---- updating_indicator of the matrix's bin tooltip ----

export interface BinTooltipBin {
  rowId: string;
  startMicros: number;
  endMicros: number;
}

export interface BinTooltipState {
  inspecting: boolean;
  points: boolean;
  /** The pointer is over the body of the plot. */
  cursorPresent: boolean;
  bin: BinTooltipBin | null;
  fetching: boolean;
  stale: boolean;
  failed: boolean;
  /** The latest `bin_detail` answer held by the query, current or not. */
  data: { row_id: string; start_micros: number; end_micros: number } | undefined;
  /** The answer is current and names the hovered bin, so the card shows its figures. */
  detailPresent: boolean;
}

/** The card waits (shows "Updating...") while it is shown and has neither figures nor a failure. */
export function binTooltipIndicatorPayload(surface: string, s: BinTooltipState): InstrumentationPayload {
  const shown = s.inspecting && !s.points && s.bin !== null;
  return {
    surface,
    source: "bin_tooltip",
    visible: shown && !s.detailPresent && !s.failed,
    inspect_modifier_active: s.inspecting,
    scatter_mode: s.points,
    hovered_bin_present: s.bin !== null,
    hovered_cursor_present: s.cursorPresent,
    detail_present: s.detailPresent,
    query_fetching: s.fetching,
    query_stale: s.stale,
    query_has_data: s.data !== undefined,
    hovered_row_id: s.bin?.rowId ?? null,
    hovered_start_micros: s.bin?.startMicros ?? null,
    hovered_end_micros: s.bin?.endMicros ?? null,
    data_row_id: s.data?.row_id ?? null,
    data_start_micros: s.data?.start_micros ?? null,
    data_end_micros: s.data?.end_micros ?? null,
  };
}

// ---- Timing batches (canvas_draw, render_commit) ----

export interface BatchTimers {
  setTimeout: (task: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const DEFAULT_TIMERS: BatchTimers = {
  setTimeout: (task, ms) => globalThis.setTimeout(task, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const BATCH_WINDOW_MS = 500;
/** A diagnostics draw this slow is reported at once. */
export const SLOW_DRAW_MS = 16;

export interface TimingSummary {
  count: number;
  avg_ms: number;
  max_ms: number;
}

export interface TimingBatch {
  add: (durationMs: number) => void;
  /** Sends what is batched (nothing when empty). */
  flush: () => void;
  /** Drops what is batched without sending. */
  discard: () => void;
}

interface Accumulator<S, P> {
  add: (sample: S) => void;
  /** What the batch sends, or null when it holds nothing. */
  payload: () => P | null;
}

/**
 * Samples gathered from the first one for a window, then handed to `onFlush` together; `flushNow`
 * says of a sample that the batch must go at once.
 */
function createWindowedBatch<S, P>(
  newAccumulator: () => Accumulator<S, P>,
  onFlush: (payload: P) => void,
  options: { windowMs?: number; timers?: BatchTimers; flushNow?: (sample: S) => boolean },
) {
  const timers = options.timers ?? DEFAULT_TIMERS;
  let accumulator = newAccumulator();
  let timer: unknown = null;
  const discard = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    accumulator = newAccumulator();
  };
  const flush = () => {
    const payload = accumulator.payload();
    discard();
    if (payload !== null) onFlush(payload);
  };
  const add = (sample: S) => {
    accumulator.add(sample);
    if (options.flushNow?.(sample)) return flush();
    if (timer === null) timer = timers.setTimeout(flush, options.windowMs ?? BATCH_WINDOW_MS);
  };
  return { add, flush, discard };
}

const positiveMs = (ms: number) => (Number.isFinite(ms) && ms > 0 ? ms : 0);

function createTimingAccumulator(): Accumulator<number, TimingSummary> {
  let count = 0;
  let total = 0;
  let max = 0;
  return {
    add(ms) {
      count += 1;
      total += positiveMs(ms);
      max = Math.max(max, positiveMs(ms));
    },
    payload: () => (count === 0 ? null : { count, avg_ms: total / count, max_ms: max }),
  };
}

/**
 * Durations summed over a window of 500 ms from the first one; a duration of at least `flushAtMs`
 * sends the batch at once.
 */
export function createTimingBatch(
  onFlush: (summary: TimingSummary) => void,
  options: { flushAtMs?: number; windowMs?: number; timers?: BatchTimers } = {},
): TimingBatch {
  const { flushAtMs } = options;
  return createWindowedBatch(createTimingAccumulator, onFlush, {
    ...options,
    flushNow: flushAtMs === undefined ? undefined : (ms) => positiveMs(ms) >= flushAtMs,
  });
}

// ---- matrix_draw ----

/** What one body draw of the detail matrix reports. */
export interface MatrixDrawStats {
  renderer: "webgl2" | "canvas2d" | string;
  total_ms: number;
  visible_row_count?: number;
  source_detection_count?: number;
  point_count?: number;
  cell_count?: number;
  [key: string]: unknown;
}

export const MATRIX_DRAW_STAGES = [
  "renderer_acquire_ms",
  "canvas_resize_ms",
  "style_ms",
  "row_band_build_ms",
  "point_build_ms",
  "gpu_submit_ms",
] as const;

const WEBGL_SAMPLE_KEYS = [
  ...MATRIX_DRAW_STAGES,
  "highlighted_point_count",
  "muted_point_count",
  "point_buffer_bytes",
  "point_cache_hit",
  "point_buffer_uploaded",
  "point_buffer_resized",
  "context_created",
];
const CANVAS_SAMPLE_KEYS = ["scatter_mode", "cell_count", "primary_marker_count"];
const SAMPLE_KEYS = [
  "renderer", "total_ms", "visible_row_count", "source_detection_count", "point_count", "canvas_width_px",
  "canvas_height_px", "dpr",
];

function slowestSample(stats: MatrixDrawStats): InstrumentationPayload {
  const keys = [...SAMPLE_KEYS, ...(stats.renderer === "webgl2" ? WEBGL_SAMPLE_KEYS : CANVAS_SAMPLE_KEYS)];
  return Object.fromEntries(keys.map((key) => [key, stats[key] ?? null]));
}

const numberOf = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

/** The batch payload is without the render context; null when nothing was added. */
export type MatrixDrawAccumulator = Accumulator<MatrixDrawStats, InstrumentationPayload>;

export function createMatrixDrawAccumulator(): MatrixDrawAccumulator {
  let count = 0;
  let total = 0;
  let slowest: MatrixDrawStats | null = null;
  const renderers: Record<string, number> = {};
  const maxima = { visible: 0, source: 0, points: 0, cells: 0, pointBytes: 0, rectBytes: 0 };
  const counts = { contexts: 0, cacheHits: 0, uploads: 0, pointResized: 0, rectResized: 0 };
  const stages = new Map<string, { count: number; total: number; max: number }>();

  return {
    add(stats) {
      const ms = numberOf(stats.total_ms);
      count += 1;
      total += ms;
      if (!slowest || ms > numberOf(slowest.total_ms)) slowest = stats;
      renderers[stats.renderer] = (renderers[stats.renderer] ?? 0) + 1;
      maxima.visible = Math.max(maxima.visible, numberOf(stats.visible_row_count));
      maxima.source = Math.max(maxima.source, numberOf(stats.source_detection_count));
      maxima.points = Math.max(maxima.points, numberOf(stats.point_count));
      if (stats.renderer !== "webgl2") {
        maxima.cells = Math.max(maxima.cells, numberOf(stats.cell_count));
        return;
      }
      maxima.pointBytes = Math.max(maxima.pointBytes, numberOf(stats.point_buffer_bytes));
      maxima.rectBytes = Math.max(maxima.rectBytes, numberOf(stats.rect_buffer_bytes));
      if (stats.context_created) counts.contexts += 1;
      if (stats.point_cache_hit) counts.cacheHits += 1;
      if (stats.point_buffer_uploaded) counts.uploads += 1;
      if (stats.point_buffer_resized) counts.pointResized += 1;
      if (stats.rect_buffer_resized) counts.rectResized += 1;
      for (const stage of MATRIX_DRAW_STAGES) {
        if (typeof stats[stage] !== "number") continue;
        const value = numberOf(stats[stage]);
        const entry = stages.get(stage) ?? { count: 0, total: 0, max: 0 };
        stages.set(stage, { count: entry.count + 1, total: entry.total + value, max: Math.max(entry.max, value) });
      }
    },
    payload() {
      if (count === 0) return null;
      const out: InstrumentationPayload = {
        count,
        avg_ms: total / count,
        max_ms: slowest ? numberOf((slowest as MatrixDrawStats).total_ms) : 0,
        renderer_counts: { ...renderers },
        max_visible_row_count: maxima.visible,
        max_source_detection_count: maxima.source,
        max_point_count: maxima.points,
        max_cell_count: maxima.cells,
        max_point_buffer_bytes: maxima.pointBytes,
        max_rect_buffer_bytes: maxima.rectBytes,
        point_cache_hit_count: counts.cacheHits,
        point_buffer_upload_count: counts.uploads,
        webgl_context_created_count: counts.contexts,
        point_buffer_resized_count: counts.pointResized,
        rect_buffer_resized_count: counts.rectResized,
        slowest_sample: slowest ? slowestSample(slowest) : null,
      };
      for (const stage of MATRIX_DRAW_STAGES) {
        const entry = stages.get(stage);
        if (!entry) continue;
        const base = stage.slice(0, -"_ms".length);
        out[`${base}_avg_ms`] = entry.total / entry.count;
        out[`${base}_max_ms`] = entry.max;
      }
      return out;
    },
  };
}

export interface MatrixDrawBatch {
  add: (stats: MatrixDrawStats) => void;
  flush: () => void;
  discard: () => void;
}

/**
 * Body draws batched for 500 ms from the first; `onFlush` gets the payload without the render context
 * (the caller adds `surface` and the context of its latest render). Call `flush` on unmount.
 */
export function createMatrixDrawBatch(
  onFlush: (payload: InstrumentationPayload) => void,
  options: { windowMs?: number; timers?: BatchTimers } = {},
): MatrixDrawBatch {
  return createWindowedBatch(createMatrixDrawAccumulator, onFlush, options);
}
