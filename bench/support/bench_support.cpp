/*
 * Runs a workload in a forked child and collects its JSON answer over a pipe, together with the
 * peak memory the kernel accounts to that child. Failures become an `error` entry in the figures.
 * Two file helpers list logs in a stable order and clear away a database between runs.
 */
#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace corv::bench {

namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ChildRun run_in_child(const std::function<Json()>& workload) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{{"error", std::string("pipe: ") + std::strerror(errno)}}, 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = workload().dump();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    // `_exit` skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could otherwise print the same text twice.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[65536];
  // Drain the pipe before waiting: a child whose answer exceeds the pipe's capacity blocks in
  // `write` and could not exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  // Linux reports `ru_maxrss` in KiB, so 204800 becomes 200 MiB.
  run.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    run.figures = {{"error", "the child process failed (status " + std::to_string(status) + ")"}};
  } else {
    run.figures = Json::parse(text);
  }
  return run;
}

std::vector<fs::path> receiver_logs(const fs::path& dir) {
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".csv") logs.push_back(entry.path());
  }
  std::ranges::sort(logs);
  return logs;
}

void remove_database(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path.string() + ".wal"), ignored);
  fs::remove_all(fs::path(path.string() + ".tmp"), ignored);
}

}  // namespace corv::bench
