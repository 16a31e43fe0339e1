// Cost per call of the range fitting that runs on every pointer move of a brush drag, and of the
// axis marker choice that runs on every redraw of a time chart. Run by bench/run-time-axis.
import { bench, describe } from "vitest";
import { chooseTimeAxisMarkers } from "./time-axis";
import { DAY_MICROS, HOUR_MICROS, MINUTE_MICROS, fitRangeToBins } from "./time-bins";

const START = Date.parse("2024-03-03T07:13:21Z") * 1000;
// Drag positions over spans from a few minutes to two years, as a brush crosses them.
const SPANS = [7 * MINUTE_MICROS, 95 * MINUTE_MICROS, 26 * HOUR_MICROS, 9 * DAY_MICROS, 61 * DAY_MICROS, 700 * DAY_MICROS];
let position = 0;
const next = () => {
  position = (position + 1) % (SPANS.length * 50);
  const span = SPANS[position % SPANS.length];
  return [START + position * 37_000_123, START + position * 37_000_123 + span + position * 1_111_111] as const;
};

describe("drag arithmetic", () => {
  bench("fitRangeToBins", () => {
    const [start, end] = next();
    fitRangeToBins(start, end);
  });
  bench("chooseTimeAxisMarkers (1000 px)", () => {
    const [start, end] = next();
    chooseTimeAxisMarkers(start, end, { widthPx: 1000 });
  });
});
