import { describe, expect, it } from "vitest";
import type { DiagnosticsAnswer } from "./diagnostics-answer";
import { readReceiverDiagnostics } from "./diagnostics-answer";
import { readReceiverDiagnosticsBytes, scanReceiverDiagnostics } from "./diagnostics-answer-bytes";

const COMMAND = "receiver_diagnostics";
const bytesOf = (text: string) => new TextEncoder().encode(text);
/** The common reading: decoded, parsed, checked, turned into columns. */
const common = (text: string) => readReceiverDiagnostics(COMMAND, JSON.parse(new TextDecoder().decode(bytesOf(text))));

/** Columns as plain arrays (Object.is per value: NaN, -0), with the key order kept. */
function plain(answer: DiagnosticsAnswer) {
  const columns = (map: Map<string, { times: Float64Array; values: Float64Array; finite: number }>, times: Float64Array) =>
    [...map].map(([key, column]) => {
      expect(column.times).toBe(times);
      return [key, Array.from(column.values), column.finite];
    });
  const { rows, aggregate_rows: aggregate, ...head } = answer;
  return {
    head,
    rows: [rows.length, Array.from(rows.times), columns(rows.columns, rows.times)],
    aggregate: [aggregate.length, Array.from(aggregate.times), columns(aggregate.min, aggregate.times), columns(aggregate.max, aggregate.times)],
  };
}

const HEAD = {
  loaded: true,
  quantities: [{ key: "noise_mv", label: "Noise (mV)", max_value: 549.0, min_value: 150.0 }, { key: "tilt_deg", label: "Tilt (deg)" }],
  range_end_micros: 1710993600000000,
  range_start_micros: 1705636800000000,
  record_types: ["DIAG", "DIAG_FAST"],
  row_cap: 0,
  row_count: 3,
  rows_sampled: false,
  selected_serial: "451379",
  serials: ["451379", "451386"],
};

/** An answer as the back end writes it (keys sorted, no spaces); `rows` and `aggregate` are its JSON text. */
const answerText = (rows: string, aggregate = "[]", head: Record<string, unknown> = HEAD) => {
  const fields = Object.entries(head).map(([key, value]) => `"${key}":${JSON.stringify(value)}`);
  return `{"aggregate_rows":${aggregate},${fields.join(",")},"rows":${rows}}`;
};
const ROWS =
  '[{"record_type":"DIAG","time_micros":1719747361944990,"values":{"noise_mv":197.0,"tilt_deg":0.0}},' +
  '{"record_type":"DIAG_FAST","time_micros":1719747421944990,"values":{"tilt_deg":-12.5}},' +
  '{"record_type":"DIAG","time_micros":1719747481944990,"values":{"noise_mv":1e2,"tilt_deg":18.81,"depth_m":54.4}}]';
const AGGREGATE =
  '[{"max_values":{"noise_mv":549.0},"min_values":{"noise_mv":150.0,"tilt_deg":3.25},"record_type":"DIAG","time_micros":1719700000000000},' +
  '{"max_values":{"noise_mv":300.5,"tilt_deg":9},"min_values":{},"record_type":"DIAG","time_micros":1719800000000000}]';

