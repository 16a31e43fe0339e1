/*
 * Runs a workload in a forked child and carries its counts, elapsed time and peak memory back to
 * the parent; a separate function times external commands. The child takes the time itself and
 * sends one ChildMessage through a pipe. The parent reads that message first and then reaps the
 * child with wait4, which supplies the memory figure. A failing pipe, fork or child is reported in
 * the error text of the returned counts.
 */
#include "bench/parse/measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace corv::bench {
namespace {

// The fixed-size message a child sends back through its pipe.
struct ChildMessage {
  // The struct crosses the pipe as raw bytes, so its members must be plain data; a std::string
  // would arrive as a pointer into the child's memory.
  std::uint64_t rows;
  std::uint64_t transmitters;
  std::uint64_t batches;
  std::uint64_t failures;
  double seconds;
  char error[512];
};

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// End of file before `size` bytes is a failure, which is how the parent notices a child that died
// without sending its message.
bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void child_main(int fd, const std::function<RunCounts()>& workload) {
  const auto start = std::chrono::steady_clock::now();
  const RunCounts counts = workload();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ChildMessage message{};
  message.rows = counts.rows;
  message.transmitters = counts.transmitters;
  message.batches = counts.batches;
  message.failures = counts.failures;
  message.seconds = elapsed.count();
  // The message was zeroed and the last byte is never written, so a text longer than 511 bytes is
  // cut but still terminated.
  std::strncpy(message.error, counts.error.c_str(), sizeof message.error - 1);
  // _exit skips the exit handlers and stdio buffers inherited from the parent, whose pending
  // output would otherwise appear twice.
  _exit(write_all(fd, &message, sizeof message) ? 0 : 3);
}

}  // namespace

RunFigures run_in_child(const std::function<RunCounts()>& workload) {
  RunFigures figures;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    figures.counts.error = std::string("pipe: ") + std::strerror(errno);
    return figures;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main(fds[1], workload);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    figures.counts.error = std::string("fork: ") + std::strerror(errno);
    return figures;
  }
  ChildMessage message{};
  // The parent's write end is closed by now; were it still open, a dead child would leave this
  // read waiting forever.
  const bool received = read_all(fds[0], &message, sizeof message);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Linux gives ru_maxrss in KiB, so no conversion is needed.
  figures.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    figures.counts.error = "the measuring child process failed";
    return figures;
  }
  figures.counts = {message.rows, message.transmitters, message.batches, message.failures, message.error};
  figures.seconds = message.seconds;
  return figures;
}

double time_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
}

}  // namespace corv::bench
