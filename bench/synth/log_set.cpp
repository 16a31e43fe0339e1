// Logs written to files, one set in parallel.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bench/synth/synth.h"

namespace corv::synth {
namespace {

// The error number is a parameter because the failing call may lie further back, as with the value
// write_all() returns.
SynthError io_error(const std::string& what, const std::filesystem::path& path, int error) {
  return {"io_error", what + " " + path.string() + ": " + std::strerror(error)};
}

// Owns a file descriptor open for writing.
class OutputFile {
 public:
  // Takes over the descriptor. Copying is deleted because two owners would close the same
  // descriptor twice.
  explicit OutputFile(int fd) : fd_(fd) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes all of `bytes`; returns errno on failure.
  int write_all(std::string_view bytes) const {
    // write() may accept only part of the data, so the loop drops what was written and goes on
    // with the rest.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
  }

  int close() {
    const int result = ::close(fd_);
    // Cleared even when close() fails, so that the destructor does not close the number again; by
    // then another worker may have been given it for its own file.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Zero threads means one per hardware thread, and at least one where that number is unknown. There
// are never more workers than files, but at least one: 8 threads for 3 files give 3.
unsigned worker_count(const SetOptions& options) {
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, options.files)));
}

// Adds to the totals, so it must run once on a fresh report. Transmitter IDs are merged in a set
// because several receivers can hear the same tag, and summing the counts per file would count it
// repeatedly.
void add_totals(SetReport& set) {
  std::set<std::string> transmitters;
  for (const auto& file : set.files) {
    for (const auto& [type, count] : file.record_counts) set.record_type_totals[type] += count;
    set.total_rows += file.total_rows;
    set.loaded_rows += file.loaded_rows;
    set.bytes += file.bytes;
    transmitters.insert(file.transmitter_ids.begin(), file.transmitter_ids.end());
  }
  set.unique_transmitters = transmitters.size();
}

}  // namespace

std::expected<LogReport, SynthError> write_log_file(const LogParams& params, const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / log_file_name(params);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error("cannot create", path, errno));
  OutputFile file(fd);
  const ByteSink sink = [&](std::string_view bytes) -> std::expected<void, SynthError> {
    if (const int failure = file.write_all(bytes); failure != 0) {
      return std::unexpected(io_error("cannot write", path, failure));
    }
    return {};
  };
  auto report = write_log(params, sink);
  if (report) {
    // Closed by hand because the destructor drops the result of close(). A failure here replaces
    // the report, so the branch below removes the file.
    if (const int failure = file.close(); failure != 0) report = std::unexpected(io_error("cannot close", path, failure));
  }
  if (!report) {
    // An error from the removal is ignored, so the caller gets the one that made the log fail.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return report;
  }
  report->path = path;
  return report;
}

std::expected<SetReport, SynthError> generate_log_set(const SetOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(options.out_dir, error);
  if (error) {
    return std::unexpected(
        SynthError{"io_error", "cannot create " + options.out_dir.string() + ": " + error.message()});
  }
  // Sized before the workers start and never resized while they run. Each worker fills only the
  // slots whose index it drew, so no lock is needed.
  std::vector<std::optional<std::expected<LogReport, SynthError>>> results(options.files);
  std::atomic<std::uint64_t> next{0};
  {
    // The threads join when this vector leaves the block, so each slot is filled before the
    // results are read.
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < worker_count(options); ++i) {
      workers.emplace_back([&] {
        for (std::uint64_t index; (index = next.fetch_add(1)) < options.files;) {
          results[index] = write_log_file({options.seed, index, options.files, options.det_rows}, options.out_dir);
        }
      });
    }
  }
  SetReport set;
  set.seed = options.seed;
  set.det_rows = options.det_rows;
  for (auto& result : results) {
    // Results are checked in index order, so the error returned is that of the lowest failing
    // file, not the earliest in time. Logs already written stay on disk.
    if (!*result) return std::unexpected(result->error());
    set.files.push_back(std::move(**result));
  }
  add_totals(set);
  return set;
}

}  // namespace corv::synth
