#pragma once

// The project control directory `Corvantiline.project`: its lock files, its durable file primitives,
// the cleanup gate in front of every change, and the creation and opening of a project folder.
//
// Layout (inside the control directory unless noted): "project-state.json", "scan-cache.json",
// "records.duckdb" with its companions "records.duckdb.wal" and "records.duckdb.tmp" (the latter may
// be a directory), the writer lock ".lock", the apply publication's "apply-marker.json",
// ".apply-committed-cleanup.json" and helper files, the scan publication's ".scan-*" files, and
// ".tmp-" siblings of documents being written. In the project folder beside it:
// "Corvantiline.project.init.lock" (initialisation lock) and "Corvantiline.project.initializing"
// (staging directory of a control directory being created).
//
// Every failure is a `project_json::JsonFileError`. No operation retries; each leaves the directory
// as it was at the failing step. Nothing here keeps state or takes in-process locks: callers
// serialise their operations on one project (the back end's project operation lock) and hold the
// writer lock to keep other processes out.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/fs.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"

namespace corv::project_control {

using project_json::JsonFileError;

inline constexpr std::string_view kControlDirName = "Corvantiline.project";
inline constexpr std::string_view kProjectStateFileName = "project-state.json";
inline constexpr std::string_view kScanCacheFileName = "scan-cache.json";
inline constexpr std::string_view kRecordsDbFileName = "records.duckdb";
inline constexpr std::string_view kApplyMarkerFileName = "apply-marker.json";
inline constexpr std::string_view kApplyTombstoneFileName = ".apply-committed-cleanup.json";

// ---- Project roots and lock files ----

// The canonical form of `folder` (links resolved) when it is a directory holding a directory
// `Corvantiline.project` (links followed); none otherwise, also when it cannot be resolved.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& folder);

// "Corvantiline.project.init.lock" / "Corvantiline.project.initializing" beside the control directory.
std::filesystem::path init_lock_path(const std::filesystem::path& control_dir);
std::filesystem::path initializing_dir_path(const std::filesystem::path& control_dir);

// Creates the lock file's directory (I/O form on failure), then opens the lock file (created when
// missing, never truncated, never through a link) and takes an exclusive lock held for the handle's
// lifetime. Held elsewhere — by another process or another handle of this one — fails at once with
// `writer_busy` "another writer holds the project lock"; any other failure with
// `unsupported_filesystem` "cannot acquire project lock: " + system text. Both carry the lock path.
// A lock file left behind by an ended process blocks nobody.
std::expected<platform::LockHandle, JsonFileError> open_lock_file(const std::filesystem::path& lock_path);

// Creates the control directory with missing ancestors (I/O form on failure), then takes ".lock" in
// it with `open_lock_file`.
std::expected<platform::LockHandle, JsonFileError> acquire_writer_lock(const std::filesystem::path& control_dir);

// ---- File primitives ----

// Whether an entry exists at `path`, without following a link there. Any failure other than "not
// found": `io_error` "failed to inspect PATH: TEXT".
std::expected<bool, JsonFileError> path_exists(const std::filesystem::path& path);

// Deletes a file; a missing one is success. Failure: `io_error` "failed to remove PATH: TEXT".
std::expected<void, JsonFileError> remove_file_if_exists(const std::filesystem::path& path);

// Moves `from` to `to` and makes the move durable (directories synced). Without `replace` an
// existing `to` is never replaced (EEXIST). The result is the errno of a failure.
std::expected<void, int> move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 bool replace);

