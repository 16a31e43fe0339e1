// The "logs-inspect" route: decode the arguments, run the inspection, answer its result. A failure of
// the inspection is answered as invalid arguments carrying its text unchanged. No project and no lock
// are involved.

#include <string>

#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/files/logs_inspect.h"

namespace corv::commands {

CommandResult logs_inspect_route(backend_session::BackendServices&, std::string_view name,
                                 std::optional<json::Value> args) {
  auto decoded = parse_args<logs_inspect::LogsInspectArgs>(name, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto result = logs_inspect::run_command(*decoded);
  if (!result) return std::unexpected(CommandError::invalid_args(std::move(result.error())));
  return serialize_result(name, *result);
}

}  // namespace corv::commands
