/*
 * Starts a program with fork and execve, its standard streams moved onto descriptors the caller
 * chose. The argument and environment arrays are built in the parent, and the piped variant adds
 * two pipes around that, keeping the parent's ends and closing the child's.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

extern char** environ;

namespace corv::child_process {
namespace {

// Our environment with `env` set on top, as "NAME=VALUE" texts.
std::vector<std::string> merged_environment(const Environment& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // An inherited variable that is also set in env is dropped, so the name does not appear twice.
    for (const auto& [set_name, value] : env) replaced = replaced || set_name == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers refer into texts, which must outlive them and stay unchanged. execve needs the
// closing null.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const Environment& env,
            int in, int out, int err) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = merged_environment(env);
  const std::vector<char*> argv = pointers_to(argv_text);
  const std::vector<char*> envp = pointers_to(env_text);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed exec is not visible here: the pid is valid and the child ends with status 127.
  return pid;
}

PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const Environment& env, ErrorOutput err) {
  int in[2], out[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // end of file from it. The dup2 copies do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  const int err_fd = err == ErrorOutput::discard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const pid_t pid = spawn(program, args, env, in[0], out[1], err_fd);
  ::close(in[0]);
  ::close(out[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  return {pid, in[1], out[0]};
}

}  // namespace corv::child_process
