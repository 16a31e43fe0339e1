/*
 * Routes a command name, with its arguments as a value or as JSON text, to the route function that
 * answers it. Text goes first to the table of routes that decode it themselves; for any other name
 * it is parsed and then takes the same path as a value, through the command table and the switch
 * on its route.
 */
#include "core/commands/dispatch.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/commands/payload_index.h"
#include "core/commands/routes.h"
#include "core/json/parse.h"

namespace corv::commands {

RouteResult dispatch_command(backend_session::BackendServices& services, std::string_view name,
                             std::optional<json::Value> args) {
  const auto row = find_command(name);
  if (!row) return std::unexpected(CommandError::unknown_command(std::string(name)));
  switch (row->route) {
    case Route::files: return files_route(services, name, std::move(args));
    case Route::settings: return settings_route(services, name, std::move(args));
    case Route::project: return project_route(services, name, std::move(args));
    case Route::metadata: return metadata_route(services, name, std::move(args));
    case Route::logs_inspect: return logs_inspect_route(services, name, std::move(args));
    case Route::records: return records_route(services, name, std::move(args));
  }
  // Reached only when the row's route matches no case above; the caller then gets the same failure
  // as for a name outside the table.
  return std::unexpected(CommandError::unknown_command(std::string(name)));
}

std::span<const TextArgsRouteRow> text_args_routes() {
  // A route adds a row here when it reads a command's arguments from text.
  static constexpr std::array<TextArgsRouteRow, 1> kRows{{{"metadata_set", &metadata_set_text_route}}};
  return kRows;
}

RouteResult dispatch_command_text(backend_session::BackendServices& services, std::string_view name,
                                  std::optional<std::string_view> args_json) {
  // This table is searched before the command table and before any parsing, so a match hands over
  // the text untouched, a missing one included.
  for (const auto& row : text_args_routes()) {
    if (row.command == name) return row.route(services, name, args_json);
  }
  if (!args_json) return dispatch_command(services, name, std::nullopt);
  auto parsed = json::parse(*args_json);
  if (!parsed) {
    // The name is tested before the parse failure is reported, so an unknown command with broken
    // JSON fails as UnknownCommand, as it does with readable arguments.
    if (!find_command(name)) return std::unexpected(CommandError::unknown_command(std::string(name)));
    return std::unexpected(CommandError::invalid_args(std::string(name) + ": " + parsed.error().display()));
  }
  return dispatch_command(services, name, std::move(*parsed));
}

// Does not return: the message goes to stderr and the process aborts.
void unreachable_route(std::string_view route) {
  const std::string text = "internal error: entered unreachable code: " + std::string(route) +
                           " command route should only receive " + std::string(route) + " commands";
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace corv::commands
