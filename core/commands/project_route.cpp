// The project route: open, close and status of the session's project, the recent-project history,
// and the Dataset apply.

#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/project_history/project_history.h"

namespace corv::commands {
namespace {

// Decoding comes first, so a request that fails to decode returns before the session is touched
// and the current project stays as it was.
CommandResult project_open(backend_session::BackendServices& services, std::string_view name,
                           const std::optional<json::Value>& args) {
  auto decoded = parse_args<backend_session::ProjectOpenArgs>(name, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto outcome = services.project_open(*decoded);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return serialize_result(name, *outcome);
}

// Takes no arguments, so a value sent with the command is never looked at. The answer is the
// status the close itself returns, with no separate status read afterwards.
CommandResult project_close(backend_session::BackendServices& services, std::string_view name) {
  auto status = services.project_close();
  if (!status) return std::unexpected(std::move(status.error()));
  return serialize_result(name, *status);
}

CommandResult project_history_get(backend_session::BackendServices& services, std::string_view name) {
  auto history = project_history::project_history_get(services.app_data_dir());
  // The history's error is of another type, so its text is wrapped in an internal CommandError,
  // with the command name in front to show which command failed.
  if (!history) return std::unexpected(CommandError::internal(std::string(name) + ": " + history.error().to_string()));
  return serialize_result(name, *history);
}

}  // namespace

// A new project command needs a branch here as well as its row in kCommandPayloads; a project name
// without a branch falls through to unreachable_route.
CommandResult project_route(backend_session::BackendServices& services, std::string_view name,
                            std::optional<json::Value> args) {
  if (name == "project_open") return project_open(services, name, args);
  if (name == "project_close") return project_close(services, name);
  if (name == "project_status") return serialize_result(name, services.project_status());
  if (name == "project_history_get") return project_history_get(services, name);
  if (name == "project_sync_apply") return project_sync_apply(services, name, std::move(args));
  unreachable_route("project");
}

}  // namespace corv::commands