describe("reading a diagnostics answer from its bytes", () => {
  it("reads an answer as the back end writes it into the columns the common reading makes", () => {
    const text = answerText(ROWS, AGGREGATE);
    const scanned = scanReceiverDiagnostics(bytesOf(text));
    expect(scanned).not.toBeNull();
    expect(plain(scanned!)).toEqual(plain(common(text)));
    // Rows past the first capacity of the columns, with a quantity that first comes late.
    const many = Array.from({ length: 700 }, (_, i) =>
      `{"record_type":"DIAG","time_micros":${1e15 + i},"values":{"noise_mv":${i / 8}${i > 600 ? `,"late":${-i}` : ""}}}`);
    const long = answerText(`[${many.join(",")}]`);
    expect(scanReceiverDiagnostics(bytesOf(long))).not.toBeNull();
    expect(plain(readReceiverDiagnosticsBytes(COMMAND, bytesOf(long)))).toEqual(plain(common(long)));
  });

  // Whatever the byte reader takes or leaves to the common reading, the answer is the same.
  it.each([
    ["spaces and new lines", JSON.stringify(JSON.parse(answerText(ROWS, AGGREGATE)), null, 2)],
    ["fields in another order", `{"rows":[{"values":{"noise_mv":1},"time_micros":5,"record_type":"D"}],"aggregate_rows":[],${JSON.stringify(HEAD).slice(1)}`],
    ["no rows at all", answerText("[]")],
    ["an extra field of the answer (dropped)", answerText(ROWS, "[]", { ...HEAD, extra: { nested: [1, "]", { "}": 2 }] } })],
    ["an escaped quantity key", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"no\\u0069se_mv":1}}]')],
    ["a key that JSON orders first", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"noise_mv":1,"12":2}}]')],
    ["a key twice in one row (the last counts)", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"noise_mv":1,"noise_mv":2}}]')],
    ["a field twice in one row", answerText('[{"record_type":"DIAG","time_micros":1,"time_micros":2,"values":{}}]')],
    ["a record type with an escape", answerText('[{"record_type":"DI\\"AG","time_micros":1,"values":{"a":1}}]')],
    ["a non-ASCII key", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"température":1}}]')],
    ["an extra field in a row", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"a":1},"flag":true}]')],
    ["a UTF-8 byte order mark", `\ufeff${answerText(ROWS)}`],
  ])("%s", (_name, text) => {
    expect(plain(readReceiverDiagnosticsBytes(COMMAND, bytesOf(text)))).toEqual(plain(common(text)));
  });

  // Numbers in every form JSON allows convert exactly as JSON.parse converts them.
  it("converts numbers exactly as JSON.parse does", () => {
    const texts = ["0", "-0", "-0.0", "1e3", "2.5E-3", "1E+2", "0.1", "0.3", "123456789012345678", "9007199254740993",
      "1.7976931348623157e308", "5e-324", "4.9e-324", "1e-400", "0.000001", "1234567.891", "-99.99e-22", "3.14159265358979323846"];
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let i = 0; i < 3000; i += 1) {
      const value = (random() - 0.5) * 10 ** Math.floor(random() * 40 - 20);
      texts.push(String(value), value.toFixed(Math.floor(random() * 8)), value.toExponential(Math.floor(random() * 17)), value.toPrecision(1 + Math.floor(random() * 20)));
    }
    const rows = texts.map((t, i) => `{"record_type":"DIAG","time_micros":${i},"values":{"v":${t}}}`);
    const text = answerText(`[${rows.join(",")}]`);
    const scanned = scanReceiverDiagnostics(bytesOf(text));
    expect(scanned).not.toBeNull();
    const values = Array.from(scanned!.rows.columns.get("v")!.values);
    const wrong = texts.filter((t, i) => !Object.is(values[i], Number(JSON.parse(t))));
    expect(wrong).toEqual([]);
  });

  // A bad answer fails with the common reading's own error, never with the byte reader's.
  it.each([
    ["cut short", answerText(ROWS).slice(0, -20)],
    ["a value that is not a number", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"noise_mv":"high"}}]')],
    ["a value too large for a double", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"noise_mv":1e400}}]')],
    ["a missing value", answerText('[{"record_type":"DIAG","time_micros":1,"values":{"noise_mv":null}}]')],
    ["a row without its time", answerText('[{"record_type":"DIAG","values":{}}]')],
    ["a number with a leading zero", answerText('[{"record_type":"DIAG","time_micros":01,"values":{}}]')],
    ["a head field of the wrong type", answerText("[]", "[]", { ...HEAD, loaded: "yes" })],
    ["text after the answer", `${answerText(ROWS)} x`],
    ["not an object", "[1, 2]"],
  ])("%s", (_name, text) => {
    let expected: unknown = null;
    try {
      common(text);
    } catch (error) {
      expected = error;
    }
    expect(expected).toBeInstanceOf(Error);
    expect(() => readReceiverDiagnosticsBytes(COMMAND, bytesOf(text))).toThrow(expected as Error);
  });
});
