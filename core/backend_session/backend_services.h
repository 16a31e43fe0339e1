#pragma once

// The back end's one services object, created once at start-up and shared by every command: the
// backend data directory, the runtime label, the operation log, the instrumentation hook, the
// project operation lock and the session of the open project (or of none).
//
// The session: the canonical project folder (a project is open exactly when it is present), the
// session data directory (the project's control directory "Corvantiline.project", or the backend
// data directory while none is open), the cached Dataset status, the accepted files with their scan
// evidence, the records database path and shared database, its state with a recovery text, the held
// writer lock of the project, two flags, the records query runtime and the state generation, which
// grows by one at every open, close and other change that running queries must not outlive.
//
// Thread safety: every member function may be called from any thread. Each session field sits
// behind its own lock and accessors answer copies; no operation holds two field locks at once except
// the status, which reads the recovery text under the state's lock. Operations that load or change
// the session (open, close, load status, the files, metadata and Dataset commands) hold the project
// operation lock for their whole run; the status, settings, history and query cancellation never
// take it, so they see the session fields of the moment — during an open or a close possibly a mix
// of old and new fields, which the state generation and the query gate make harmless.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/poisoning_mutex.h"
#include "core/backend_session/session_records.h"
#include "core/command_error/command_error.h"
#include "core/files/inspection_records.h"
#include "core/json/value.h"
#include "core/operation_log/operation_log.h"
#include "core/records_db/records_db.h"
#include "core/records_query_runtime/records_query_runtime.h"

namespace corv::backend_session {

inline constexpr std::string_view kRecordsDbFileName = "records.duckdb";
// How long a database replacement waits for running queries to let go of the old database.
inline constexpr std::chrono::seconds kReplacementTimeout{30};

// Two shared callables installed by the shell: whether instrumentation is on, and recording one
// event (target, name, payload).
struct InstrumentationCallback {
  std::function<bool()> enabled;
  std::function<void(std::string_view target, std::string_view name, json::Value payload)> record;
};

// An accepted file of the open project with the evidence the Files view shows for it: its size and
// modification time (0 without filesystem evidence) and its inspection result.
struct AcceptedFileEvidence {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_unix_seconds = 0;
  std::uint32_t mtime_nanos = 0;
  std::optional<files::InspectionResult> inspection;
  bool operator==(const AcceptedFileEvidence&) const = default;
};

class BackendServices;
class ProjectSession;

// Holds the project operation lock until destroyed. A holder that leaves its scope by an exception
// poisons the lock for every later caller.
using ProjectOperationGuard = platform::PoisoningMutex::Guard;

class BackendServices {
 public:
  // An empty session: no project, the session data directory `app_data_dir`, the records database
  // path `app_data_dir`/"records.duckdb", `records_db` (the in-memory database; none only in tests of
  // the command layer), state `closed`, generation 0.
  BackendServices(std::filesystem::path app_data_dir, std::string runtime_label,
                  std::shared_ptr<operation_log::OperationLog> operation_log,
                  std::optional<records_db::RecordsDb> records_db = std::nullopt);
  BackendServices(const BackendServices&) = delete;
  BackendServices& operator=(const BackendServices&) = delete;
  ~BackendServices();

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::string& runtime_label() const { return runtime_label_; }
  const std::shared_ptr<operation_log::OperationLog>& operation_log() const { return operation_log_; }

  // ---- Session accessors: each takes only its field's lock and answers a copy ----

  std::optional<std::filesystem::path> project_path() const;
  bool has_open_project() const { return project_path().has_value(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path records_db_path() const;
  // A new shared reference to the current database, or none.
  std::optional<records_db::RecordsDb> current_records_db() const;
  RecordsDbState records_db_state() const;
  std::optional<std::string> records_db_recovery_reason() const;
  std::optional<project_state::DatasetStatus> dataset_status() const;
  std::vector<AcceptedFileEvidence> accepted_files() const;
  bool session_refresh_required() const;
  void set_session_refresh_required(bool required);
  bool apply_cleanup_pending() const;
  std::uint64_t state_generation() const;
  records_query_runtime::RecordsQueryRuntime& query_runtime();

  // ---- Status and gates ----

  // Derived on every call from the session fields; never waits for the project operation lock.
  ProjectStatus project_status() const;
  // The load figures; callers hold the project operation lock.
  LoadStatus build_load_status() const;
  // The load figures under the project operation lock, which is taken even when poisoned.
  LoadStatus load_status();
  // The open project's folder / session data directory, or Blocked "COMMAND requires an open project
  // folder.".
  std::expected<std::filesystem::path, commands::CommandError> require_open_project(std::string_view command) const;
  std::expected<std::filesystem::path, commands::CommandError> require_open_data_dir(std::string_view command) const;

  // Query cancellation from outside; none takes the project operation lock.
  records_query_runtime::RecordsQueryToken cancel_records_query_family(records_query_runtime::RecordsQueryFamily family);
  records_query_runtime::RecordsQueryToken cancel_dataset_explorer_queries();
  // Moves the state generation, then cancels every query (a saved metadata change).
  void invalidate_records_queries();

  // ---- Open and close ----

  // Opens `args.path` (repair mode when `args.mode` is repair) under the project operation lock.
  // Every failure after the folder check is an outcome and leaves the previous session exactly as it
  // was, with this attempt's writer lock released; errors are only an inaccessible folder or not a
  // folder (InvalidArgs) and a poisoned lock (Internal).
  std::expected<ProjectOpenOutcome, commands::CommandError> project_open(const ProjectOpenArgs& args);
  // Returns the session to its empty shape with a fresh in-memory database, under the project
  // operation lock, and answers the resulting status. Closing the empty session succeeds. On failure
  // the session is left as it was.
  std::expected<ProjectStatus, commands::CommandError> project_close();

  // ---- Project operation lock ----

  // Takes the project operation lock, blocking until it is free. A poisoned lock answers Internal
  // "COMMAND: project operation lock poisoned", now and for every later caller.
  std::expected<ProjectOperationGuard, commands::CommandError> lock_project_operation(std::string_view command);

  // ---- Operation log and instrumentation ----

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

  // Test hook: how long open and close wait for running queries (normally `kReplacementTimeout`).
  void set_replacement_timeout_for_testing(std::chrono::milliseconds timeout) { replacement_timeout_ = timeout; }

 private:
  friend struct SessionSteps;

  const std::filesystem::path app_data_dir_;
  const std::string runtime_label_;
  const std::shared_ptr<operation_log::OperationLog> operation_log_;
  const std::unique_ptr<ProjectSession> session_;

  mutable std::shared_mutex instrumentation_lock_;
  std::shared_ptr<const InstrumentationCallback> instrumentation_;

  platform::PoisoningMutex project_operation_lock_;
  std::atomic<std::chrono::milliseconds> replacement_timeout_{kReplacementTimeout};
};

// Builds the services for a backend data directory: a fresh in-memory records database (its failure
// fails the construction), the operation log under "logs/operations" with the standard limits
// (archives pruned once now) and an empty session.
std::expected<std::shared_ptr<BackendServices>, commands::CommandError> build_backend_services(
    std::filesystem::path app_data_dir, std::string runtime_label);

}  // namespace corv::backend_session
