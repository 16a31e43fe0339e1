#pragma once

// Internal: the log directory on disk — appending with rotation, archive compression, listing and
// pruning. Every function here is called with the log's mutex held and reports failure by value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/operation_log/operation_log.h"

namespace corv::operation_log::detail {

inline constexpr std::string_view kCurrentFileName = "current.jsonl";

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false when close reports an error (a write may not have reached the file).
  bool close();

 private:
  int fd_;
};

// Writes all of `data`, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view data);

struct ArchiveEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;  // last-write time as the listing reports it (not following links)
  std::int64_t mtime_nsec = 0;
};

// The archive files of `dir`, oldest last-write first (stable for equal times): entries whose name is
// valid UTF-8, starts with "operations-" and ends with ".jsonl" or ".jsonl.zst". Fails when the
// directory or one of those entries cannot be read.
std::expected<std::vector<ArchiveEntry>, std::error_code> list_archives(const std::filesystem::path& dir);

bool is_archive_name(std::string_view name);

// Deletes archives older than the age limit (relative to `now`; a last-write time in the future has
// no age), then the oldest archives until their total size is within the limit. Failed deletions
// are skipped. Fails only when listing fails.
std::expected<void, std::error_code> prune_archives(const OperationLogConfig& config,
                                                    std::chrono::system_clock::time_point now);

// "operations-MICROS-pidPID-NNNN" (sequence zero-padded to at least four digits), without extension.
std::string rotated_stem(std::uint64_t rotation_micros, std::uint32_t pid, std::uint64_t sequence);

// Streams `source` into one zstd frame (level 3) at `temporary`, then renames it to `archive`.
// On failure the temporary file is removed (ignoring errors) and false is returned.
bool compress_to_archive(const std::filesystem::path& source, const std::filesystem::path& temporary,
                         const std::filesystem::path& archive);

// Opens `path` for appending (creating it), writes all of `line` and closes it. A failed write takes
// back what it wrote, so the file holds the record whole or not at all; a file that ends inside a
// line gets a line feed before the record.
bool append_to_file(const std::filesystem::path& path, std::string_view line);

// Microseconds since the Unix epoch, truncated; 0 for times before the epoch.
std::uint64_t unix_micros(std::chrono::system_clock::time_point time);

}  // namespace corv::operation_log::detail
