// corvantiline-bench-apply --dir DIR --work WORKDIR [--runs N]
//
// The Dataset update against the ingest alone. DIR holds the ingest benchmark's receiver logs. Each
// run happens in a child process of its own (so its peak memory is its own) and measures one of:
//   - the ingest alone, as the ingest benchmark runs it: every log loaded into a fresh records
//     database file (the ingest without maintenance, the detection roll-ups, the build row, a
//     checkpoint);
//   - a whole `project_sync_apply` of a project folder holding the same logs (hard links when the
//     file system allows, else copies), after an untimed open, Scan files and inclusion of every log:
//     the guards, the ingest, the source verification, the roll-ups, the receipt checks, the backup
//     and helper files, the marker, the installation, the reopen against the receipt, the cleanup and
//     the session refresh;
//   - the baseline a user would pick instead: DuckDB's read_csv loading the DET lines of the same
//     logs into a fresh file database, on as many threads as the ingest has workers.
// The three run in turn, round after round. The apply's time is split by its progress phases.
// Figures are printed, never judged; the aims are an apply within 1.3 times the ingest alone and no
// slower than the baseline.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.h"
#include "bench/support/read_csv_baseline.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/project_sync_apply.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "core/project_dataset/progress.h"
#include "core/records_db/ingest.h"
#include "core/records_db/parallel_ingest_plan.h"
#include "core/records_db/records_db.h"

namespace {

namespace fs = std::filesystem;
namespace records_db = corv::records_db;
using corv::bench::ChildRun;
using corv::bench::Clock;
using corv::bench::Json;
using corv::bench::receiver_logs;
using corv::bench::remove_database;
using corv::bench::run_in_child;
using corv::bench::seconds_since;

// ---- The ingest alone ----

Json ingest_workload(const std::vector<fs::path>& files, const fs::path& database) {
  remove_database(database);
  std::vector<records_db::IngestInput> inputs;
  for (const auto& file : files) inputs.push_back({"logs/" + file.filename().string(), file, std::nullopt});
  const auto start = Clock::now();
  auto db = records_db::RecordsDb::open_read_write(database);
  if (!db) return {{"error", db.error().message}};
  const records_db::IngestResult result = records_db::ingest_paths(*db, inputs, true, {});
  {
    auto guard = db->lock_connection("rebuild DET rollups");
    if (!guard) return {{"error", guard.error().message}};
    if (auto done = records_db::rebuild_det_rollups(guard->connection()); !done) return {{"error", done.error().message}};
  }
  if (auto done = db->write_build_metadata("bench", "bench", {"corvantiline-fcsv", "0.8.7"},
                                           {"corvantiline-duckdb-ingester", "0.8.7"});
      !done) {
    return {{"error", done.error().message}};
  }
  if (auto done = db->checkpoint(); !done) return {{"error", done.error().message}};
  const double seconds = seconds_since(start);
  for (const auto& outcome : result.outcomes) {
    if (outcome.error) return {{"error", outcome.path + ": " + *outcome.error}};
  }
  return {{"seconds", seconds}, {"rows", result.timings.rows_ingested}};
}

// ---- The whole apply ----

// The project folder of a run: "logs" holds the data set, linked or copied; no control directory.
std::expected<fs::path, std::string> prepare_project(const std::vector<fs::path>& files, const fs::path& work) {
  const fs::path project = work / "project";
  std::error_code ec;
  fs::remove_all(project / "Corvantiline.project", ec);
  fs::create_directories(project / "logs", ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& file : files) {
    const fs::path target = project / "logs" / file.filename();
    if (fs::exists(target)) continue;
    fs::create_hard_link(file, target, ec);
    if (ec) fs::copy_file(file, target, ec);
    if (ec) return std::unexpected(target.string() + ": " + ec.message());
  }
  return project;
}

// The time spent in each phase of the apply's progress, in the order the phases first appear;
// a phase that comes back (finalizing_records) accumulates.
struct PhaseClock {
  Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  std::string phase = "start";
  std::vector<std::pair<std::string, double>> spent;

