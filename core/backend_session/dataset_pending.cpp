#include "core/backend_session/dataset_pending.h"

namespace corv::backend_session::dataset_pending {

std::expected<void, project_json::JsonFileError> recover_interrupted_scan(const std::filesystem::path&) { return {}; }

std::expected<void, project_json::JsonFileError> recover_interrupted_apply(const std::filesystem::path&) { return {}; }

std::optional<std::string> retry_committed_cleanup(const std::filesystem::path&) { return std::nullopt; }

bool cleanup_files_present(const std::filesystem::path& control_dir) {
  for (std::string_view name : {project_control::kApplyMarkerFileName, project_control::kApplyTombstoneFileName}) {
    auto exists = project_control::path_exists(control_dir / name);
    if (!exists || *exists) return true;
  }
  return false;
}

project_control::ControlServices control_services() {
  project_control::ControlServices services;
  services.dataset.recover_interrupted_scan = recover_interrupted_scan;
  services.dataset.recover_interrupted_apply = recover_interrupted_apply;
  return services;
}

}  // namespace corv::backend_session::dataset_pending
