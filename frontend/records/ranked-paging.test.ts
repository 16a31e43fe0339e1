import { describe, expect, it } from "vitest";
import type { RankedRow } from "./ranked-paging";
import { EMPTY_PAGING, acceptRankedPage, loadMore, nearEnd, offsetFor, rankModeFor, rankedFooter, rankedKey, rankedStatusLine, shownRanked } from "./ranked-paging";

const rows = (from: number, count: number): RankedRow[] =>
  Array.from({ length: count }, (_, i) => ({ id: `A69-${from + i}`, count: 10_000 - from - i, receiver_builtin: false }));
const keyOf = (scope: unknown = "all_detected", start = 0) =>
  rankedKey({ rangeStartMicros: start, rangeEndMicros: 100, rankMode: "transmitter_id", transmitterScope: scope, dataRevision: 3 });

describe("ranked paging", () => {
  it("pages through 2,500 rows: offset 1,000 near the end, then 2,000 of 2,500", () => {
    const key = keyOf();
    let paging = acceptRankedPage(EMPTY_PAGING, key, 0, { rows: rows(0, 1000), row_count: 2500 });
    let shown = shownRanked(paging, key);
    expect([shown.rows.length, shown.rowCount, shown.hasMore]).toEqual([1000, 2500, true]);
    // The 991st rendered row (index 990) is 9 rows from the end; the 992nd is the first within 8.
    expect(nearEnd(990, 1000)).toBe(false);
    expect(nearEnd(991, 1000)).toBe(true);
    paging = loadMore(paging, key, shown.rows.length, shown.hasMore, false);
    expect(offsetFor(paging, key)).toBe(1000);
    paging = acceptRankedPage(paging, key, 1000, { rows: rows(1000, 1000), row_count: 2500 });
    shown = shownRanked(paging, key);
    expect(rankedFooter({ isError: false, isFetching: false }, shown.rows.length, shown.rowCount)).toBe("2,000 of 2,500");
    expect(shown.rows[1000].id).toBe("A69-1000");
  });

  it("an answer delivered twice is appended once", () => {
    const key = keyOf();
    let paging = acceptRankedPage(EMPTY_PAGING, key, 0, { rows: rows(0, 1000), row_count: 2500 });
    const page = { rows: rows(1000, 1000), row_count: 2500 };
    paging = acceptRankedPage(paging, key, 1000, page);
    paging = acceptRankedPage(paging, key, 1000, page);
    expect(shownRanked(paging, key).rows).toHaveLength(2000);
  });

  it("a change of scope while the second page loads starts again at offset 0 and replaces the rows", () => {
    const key = keyOf();
    let paging = acceptRankedPage(EMPTY_PAGING, key, 0, { rows: rows(0, 1000), row_count: 2500 });
    paging = loadMore(paging, key, 1000, true, false);
    const other = keyOf({ criteria: { specific_ids: ["A69-5"] } });
    expect(offsetFor(paging, other)).toBe(0);
    paging = acceptRankedPage(paging, other, 0, { rows: rows(5, 1), row_count: 1 });
    expect(shownRanked(paging, other).rows.map((r) => r.id)).toEqual(["A69-5"]);
    expect(shownRanked(paging, key).rows).toEqual([]);
  });

  it("asks for nothing more while a request runs or when every row is shown", () => {
    const key = keyOf();
    const paging = acceptRankedPage(EMPTY_PAGING, key, 0, { rows: rows(0, 10), row_count: 10 });
    expect(loadMore(paging, key, 10, false, false)).toBe(paging);
    expect(loadMore(paging, key, 10, true, true)).toBe(paging);
  });

  it.each([
    ["error", { isError: true, isFetching: false }, 0, 0, "Dataset query failed", "—"],
    ["fetching without rows", { isError: false, isFetching: true }, 0, 0, "Updating…", "Loading…"],
    ["empty range", { isError: false, isFetching: false }, 0, 0, "No detections in this range", "—"],
    ["rows", { isError: false, isFetching: true }, 12, 1234, null, "12 of 1,234"],
  ] as const)("status line and footer: %s", (_name, state, shown, count, line, footer) => {
    expect(rankedStatusLine(state, shown)).toBe(line);
    expect(rankedFooter(state, shown, count)).toBe(footer);
  });

  it("ranks receivers for transmitter-side perspectives", () => {
    expect(rankModeFor("receiver_station")).toBe("transmitter_id");
    expect(rankModeFor("transmitter_station")).toBe("receiver_serial");
  });
});
