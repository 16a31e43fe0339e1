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
// files_list and files_set_included answer their outcome without a value tree when the caller wants text.
RouteResult files_route(backend_session::BackendServices& services, std::string_view name,
                        std::optional<json::Value> args);
// The records queries answer their records without a value tree when the caller wants text.
RouteResult records_route(backend_session::BackendServices& services, std::string_view name,
                          std::optional<json::Value> args);
// metadata_get and metadata_set answer their records without a value tree when the caller wants text.
RouteResult metadata_route(backend_session::BackendServices& services, std::string_view name,
                           std::optional<json::Value> args);
// metadata_set with its arguments as JSON text, its document decoded straight from it.
RouteResult metadata_set_text_route(backend_session::BackendServices& services, std::string_view name,
                                    std::optional<std::string_view> args_json);
// "project_sync_apply" through the dispatcher: the Dataset apply run to completion without progress.
CommandResult project_sync_apply(backend_session::BackendServices& services, std::string_view name,
                                 std::optional<json::Value> args);

// A route given a name its table row does not assign to it; no input reaches this.
[[noreturn]] void unreachable_route(std::string_view route);

// The five matrix commands of the records route; none for any other name.
std::optional<RouteResult> records_matrix_route(backend_session::BackendServices& services, std::string_view name,
                                                  const std::optional<json::Value>& args);
// The records_map command of the records route; none for any other name.
std::optional<RouteResult> records_map_route(backend_session::BackendServices& services, std::string_view name,
                                               const std::optional<json::Value>& args);

CommandResult logs_inspect_route(backend_session::BackendServices& services, std::string_view name,
                                 std::optional<json::Value> args);

}  // namespace corv::commands
