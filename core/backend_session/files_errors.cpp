// The error mappings between the project files, the commands and the Dataset workflows.

#include <array>

#include "core/backend_session/files_session.h"
#include "core/backend_session/session_records.h"

namespace corv::backend_session {
namespace {

// Gates a user can clear (or a request that names the wrong thing): refused, not failed.
constexpr std::array<std::string_view, 16> kBlockedCodes = {
    "writer_busy",
    "records_queries_busy",
    "apply_cleanup_pending",
    "stale_files_review_id",
    "stale_missing_cleanup",
    "stale_cleanup_confirmation",
    "missing_cleanup_confirmation_required",
    "stale_file_observation",
    "stale_problem_identity",
    "unknown_accepted_file",
    "unsupported_included_file",
    "included_file_scan_problem",
    "included_file_scan_unknown",
    "out_of_scope_included_file",
    "non_toggleable_accepted_file",
    "invalid_project_relative_path",
};

// The comparison is exact, so a code that is renamed where it is raised but not in the list
// silently turns from a refusal into an internal failure. Codes of the records recovery are
// recognised by project_state and need no entry in the list.
bool is_blocked_code(std::string_view code) {
  return project_state::is_records_recovery_error_code(code) ||
         std::ranges::find(kBlockedCodes, code) != kBlockedCodes.end();
}

}  // namespace

commands::CommandError project_dataset_error_to_command_error(const project_json::JsonFileError& error) {
  using Form = project_json::JsonFileError::Form;
  switch (error.form()) {
    // The I/O and JSON forms return at once with a fixed prefix; only the coded form goes on to
    // the lookup of its code.
    case Form::io: return commands::CommandError::internal("io_error: " + error.message());
    case Form::json: return commands::CommandError::internal("malformed_json: " + error.message());
    case Form::coded: break;
  }
  // Formatted before the kind is chosen, so a refusal and a failure are worded alike and differ
  // only in kind. For example, writer_busy gives Blocked, while a code on neither list gives
  // Internal with the same layout.
  std::string text = format_coded_error(error.code(), error.message(), error.path());
  if (is_blocked_code(error.code())) return commands::CommandError::blocked(std::move(text));
  return commands::CommandError::internal(std::move(text));
}

WorkflowError workflow_error_from_command_error(const commands::CommandError& error) {
  using Kind = commands::CommandError::Kind;
  switch (error.kind) {
    case Kind::invalid_args: return WorkflowError::invalid_args(error.message);
    case Kind::blocked: return WorkflowError::blocked(error.message);
    case Kind::internal: return WorkflowError::internal(error.message);
    // Workflows have no such kind, so it leaves the switch and is reported below as an internal
    // error.
    case Kind::unknown_command: break;
  }
  return WorkflowError::internal("unexpected command error in workflow adapter: " + error.display());
}

WorkflowError workflow_error_from_file_error(const project_json::JsonFileError& error) {
  // The first mapping yields only Blocked or Internal, so the second one's InvalidArgs and
  // fallback branches are not reached from here.
  return workflow_error_from_command_error(project_dataset_error_to_command_error(error));
}

}  // namespace corv::backend_session
