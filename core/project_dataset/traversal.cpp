#include "core/project_dataset/traversal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/files/inspection.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_paths.h"
#include "core/project_dataset/scan_support.h"

namespace corv::project_discovery {

namespace support = project_dataset::detail;

namespace fs = std::filesystem;

namespace {

JsonFileError partial_scan(const fs::path& at, int code) {
  return JsonFileError::coded("partial_scan",
                              "Scan files could not complete project traversal at " + support::path_text(at) + ": " +
                                  support::os_error_text(code),
                              at);
}

// Whether `text` can stand in a project-relative key: UTF-8 text without a backslash (which a key
// would read as a separator, naming another file).
bool is_key_text(std::string_view text) {
  return support::is_utf8(text) && text.find('\\') == std::string_view::npos;
}

// A subdirectory the walk leaves out with everything below it: the control directory, a hidden
// folder, and a folder whose name no key can write (nothing below it could be listed).
bool is_skipped_directory(std::string_view name) {
  return !is_key_text(name) || name == project_control::kControlDirName || name.starts_with('.');
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The key of a candidate that qualifies, or none for one that is skipped. A candidate whose path
// below the root no key can write (a name that is not UTF-8 or holds a backslash, a drive-like first
// component) is skipped like any other name that is not a receiver-log file name, so one stray entry
// never stops a scan.
std::optional<std::string> qualifying_key(const fs::path& canonical_root, const fs::path& entry, fs::path& canonical) {
  if (!files::inspection::is_receiver_log_file_name(entry)) return std::nullopt;
  std::error_code ec;
  canonical = fs::canonical(entry, ec);
  if (ec) return std::nullopt;
  auto remainder = support::relative_below(canonical_root, canonical);
  if (!remainder) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  if (!files::inspection::is_receiver_log_file_name(canonical) || remainder->empty()) return std::nullopt;
  const std::string& bytes = remainder->native();
  if (!is_key_text(bytes) || !project_paths::is_safe_relative_path(bytes)) return std::nullopt;
  auto key = project_paths::normalize_relative_path(bytes);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::expected<void, JsonFileError> add_candidate(const fs::path& canonical_root, const fs::path& entry,
                                                 IdentityMap& found) {
  fs::path canonical;
  const auto key = qualifying_key(canonical_root, entry, canonical);
  if (!key) return {};
  auto identity = file_identity(canonical);
  if (!identity) return std::unexpected(identity.error());
  const auto [slot, inserted] = found.try_emplace(*identity, *key);
  if (!inserted && slot->second != *key) {
    return std::unexpected(JsonFileError::coded(
        "duplicate_project_file_target",
        "project file paths " + slot->second + " and " + *key + " resolve to the same file", canonical));
  }
  return {};
}

}  // namespace

std::expected<FileIdentity, JsonFileError> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(partial_scan(path, errno));
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<void, JsonFileError> walk_directory(const fs::path& canonical_root, const fs::path& directory,
                                                  IdentityMap& found) {
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) return std::unexpected(partial_scan(directory, errno));
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(partial_scan(directory, errno));
      return {};
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry = directory / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(partial_scan(directory, errno));
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_directory(name)) continue;
      if (auto walked = walk_directory(canonical_root, entry, found); !walked) return walked;
      continue;
    }
    if (auto added = add_candidate(canonical_root, entry, found); !added) return added;
  }
}

std::expected<std::vector<std::string>, JsonFileError> discover_project_files(const fs::path& project_root) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) {
    return std::unexpected(JsonFileError::coded("invalid_path",
                                                "project root " + support::path_text(project_root) +
                                                    " cannot be canonicalized: " + support::os_error_text(ec.value()),
                                                project_root));
  }
  IdentityMap found;
  if (auto walked = walk_directory(root, root, found); !walked) return std::unexpected(walked.error());
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [identity, path] : found) paths.push_back(std::move(path));
  std::ranges::sort(paths);
  return paths;
}

}  // namespace corv::project_discovery
