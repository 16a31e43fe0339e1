/*
 * Thin forwarding layer between the backend session and the Dataset publications. The recoveries
 * and cleanup queries pass straight through to the scan publication and the apply marker code.
 * dataset_hooks gathers the two recoveries and a flag conversion into one value, and
 * control_services wraps that value for opening a control directory. No state is kept here, so
 * each call builds fresh hooks that a caller may change without affecting others, as the project
 * refresh does with pending_sync_flags.
 */
#include "core/backend_session/dataset_pending.h"

#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::backend_session::dataset_pending {

std::expected<void, project_json::JsonFileError> recover_interrupted_scan(const std::filesystem::path& control_dir) {
  return scan_publication::recover_before_load(control_dir);
}

std::expected<void, project_json::JsonFileError> recover_interrupted_apply(const std::filesystem::path& control_dir) {
  auto outcome = apply_marker::recover_interrupted_apply(control_dir);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

std::optional<std::string> retry_committed_cleanup(const std::filesystem::path& control_dir) {
  return apply_marker::retry_committed_cleanup(control_dir);
}

bool cleanup_files_present(const std::filesystem::path& control_dir) {
  return apply_marker::cleanup_files_present(control_dir);
}

project_state::DatasetHooks dataset_hooks() {
  project_state::DatasetHooks hooks;
  hooks.recover_interrupted_scan = recover_interrupted_scan;
  hooks.recover_interrupted_apply = recover_interrupted_apply;
  // The flags are copied member by member because the hook must answer project_state's own type.
  hooks.pending_sync_flags = [](const project_state::ProjectControlState& state) {
    const auto flags = project_dataset::pending_sync_flags(state);
    return project_state::PendingSyncFlags{flags.sync_needed, flags.dataset_sync_needed, flags.registry_sync_needed};
  };
  return hooks;
}

project_control::ControlServices control_services() {
  project_control::ControlServices services;
  services.dataset = dataset_hooks();
  return services;
}

}  // namespace corv::backend_session::dataset_pending
