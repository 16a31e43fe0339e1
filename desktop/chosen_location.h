#pragma once

// What a file chooser answers is a location (a URI); the shell reads and writes local paths only.

#include <expected>
#include <filesystem>
#include <string>

namespace corv::desktop {

// The local path a "file:" URI names. Any other location (a remote share, a virtual folder without a
// local mount) fails with the system's conversion text, which names the URI.
std::expected<std::filesystem::path, std::string> local_path_of_location(const std::string& uri);

}  // namespace corv::desktop
