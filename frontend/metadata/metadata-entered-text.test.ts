import { describe, expect, it } from "vitest";
import { blankAttachment, blankPosition, blankStationDeployment } from "./metadata-document";
import type { DeviceAttachment, HostPositionInterval, StationDeployment } from "./metadata-document";
import type { TimeDisplaySettings } from "./metadata-entered-text";
import {
  ADOPT_DISPLAYED_SOURCE,
  REMOVE_ENTERED_SOURCE,
  applyEnteredTextAction,
  enteredText,
  enteredTextActions,
  numberDisplayText,
  plainNumberText,
  removeEnteredText,
  setNumberFieldFromText,
  setTimeFieldFromText,
  storeEnteredText,
  timeDisplayText,
} from "./metadata-entered-text";

const entered: TimeDisplaySettings = { basis: "entered", timestampFormat: "iso_utc" };
const iso: TimeDisplaySettings = { basis: "interpreted", timestampFormat: "iso_utc" };
const friendly: TimeDisplaySettings = { basis: "interpreted", timestampFormat: "friendly_utc" };

describe("entered texts", () => {
  it("are trimmed when stored, and a blank one removes the entry and prunes _source", () => {
    const deployment = blankStationDeployment();
    expect(storeEnteredText(deployment, "start_time", "  2024-03-05 \t")).toBe("2024-03-05");
    expect(storeEnteredText(deployment, "end_time", "later")).toBe("later");
    expect(deployment._source).toEqual({ start_time: "2024-03-05", end_time: "later" });
    expect(storeEnteredText(deployment, "start_time", "\u3000")).toBeNull();
    expect(deployment._source).toEqual({ end_time: "later" });
    removeEnteredText(deployment, "end_time");
    expect("_source" in deployment).toBe(false);
  });

  it("count only non-blank texts: a blank or non-text entry is none, and leaves nothing to keep _source", () => {
    const position: HostPositionInterval = { ...blankPosition(), _source: { latitude: "  ", depth: null, longitude: " 12 " } };
    expect(enteredText(position, "latitude")).toBeNull();
    expect(enteredText(position, "depth")).toBeNull();
    expect(enteredText(position, "longitude")).toBe("12");
    expect(enteredText({ ...blankPosition(), _source: { latitude: 45 as unknown as string } }, "latitude")).toBeNull();
    expect(enteredText(null, "start_time")).toBeNull();
    removeEnteredText(position, "longitude");
    expect(position._source).toBeUndefined();
  });

  it("never change the _source object of a shallow copy's original", () => {
    const original: DeviceAttachment = { ...blankAttachment("R1"), _source: { height: "2 m" } };
    const copy = { ...original };
    setNumberFieldFromText(copy, "height", "3 m");
    removeEnteredText(copy, "height");
    expect(original._source).toEqual({ height: "2 m" });
  });
});

describe("setting fields from texts", () => {
  it.each([
    ["2024-03-05 7:05", "2024-03-05T07:05:00Z", "2024-03-05 7:05"],
    ["2024-02-30", null, "2024-02-30"],
    ["  ", null, null],
  ])("time %j gives %s and keeps %s", (text, value, kept) => {
    const deployment: StationDeployment = { ...blankStationDeployment(), start_time: "2020-01-01T00:00:00Z" };
    setTimeFieldFromText(deployment, "start_time", text);
    expect(deployment.start_time).toBe(value);
    expect(enteredText(deployment, "start_time")).toBe(kept);
  });

  it.each([
    ["latitude", "45 30 N", 45.5],
    ["longitude", "45°30'N", null],
    ["depth", "12.5 m depth", 12.5],
    ["depth", "-3", null],
  ] as const)("%s %j gives %s and keeps the text", (field, text, value) => {
    const position = blankPosition();
    setNumberFieldFromText(position, field, text);
    expect(position[field]).toBe(value);
    expect(enteredText(position, field)).toBe(text);
  });

  const longCell = `2024-03-05${" ".repeat(200_000)}7:05 m`;
  it.each([
    ["2024-02-30"], ["+-5"], ["1e3"], ["1,5"], ["45°30'N"], ["a long cell with a long run of white space", longCell],
  ])("%s gives no value anywhere and is kept as entered", (name, text = name) => {
    const position = { ...blankPosition(), start_time: "2020-01-01T00:00:00Z", latitude: 1, longitude: 2, depth: 3 };
    setTimeFieldFromText(position, "start_time", text);
    for (const field of ["latitude", "longitude", "depth"] as const) setNumberFieldFromText(position, field, text);
    const attachment = { ...blankAttachment("R1"), height: 4 };
    setNumberFieldFromText(attachment, "height", text);
    expect(position).toEqual({
      ...blankPosition(),
      _source: { start_time: text, latitude: text, longitude: text, depth: text },
    });
    expect(attachment).toEqual({ ...blankAttachment("R1"), _source: { height: text } });
  });

  it("a height reads units but no directions; a blank text clears value and text", () => {
    const attachment = blankAttachment("R1");
    setNumberFieldFromText(attachment, "height", "2 m");
    expect(attachment).toMatchObject({ height: 2, _source: { height: "2 m" } });
    setNumberFieldFromText(attachment, "height", "2 m above");
    expect(attachment).toMatchObject({ height: null, _source: { height: "2 m above" } });
    setNumberFieldFromText(attachment, "height", "");
    expect(attachment).toEqual(blankAttachment("R1"));
  });
});

