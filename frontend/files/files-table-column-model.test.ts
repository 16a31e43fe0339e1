import { describe, expect, it } from "vitest";
import type { FileRow } from "./file-rows";
import { keepUnchangedInspections } from "./file-rows";
import { fileRow } from "./files-fixtures";
import { buildSearchIndex, filterFileRows, sortFileRows } from "./files-sort-filter";
import type { DisplayMode } from "./files-table-column-model";
import {
  fileCellText, folderOf, formatBytes, formatPreviousValue, parseDateTimeMicros, projectRelativePath, visibleColumns,
} from "./files-table-column-model";

const OFF = "EVENT_OFFLOAD";
const INIT = "EVENT_INIT";
const DSF = "DATA_SOURCE_FILE";

describe("cell texts", () => {
  const cases: [string, string, Parameters<typeof fileRow>[0], DisplayMode, string][] = [
    ["bytes under 1 KB", "file_size", { filesystem_evidence: { size_bytes: 512 } }, "standard", "512 B"],
    ["1536 bytes", "file_size", { filesystem_evidence: { size_bytes: 1536 } }, "standard", "1.5 KB"],
    ["102400 bytes", "file_size", { filesystem_evidence: { size_bytes: 102400 } }, "standard", "100 KB"],
    ["no evidence: size unknown", "file_size", { filesystem_evidence: null, primary_status: "scan_problem" }, "standard", "—"],
    ["no evidence raw", "file_size", { filesystem_evidence: null }, "raw", "—"],
    ["an empty file", "file_size", { filesystem_evidence: { size_bytes: 0 } }, "standard", "0 B"],
    ["raw bytes", "file_size", { filesystem_evidence: { size_bytes: 102400 } }, "raw", "102400"],
    ["missing file size", "file_size", { scan_evidence_state: "missing" }, "standard", ""],
    ["record date-time", "init_device_time", { records: { [INIT]: { "Device Time (UTC)": "2024-01-05 09:07:03" } } }, "standard", "Jan \u00a05, 2024 09:07:03"],
    ["raw date-time as written", "init_device_time", { records: { [INIT]: { "Device Time (UTC)": "2024-01-05 09:07:03" } } }, "raw", "2024-01-05 09:07:03"],
    ["fallback date-time with fraction", "offload_device_time", { inspection: { offload_device_time: "2024-02-29T23:59:59.1234567Z" } }, "standard", "Feb 29, 2024 23:59:59"],
    ["impossible date kept trimmed", "offload_device_time", { inspection: { offload_device_time: " 2023-02-29 10:00 " } }, "standard", "2023-02-29 10:00"],
    ["absent text and fact", "init_model", {}, "standard", "—"],
    ["blank fact", "init_model", { inspection: { receiver_model: "  " } }, "standard", ""],
    ["fact used", "init_model", { inspection: { receiver_model: "VR2AR" } }, "standard", "VR2AR"],
    ["blank record standard", "init_model", { records: { [INIT]: { Model: " " } } }, "standard", ""],
    ["blank record raw", "init_model", { records: { [INIT]: { Model: " " } } }, "raw", " "],
    ["count fact as text", "offload_hr_total_accepted_detections", { inspection: { offload_hr_count: 42 } }, "standard", "42"],
    ["percent with sign", "memory_remaining", { records: { [OFF]: { "Memory Remaining (%)": " 87.25 % " } } }, "standard", "87.3"],
    ["percent raw trimmed", "memory_remaining", { records: { [OFF]: { "Memory Remaining (%)": " 87.25 % " } } }, "raw", "87.25 %"],
    ["percent not a number", "battery_remaining", { records: { [OFF]: { "Battery Remaining (%)": "n/a%" } } }, "standard", "n/a"],
    ["percent fallback", "battery_remaining", { inspection: { offload_battery_remaining_percent: "64.6" } }, "standard", "65"],
    ["percent absent", "battery_remaining", {}, "standard", "—"],
    ["percent blank", "battery_remaining", { records: { [OFF]: { "Battery Remaining (%)": "" } } }, "standard", ""],
    ["source size from fact", "source_size", { inspection: { source_size_bytes: 143490 } }, "standard", "140 KB"],
    ["source size raw record", "source_size", { records: { [DSF]: { Size: "143490" } } }, "raw", "143490"],
    ["source size raw fact", "source_size", { inspection: { source_size_bytes: 7 } }, "raw", "7"],
    ["source size blank record", "source_size", { records: { [DSF]: { Size: "" } } }, "standard", ""],
    ["missing receiver cell", "init_model", { scan_evidence_state: "missing", inspection: { receiver_model: "VR2AR" } }, "standard", ""],
    ["null inspection", "offload_model", { inspection: null }, "raw", "—"],
    ["included", "included", { effective_inclusion: "included" }, "standard", "Included"],
    ["excluded", "included", {}, "standard", ""],
    ["action badge", "dataset_update", { dataset_action: "pending_refresh" }, "standard", "Update"],
    ["status by primary", "status", { primary_status: "unavailable" }, "standard", "Load failed"],
    ["status by evidence", "status", { scan_evidence_state: "unknown" }, "standard", "Scan required"],
    ["name of a windows path", "file_name", { path: "logs\\deep\\r.csv" }, "standard", "r.csv"],
  ];
  it.each(cases)("%s", (_name, column, input, mode, expected) => {
    expect(fileCellText(column, fileRow(input), null, mode)).toBe(expected);
  });

  it.each([
    ["logs/a.csv", "/data/p", "logs"],
    ["a.csv", "/data/p", ""],
    ["/data/p/logs/x/a.csv", "/data/p/", "logs/x"],
    ["/a.csv", null, "/"],
    ["/elsewhere/a.csv", "/data/p", "/elsewhere"],
  ])("folder of %s under %s", (path, root, folder) => {
    expect(folderOf(path, root)).toBe(folder);
  });

  it("relative paths against the root", () => {
    expect(projectRelativePath("C:\\p\\a.csv", "C:\\p\\")).toBe("a.csv");
    expect(projectRelativePath("/p", "/p")).toBe("");
    expect(projectRelativePath("a.csv", null)).toBe("a.csv");
  });

  it("byte units stop at TB and date parsing refuses bad clocks", () => {
    expect(formatBytes(1024 ** 5 * 3)).toBe("3072 TB");
    expect(formatBytes(Number.NaN)).toBe("0 B");
    expect(parseDateTimeMicros("2024-01-01 24:00")).toBeNull();
    expect(parseDateTimeMicros("2024-01-01T00:00:00.5")).toBe(Date.UTC(2024, 0, 1) * 1000 + 500_000);
  });

  it.each([
    ["size_bytes", 1536, "standard", "1.5 KB"],
    ["size_bytes", "big", "standard", "Unavailable"],
    ["offload_memory_remaining_percent", "50.04%", "standard", "50.0"],
    ["init_device_time", "2024-03-01 00:00:00", "standard", "Mar \u00a01, 2024 00:00:00"],
    ["init_device_time", "2024-03-01 00:00:00", "raw", "2024-03-01 00:00:00"],
    ["receiver_serial", "", "standard", "Unavailable"],
  ])("previous %s %j in %s reads %s", (field, previous, mode, text) => {
    expect(formatPreviousValue(field, previous, mode as DisplayMode)).toBe(text);
  });
});

