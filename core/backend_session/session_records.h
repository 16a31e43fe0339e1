#pragma once

// The records the session answers with and the errors of opening and closing a project, with their
// JSON forms. Included by backend_services.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/command_error/command_error.h"
#include "core/json/codec.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/records_db/records_db.h"

namespace corv::backend_session {

// The open project's records database: queries allowed, the project open without a usable
// database, or no project open (the in-memory database answers).
enum class RecordsDbState { ready, recovery_required, closed };

struct RecoveryReason {
  std::string code;
  std::string message;
  bool operator==(const RecoveryReason&) const = default;

  // The code is the text before the first ':' when that is non-empty and only '0'-'9', '_', 'a'-'z';
  // `default_code` otherwise. The message is the whole text.
  static RecoveryReason from_message(std::string_view default_code, std::string message);
  // A records database that could not be opened or verified: its code when it is one of the seven
  // open codes, else "records_db_open_failed"; the failure's own text.
  static RecoveryReason from_records_db_error(const records_db::RecordsDbError& error);
  // The same code; the message "CODE: records database PATH is missing, corrupt, or cannot be
  // queried: OLD MESSAGE".
  static RecoveryReason for_records_db_path(const RecoveryReason& reason, const std::filesystem::path& records_db_path);
};

enum class SyncStatus { current, sync_needed };

// The sync facts of the open project, derived from its cached Dataset status and the live state.
struct ProjectSyncStatus {
  SyncStatus sync_status = SyncStatus::current;
  bool sync_needed = false;
  bool dataset_sync_needed = false;
  bool registry_sync_needed = false;
  std::optional<std::string> accepted_project_revision;
  std::optional<std::string> records_build_id;
  RecordsDbState records_db_state = RecordsDbState::closed;
  std::optional<RecoveryReason> records_db_recovery_reason;
  bool dataset_queries_enabled = false;
  std::optional<std::string> last_scan_at;
  std::optional<std::string> last_sync_at;
  bool operator==(const ProjectSyncStatus&) const = default;

  // The cached facts; no recovery reason, state `closed`, queries disabled.
  static ProjectSyncStatus from_dataset_status(const project_state::DatasetStatus& status);
};

// The status of the session's project. JSON: eight members, and `records_build_id` only when present.
struct ProjectStatus {
  std::optional<std::filesystem::path> project_path;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> records_db_path;
  std::optional<std::string> accepted_project_revision;
  std::optional<std::string> records_build_id;  // only while the state is `ready`
  RecordsDbState records_db_state = RecordsDbState::closed;
  std::optional<RecoveryReason> records_db_recovery_reason;
  bool dataset_queries_enabled = false;
  bool repair_mode = false;
  ProjectSyncStatus sync;  // kept for the load status; not part of the JSON form
  bool operator==(const ProjectStatus&) const = default;
};

// The load figures; the sync facts are written into the same JSON object.
struct LoadStatus {
  bool loaded = true;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> record_count;  // absent while the database needs recovery
  std::uint64_t estimated_memory_bytes = 0;
  std::uint64_t data_revision = 0;
  ProjectSyncStatus sync;
  bool operator==(const LoadStatus&) const = default;
};

// ---- project_open ----

enum class ProjectOpenMode { normal, repair };

struct ProjectOpenArgs {
  std::filesystem::path path;
  std::optional<ProjectOpenMode> mode;  // none opens as `normal`
};

enum class ProjectControlFailureCode {
  invalid_args,
  blocked,
  records_recovery_required,
  incompatible_pre_merge_layout,
  project_state_missing,
  project_state_unreadable,
  project_state_malformed_json,
  project_state_unsupported_schema,
  project_state_registry_invalid,
  project_state_staging_invalid,
  apply_marker_invalid,
  apply_marker_untrusted_paths,
  apply_marker_mixed_sides,
  internal,
};

struct ProjectControlFailureReason {
  ProjectControlFailureCode code = ProjectControlFailureCode::internal;
  std::string message;
  bool operator==(const ProjectControlFailureReason&) const = default;
};

// The answer of project_open. JSON: {"kind": ..., then the variant's members}.
struct Opened {
  ProjectStatus status;
  bool operator==(const Opened&) const = default;
};
struct ProjectAlreadyOpen {
  std::filesystem::path project_path;
  bool operator==(const ProjectAlreadyOpen&) const = default;
};
struct RecordsRecoveryRequired {
  std::filesystem::path project_path;
  std::filesystem::path data_dir;
  std::filesystem::path records_db_path;
  RecoveryReason reason;
  bool operator==(const RecordsRecoveryRequired&) const = default;
};
struct ProjectControlFailure {
  std::filesystem::path project_path;
  std::filesystem::path data_dir;
  ProjectControlFailureReason reason;
  bool operator==(const ProjectControlFailure&) const = default;
};
using ProjectOpenOutcome = std::variant<Opened, ProjectAlreadyOpen, RecordsRecoveryRequired, ProjectControlFailure>;

// ---- Errors of the open and close steps ----

// "CODE: MESSAGE", followed by " at PATH" when there is a path.
std::string format_coded_error(std::string_view code, std::string_view message,
                               const std::optional<std::filesystem::path>& path);

struct ProjectControlError {
  enum class Kind { invalid_args, queries_busy, writer_busy, records_recovery, control_failure, internal };
  Kind kind = Kind::internal;
  std::string message;
  std::string code;                                                         // records_recovery only
  ProjectControlFailureCode failure_code = ProjectControlFailureCode::internal;  // control_failure only

