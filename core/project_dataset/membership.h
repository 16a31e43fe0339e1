#pragma once

// Membership change: the user's choice of which accepted files the Dataset will hold. A change
// touches neither the registry nor the records database; it records queued inclusion choices in the
// staging section of "project-state.json", which take effect when a reviewed change is applied. A
// queued choice never repeats what the registry accepts.
//
// Callers hold the project operation lock and the project's writer lock for the whole request;
// nothing here locks on its own. Every failure is a coded `JsonFileError`; a refused request leaves
// "project-state.json" untouched, also when earlier paths of the same request were valid.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"

namespace corv::membership {

using project_json::JsonFileError;

// The file-system steps of a staging write. The defaults are the project store's atomic writers and
// directory confirmation; tests replace them to see how a failed write is confirmed.
struct StagingFileSteps {
  std::function<std::expected<void, JsonFileError>(const std::filesystem::path& target,
                                                   const project_state::ProjectStateFile& document)>
      write_state;
  std::function<std::expected<void, JsonFileError>(const std::filesystem::path& target, const json::Value& document)>
      write_value;
  std::function<std::expected<void, JsonFileError>(const std::filesystem::path& dir)> confirm_directory;

  static StagingFileSteps standard();
};

struct MembershipServices {
  // Finishing interrupted Scan files and Dataset publications before the state is loaded; an empty
  // function has nothing to recover.
  project_state::DatasetHooks recoveries;
  StagingFileSteps file_steps = StagingFileSteps::standard();
};

// Success: an optional warning text.
using MembershipResult = std::expected<std::optional<std::string>, JsonFileError>;

// Validates `paths` (project-relative keys, in request order) and stages `included` for each.
// An empty list succeeds at once without reading anything. Otherwise: recovers interrupted
// publications, loads the control state (with `repair`: tolerating an unusable Dataset receipt),
// refuses while publication cleanup is pending (`apply_cleanup_pending`, `scan_cleanup_pending`), then
// checks each path, the first failure ending the request:
//   - not a valid key: `invalid_project_relative_path` "invalid_path: invalid project file path "…"";
//   - not an accepted file: `unknown_accepted_file` "unknown accepted file path P";
//   - including an effectively excluded file requires, in this order (`non_toggleable_accepted_file`):
//     not missing after a completed full scan ("accepted file P is missing and cannot be included
//     until Scan files sees it again"), no scope issue ("accepted file P has a current CODE problem
//     and cannot be included", CODE out_of_scope or unsupported_extension), a scan observation
//     ("accepted file P has no completed scan evidence and cannot be included") without a recorded
//     problem (the same "has a current CODE problem" text with the problem's code).
// A requested value equal to the accepted inclusion removes the path's queued choice, any other
// becomes it. When the choices end up as they were nothing is written; otherwise `write_staging`.
MembershipResult stage_inclusion_changes(const std::filesystem::path& control_dir,
                                         const std::vector<std::string>& paths, bool included, bool repair,
                                         const MembershipServices& services = {});

// Writes `choices` as the staging section after validating the registry and the choices against it.
// Without a repair reason the document is rewritten from its loaded sections; with one only the
// stored document's "staging" member is replaced, so the unusable Dataset section stays as stored.
// When the write reports failure W, the outcome is confirmed by reading the document again: the new
// choices in place give success (with a warning when the control directory could not be confirmed),
// the old ones give W, and anything else, or a document that cannot be read, gives
// `membership_outcome_unconfirmed` with the path of "project-state.json".
MembershipResult write_staging(const std::filesystem::path& control_dir, const std::map<std::string, bool>& choices,
                               bool repair, const StagingFileSteps& steps = StagingFileSteps::standard());

// The project-relative keys of paths a user typed or picked (relative, or absolute inside
// `project_folder`), in request order. The first path that does not resolve fails with
// `invalid_project_relative_path` and the message COMMAND + ": " + the resolution failure's text,
// e.g. "files_set_included: invalid_path: /elsewhere/a.csv is outside the active project folder".
std::expected<std::vector<std::string>, JsonFileError> resolve_request_paths(
    const std::filesystem::path& project_folder, const std::vector<std::filesystem::path>& paths,
    std::string_view command);

}  // namespace corv::membership

namespace corv::commands::files {

// The error code carried by a failure text: the first piece between ":"s that, trimmed, is not empty,
// holds only ASCII letters, digits and "_", and is none of "args", "error", "invalid", "internal".
std::optional<std::string> error_code_from_message(std::string_view text);

}  // namespace corv::commands::files

namespace corv::commands::project {

// As the files variant, skipping only "error" and "internal".
std::optional<std::string> error_code_from_message(std::string_view text);

}  // namespace corv::commands::project
