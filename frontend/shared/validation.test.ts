import { describe, expect, it } from "vitest";
import { LoadStatusSchema, ProjectHistorySchema, ProjectOpenOutcomeSchema, ProjectStatusSchema } from "./project-api";
import { validateBackendResponse } from "./validation";

const status = {
  project_path: "/data/lake",
  data_dir: "/data/lake/Corvantiline.project",
  records_db_path: "/data/lake/Corvantiline.project/records.duckdb",
  accepted_project_revision: "rev-1",
  records_build_id: "build-1",
  records_db_state: "ready",
  records_db_recovery_reason: null,
  dataset_queries_enabled: true,
  repair_mode: false,
};
const loadStatus = {
  loaded: true,
  file_count: 3,
  record_count: 120,
  estimated_memory_bytes: 0,
  data_revision: 2,
  sync_status: "current",
  sync_needed: false,
  dataset_sync_needed: false,
  registry_sync_needed: false,
  accepted_project_revision: null,
  records_build_id: null,
  records_db_state: "closed",
  records_db_recovery_reason: null,
  dataset_queries_enabled: false,
  last_scan_at: null,
  last_sync_at: null,
};
const recovery = {
  kind: "records_recovery_required",
  project_path: "/p",
  data_dir: "/p/Corvantiline.project",
  records_db_path: "/p/Corvantiline.project/records.duckdb",
  reason: { code: "missing", message: "records database is missing", extra: 1 },
};

describe("answer validation", () => {
  const failures: [string, string, Parameters<typeof validateBackendResponse>[1], unknown, string][] = [
    ["records_build_id null in a project status", "project_status", ProjectStatusSchema, { ...status, records_build_id: null }, "Invalid project_status response: records_build_id: Invalid input"],
    ["a missing field", "project_status", ProjectStatusSchema, { ...status, repair_mode: undefined }, "Invalid project_status response: repair_mode: Invalid input"],
    ["an extra key in a load status", "load_status", LoadStatusSchema, { ...loadStatus, surprise: 1 }, "Invalid load_status response: <root>: Invalid input"],
    ["an extra top-level key in an opened outcome", "project_open", ProjectOpenOutcomeSchema, { kind: "opened", status, extra: true }, "Invalid project_open response: <root>: Invalid input"],
    ["a nested status fault", "project_open", ProjectOpenOutcomeSchema, { kind: "opened", status: { ...status, repair_mode: "no" } }, "Invalid project_open response: status.repair_mode: Invalid input"],
    ["a third key in a control failure reason", "project_open", ProjectOpenOutcomeSchema, { kind: "project_control_failure", project_path: "/p", data_dir: "/d", reason: { code: "c", message: "m", hint: "h" } }, "Invalid project_open response: reason: Invalid input"],
    ["an unknown kind", "project_open", ProjectOpenOutcomeSchema, { kind: "maybe" }, "Invalid project_open response: kind: Invalid input"],
    ["a number among the recent projects", "project_history_get", ProjectHistorySchema, { version: 1, current_project: null, recent_projects: ["/a", "/b", 3] }, "Invalid project_history_get response: recent_projects.[2]: Invalid input"],
    ["a null answer", "load_status", LoadStatusSchema, null, "Invalid load_status response: <root>: Invalid input"],
    [
      "five faults reported as four",
      "load_status",
      LoadStatusSchema,
      { ...loadStatus, loaded: 1, file_count: "3", data_revision: null, sync_status: "later", sync_needed: "no" },
      "Invalid load_status response: loaded: Invalid input; file_count: Invalid input; data_revision: Invalid input; sync_status: Invalid input",
    ],
  ];

  it.each(failures)("%s", (_name, label, schema, answer, message) => {
    expect(() => validateBackendResponse(label, schema, answer)).toThrow(new Error(message));
  });

  it.each([
    ["records_build_id null in a load status", LoadStatusSchema, loadStatus, loadStatus],
    ["an extra key inside an opened status is dropped", ProjectOpenOutcomeSchema, { kind: "opened", status: { ...status, later: 1 } }, { kind: "opened", status }],
    ["an extra key in a recovery reason is dropped", ProjectOpenOutcomeSchema, recovery, { ...recovery, reason: { code: "missing", message: "records database is missing" } }],
    ["added history keys are dropped", ProjectHistorySchema, { version: 1, current_project: "/a", recent_projects: ["/a"], note: "x" }, { version: 1, current_project: "/a", recent_projects: ["/a"] }],
  ])("%s", (_name, schema, answer, expected) => {
    expect(validateBackendResponse("cmd", schema, answer)).toEqual(expected);
  });
});
