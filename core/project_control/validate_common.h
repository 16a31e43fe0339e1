#pragma once

// Internal: checks shared by the project-state and scan-cache rules.

#include <optional>
#include <string_view>

#include "core/files/inspection_records.h"
#include "core/project_control/scan_cache.h"

namespace corv::project_state::detail {

// Empty after removing Unicode white space at both ends.
bool is_blank(std::string_view text);

// The code is not blank and the identity is the stage name, ":" and the code.
bool issue_identity_matches(files::DiagnosticStage stage, std::string_view code, std::string_view identity);

// " requires observed_at" or " requires non-empty last_confirmed_at when present", or none.
std::optional<std::string_view> observation_times_problem(const scan_cache::ProjectFileObservation& observation);

}  // namespace corv::project_state::detail
