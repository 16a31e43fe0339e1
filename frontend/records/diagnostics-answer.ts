// The check of a receiver_diagnostics answer. Its thousands of rows are checked by a plain loop that
// accepts exactly the rows the schema accepts unchanged (no field missing, none extra, every value a
// number); the small rest of the answer goes through the schema. Anything the loop does not accept is
// checked by the whole schema, so a bad answer fails with the schema's own message and an answer with
// extra fields is stripped the schema's way. The page keeps the checked answer's rows as columns; in
// browser mode the answer is read, checked and turned into columns in a worker (diagnostics-answer-reader).
import * as z from "zod/mini";
import { validateBackendResponse } from "../shared/validation";
import type { SeriesColumns } from "./diagnostics-decimation";
import type { ReceiverDiagnostics } from "./records-query-schemas";
import { ReceiverDiagnosticsSchema } from "./records-query-schemas";
import { timedPhase } from "../shared/page-phases";

const HeadSchema = z.extend(ReceiverDiagnosticsSchema, {
  rows: z.array(z.unknown()),
  aggregate_rows: z.array(z.unknown()),
});

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function isNumberMap(value: unknown): boolean {
  if (!isRecord(value)) return false;
  for (const key in value) {
    if (!Object.hasOwn(value, key)) return false;
    const entry = value[key];
    if (typeof entry !== "number" || !Number.isFinite(entry)) return false;
  }
  return true;
}

/** Exactly the listed fields, each own and present, and nothing else. */
function hasExactly(row: Record<string, unknown>, fields: readonly string[]): boolean {
  let count = 0;
  for (const key in row) {
    if (!Object.hasOwn(row, key)) return false;
    count += 1;
  }
  return count === fields.length && fields.every((field) => Object.hasOwn(row, field));
}

interface RowShape {
  fields: readonly string[];
  maps: readonly string[];
}

/** A row of a time, a record type and the shape's maps of numbers, and nothing else. */
function isPlainRow(row: unknown, { fields, maps }: RowShape): boolean {
  return (
    isRecord(row) &&
    hasExactly(row, fields) &&
    typeof row.time_micros === "number" &&
    Number.isFinite(row.time_micros) &&
    typeof row.record_type === "string" &&
    maps.every((map) => isNumberMap(row[map]))
  );
}

const shapeOf = (maps: readonly string[]): RowShape => ({ fields: ["time_micros", "record_type", ...maps], maps });
const VALUE_ROW = shapeOf(["values"]);
const AGGREGATE_ROW = shapeOf(["min_values", "max_values"]);

/** The answer as the schema gives it, or the schema's "Invalid receiver_diagnostics response: …" error. */
export function validateReceiverDiagnostics(command: string, answer: unknown): ReceiverDiagnostics {
  const head = HeadSchema.safeParse(answer);
  if (head.success && head.data.rows.every((row) => isPlainRow(row, VALUE_ROW)) &&
    head.data.aggregate_rows.every((row) => isPlainRow(row, AGGREGATE_ROW))) {
    return head.data as ReceiverDiagnostics;
  }
  return validateBackendResponse(command, ReceiverDiagnosticsSchema, answer);
}

/**
 * The answer's fields besides its rows as the schema gives them (with the rows, see
 * validateReceiverDiagnostics), or null when the schema would not take them.
 */
export function checkedHead(head: Record<string, unknown>): Omit<ReceiverDiagnostics, "rows" | "aggregate_rows"> | null {
  const checked = HeadSchema.safeParse({ ...head, rows: [], aggregate_rows: [] });
  return checked.success ? checked.data : null;
}

/**
 * Rows as columns: their times and, per quantity key found in them, its values in row order (NaN where
 * a row has none). The curves, scales and the tooltip read these; a page never holds an object per row.
 */
export interface DiagnosticsTable {
  length: number;
  times: Float64Array;
  columns: Map<string, SeriesColumns>;
}

/** The aggregate rows as columns: the minimum and the maximum of each quantity. */
export interface DiagnosticsAggregateTable {
  length: number;
  times: Float64Array;
  min: Map<string, SeriesColumns>;
  max: Map<string, SeriesColumns>;
}

/** A receiver_diagnostics answer as the page keeps it: the schema's fields, its rows as columns. */
export type DiagnosticsAnswer = Omit<ReceiverDiagnostics, "rows" | "aggregate_rows"> & {
  rows: DiagnosticsTable;
  aggregate_rows: DiagnosticsAggregateTable;
};

type Row = ReceiverDiagnostics["rows"][number];
type AggregateRow = ReceiverDiagnostics["aggregate_rows"][number];

/** The columns of each map that `maps` reads off the rows, sharing one array of times. */
function columnsOf<T extends { time_micros: number }>(rows: readonly T[], maps: readonly ((row: T) => Record<string, number>)[]) {
  const n = rows.length;
  const times = new Float64Array(n);
  const tables = maps.map(() => new Map<string, SeriesColumns>());
  for (let i = 0; i < n; i += 1) {
    const row = rows[i];
    times[i] = row.time_micros;
    maps.forEach((map, m) => {
      const values = map(row);
      for (const key in values) {
        let column = tables[m].get(key);
        if (!column) {
          column = { times, values: new Float64Array(n).fill(NaN), finite: 0 };
          tables[m].set(key, column);
        }
        const value = values[key];
        if (Number.isFinite(value)) {
          column.values[i] = value;
          column.finite += 1;
        }
      }
    });
  }
  return { times, tables };
}

/** The value rows as a table. */
export function diagnosticsTable(rows: readonly Row[]): DiagnosticsTable {
  const { times, tables } = columnsOf(rows, [(row) => row.values]);
  return { length: rows.length, times, columns: tables[0] };
}

/** The answer with its rows as columns. */
export function diagnosticsAnswer(answer: ReceiverDiagnostics): DiagnosticsAnswer {
  const { rows, aggregate_rows: aggregate, ...head } = answer;
  const bounds = columnsOf<AggregateRow>(aggregate, [(row) => row.min_values, (row) => row.max_values]);
  return {
    ...head,
    rows: diagnosticsTable(rows),
    aggregate_rows: { length: aggregate.length, times: bounds.times, min: bounds.tables[0], max: bounds.tables[1] },
  };
}

/** A parsed answer checked (see validateReceiverDiagnostics) and turned into columns. */
export function readReceiverDiagnostics(command: string, answer: unknown): DiagnosticsAnswer {
  return timedPhase("read receiver_diagnostics (check, columns)", () => diagnosticsAnswer(validateReceiverDiagnostics(command, answer)));
}

/** The buffers of an answer's columns, each once: what a worker hands over without copying. */
export function answerBuffers(answer: DiagnosticsAnswer): ArrayBuffer[] {
  const buffers = new Set<ArrayBuffer>();
  const add = (array: Float64Array) => buffers.add(array.buffer as ArrayBuffer);
  add(answer.rows.times);
  add(answer.aggregate_rows.times);
  for (const table of [answer.rows.columns, answer.aggregate_rows.min, answer.aggregate_rows.max]) {
    for (const column of table.values()) add(column.values);
  }
  return [...buffers];
}