  void enter(const std::string& next) {
    const auto now = Clock::now();
    account(now);
    phase = next;
  }
  void account(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    auto found = std::ranges::find(spent, phase, &std::pair<std::string, double>::first);
    if (found == spent.end()) {
      spent.emplace_back(phase, seconds);
    } else {
      found->second += seconds;
    }
  }
};

std::expected<corv::json::Value, std::string> run_command(corv::backend_session::BackendServices& services,
                                                          std::string_view name, corv::json::Value args) {
  auto answer = corv::commands::execute_command(services, name, std::move(args));
  if (!answer) return std::unexpected(std::string(name) + ": " + answer.error().display());
  return std::move(*answer);
}

Json apply_workload(const std::vector<fs::path>& files, const fs::path& work) {
  using corv::json::Value;
  auto project = prepare_project(files, work);
  if (!project) return {{"error", project.error()}};
  auto services = corv::backend_session::build_backend_services(work / "app", "bench");
  if (!services) return {{"error", services.error().display()}};
  auto& s = **services;
  if (auto opened = run_command(s, "project_open", Value{{"path", project->string()}}); !opened) {
    return {{"error", opened.error()}};
  }
  const auto scan_start = Clock::now();
  auto scanned = run_command(s, "files_rescan", Value{{"expected_project_root", project->string()}});
  if (!scanned) return {{"error", scanned.error()}};
  const double scan_s = seconds_since(scan_start);
  std::vector<std::string> paths;
  for (const auto& row : (*scanned)["projection"]["rows"]) paths.push_back(row["path"].get<std::string>());
  auto staged = run_command(s, "files_set_included", Value{{"paths", paths}, {"included", true}});
  if (!staged) return {{"error", staged.error()}};
  const std::string review_id = (*staged)["projection"]["files_review_id"].get<std::string>();

  PhaseClock phases;
  std::uint64_t records = 0;
  const auto sink = [&](const corv::project_dataset::ProjectSyncApplyProgress& progress) {
    const std::string phase(corv::project_dataset::phase_text(progress.phase));
    if (phase != phases.phase) phases.enter(phase);
    records = progress.records_ingested;
  };
  const auto start = Clock::now();
  auto applied = corv::commands::run_project_sync_apply_logged(s, Value{{"files_review_id", review_id}}, sink);
  const double seconds = seconds_since(start);
  phases.account(Clock::now());
  if (!applied) return {{"error", applied.error().display()}};
  if ((*applied)["kind"] != "applied") return {{"error", corv::json::compact(*applied).substr(0, 2000)}};
  Json spent = Json::array();
  for (const auto& [phase, phase_seconds] : phases.spent) spent.push_back({phase, phase_seconds});
  return {{"seconds", seconds}, {"rows", records}, {"scan_s", scan_s}, {"phases", spent}};
}

// ---- Measuring and printing ----

struct Measured {
  std::vector<ChildRun> runs;  // sorted by wall time
  const ChildRun& fastest() const { return runs.front(); }
  const ChildRun& median() const { return runs[runs.size() / 2]; }
};

// Runs the workloads in turn, round after round, so that a change of the machine's load over time
// weighs on each alike.
std::vector<Measured> measure_alternately(unsigned runs, const std::vector<std::function<Json()>>& workloads) {
  std::vector<Measured> measured(workloads.size());
  for (unsigned i = 0; i < runs; ++i) {
    for (std::size_t w = 0; w < workloads.size(); ++w) measured[w].runs.push_back(run_in_child(workloads[w]));
  }
  for (Measured& m : measured) {
    std::ranges::sort(m.runs, {}, [](const ChildRun& r) { return r.figures.value("seconds", 1e300); });
  }
  return measured;
}

void print_run(const char* label, const ChildRun& run, double bytes) {
  const Json& f = run.figures;
  if (f.contains("error")) {
    std::printf("  %-10s FAILED: %s\n", label, f["error"].get<std::string>().c_str());
    return;
  }
  const double seconds = f["seconds"].get<double>();
  std::printf("  %-10s %7.2f s  %6.2fM rows/s  %7.1f MB/s  peak RSS %7.1f MiB\n", label, seconds,
              f["rows"].get<double>() / seconds / 1e6, bytes / 1e6 / seconds, run.rss_mib);
}

void print_phases(const ChildRun& run) {
  const Json& f = run.figures;
  if (f.contains("error")) return;
  std::printf("    phases of the fastest apply (s):");
  double shared = 0;  // the work the ingest alone does as well: the ingest and the roll-ups
  for (const auto& entry : f["phases"]) {
    const std::string phase = entry[0].get<std::string>();
    std::printf(" %s %.2f;", phase.c_str(), entry[1].get<double>());
    if (phase == "ingesting_records" || phase == "building_aggregates") shared += entry[1].get<double>();
  }
  std::printf("\n    the publication's own work (every phase but ingesting_records and building_aggregates): %.2f s\n",
              f["seconds"].get<double>() - shared);
  std::printf("    (untimed before it: Scan files of the same logs, %.2f s)\n", f["scan_s"].get<double>());
}

struct Arguments {
  fs::path dir;
  fs::path work;
  unsigned runs = 3;
};

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      args.dir = value;
    } else if (flag == "--work") {
      args.work = value;
    } else if (flag == "--runs") {
      args.runs = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || args.dir.empty() || args.work.empty()) return std::nullopt;
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = read_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: corvantiline-bench-apply --dir DIR --work WORKDIR [--runs N]\n");
    return 2;
  }
  const auto files = receiver_logs(args->dir);
  if (files.empty()) {
    std::fprintf(stderr, "no .csv files in %s\n", args->dir.c_str());
    return 2;
  }
  fs::create_directories(args->work);
  double bytes = 0;
  for (const auto& file : files) bytes += static_cast<double>(fs::file_size(file));
  std::printf("%zu receiver logs, %.1f MB, in %s; %u run(s) each\n", files.size(), bytes / 1e6, args->dir.c_str(),
              args->runs);

  const fs::path database = args->work / "ingest-alone.duckdb";
  const fs::path baseline_database = args->work / "read-csv.duckdb";
  const auto threads = static_cast<unsigned>(records_db::parallel_ingest_plan::ingest_worker_count(files.size()));
  const auto measured = measure_alternately(
      args->runs, {[&] { return ingest_workload(files, database); }, [&] { return apply_workload(files, args->work); },
                   [&] { return corv::bench::read_csv_baseline(files, baseline_database, threads); }});
  const Measured& ingest = measured[0];
  const Measured& apply = measured[1];
  const Measured& baseline = measured[2];
  remove_database(database);
  remove_database(baseline_database);
  std::printf("the ingest alone (ingest, roll-ups, build row, checkpoint into a fresh database):\n");
  print_run("fastest", ingest.fastest(), bytes);
  print_run("median", ingest.median(), bytes);
  std::printf("project_sync_apply of a project folder holding the same logs (runs alternating with the above):\n");
  print_run("fastest", apply.fastest(), bytes);
  print_phases(apply.fastest());
  print_run("median", apply.median(), bytes);
  std::printf("baseline: DuckDB read_csv of the DET lines into a fresh file database, %u thread(s) (alternating too):\n",
              threads);
  print_run("fastest", baseline.fastest(), bytes);
  print_run("median", baseline.median(), bytes);

  // Wall time of the first over the second, fastest and median runs; none when either failed.
  const auto ratios = [](const Measured& over, const Measured& under) -> std::optional<std::pair<double, double>> {
    const Json& o = over.fastest().figures;
    const Json& u = under.fastest().figures;
    if (o.contains("error") || u.contains("error")) return std::nullopt;
    return std::pair{o["seconds"].get<double>() / u["seconds"].get<double>(),
                     over.median().figures.value("seconds", 0.0) / under.median().figures.value("seconds", 1.0)};
  };
  if (const auto r = ratios(apply, ingest)) {
    std::printf("  apply / ingest alone (fastest runs) = %.2f (aim: at most 1.30); median runs: %.2f\n", r->first,
                r->second);
  }
  if (const auto r = ratios(baseline, apply)) {
    std::printf("  read_csv / apply, wall time (fastest runs) = %.2f (aim: at least 1.0); median runs: %.2f\n",
                r->first, r->second);
  }
  if (const auto r = ratios(baseline, ingest)) {
    std::printf("  read_csv / ingest alone, wall time (fastest runs) = %.2f; median runs: %.2f\n", r->first, r->second);
  }
  std::error_code ignored;
  fs::remove_all(args->work / "project" / "Corvantiline.project", ignored);
  return 0;
}
