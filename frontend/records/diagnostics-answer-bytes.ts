// A receiver_diagnostics answer read straight from the bytes of its body into columns: one pass over
// the rows, no text decoded and no object made per row. It takes the answers the back end writes (and
// any JSON of the same shape); whatever it does not take (another shape, a missing or extra field, a
// value that is not a finite number, an escaped key, a key JSON would order otherwise, a number it
// cannot convert exactly as JSON.parse does, a syntax error) is read the common way instead (decoded,
// parsed, checked, turned into columns), so the answer's columns, and its errors, are the same either way.
import type { DiagnosticsAggregateTable, DiagnosticsAnswer, DiagnosticsTable } from "./diagnostics-answer";
import { checkedHead, readReceiverDiagnostics } from "./diagnostics-answer";
import type { SeriesColumns } from "./diagnostics-decimation";

/** Thrown inside the scan where it hands the answer to the common reading. */
const NOT_TAKEN = new Error("not taken by the byte reader");

const decoder = new TextDecoder();
const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const TIME = ascii("time_micros");
const RECORD_TYPE = ascii("record_type");
const VALUES = ascii("values");
const MIN_VALUES = ascii("min_values");
const MAX_VALUES = ascii("max_values");

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const MINUS = 0x2d;
const PLUS = 0x2b;
const DOT = 0x2e;
const ZERO = 0x30;
const NINE = 0x39;

/** Powers of ten that a double holds exactly: a product or quotient with them is rounded once. */
const EXACT_POWERS = Array.from({ length: 23 }, (_, k) => 10 ** k);
const LARGEST_EXACT = 2 ** 53;

/** A quantity's column as it grows, and the row that last gave it a value (a key twice in a row is refused). */
interface Growing {
  key: Uint8Array;
  name: string;
  values: Float64Array;
  finite: number;
  lastRow: number;
}

/** The columns of one map of the rows (values, min_values or max_values), in the order their keys first came. */
class MapColumns {
  readonly columns: Growing[] = [];

  /** The column of the key from `from` up to `to`, made when it first comes. */
  column(bytes: Uint8Array, from: number, to: number, capacity: number): Growing {
    for (const column of this.columns) if (sameBytes(bytes, from, to, column.key)) return column;
    const key = bytes.slice(from, to);
    let name = "";
    let digitsOnly = key.length > 0;
    for (const byte of key) {
      // Only plain ASCII keys; JSON would put an index-like key ("12") before the others.
      if (byte >= 0x80 || byte < 0x20) throw NOT_TAKEN;
      if (byte < ZERO || byte > NINE) digitsOnly = false;
      name += String.fromCharCode(byte);
    }
    if (digitsOnly || name === "__proto__") throw NOT_TAKEN;
    const column = { key, name, values: new Float64Array(capacity).fill(NaN), finite: 0, lastRow: -1 };
    this.columns.push(column);
    return column;
  }

  grow(capacity: number) {
    for (const column of this.columns) {
      const values = new Float64Array(capacity).fill(NaN);
      values.set(column.values);
      column.values = values;
    }
  }

  /** The columns, `length` rows long, sharing `times`. */
  finish(length: number, times: Float64Array): Map<string, SeriesColumns> {
    const out = new Map<string, SeriesColumns>();
    for (const column of this.columns) {
      const values = column.values.length === length ? column.values : column.values.slice(0, length);
      out.set(column.name, { times, values, finite: column.finite });
    }
    return out;
  }
}

function sameBytes(bytes: Uint8Array, from: number, to: number, key: Uint8Array): boolean {
  if (to - from !== key.length) return false;
  for (let k = 0; k < key.length; k += 1) if (bytes[from + k] !== key[k]) return false;
  return true;
}

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

/** One array of rows as columns sharing one array of times. */
interface ScannedRows {
  length: number;
  times: Float64Array;
  tables: Map<string, SeriesColumns>[];
}

/** The scan of one answer's bytes: the head's fields parsed as JSON, the rows as columns. */
class Scanner {
  at = 0;
  /** The last string's first byte and its closing quote. */
  from = 0;
  to = 0;
  readonly end: number;

  constructor(readonly bytes: Uint8Array) {
    this.end = bytes.length;
  }

  /** Past any white space: the byte there (NaN at the end). */
  peek(): number {
    const { bytes, end } = this;
    let at = this.at;
    while (at < end && isSpace(bytes[at])) at += 1;
    this.at = at;
    return at < end ? bytes[at] : NaN;
  }

  take(c: number) {
    if (this.peek() !== c) throw NOT_TAKEN;
    this.at += 1;
  }

  /** After a member of an object or an array: true when another follows (its comma taken). */
  more(close: number): boolean {
    const c = this.peek();
    this.at += 1;
    if (c === COMMA) return true;
    if (c !== close) throw NOT_TAKEN;
    return false;
  }

