// Every answer of the back end is checked against its schema before it reaches a store or a view.
import * as z from "zod/mini";
import { timedPhase } from "./page-phases";

const MAX_REPORTED_ISSUES = 4;

/** "<root>" for the answer itself; list indexes in brackets after a dot: recent_projects.[2]. */
export function formatIssuePath(path: readonly PropertyKey[]): string {
  if (path.length === 0) return "<root>";
  return path.map((segment) => (typeof segment === "number" ? `[${segment}]` : String(segment))).join(".");
}

export function validateBackendResponse<T extends z.ZodMiniType>(
  label: string,
  schema: T,
  answer: unknown,
): z.infer<T> {
  const result = timedPhase(`check ${label}`, () => schema.safeParse(answer));
  if (result.success) return result.data;
  const issues = result.error.issues
    .slice(0, MAX_REPORTED_ISSUES)
    .map((issue) => `${formatIssuePath(issue.path)}: ${issue.message}`)
    .join("; ");
  throw new Error(`Invalid ${label} response: ${issues}`);
}
