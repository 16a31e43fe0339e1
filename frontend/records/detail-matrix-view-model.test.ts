import { describe, expect, it } from "vitest";
import type { DetWindowRow } from "./detail-matrix-view-model";
import {
  buildDetailMatrixViewModel, createDetectionGroupCache, detectionGroupCacheKey, detectionMarker,
  detectionSampleSignature, fnv1a32Utf16, jitterOffsetPx, sortDisplayRows,
} from "./detail-matrix-view-model";

const det = (time: number | string, serial: string, id: string, extra: Partial<Record<string, unknown>> = {}): DetWindowRow =>
  ({
    device_time_micros: time,
    "Serial Number": serial,
    "Full ID": id,
    "Detection Type": "",
    ...extra,
  }) as DetWindowRow;

const base = { cells: [], eventRows: [], detWindowRows: [], points: false, perspective: "receiver_serial", detectionGroupCacheKey: null } as const;

describe("detail matrix view model", () => {
  it("orders rows naturally: digit runs by value, case ignored, ties by plain comparison", () => {
    const rows = ["VR2W-10", "vr2w-9", "VR2W-9", "VR2W-100", "Ab", "ab"];
    expect(sortDisplayRows(rows).map((r) => r.id)).toEqual(["ab", "Ab", "vr2w-9", "VR2W-9", "VR2W-10", "VR2W-100"]);
    expect(sortDisplayRows(rows).find((r) => r.id === "VR2W-100")?.sourceIndex).toBe(3);
  });

  it.each([
    // Published FNV-1a values; the UTF-16 walk differs from a UTF-8 one beyond ASCII.
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    ["é", 0x6c0b6c44], // one code unit 0xe9; over UTF-8 bytes it would be 0x1e9de8c1
  ])("FNV-1a over UTF-16 code units of %j", (text, hash) => {
    expect(fnv1a32Utf16(text)).toBe(hash);
  });

  it("a detection's jitter is its hash over time, serial, id, type and the two flags, within ±2 px", () => {
    const row = det(1_000_000, " VR2W-1 ", "A69-1602-5", {
      "Detection Type": "DET",
      is_receiver_builtin_transmitter_id: true,
      is_self_transmission: "true",
    });
    const marker = detectionMarker(row, "receiver_serial")!;
    expect(marker.rowId).toBe("VR2W-1");
    expect(marker.receiverBuiltin).toBe(true);
    expect(marker.selfTransmission).toBe(false);
    expect(marker.jitterUnit).toBe(fnv1a32Utf16("1000000VR2W-1A69-1602-5DET10") / 4294967295);
    expect(Math.abs(jitterOffsetPx(marker.jitterUnit))).toBeLessThanOrEqual(2);
    expect(jitterOffsetPx(0)).toBe(-2);
    expect(jitterOffsetPx(1)).toBe(2);
  });

  it.each([
    ["an empty row id", det(5, "", "A69-1"), "receiver_serial"],
    ["a time that is no number", det("soon", "VR2W-1", "A69-1"), "receiver_serial"],
    ["a blank time text", det(" ", "VR2W-1", "A69-1"), "receiver_serial"],
    ["no animal in the animal perspective", det(5, "VR2W-1", "A69-1"), "transmitter_animal"],
  ] as const)("skips a detection with %s", (_name, row, perspective) => {
    expect(detectionMarker(row, perspective)).toBeNull();
  });

  it("takes the row id by perspective and reads a time given as text", () => {
    const row = det("42", "VR2W-1", "A69-1", { receiver_station: "North", animal_name: 7 });
    expect(detectionMarker(row, "receiver_station")?.rowId).toBe("North");
    expect(detectionMarker(row, "transmitter_id")?.rowId).toBe("A69-1");
    expect(detectionMarker(row, "transmitter_animal")?.rowId).toBe("7");
    expect(detectionMarker(row, "receiver_serial")?.timeMicros).toBe(42);
  });

  it("groups cells by row index, events by serial and detections by row id, dropping unknown rows", () => {
    const model = buildDetailMatrixViewModel({
      ...base,
      rows: ["VR2W-2", "VR2W-1"],
      cells: [
        { row_index: 0, start_micros: 0, value: 1 },
        { row_index: 1, start_micros: 0, value: 2 },
        { row_index: 2, start_micros: 0, value: 3 },
        { row_index: -1, start_micros: 0, value: 4 },
      ],
      eventRows: [
        { event_type: "EVENT_INIT", time_micros: 1, serial: "VR2W-1" },
        { event_type: "EVENT_INIT", time_micros: 1, serial: "VR2W-9" },
      ],
      detWindowRows: [det(30, "VR2W-1", "A"), det(10, "VR2W-1", "B"), det(20, "VR2W-9", "C")],
      points: true,
    });
    expect(model.displayRows).toEqual([
      { id: "VR2W-1", sourceIndex: 1 },
      { id: "VR2W-2", sourceIndex: 0 },
    ]);
    expect([...model.cellsByRow.keys()].sort()).toEqual([0, 1]);
    expect(model.eventsByRow.get(1)?.length).toBe(1);
    expect(model.eventsByRow.size).toBe(1);
    expect(model.detectionsByRow.get(1)?.map((m) => m.timeMicros)).toEqual([10, 30]);
    expect(model.detectionsByRow.size).toBe(1);
  });

  it("keeps the rows', cells' and events' groups of the previous build while their inputs are the same", () => {
    const rows = ["VR2W-2", "VR2W-1"];
    const cells = [{ row_index: 0, start_micros: 0, value: 1, detection_count: 1, distinct_count: 1 }];
    const first = { ...base, rows, cells, eventRows: [] };
    const built = buildDetailMatrixViewModel(first);
    // An events answer: new event rows, the same rows and cells.
    const withEvents = { ...first, eventRows: [{ event_type: "EVENT_INIT", time_micros: 1, serial: "VR2W-1" }] };
    const next = buildDetailMatrixViewModel(withEvents, undefined, { input: first, viewModel: built });
    expect(next.cellsByRow).toBe(built.cellsByRow);
    expect(next.displayRows).toBe(built.displayRows);
    expect(next.eventsByRow.get(1)).toEqual([{ time_micros: 1, subtype: "init" }]);
    // A cells answer leaves the events' groups (and so their glyphs) as they were.
    const cellsAnswer = buildDetailMatrixViewModel({ ...withEvents, cells: [...cells] }, undefined, { input: withEvents, viewModel: next });
    expect(cellsAnswer.eventsByRow).toBe(next.eventsByRow);
    // New cells (equal in content) and new rows are grouped anew.
    const newCells = buildDetailMatrixViewModel({ ...withEvents, cells: [...cells] }, undefined, { input: withEvents, viewModel: next });
    expect(newCells.cellsByRow).not.toBe(built.cellsByRow);
    expect(newCells.displayRows).toBe(built.displayRows);
    const newRows = buildDetailMatrixViewModel({ ...withEvents, rows: ["VR2W-1"] }, undefined, { input: withEvents, viewModel: next });
    expect(newRows.displayRows).toEqual([{ id: "VR2W-1", sourceIndex: 0 }]);
    expect(newRows.cellsByRow).not.toBe(built.cellsByRow);
    expect([...newRows.cellsByRow.keys()]).toEqual([0]);
  });

  it("caches detection groupings under their key, dropping the least recently used of five", () => {
    const cache = createDetectionGroupCache(4);
    const build = (key: string | null, points = true) =>
      buildDetailMatrixViewModel(
        { ...base, rows: ["VR2W-1"], detWindowRows: [det(1, "VR2W-1", "A")], points, detectionGroupCacheKey: key },
        cache,
      );
    const first = build("k1");
    expect(first.detectionGroupsFromCache).toBe(false);
    const again = build("k1");
    expect(again.detectionGroupsFromCache).toBe(true);
    expect(again.detectionsByRow).toBe(first.detectionsByRow);
    ["k2", "k3", "k4"].forEach((k) => build(k));
    build("k1"); // a hit makes k1 the newest
    build("k5");
    expect(cache.keys()).toEqual(["k3", "k4", "k1", "k5"]);
    expect(build(null).detectionGroupsFromCache).toBe(false);
    expect(build("k9", false).detectionsByRow.size).toBe(0);
  });

  it("samples the first four, the middle and the last four rows for the key's signature", () => {
    expect(detectionSampleSignature([])).toBe("empty");
    const rows = Array.from({ length: 20 }, (_, i) => det(i, "S", "T"));
    const times = detectionSampleSignature(rows)
      .split(";")
      .map((r) => Number(r.split(",")[0]));
    expect(times).toEqual([0, 1, 2, 3, 10, 16, 17, 18, 19]);
    expect(detectionSampleSignature(rows.slice(0, 3)).split(";")).toHaveLength(3);
    expect(detectionSampleSignature([det(5, "S", "T", { is_self_transmission: true })])).toBe("5,S,T,,,,,,0,1");
  });

  it("keys on revision, perspective, scope, rows, window, total, count and signature", () => {
    const input = {
      dataRevision: 3,
      perspective: "transmitter_id" as const,
      transmitterScope: { criteria: { specific_ids: ["A"] } },
      rowIds: ["a", "b"],
      windowStartMicros: 10,
      windowEndMicros: 20,
      totalInWindow: 7,
      rows: [det(1, "S", "T")],
    };
    expect(detectionGroupCacheKey(input)).toBe(
      '3|transmitter_id|{"criteria":{"specific_ids":["A"]}}|ab|10|20|7|1|1,S,T,,,,,,0,0',
    );
    expect(detectionGroupCacheKey({ ...input, dataRevision: 4 })).not.toBe(detectionGroupCacheKey(input));
  });
});
