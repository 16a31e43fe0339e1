#pragma once

// Internal to the apply guards and the records build report: the lookups and messages they share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"
#include "core/project_dataset/apply_guards.h"

namespace corv::apply_guards::detail {

// The project folder joined with a key.
std::filesystem::path absolute_of(const std::filesystem::path& project_folder, std::string_view key);

// The paths of the effective accepted files.
std::set<std::string> accepted_path_set(const ProjectControlState& state);

// The scan cache's observation of `key`, or null.
const scan_cache::ProjectFileObservation* observation_of(const ProjectControlState& state, std::string_view key);

// "out_of_scope" or "unsupported_extension" when `key` lies outside the governed scope.
std::optional<std::string> scope_issue_code(std::string_view key);
// `unsupported_included_file` for "unsupported_extension", else `out_of_scope_included_file`.
std::string_view scope_failure_code(std::string_view issue_code);

// A checking_files message with processed = files_completed = `done` and total = files_total = `total`.
void send_checking(const ProgressSink& sink, std::optional<std::string> current_path,
                   std::optional<std::string> message, std::uint64_t done, std::uint64_t total,
                   std::uint64_t active);

}  // namespace corv::apply_guards::detail
