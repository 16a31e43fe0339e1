#include "core/commands/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/commands/payload_index.h"
#include "core/commands/routes.h"

namespace corv::commands {

CommandResult dispatch_command(backend_session::BackendServices& services, std::string_view name,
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
  return std::unexpected(CommandError::unknown_command(std::string(name)));
}

void unreachable_route(std::string_view route) {
  const std::string text = "internal error: entered unreachable code: " + std::string(route) +
                           " command route should only receive " + std::string(route) + " commands";
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace corv::commands
