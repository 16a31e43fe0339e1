#pragma once

// Internal to core/backend_session: the fields of the session, each behind its own lock, and the
// steps shared by open and close.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/platform/fs.h"
#include "core/project_control/project_state.h"
#include "core/records_db/records_db.h"
#include "core/records_query_runtime/records_query_runtime.h"

namespace corv::backend_session {

// A value behind a reader-writer lock. `set` destroys the replaced value after the lock is released,
// so dropping the last reference to a database never happens under a session lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  void set(T value) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// The accepted files of the session's loaded state. Their number is counted at once (the load status
// gives it after every refresh); the files with their evidence, which only a few callers read, are
// worked out from the state, kept unchanged, the first time they are asked for.
class SessionAcceptedFiles {
 public:
  SessionAcceptedFiles() = default;  // no project: none
  explicit SessionAcceptedFiles(std::shared_ptr<const project_state::ProjectControlState> state);

  std::size_t size() const { return count_; }
  // The state's accepted_files_with_observations, the same on every call; any thread may ask.
  const std::vector<AcceptedFileEvidence>& files() const;

 private:
  std::shared_ptr<const project_state::ProjectControlState> state_;
  std::size_t count_ = 0;
  mutable std::once_flag worked_out_;
  mutable std::vector<AcceptedFileEvidence> files_;
};

using SharedAcceptedFiles = std::shared_ptr<const SessionAcceptedFiles>;

// Everything a publication installs at once: an open project, or the empty session of a close.
struct SessionPublication {
  platform::LockHandle writer_lock;  // not held for the empty session
  std::filesystem::path data_dir;
  SharedAcceptedFiles accepted_files = std::make_shared<const SessionAcceptedFiles>();
  std::filesystem::path records_db_path;
  std::optional<std::filesystem::path> project_path;
  std::optional<project_state::DatasetStatus> dataset_status;
  std::optional<std::string> records_db_recovery_reason;
  std::optional<records_db::RecordsDb> records_db;
  RecordsDbState records_db_state = RecordsDbState::closed;
};

class ProjectSession {
 public:
  ProjectSession(const std::filesystem::path& data_dir, std::optional<records_db::RecordsDb> records_db)
      : data_dir(data_dir), records_db_path(data_dir / kRecordsDbFileName), records_db(std::move(records_db)) {}

  // Installs a verified database after an apply: path, database, state `ready`, no recovery text;
  // each under its own lock, in that order. The state generation is the caller's.
  void install(std::filesystem::path path, records_db::RecordsDb db);

  Guarded<std::optional<std::filesystem::path>> project_path;
  Guarded<std::filesystem::path> data_dir;
  Guarded<std::optional<project_state::DatasetStatus>> dataset_status;
  Guarded<SharedAcceptedFiles> accepted_files{std::make_shared<const SessionAcceptedFiles>()};
  Guarded<std::filesystem::path> records_db_path;
  Guarded<std::optional<records_db::RecordsDb>> records_db;
  Guarded<RecordsDbState> records_db_state{RecordsDbState::closed};
  Guarded<std::optional<std::string>> records_db_recovery_reason;

  std::mutex writer_lock_mutex;
  platform::LockHandle writer_lock;  // guarded by writer_lock_mutex

  std::atomic<bool> apply_cleanup_pending{false};
  std::atomic<bool> session_refresh_required{false};
  records_query_runtime::RecordsQueryRuntime query_runtime;
  std::atomic<std::uint64_t> state_generation{0};
};

// The open and close algorithms reach the services' private parts through this.
struct SessionSteps {
  static ProjectSession& session(BackendServices& services) { return *services.session_; }
  static std::chrono::milliseconds replacement_timeout(const BackendServices& services) {
    return services.replacement_timeout_.load();
  }

  // Installs every field of `publication`, one lock at a time: project path, data directory, Dataset
  // status, accepted files, records database path, database, state, recovery text; then swaps the
  // writer lock (closing the previous one), stores the two flags and ends the query replacement.
  static void publish_session(BackendServices& services, SessionPublication publication);
};

// "records_queries_busy: ..." for a replacement abandoned with `in_flight` snapshots still held.
std::string queries_busy_message(std::uint64_t in_flight);

// Open and close, answering in the session's own error terms; the public members map the errors.
std::expected<ProjectOpenOutcome, ProjectControlError> open_project(BackendServices& services,
                                                                    const std::filesystem::path& path, bool repair);
std::expected<ProjectStatus, ProjectControlError> close_project(BackendServices& services);

// The effective accepted files of a loaded state, without those missing from a completed scan,
// each with the evidence shown for it, ordered by path component by component.
std::vector<AcceptedFileEvidence> accepted_files_with_observations(const project_state::ProjectControlState& state);
// Their number.
std::size_t accepted_file_count(const project_state::ProjectControlState& state);

}  // namespace corv::backend_session
