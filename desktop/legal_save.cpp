#include "desktop/legal_save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/platform/fs.h"

namespace corv::desktop {
namespace {

bool filename_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::unexpected<std::string> save_failure(const platform::OsError& error) {
  return std::unexpected("Could not save legal document: " + error.text());
}

// As many links as the system itself follows in one path before giving up with ELOOP.
constexpr int kMaxLinkHops = 40;

struct SaveTarget {
  std::filesystem::path path;
  std::optional<mode_t> mode;  // the permission bits of the file being replaced, if there is one
};

// The file a save writes: `path` itself, or the file its chain of symbolic links ends at (which may
// not exist yet), so that saving onto a link replaces what it points to and the link stays.
std::expected<SaveTarget, platform::OsError> save_target(std::filesystem::path path) {
  for (int hops = 0;; ++hops) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
      if (errno == ENOENT) return SaveTarget{path, std::nullopt};
      return std::unexpected(platform::last_error());
    }
    if (!S_ISLNK(entry.st_mode)) return SaveTarget{path, entry.st_mode & 07777};
    if (hops == kMaxLinkHops) return std::unexpected(platform::OsError{ELOOP});
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(platform::OsError{error.value()});
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
}

}  // namespace

std::expected<void, std::string> validate_legal_document_save(std::string_view name, std::string_view contents) {
  bool valid = name.size() >= 3 && name.size() <= 180 && name.ends_with(".md");
  for (unsigned char c : name) valid = valid && filename_character(c);
  if (!valid) return std::unexpected(std::string("The legal-document filename is invalid."));
  if (contents.empty() || contents.size() > kLegalContentsLimit) {
    return std::unexpected(std::string("The legal-document contents are invalid."));
  }
  return {};
}

std::expected<void, std::string> write_legal_document(const std::filesystem::path& path, std::string_view contents) {
  auto target = save_target(path);
  if (!target) return save_failure(target.error());
  if (auto replaced = platform::replace_through_sibling(target->path, contents, target->mode); !replaced) {
    return save_failure(replaced.error());
  }
  return {};
}

}  // namespace corv::desktop
