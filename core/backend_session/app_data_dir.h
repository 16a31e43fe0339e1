#pragma once

// Where the application keeps its data when no directory is given: $XDG_DATA_HOME/com.corvantiline
// when XDG_DATA_HOME is set to an absolute path, else ~/.local/share/com.corvantiline from HOME.
// The desktop application and the headless driver resolve it the same way.

#include <filesystem>
#include <optional>
#include <string_view>

namespace corv::backend_session {

inline constexpr std::string_view kAppIdentifier = "com.corvantiline";

// None when neither variable gives a usable directory (an empty or relative XDG_DATA_HOME is ignored,
// as the XDG rules say; an empty HOME gives none).
std::optional<std::filesystem::path> default_app_data_dir();

}  // namespace corv::backend_session
