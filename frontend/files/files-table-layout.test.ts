import { describe, expect, it } from "vitest";
import { fileRow } from "./files-fixtures";
import { FILE_COLUMN_BY_ID } from "./files-table-column-model";
import type { FileColumn } from "./files-table-column-model";
import {
  MAX_AUTO_CONTENT_WIDTH, autoColumnWidth, cleanColumnWidths, createTextMeasure, headerLabelWidth, twoLineLabelWidth,
} from "./files-table-layout";

const perChar = (text: string) => text.length * 10;
const column = (id: string) => FILE_COLUMN_BY_ID.get(id) as FileColumn;

describe("column widths", () => {
  it("a three-word label is sized by its best two-line split", () => {
    expect(twoLineLabelWidth("Time Correction (s)", perChar)).toBe(perChar("Correction (s)"));
    expect(twoLineLabelWidth("HR Total Accepted Detections", perChar)).toBe(perChar("HR Total Accepted"));
    expect(twoLineLabelWidth("Name", perChar)).toBe(40);
  });

  it.each([
    ["Serial Number", 130],
    ["Firmware Version", 160],
    ["Time Correction (s)", 140],
    ["Name", 40],
  ])("the header label %j is sized on %s px: two words on one line, more split over two", (label, width) => {
    expect(headerLabelWidth(label, perChar)).toBe(width);
  });

  it("a short header label keeps room for its sort arrow on one line, measured in the header's font", () => {
    const serial = column("serial_number");
    const header = (text: string) => text.length * 8;
    expect(autoColumnWidth(serial, [fileRow()], null, "standard", () => 10, header)).toBe(
      Math.max(serial.minWidth, header("Serial Number") + 16 + 6 + 14),
    );
  });

  it("content, header, alignment and check box room", () => {
    const rows = [fileRow({ path: "a-rather-long-file-name.csv" })];
    expect(autoColumnWidth(column("file_name"), rows, null, "standard", perChar)).toBe(270 + 16 + 6);
    expect(autoColumnWidth(column("file_size"), [fileRow()], null, "standard", perChar)).toBe(perChar("2.0 KB") + 16 + 6 + 22);
    expect(autoColumnWidth(column("included"), [], null, "standard", perChar)).toBe(100 + 16 + 6 + 14 + 22);
    const huge = [fileRow({ path: `${"x".repeat(400)}.csv` })];
    expect(autoColumnWidth(column("file_name"), huge, null, "standard", perChar)).toBe(MAX_AUTO_CONTENT_WIDTH);
  });

  it("stored widths are cleaned", () => {
    expect(cleanColumnWidths({ file_name: 10.6, file_size: 120.4, status: Number.NaN, nope: 300, file_path: "200" })).toEqual({
      file_name: 96,
      file_size: 120,
    });
  });

  it("without a canvas a character is 7.4 pixels", () => {
    expect(createTextMeasure(null)("abcde")).toBeCloseTo(37);
  });
});
