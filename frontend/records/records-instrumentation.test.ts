import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  binTooltipIndicatorPayload, createMatrixDrawBatch, createTimingBatch, queryWindowPayload, recordFrontendEvent, recordQueryLifecycle,
  recordViewportEvent, setInstrumentationSink, summarizeQueryArgs,
} from "./records-instrumentation";
import type { MatrixDrawStats } from "./records-instrumentation";

describe("sending events", () => {
  afterEach(() => setInstrumentationSink());

  it("sends instrumentation_record with the event only in the desktop runtime, never waiting or throwing", async () => {
    const invoke = vi.fn(() => Promise.reject(new Error("refused")));
    setInstrumentationSink({ enabled: () => true, invoke });
    recordViewportEvent("updating_indicator", { surface: "companion_rail" });
    recordFrontendEvent({ target: "records.interaction", name: "fit_full_dataset" });
    await Promise.resolve();
    expect(invoke.mock.calls).toEqual([
      ["instrumentation_record", { event: { target: "records.viewport.frontend", name: "updating_indicator", payload: { surface: "companion_rail" } } }],
      ["instrumentation_record", { event: { target: "records.interaction", name: "fit_full_dataset", payload: null } }],
    ]);
    const browser = vi.fn(() => Promise.resolve());
    setInstrumentationSink({ enabled: () => false, invoke: browser });
    recordQueryLifecycle("density_histogram", "start", 3, {});
    expect(browser).not.toHaveBeenCalled();
  });

  it("the page outside the desktop runtime (as under test) sends nothing by default", () => {
    const fetch = vi.spyOn(globalThis, "fetch");
    recordViewportEvent("canvas_draw", {});
    expect(fetch).not.toHaveBeenCalled();
  });

  it("query_lifecycle carries the command, phase, revision and an argument summary", () => {
    const invoke = vi.fn(() => Promise.resolve());
    setInstrumentationSink({ enabled: () => true, invoke });
    recordQueryLifecycle("ranked_summary", "error", 7, { limit: 1000 }, { duration_ms: 12, message: "boom" });
    expect(invoke).toHaveBeenCalledWith("instrumentation_record", {
      event: {
        target: "records.query.frontend",
        name: "query_lifecycle",
        payload: { command: "ranked_summary", phase: "error", data_revision: 7, args: { limit: 1000 }, duration_ms: 12, message: "boom" },
      },
    });
  });
});

describe("argument summaries", () => {
  it.each([
    ["plain values are copied", 5, 5],
    ["null stays null", null, null],
    ["lists keep their length and five samples", [1, 2, 3, 4, 5, 6, 7], { length: 7, sample: [1, 2, 3, 4, 5] }],
    [
      "objects three levels deep become text",
      { a: { b: { c: { d: 1 } } } },
      { a: { b: { c: "[object]" } } },
    ],
    [
      "a transmitter scope keeps its id sample",
      { transmitter_scope: { criteria: { specific_ids: ["a", "b"] } } },
      { transmitter_scope: { criteria: { specific_ids: { length: 2, sample: ["a", "b"] } } } },
    ],
  ])("%s", (_name, value, summary) => {
    expect(summarizeQueryArgs(value)).toEqual(summary);
  });
});

