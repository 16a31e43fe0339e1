// The status and load figures of the session, derived on every call, and the gates and query
// entry points that need no project operation.

#include "core/backend_session/backend_services.h"
#include "core/backend_session/project_session.h"

namespace corv::backend_session {

namespace {

// Handed to RecoveryReason::from_message with the stored text. A text that starts with its own
// code keeps that one: "records_receipt_mismatch: ..." is reported under records_receipt_mismatch.
constexpr std::string_view kDefaultRecoveryCode = "records_recovery_required";

}  // namespace

// Fills only what the dataset status knows. The database state, its recovery reason and
// dataset_queries_enabled keep their defaults until project_status sets them, and sync_status is
// derived from sync_needed alone, not from the two finer flags.
ProjectSyncStatus ProjectSyncStatus::from_dataset_status(const project_state::DatasetStatus& status) {
  ProjectSyncStatus sync;
  sync.accepted_project_revision = status.accepted_project_revision;
  sync.records_build_id = status.records_build_id;
  sync.last_scan_at = status.last_scan_time;
  sync.last_sync_at = status.last_sync_time;
  sync.sync_needed = status.pending.sync_needed;
  sync.dataset_sync_needed = status.pending.dataset_sync_needed;
  sync.registry_sync_needed = status.pending.registry_sync_needed;
  sync.sync_status = sync.sync_needed ? SyncStatus::sync_needed : SyncStatus::current;
  return sync;
}

ProjectStatus BackendServices::project_status() const {
  const ProjectSession& session = *session_;
  const auto project = session.project_path.get();
  ProjectSyncStatus sync = session.dataset_status.read([](const auto& cached) {
    return cached ? ProjectSyncStatus::from_dataset_status(*cached) : ProjectSyncStatus{};
  });
  // The reason is fetched inside the read of the state, so the two are taken as a pair rather than
  // in separate steps.
  const auto [state, recovery_text] = session.records_db_state.read(
      [&](RecordsDbState s) { return std::pair{s, session.records_db_recovery_reason.get()}; });
  if (recovery_text) sync.records_db_recovery_reason = RecoveryReason::from_message(kDefaultRecoveryCode, *recovery_text);
  sync.records_db_state = state;
  sync.dataset_queries_enabled = state == RecordsDbState::ready;

  ProjectStatus status;
  // The session has a data directory and database path even with no project, namely those of the
  // application directory, so they are reported only when a project path is set.
  if (project) {
    status.project_path = project;
    status.data_dir = session.data_dir.get();
    status.records_db_path = session.records_db_path.get();
  }
  status.accepted_project_revision = sync.accepted_project_revision;
  // Outside ready the top-level build id stays empty, although sync.records_build_id keeps the one
  // from the dataset status.
  if (state == RecordsDbState::ready) status.records_build_id = sync.records_build_id;
  status.records_db_state = state;
  status.records_db_recovery_reason = sync.records_db_recovery_reason;
  status.dataset_queries_enabled = sync.dataset_queries_enabled;
  status.repair_mode = state == RecordsDbState::recovery_required;
  status.sync = std::move(sync);
  return status;
}

// Takes no operation lock itself; load_status is the entry that does.
LoadStatus BackendServices::build_load_status() const {
  LoadStatus load;
  load.file_count = session_->accepted_files.read([](const auto& files) { return files->size(); });
  load.data_revision = state_generation();
  const auto db = current_records_db();
  const auto state = records_db_state();
  // An empty count means unknown, whereas no database outside recovery counts as 0 records.
  // Recovery is tested first, so it wins even if a database is still held.
  if (state == RecordsDbState::recovery_required) {
    load.record_count = std::nullopt;
  } else if (db) {
    load.record_count = db->record_count();
    load.estimated_memory_bytes = db->estimated_memory_bytes();
  } else {
    load.record_count = 0;
  }
  load.sync = project_status().sync;
  return load;
}

LoadStatus BackendServices::load_status() {
  const auto guard = project_operation_lock_.lock();  // a poisoned lock serves all the same
  return build_load_status();
}

std::expected<std::filesystem::path, commands::CommandError> BackendServices::require_open_project(
    std::string_view command) const {
  if (auto project = project_path()) return std::move(*project);
  return std::unexpected(commands::CommandError::blocked(std::string(command) + " requires an open project folder."));
}

// The project is checked first because data_dir() also has a value when none is open; a refusal
// passes through with the command's name in it.
std::expected<std::filesystem::path, commands::CommandError> BackendServices::require_open_data_dir(
    std::string_view command) const {
  if (auto project = require_open_project(command); !project) return project;
  return data_dir();
}

records_query_runtime::RecordsQueryToken BackendServices::cancel_records_query_family(
    records_query_runtime::RecordsQueryFamily family) {
  return session_->query_runtime.cancel_family(family);
}

records_query_runtime::RecordsQueryToken BackendServices::cancel_dataset_explorer_queries() {
  return session_->query_runtime.cancel_dataset_explorer();
}

void BackendServices::invalidate_records_queries() {
  // The generation moves before the cancellation, so once queries are cancelled data_revision
  // already differs.
  session_->state_generation.fetch_add(1);
  session_->query_runtime.cancel_all();
}

}  // namespace corv::backend_session
