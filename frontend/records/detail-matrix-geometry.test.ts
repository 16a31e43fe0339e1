import { describe, expect, it } from "vitest";
import type { DetectionMarker } from "./detail-matrix-view-model";
import {
  AXIS_STRIP_HEIGHT, MATRIX_MARGIN_LEFT, bodyHeightFor, cellWidthPx, drawnRange, hitBin, hitDetection, panShiftMicros,
  plotWidthFor, rowLabelParts, timeAtX, tooltipStyle, MATRIX_TOOLTIP_PLACEMENT, virtualRowRange,
} from "./detail-matrix-geometry";

const HOUR = 3_600_000_000;
// 1000 px of plot for 10 hours: 36 s per px.
const geometry = { plotWidth: 1000, bodyHeight: 400, domainStartMicros: 0, domainEndMicros: 10 * HOUR };
const rows = [
  { id: "A", sourceIndex: 1 },
  { id: "B", sourceIndex: 0 },
];
const marker = (timeMicros: number, jitterUnit = 0.5): DetectionMarker => ({
  timeMicros,
  rowId: "B",
  receiverSerial: "B",
  transmitterId: `T${timeMicros}`,
  detectionType: "",
  receiverBuiltin: false,
  selfTransmission: false,
  jitterUnit,
});
const x = (time: number) => MATRIX_MARGIN_LEFT + (time / (10 * HOUR)) * 1000;
const rowY = (index: number, offset = 8) => AXIS_STRIP_HEIGHT + index * 16 + offset;

describe("detail matrix geometry", () => {
  it("sizes the plot and body with their floors and clamps the time under the pointer", () => {
    expect(plotWidthFor(1440)).toBe(1440 - 104 - 72);
    expect(plotWidthFor(200)).toBe(80);
    expect(bodyHeightFor(80)).toBe(64);
    expect(timeAtX(MATRIX_MARGIN_LEFT - 50, geometry)).toBe(0);
    expect(timeAtX(MATRIX_MARGIN_LEFT + 5000, geometry)).toBe(10 * HOUR);
    expect(cellWidthPx(10_000_000, geometry)).toBe(1); // 0.28 px drawn 1 px wide
    expect(cellWidthPx(HOUR, geometry)).toBe(100);
  });

  it("finds the bin under the pointer on the bin grid of the origin", () => {
    const bin = { originMicros: 15 * 60_000_000, widthMicros: HOUR };
    expect(hitBin(x(2.5 * HOUR), rowY(1), 0, rows, geometry, bin, "receiver_serial")).toEqual({
      perspective: "receiver_serial",
      rowId: "B",
      startMicros: 2.25 * HOUR,
      endMicros: 3.25 * HOUR,
    });
    // Scrolled by one row, the first visible row is the second display row.
    expect(hitBin(x(HOUR), rowY(0), 16, rows, geometry, bin, "receiver_serial")?.rowId).toBe("B");
  });

  it.each([
    ["left of the plot", MATRIX_MARGIN_LEFT - 1, rowY(0)],
    ["in the axis strip", x(HOUR), AXIS_STRIP_HEIGHT - 1],
    ["below the last row", x(HOUR), rowY(2)],
  ])("finds no bin %s", (_name, px, py) => {
    expect(hitBin(px, py, 0, rows, geometry, { originMicros: 0, widthMicros: HOUR }, "receiver_serial")).toBeNull();
  });

  it("hovers the nearest detection within 18 px, the earlier one on a tie", () => {
    const markers = [marker(HOUR), marker(HOUR + 360_000_000), marker(HOUR + 720_000_000), marker(5 * HOUR)];
    const groups = new Map([[0, markers]]);
    // 10 px right of the first: the second (10 px further) ties and loses.
    const between = hitDetection(x(HOUR) + 5, rowY(1), 0, rows, groups, geometry);
    expect(between).toBe(markers[0]);
    expect(hitDetection(x(HOUR + 360_000_000) + 1, rowY(1), 0, rows, groups, geometry)).toBe(markers[1]);
    expect(hitDetection(x(3 * HOUR), rowY(1), 0, rows, groups, geometry)).toBeNull();
    expect(hitDetection(x(HOUR), rowY(0), 0, rows, groups, geometry)).toBeNull();
  });

  it("places a detection with its jitter when measuring the distance", () => {
    const low = marker(HOUR, 1); // 2 px below the row centre
    const groups = new Map([[0, [low]]]);
    expect(hitDetection(x(HOUR) + 17.5, rowY(1, 10), 0, rows, groups, geometry)).toBe(low);
    // 6 px above the drawn centre: 18.5 px away, though only 4 px from the unjittered centre.
    expect(hitDetection(x(HOUR) + 17.5, rowY(1, 4), 0, rows, groups, geometry)).toBeNull();
  });

  it("clamps a drawn range to the domain and ignores one under a second", () => {
    expect(drawnRange(5 * HOUR, -HOUR, geometry)).toEqual({ startMicros: 0, endMicros: 5 * HOUR });
    expect(drawnRange(HOUR, HOUR + 999_999, geometry)).toBeNull();
  });

  it.each([
    [4, 0],
    [-4, 0],
    [5, -5 * 36_000_000],
    [-10, 10 * 36_000_000],
  ])("a Shift-drag of %d px shifts by %d µs", (dx, shift) => {
    expect(panShiftMicros(dx, geometry)).toBe(shift);
  });

  it.each([
    ["left half, top", 100, 100, { left: 124, top: 124 }],
    ["right half", 900, 100, { right: 124, top: 124 }],
    ["near the bottom", 100, 700, { left: 124, bottom: 124 }],
    ["near the top of a short area, kept 8 px below the top", 100, 20, { left: 124, bottom: 82 }],
  ])("places a tooltip %s", (_name, px, py, expected) => {
    const height = _name.includes("short") ? 90 : 800;
    expect(tooltipStyle(px, py, 1000, height, MATRIX_TOOLTIP_PLACEMENT)).toEqual(expected);
  });

  it.each([
    ["VR2W-123456", "VR2W-", "123456"],
    ["A69-1602-5", "A69-1602-", "5"],
    ["Station", "", "Station"],
    ["trailing-", "", "trailing-"],
  ])("splits the label %j into a muted prefix and the rest", (id, prefix, rest) => {
    expect(rowLabelParts(id)).toEqual({ prefix, rest });
  });

  it("renders the visible rows and 20 beyond each way", () => {
    expect(virtualRowRange(0, 160, 1000)).toEqual({ first: 0, last: 30 });
    expect(virtualRowRange(1600, 160, 1000)).toEqual({ first: 80, last: 130 });
    expect(virtualRowRange(1600, 160, 110)).toEqual({ first: 80, last: 110 });
  });
});
