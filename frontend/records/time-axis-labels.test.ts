import { describe, expect, it } from "vitest";
import { buildTimeAxisMarkers } from "./time-axis-labels";

const utc = (text: string) => Date.parse(text) * 1000;
const HOUR = 3_600_000_000;
const lines = (markers: ReturnType<typeof buildTimeAxisMarkers>) => markers.map((m) => [m.nearLine, m.farLine]);

describe("time-axis tick labels", () => {
  it("midnights of three days of one month show only dates: the full date first, then month and day", () => {
    const days = [utc("2024-03-03T00:00:00Z"), utc("2024-03-04T00:00:00Z"), utc("2024-03-05T00:00:00Z")];
    const markers = buildTimeAxisMarkers(days[0] - HOUR, days[2] + HOUR, days);
    expect(lines(markers)).toEqual([["Mar 3, 2024", ""], ["Mar 4", ""], ["Mar 5", ""]]);
    expect(markers[1]).toMatchObject({ key: `tick-${days[1]}`, micros: days[1], fullLabel: "Mar 4, 2024 00:00" });
  });

  it("ticks every 6 hours show times, with the date as the far line of each day's first tick", () => {
    const start = utc("2024-03-03T12:00:00Z");
    const ticks = [0, 1, 2, 3, 4].map((i) => start + i * 6 * HOUR);
    expect(lines(buildTimeAxisMarkers(start - HOUR, start + 30 * HOUR, ticks))).toEqual([
      ["12:00", "Mar 3, 2024"],
      ["18:00", ""],
      ["00:00", "Mar 4"],
      ["06:00", ""],
      ["12:00", ""],
    ]);
  });

  it("a tick at the domain start or end gets no label, and ticks come in time order", () => {
    const start = utc("2024-03-03T00:00:00Z");
    const markers = buildTimeAxisMarkers(start, start + 4 * HOUR, [start + 4 * HOUR, start + 2 * HOUR, start, start + HOUR]);
    expect(markers.map((m) => m.micros)).toEqual([start + HOUR, start + 2 * HOUR]);
    expect(lines(markers)).toEqual([["01:00", "Mar 3, 2024"], ["02:00", ""]]);
  });

  it("any tick with seconds shows seconds on all, and a new year repeats the year", () => {
    const ticks = [utc("2024-12-31T23:59:30Z"), utc("2025-01-01T00:00:00Z"), utc("2025-01-01T00:00:30Z")];
    const markers = buildTimeAxisMarkers(ticks[0] - 1, ticks[2] + 1, ticks);
    expect(lines(markers)).toEqual([["23:59:30", "Dec 31, 2024"], ["00:00:00", "Jan 1, 2025"], ["00:00:30", ""]]);
    expect(markers[2].fullLabel).toBe("Jan 1, 2025 00:00:30");
  });

  it("a time equal to the tick before is left out of the near line", () => {
    const ticks = [utc("2024-03-03T06:00:00Z"), utc("2024-03-04T06:00:00Z")];
    expect(lines(buildTimeAxisMarkers(ticks[0] - 1, ticks[1] + 1, ticks))).toEqual([["06:00", "Mar 3, 2024"], ["", "Mar 4"]]);
  });
});
