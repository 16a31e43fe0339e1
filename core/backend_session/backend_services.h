#pragma once

// The back end's one services object, created once at start-up and shared by every command: the
// backend data directory, the runtime label, the operation log, the instrumentation hook, the
// project operation lock and the open-project session.
//
// Thread safety: every member function may be called from any thread. Session fields sit behind
// their own reader-writer locks and accessors answer copies; the project operation lock serialises
// the operations that load or change the session and is never taken by the accessors.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/commands/command_error.h"
#include "core/json/value.h"
#include "core/operation_log/operation_log.h"

namespace corv::backend_session {

// Two shared callables installed by the shell: whether instrumentation is on, and recording one
// event (target, name, payload).
struct InstrumentationCallback {
  std::function<bool()> enabled;
  std::function<void(std::string_view target, std::string_view name, json::Value payload)> record;
};

class BackendServices;

// Holds the project operation lock until destroyed. A holder that leaves its scope by an exception
// poisons the lock for every later caller.
class ProjectOperationGuard {
 public:
  ProjectOperationGuard(ProjectOperationGuard&&) noexcept;
  ProjectOperationGuard& operator=(ProjectOperationGuard&&) = delete;
  ~ProjectOperationGuard();

 private:
  friend class BackendServices;
  ProjectOperationGuard(BackendServices& services, std::unique_lock<std::mutex> lock);

  BackendServices* services_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

class BackendServices {
 public:
  BackendServices(std::filesystem::path app_data_dir, std::string runtime_label,
                  std::shared_ptr<operation_log::OperationLog> operation_log);
  BackendServices(const BackendServices&) = delete;
  BackendServices& operator=(const BackendServices&) = delete;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::string& runtime_label() const { return runtime_label_; }
  const std::shared_ptr<operation_log::OperationLog>& operation_log() const { return operation_log_; }

  // Session accessors; each answers a copy taken under the field's own lock.
  std::optional<std::filesystem::path> project_path() const;
  bool has_open_project() const { return project_path().has_value(); }
  std::filesystem::path data_dir() const;

  // Takes the project operation lock, blocking until it is free. A poisoned lock answers Internal
  // "COMMAND: project operation lock poisoned", now and for every later caller.
  std::expected<ProjectOperationGuard, commands::CommandError> lock_project_operation(std::string_view command);

  // Operation logging with the session's context (runtime label, open project folder and data
  // directory, both absent while no project is open).
  operation_log::OperationContext operation_context() const;
  operation_log::Operation start_operation(std::string_view name, bool always_log, json::Value start_payload);
  void record_data_model_transition(std::string_view name, json::Value payload);

  // The instrumentation hook; empty until the shell installs a callback.
  void set_instrumentation_callback(std::shared_ptr<const InstrumentationCallback> callback);
  bool instrumentation_enabled() const;
  // Records the event when a callback is installed and enabled; otherwise drops the payload.
  void record_instrumentation(std::string_view target, std::string_view name, json::Value payload) const;

 private:
  friend class ProjectOperationGuard;

  const std::filesystem::path app_data_dir_;
  const std::string runtime_label_;
  const std::shared_ptr<operation_log::OperationLog> operation_log_;

  mutable std::shared_mutex project_path_lock_;
  std::optional<std::filesystem::path> project_path_;
  mutable std::shared_mutex data_dir_lock_;
  std::filesystem::path data_dir_;

  mutable std::shared_mutex instrumentation_lock_;
  std::shared_ptr<const InstrumentationCallback> instrumentation_;

  std::mutex project_operation_lock_;
  bool project_operation_poisoned_ = false;  // guarded by project_operation_lock_
};

// Builds the services for a backend data directory: the operation log under "logs/operations" with
// the standard limits (archives pruned once now) and an empty session.
std::expected<std::shared_ptr<BackendServices>, commands::CommandError> build_backend_services(
    std::filesystem::path app_data_dir, std::string runtime_label);

}  // namespace corv::backend_session
