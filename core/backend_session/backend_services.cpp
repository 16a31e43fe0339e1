#include "core/backend_session/backend_services.h"

#include <exception>

namespace corv::backend_session {

ProjectOperationGuard::ProjectOperationGuard(BackendServices& services, std::unique_lock<std::mutex> lock)
    : services_(&services), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

ProjectOperationGuard::ProjectOperationGuard(ProjectOperationGuard&& other) noexcept
    : services_(other.services_), lock_(std::move(other.lock_)), uncaught_at_start_(other.uncaught_at_start_) {}

ProjectOperationGuard::~ProjectOperationGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    services_->project_operation_poisoned_ = true;
  }
}

BackendServices::BackendServices(std::filesystem::path app_data_dir, std::string runtime_label,
                                 std::shared_ptr<operation_log::OperationLog> operation_log)
    : app_data_dir_(std::move(app_data_dir)),
      runtime_label_(std::move(runtime_label)),
      operation_log_(std::move(operation_log)),
      data_dir_(app_data_dir_) {}

std::optional<std::filesystem::path> BackendServices::project_path() const {
  std::shared_lock lock(project_path_lock_);
  return project_path_;
}

std::filesystem::path BackendServices::data_dir() const {
  std::shared_lock lock(data_dir_lock_);
  return data_dir_;
}

std::expected<ProjectOperationGuard, commands::CommandError> BackendServices::lock_project_operation(
    std::string_view command) {
  std::unique_lock lock(project_operation_lock_);
  if (project_operation_poisoned_) {
    return std::unexpected(
        commands::CommandError::internal(std::string(command) + ": project operation lock poisoned"));
  }
  return ProjectOperationGuard(*this, std::move(lock));
}

operation_log::OperationContext BackendServices::operation_context() const {
  operation_log::OperationContext context;
  context.runtime = runtime_label_;
  context.project_root = project_path();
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
  return instrumentation_ && instrumentation_->enabled && instrumentation_->enabled();
}

void BackendServices::record_instrumentation(std::string_view target, std::string_view name,
                                             json::Value payload) const {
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
  auto log = operation_log::OperationLog::create(operation_log::default_config(app_data_dir / "logs" / "operations"));
  return std::make_shared<BackendServices>(std::move(app_data_dir), std::move(runtime_label), std::move(log));
}

}  // namespace corv::backend_session
