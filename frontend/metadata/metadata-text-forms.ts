// The text forms of deployment-metadata values: how an entered time, coordinate, depth or height is
// read, and how a time is written. The back end re-derives every value from its entered text when it
// saves (core/expanded_metadata/text_forms), so each reading here must give exactly the back end's
// value; the table of entered texts in core/expanded_metadata/tests/text_forms_cases.json holds both
// to it. A text that cannot be read gives null, never an exception.

const MILLIS_PER_DAY = 86_400_000;

// The white space the back end trims and splits at (Unicode White_Space): unlike String.prototype.trim
// it takes U+0085 and leaves U+FEFF.
const WHITE_SPACE_RUN = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

function isWhiteSpace(code: number): boolean {
  return (
    (code >= 0x09 && code <= 0x0d) || code === 0x20 || code === 0x85 || code === 0xa0 || code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) || code === 0x2028 || code === 0x2029 || code === 0x202f || code === 0x205f || code === 0x3000
  );
}

// Trimming scans from each end: an anchored pattern such as /\s+$/ takes quadratic time on a long
// run of inner white space.
export function trimWhiteSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && isWhiteSpace(text.charCodeAt(start))) start += 1;
  while (end > start && isWhiteSpace(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(start, end);
}

function trimEndWhiteSpace(text: string): string {
  let end = text.length;
  while (end > 0 && isWhiteSpace(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(0, end);
}

function splitWhiteSpace(text: string): string[] {
  return text.split(WHITE_SPACE_RUN).filter((token) => token !== "");
}

/** Lower-cases A to Z only, so that no other letter can turn into one of them. */
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (letter) => String.fromCharCode(letter.charCodeAt(0) + 32));
}

const DIGITS = /^[0-9]+$/;

// ---- Calendar -----------------------------------------------------------------------------------

function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function daysInMonth(year: number, month: number): number {
  return month === 2 && isLeapYear(year) ? 29 : MONTH_DAYS[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Hinnant's civil algorithms).
function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yearOfEra = y - era * 400;
  const shiftedMonth = month > 2 ? month - 3 : month + 9;
  const dayOfYear = Math.floor((153 * shiftedMonth + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

interface CivilDate {
  year: number;
  month: number;
  day: number;
}

function civilFromDays(days: number): CivilDate {
  const shifted = days + 719468;
  const era = Math.floor(shifted / 146097);
  const dayOfEra = shifted - era * 146097;
  const yearOfEra = Math.floor((dayOfEra - Math.floor(dayOfEra / 1460) + Math.floor(dayOfEra / 36524) - Math.floor(dayOfEra / 146096)) / 365);
  const dayOfYear = dayOfEra - (365 * yearOfEra + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100));
  const shiftedMonth = Math.floor((5 * dayOfYear + 2) / 153);
  const day = dayOfYear - Math.floor((153 * shiftedMonth + 2) / 5) + 1;
  const month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return { year: yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day };
}

function checkedDayNumber(year: number, month: number, day: number): number | null {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return null;
  if (day < 1 || day > daysInMonth(year, month)) return null;
  return daysFromCivil(year, month, day);
}

// A decimal integer with an optional "+" (and "-" when allowed): the back end reads the fields of a
// date this way, so "2024-+1-05" is 5 January.
function smallInteger(text: string, allowMinus: boolean): number | null {
  let body = text;
  let sign = 1;
  if (body.startsWith("+") || (allowMinus && body.startsWith("-"))) {
    sign = body.startsWith("-") ? -1 : 1;
    body = body.slice(1);
  }
  return DIGITS.test(body) ? sign * Number(body) : null;
}

function isDateShape(text: string): boolean {
  return text.length === 10 && text[4] === "-" && text[7] === "-";
}

/** YYYY-MM-DD as days since 1970-01-01; null for another shape or an impossible date. */
function parseDateDays(text: string): number | null {
  if (!isDateShape(text)) return null;
  const year = smallInteger(text.slice(0, 4), true);
  const month = smallInteger(text.slice(5, 7), false);
  const day = smallInteger(text.slice(8, 10), false);
  if (year === null || month === null || day === null) return null;
  return checkedDayNumber(year, month, day);
}

/**
 * H:MM[:SS[.fff…]] as milliseconds into the day. Milliseconds round on the fourth fraction digit and
 * may carry up to 24:00:00 (midnight of the next day); a written second 60, minute 60 or hour 24 is
 * refused.
 */
function parseTimeOfDay(text: string, secondsRequired: boolean, twoDigitHour: boolean): number | null {
  const parts = text.split(":");
  if (parts.length !== 2 && parts.length !== 3) return null;
  if (parts.length === 2 && secondsRequired) return null;
  const [hourText, minuteText, secondText] = parts;
  if (!(twoDigitHour ? /^[0-9]{2}$/ : /^[0-9]{1,2}$/).test(hourText)) return null;
  if (!/^[0-9]{2}$/.test(minuteText)) return null;
  const hour = Number(hourText);
  const minute = Number(minuteText);
  let second = 0;
  let millisecond = 0;
  if (secondText !== undefined) {
    const dot = secondText.indexOf(".");
    const whole = dot < 0 ? secondText : secondText.slice(0, dot);
    const fraction = dot < 0 ? "" : secondText.slice(dot + 1);
    if (!/^[0-9]{2}$/.test(whole) || !/^[0-9]*$/.test(fraction)) return null;
    second = Number(whole);
    millisecond = Number(fraction.slice(0, 3).padEnd(3, "0")) + (fraction.length > 3 && fraction[3] >= "5" ? 1 : 0);
  }
  if (hour > 23 || minute > 59 || second > 59) return null;
  return hour * 3_600_000 + minute * 60_000 + second * 1_000 + millisecond;
}

// ---- Times --------------------------------------------------------------------------------------

const MONTH_ABBREVIATIONS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const LOWER_MONTHS = MONTH_ABBREVIATIONS.map(asciiLower);

// Splits at the first space, at most three times.
function splitAtSpaces(text: string): string[] {
  const parts: string[] = [];
  let rest = text;
  while (parts.length < 3) {
    const space = rest.indexOf(" ");
    if (space < 0) break;
    parts.push(rest.slice(0, space));
    rest = rest.slice(space + 1);
  }
  parts.push(rest);
  return parts;
}

/** "Mon D, YYYY H:MM:SS[.fff]": undefined when the text is not of this shape, null when it is but fails. */
function parseMonthNameForm(text: string): number | null | undefined {
  const parts = splitAtSpaces(text);
  if (parts.length !== 4 || splitWhiteSpace(parts[3]).join("") !== parts[3]) return undefined;
  const [monthText, dayText, yearText, timeText] = parts;
  const month = monthText.length === 3 ? LOWER_MONTHS.indexOf(asciiLower(monthText)) + 1 : 0;
  if (month === 0 || !/^[0-9]{1,2},$/.test(dayText) || !/^[0-9]{4}$/.test(yearText)) return undefined;
  const days = checkedDayNumber(Number(yearText), month, Number(dayText.slice(0, -1)));
  const time = parseTimeOfDay(timeText, true, false);
  return days === null || time === null ? null : days * MILLIS_PER_DAY + time;
}

// The back end rounds halves away from zero (std::round); Math.round would take them up.
function roundHalfAwayFromZero(value: number): number {
  return Math.sign(value) * Math.round(Math.abs(value));
}

/** A spreadsheet day number (1900 date system) strictly between 20000 and 80000, else undefined. */
function parseSpreadsheetDay(text: string): number | undefined {
  if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) return undefined;
  const value = Number(text);
  if (!(value > 20000 && value < 80000)) return undefined;
  return roundHalfAwayFromZero((value - 25569) * MILLIS_PER_DAY);
}

const OFFSET = /^[+-][0-9]{2}:[0-9]{2}$/;

// The date, "T" (or the first space when there is no "T"), the time and an optional "Z" or offset;
// `zoneRequired` and `twoDigitHour` give the reading of a stored canonical text.
function parseDateAndTime(text: string, zoneRequired: boolean, twoDigitHour: boolean): number | null {
  let separator = text.indexOf("T");
  if (separator < 0) separator = text.indexOf(" ");
  if (separator < 0) return null;
  const days = parseDateDays(text.slice(0, separator));
  if (days === null) return null;
  let rest = text.slice(separator + 1);
  let offsetMinutes = 0;
  if (rest.endsWith("Z")) {
    rest = rest.slice(0, -1);
  } else if (zoneRequired) {
    return null;
  } else if (rest.length >= 7 && (rest.at(-6) === "+" || rest.at(-6) === "-") && rest.at(-3) === ":") {
    const offset = rest.slice(-6);
    if (!OFFSET.test(offset)) return null;
    const hours = Number(offset.slice(1, 3));
    const minutes = Number(offset.slice(4, 6));
    if (hours > 23 || minutes > 59) return null;
    offsetMinutes = (offset[0] === "-" ? -1 : 1) * (hours * 60 + minutes);
    rest = rest.slice(0, -6);
  }
  const time = parseTimeOfDay(rest, false, twoDigitHour);
  return time === null ? null : days * MILLIS_PER_DAY + time - offsetMinutes * 60_000;
}

/**
 * Milliseconds since the Unix epoch of an entered time, in the forms tried in this order: "Mar 5,
 * 2024 7:05:09" (month name, seconds required), a spreadsheet day number, "2024-03-05" (midnight UTC),
 * and a date with a time after "T" or a space, in UTC or with "Z" or a "+HH:MM" offset. Null when the
 * text is blank or not a time.
 */
export function parseEnteredTimeMillis(text: string): number | null {
  const trimmed = trimWhiteSpace(text);
  if (trimmed === "") return null;
  const monthNameForm = parseMonthNameForm(trimmed);
  if (monthNameForm !== undefined) return monthNameForm;
  const spreadsheetDay = parseSpreadsheetDay(trimmed);
  if (spreadsheetDay !== undefined) return spreadsheetDay;
  if (isDateShape(trimmed)) {
    const days = parseDateDays(trimmed);
    return days === null ? null : days * MILLIS_PER_DAY;
  }
  return parseDateAndTime(trimmed, false, false);
}

/** The canonical UTC text of an entered time, or null when it gives none. */
export function interpretEnteredTime(text: string): string | null {
  const millis = parseEnteredTimeMillis(text);
  return millis === null ? null : formatCanonicalTimestamp(millis);
}

interface Moment extends CivilDate {
  hours: number;
  minutes: number;
  seconds: number;
  milliseconds: number;
}

function momentOf(millis: number): Moment | null {
  if (!Number.isSafeInteger(millis)) return null;
  const days = Math.floor(millis / MILLIS_PER_DAY);
  const date = civilFromDays(days);
  if (date.year < 1 || date.year > 9999) return null;
  const ofDay = millis - days * MILLIS_PER_DAY;
  const seconds = Math.floor(ofDay / 1000);
  return {
    ...date,
    hours: Math.floor(seconds / 3600),
    minutes: Math.floor(seconds / 60) % 60,
    seconds: seconds % 60,
    milliseconds: ofDay % 1000,
  };
}

const pad = (value: number, width = 2) => String(value).padStart(width, "0");

function clockText(moment: Moment): string {
  const fraction = moment.milliseconds === 0 ? "" : `.${pad(moment.milliseconds, 3)}`;
  return `${pad(moment.hours)}:${pad(moment.minutes)}:${pad(moment.seconds)}${fraction}`;
}

/** "2024-03-05T07:05:09Z", with ".mmm" before the "Z" when the milliseconds are not 0; null outside the years 1 to 9999. */
export function formatCanonicalTimestamp(millis: number): string | null {
  const moment = momentOf(millis);
  if (moment === null) return null;
  return `${pad(moment.year, 4)}-${pad(moment.month)}-${pad(moment.day)}T${clockText(moment)}Z`;
}

/** "Mar 5, 2024 07:05:09", with ".mmm" when the milliseconds are not 0; null outside the years 1 to 9999. */
export function formatFriendlyTimestamp(millis: number): string | null {
  const moment = momentOf(millis);
  if (moment === null) return null;
  return `${MONTH_ABBREVIATIONS[moment.month - 1]} ${moment.day}, ${pad(moment.year, 4)} ${clockText(moment)}`;
}

/** A stored canonical text read for display: the date-time form with a two-digit hour and a final "Z". */
export function parseCanonicalTimestampForDisplay(text: string): number | null {
  return parseDateAndTime(trimWhiteSpace(text), true, true);
}

// ---- Numbers ------------------------------------------------------------------------------------

const SIGNED_DECIMAL = /^[+-]?[0-9]+(\.[0-9]+)?$/;
const UNSIGNED_DECIMAL = /^[0-9]+(\.[0-9]+)?$/;

function finiteOrNull(value: number): number | null {
  return Number.isFinite(value) ? value : null;
}

/** An optional sign, digits, optionally "." and digits: no exponent, no group separators. */
function parseSignedDecimal(text: string): number | null {
  if (!SIGNED_DECIMAL.test(text)) return null;
  const magnitude = Number(text.replace(/^[+-]/, ""));
  return finiteOrNull(text.startsWith("-") ? -magnitude : magnitude);
}

function parseUnsignedDecimal(text: string): number | null {
  return UNSIGNED_DECIMAL.test(text) ? finiteOrNull(Number(text)) : null;
}

const INT32_MAX = 2_147_483_647;

function parseWholeDegrees(text: string): number | null {
  const value = smallInteger(text, true);
  return value === null || value > INT32_MAX || value < -INT32_MAX - 1 ? null : value;
}

// Degrees with minutes (and whole minutes with seconds), as absolute decimal degrees.
function parseSexagesimal(tokens: string[]): number | null {
  const degrees = parseWholeDegrees(tokens[0]);
  if (degrees === null) return null;
  const whole = Math.abs(degrees);
  if (tokens.length === 2) {
    const minutes = parseUnsignedDecimal(tokens[1]);
    return minutes === null || minutes >= 60 ? null : whole + minutes / 60;
  }
  if (!DIGITS.test(tokens[1])) return null;
  const minutes = Number(tokens[1]);
  const seconds = parseUnsignedDecimal(tokens[2]);
  if (seconds === null || minutes >= 60 || seconds >= 60) return null;
  return whole + minutes / 60 + seconds / 3600;
}

export type CoordinateAxis = "latitude" | "longitude";

const HEMISPHERE_SIGNS: Record<CoordinateAxis, Record<string, number>> = {
  latitude: { n: 1, s: -1 },
  longitude: { e: 1, w: -1 },
};

function isHemisphereLetter(token: string | undefined): token is string {
  return token !== undefined && /^[NSEWnsew]$/.test(token);
}

/**
 * Decimal degrees ("-45.5"), degrees and decimal minutes ("45 30") or degrees, minutes and decimal
 * seconds ("45 30 15.5"), with a hemisphere letter first or last ("45 30 N", "W 73 59"): the letter
 * must suit the axis and agree with an explicit sign of a non-zero number.
 */
export function parseCoordinate(text: string, axis: CoordinateAxis): number | null {
  const tokens = splitWhiteSpace(text);
  let hemisphere: string | null = null;
  if (isHemisphereLetter(tokens[0])) hemisphere = asciiLower(tokens.shift() as string);
  if (isHemisphereLetter(tokens.at(-1))) {
    if (hemisphere !== null) return null;
    hemisphere = asciiLower(tokens.pop() as string);
  }
  if (tokens.length < 1 || tokens.length > 3) return null;
  let value: number | null;
  if (tokens.length === 1) {
    value = parseSignedDecimal(tokens[0]);
  } else {
    const magnitude = parseSexagesimal(tokens);
    value = magnitude === null ? null : tokens[0].startsWith("-") ? -magnitude : magnitude;
  }
  if (value === null) return null;
  if (hemisphere !== null) {
    const sign = HEMISPHERE_SIGNS[axis][hemisphere];
    if (sign === undefined) return null;
    const explicitSign = tokens[0].startsWith("+") || tokens[0].startsWith("-");
    if (explicitSign && value !== 0 && Math.sign(value) !== sign) return null;
    value = Math.abs(value) * sign;
  }
  const limit = axis === "latitude" ? 90 : 180;
  return value >= -limit && value <= limit ? value : null;
}

function withoutTrailingMetre(text: string): string {
  return /[mM]$/.test(text) ? trimWhiteSpace(text.slice(0, -1)) : text;
}

const DEPTH_ENDINGS = [" m depth", " depth", " m below", " below"];

/** Metres below the surface: "12.5", "12 m", "12.5 m depth", "12 below"; a negative depth gives null. */
export function parseDepth(text: string): number | null {
  let rest = trimWhiteSpace(text);
  const lowered = asciiLower(rest);
  const ending = DEPTH_ENDINGS.find((candidate) => lowered.endsWith(candidate));
  if (ending !== undefined) rest = trimEndWhiteSpace(rest.slice(0, -ending.length));
  const value = parseSignedDecimal(withoutTrailingMetre(rest));
  return value === null || value < 0 ? null : value;
}

/** Metres, possibly negative: "2", "2 m"; a text with a direction word ("2 m above") gives null. */
export function parseHeight(text: string): number | null {
  if (/depth|height|above|below/.test(asciiLower(text))) return null;
  return parseSignedDecimal(withoutTrailingMetre(trimWhiteSpace(text)));
}

export type MetadataNumberKind = CoordinateAxis | "depth" | "height";

/** The number an entered text gives for a value of this kind, or null (blank or not readable). */
export function interpretEnteredNumber(text: string, kind: MetadataNumberKind): number | null {
  if (kind === "depth") return parseDepth(text);
  if (kind === "height") return parseHeight(text);
  return parseCoordinate(text, kind);
}
