#pragma once

// Helpers shared by the benchmarks that measure whole workloads in child processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace corv::bench {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

struct ChildRun {
  Json figures;        // what the workload answered; {"error": ...} on failure
  double rss_mib = 0;  // peak resident memory of the child
};

// Runs `workload` in a forked child, so its peak memory is its own; its JSON answer comes back
// through a pipe.
ChildRun run_in_child(const std::function<Json()>& workload);

// The ".csv" files directly in `dir`, sorted by path.
std::vector<std::filesystem::path> receiver_logs(const std::filesystem::path& dir);

// Removes a database file with its write-ahead log and its spill directory.
void remove_database(const std::filesystem::path& path);

// A child on pipes, as the tests start theirs (see tests/support/child_process.h).
using child_process::PipedChild;
using child_process::spawn_piped;

}  // namespace corv::bench
