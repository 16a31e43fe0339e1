/*
 * Gives tests temporary folders, file snapshots, child processes and a comma-decimal locale. The
 * classes undo their effect in their destructors: folders are deleted, forked workers reaped and
 * the locale restored. Programs are started through child_process, and run_process moves the three
 * streams at the same time before it reaps the child. The locale class builds on both, running
 * localedef into its own scratch folder when the system lacks the locale.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"

namespace corv::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "corv-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const fs::path& relative, std::string_view bytes) const {
  const fs::path full = path_ / relative;
  fs::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << bytes;
  return full;
}

fs::path source_dir() {
  const char* dir = std::getenv("CORV_SOURCE_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : CORV_SOURCE_ROOT);
}

fs::path real_fixtures_dir() { return source_dir() / ".." / "shared" / "fixtures" / "real"; }

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty text, not an error.
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

Snapshot snapshot(const fs::path& root) {
  Snapshot entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat records a symbolic link's own size and time, while is_regular_file below follows the
    // link, so the content is the target's.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string content;
    if (entry.is_regular_file()) content = read_file(entry.path());
    entries[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, content};
  }
  return entries;
}

namespace {

std::string drain(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

PipedChild start_piped(const fs::path& program, const std::vector<std::string>& args) {
  const auto child = child_process::spawn_piped(program, args, {}, child_process::ErrorOutput::discard);
  if (child.pid < 0) return {};
  // The stream now owns the descriptor: fclose on it closes the pipe.
  return PipedChild{child.pid, child.to, ::fdopen(child.from, "r")};
}

ProcessRun run_process(const fs::path& program, const std::vector<std::string>& args, std::string_view input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = child_process::spawn(program, args, {}, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written on its own thread, because a child blocked on a full output pipe would stop
  // reading while we were still writing. Closing the descriptor gives the child its end of file.
  std::thread writer([fd = in[1], input] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ProcessRun run;
  // Standard error is drained in parallel for the same reason. Both joins come before run is
  // returned, since this thread writes into it.
  std::thread err_reader([&run, fd = err[0]] { run.err = drain(fd); });
  run.out = drain(out[0]);
  err_reader.join();
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

namespace {

constexpr const char* kCommaLocale = "de_DE.UTF-8";

bool comma_is_the_decimal_point() {
  const std::lconv* conventions = std::localeconv();
  return conventions != nullptr && std::string_view(conventions->decimal_point) == ",";
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the returned text.
  previous_ = current != nullptr ? current : "C";
  if (const char* locpath = std::getenv("LOCPATH")) previous_locpath_ = locpath;
  if (std::setlocale(LC_ALL, kCommaLocale) == nullptr) {
    const auto compiled = run_process("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", (compiled_.path() / kCommaLocale).string()});
    if (compiled.exit_code != 0) return;
    ::setenv("LOCPATH", compiled_.path().c_str(), 1);
    if (std::setlocale(LC_ALL, kCommaLocale) == nullptr) return;
  }
  // The locale's name is not proof enough, so the decimal point itself is checked.
  active_ = comma_is_the_decimal_point();
}

// The body runs before compiled_ is destroyed, so the locale and LOCPATH are restored while the
// folder still exists.
CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_ALL, previous_.c_str());
  if (previous_locpath_) {
    ::setenv("LOCPATH", previous_locpath_->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

int ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

ForkedWorkers::ForkedWorkers(int count, const std::function<int(int)>& work) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream buffers inherited from the test process. An answer
    // of 300 leaves as 255.
    if (pid == 0) ::_exit(std::clamp(work(i), 0, 255));
    if (pid > 0) pids_.push_back(pid);
  }
}

ForkedWorkers::~ForkedWorkers() { (void)exit_codes(); }

bool ForkedWorkers::running() const {
  for (const pid_t pid : pids_) {
    siginfo_t info{};
    // WNOWAIT leaves a finished child waitable, so exit_codes can still collect its status. With
    // WNOHANG, si_pid stays 0 while the child runs.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      return true;
    }
  }
  return false;
}

std::vector<int> ForkedWorkers::exit_codes() {
  std::vector<int> codes;
  // Emptying pids_ first means a second call, or the destructor, does not wait for the same pids
  // again; it gets an empty list.
  for (const pid_t pid : std::exchange(pids_, {})) {
    int status = 0;
    const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    codes.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace corv::testing