  // I/O form: control failure `project_state_unreadable` "io_error: TEXT"; JSON form:
  // `project_state_malformed_json` "malformed_json: TEXT"; coded form, with the text of
  // `format_coded_error`: records recovery for the fifteen recovery codes, writer_busy for
  // "writer_busy", a control failure for the codes of the failure-code table, internal otherwise.
  static ProjectControlError from_json_file_error(const project_json::JsonFileError& error);

  // The failure answered by project_open: code and message by kind (not for writer_busy).
  ProjectControlFailureReason failure_reason() const;
  // InvalidArgs and Internal keep their kind, every other kind is Blocked; the message is kept.
  commands::CommandError to_command_error() const;
};

}  // namespace corv::backend_session

namespace corv::json {

template <>
struct Enum<backend_session::RecordsDbState> {
  using E = backend_session::RecordsDbState;
  static constexpr std::array variants = {variant("ready", E::ready), variant("recovery_required", E::recovery_required),
                                          variant("closed", E::closed)};
};

template <>
struct Enum<backend_session::SyncStatus> {
  using E = backend_session::SyncStatus;
  static constexpr std::array variants = {variant("current", E::current), variant("sync_needed", E::sync_needed)};
};

template <>
struct Enum<backend_session::ProjectOpenMode> {
  using E = backend_session::ProjectOpenMode;
  static constexpr std::array variants = {variant("normal", E::normal), variant("repair", E::repair)};
};

template <>
struct Enum<backend_session::ProjectControlFailureCode> {
  using E = backend_session::ProjectControlFailureCode;
  static constexpr std::array variants = {
      variant("invalid_args", E::invalid_args),
      variant("blocked", E::blocked),
      variant("records_recovery_required", E::records_recovery_required),
      variant("incompatible_pre_merge_layout", E::incompatible_pre_merge_layout),
      variant("project_state_missing", E::project_state_missing),
      variant("project_state_unreadable", E::project_state_unreadable),
      variant("project_state_malformed_json", E::project_state_malformed_json),
      variant("project_state_unsupported_schema", E::project_state_unsupported_schema),
      variant("project_state_registry_invalid", E::project_state_registry_invalid),
      variant("project_state_staging_invalid", E::project_state_staging_invalid),
      variant("apply_marker_invalid", E::apply_marker_invalid),
      variant("apply_marker_untrusted_paths", E::apply_marker_untrusted_paths),
      variant("apply_marker_mixed_sides", E::apply_marker_mixed_sides),
      variant("internal", E::internal),
  };
};

template <>
struct Record<backend_session::RecoveryReason> {
  using T = backend_session::RecoveryReason;
  static constexpr std::string_view name = "RecoveryReason";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <>
struct Record<backend_session::ProjectControlFailureReason> {
  using T = backend_session::ProjectControlFailureReason;
  static constexpr std::string_view name = "ProjectControlFailureReason";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <>
struct Record<backend_session::ProjectSyncStatus> {
  using T = backend_session::ProjectSyncStatus;
  static constexpr std::string_view name = "ProjectSyncStatus";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("sync_status", &T::sync_status),
      field("sync_needed", &T::sync_needed),
      field("dataset_sync_needed", &T::dataset_sync_needed),
      field("registry_sync_needed", &T::registry_sync_needed),
      field("accepted_project_revision", &T::accepted_project_revision),
      field("records_build_id", &T::records_build_id),
      field("records_db_state", &T::records_db_state),
      field("records_db_recovery_reason", &T::records_db_recovery_reason),
      field("dataset_queries_enabled", &T::dataset_queries_enabled),
      field("last_scan_at", &T::last_scan_at),
      field("last_sync_at", &T::last_sync_at)};
};

template <>
struct Record<backend_session::ProjectStatus> {
  using T = backend_session::ProjectStatus;
  static constexpr std::string_view name = "ProjectStatus";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("project_path", &T::project_path),
      field("data_dir", &T::data_dir),
      field("records_db_path", &T::records_db_path),
      field("accepted_project_revision", &T::accepted_project_revision),
      field("records_build_id", &T::records_build_id, omit_when_absent),
      field("records_db_state", &T::records_db_state),
      field("records_db_recovery_reason", &T::records_db_recovery_reason),
      field("dataset_queries_enabled", &T::dataset_queries_enabled),
      field("repair_mode", &T::repair_mode)};
};

template <>
struct Record<backend_session::LoadStatus> {
  using T = backend_session::LoadStatus;
  static constexpr std::string_view name = "LoadStatus";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded),
      field("file_count", &T::file_count),
      field("record_count", &T::record_count),
      field("estimated_memory_bytes", &T::estimated_memory_bytes),
      field("data_revision", &T::data_revision),
      field("sync", &T::sync, flatten)};
};

template <>
struct Record<backend_session::ProjectOpenArgs> {
  using T = backend_session::ProjectOpenArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("path", &T::path), field("mode", &T::mode, defaulted)};
};

// Written only.
template <>
struct Codec<backend_session::ProjectOpenOutcome> {
  static void encode(Sink& sink, const backend_session::ProjectOpenOutcome& outcome);
};

}  // namespace corv::json
