#pragma once

// Helpers shared by the benchmarks that run records queries in process over an applied project of
// generated logs: the command line, the session with the project open (its logs applied first when
// its Dataset holds no detections), and the timing of repeated runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <optional>
#include <string_view>

#include "core/backend_session/backend_services.h"

namespace corv::bench {

// The instrumentation events of the session, by name, in order.
class Events {
 public:
  void record(std::string_view name, json::Value payload);
  void clear();
  // The latest event of `name`; null when none came.
  json::Value last(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> kept_;
};

struct RecordsBench {
  std::shared_ptr<backend_session::BackendServices> services;
  std::shared_ptr<Events> events;  // every instrumentation event once the project is open
  std::filesystem::path project;
  int warm = 3;
  int runs = 30;
  std::string only;  // when set, only the requests whose label contains it run
};

// Reads `--project DIR [--warm 3] [--runs 30] [--only TEXT]`, builds a session whose data directory is `app_dir`
// beside the project and opens the project, applying its logs when its Dataset holds no
// detections; then records every instrumentation event into `events`. None (the reason printed) on a usage error or a failure.
std::optional<RecordsBench> open_records_bench(int argc, char** argv, std::string_view program,
                                               std::string_view app_dir);

struct Figures {
  double p50 = 0, p95 = 0, max = 0;
};

// Runs `once` `warm` times, then `runs` measured times; milliseconds.
Figures measure(int warm, int runs, const std::function<void()>& once);

}  // namespace corv::bench
