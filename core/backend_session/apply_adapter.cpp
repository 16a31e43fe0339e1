// The adapters through which the project sync apply acts on the open project, and the sync apply
// workflow's view of the session over them.

#include "core/backend_session/apply_session.h"
#include "core/backend_session/dataset_pending.h"
#include "core/backend_session/files_session.h"
#include "core/backend_session/project_session.h"
#include "core/project_dataset/apply_publication.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/verified_records.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;

// Code "E1" with message "cannot open" becomes "E1: cannot open". The kind is Internal whatever
// the code, so only the text tells records errors apart.
WorkflowError records_error(const records_db::RecordsDbError& error) {
  return WorkflowError::internal(error.code + ": " + error.message);
}

// Opens and verifies the database at `path` and installs it; the generation moves with `bump`.
std::expected<void, WorkflowError> install_dataset(BackendServices& services, const fs::path& path,
                                                   const project_state::RecordsReceipt& receipt, bool bump) {
  // Opening comes before any session change. On failure the session fields stay as they were, but
  // a replacement begun earlier is still in progress, so the caller must follow with a reinstall,
  // enter_recovery_required or end_replacement, or new query snapshots stay refused.
  auto db = records_db::open_verified_for_receipt(path, receipt);
  if (!db) return std::unexpected(records_error(db.error()));
  ProjectSession& session = SessionSteps::session(services);
  // The session takes the new database before the generation moves and the gate opens, so a query
  // admitted after end_replacement finds the new one.
  session.install(path, std::move(*db));
  // A new dataset takes generation 7 to 8; a reinstall leaves it at 7.
  if (bump) session.state_generation.fetch_add(1);
  session.query_runtime.end_replacement();
  return {};
}

}  // namespace

// Is given only the directory, so the receipt may differ from the open database until
// verify_current_dataset_receipt compares the two.
std::expected<project_state::RecordsReceipt, WorkflowError> load_records_receipt(const fs::path& control_dir) {
  auto receipt = project_state::load_records_receipt(control_dir);
  if (!receipt) return std::unexpected(workflow_error_from_file_error(receipt.error()));
  return std::move(*receipt);
}

std::expected<void, WorkflowError> run_apply_publication(BackendServices& services, const fs::path& control_dir,
                                                         const fs::path& project_folder, bool repair,
                                                         const project_dataset::ProjectSyncApplyArgs& args,
                                                         const workflows::WaitForQueriesStep& wait,
                                                         const project_dataset::ProjectSyncApplyProgressSink& sink) {
  // Left-over cleanup comes first: if it fails, the function returns before the publication
  // starts, and neither wait nor sink is used.
  if (auto retried = retry_pending_apply_cleanup(services, control_dir); !retried) return retried;
  const operation_log::OperationLogWriter log(services.operation_context(), services.operation_log());
  const apply_guards::DatasetPublicationRequest request{args.cleanup_paths, args.files_review_id, repair};
  // Turns the workflow's error into the plain text the publication expects from its wait step.
  // wait is captured by reference, so wait_step must not be kept beyond this call.
  const apply_publication::WaitStep wait_step = [&wait]() -> std::expected<void, std::string> {
    if (auto waited = wait(); !waited) return std::unexpected(waited.error().text());
    return {};
  };
  auto published =
      apply_publication::publish_reviewed_dataset(control_dir, project_folder, request, wait_step, sink, log);
  if (!published) return std::unexpected(workflow_error_from_file_error(published.error()));
  return {};
}

std::expected<void, WorkflowError> wait_for_dataset_queries(BackendServices& services) {
  // On failure the error is the number of snapshots still running, so 2 gives "because 2 in-flight
  // records query snapshot(s) did not stop". On success the gate is still closed when this
  // returns, and a later step must open it.
  auto stopped = services.query_runtime().begin_replacement(SessionSteps::replacement_timeout(services));
  if (stopped) return {};
  return std::unexpected(WorkflowError::blocked(
      "Dataset database replacement was blocked because " + std::to_string(stopped.error()) +
      " in-flight records query snapshot(s) did not stop within " + std::to_string(kReplacementTimeout.count()) +
      " seconds"));
}

// Call it after wait_for_dataset_queries has succeeded: copies from current_records_db share the
// database, so a query still holding one would keep it open. The path and state fields are left as
// they were, so an install or recovery must follow.
void release_current_records_db(BackendServices& services) { SessionSteps::session(services).records_db.set({}); }

// Needed where a replacement began but no install or recovery follows, since those open the gate
// themselves.
void end_replacement(BackendServices& services) { services.query_runtime().end_replacement(); }

std::expected<void, WorkflowError> install_verified_dataset(BackendServices& services, const fs::path& path,
                                                            const project_state::RecordsReceipt& receipt) {
  return install_dataset(services, path, receipt, true);
}

// Puts the same records back after a release. The file is still opened and verified afresh, so
// this can fail just as a first install can.
std::expected<void, WorkflowError> reinstall_verified_dataset(BackendServices& services, const fs::path& path,
                                                              const project_state::RecordsReceipt& receipt) {
  return install_dataset(services, path, receipt, false);
}

std::expected<void, WorkflowError> verify_current_dataset_receipt(const BackendServices& services,
                                                                  const project_state::RecordsReceipt& receipt) {
  // The copy is a shared reference, so the database stays open through the checks even if the
  // session drops its own.
  const auto db = services.current_records_db();
  if (!db) return std::unexpected(WorkflowError::internal("the current Dataset database is not open"));
  if (auto build = db->verify_records_build_id(receipt.records_build_id); !build) {
    return std::unexpected(WorkflowError::internal(build.error().message));
  }
  // A receipt of 100 records against a database of 98 gives "expects 100, records.duckdb contains
  // 98", and the file receipts are then not checked.
  if (db->record_count() != receipt.record_count) {
    return std::unexpected(WorkflowError::internal(
        "records record count mismatch: project-state dataset summary expects " + std::to_string(receipt.record_count) +
        ", records.duckdb contains " + std::to_string(db->record_count())));
  }
  if (auto files = db->verify_project_file_receipts(records_db::project_file_receipts_of(receipt)); !files) {
    return std::unexpected(WorkflowError::internal(files.error().message));
  }
  return {};
}

