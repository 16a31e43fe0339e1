#pragma once

// Dispatch of a command name to its route. Names are matched exactly against the command table.

#include <optional>
#include <span>
#include <string_view>

#include "core/commands/runner.h"

namespace corv::commands {

// Answers the command, or UnknownCommand carrying the name for a name outside the table. Called by
// the runner, which logs the call.
RouteResult dispatch_command(backend_session::BackendServices& services, std::string_view name,
                             std::optional<json::Value> args);

// The same for arguments given as JSON text (nullopt: none). A command listed in
// kTextArgsRoutes receives the text as it is and decodes it itself (parse_args_text in codec.h);
// any other has it parsed to a value first, text that does not parse failing as InvalidArgs
// "NAME: MESSAGE".
RouteResult dispatch_command_text(backend_session::BackendServices& services, std::string_view name,
                                  std::optional<std::string_view> args_json);

// A route that reads its arguments straight from their JSON text, for commands whose arguments can
// be large (nullopt: the call had no argument value).
using TextArgsRoute = RouteResult (*)(backend_session::BackendServices& services, std::string_view name,
                                      std::optional<std::string_view> args_json);

struct TextArgsRouteRow {
  std::string_view command;
  TextArgsRoute route;
};

// The commands that read their arguments from text; a command appears here only once its route
// has such an entry (the command table still lists it with its route).
std::span<const TextArgsRouteRow> text_args_routes();

}  // namespace corv::commands