describe("optional columns", () => {
  const ids = (rows: ReturnType<typeof fileRow>[], mode: DisplayMode = "standard") =>
    visibleColumns(rows, null, mode).map((column) => column.id);

  it("path, update and detection columns appear only with a value in them", () => {
    const plain = ids([fileRow()]);
    expect(plain).not.toContain("file_path");
    expect(plain).not.toContain("dataset_update");
    expect(plain).not.toContain("offload_hr_total_accepted_detections");
    const rich = ids([fileRow({ path: "sub/a.csv", dataset_action: "pending_add", inspection: { offload_ppm_count: 3 } })]);
    expect(rich).toEqual(expect.arrayContaining(["file_path", "dataset_update", "offload_ppm_total_accepted_detections"]));
    expect(rich).not.toContain("offload_hr_total_accepted_detections");
  });

  it("raw mode shows every receiver column in table order", () => {
    const raw = ids([fileRow()], "raw");
    expect(raw).toHaveLength(29);
    expect(raw.slice(4, 7)).toEqual(["source_file_name", "source_uuid", "source_type"]);
    expect(ids([fileRow()])).toHaveLength(15);
  });
});

describe("sort order", () => {
  const names = (rows: ReturnType<typeof fileRow>[]) => rows.map((row) => row.entry.path);
  const rows = [
    fileRow({ path: "b.csv", filesystem_evidence: { size_bytes: 10 }, primary_status: "scan_required" }),
    fileRow({ path: "gone.csv", scan_evidence_state: "missing", primary_status: "missing" }),
    fileRow({ path: "a10.csv", filesystem_evidence: { size_bytes: 300 }, primary_status: "scan_required" }),
    fileRow({ path: "a9.csv", filesystem_evidence: { size_bytes: 300 } }),
  ];

  it.each([
    ["file_size", "asc", ["b.csv", "a9.csv", "a10.csv", "gone.csv"]],
    ["file_size", "desc", ["a9.csv", "a10.csv", "b.csv", "gone.csv"]],
    ["status", "asc", ["a10.csv", "b.csv", "gone.csv", "a9.csv"]],
    ["status", "desc", ["gone.csv", "a10.csv", "b.csv", "a9.csv"]],
    ["file_name", "asc", ["a9.csv", "a10.csv", "b.csv", "gone.csv"]],
    ["no_such_column", "desc", ["gone.csv", "b.csv", "a10.csv", "a9.csv"]],
  ] as const)("by %s %s", (column, direction, expected) => {
    expect(names(sortFileRows(rows, column, direction, null, "standard"))).toEqual(expected);
  });

  it("an unknown size sorts with the empty values, not as the smallest", () => {
    const sized = [fileRow({ path: "unknown.csv", filesystem_evidence: null }), ...rows];
    expect(names(sortFileRows(sized, "file_size", "asc", null, "standard")).slice(0, 3)).toEqual(["b.csv", "a9.csv", "a10.csv"]);
    expect(names(sortFileRows(sized, "file_size", "desc", null, "standard")).slice(0, 3)).toEqual(["a9.csv", "a10.csv", "b.csv"]);
  });

  it("keeps the back end's order without a sort column", () => {
    expect(names(sortFileRows(rows, null, "asc", null, "standard"))).toEqual(names(rows));
  });

  it("numeric receiver columns compare as numbers and unparseable values go last", () => {
    const offsets = ["-2", "10", "1,000", "n/a", "3"].map((value, i) =>
      fileRow({ path: `r${i}.csv`, records: { [INIT]: { "Time Offset (h)": value } } }),
    );
    expect(names(sortFileRows(offsets, "init_time_offset", "asc", null, "raw"))).toEqual(["r0.csv", "r4.csv", "r1.csv", "r2.csv", "r3.csv"]);
    const dates = [
      fileRow({ path: "late.csv", inspection: { init_device_time: "2024-05-01 00:00:00" } }),
      fileRow({ path: "bad.csv", inspection: { init_device_time: "soon" } }),
      fileRow({ path: "early.csv", records: { [INIT]: { "Device Time (UTC)": "2023-05-01 00:00:00" } } }),
    ];
    expect(names(sortFileRows(dates, "init_device_time", "desc", null, "standard"))).toEqual(["late.csv", "early.csv", "bad.csv"]);
  });
});

