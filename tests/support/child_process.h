#pragma once

// Starting a built program as a child with its standard streams on descriptors of ours: shared by
// the test suites and the benchmarks that drive `corvantiline-core --session` and other programs.
//
// Everything the child needs (argument vector, environment, /dev/null) is prepared before the fork,
// so the child only moves descriptors and calls exec: safe in a process with threads running.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corv::child_process {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Where the child's standard error goes.
enum class ErrorOutput { inherit, discard };

// Runs `program` with `args` (`env` set on top of ours); its standard input, output and error become
// `in`, `out` and `err` (err < 0: ours). The caller closes its copies. The child's pid, or -1.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const Environment& env,
            int in, int out, int err);

// A child whose standard input and output are pipes: write requests to `to`, read answers from
// `from`. The caller closes both and reaps `pid`. All -1 when the pipes or the fork fail.
struct PipedChild {
  int pid = -1;
  int to = -1;
  int from = -1;
};
PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const Environment& env = {}, ErrorOutput err = ErrorOutput::inherit);

}  // namespace corv::child_process