// Durable move replacing `to`. Failure: `io_error` "failed to replace TO with FROM: TEXT", path TO.
std::expected<void, JsonFileError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Installs a cleanup marker or tombstone: refuses an existing `to` (`io_error` "refusing to replace
// existing durable cleanup marker TO", nothing moved), moves without replacing (`io_error` "failed
// to durably rename FROM to TO: TEXT", path FROM), then confirms the directories involved.
std::expected<void, JsonFileError> rename_durable_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Proves the directory is still reachable (its metadata can be read); I/O form otherwise. The
// durability itself comes from the file syncs and the directory syncs of the moves.
std::expected<void, JsonFileError> confirm_directory(const std::filesystem::path& dir);

// For database path P: P, P with extension "duckdb.wal", P with extension "duckdb.tmp" (appended when
// P has no extension).
std::array<std::filesystem::path, 3> records_db_artifact_paths(const std::filesystem::path& db_path);

// Whether `artifact` is the third of a database's artifacts, its "<name>.duckdb.tmp": DuckDB's spill
// area, which may be a directory and holds no database content.
bool is_spill_area(const std::filesystem::path& artifact);

// True at the first artifact that exists; the first inspection failure is returned.
std::expected<bool, JsonFileError> any_records_db_file_exists(const std::filesystem::path& db_path);

// Removes the three artifacts in order, stopping at the first failure. An artifact that is a
// directory (DuckDB's spill area) is removed as a whole tree ("failed to remove directory ...").
std::expected<void, JsonFileError> remove_records_db_files(const std::filesystem::path& db_path);

// Removes the records build's leftover work entries from the control directory: every entry named
// ".tmp-records-input-*" as a tree, every other ".tmp-records-*" entry (a directory as a tree). A
// missing control directory is success; a listing failure is `io_error` "failed to read directory
// DIR: TEXT". Document siblings (".tmp-project-state.json") and everything else stay.
std::expected<void, JsonFileError> remove_stale_records_work_files(const std::filesystem::path& control_dir);

// ---- Cleanup gate ----

// Run before a membership change, an apply and a scan publication: fails with `apply_cleanup_pending`
// "a prior Dataset publication still has recovery cleanup pending; release any file locks and retry"
// while "apply-marker.json" (reported first) or ".apply-committed-cleanup.json" exists, and with
// `scan_cleanup_pending` "a committed Scan still has recovery cleanup pending; release any file locks
// and retry" while the scan publication's marker or tombstone exists; the path is the file found.
std::expected<void, JsonFileError> ensure_no_pending_cleanup(const std::filesystem::path& control_dir);

// ---- Creating and opening ----

// The first build row of a new project's records database.
struct InitialRecordsBuild {
  std::string records_build_id;
  std::string built_at;
  project_state::IdentityObject parser_identity;
  project_state::IdentityObject ingestion_engine_identity;
};

// Creates the records database at `db_path` read-write (schema and initial build row), writes `build`
// as its build metadata, checkpoints and closes it; a failure is the database error's display text.
std::expected<void, std::string> create_records_database(const std::filesystem::path& db_path,
                                                         const InitialRecordsBuild& build);

// What creating and opening need from the layers above the project store.
struct ControlServices {
  // Recoveries of interrupted publications (run before every open) and the pending-sync flags of
  // the status; empty functions find nothing to recover and nothing pending.
  project_state::DatasetHooks dataset;
  // How creation makes the new project's records database.
  std::function<std::expected<void, std::string>(const std::filesystem::path& db_path,
                                                  const InitialRecordsBuild& build)>
      create_records_db = create_records_database;
};

struct OpenedDataDir {
  project_state::DatasetStatus status;
  std::optional<std::string> repair_reason;  // only with the repair flag, when a receipt was set aside
};

// Creates a control directory under the initialisation lock (held for the whole call; busy:
// `writer_busy`, no waiting): a staging directory "Corvantiline.project.initializing" (a leftover
// one is removed first) receives "project-state.json", "scan-cache.json" and "records.duckdb" of a
// new project, all stamped with one creation time, and is renamed into place, so a half-built
// control directory is never visible under its name. When the control directory appeared meanwhile
// it is opened instead. A failure after the staging directory was made leaves it for the next
// creation to remove. Returns the new project's status.
std::expected<project_state::DatasetStatus, JsonFileError> init_data_dir(const std::filesystem::path& control_dir,
                                                                          const ControlServices& services);

// Recovers interrupted scan and apply publications, loads the control state (repair off) and returns
// its status. `open_data_dir_repairing` loads with repair on and returns the repair reason too.
std::expected<project_state::DatasetStatus, JsonFileError> open_data_dir(const std::filesystem::path& control_dir,
                                                                          const ControlServices& services);
std::expected<OpenedDataDir, JsonFileError> open_data_dir_repairing(const std::filesystem::path& control_dir,
                                                                    const ControlServices& services);

// Creates a control directory that cannot be inspected (the repair flag does not reach creation);
// refuses a control directory without "project-state.json" that holds a file of the legacy split
// layout (`incompatible_pre_merge_layout`, path = the control directory); otherwise opens it, with
// repair when `repair` is set.
std::expected<OpenedDataDir, JsonFileError> open_or_init_data_dir(const std::filesystem::path& control_dir,
                                                                  bool repair, const ControlServices& services);

}  // namespace corv::project_control