  /** A string without escapes or control characters, into `from` and `to`. */
  plainString() {
    if (this.peek() !== QUOTE) throw NOT_TAKEN;
    const { bytes, end } = this;
    const from = this.at + 1;
    let at = from;
    for (;;) {
      if (at >= end) throw NOT_TAKEN;
      const c = bytes[at];
      if (c === QUOTE) break;
      if (c === BACKSLASH || c < 0x20) throw NOT_TAKEN;
      at += 1;
    }
    this.from = from;
    this.to = at;
    this.at = at + 1;
  }

  /** A key and its colon: `from` and `to` hold the key. */
  key() {
    this.plainString();
    this.take(COLON);
  }

  /**
   * The key `name` (plain ASCII, no quote or backslash) and its colon, taken in one pass; false, with
   * nothing taken, when another key comes.
   */
  knownKey(name: Uint8Array): boolean {
    const { bytes } = this;
    let at = this.at;
    while (isSpace(bytes[at])) at += 1;
    if (bytes[at] !== QUOTE) return false;
    at += 1;
    for (let k = 0; k < name.length; k += 1, at += 1) if (bytes[at] !== name[k]) return false;
    if (bytes[at] !== QUOTE) return false;
    at += 1;
    while (isSpace(bytes[at])) at += 1;
    if (bytes[at] !== COLON) return false;
    this.at = at + 1;
    return true;
  }

  /** A JSON number, converted exactly as JSON.parse converts it. */
  number(): number {
    const { bytes } = this;
    let at = this.at;
    while (isSpace(bytes[at])) at += 1;
    const from = at;
    let negative = false;
    if (bytes[at] === MINUS) {
      negative = true;
      at += 1;
    }
    let mantissa = 0;
    let c = bytes[at];
    if (c === ZERO) {
      at += 1;
      c = bytes[at];
    } else {
      if (!(c >= ZERO && c <= NINE)) throw NOT_TAKEN;
      do {
        mantissa = mantissa * 10 + (c - ZERO);
        at += 1;
        c = bytes[at];
      } while (c >= ZERO && c <= NINE);
    }
    let exponent = 0;
    if (c === DOT) {
      at += 1;
      c = bytes[at];
      if (!(c >= ZERO && c <= NINE)) throw NOT_TAKEN;
      do {
        mantissa = mantissa * 10 + (c - ZERO);
        exponent -= 1;
        at += 1;
        c = bytes[at];
      } while (c >= ZERO && c <= NINE);
    }
    if (c === 0x65 || c === 0x45) {
      at += 1;
      c = bytes[at];
      let sign = 1;
      if (c === PLUS || c === MINUS) {
        if (c === MINUS) sign = -1;
        at += 1;
        c = bytes[at];
      }
      if (!(c >= ZERO && c <= NINE)) throw NOT_TAKEN;
      let written = 0;
      do {
        if (written < 1e6) written = written * 10 + (c - ZERO);
        at += 1;
        c = bytes[at];
      } while (c >= ZERO && c <= NINE);
      exponent += sign * written;
    }
    this.at = at;
    let value: number;
    // Every step of the mantissa is exact below 2^53, and so is one product or quotient rounded once.
    if (mantissa <= LARGEST_EXACT && exponent >= 0 && exponent < EXACT_POWERS.length) value = mantissa * EXACT_POWERS[exponent];
    else if (mantissa <= LARGEST_EXACT && exponent < 0 && -exponent < EXACT_POWERS.length) value = mantissa / EXACT_POWERS[-exponent];
    else value = Number(decoder.decode(bytes.subarray(negative ? from + 1 : from, at)));
    if (!Number.isFinite(value)) throw NOT_TAKEN;
    return negative ? -value : value;
  }

