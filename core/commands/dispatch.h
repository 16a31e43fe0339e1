#pragma once

// Dispatch of a command name to its route. Names are matched exactly against the command table.

#include <optional>
#include <string_view>

#include "core/commands/runner.h"

namespace corv::commands {

// Answers the command, or UnknownCommand carrying the name for a name outside the table. Called by
// the runner, which logs the call.
CommandResult dispatch_command(backend_session::BackendServices& services, std::string_view name,
                               std::optional<json::Value> args);

}  // namespace corv::commands
