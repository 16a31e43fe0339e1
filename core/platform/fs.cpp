/*
 * Wraps the POSIX calls for reading, locking and durably replacing files, and returns their
 * failures as errno codes in std::expected. A replacement runs in a fixed order: the contents go
 * to a temporary file beside the target, which is synced and closed, then renamed over the target,
 * and last the directory is synced so that the new name survives a crash. The temporary name
 * carries the writer's process id, by which a later write recognises and removes what a dead
 * process left behind. UniqueFd closes descriptors on early returns.
 */
#include "core/platform/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace corv::platform {

namespace {

// The umask still narrows this mode at creation; the fchmod in write_temporary_sibling is not
// subject to it.
constexpr int kCreateMode = 0644;

EntryInfo info_from(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::symlink;
  }
  // Device and inode belong together: an inode number is unique just within one file system.
  info.identity = FileIdentity{st.st_dev, st.st_ino};
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

std::expected<void, OsError> sync_moved_directories(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  const auto to_dir = containing_directory(to);
  const auto from_dir = containing_directory(from);
  // The destination goes first: a crash between the two syncs can then leave both names on disk,
  // but not lose both.
  if (auto synced = sync_directory(to_dir); !synced) {
    return synced;
  }
  if (from_dir.lexically_normal() != to_dir.lexically_normal()) {
    return sync_directory(from_dir);
  }
  return {};
}

// link fails with EEXIST when `to` exists, which gives the no-replace guarantee. Between the two
// calls the file has both names, and it keeps both if unlink fails.
std::expected<void, OsError> link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  if (::unlink(from.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace

std::string OsError::text() const {
  if (code == kNotRegularFile) {
    return "not a regular file";
  }
  return std::strerror(code);
}

bool OsError::not_found() const { return code == ENOENT; }

bool OsError::would_block() const { return code == EWOULDBLOCK || code == EAGAIN; }

OsError last_error() { return OsError{errno}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<void, OsError> UniqueFd::close() {
  // Ownership ends before the close, so the destructor does not try again after an error. Linux
  // frees the number even then, and another thread may already have been given it.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Does not wait: a lock held elsewhere comes back as an error for which would_block() is true. The
// lock lasts as long as the descriptor in the returned handle stays open.
std::expected<LockHandle, OsError> lock_file_exclusive(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kCreateMode));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return LockHandle(std::move(fd));
}

std::expected<EntryInfo, OsError> entry_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(last_error());
  }
  return info_from(st);
}

// Describes what a link points to, where entry_info describes the link itself; a dangling link
// gives not_found() here.
std::expected<EntryInfo, OsError> entry_info_following(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(last_error());
  }
  return info_from(st);
}

std::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so the file checked is the file read, even if the path changes meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    const OsError error = last_error();
    // O_NOFOLLOW reports a link in the last component as ELOOP.
    return std::unexpected(error.code == ELOOP ? OsError{kNotRegularFile} : error);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(OsError{kNotRegularFile});
  }
  std::string text;
  // The size is just a hint. The loop reads to the end, so a file that grows or reports size 0
  // still arrives whole.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    // Turned into an error because repeating a write that takes nothing could loop forever.
    if (written == 0) {
      return std::unexpected(OsError{ENOSPC});
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// O_TRUNC empties an existing file at once, so its old contents are gone even if a later step
// fails. replace_through_sibling keeps them until the rename.
std::expected<void, OsError> write_file_durable(const std::filesystem::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kCreateMode));
  if (!fd.valid()) {
    const OsError error = last_error();
    return std::unexpected(error.code == ELOOP ? OsError{kNotRegularFile} : error);
  }
  if (auto written = write_all(fd.get(), data); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(last_error());
  }
  return fd.close();
}

std::expected<void, OsError> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  // Some file systems cannot sync a directory; their entries are durable by other means.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, OsError> rename_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return sync_moved_directories(from, to);
}

std::expected<void, OsError> rename_durable_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const OsError error = last_error();
    // These two codes mean that the file system or the kernel lacks RENAME_NOREPLACE. Others, such
    // as EEXIST for a taken name, go straight to the caller.
    if (error.code != EINVAL && error.code != ENOSYS) {
      return std::unexpected(error);
    }
    if (auto moved = link_then_unlink(from, to); !moved) {
      return moved;
    }
  }
  return sync_moved_directories(from, to);
}

std::filesystem::path containing_directory(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent, which cannot be opened for syncing.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::size_t remove_stale_entries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& stale) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!stale(name)) continue;
    auto info = entry_info(entry.path());
    // entry_info does not follow links, so a matching link is removed itself, even when it points
    // to a directory.
    if (!info || info->kind == EntryKind::directory) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  if (removed > 0) (void)sync_directory(dir);
  return removed;
}

// Returns the process id in a temporary name: ".tmp-a.json-123-456" with file name "a.json" gives
// 123. Names of another shape give nullopt, which keeps the sweep away from them.
std::optional<long> temporary_sibling_writer(std::string_view name, std::string_view file_name) {
  const std::string prefix = ".tmp-" + std::string(file_name) + "-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // Both numbers must be present. At most ten digits are let through for the first, so stol cannot
  // overflow a 64-bit long.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 10) return std::nullopt;
  const auto digits = [](std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  return std::stol(std::string(name.substr(0, dash)));
}

// Signal 0 delivers nothing and just tests for existence. EPERM means that the process exists
// under another user, so ESRCH alone counts as gone. Zero and negative ids would address process
// groups.
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::expected<std::filesystem::path, SiblingWriteError> write_temporary_sibling(const std::filesystem::path& target,
                                                                                std::string_view contents,
                                                                                std::optional<mode_t> mode) {
  const std::string name = target.filename().string();
  const std::filesystem::path dir = containing_directory(target);
  // Names with this process's own id are spared, as another thread may still be writing them.
  remove_stale_entries(dir, [&](std::string_view entry) {
    const auto writer = temporary_sibling_writer(entry, name);
    return writer && *writer != ::getpid() && process_gone(*writer);
  });
  std::random_device random;
  const std::filesystem::path temporary =
      dir / (".tmp-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode));
  if (!fd.valid()) return std::unexpected(SiblingWriteError{SiblingWriteError::Stage::create, last_error()});
  // Starts as success. A step runs just while this holds, except the close, whose error counts if
  // nothing failed before it; so the first error is the one reported.
  std::expected<void, OsError> written;
  if (mode && ::fchmod(fd.get(), *mode) != 0) written = std::unexpected(last_error());
  if (written) written = write_all(fd.get(), contents);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_error());
  if (auto closed = fd.close(); written && !closed) written = std::unexpected(closed.error());
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(SiblingWriteError{SiblingWriteError::Stage::write, written.error()});
  }
  return temporary;
}

std::expected<void, OsError> replace_through_sibling(const std::filesystem::path& target, std::string_view contents,
                                                     std::optional<mode_t> mode) {
  auto temporary = write_temporary_sibling(target, contents, mode);
  if (!temporary) return std::unexpected(temporary.error().error);
  // The error may also come from the directory sync after a completed rename. The target then
  // already has the new contents, and the unlink finds nothing to remove.
  if (auto moved = rename_durable(*temporary, target); !moved) {
    ::unlink(temporary->c_str());
    return moved;
  }
  return {};
}

}  // namespace corv::platform
