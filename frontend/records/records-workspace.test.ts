import { describe, expect, it } from "vitest";
import { appQueryClient } from "../shared/query-client";
import { useRecordsViewStore } from "./records-view-store";
import { clearRecordsWorkspace } from "./records-workspace";

describe("clearRecordsWorkspace", () => {
  it("drops the timeline and every cached records answer, and nothing else", () => {
    useRecordsViewStore.getState().replaceTimeline({
      cursorMicros: 1_500_000, rangeStartMicros: 0, rangeEndMicros: 10_000_000, windowStartMicros: 1_000_000, windowEndMicros: 2_000_000,
    });
    appQueryClient.setQueryData(["dataset_time_extent", undefined, 3], { loaded: true });
    appQueryClient.setQueryData(["detail_matrix", { a: 1 }, 3], { loaded: true });
    appQueryClient.setQueryData(["metadata_get", null, 3], { kept: true });
    clearRecordsWorkspace();
    expect(useRecordsViewStore.getState().rangeStartMicros).toBeNull();
    expect(appQueryClient.getQueryData(["dataset_time_extent", undefined, 3])).toBeUndefined();
    expect(appQueryClient.getQueryData(["detail_matrix", { a: 1 }, 3])).toBeUndefined();
    expect(appQueryClient.getQueryData(["metadata_get", null, 3])).toEqual({ kept: true });
  });
});