  /** Passes over one JSON value (JSON.parse checks it later): where it starts. */
  skipValue(): number {
    const { bytes, end } = this;
    const first = this.peek();
    const from = this.at;
    const skipString = () => {
      this.at += 1;
      while (this.at < end && bytes[this.at] !== QUOTE) this.at += bytes[this.at] === BACKSLASH ? 2 : 1;
      if (this.at >= end) throw NOT_TAKEN;
      this.at += 1;
    };
    if (first === QUOTE) skipString();
    else if (first === OPEN_OBJECT || first === OPEN_ARRAY) {
      let depth = 0;
      do {
        const c = bytes[this.at];
        if (c === QUOTE) {
          skipString();
          continue;
        }
        if (c === OPEN_OBJECT || c === OPEN_ARRAY) depth += 1;
        else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) depth -= 1;
        this.at += 1;
      } while (depth > 0 && this.at < end);
      if (depth > 0) throw NOT_TAKEN;
    } else {
      // A number or a literal: up to the next separator.
      while (this.at < end) {
        const c = bytes[this.at];
        if (c === COMMA || c === CLOSE_OBJECT || c === CLOSE_ARRAY || isSpace(c)) break;
        this.at += 1;
      }
    }
    if (this.at === from) throw NOT_TAKEN;
    return from;
  }

  /** One row's map of quantity keys to finite numbers, into the table's columns at `row`. */
  map(table: MapColumns, row: number, capacity: number) {
    this.take(OPEN_OBJECT);
    if (this.peek() === CLOSE_OBJECT) {
      this.at += 1;
      return;
    }
    let position = 0;
    do {
      // The keys of every row usually come in the same order.
      const hinted = table.columns[position] as Growing | undefined;
      let column: Growing;
      if (hinted && this.knownKey(hinted.key)) column = hinted;
      else {
        this.key();
        column = table.column(this.bytes, this.from, this.to, capacity);
      }
      if (column.lastRow === row) throw NOT_TAKEN;
      column.lastRow = row;
      column.values[row] = this.number();
      column.finite += 1;
      position += 1;
    } while (this.more(CLOSE_OBJECT));
  }

  /**
   * One array of rows: each an object of a time, a record type and the named maps (exactly those, in
   * any order), into columns sharing one array of times.
   */
  rows(maps: readonly Uint8Array[]): ScannedRows {
    const tables = maps.map(() => new MapColumns());
    let capacity = 256;
    let times = new Float64Array(capacity);
    let length = 0;
    const all = (1 << (2 + maps.length)) - 1;
    this.take(OPEN_ARRAY);
    if (this.peek() === CLOSE_ARRAY) this.at += 1;
    else {
      do {
        if (length === capacity) {
          capacity *= 2;
          const grown = new Float64Array(capacity);
          grown.set(times);
          times = grown;
          for (const table of tables) table.grow(capacity);
        }
        this.take(OPEN_OBJECT);
        let seen = 0;
        do {
          let field = -1;
          if (this.knownKey(TIME)) {
            field = 0;
            times[length] = this.number();
          } else if (this.knownKey(RECORD_TYPE)) {
            field = 1;
            this.plainString();
          } else {
            for (let m = 0; m < maps.length; m += 1) {
              if (!this.knownKey(maps[m])) continue;
              this.map(tables[m], length, capacity);
              field = m + 2;
              break;
            }
            // Any other field.
            if (field < 0) throw NOT_TAKEN;
          }
          if (seen & (1 << field)) throw NOT_TAKEN;
          seen |= 1 << field;
        } while (this.more(CLOSE_OBJECT));
        if (seen !== all) throw NOT_TAKEN;
        length += 1;
      } while (this.more(CLOSE_ARRAY));
    }
    const shared = capacity === length ? times : times.slice(0, length);
    return { length, times: shared, tables: tables.map((table) => table.finish(length, shared)) };
  }

  answer() {
    const { bytes } = this;
    const head: Record<string, unknown> = {};
    let valueRows: ScannedRows | null = null;
    let aggregateRows: ScannedRows | null = null;
    this.take(OPEN_OBJECT);
    if (this.peek() === CLOSE_OBJECT) throw NOT_TAKEN;
    do {
      this.key();
      const key = decoder.decode(bytes.subarray(this.from, this.to));
      if (key === "rows" && valueRows === null) valueRows = this.rows([VALUES]);
      else if (key === "aggregate_rows" && aggregateRows === null) aggregateRows = this.rows([MIN_VALUES, MAX_VALUES]);
      else {
        if (key === "rows" || key === "aggregate_rows" || Object.hasOwn(head, key) || key === "__proto__") throw NOT_TAKEN;
        const start = this.skipValue();
        head[key] = JSON.parse(decoder.decode(bytes.subarray(start, this.at))) as unknown;
      }
    } while (this.more(CLOSE_OBJECT));
    if (!Number.isNaN(this.peek()) || valueRows === null || aggregateRows === null) throw NOT_TAKEN;
    return { head, valueRows, aggregateRows };
  }
}

/** The answer's columns from its bytes, or null where the common reading must read it. */
export function scanReceiverDiagnostics(bytes: Uint8Array): DiagnosticsAnswer | null {
  let scanned: ReturnType<Scanner["answer"]>;
  try {
    scanned = new Scanner(bytes).answer();
  } catch {
    // Not taken, or a head field JSON.parse refused: the common reading reads it (and says why).
    return null;
  }
  const head = checkedHead(scanned.head);
  if (head === null) return null;
  const { valueRows, aggregateRows } = scanned;
  const rows: DiagnosticsTable = { length: valueRows.length, times: valueRows.times, columns: valueRows.tables[0] };
  const aggregate: DiagnosticsAggregateTable = {
    length: aggregateRows.length,
    times: aggregateRows.times,
    min: aggregateRows.tables[0],
    max: aggregateRows.tables[1],
  };
  return { ...head, rows, aggregate_rows: aggregate };
}

/**
 * A receiver_diagnostics answer from the bytes of its body: checked and as columns (see
 * validateReceiverDiagnostics), or the error the common reading meets.
 */
export function readReceiverDiagnosticsBytes(command: string, bytes: Uint8Array): DiagnosticsAnswer {
  return scanReceiverDiagnostics(bytes) ?? readReceiverDiagnostics(command, JSON.parse(decoder.decode(bytes)));
}
