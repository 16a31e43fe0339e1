import { describe, expect, it } from "vitest";
import { diagnosticsAnswer, diagnosticsTable } from "./diagnostics-answer";
import type { DiagnosticRow, ReceiverDiagnosticsAnswer } from "./diagnostics-model";
import {
  acceptDiagnosticsAnswer,
  chooseDiagnosticQuantities,
  diagnosticsTitle,
  formatDiagnosticValue,
  nearestRowIndex,
  receiverOptions,
  shortQuantityLabel,
  valueDomain,
} from "./diagnostics-model";

describe("formatDiagnosticValue", () => {
  it.each([
    [12.3456, "12.35"],
    [1234.5, "1,235"],
    [-0.0001, "0"],
    [-0, "0"],
    [0.12345, "0.123"],
    [123.456, "123.5"],
    // The thresholds apply to the magnitude: noise in dB is negative.
    [-12.3456, "-12.35"],
    [-1234.5, "-1,235"],
    [-123.456, "-123.5"],
  ])("%s reads %s", (value, text) => {
    expect(formatDiagnosticValue(value)).toBe(text);
  });
});

const q = (key: string, label: string, extra = {}) => ({ key, label, ...extra });
const QUANTITIES = [q("tilt", "Tilt"), q("ambient_temperature", "Ambient temperature"), q("noise", "Noise")];

describe("chooseDiagnosticQuantities", () => {
  it.each([
    ["first display: noise left, ambient temperature right", QUANTITIES, undefined, undefined, "noise", "ambient_temperature"],
    ["an explicit none on the right stays empty", QUANTITIES, undefined, null, "noise", null],
    ["chosen keys that exist stay", QUANTITIES, "tilt", "noise", "tilt", "noise"],
    ["a right key equal to the left is replaced by the first other", QUANTITIES, "tilt", "tilt", "tilt", "ambient_temperature"],
    ["a vanished right key is replaced by the first other", QUANTITIES, "noise", "gone", "noise", "tilt"],
    ["temp before ambient also matches", [q("n", "Noise"), q("x", "X"), q("t", "Temperature (ambient)")], undefined, undefined, "n", "t"],
    ["without noise the first quantity is left", [q("a", "A"), q("b", "B")], undefined, undefined, "a", "b"],
    ["a single quantity leaves the right empty", [q("a", "A")], undefined, undefined, "a", null],
    ["no quantities, no keys", [], "noise", "tilt", null, null],
  ] as const)("%s", (_name, quantities, left, right, wantLeft, wantRight) => {
    expect(chooseDiagnosticQuantities(quantities, left, right)).toEqual({ left: wantLeft, right: wantRight });
  });
});

const row = (time_micros: number, values: Record<string, number>): DiagnosticRow => ({ time_micros, record_type: "DIAG", values });

