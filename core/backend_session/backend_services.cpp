/*
 * Implements the services object that commands share: reads of the session's fields, the lock that
 * lets one open or close run at a time, and logging. The value accessors each read one
 * ProjectSession field and answer a copy, so two calls in a row may straddle a change.
 * project_open and project_close take the project operation lock, hand the work to open_project or
 * close_project and turn a workflow error into a command error. Operations are logged with a
 * context read from the session at the moment of the call.
 */
#include "core/backend_session/backend_services.h"

#include "core/backend_session/project_session.h"

namespace corv::backend_session {

// session_ is built from the member app_data_dir_, because the parameter has been moved from by
// then. Members initialise in declaration order, so app_data_dir_ must stay declared before
// session_.
BackendServices::BackendServices(std::filesystem::path app_data_dir, std::string runtime_label,
                                 std::shared_ptr<operation_log::OperationLog> operation_log,
                                 std::optional<records_db::RecordsDb> records_db)
    : app_data_dir_(std::move(app_data_dir)),
      runtime_label_(std::move(runtime_label)),
      operation_log_(std::move(operation_log)),
      session_(std::make_unique<ProjectSession>(app_data_dir_, std::move(records_db))) {}

// Defined here because the header only forward-declares ProjectSession, and unique_ptr needs the
// full type to delete it.
BackendServices::~BackendServices() = default;

std::optional<std::filesystem::path> BackendServices::project_path() const { return session_->project_path.get(); }
std::filesystem::path BackendServices::data_dir() const { return session_->data_dir.get(); }
std::filesystem::path BackendServices::records_db_path() const { return session_->records_db_path.get(); }
std::optional<records_db::RecordsDb> BackendServices::current_records_db() const { return session_->records_db.get(); }
RecordsDbState BackendServices::records_db_state() const { return session_->records_db_state.get(); }
std::optional<std::string> BackendServices::records_db_recovery_reason() const {
  return session_->records_db_recovery_reason.get();
}
std::optional<project_state::DatasetStatus> BackendServices::dataset_status() const {
  return session_->dataset_status.get();
}
std::vector<AcceptedFileEvidence> BackendServices::accepted_files() const {
  return session_->accepted_files.get()->files();
}
bool BackendServices::session_refresh_required() const { return session_->session_refresh_required.load(); }
void BackendServices::set_session_refresh_required(bool required) { session_->session_refresh_required.store(required); }
bool BackendServices::apply_cleanup_pending() const { return session_->apply_cleanup_pending.load(); }
std::uint64_t BackendServices::state_generation() const { return session_->state_generation.load(); }
records_query_runtime::RecordsQueryRuntime& BackendServices::query_runtime() { return session_->query_runtime; }

std::expected<ProjectOperationGuard, commands::CommandError> BackendServices::lock_project_operation(
    std::string_view command) {
  auto guard = project_operation_lock_.lock();
  // On a poisoned lock the guard is dropped on return, so a close gets "project_close: project
  // operation lock poisoned" and holds nothing.
  if (guard.poisoned()) {
    return std::unexpected(
        commands::CommandError::internal(std::string(command) + ": project operation lock poisoned"));
  }
  return guard;
}

std::expected<ProjectOpenOutcome, commands::CommandError> BackendServices::project_open(const ProjectOpenArgs& args) {
  // The guard lives until the function returns, so the lock also covers the error conversion. An
  // exception leaving open_project would poison it for later callers.
  auto guard = lock_project_operation("project_open");
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto outcome = open_project(*this, args.path, args.mode == ProjectOpenMode::repair);
  if (!outcome) return std::unexpected(outcome.error().to_command_error());
  return std::move(*outcome);
}

std::expected<ProjectStatus, commands::CommandError> BackendServices::project_close() {
  auto guard = lock_project_operation("project_close");
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto status = close_project(*this);
  if (!status) return std::unexpected(status.error().to_command_error());
  return std::move(*status);
}

operation_log::OperationContext BackendServices::operation_context() const {
  operation_log::OperationContext context;
  context.runtime = runtime_label_;
  context.project_root = project_path();
  // With no project open, data_dir answers the backend data directory, so it is left out rather
  // than logged as a project's.
  if (context.project_root) context.project_data_dir = data_dir();
  return context;
}

operation_log::Operation BackendServices::start_operation(std::string_view name, bool always_log,
                                                          json::Value start_payload) {
  return operation_log_->start_operation(operation_context(), name, always_log, std::move(start_payload));
}

void BackendServices::record_data_model_transition(std::string_view name, json::Value payload) {
  operation_log_->write_data_model_transition(operation_context(), name, std::move(payload));
}

void BackendServices::set_instrumentation_callback(std::shared_ptr<const InstrumentationCallback> callback) {
  std::unique_lock lock(instrumentation_lock_);
  instrumentation_ = std::move(callback);
}

bool BackendServices::instrumentation_enabled() const {
  std::shared_lock lock(instrumentation_lock_);
  // Calling an empty std::function throws, so enabled is tested before its call. That call runs
  // under the shared lock, so it must not install a callback, which needs the lock exclusively.
  return instrumentation_ && instrumentation_->enabled && instrumentation_->enabled();
}

void BackendServices::record_instrumentation(std::string_view target, std::string_view name,
                                             json::Value payload) const {
  // The copied pointer lets the callback run without the lock and keeps it alive if another thread
  // installs a new one meanwhile.
  std::shared_ptr<const InstrumentationCallback> callback;
  {
    std::shared_lock lock(instrumentation_lock_);
    callback = instrumentation_;
  }
  if (!callback || !callback->enabled || !callback->record || !callback->enabled()) return;
  callback->record(target, name, std::move(payload));
}

std::expected<std::shared_ptr<BackendServices>, commands::CommandError> build_backend_services(
    std::filesystem::path app_data_dir, std::string runtime_label) {
  auto database = records_db::open_in_memory();
  if (!database) return std::unexpected(commands::CommandError::internal(database.error().message));
  // The log path must be formed before app_data_dir is moved into the services.
  auto log = operation_log::OperationLog::create(operation_log::default_config(app_data_dir / "logs" / "operations"));
  return std::make_shared<BackendServices>(std::move(app_data_dir), std::move(runtime_label), std::move(log),
                                           std::move(*database));
}

}  // namespace corv::backend_session
