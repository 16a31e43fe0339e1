/*
 * Resolves the user's data directory from the environment, trying XDG_DATA_HOME before HOME; it
 * only builds the path and neither creates the directory nor checks that it exists.
 */
#include "core/backend_session/app_data_dir.h"

#include <cstdlib>
#include <string>

namespace corv::backend_session {

std::optional<std::filesystem::path> default_app_data_dir() {
  const std::string identifier(kAppIdentifier);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

}  // namespace corv::backend_session
