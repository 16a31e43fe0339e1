#pragma once

// The routes the dispatcher hands commands to. Each route receives only the names the command
// table assigns to it.

#include <optional>
#include <string_view>

#include "core/commands/runner.h"

namespace corv::commands {

CommandResult settings_route(backend_session::BackendServices& services, std::string_view name,
                             std::optional<json::Value> args);
CommandResult project_route(backend_session::BackendServices& services, std::string_view name,
                            std::optional<json::Value> args);
CommandResult files_route(backend_session::BackendServices& services, std::string_view name,
                          std::optional<json::Value> args);
CommandResult records_route(backend_session::BackendServices& services, std::string_view name,
                            std::optional<json::Value> args);
CommandResult metadata_route(backend_session::BackendServices& services, std::string_view name,
                             std::optional<json::Value> args);
CommandResult logs_inspect_route(backend_session::BackendServices& services, std::string_view name,
                                 std::optional<json::Value> args);

}  // namespace corv::commands
