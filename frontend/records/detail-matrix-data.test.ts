import { describe, expect, it } from "vitest";
import { awaitingAnswer, cellsUsable, detWindowLoaded, detWindowRequest, rangeAnswerLoaded } from "./detail-matrix-data";
import { defaultWindow } from "./timeline";

const HOUR = 3_600_000_000;
const head = {
  loaded: true,
  perspective: "receiver_serial",
  metric: "detection_rate_per_hour",
  bucket_width_micros: HOUR,
  bucket_origin_micros: 0,
  range_start_micros: 0,
  range_end_micros: 10 * HOUR,
};
const expected = { perspective: "receiver_serial", metric: "detection_rate_per_hour", bucketWidthMicros: HOUR, bucketOriginMicros: 0 } as const;

describe("detail matrix answers", () => {
  it.each([
    ["the same grid", {}, true],
    ["an origin one width away", { bucket_origin_micros: HOUR }, true],
    ["an origin off by half a width", { bucket_origin_micros: HOUR / 2 }, false],
    ["another width", { bucket_width_micros: 2 * HOUR }, false],
    ["another perspective", { perspective: "transmitter_id" }, false],
    ["another metric", { metric: "distinct_transmitter_id_count" }, false],
    ["an answer not loaded", { loaded: false }, false],
  ])("cells are usable for %s: %s", (_name, change, usable) => {
    expect(cellsUsable({ ...head, ...change }, expected)).toBe(usable);
  });

  it("needs equal origins when the width is not positive", () => {
    const zero = { ...expected, bucketWidthMicros: 0 };
    expect(cellsUsable({ ...head, bucket_width_micros: 0 }, zero)).toBe(true);
    expect(cellsUsable({ ...head, bucket_width_micros: 0, bucket_origin_micros: 1 }, zero)).toBe(false);
  });

  it("counts a range answer loaded only when current and for exactly the query window", () => {
    const window = { startMicros: 0, endMicros: 10 * HOUR };
    expect(rangeAnswerLoaded(head, true, window)).toBe(true);
    expect(rangeAnswerLoaded(head, false, window)).toBe(false);
    expect(rangeAnswerLoaded(head, true, { ...window, endMicros: 11 * HOUR })).toBe(false);
  });

  it("asks the cursor window cut to the range, or the default window when under a second remains", () => {
    expect(detWindowRequest(0, HOUR, HOUR / 4, HOUR / 2)).toEqual({ cursorMicros: (3 * HOUR) / 8, windowMicros: HOUR / 4 });
    const fallback = defaultWindow(0, HOUR);
    const overlap = detWindowRequest(0, HOUR, HOUR - 500_000, 2 * HOUR)!;
    expect(overlap).toEqual({
      cursorMicros: Math.floor((fallback.startMicros + fallback.endMicros) / 2),
      windowMicros: fallback.endMicros - fallback.startMicros,
    });
    expect(detWindowRequest(0, 999_999, 0, 999_999)).toBeNull();
    expect(detWindowRequest(Number.NaN, HOUR, 0, HOUR)).toBeNull();
  });

  it("takes a detection window as loaded when it echoes the cursor and the window around it", () => {
    const request = { cursorMicros: 1_000_001, windowMicros: 1_000_001 };
    const answer = { loaded: true, cursor_micros: 1_000_001, window_start_micros: 500_001, window_end_micros: 1_500_002 };
    expect(detWindowLoaded(answer, true, request)).toBe(true);
    expect(detWindowLoaded({ ...answer, window_start_micros: 500_000 }, true, request)).toBe(false);
    expect(detWindowLoaded(answer, false, request)).toBe(false);
    expect(detWindowLoaded(answer, true, null)).toBe(false);
  });
});

describe("a matrix query awaited", () => {
  const answer = { cells: [] };
  const idle = { isFetching: false, error: null, data: undefined, isStale: false };
  it.each([
    ["fetching", { a: 1 }, { ...idle, isFetching: true }, true],
    // The commit between the debounce's end and the request's start: new arguments, old answer.
    ["given new arguments, its answer for earlier ones", { a: 2 }, { ...idle, data: answer, isStale: true }, true],
    ["given arguments, no answer yet", { a: 1 }, idle, true],
    ["answered for its arguments", { a: 1 }, { ...idle, data: answer }, false],
    ["failed", { a: 2 }, { ...idle, data: answer, isStale: true, error: new Error("failed") }, false],
    ["without arguments", null, { ...idle, data: answer, isStale: true }, false],
  ])("%s", (_name, args, query, awaited) => {
    expect(awaitingAnswer(args, query)).toBe(awaited);
  });
});
