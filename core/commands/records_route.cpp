// The records route. `load_status` answers the session's load figures; the records queries are not
// served by this build yet and answer an internal error naming the command.

#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/routes.h"

namespace corv::commands {

CommandResult records_route(backend_session::BackendServices& services, std::string_view name,
                            std::optional<json::Value> args) {
  if (auto matrix = records_matrix_route(services, name, args)) return std::move(*matrix);
  if (auto map = records_map_route(services, name, args)) return std::move(*map);
  // The argument value of load_status is ignored; it takes no records gate and needs no open project.
  if (name == "load_status") return serialize_result(name, services.load_status());
  return std::unexpected(CommandError::internal(std::string(name) + ": not available in this build"));
}

}  // namespace corv::commands