describe("filter", () => {
  const rows = [
    fileRow({ path: "Lake/a.csv", effective_inclusion: "included" }),
    fileRow({ path: "b.csv", scan_evidence_state: "missing" }),
    fileRow({ path: "c.csv", records: { [INIT]: { "Device Time (UTC)": "2024-01-05 09:07:03" } } }),
    fileRow({ path: "Ünïcode/très long " + "x".repeat(300) + ".csv" }),
  ];
  const index = buildSearchIndex(rows, "/p");
  it.each([
    ["included", ["Lake/a.csv"]],
    ["MISSING", ["b.csv"]],
    ["jan 5", []],
    ["Jan \u00a05, 2024", ["c.csv"]],
    ["2024-01-05 09", ["c.csv"]],
    ["lake/", ["Lake/a.csv"]],
    ["très", [rows[3]?.entry.path]],
    ["  ", rows.map((row) => row.entry.path)],
    ["—", []],
  ])("%j", (text, expected) => {
    expect(filterFileRows(rows, text, index).map((row) => row.entry.path)).toEqual(expected);
  });
});

describe("a new view of the same files", () => {
  const at = (path: string, serial: string) => fileRow({ path, records: { [INIT]: { "Serial Number": serial } } });

  it.each([
    ["an unchanged inspection is the one of the view before", "7", true],
    ["a changed one is the new view's", "8", false],
  ])("%s, and cells read it", (_name, serial, kept) => {
    const before = [at("a.csv", "7")];
    const beforeInspection = before[0]?.entry.inspection;
    expect(fileCellText("serial_number", before[0] as FileRow, null, "standard")).toBe("7");
    const next = keepUnchangedInspections(before, [at("a.csv", serial), at("b.csv", "7")]);
    expect(next[0]?.entry.inspection === beforeInspection).toBe(kept);
    expect(next[1]?.entry.inspection === beforeInspection).toBe(false);
    expect(next.map((row) => fileCellText("serial_number", row, null, "standard"))).toEqual([serial, "7"]);
  });

  it("a field that appears or goes away is a change", () => {
    const before = [fileRow({ records: { [INIT]: { Model: "X" } } })];
    const [added] = keepUnchangedInspections(before, [fileRow({ records: { [INIT]: { Model: "X", Map: "M" } } })]);
    const [removed] = keepUnchangedInspections(before, [fileRow({ records: {} })]);
    expect(added?.entry.inspection).not.toBe(before[0]?.entry.inspection);
    expect(removed?.entry.inspection).not.toBe(before[0]?.entry.inspection);
  });
});
