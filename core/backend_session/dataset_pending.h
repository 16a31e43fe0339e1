#pragma once

// Internal to core/backend_session: what opening a project needs from the Dataset publications —
// the recoveries of an interrupted scan or apply publication, the retry of a committed apply's
// cleanup, and the pending-sync flags of the status.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/project_control/project_control.h"

namespace corv::backend_session::dataset_pending {

// Finishes or rolls back an interrupted scan publication and removes its recovery files; nothing to
// do without one.
std::expected<void, project_json::JsonFileError> recover_interrupted_scan(const std::filesystem::path& control_dir);
// Finishes or rolls back an interrupted Dataset apply from its marker (the outcome is not needed by
// a load); without one, finishes a committed cleanup or removes provably redundant leftovers.
std::expected<void, project_json::JsonFileError> recover_interrupted_apply(const std::filesystem::path& control_dir);
// Retires a committed apply's helper files; none when nothing is pending, else why it still is.
std::optional<std::string> retry_committed_cleanup(const std::filesystem::path& control_dir);

// True when "apply-marker.json" or ".apply-committed-cleanup.json" exists in `control_dir`, or when
// either cannot be inspected.
bool cleanup_files_present(const std::filesystem::path& control_dir);

// The hooks every load of the project state runs with: the two recoveries above and the Files
// review's pending-sync flags.
project_state::DatasetHooks dataset_hooks();

// The services the control directory's creation and opening run with: `dataset_hooks` and the
// default creation of a new project's records database.
project_control::ControlServices control_services();

}  // namespace corv::backend_session::dataset_pending