describe("diagnostics scales and lookups", () => {
  it("a quantity whose values are all 20 is drawn from 18 to 22", () => {
    expect(valueDomain(q("t", "T"), diagnosticsTable([row(1, { t: 20 }), row(2, { t: 20 })]))).toEqual([18, 22]);
  });

  it("the Dataset's range wins over the rows and is widened by 8 %", () => {
    expect(valueDomain(q("t", "T", { min_value: 0, max_value: 100 }), diagnosticsTable([row(1, { t: 500 })]))).toEqual([-8, 108]);
    expect(valueDomain(undefined, diagnosticsTable([]))).toEqual([0, 1]);
    expect(valueDomain(q("t", "T"), diagnosticsTable([row(1, {})]))).toEqual([0, 1]);
  });

  it("finds the nearest row with a value for one of the keys", () => {
    const rows = diagnosticsTable([row(0, { a: 1 }), row(10, {}), row(20, { b: 2 }), row(30, { a: 3 })]);
    expect(nearestRowIndex(rows, 11, ["a", "b"])).toBe(2);
    expect(nearestRowIndex(rows, 11, ["a", null])).toBe(0);
    expect(nearestRowIndex(rows, 100, ["a"])).toBe(3);
    expect(nearestRowIndex(diagnosticsTable([]), 5, ["a"])).toBe(-1);
  });

  // A DIAG row (noise and temperature) each minute with DIAG_FAST rows (noise only) every 5 s between:
  // the nearest row with a temperature can lie many rows away from the pointer's position.
  const MINUTE = 60_000_000;
  const interleaved: DiagnosticRow[] = [];
  for (let minute = 0; minute < 3; minute += 1) {
    interleaved.push({ time_micros: minute * MINUTE, record_type: "DIAG", values: { noise: -90, temperature: 10 + minute } });
    for (let s = 5; s < 60; s += 5) {
      interleaved.push({ time_micros: minute * MINUTE + s * 1_000_000, record_type: "DIAG_FAST", values: { noise: -80 - s } });
    }
  }
  const at = (index: number) => interleaved[index].time_micros;
  it.each([
    ["temperature near the minute's start: that DIAG row", 20_000_000, ["temperature", null], at(0)],
    ["temperature past the half minute: the next DIAG row", 35_000_000, ["temperature", null], MINUTE],
    ["temperature half way between: the earlier row", 30_000_000, ["temperature", null], 0],
    ["temperature after the last DIAG row: that row", 2 * MINUTE + 55_000_000, ["temperature", null], 2 * MINUTE],
    ["noise: the DIAG_FAST row next to the pointer", 21_000_000, ["noise", null], 20_000_000],
    ["either quantity: the nearest row with one of them", 59_000_000, ["temperature", "noise"], MINUTE],
    ["a quantity no row has: none", 20_000_000, ["tilt", null], null],
    ["no quantity chosen: none", 20_000_000, [null, null], null],
  ] as const)("with interleaved DIAG_FAST rows, %s", (_name, micros, keys, wantTime) => {
    const index = nearestRowIndex(diagnosticsTable(interleaved), micros, keys);
    expect(index < 0 ? null : interleaved[index].time_micros).toBe(wantTime);
  });

  it("offers the selected serial even when the answer does not list it", () => {
    expect(receiverOptions(["B", "D"], "C")).toEqual(["B", "C", "D"]);
    expect(receiverOptions(["B"], null)).toEqual(["B"]);
  });

  it("titles and short labels", () => {
    expect(diagnosticsTitle(QUANTITIES, "noise", "ambient_temperature")).toBe("Diagnostics: Noise and Ambient temperature");
    expect(diagnosticsTitle(QUANTITIES, "noise", "noise")).toBe("Diagnostics: Noise");
    expect(diagnosticsTitle([], null, null)).toBe("Diagnostics");
    expect(shortQuantityLabel("Ambient Temperature of Detections")).toBe("Amb. Temp. of Dets.");
    expect(shortQuantityLabel("Ambiently")).toBe("Ambiently");
  });
});

describe("acceptDiagnosticsAnswer", () => {
  const answer = (selected: string | null, serials: string[], start = 0, end = 100): ReceiverDiagnosticsAnswer => diagnosticsAnswer({
    loaded: true,
    range_start_micros: start,
    range_end_micros: end,
    serials,
    selected_serial: selected,
    record_types: [],
    quantities: [q("noise", "Noise")],
    row_count: 1,
    row_cap: 10,
    rows_sampled: false,
    rows: [row(5, { noise: 1 })],
    aggregate_rows: [],
  });
  const request = (serial: string | null, start = 0, end = 100) => ({ rangeStartMicros: start, rangeEndMicros: end, serial });

  it("a pan keeps the old curve until the new answer arrives", () => {
    const old = answer("A", ["A", "B"]);
    const result = acceptDiagnosticsAnswer({ data: old, isStale: true }, request("A", 50, 150));
    expect(result.current).toBeUndefined();
    expect(result.toDraw).toBe(old);
  });

  it("a receiver change never shows the previous receiver's curve, but keeps its controls", () => {
    const old = answer("A", ["B", "A"]);
    const result = acceptDiagnosticsAnswer({ data: old, isStale: true }, request("B"));
    expect(result.toDraw).toBeUndefined();
    expect(result.serials).toEqual(["A", "B"]);
    expect(result.quantities).toHaveLength(1);
  });

  it("an answer for a serial it does not list is current (the back end picked its own)", () => {
    const fresh = answer("A", ["A"]);
    expect(acceptDiagnosticsAnswer({ data: fresh, isStale: false }, request("Z")).current).toBe(fresh);
    expect(acceptDiagnosticsAnswer({ data: fresh, isStale: false }, request("A", 0, 99)).current).toBeUndefined();
  });
});
