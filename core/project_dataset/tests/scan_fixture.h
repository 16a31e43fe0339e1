#pragma once

// Test fixtures of the Dataset scan: a project folder with a fresh control directory, generated and
// real receiver logs placed in it, scans run with their progress recorded, and work run in a forked
// child (to end a process at a chosen point, or to drop root's privileges so that file modes hold).

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/synth/synth.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/scan_publication.h"
#include "tests/support/test_support.h"

namespace corv::scan_test {

namespace fs = std::filesystem;

inline constexpr std::string_view kRealLog = "VR2AR-69_555438.csv";
inline constexpr std::string_view kRealLongLog = "VR2AR-69_555438-long.csv";
inline constexpr std::string_view kOlderExport = "VR2W_109924_20110718_1-vue-export.csv";

// The bytes of generated log `index` of a set of `count`, with `det_rows` detections.
inline std::string synth_log(std::uint64_t index, std::uint64_t count = 4, std::uint64_t det_rows = 200,
                             std::uint64_t seed = 7, synth::LogReport* report = nullptr) {
  std::string bytes;
  auto written = synth::write_log({seed, index, count, det_rows}, [&](std::string_view piece) {
    bytes.append(piece);
    return std::expected<void, synth::SynthError>{};
  });
  if (!written) std::abort();
  if (report != nullptr) *report = *written;
  return bytes;
}

// A project folder "project" with an initialised control directory, inside a scratch folder.
class ScanProject {
 public:
  ScanProject() {
    fs::create_directories(root());
    auto created = project_control::init_data_dir(control(), {});
    if (!created) ADD_FAILURE() << created.error().to_string();
  }

  fs::path scratch() const { return scratch_.path(); }
  fs::path root() const { return scratch_.path() / "project"; }
  fs::path control() const { return root() / project_control::kControlDirName; }

  fs::path write(const fs::path& relative, std::string_view bytes) const {
    return scratch_.write(fs::path("project") / relative, bytes);
  }
  fs::path copy_real(std::string_view name, const fs::path& relative) const {
    return write(relative, testing::read_file(testing::real_fixtures_dir() / name));
  }

  std::expected<scan_publication::ScanCommitOutcome, project_json::JsonFileError> scan(
      std::vector<project_dataset::FilesRescanProgress>* progress = nullptr) const {
    return scan_publication::commit_scan(control(), root(), [progress](const auto& message) {
      if (progress != nullptr) progress->push_back(message);
    });
  }
  scan_publication::ScanCommitOutcome scan_ok() const {
    auto outcome = scan();
    if (!outcome) ADD_FAILURE() << outcome.error().to_string();
    return outcome.value_or(scan_publication::ScanCommitOutcome{});
  }

  project_state::ProjectControlState load() const {
    auto state = project_state::load_control_state(control(), false);
    if (!state) ADD_FAILURE() << state.error().to_string();
    return state.value_or(project_state::ProjectControlState{});
  }
  std::string state_text() const { return testing::read_file(control() / "project-state.json"); }
  std::string cache_text() const { return testing::read_file(control() / "scan-cache.json"); }

 private:
  testing::ScratchDir scratch_;
};

// Runs `work` in a forked child and answers what it wrote to its output descriptor, with its exit
// status (-1 when it did not exit normally, e.g. killed). With `unprivileged` the child first drops
// root's rights (to nobody), so that file modes apply to it.
struct ChildRun {
  int status = -1;
  std::string out;
};

inline ChildRun run_in_child(const std::function<void(int out_fd)>& work, bool unprivileged = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    work(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens every folder below (and including) `dir` to everyone, so that an unprivileged child can work
// in a scratch folder made by root.
inline void open_to_everyone(const fs::path& dir) {
  fs::permissions(dir, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
    else if (entry.is_regular_file() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
}

}  // namespace corv::scan_test
