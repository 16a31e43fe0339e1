import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { MetadataNumberKind } from "./metadata-text-forms";
import {
  formatCanonicalTimestamp,
  formatFriendlyTimestamp,
  interpretEnteredNumber,
  interpretEnteredTime,
  parseCanonicalTimestampForDisplay,
  trimWhiteSpace,
} from "./metadata-text-forms";

// The back end's suite reads the same table through metadata_set's own normalise and validate.
interface Row<T> {
  text: string;
  value: T | null;
}
interface Cases {
  time: Row<string>[];
  latitude: Row<number>[];
  longitude: Row<number>[];
  depth: Row<number>[];
  height: Row<number>[];
}
const cases = JSON.parse(
  readFileSync(new URL("../../core/expanded_metadata/tests/text_forms_cases.json", import.meta.url), "utf8"),
) as Cases;

describe("entered texts read as the back end reads them", () => {
  it.each(cases.time)("time $text", ({ text, value }) => {
    expect(interpretEnteredTime(text)).toBe(value);
  });

  const numberRows = (["latitude", "longitude", "depth", "height"] as const).flatMap((kind: MetadataNumberKind) =>
    cases[kind].map((row) => ({ kind, ...row })),
  );
  it.each(numberRows)("$kind $text", ({ kind, text, value }) => {
    // toBe tells -0 from 0: the sheet must show the number the back end keeps.
    expect(interpretEnteredNumber(text, kind)).toBe(value);
  });
});

describe("time texts", () => {
  it.each([
    [Date.UTC(2024, 2, 5, 7, 5, 9, 123), "2024-03-05T07:05:09.123Z", "Mar 5, 2024 07:05:09.123"],
    [Date.UTC(2024, 11, 25), "2024-12-25T00:00:00Z", "Dec 25, 2024 00:00:00"],
    [-1, "1969-12-31T23:59:59.999Z", "Dec 31, 1969 23:59:59.999"],
  ])("%d is %s, friendly %s", (millis, canonical, friendly) => {
    expect(formatCanonicalTimestamp(millis)).toBe(canonical);
    expect(formatFriendlyTimestamp(millis)).toBe(friendly);
  });

  it("the first and last representable moments, and one past each", () => {
    const first = -62135596800000;
    const last = 253402300799999;
    expect(formatCanonicalTimestamp(first)).toBe("0001-01-01T00:00:00Z");
    expect(formatCanonicalTimestamp(last)).toBe("9999-12-31T23:59:59.999Z");
    expect(formatCanonicalTimestamp(first - 1)).toBeNull();
    expect(formatCanonicalTimestamp(last + 1)).toBeNull();
    expect(formatFriendlyTimestamp(first)).toBe("Jan 1, 0001 00:00:00");
  });

  it.each([
    ["2024-03-05T07:05:09.123Z", Date.UTC(2024, 2, 5, 7, 5, 9, 123)],
    ["2024-03-05T07:05Z", Date.UTC(2024, 2, 5, 7, 5)],
    ["2024-03-05T7:05:09Z", null],
    ["2024-03-05T07:05:09", null],
    ["2024-03-05T07:05:09+02:00", null],
    ["2024-03-05", null],
    ["2024-02-30T00:00:00Z", null],
  ])("a stored %s reads for display as %s", (text, millis) => {
    expect(parseCanonicalTimestampForDisplay(text)).toBe(millis);
  });
});

it("trims the back end's white space, not JavaScript's", () => {
  expect(trimWhiteSpace("\u0085\u3000 a b\t\u2029")).toBe("a b");
  expect(trimWhiteSpace("\ufeffa")).toBe("\ufeffa");
});
