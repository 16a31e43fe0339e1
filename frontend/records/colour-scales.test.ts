import { describe, expect, it } from "vitest";
import {
  UNIT_RATE_LEGEND, formatRatePerHour, heatmapLegendSteps, legendStepFor, paletteColor, ratePerHour, unitRateStepFor,
} from "./colour-scales";

const mins = (steps: { min: number }[]) => steps.map((s) => s.min);

describe("palettes", () => {
  it.each([
    ["magma at 0.5 lies on its fifth stop", 0.5, "magma", "rgb(181,54,122)"],
    ["viridis at 0 is its first stop", 0, "viridis", "rgb(68,1,84)"],
    ["viridis at 1 is its last stop", 1, "viridis", "rgb(253,231,37)"],
    ["positions above 1 are clamped", 7, "cividis", "rgb(254,232,56)"],
    ["NaN counts as 0", Number.NaN, "cividis", "rgb(0,34,78)"],
    ["between stops the channels are interpolated and rounded", 1 / 18, "viridis", "rgb(70,21,102)"],
    ["an unknown palette is viridis", 0, "rainbow", "rgb(68,1,84)"],
    ["turbo at 0", 0, "turbo", "rgb(35,23,27)"],
    ["turbo at 0.5", 0.5, "turbo", "rgb(150,250,80)"],
    ["turbo at 1", 1, "turbo", "rgb(144,13,0)"],
  ])("%s", (_name, t, palette, color) => {
    expect(paletteColor(t, palette)).toBe(color);
  });
});

describe("rates", () => {
  it.each([
    [12, 3_600_000_000, 12],
    [1, 60_000_000, 60],
    [0, 60_000_000, 0],
    [-3, 60_000_000, 0],
    [5, 0, 0],
    [5, Number.POSITIVE_INFINITY, 0],
    [Number.NaN, 60_000_000, 0],
  ])("ratePerHour(%d, %d) = %d", (count, width, rate) => {
    expect(ratePerHour(count, width)).toBe(rate);
  });

  it.each([
    [12.345, "12.3/hour"],
    [-1, "—"],
    [Number.NaN, "—"],
    [0, "0/hour"],
    [0.456, "0.46/hour"],
    [2.5, "2.5/hour"],
    [99.96, "100/hour"],
    [1234.5, "1,235/hour"],
  ])("formatRatePerHour(%d) = %s", (rate, text) => {
    expect(formatRatePerHour(rate)).toBe(text);
  });
});