describe("batches", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("three diagnostics draws of 5, 6 and 20 ms give one canvas_draw at the third", () => {
    const sent = vi.fn();
    const batch = createTimingBatch(sent, { flushAtMs: 16 });
    batch.add(5);
    vi.advanceTimersByTime(40);
    batch.add(6);
    vi.advanceTimersByTime(40);
    expect(sent).not.toHaveBeenCalled();
    batch.add(20);
    expect(sent.mock.calls).toEqual([[{ count: 3, avg_ms: 31 / 3, max_ms: 20 }]]);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveBeenCalledTimes(1);
  });

  it("fast draws are sent 500 ms after the first of the batch; an empty batch sends nothing", () => {
    const sent = vi.fn();
    const batch = createTimingBatch(sent, { flushAtMs: 16 });
    batch.flush();
    batch.add(2);
    vi.advanceTimersByTime(300);
    batch.add(4);
    vi.advanceTimersByTime(199);
    expect(sent).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(sent.mock.calls).toEqual([[{ count: 2, avg_ms: 3, max_ms: 4 }]]);
    batch.add(1);
    vi.advanceTimersByTime(500);
    expect(sent).toHaveBeenCalledTimes(2);
  });

  it("a render batch flushed on unmount within 500 ms is still sent, once", () => {
    const sent = vi.fn();
    const batch = createTimingBatch(sent);
    batch.add(3);
    batch.flush();
    vi.advanceTimersByTime(1000);
    expect(sent.mock.calls).toEqual([[{ count: 1, avg_ms: 3, max_ms: 3 }]]);
  });

  const canvasDraw = (ms: number, cells: number): MatrixDrawStats => ({
    renderer: "canvas2d", scatter_mode: false, total_ms: ms, visible_row_count: 12, source_detection_count: 0,
    point_count: 0, cell_count: cells, primary_marker_count: 3, dpr: 2, canvas_width_px: 800, canvas_height_px: 400,
  });
  const webglDraw = (ms: number, extra: Partial<MatrixDrawStats> = {}): MatrixDrawStats => ({
    renderer: "webgl2", total_ms: ms, renderer_acquire_ms: 0.5, context_created: false, canvas_resize_ms: 0.1,
    style_ms: 0.2, row_band_build_ms: 0.3, point_build_ms: 1, gpu_submit_ms: 2, visible_row_count: 30,
    row_band_count: 30, source_detection_count: 5000, point_count: 5000, highlighted_point_count: 0,
    muted_point_count: 0, point_cache_hit: false, rect_buffer_bytes: 1024, point_buffer_bytes: 340_000,
    rect_buffer_resized: false, point_buffer_resized: true, point_buffer_uploaded: true, dpr: 1,
    canvas_width_px: 800, canvas_height_px: 600, ...extra,
  });

  it("a matrix_draw batch of Canvas 2D draws has no stage keys and one renderer entry", () => {
    const sent = vi.fn();
    const batch = createMatrixDrawBatch(sent);
    batch.add(canvasDraw(4, 100));
    batch.add(canvasDraw(8, 250));
    vi.advanceTimersByTime(500);
    const payload = sent.mock.calls[0][0];
    expect(payload).toMatchObject({
      count: 2, avg_ms: 6, max_ms: 8, renderer_counts: { canvas2d: 2 }, max_cell_count: 250, max_visible_row_count: 12,
      slowest_sample: { renderer: "canvas2d", total_ms: 8, cell_count: 250, scatter_mode: false, primary_marker_count: 3 },
    });
    expect(Object.keys(payload).filter((k) => k.endsWith("_avg_ms") && k !== "avg_ms")).toEqual([]);
  });

  it("a mixed matrix_draw batch sums WebGL2 stages and flags", () => {
    const sent = vi.fn();
    const batch = createMatrixDrawBatch(sent);
    batch.add(webglDraw(6, { context_created: true }));
    batch.add(webglDraw(10, { gpu_submit_ms: 4, point_cache_hit: true, point_buffer_uploaded: false, point_buffer_resized: false }));
    batch.add(canvasDraw(1, 10));
    batch.flush();
    const payload = sent.mock.calls[0][0];
    expect(payload).toMatchObject({
      count: 3, max_ms: 10, renderer_counts: { webgl2: 2, canvas2d: 1 }, max_point_count: 5000,
      max_point_buffer_bytes: 340_000, webgl_context_created_count: 1, point_cache_hit_count: 1,
      point_buffer_upload_count: 1, point_buffer_resized_count: 1, rect_buffer_resized_count: 0,
      gpu_submit_avg_ms: 3, gpu_submit_max_ms: 4, renderer_acquire_avg_ms: 0.5,
    });
    expect(payload.slowest_sample).toMatchObject({ renderer: "webgl2", total_ms: 10, gpu_submit_ms: 4, point_cache_hit: true });
    expect(payload.slowest_sample).not.toHaveProperty("cell_count");
  });
});

describe("query_window payload", () => {
  it("gives the spans and the buffers on both sides", () => {
    expect(queryWindowPayload("diagnostics", 100, 200, { startMicros: 50, endMicros: 260 }, { selected_serial: "1" })).toEqual({
      surface: "diagnostics", visible_start_micros: 100, visible_end_micros: 200, visible_span_micros: 100,
      query_start_micros: 50, query_end_micros: 260, query_span_micros: 210, left_buffer_micros: 50,
      right_buffer_micros: 60, selected_serial: "1",
    });
  });
});

describe("bin tooltip updating_indicator payload", () => {
  const bin = { rowId: "VR2W-1", startMicros: 1_000, endMicros: 2_000 };
  const answer = { row_id: "VR2W-1", start_micros: 1_000, end_micros: 2_000 };
  const base = {
    inspecting: true, points: false, cursorPresent: true, bin, fetching: false, stale: false, failed: false,
    data: undefined, detailPresent: false,
  };
  it.each([
    ["waiting for the hovered bin's answer", { fetching: true }, true],
    ["an older bin's answer still held", { fetching: true, stale: true, data: { ...answer, row_id: "old" } }, true],
    ["the answer names the hovered bin", { data: answer, detailPresent: true }, false],
    ["the query failed", { failed: true }, false],
    ["modifier released", { inspecting: false }, false],
    ["points mode", { points: true }, false],
    ["no bin under the pointer", { bin: null, cursorPresent: false }, false],
  ])("%s", (_name, change, visible) => {
    const payload = binTooltipIndicatorPayload("matrix", { ...base, ...change });
    expect(payload).toMatchObject({ surface: "matrix", source: "bin_tooltip", visible });
  });

  it("reports the hovered bin beside the answer's bin, and nulls without them", () => {
    const held = binTooltipIndicatorPayload("matrix", { ...base, stale: true, data: { ...answer, start_micros: 0, end_micros: 1_000 } });
    expect(held).toMatchObject({
      inspect_modifier_active: true, scatter_mode: false, hovered_bin_present: true, hovered_cursor_present: true,
      detail_present: false, query_fetching: false, query_stale: true, query_has_data: true,
      hovered_row_id: "VR2W-1", hovered_start_micros: 1_000, hovered_end_micros: 2_000,
      data_row_id: "VR2W-1", data_start_micros: 0, data_end_micros: 1_000,
    });
    const empty = binTooltipIndicatorPayload("matrix", { ...base, bin: null, cursorPresent: false });
    expect(empty).toMatchObject({
      hovered_bin_present: false, hovered_cursor_present: false, query_has_data: false,
      hovered_row_id: null, hovered_start_micros: null, hovered_end_micros: null,
      data_row_id: null, data_start_micros: null, data_end_micros: null,
    });
    expect(Object.keys(empty)).toHaveLength(17);
  });
});
