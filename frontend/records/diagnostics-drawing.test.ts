import { describe, expect, it } from "vitest";
import { fitLabel } from "./diagnostics-drawing";

describe("fitLabel", () => {
  // 7 px per character: 140 px hold 20 characters.
  it.each([
    ["Noise (mV)", 140, "Noise (mV)"],
    ["Ambient Temperature (deg C)", 200, "Ambient Temperature (deg C)"],
    ["Ambient Temperature (deg C)", 140, "Amb. Temp. (deg C)"],
    ["Ambient Temperature (deg C)", 70, "Amb. Temp…"],
    ["Memory Usage Percentage (%)", 140, "Memory Usage Percen…"],
    ["Detections", 35, "Dets."],
  ])("%s in %i px reads %s", (label, px, expected) => {
    expect(fitLabel(label, px)).toBe(expected);
  });
});
