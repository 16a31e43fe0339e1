// The answers a call worker checks against their schema before the page takes them: the page then
// gets values it can use as they are and spends none of its frames reading or checking them.
import { validateBackendResponse } from "../shared/validation";
import { DetailMatrixSchema, EventMarkersSchema } from "./records-query-schemas";

const SCHEMAS = {
  detail_matrix: DetailMatrixSchema,
  event_markers: EventMarkersSchema,
} as const;

export type CheckedCommand = keyof typeof SCHEMAS;

/** The answer of `command` as its schema keeps it; throws what the page's own check would. */
export function checkAnswer(command: string, answer: unknown): unknown {
  if (!Object.hasOwn(SCHEMAS, command)) throw new Error(`${command}: no schema to check its answer against`);
  return validateBackendResponse(command, SCHEMAS[command as CheckedCommand], answer);
}

/** An answer a worker read and checked already: the fetcher takes it as it is. */
export class CheckedAnswer {
  constructor(readonly value: unknown) {}
}
