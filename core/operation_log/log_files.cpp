#include "core/operation_log/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "core/operation_log/record.h"

namespace corv::operation_log::detail {
namespace {

__extension__ using Int128 = __int128;

constexpr std::string_view kArchivePrefix = "operations-";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

Int128 nanos_since_epoch(std::int64_t sec, std::int64_t nsec) {
  return static_cast<Int128>(sec) * 1'000'000'000 + nsec;
}

// Age pass: every archive whose age is greater than the limit goes; future times have no age.
void delete_aged(const std::vector<ArchiveEntry>& archives, std::chrono::nanoseconds max_age,
                 std::chrono::system_clock::time_point now) {
  const Int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (const ArchiveEntry& archive : archives) {
    const Int128 written = nanos_since_epoch(archive.mtime_sec, archive.mtime_nsec);
    if (written > now_ns) continue;
    if (now_ns - written > static_cast<Int128>(max_age.count())) ::unlink(archive.path.c_str());
  }
}

// Size pass: the oldest go until the total is within the limit; a failed deletion keeps its size.
void delete_oversize(const std::vector<ArchiveEntry>& archives, std::uint64_t max_bytes) {
  std::uint64_t total = 0;
  for (const ArchiveEntry& archive : archives) {
    total = archive.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + archive.size;
  }
  for (const ArchiveEntry& archive : archives) {
    if (total <= max_bytes) return;
    if (::unlink(archive.path.c_str()) == 0) total = total > archive.size ? total - archive.size : 0;
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool is_archive_name(std::string_view name) {
  return name.starts_with(kArchivePrefix) && (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst")) &&
         json::is_utf8(name);
}

std::expected<std::vector<ArchiveEntry>, std::error_code> list_archives(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return std::unexpected(last_error());
  const int dir_fd = ::dirfd(stream.get());
  std::vector<ArchiveEntry> archives;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    if (!is_archive_name(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    archives.push_back({dir / entry->d_name, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec});
  }
  std::stable_sort(archives.begin(), archives.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
    return nanos_since_epoch(a.mtime_sec, a.mtime_nsec) < nanos_since_epoch(b.mtime_sec, b.mtime_nsec);
  });
  return archives;
}

std::expected<void, std::error_code> prune_archives(const OperationLogConfig& config,
                                                    std::chrono::system_clock::time_point now) {
  auto listed = list_archives(config.dir);
  if (!listed) return std::unexpected(listed.error());
  delete_aged(*listed, config.max_archive_age, now);
  listed = list_archives(config.dir);
  if (!listed) return std::unexpected(listed.error());
  delete_oversize(*listed, config.max_archive_bytes);
  return {};
}

std::string rotated_stem(std::uint64_t rotation_micros, std::uint32_t pid, std::uint64_t sequence) {
  char number[24];
  std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(sequence));
  return std::string(kArchivePrefix) + std::to_string(rotation_micros) + "-pid" + std::to_string(pid) + "-" +
         number;
}

namespace {

// The last byte of the file open at `fd`, none when it is empty or cannot be read.
std::optional<char> last_byte(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return std::nullopt;
  char byte = 0;
  if (::pread(fd, &byte, 1, info.st_size - 1) != 1) return std::nullopt;
  return byte;
}

}  // namespace

bool append_to_file(const std::filesystem::path& path, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  // A fragment that ends no line (a writer killed part way) is closed first, so the record that
  // follows it is a line of its own.
  std::string healed;
  if (const auto last = last_byte(fd.get()); last && *last != '\n') {
    healed = "\n" + std::string(line);
    line = healed;
  }
  // Every write lands at the end of the file; where the first one began is where a failure takes
  // the record back to, so a short write (a full disk, a file-size limit) leaves no fragment.
  off_t start = -1;
  off_t end = -1;
  std::string_view rest = line;
  bool failed = false;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed = true;
      break;
    }
    end = ::lseek(fd.get(), 0, SEEK_CUR);
    if (start < 0 && end >= 0) start = end - written;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (failed) {
    // Only while nothing was appended behind the fragment (another process shares the directory).
    struct stat info {};
    if (start >= 0 && ::fstat(fd.get(), &info) == 0 && info.st_size == end) (void)::ftruncate(fd.get(), start);
    return false;
  }
  return fd.close();
}

std::uint64_t unix_micros(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

}  // namespace corv::operation_log::detail
