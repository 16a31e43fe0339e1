// Entered texts beside interpreted values. A deployment, position or attachment keeps, in `_source`,
// the text the user entered for each of its times and numbers (trimmed, never blank), and the value
// read from it in the field itself (null when the text cannot be read), so nothing typed is lost.
//
// The setters change the record they are given and nothing else: `_source` is replaced, never changed
// in place, so a record copied shallowly before the change leaves its original untouched. Callers
// hand them records of a document copy (an edit of the draft, a paste plan).

import type { DeviceAttachment, HostPositionInterval, SourcedRecord } from "./metadata-document";
import {
  formatFriendlyTimestamp,
  interpretEnteredNumber,
  interpretEnteredTime,
  parseCanonicalTimestampForDisplay,
  trimWhiteSpace,
} from "./metadata-text-forms";

export type TimeField = "start_time" | "end_time";
export type PositionNumberField = "latitude" | "longitude" | "depth";
export type NumberField = PositionNumberField | "height";
export type SourceField = TimeField | NumberField;

/** How the host sheets show times. */
export interface TimeDisplaySettings {
  basis: "entered" | "interpreted";
  timestampFormat: "iso_utc" | "friendly_utc";
}

type SourceTexts = Partial<Record<SourceField, unknown>>;

function sourceTexts(record: SourcedRecord): SourceTexts | undefined {
  return record._source as SourceTexts | undefined;
}

function setSourceTexts(record: SourcedRecord, texts: SourceTexts | undefined): void {
  if (texts === undefined) {
    delete record._source;
  } else {
    (record as { _source?: SourceTexts })._source = texts;
  }
}

const isNonBlankText = (value: unknown): value is string => typeof value === "string" && trimWhiteSpace(value) !== "";

/** The field's entered text, trimmed; null when there is none, it is not a text or it is blank. */
export function enteredText(record: SourcedRecord | null | undefined, field: SourceField): string | null {
  const value = record ? sourceTexts(record)?.[field] : undefined;
  return isNonBlankText(value) ? trimWhiteSpace(value) : null;
}

// `_source` without `field`, or undefined when no non-blank text would be left in it.
function sourceWithout(texts: SourceTexts | undefined, field: SourceField): SourceTexts | undefined {
  if (texts === undefined) return undefined;
  const rest: SourceTexts = { ...texts };
  delete rest[field];
  return Object.values(rest).some(isNonBlankText) ? rest : undefined;
}

/**
 * Keeps `text`, trimmed, as the field's entered text and answers it; a blank text removes the entry
 * (and `_source` when nothing non-blank is left in it) and answers null.
 */
export function storeEnteredText(record: SourcedRecord, field: SourceField, text: string): string | null {
  const trimmed = trimWhiteSpace(text);
  if (trimmed === "") {
    removeEnteredText(record, field);
    return null;
  }
  setSourceTexts(record, { ...sourceTexts(record), [field]: trimmed });
  return trimmed;
}

/** Forgets the field's entered text; the interpreted value stays. */
export function removeEnteredText(record: SourcedRecord, field: SourceField): void {
  setSourceTexts(record, sourceWithout(sourceTexts(record), field));
}

/** Keeps the entered text and sets the time it gives (null when blank or not a time). */
export function setTimeFieldFromText(record: SourcedRecord, field: TimeField, text: string): void {
  const entered = storeEnteredText(record, field, text);
  record[field] = entered === null ? null : interpretEnteredTime(entered);
}

/** Keeps the entered text and sets the number it gives as a value of the field's kind (null when blank or not readable). */
export function setNumberFieldFromText(record: HostPositionInterval, field: PositionNumberField, text: string): void;
export function setNumberFieldFromText(record: DeviceAttachment, field: "height", text: string): void;
export function setNumberFieldFromText(record: HostPositionInterval | DeviceAttachment, field: NumberField, text: string): void {
  const entered = storeEnteredText(record, field, text);
  (record as unknown as Record<NumberField, number | null>)[field] = entered === null ? null : interpretEnteredNumber(entered, field);
}

const isTimeField = (field: SourceField): field is TimeField => field === "start_time" || field === "end_time";

/** Sets a time or number field from a text, as typing it into the field's cell does. */
export function setFieldFromText(record: SourcedRecord, field: SourceField, text: string): void {
  if (isTimeField(field)) {
    setTimeFieldFromText(record, field, text);
  } else if (field === "height") {
    setNumberFieldFromText(record as DeviceAttachment, field, text);
  } else {
    setNumberFieldFromText(record as HostPositionInterval, field, text);
  }
}

// ---- Display ------------------------------------------------------------------------------------

/** The text a time cell shows under the sheet's time display. */
export function timeDisplayText(record: SourcedRecord | null | undefined, field: TimeField, display: TimeDisplaySettings): string {
  const entered = enteredText(record, field);
  if (display.basis === "entered" && entered !== null) return entered;
  const stored = record?.[field] ?? "";
  let shown = stored;
  if (display.timestampFormat === "friendly_utc") {
    const millis = parseCanonicalTimestampForDisplay(stored);
    shown = (millis === null ? null : formatFriendlyTimestamp(millis)) ?? stored;
  }
  return shown === "" && entered !== null ? entered : shown;
}

/**
 * A number as plain decimal digits ("0.0000001", not "1e-7"), which read back to the same number: a
 * shown value adopted as entered text must give that value again.
 */
export function plainNumberText(value: number): string {
  const text = String(value);
  const exponential = /^(-?)([0-9])(?:\.([0-9]+))?e([+-][0-9]+)$/.exec(text);
  if (exponential === null) return text;
  const [, sign, lead, rest = "", exponent] = exponential;
  const digits = lead + rest;
  const point = 1 + Number(exponent);
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

/** The text a number cell shows: its entered text, else the number, else nothing. */
export function numberDisplayText(record: HostPositionInterval | DeviceAttachment | null | undefined, field: NumberField): string {
  const entered = enteredText(record, field);
  if (entered !== null) return entered;
  const value = record ? (record as unknown as Partial<Record<NumberField, number | null>>)[field] : null;
  return typeof value === "number" ? plainNumberText(value) : "";
}

// ---- Cell actions -------------------------------------------------------------------------------

export const ADOPT_DISPLAYED_SOURCE = "adopt-displayed-source";
export const REMOVE_ENTERED_SOURCE = "remove-entered-source";
export type EnteredTextActionId = typeof ADOPT_DISPLAYED_SOURCE | typeof REMOVE_ENTERED_SOURCE;

export interface EnteredTextAction {
  id: EnteredTextActionId;
  label: string;
  destructive: boolean;
}

/** The entered-text actions a time or number cell offers, given its entered text and the text it shows. */
export function enteredTextActions(entered: string | null, displayed: string): EnteredTextAction[] {
  if (entered !== null) return [{ id: REMOVE_ENTERED_SOURCE, label: "Remove stored entered text", destructive: true }];
  if (trimWhiteSpace(displayed) === "") return [];
  return [{ id: ADOPT_DISPLAYED_SOURCE, label: "Adopt displayed text as entered value", destructive: false }];
}

/**
 * Carries out an entered-text action on the record: adopting sets the field from the shown text as
 * if the user had typed it; removing forgets the entered text and keeps the value.
 */
export function applyEnteredTextAction(record: SourcedRecord, field: SourceField, id: EnteredTextActionId, displayed: string): void {
  if (id === REMOVE_ENTERED_SOURCE) {
    removeEnteredText(record, field);
  } else {
    setFieldFromText(record, field, displayed);
  }
}