describe("display", () => {
  const deployment = (start: string | null, source?: string): StationDeployment => ({
    ...blankStationDeployment(),
    start_time: start,
    ...(source === undefined ? {} : { _source: { start_time: source } }),
  });

  it.each([
    ["entered text, entered basis", deployment("2024-03-05T07:05:09.123Z", "Mar 5, 2024 7:05:09.1234"), entered, "Mar 5, 2024 7:05:09.1234"],
    ["entered text, ISO", deployment("2024-03-05T07:05:09.123Z", "Mar 5, 2024 7:05:09.1234"), iso, "2024-03-05T07:05:09.123Z"],
    ["entered text, friendly", deployment("2024-03-05T07:05:09.123Z", "x"), friendly, "Mar 5, 2024 07:05:09.123"],
    ["no entered text, entered basis", deployment("2024-03-05T00:00:00Z"), entered, "2024-03-05T00:00:00Z"],
    ["friendly, whole seconds", deployment("2024-03-05T00:00:00Z"), friendly, "Mar 5, 2024 00:00:00"],
    ["friendly of an unreadable stored text", deployment("2024-03-05T10:00:00"), friendly, "2024-03-05T10:00:00"],
    ["a text with no value, ISO", deployment(null, "2024-02-30"), iso, "2024-02-30"],
    ["a text with no value, friendly", deployment(null, "2024-02-30"), friendly, "2024-02-30"],
    ["nothing", deployment(null), friendly, ""],
    ["no record", null, entered, ""],
  ])("a time: %s", (_name, record, display, shown) => {
    expect(timeDisplayText(record, "start_time", display)).toBe(shown);
  });

  it.each([
    [{ ...blankPosition(), depth: 12.5, _source: { depth: "12.5 m depth" } }, "12.5 m depth"],
    [{ ...blankPosition(), depth: 12.5 }, "12.5"],
    [{ ...blankPosition(), depth: 0.0000001 }, "0.0000001"],
    [{ ...blankPosition(), depth: null }, ""],
  ])("a number %#", (position, shown) => {
    expect(numberDisplayText(position, "depth")).toBe(shown);
  });

  it.each([1e-7, -2.5e-12, 1.25e21, 1e300, 123.456, -0.5, 5e-324])("%d written plainly reads back the same", (value) => {
    const text = plainNumberText(value);
    expect(text).toMatch(/^-?[0-9]+(\.[0-9]+)?$/);
    expect(Number(text)).toBe(value);
  });
});

describe("entered-text cell actions", () => {
  it.each([
    [null, "2024-03-05T00:00:00Z", [ADOPT_DISPLAYED_SOURCE]],
    [null, "  ", []],
    ["2024-03-05", "2024-03-05", [REMOVE_ENTERED_SOURCE]],
  ])("entered %j, shown %j", (text, displayed, ids) => {
    expect(enteredTextActions(text, displayed).map((action) => action.id)).toEqual(ids);
  });

  it("labels, and only removal is destructive", () => {
    expect(enteredTextActions(null, "1")).toEqual([{ id: ADOPT_DISPLAYED_SOURCE, label: "Adopt displayed text as entered value", destructive: false }]);
    expect(enteredTextActions("1", "1")).toEqual([{ id: REMOVE_ENTERED_SOURCE, label: "Remove stored entered text", destructive: true }]);
  });

  it("adopting a friendly time or a tiny number keeps the value; removing keeps it too", () => {
    const deployment = { ...blankStationDeployment(), start_time: "2024-03-05T07:05:09.123Z" };
    const shown = timeDisplayText(deployment, "start_time", friendly);
    applyEnteredTextAction(deployment, "start_time", ADOPT_DISPLAYED_SOURCE, shown);
    expect(deployment).toMatchObject({ start_time: "2024-03-05T07:05:09.123Z", _source: { start_time: "Mar 5, 2024 07:05:09.123" } });
    applyEnteredTextAction(deployment, "start_time", REMOVE_ENTERED_SOURCE, shown);
    expect(deployment).toEqual({ ...blankStationDeployment(), start_time: "2024-03-05T07:05:09.123Z" });

    const position = { ...blankPosition(), latitude: 1e-7 };
    applyEnteredTextAction(position, "latitude", ADOPT_DISPLAYED_SOURCE, numberDisplayText(position, "latitude"));
    expect(position).toMatchObject({ latitude: 1e-7, _source: { latitude: "0.0000001" } });
  });
});
