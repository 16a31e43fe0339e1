/*
 * Prepares an in-process session for query benchmarks and times repeated calls. Opening parses the
 * flags, builds the services, brings the project to a state with detections and only then attaches
 * the event recorder. The recorder and the caller share one `Events` log behind a mutex. `measure`
 * is independent of the session and reduces its samples to percentiles.
 */
#include "bench/support/records_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/commands/project_sync_apply.h"
#include "core/commands/runner.h"

namespace corv::bench {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Each step feeds the next: the rescan yields the paths, including them yields a review id, and
// the apply takes that id. A project that already has detections skips the chain after opening.
bool apply_project(backend_session::BackendServices& s, const fs::path& project) {
  auto run = [&](std::string_view name, Value args) {
    auto answer = commands::execute_command(s, name, std::move(args));
    // The name is a string_view with no promised terminator, hence the explicit length in `%.*s`.
    if (!answer) std::fprintf(stderr, "%.*s: %s\n", int(name.size()), name.data(), answer.error().display().c_str());
    return answer;
  };
  if (!run("project_open", Value{{"path", project.string()}})) return false;
  if (s.current_records_db() && s.current_records_db()->has_det_records()) return true;
  auto scanned = run("files_rescan", Value{{"expected_project_root", project.string()}});
  if (!scanned) return false;
  std::vector<std::string> paths;
  for (const auto& row : (*scanned)["projection"]["rows"]) paths.push_back(row["path"].get<std::string>());
  auto staged = run("files_set_included", Value{{"paths", paths}, {"included", true}});
  if (!staged) return false;
  std::fprintf(stderr, "applying %zu logs\n", paths.size());
  auto applied = commands::run_project_sync_apply_logged(
      s, Value{{"files_review_id", (*staged)["projection"]["files_review_id"]}}, [](const auto&) {});
  // An answer alone is not success; any kind other than `applied` counts as failure.
  return applied && (*applied)["kind"] == "applied";
}

}  // namespace

std::optional<RecordsBench> open_records_bench(int argc, char** argv, std::string_view program,
                                               std::string_view app_dir) {
  RecordsBench bench;
  // Flags come in pairs. A last flag without a value is ignored, and an unknown flag is skipped
  // along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--project") bench.project = argv[i + 1];
    if (key == "--warm") bench.warm = std::stoi(argv[i + 1]);
    if (key == "--runs") bench.runs = std::stoi(argv[i + 1]);
    if (key == "--only") bench.only = argv[i + 1];
  }
  if (bench.project.empty()) {
    std::fprintf(stderr, "usage: %.*s --project DIR [--warm 3] [--runs 30] [--only TEXT]\n", int(program.size()), program.data());
    return std::nullopt;
  }
  // For project `/data/p1` and `app_dir` `app` the session lives in `/data/app`.
  auto services = backend_session::build_backend_services(bench.project.parent_path() / app_dir, "bench");
  if (!services) return std::nullopt;
  bench.services = std::move(*services);
  if (!apply_project(*bench.services, fs::absolute(bench.project))) return std::nullopt;
  bench.events = std::make_shared<Events>();
  auto callback = std::make_shared<backend_session::InstrumentationCallback>();
  callback->enabled = [] { return true; };
  // The lambda holds its own shared pointer, so the log outlives `bench` if the session still
  // reports events. Attaching it after `apply_project` keeps the setup's events out.
  callback->record = [events = bench.events](std::string_view, std::string_view name, Value payload) {
    events->record(name, std::move(payload));
  };
  bench.services->set_instrumentation_callback(callback);
  return bench;
}

void Events::record(std::string_view name, json::Value payload) {
  std::lock_guard lock(mutex_);
  kept_.emplace_back(std::string(name), std::move(payload));
}

void Events::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
}

json::Value Events::last(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Searches from the newest entry and returns a copy, which stays valid after `clear` or further
  // records.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return json::Value();
}

// `runs` must be at least 1, because the percentiles and the maximum read from the samples.
Figures measure(int warm, int runs, const std::function<void()>& once) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < warm; ++i) once();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Rounds to the nearest rank in the sorted samples. With 30 runs, p50 is 0.5 * 29 + 0.5 = 15, so
  // index 15, and p95 is 28.05, so index 28.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95), ms.back()};
}

}  // namespace corv::bench
