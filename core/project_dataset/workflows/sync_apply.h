#pragma once

// The project sync apply workflow, the long job behind the `project_sync_apply` command: it asks the
// apply publication to publish the reviewed Dataset change, proves that the records database the
// persisted Dataset receipt names is the one the session serves and rebinds it, retries the
// committed publication's cleanup, refreshes the session and logs the run as the operation
// "project.sync_apply" (always logged).
//
// When the publication fails, or its result cannot be proved, the workflow reconciles the session
// with what the control directory proves after apply-marker recovery: it rebinds the persisted
// Dataset (the run then succeeds with the error in its warning), keeps the previous one (the run
// fails with the publication's error), or puts the session into records recovery with a reason that
// begins with "records_receipt_mismatch: ".
//
// The caller holds the project operation lock for the whole run; progress messages reach the sink on
// the calling thread, in the order of the steps.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/operation_log/operation_log.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/files_payloads.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::workflows {

// Stops the session's records queries and releases its database; the publication calls it just
// before it creates a working records database.
using WaitForQueriesStep = std::function<std::expected<void, WorkflowError>()>;

// What the sync apply needs of the backend session. The session implements it over its services;
// every call is made on the workflow's thread while the caller holds the project operation lock.
class SyncApplySession {
 public:
  virtual ~SyncApplySession() = default;

  virtual operation_log::Operation start_operation(std::string_view name, bool always_log,
                                                   json::Value start_payload) = 0;
  virtual void record_data_model_transition(std::string_view name, json::Value payload) = 0;

  // Run facts.
  virtual bool has_open_project() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::optional<std::filesystem::path> project_path() const = 0;
  virtual std::filesystem::path records_db_path() const = 0;
  virtual bool has_current_records_db() const = 0;
  virtual bool recovery_required() const = 0;

  // The receipt the persisted project state holds for the records database.
  virtual std::expected<project_state::RecordsReceipt, WorkflowError> load_records_receipt(
      const std::filesystem::path& data_dir) = 0;
  // Retries a pending apply cleanup, then runs the apply publication with `args`' review id and
  // cleanup paths, the repair flag, `wait` and `sink`. A failure of `wait` fails the publication
  // with code records_queries_busy.
  virtual std::expected<void, WorkflowError> run_apply_publication(
      const std::filesystem::path& data_dir, const std::filesystem::path& project_folder, bool repair,
      const project_dataset::ProjectSyncApplyArgs& args, const WaitForQueriesStep& wait,
      const project_dataset::ProjectSyncApplyProgressSink& sink) = 0;

  // The Dataset replacement: stop the queries (up to 30 seconds), release the database, install or
  // reinstall a verified one (ending the replacement), verify the open one in place, enter recovery
  // (ending the replacement), or end the replacement explicitly.
  virtual std::expected<void, WorkflowError> wait_for_dataset_queries() = 0;
  virtual void release_current_records_db() = 0;
  virtual std::expected<void, WorkflowError> install_verified_dataset(const std::filesystem::path& path,
                                                                      const project_state::RecordsReceipt& receipt) = 0;
  virtual std::expected<void, WorkflowError> reinstall_verified_dataset(
      const std::filesystem::path& path, const project_state::RecordsReceipt& receipt) = 0;
  virtual std::expected<void, WorkflowError> verify_current_dataset_receipt(
      const project_state::RecordsReceipt& receipt) = 0;
  virtual void enter_recovery_required(const std::filesystem::path& records_db_path, std::string reason) = 0;
  virtual void end_replacement() = 0;

  // The apply marker's recovery and the committed cleanup of the control directory.
  virtual std::expected<apply_marker::ApplyRecoveryOutcome, project_json::JsonFileError> recover_interrupted_apply(
      const std::filesystem::path& data_dir) = 0;
  virtual std::optional<std::string> retry_committed_cleanup(const std::filesystem::path& data_dir) = 0;

  // Session flags and refresh.
  virtual void set_apply_cleanup_pending(bool pending) = 0;
  virtual void set_session_refresh_required(bool required) = 0;
  // Reloads the Dataset status and Files state into the session.
  virtual std::expected<void, WorkflowError> refresh_project_session() = 0;
};

struct SyncApplyOutcome {
  // The joined maintenance warnings of the run (deferred cleanup, failed refresh, recovered error).
  std::optional<std::string> warning;
  // The final session refresh succeeded.
  bool session_refreshed = false;
  // The session's records database was released and installed again: the publication rebuilt it.
  bool records_changed = false;
};

// Runs the sync apply. Without an open project: `blocked` "project_sync_apply requires an open
// project folder." (logged with {"preflight_failed": true, "records_db_unchanged": true}, no progress).
// The publication's own errors (a stale review, records_queries_busy, build failures, ...) come back
// unchanged unless the reconciliation replaces them.
std::expected<SyncApplyOutcome, WorkflowError> sync_apply(SyncApplySession& session,
                                                          const project_dataset::ProjectSyncApplyArgs& args,
                                                          const project_dataset::ProjectSyncApplyProgressSink& sink);

// Equal build id, record count, file-result count and loaded (path, record count) pairs; the
// accepted project revision is not compared.
bool same_records(const project_state::RecordsReceipt& a, const project_state::RecordsReceipt& b);

// "The Dataset was updated, but the backend project session could not refresh: " + the error's text.
std::string dataset_refresh_warning(const WorkflowError& error);

}  // namespace corv::workflows
