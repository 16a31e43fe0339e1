#pragma once

// Helpers shared by the test suites: scratch folders, the real receiver-log exports, folder
// snapshots that prove nothing was written, running a built program with its output captured, and a
// comma-decimal process locale.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corv::testing {

// A fresh folder below the system temporary directory, removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` below the folder, creating parent folders; answers the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The repository root: $CORV_SOURCE_DIR (set by ctest), else where the tests were built from.
std::filesystem::path source_dir();

// The real receiver-log exports, read in place from the shared folder beside the repository.
std::filesystem::path real_fixtures_dir();

std::string read_file(const std::filesystem::path& path);

// Every entry below `root` with its size, modification time and content.
using Snapshot = std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, std::string>>;
Snapshot snapshot(const std::filesystem::path& root);

struct ProcessRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args`, feeding `input` on standard input, and waits for it.
ProcessRun run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::string_view input = {});

// A program left running: its standard input is written through `to_child`, its standard output read
// through `from_child` (standard error goes nowhere). The caller closes both and reaps `pid`.
struct PipedChild {
  int pid = -1;
  int to_child = -1;
  std::FILE* from_child = nullptr;
};
PipedChild start_piped(const std::filesystem::path& program, const std::vector<std::string>& args);

// The process locale switched to one whose decimal separator is a comma (de_DE.UTF-8), as the
// window's GTK start switches it from the environment; the earlier locale comes back at
// destruction. Where the system has no such locale, one is compiled into a scratch folder with
// localedef (no network needed); `active()` tells whether either worked.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  ~CommaDecimalLocale();

  bool active() const { return active_; }

 private:
  ScratchDir compiled_;
  std::string previous_;
  std::optional<std::string> previous_locpath_;
  bool active_ = false;
};

// The id of a process that has ended, forked and reaped here (the system does not reuse it this soon):
// the writer of a leftover file whose owner is gone.
int ended_process_id();

// The names of the entries in `dir`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// Processes forked from the test, one per index, each running `work(index)` and leaving with its
// answer as exit status (kept to 0..255); for two programs that share files. Forked from a test
// that runs no thread of its own. The destructor reaps those not yet waited for.
class ForkedWorkers {
 public:
  ForkedWorkers(int count, const std::function<int(int)>& work);
  ForkedWorkers(const ForkedWorkers&) = delete;
  ForkedWorkers& operator=(const ForkedWorkers&) = delete;
  ~ForkedWorkers();
  // Whether one of them has not finished yet (they stay unreaped).
  bool running() const;
  // Waits for all; each one's exit status, or -1 when it did not exit by itself.
  std::vector<int> exit_codes();

 private:
  std::vector<int> pids_;
};

}  // namespace corv::testing
