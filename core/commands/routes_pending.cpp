// Routes whose commands this build does not serve yet. Each answers an internal error naming the
// command, so a caller can tell a missing feature from a refused request.

#include <string>

#include "core/commands/routes.h"

namespace corv::commands {
namespace {

CommandResult not_available(std::string_view name) {
  return std::unexpected(CommandError::internal(std::string(name) + ": not available in this build"));
}

}  // namespace

CommandResult metadata_route(backend_session::BackendServices&, std::string_view name, std::optional<json::Value>) {
  return not_available(name);
}

}  // namespace corv::commands
