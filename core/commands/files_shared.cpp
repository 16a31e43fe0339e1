// The pieces of the Files commands that other commands reuse, and the parts their answers share.

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "core/commands/codec.h"
#include "core/commands/files_answers.h"
#include "core/commands/files_commands.h"
#include "core/project_dataset/membership.h"

namespace corv::commands {

// Builds the blocked answers, error translations and path comparisons shared by commands, keeping
// no state between calls. Refusals start from blocked_outcome: the fixed ones are turned into JSON
// here, while other callers can first add a status and projection. For a failed membership change,
// membership_block_code decides whether it is a refusal, and command_error_of translates the rest.
// The comparison indexes two projections by path and looks only at the requested keys.
json::Value no_project_open_answer() {
  return files::blocked_outcome("no_project_open", "An open project is required for this command.").to_value();
}

}  // namespace corv::commands

namespace corv::commands::files {
namespace {

namespace fs = std::filesystem;
using project_dataset::FilesReview;
using project_dataset::QueuedInclusion;

// Only these codes turn a failed change into a "blocked" answer; one not listed ends as a command
// error. The size is written out, so adding a code means raising it too.
constexpr std::array<std::string_view, 8> kBlockCodes = {
    "scan_cleanup_pending",        "apply_cleanup_pending",         "unknown_accepted_file",
    "records_recovery_required",   "non_toggleable_accepted_file",  "invalid_project_relative_path",
    "membership_outcome_unconfirmed", "scan_publication_recovery_failed",
};

// If a path occurs in more than one row, emplace keeps the first row's state and ignores later
// ones.
std::map<std::string, QueuedInclusion> queued_by_path(const FilesReview& review) {
  std::map<std::string, QueuedInclusion> queued;
  for (const auto& row : review.rows) queued.emplace(row.path, row.queued_inclusion);
  return queued;
}

// std::unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a, b, b
// and then a, b.
void sort_unique(std::vector<std::string>& texts) {
  std::ranges::sort(texts);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

json::Value stale_request_answer() {
  return blocked_outcome("stale_project_request", "The Files request no longer matches the active project.").to_value();
}

}  // namespace

std::expected<json::Value, CommandError> status_value(const backend_session::BackendServices& services,
                                                      std::string_view command) {
  return serialize_result(command, services.project_status());
}

CommandError command_error_of(const workflows::WorkflowError& error) {
  using Kind = workflows::WorkflowError::Kind;
  switch (error.kind) {
    case Kind::invalid_args: return CommandError::invalid_args(error.message);
    case Kind::blocked: return CommandError::blocked(error.message);
    case Kind::internal: break;
  }
  return CommandError::internal(error.message);
}

project_dataset::FilesCommandOutcome blocked_outcome(std::string code, std::string message) {
  project_dataset::FilesCommandOutcome outcome;
  outcome.kind = "blocked";
  outcome.code = std::move(code);
  outcome.message = std::move(message);
  return outcome;
}

// An empty result means the request may go on. It is also empty when no project is open, so
// callers need their own check for that.
std::optional<json::Value> check_request_project(const backend_session::BackendServices& services,
                                                 const std::optional<fs::path>& expected_root) {
  const auto project = services.project_path();
  if (!project) return std::nullopt;
  if (!expected_root) return stale_request_answer();
  std::error_code ec;
  // Resolves links and dot segments, so different spellings of one folder match. The error_code
  // form does not throw for a folder that is gone; that request counts as stale.
  const fs::path canonical = fs::canonical(*expected_root, ec);
  if (ec || canonical != *project) return stale_request_answer();
  return std::nullopt;
}

// Empty both when the text holds no code and when its code is not in the list, so callers treat
// the two alike.
std::optional<std::string> membership_block_code(const WorkflowError& error) {
  auto code = error_code_from_message(error.text());
  if (!code || std::ranges::find(kBlockCodes, *code) == kBlockCodes.end()) return std::nullopt;
  return code;
}

std::string append_warning(std::optional<std::string> existing, std::string_view text) {
  if (!existing) return std::string(text);
  return *existing + " " + std::string(text);
}

// Returns the changed paths first and the pruned ones second, each sorted and without duplicates.
// A requested key found in neither projection is in neither list.
std::pair<std::vector<std::string>, std::vector<std::string>> membership_path_changes(
    const FilesReview& before, const FilesReview& after, const std::vector<std::string>& requested) {
  const auto old_queued = queued_by_path(before);
  const auto new_queued = queued_by_path(after);
  std::vector<std::string> changed;
  std::vector<std::string> pruned;
  for (const auto& text : requested) {
    const auto old_row = old_queued.find(text);
    const auto new_row = new_queued.find(text);
    // A row that has disappeared counts as changed, not pruned, but only if it existed before.
    if (new_row == new_queued.end()) {
      if (old_row != old_queued.end()) changed.push_back(text);
      continue;
    }
    // An equal queued state is skipped. Otherwise the new state decides: a row that went from
    // queued to none is pruned, and one that went from none to queued is changed. A row that is
    // new with state none also counts as pruned.
    if (old_row != old_queued.end() && old_row->second == new_row->second) continue;
    (new_row->second == QueuedInclusion::none ? pruned : changed).push_back(text);
  }
  sort_unique(changed);
  sort_unique(pruned);
  return {std::move(changed), std::move(pruned)};
}

// Replaces backslashes on every platform, so dir\sub\a.csv becomes dir/sub/a.csv.
std::string normalize_path_separators(const fs::path& path) {
  std::string text = json::to_utf8_lossy(path.native());
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace corv::commands::files
