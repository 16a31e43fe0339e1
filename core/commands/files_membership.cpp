// The membership change behind files_set_included.

#include "core/backend_session/files_session.h"
#include "core/commands/files_commands.h"
#include "core/project_dataset/membership.h"

namespace corv::commands::files {
namespace {

namespace fs = std::filesystem;
namespace session = backend_session;

constexpr std::string_view kCommand = "files_set_included";

// The session refresh after a saved change: whether it succeeded, and its warning when not.
std::pair<bool, std::optional<std::string>> refresh_after_change(session::BackendServices& services) {
  auto refreshed = session::refresh_project_session(services);
  // Written on both outcomes: a success clears a mark left by an earlier failure, and a failure
  // sets it.
  services.set_session_refresh_required(!refreshed);
  if (refreshed) return {true, std::nullopt};
  return {false, "The Membership change was saved, but the backend project session could not refresh: " +
                     refreshed.error().text()};
}

}  // namespace

std::expected<SetIncludedOutcome, WorkflowError> set_included(session::BackendServices& services,
                                                             const std::vector<fs::path>& paths, bool included) {
  const std::uint64_t path_count = paths.size();
  auto operation = services.start_operation("files.set_included", true,
                                            json::Value{{"path_count", path_count}, {"included", included}});
  // An empty request succeeds before the project is looked up, so it needs no open project.
  // Nothing is written or refreshed, yet session_refreshed is true, because the session has no
  // change to catch up with.
  if (paths.empty()) {
    operation.finish_success(json::Value{{"path_count", 0}});
    return SetIncludedOutcome{std::nullopt, true};
  }
  auto project = session::workflow_project_path(services, kCommand);
  if (!project) return std::unexpected(std::move(project.error()));
  auto control_dir = session::workflow_data_dir(services, kCommand);
  if (!control_dir) return std::unexpected(std::move(control_dir.error()));
  // All paths are resolved before the write, so one bad path refuses the whole request rather than
  // leaving part of it queued.
  auto keys = membership::resolve_request_paths(*project, paths, kCommand);
  if (!keys) return std::unexpected(WorkflowError::blocked(keys.error().to_string()));

  // Read before the write, which is told through this flag whether the session needed recovery
  // when the change began.
  const bool repair = session::is_recovery_required(services);
  auto written = session::set_membership(services, *control_dir, *keys, included, repair);
  if (!written) return std::unexpected(std::move(written.error()));
  // Recorded between the write and the refresh: the change is already saved here, so a refresh
  // that fails must not lose the transition.
  services.record_data_model_transition("project_dataset.set_included",
                                        json::Value{{"path_count", path_count}, {"included", included}});

  auto [refreshed, refresh_warning] = refresh_after_change(services);
  // The write's warning comes first, then the refresh's. The keys are moved out only here, after
  // the write has used them.
  SetIncludedOutcome outcome{workflows::join_messages(std::move(*written), std::move(refresh_warning)), refreshed,
                             std::move(*keys)};
  // A failed refresh also ends as a success, with its text under "warning"; without any warning
  // that field is null.
  operation.finish_success(json::Value{{"path_count", path_count},
                                       {"warning", outcome.warning ? json::Value(*outcome.warning) : json::Value()}});
  return outcome;
}

}  // namespace corv::commands::files
