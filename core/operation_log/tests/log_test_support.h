#pragma once

// Shared fixtures of the operation-log tests: a scratch directory, settable clocks, file helpers.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_log/operation_log.h"

namespace corv::operation_log::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corv-oplog-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Wall and monotonic clocks that move only when told to, and a fixed process id.
class FakeClocks {
 public:
  static constexpr std::uint32_t kPid = 4242;
  static constexpr std::int64_t kStartMicros = 1'700'000'000'123'456;

  FakeClocks() : state_(std::make_shared<State>()) {}

  OperationLogClocks clocks() const {
    auto state = state_;
    return {
        [state] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(state->wall_ns.load())); },
        [state] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(state->mono_ns.load())); },
        [] { return kPid; },
    };
  }

  // Moves both clocks forward by `step`.
  void advance(std::chrono::nanoseconds step) {
    state_->wall_ns += step.count();
    state_->mono_ns += step.count();
  }
  void advance_monotonic(std::chrono::nanoseconds step) { state_->mono_ns += step.count(); }
  std::int64_t wall_micros() const { return state_->wall_ns.load() / 1000; }
  std::int64_t wall_ns() const { return state_->wall_ns.load(); }

 private:
  struct State {
    std::atomic<std::int64_t> wall_ns{kStartMicros * 1000};
    std::atomic<std::int64_t> mono_ns{5'000'000'000};
  };
  std::shared_ptr<State> state_;
};

// A config with the given limits and the back end's 100 ms threshold.
inline OperationLogConfig test_config(const fs::path& dir, std::uint64_t max_current = 1 << 20,
                                      std::uint64_t max_archive = 1ull << 40,
                                      std::chrono::nanoseconds max_age = std::chrono::hours(24 * 365)) {
  OperationLogConfig config;
  config.dir = dir;
  config.max_archive_age = max_age;
  config.max_current_bytes = max_current;
  config.max_archive_bytes = max_archive;
  config.min_logged_duration_ms = 100.0;
  return config;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail shows up as its own entry
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// File names in `dir`, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the last-write time of `path` (without following a link) to `ns` nanoseconds since the epoch.
inline void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs the `zstd` command to decompress `files` (concatenated, in order) and returns the bytes.
inline std::string zstd_decompress(const std::vector<fs::path>& files, const fs::path& scratch) {
  const fs::path out = scratch / "decompressed.out";
  std::string command = "zstd -d -c -q";
  for (const auto& file : files) command += " '" + file.string() + "'";
  command += " > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::string content = read_file(out);
  fs::remove(out);
  return content;
}

}  // namespace corv::operation_log::testing
