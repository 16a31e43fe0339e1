// The check of a receiver_diagnostics answer. Its thousands of rows are checked by a plain loop that
// accepts exactly the rows the schema accepts unchanged (no field missing, none extra, every value a
// number); the small rest of the answer goes through the schema. Anything the loop does not accept is
// checked by the whole schema, so a bad answer fails with the schema's own message and an answer with
// extra fields is stripped the schema's way.
import * as z from "zod/mini";
import { validateBackendResponse } from "../shared/validation";
import type { ReceiverDiagnostics } from "./records-query-schemas";
import { ReceiverDiagnosticsSchema } from "./records-query-schemas";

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
