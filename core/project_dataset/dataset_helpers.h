#pragma once

// Small helpers every Dataset workflow shares: the scope issue of an accepted path, diagnostics with
// their identity, and the conversion of a path the user typed or picked into a project-relative key.
// (The key rules themselves, the time text and the build identities live with the project store:
// project_paths.h, project_state.h, build_receipt.h.)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/inspection_records.h"
#include "core/project_control/json_file_error.h"

namespace corv::project_dataset {

using project_json::JsonFileError;

// The issue that keeps an accepted path out of the governed receiver-log scope, stage resolution:
// `out_of_scope` "accepted path is outside governed receiver-log scan scope" for a path that is not a
// safe relative path; `unsupported_extension` "accepted path extension is not supported by current
// receiver-log discovery rules" for a safe path whose file name is not a receiver-log name; none
// otherwise.
std::optional<files::StructuredIssueWire> scope_issue_for_accepted_path(std::string_view path);

// A diagnostic whose identity is formed from `stage` and `code`.
files::DiagnosticWire make_diagnostic(files::DiagnosticSeverity severity, files::DiagnosticStage stage,
                                      std::string code, std::string message);

// The project-relative key of `user_path` inside `project_folder`. A relative path is normalised as
// it stands; an absolute one lexically under the folder (component by component) loses that prefix
// first; any other absolute path is resolved through the file system (links followed) and must then
// lie under the folder, else `invalid_path` "{user_path} is outside the active project folder" with
// `user_path` as the failure's path. Normalisation failures are `invalid_path` as well.
std::expected<std::string, JsonFileError> to_project_relative_key(const std::filesystem::path& project_folder,
                                                                  const std::filesystem::path& user_path);

}  // namespace corv::project_dataset
