// Schemas of the project, history and load-status answers, and the calls that fetch them.
import * as z from "zod/mini";
import { invokeBackend } from "./backend";
import { validateBackendResponse } from "./validation";

const text = z.string();
const nullableText = z.nullable(z.string());
const recordsDbState = z.enum(["ready", "recovery_required", "closed"]);

export const RecoveryReasonSchema = z.object({ code: text, message: text });

export const SYNC_STATUS_FIELDS = {
  sync_status: z.enum(["current", "sync_needed"]),
  sync_needed: z.boolean(),
  dataset_sync_needed: z.boolean(),
  registry_sync_needed: z.boolean(),
  accepted_project_revision: nullableText,
  records_build_id: nullableText,
  records_db_state: recordsDbState,
  records_db_recovery_reason: z.nullable(RecoveryReasonSchema),
  dataset_queries_enabled: z.boolean(),
  last_scan_at: nullableText,
  last_sync_at: nullableText,
};

export const ProjectStatusSchema = z.object({
  project_path: nullableText,
  data_dir: nullableText,
  records_db_path: nullableText,
  accepted_project_revision: nullableText,
  records_build_id: z.optional(text),
  records_db_state: recordsDbState,
  records_db_recovery_reason: z.nullable(RecoveryReasonSchema),
  dataset_queries_enabled: z.boolean(),
  repair_mode: z.boolean(),
});

export const ProjectOpenOutcomeSchema = z.discriminatedUnion("kind", [
  z.strictObject({ kind: z.literal("opened"), status: ProjectStatusSchema }),
  z.strictObject({ kind: z.literal("project_already_open"), project_path: text }),
  z.strictObject({
    kind: z.literal("records_recovery_required"),
    project_path: text,
    data_dir: text,
    records_db_path: text,
    reason: RecoveryReasonSchema,
  }),
  z.strictObject({
    kind: z.literal("project_control_failure"),
    project_path: text,
    data_dir: text,
    reason: z.strictObject({ code: text, message: text }),
  }),
]);

export const ProjectHistorySchema = z.object({
  version: z.number(),
  current_project: nullableText,
  recent_projects: z.array(text),
});

export const LoadStatusSchema = z.strictObject({
  loaded: z.boolean(),
  file_count: z.number(),
  record_count: z.nullable(z.number()),
  estimated_memory_bytes: z.number(),
  data_revision: z.number(),
  ...SYNC_STATUS_FIELDS,
});

export type ProjectStatus = z.infer<typeof ProjectStatusSchema>;
export type ProjectOpenOutcome = z.infer<typeof ProjectOpenOutcomeSchema>;
export type RecordsRecoveryOutcome = Extract<ProjectOpenOutcome, { kind: "records_recovery_required" }>;
export type ProjectHistory = z.infer<typeof ProjectHistorySchema>;
export type LoadStatusAnswer = z.infer<typeof LoadStatusSchema>;
export type RecoveryReason = z.infer<typeof RecoveryReasonSchema>;
export type OpenMode = "normal" | "repair";

async function call<T extends z.ZodMiniType>(command: string, schema: T, args?: Record<string, unknown>) {
  return validateBackendResponse(command, schema, await invokeBackend(command, args));
}

export const getProjectStatus = () => call("project_status", ProjectStatusSchema);
export const getProjectHistory = () => call("project_history_get", ProjectHistorySchema);
export const openProject = (path: string, mode: OpenMode = "normal") =>
  call("project_open", ProjectOpenOutcomeSchema, { path, mode });
export const closeProject = () => call("project_close", ProjectStatusSchema);
export const fetchLoadStatus = () => call("load_status", LoadStatusSchema);
