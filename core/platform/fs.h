#pragma once

// POSIX file primitives that the project store builds its durability and locking on.
//
// Durability: a replace or move is a rename(2) followed by an fsync of each directory whose entries
// changed; the data of a file written through `write_file_durable` is fsynced before its close.
// Locking: a lock is an exclusive, non-blocking flock(2) on a file opened with O_CLOEXEC; it is held
// for the lifetime of the returned handle and released when the handle closes or the process ends.
// Two opens of one lock file conflict even within one process.
// Links: functions whose name or contract says so use lstat(2) / O_NOFOLLOW and never follow a
// symbolic link in the last path component.
//
// Every failure is an `OsError`: the errno value and its text. Nothing here retries except the
// interrupted (EINTR) and partial writes of `write_all`.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corv::platform {

struct OsError {
  int code = 0;  // errno
  // The system's text for `code` ("No such file or directory"); for `kNotRegularFile` a fixed text.
  std::string text() const;
  bool not_found() const;     // ENOENT
  bool would_block() const;   // EWOULDBLOCK / EAGAIN: the lock is held elsewhere
};

// Pseudo errno for "the entry exists but is not a regular file" (a directory, a FIFO, a device, or a
// symbolic link that was not followed). Its text is "not a regular file".
inline constexpr int kNotRegularFile = -1;

OsError last_error();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; reports a failing close (the data may not have reached the file).
  std::expected<void, OsError> close();

 private:
  int fd_ = -1;
};

// A held exclusive lock. Move-only; destroying (or `release`-ing) it releases the lock. The lock file
// itself stays on disk.
class LockHandle {
 public:
  LockHandle() = default;
  explicit LockHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  void release() { fd_ = UniqueFd(); }

 private:
  UniqueFd fd_;
};

// Opens (creating when missing, never truncating, mode 0644) `path` read-write with O_CLOEXEC and
// O_NOFOLLOW and takes flock(LOCK_EX | LOCK_NB) on it. Another holder gives an error whose
// `would_block()` is true. The parent directory must exist.
std::expected<LockHandle, OsError> lock_file_exclusive(const std::filesystem::path& path);

// (st_dev, st_ino): equal for two paths exactly when they name the same file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class EntryKind { regular, directory, symlink, other };

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  FileIdentity identity;
  std::uint64_t size = 0;
};

// lstat(2): the entry itself, a symbolic link reported as a link. ENOENT gives an error whose
// `not_found()` is true.
std::expected<EntryInfo, OsError> entry_info(const std::filesystem::path& path);
// stat(2): follows links.
std::expected<EntryInfo, OsError> entry_info_following(const std::filesystem::path& path);

// Reads a whole regular file without following a link in the last component. A FIFO, device,
// directory or symbolic link fails with `kNotRegularFile` (opened non-blocking, so a FIFO cannot
// stall the caller).
std::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path);

// Writes all of `data`, repeating partial writes and retrying interrupted ones; a write that accepts
// zero bytes fails (ENOSPC).
std::expected<void, OsError> write_all(int fd, std::string_view data);

// Creates or truncates `path` (mode 0644, O_CLOEXEC, O_NOFOLLOW: an existing link there is refused),
// writes all of `data`, fsyncs and closes it. A failure leaves the file partial or complete.
std::expected<void, OsError> write_file_durable(const std::filesystem::path& path, std::string_view data);

// fsync(2) of a directory, so that the entries created, renamed or removed in it are durable.
std::expected<void, OsError> sync_directory(const std::filesystem::path& dir);

// rename(2) of `from` over `to` (an existing `to` is replaced), then a sync of the destination's
// directory and, when it differs, the source's. A failed rename changes nothing.
std::expected<void, OsError> rename_durable(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the entries of `dir` that are not directories (a link is removed, never followed) and
// whose name `stale` accepts: the leftovers of writes that died before their rename. Best effort: an
// unreadable directory or an entry that cannot be removed is left; the count removed is answered.
std::size_t remove_stale_entries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& stale);

// Whether `name` is ".tmp-" + `file_name` + "-" followed by a process id, "-" and digits, the form of
// a temporary sibling written by process PID; that id, if so.
std::optional<long> temporary_sibling_writer(std::string_view name, std::string_view file_name);

// Whether no process with id `pid` exists (so a temporary sibling it wrote is abandoned). A process
// that exists but belongs to another user counts as alive.
bool process_gone(long pid);

struct SiblingWriteError {
  enum class Stage { create, write } stage;
  OsError error;
};

// The first half of an atomic replace that several processes may run on one target at once: first
// removes the ".tmp-NAME-PID-N" siblings of `target` left by processes that no longer exist (a
// sibling of a live process, this one included, may still be in use and stays); then creates
// ".tmp-NAME-PID-RANDOM" beside `target` (exclusively, never through a link), gives it `mode` when
// one is given, writes `contents`, fsyncs and closes it, and answers its path, ready to be renamed
// over (or, without replacing, onto) the target. On failure nothing is left behind.
std::expected<std::filesystem::path, SiblingWriteError> write_temporary_sibling(
    const std::filesystem::path& target, std::string_view contents, std::optional<mode_t> mode = std::nullopt);

// A whole replace of `target` with `contents` that two processes may run at once (the later rename
// wins): `write_temporary_sibling`, then `rename_durable` over `target`. A failed rename removes the
// sibling and answers the rename's error; the old file is then unchanged.
std::expected<void, OsError> replace_through_sibling(const std::filesystem::path& target, std::string_view contents,
                                                     std::optional<mode_t> mode = std::nullopt);

// renameat2(RENAME_NOREPLACE): moves `from` to `to` only when `to` does not exist (EEXIST
// otherwise), atomically. On a file system without RENAME_NOREPLACE a regular file is moved with
// link(2) + unlink(2), which is equally exclusive. Then syncs the directories as `rename_durable`.
std::expected<void, OsError> rename_durable_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// The directory that holds `path`'s entry: its parent, or "." for a bare name.
std::filesystem::path containing_directory(const std::filesystem::path& path);

}  // namespace corv::platform
