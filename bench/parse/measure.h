// Measuring one run of a workload in a child process of its own, so that its peak resident memory
// is its own and not the high-water mark of everything the benchmark did before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corv::bench {

// What a workload reports about one run.
struct RunCounts {
  std::uint64_t rows = 0;
  std::uint64_t transmitters = 0;
  std::uint64_t batches = 0;
  std::uint64_t failures = 0;
  std::string error;  // empty when the run succeeded
};

struct RunFigures {
  RunCounts counts;
  double seconds = 0;          // wall time of the workload inside the child
  std::uint64_t peak_rss_kib = 0;  // of the child process
};

// Runs `workload` in a forked child and returns its figures. Must be called while the process has
// no other threads (the child starts from a copy of this one).
RunFigures run_in_child(const std::function<RunCounts()>& workload);

// Wall time of running `argv` (looked up in PATH) with its standard output discarded; a negative
// value when it could not be run or did not exit with status 0.
double time_command(const std::vector<std::string>& argv);

}  // namespace corv::bench