describe("heat-map legend steps", () => {
  const rate = heatmapLegendSteps("detection_rate_per_hour", 200, "viridis");

  it("the rate legend of top 200 runs on nice rounded powers from 0 to >=200/h", () => {
    expect(mins(rate)).toEqual([0, 1, 1.6, 2.4, 3.8, 5.8, 9.1, 14, 22, 34, 53, 83, 130, 200]);
    expect(rate.map((s) => s.label)).toEqual([
      "<1/h", "1-1.6/h", "1.6-2.4/h", "2.4-3.8/h", "3.8-5.8/h", "5.8-9.1/h", "9.1-14/h", "14-22/h", "22-34/h",
      "34-53/h", "53-83/h", "83-130/h", "130-200/h", ">=200/h",
    ]);
    expect(rate[3].id).toBe("detection_rate_per_hour:3:2.4:3.8");
    expect(rate[13]).toMatchObject({ id: "detection_rate_per_hour:13:200:inf", max: null });
    expect(rate.every((s, i) => i === 13 || s.max === rate[i + 1].min)).toBe(true);
  });

  it("colours run from 0.16 to the top of the palette", () => {
    expect(rate[0].color).toBe(paletteColor(0.16, "viridis"));
    expect(rate[13].color).toBe(paletteColor(1, "viridis"));
    expect(rate[5].color).toBe(paletteColor(0.16 + (5 / 13) * 0.84, "viridis"));
    expect(heatmapLegendSteps("detection_count", 1, "magma")[0].color).toBe(paletteColor(0.16, "magma"));
  });

  it.each([
    ["distinct transmitters, top 25", "distinct_transmitter_id_count", 25, [1, 2, 3, 4, 6, 8, 9, 11, 13, 16, 18, 20, 23, 25]],
    ["distinct receivers, top 25", "distinct_receiver_serial_count", 25, [1, 2, 3, 4, 5, 7, 9, 11, 13, 15, 18, 20, 22, 25]],
    ["a count top of 5 gives one step per value", "distinct_transmitter_id_count", 5, [1, 2, 3, 4, 5]],
    ["receivers, top 5", "distinct_receiver_serial_count", 5, [1, 2, 3, 4, 5]],
    ["receivers, top 3", "distinct_receiver_serial_count", 3, [1, 2, 3]],
    ["count tops are rounded up", "detection_count", 2.2, [1, 2, 3]],
    ["a rate top of at most 1 gives two steps", "detection_rate_per_hour", 0.5, [0, 1]],
    ["a rate top that is not a number is 1", "detection_rate_per_hour", Number.NaN, [0, 1]],
    ["a count top that is not positive is 1", "detection_count", -4, [1]],
  ] as const)("boundaries: %s", (_name, metric, top, expected) => {
    expect(mins(heatmapLegendSteps(metric, top, "viridis"))).toEqual(expected);
  });

  it("count labels name the whole values a step holds", () => {
    const transmitters = heatmapLegendSteps("distinct_transmitter_id_count", 25, "viridis");
    expect(transmitters[0].label).toBe("1");
    expect(transmitters[3]).toMatchObject({ label: "4-5", id: "distinct_transmitter_id_count:3:4:6" });
    expect(transmitters[13].label).toBe(">=25");
    expect(heatmapLegendSteps("detection_count", 5, "viridis").map((s) => s.label)).toEqual(["1", "2", "3", "4", ">=5"]);
  });

  it("a smaller step count gives fewer rate steps", () => {
    expect(mins(heatmapLegendSteps("detection_rate_per_hour", 1000, "viridis", 4))).toEqual([0, 1, 32, 1000]);
  });

  it.each([
    [0, null],
    [-1, null],
    [Number.NaN, null],
    [0.2, 0],
    [1, 1],
    [1.59, 1],
    [1.6, 2],
    [250, 13],
  ])("legendStepFor(%d) with the rate legend is step %s", (value, index) => {
    const step = legendStepFor(value, rate);
    expect(step === null ? null : rate.indexOf(step)).toBe(index);
  });

  it("a value below the first count step has no colour", () => {
    expect(legendStepFor(0.5, heatmapLegendSteps("detection_count", 5, "viridis"))).toBeNull();
  });
});

describe("unit rate legend of the map", () => {
  it("has eight steps from the top of turbo down to 0.16", () => {
    expect(UNIT_RATE_LEGEND.map((s) => s.id)).toEqual([
      ...[0, 1, 2, 3, 4, 5, 6].map((r) => `detection_rate_per_hour_unit:${r}:${r + 1}`),
      "detection_rate_per_hour_unit:7:inf",
    ]);
    expect(UNIT_RATE_LEGEND[2]).toMatchObject({ min: 2, max: 3, label: "2 to <3", color: paletteColor(1 - (2 / 7) * 0.84, "turbo") });
    expect(UNIT_RATE_LEGEND[0].color).toBe(paletteColor(1, "turbo"));
    expect(UNIT_RATE_LEGEND[7]).toMatchObject({ min: 7, max: null, label: "7+", color: paletteColor(0.16, "turbo") });
  });

  it.each([
    [0, 0], [0.99, 0], [3.5, 3], [7, 7], [1e6, 7], [-2, 0],
  ])("unitRateStepFor(%d) is step %d", (value, index) => {
    expect(unitRateStepFor(value, UNIT_RATE_LEGEND)).toBe(UNIT_RATE_LEGEND[index]);
  });

  it("has no step for a value that is not a number or an empty list", () => {
    expect(unitRateStepFor(Number.NaN, UNIT_RATE_LEGEND)).toBeNull();
    expect(unitRateStepFor(3, [])).toBeNull();
  });
});
