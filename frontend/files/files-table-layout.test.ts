import { describe, expect, it } from "vitest";
import { fileRow } from "./files-fixtures";
import { FILE_COLUMN_BY_ID } from "./files-table-column-model";
import type { FileColumn } from "./files-table-column-model";
import { autoColumnWidth, cleanColumnWidths, createTextMeasure, twoLineLabelWidth } from "./files-table-layout";

const perChar = (text: string) => text.length * 10;
const column = (id: string) => FILE_COLUMN_BY_ID.get(id) as FileColumn;

describe("column widths", () => {
  it("a three-word label is sized by its best two-line split", () => {
    expect(twoLineLabelWidth("Time Correction (s)", perChar)).toBe(perChar("Correction (s)"));
    expect(twoLineLabelWidth("HR Total Accepted Detections", perChar)).toBe(perChar("HR Total Accepted"));
    expect(twoLineLabelWidth("Name", perChar)).toBe(40);
  });

  it.each([
    ["Serial Number", "Number"],
    ["Firmware Version", "Firmware"],
    ["Time Correction (s)", "Correction (s)"],
    ["Name", "Name"],
  ])("the header label %j is measured on two lines, as wide as %j", (label, widest) => {
    expect(twoLineLabelWidth(label, perChar)).toBe(perChar(widest));
  });

  it("a two-word header is sized by its wider word, with room for the sort arrow", () => {
    const serial = column("serial_number");
    const wide = (text: string) => text.length * 12;
    expect(autoColumnWidth(serial, [fileRow()], null, "standard", wide)).toBe(
      Math.max(serial.minWidth, wide("Number") + 16 + 6 + 14),
    );
    expect(autoColumnWidth(serial, [fileRow()], null, "standard", wide)).toBeLessThan(wide("Serial Number") + 16 + 6 + 14);
  });

  it("content, header, alignment and check box room", () => {
    const rows = [fileRow({ path: "a-rather-long-file-name.csv" })];
    expect(autoColumnWidth(column("file_name"), rows, null, "standard", perChar)).toBe(270 + 16 + 6);
    expect(autoColumnWidth(column("file_size"), [fileRow()], null, "standard", perChar)).toBe(perChar("2.0 KB") + 16 + 6 + 22);
    expect(autoColumnWidth(column("included"), [], null, "standard", perChar)).toBe(100 + 16 + 6 + 14 + 22);
    // No cap: the widest text sets the width however long it is.
    const huge = [fileRow({ path: `${"x".repeat(400)}.csv` })];
    expect(autoColumnWidth(column("file_name"), huge, null, "standard", perChar)).toBe(4040 + 16 + 6);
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
