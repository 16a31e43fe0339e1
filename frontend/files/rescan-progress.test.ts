import { describe, expect, it } from "vitest";
import type { FilesRescanProgress } from "./files-store";
import { rescanProgressView } from "./rescan-progress";

const message = (phase: string, processed: number, total: number, extra: Partial<FilesRescanProgress> = {}) => ({
  phase, processed, total, current_path: null, message: null, ...extra,
});

describe("rescanProgressView", () => {
  it.each([
    ["no message yet", null, { label: "Finding files", compactLabel: "Finding files…", count: "Preparing", percent: null, finalizing: false }],
    ["inspecting 12 of 40", message("inspecting_files", 12, 40), { label: "Scanning project", compactLabel: "Scanning 12/40", count: "12 / 40", percent: 30, detail: "Inspecting receiver log files" }],
    ["inspecting all of them", message("inspecting_files", 40, 40), { percent: 99 }],
    ["counts with grouping", message("inspecting_files", 1200, 4000), { compactLabel: "Scanning 1,200/4,000", count: "1,200 / 4,000" }],
    ["a negative count", message("inspecting_files", -3, 40), { percent: 0 }],
    ["discovering with no total", message("discovering_files", 0, 0), { compactLabel: "Finding files…", count: "Preparing", percent: null }],
    ["the current path as detail", message("discovering_files", 1, 2, { current_path: "logs/a.csv", message: "m" }), { detail: "logs/a.csv", compactLabel: "Finding files 1/2" }],
    ["saving", message("publishing_scan_cache", 5, 5), { label: "Saving scan results", compactLabel: "Saving scan…", count: "Finalizing", detail: "Saving the completed scan", percent: null, finalizing: true }],
    ["complete with a message", message("complete", 5, 5, { message: "Done" }), { label: "Finishing scan", detail: "Done", finalizing: true }],
  ])("%s", (_name, progress, expected) => {
    expect(rescanProgressView(progress)).toMatchObject(expected);
  });
});
