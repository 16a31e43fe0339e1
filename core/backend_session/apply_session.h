#pragma once

// The Dataset side of the backend session: the adapters through which the project sync apply acts
// on the open project — the publication with the session's operation context, the Dataset
// replacement (stopping the queries, releasing, installing or re-installing a verified records
// database, verifying the open one in place), records recovery — and the sync apply workflow's view
// of the session over them.
//
// Every operation runs on the apply's thread while the command holds the project operation lock;
// each session field is written under its own lock, one at a time, so a concurrent status reader may
// see a mix of old and new fields for a moment, which the state generation and the replacement gate
// make harmless for queries.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend_session/backend_services.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/files_payloads.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/workflows/sync_apply.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::backend_session {

using workflows::WorkflowError;

// The receipt the project state of `control_dir` holds for its records database.
std::expected<project_state::RecordsReceipt, WorkflowError> load_records_receipt(const std::filesystem::path& control_dir);

// Retries a pending apply cleanup (its failure is answered), then runs the apply publication of
// `project_folder` with the session's operation context, `repair`, the review id and cleanup paths of
// `args`, `sink` and `wait`. A failure of `wait` fails the publication as Blocked
// "records_queries_busy: " + the wait's text; every publication failure is mapped like the other
// project-file failures.
std::expected<void, WorkflowError> run_apply_publication(BackendServices& services,
                                                         const std::filesystem::path& control_dir,
                                                         const std::filesystem::path& project_folder, bool repair,
                                                         const project_dataset::ProjectSyncApplyArgs& args,
                                                         const workflows::WaitForQueriesStep& wait,
                                                         const project_dataset::ProjectSyncApplyProgressSink& sink);

// Begins a Dataset replacement: supersedes every query and waits up to the replacement timeout for
// their snapshots. Blocked "Dataset database replacement was blocked because N in-flight records
// query snapshot(s) did not stop within 30 seconds" when they do not stop (the replacement is then
// abandoned). After success the replacement stays in progress until an install, a recovery or
// `end_replacement`.
std::expected<void, WorkflowError> wait_for_dataset_queries(BackendServices& services);
// Drops the session's reference to its records database; it closes when the last query lets go.
void release_current_records_db(BackendServices& services);
// Ends a Dataset replacement: new query snapshots are admitted again.
void end_replacement(BackendServices& services);

// Opens the database at `path` read-only, verifies it against `receipt` and installs it as the
// session's records database (state ready, no recovery text), then bumps the state generation and
// ends the replacement. A failure installs nothing: Internal "CODE: MESSAGE" of the records error.
std::expected<void, WorkflowError> install_verified_dataset(BackendServices& services,
                                                            const std::filesystem::path& path,
                                                            const project_state::RecordsReceipt& receipt);
// The same without the state generation bump: the records are those the session served before.
std::expected<void, WorkflowError> reinstall_verified_dataset(BackendServices& services,
                                                              const std::filesystem::path& path,
                                                              const project_state::RecordsReceipt& receipt);

// Checks the open database in place: Internal "the current Dataset database is not open" without
// one; otherwise its build id, record count ("records record count mismatch: project-state dataset
// summary expects E, records.duckdb contains F") and loaded files against `receipt`.
std::expected<void, WorkflowError> verify_current_dataset_receipt(const BackendServices& services,
                                                                  const project_state::RecordsReceipt& receipt);

// Drops the database and puts the session into `recovery_required` with `reason` and
// `records_db_path`; clears the apply-cleanup-pending flag, bumps the state generation, cancels every
// query and ends the replacement. Cannot fail.
void enter_recovery_required(BackendServices& services, const std::filesystem::path& records_db_path,
                             std::string reason);

// The sync apply workflow's view of the session.
class SyncApplySessionAdapter final : public workflows::SyncApplySession {
 public:
  explicit SyncApplySessionAdapter(BackendServices& services) : services_(services) {}

  operation_log::Operation start_operation(std::string_view name, bool always_log, json::Value start_payload) override;
  void record_data_model_transition(std::string_view name, json::Value payload) override;
  bool has_open_project() const override;
  std::filesystem::path data_dir() const override;
  std::optional<std::filesystem::path> project_path() const override;
  std::filesystem::path records_db_path() const override;
  bool has_current_records_db() const override;
  bool recovery_required() const override;
  std::expected<project_state::RecordsReceipt, WorkflowError> load_records_receipt(
      const std::filesystem::path& data_dir) override;
  std::expected<void, WorkflowError> run_apply_publication(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& project_folder, bool repair,
                                                           const project_dataset::ProjectSyncApplyArgs& args,
                                                           const workflows::WaitForQueriesStep& wait,
                                                           const project_dataset::ProjectSyncApplyProgressSink& sink) override;
  std::expected<void, WorkflowError> wait_for_dataset_queries() override;
  void release_current_records_db() override;
  std::expected<void, WorkflowError> install_verified_dataset(const std::filesystem::path& path,
                                                              const project_state::RecordsReceipt& receipt) override;
  std::expected<void, WorkflowError> reinstall_verified_dataset(const std::filesystem::path& path,
                                                                const project_state::RecordsReceipt& receipt) override;
  std::expected<void, WorkflowError> verify_current_dataset_receipt(
      const project_state::RecordsReceipt& receipt) override;
  void enter_recovery_required(const std::filesystem::path& records_db_path, std::string reason) override;
  void end_replacement() override;
  std::expected<apply_marker::ApplyRecoveryOutcome, project_json::JsonFileError> recover_interrupted_apply(
      const std::filesystem::path& data_dir) override;
  std::optional<std::string> retry_committed_cleanup(const std::filesystem::path& data_dir) override;
  void set_apply_cleanup_pending(bool pending) override;
  void set_session_refresh_required(bool required) override;
  std::expected<void, WorkflowError> refresh_project_session() override;

 private:
  BackendServices& services_;
};

}  // namespace corv::backend_session
