import { describe, expect, it } from "vitest";
import { chooseTimeAxisMarkers, niceYearStep } from "./time-axis";
import { DAY_MICROS, HOUR_MICROS, MINUTE_MICROS, TIME_BIN_LADDER } from "./time-bins";

const utc = (text: string) => Date.parse(text) * 1000;

describe("time-axis markers", () => {
  it("a week: days with 6-hour markers between, and the summary", () => {
    const start = utc("2024-03-03T00:00:00Z");
    const axis = chooseTimeAxisMarkers(start, start + 7 * DAY_MICROS, {
      widthPx: 1000,
      binUnit: TIME_BIN_LADDER.find((bin) => bin.label === "6h"),
    });
    expect(axis.primaryUnit.label).toBe("day");
    expect(axis.summary).toBe("markers day / 6h · bins 6h");
    expect(axis.primaryMarkers[0]).toMatchObject({ label: "Mar 03 2024", lines: ["Mar 03", "2024"], isAnchor: true, fullLabel: "Mar 03 2024 UTC" });
    expect(axis.primaryMarkers[1]).toMatchObject({ label: "Mar 04", lines: ["Mar 04"], isAnchor: false });
    expect(axis.secondaryMarkerTimes.every((t) => t % (6 * HOUR_MICROS) === 0 && t % DAY_MICROS !== 0)).toBe(true);
  });

  it("markers every 5 minutes off the whole hour show seconds", () => {
    const start = utc("2024-03-04T10:02:00Z");
    const axis = chooseTimeAxisMarkers(start, start + 40 * MINUTE_MICROS, { widthPx: 900 });
    expect(axis.primaryUnit.label).toBe("5m");
    expect(axis.primaryMarkers[0].label).toBe("Mar 04 2024 10:05:00");
    expect(axis.primaryMarkers[1].label).toBe("10:10:00");
    expect(axis.primaryMarkers[1].fullLabel).toBe("Mar 04 2024 10:10:00 UTC");
  });

  it("hour markers across midnight name the new day", () => {
    const start = utc("2024-12-31T20:00:00Z");
    const axis = chooseTimeAxisMarkers(start, start + 8 * HOUR_MICROS, { widthPx: 800 });
    const labels = axis.primaryMarkers.map((m) => m.label);
    expect(labels[0]).toBe("Dec 31 2024 20:00");
    expect(labels).toContain("Jan 01 2025 00:00");
  });

  it("decades use a nice year step and stay within the range", () => {
    const start = utc("1990-06-01T00:00:00Z");
    const end = utc("2024-06-01T00:00:00Z");
    const axis = chooseTimeAxisMarkers(start, end, { widthPx: 600 });
    expect(axis.primaryMarkers.length).toBeGreaterThan(1);
    expect(axis.primaryMarkers.every((m) => m.timeMicros >= start && m.timeMicros <= end)).toBe(true);
    expect(axis.primaryUnit.unit).toBe("year");
    expect(niceYearStep(34 * 365 * DAY_MICROS, 6)).toBe(5);
  });

  it("no room for minor markers gives no secondary unit", () => {
    const start = utc("2024-03-03T00:00:00Z");
    expect(chooseTimeAxisMarkers(start, start + DAY_MICROS, { widthPx: 20 }).secondaryUnit).toBeNull();
  });
});
