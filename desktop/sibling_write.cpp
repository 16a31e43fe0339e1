#include "desktop/sibling_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

namespace corv::desktop {

std::expected<std::filesystem::path, SiblingWriteError> write_temporary_sibling(const std::filesystem::path& target,
                                                                                std::string_view contents,
                                                                                std::optional<mode_t> mode) {
  const std::string name = target.filename().string();
  platform::remove_stale_entries(platform::containing_directory(target), [&](std::string_view entry) {
    const auto writer = platform::temporary_sibling_writer(entry, name);
    return writer && *writer != ::getpid() && platform::process_gone(*writer);
  });
  std::random_device random;
  const std::filesystem::path temporary =
      platform::containing_directory(target) /
      (".tmp-" + target.filename().string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(SiblingWriteError{SiblingWriteError::Stage::create, platform::last_error()});
  std::expected<void, platform::OsError> written;
  if (mode && ::fchmod(fd.get(), *mode) != 0) written = std::unexpected(platform::last_error());
  if (written) written = platform::write_all(fd.get(), contents);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(platform::last_error());
  if (auto closed = fd.close(); written && !closed) written = std::unexpected(closed.error());
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(SiblingWriteError{SiblingWriteError::Stage::write, written.error()});
  }
  return temporary;
}

}  // namespace corv::desktop