void enter_recovery_required(BackendServices& services, const fs::path& records_db_path, std::string reason) {
  ProjectSession& session = SessionSteps::session(services);
  // The reference goes before the state changes, so a reader that has seen recovery_required no
  // longer finds the old database.
  session.records_db.set({});
  session.records_db_path.set(records_db_path);
  session.records_db_state.set(RecordsDbState::recovery_required);
  session.records_db_recovery_reason.set(std::move(reason));
  session.apply_cleanup_pending.store(false);
  // The generation moves before the cancel and the gate opens last, so a query admitted afterwards
  // meets recovery_required and no database rather than the old records.
  session.state_generation.fetch_add(1);
  session.query_runtime.cancel_all();
  session.query_runtime.end_replacement();
}

// ---- The sync apply workflow's view ----

operation_log::Operation SyncApplySessionAdapter::start_operation(std::string_view name, bool always_log,
                                                                  json::Value start_payload) {
  return services_.start_operation(name, always_log, std::move(start_payload));
}

void SyncApplySessionAdapter::record_data_model_transition(std::string_view name, json::Value payload) {
  services_.record_data_model_transition(name, std::move(payload));
}

bool SyncApplySessionAdapter::has_open_project() const { return services_.has_open_project(); }
fs::path SyncApplySessionAdapter::data_dir() const { return services_.data_dir(); }
std::optional<fs::path> SyncApplySessionAdapter::project_path() const { return services_.project_path(); }
fs::path SyncApplySessionAdapter::records_db_path() const { return services_.records_db_path(); }
// Takes a shared reference just to test for it and drops it at once, so the call does not keep the
// database open.
bool SyncApplySessionAdapter::has_current_records_db() const { return services_.current_records_db().has_value(); }
bool SyncApplySessionAdapter::recovery_required() const { return is_recovery_required(services_); }

// The backend_session:: qualifier matters: inside the class the plain name means this method,
// which takes the same argument and would call itself without end.
std::expected<project_state::RecordsReceipt, WorkflowError> SyncApplySessionAdapter::load_records_receipt(
    const fs::path& data_dir) {
  return backend_session::load_records_receipt(data_dir);
}

std::expected<void, WorkflowError> SyncApplySessionAdapter::run_apply_publication(
    const fs::path& data_dir, const fs::path& project_folder, bool repair,
    const project_dataset::ProjectSyncApplyArgs& args, const workflows::WaitForQueriesStep& wait,
    const project_dataset::ProjectSyncApplyProgressSink& sink) {
  return backend_session::run_apply_publication(services_, data_dir, project_folder, repair, args, wait, sink);
}

std::expected<void, WorkflowError> SyncApplySessionAdapter::wait_for_dataset_queries() {
  return backend_session::wait_for_dataset_queries(services_);
}

void SyncApplySessionAdapter::release_current_records_db() { backend_session::release_current_records_db(services_); }

std::expected<void, WorkflowError> SyncApplySessionAdapter::install_verified_dataset(
    const fs::path& path, const project_state::RecordsReceipt& receipt) {
  return backend_session::install_verified_dataset(services_, path, receipt);
}

std::expected<void, WorkflowError> SyncApplySessionAdapter::reinstall_verified_dataset(
    const fs::path& path, const project_state::RecordsReceipt& receipt) {
  return backend_session::reinstall_verified_dataset(services_, path, receipt);
}

std::expected<void, WorkflowError> SyncApplySessionAdapter::verify_current_dataset_receipt(
    const project_state::RecordsReceipt& receipt) {
  return backend_session::verify_current_dataset_receipt(services_, receipt);
}

void SyncApplySessionAdapter::enter_recovery_required(const fs::path& records_db_path, std::string reason) {
  backend_session::enter_recovery_required(services_, records_db_path, std::move(reason));
}

void SyncApplySessionAdapter::end_replacement() { backend_session::end_replacement(services_); }

// Passes the file error on unmapped, unlike load_records_receipt, so the caller sees the
// JsonFileError itself. Only the directory goes in, so no session field changes here.
std::expected<apply_marker::ApplyRecoveryOutcome, project_json::JsonFileError>
SyncApplySessionAdapter::recover_interrupted_apply(const fs::path& data_dir) {
  return apply_marker::recover_interrupted_apply(data_dir);
}

// Given only the directory, it leaves the session's apply_cleanup_pending flag alone; that is set
// separately through set_apply_cleanup_pending.
std::optional<std::string> SyncApplySessionAdapter::retry_committed_cleanup(const fs::path& data_dir) {
  return dataset_pending::retry_committed_cleanup(data_dir);
}

// Goes through SessionSteps because BackendServices offers only a getter for this flag.
void SyncApplySessionAdapter::set_apply_cleanup_pending(bool pending) {
  SessionSteps::session(services_).apply_cleanup_pending.store(pending);
}

void SyncApplySessionAdapter::set_session_refresh_required(bool required) {
  services_.set_session_refresh_required(required);
}

std::expected<void, WorkflowError> SyncApplySessionAdapter::refresh_project_session() {
  return backend_session::refresh_project_session(services_);
}

}  // namespace corv::backend_session
