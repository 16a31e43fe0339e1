// corvantiline-bench-ingest --dir DIR --work WORKDIR [--runs N] [--skip-scaling] [--skip-baseline]
//
// Throughput and memory of the records ingest: every receiver log of DIR loaded into a fresh records
// database file the way a Dataset apply builds one (the ingest without maintenance, the detection
// roll-ups, the build row, a checkpoint), with
//   - the default worker count, N runs, the fastest and the median shown with where the time went;
//   - 1, 2 and 4 workers (CORVANTILINE_INGEST_WORKERS), once each;
//   - the first two files only, to show that peak memory does not grow with the number of files;
// and beside it the baseline a user would pick instead: DuckDB's own read_csv loading the DET lines
// of the same files (every column as text, cast to the DET table's types) into a file database with
// the same thread count, N runs. Each run happens in a child process of its own, so its peak memory
// is its own. Figures are printed, never judged.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.h"
#include "bench/support/read_csv_baseline.h"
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

// The defaults give three runs with both optional sections on. The two paths have no default: they
// stay empty until a flag sets them, and read_arguments takes an empty path as a missing flag.
struct Arguments {
  fs::path dir;
  fs::path work;
  unsigned runs = 3;
  bool scaling = true;
  bool baseline = true;
};

// Sizes come from the file system, without opening the files, and file_size throws when a file
// cannot be read. The sum is the basis of every MB/s figure, the baseline's too, although the
// baseline loads just the DET lines of those bytes.
std::uint64_t total_bytes(const std::vector<fs::path>& files) {
  std::uint64_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  return bytes;
}

// Per-file timings summed over the files: where the workers' and the coordinator's time went.
Json summed_file_timings(const std::vector<records_db::FileIngestOutcome>& outcomes) {
  // Starts as an object rather than null, because value() below throws on a null Json and an empty
  // outcome list should still give an object.
  Json sums = Json::object();
  for (const auto& outcome : outcomes) {
    const Json timings = outcome.timings.to_json_value();
    for (const auto& [key, value] : timings.items()) {
      // Entries that are not numbers, such as nested tables, cannot be added and are left out. A
      // key seen for the first time starts at 0.0, so files with 1500 and 2500 under one key end
      // as 4000.
      if (value.is_number()) sums[key] = sums.value(key, 0.0) + value.get<double>();
    }
  }
  return sums;
}

// The ingest as the Dataset apply runs it, into a fresh database file.
Json ingest_workload(const std::vector<fs::path>& files, const fs::path& database, std::optional<unsigned> workers) {
  // Changes the environment of the child process that runs this workload, so the setting does not
  // reach the parent or later runs. Without a count the variable is left as it is, which main has
  // made unset.
  if (workers) ::setenv("CORVANTILINE_INGEST_WORKERS", std::to_string(*workers).c_str(), 1);
  remove_database(database);
  std::vector<records_db::IngestInput> inputs;
  // The first name is built from the file name alone, so /data/x/a.csv is ingested as logs/a.csv,
  // while the second field keeps the real path for reading.
  for (const auto& file : files) inputs.push_back({"logs/" + file.filename().string(), file, std::nullopt});

  // The total clock starts after the old database is gone and runs until the figures are built. It
  // therefore also covers the memory readings between the phases, and the phases add up to
  // slightly less than the total.
  const auto start = Clock::now();
  auto db = records_db::RecordsDb::open_read_write(database);
  // A failed step ends the run with an object holding nothing but the error. It has no seconds,
  // which measure and print_run both allow for.
  if (!db) return {{"error", db.error().message}};
  const double open_s = seconds_since(start);
  const auto ingest_start = Clock::now();
  const records_db::IngestResult result = records_db::ingest_paths(*db, inputs, true, {});
  const double ingest_s = seconds_since(ingest_start);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark, so it has to be
  // read here, before the roll-ups and the checkpoint can raise it.
  const double ingest_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  double buffer_pool_mib = 0;
  if (auto guard = db->lock_connection("bench")) {
    // DuckDB sums BIGINT into a wider type, so the cast is what lets the value be read as int64.
    // This figure is optional: if the lock, the query or the chunk fails, it stays 0 and the run
    // goes on.
    if (auto pool = guard->connection().query("SELECT CAST(sum(memory_usage_bytes) AS BIGINT) FROM duckdb_memory()")) {
      if (auto chunk = pool->next_chunk(); chunk && chunk->size() == 1) {
        buffer_pool_mib = static_cast<double>(chunk->column(0).values<std::int64_t>()[0]) / (1024.0 * 1024.0);
      }
    }
  }
  const auto rollup_start = Clock::now();
  {
    // The braces around this step release the guard before the build row and the checkpoint use
    // the database. Waiting for the lock counts as roll-up time.
    auto guard = db->lock_connection("rebuild DET rollups");
    if (!guard) return {{"error", guard.error().message}};
    if (auto done = records_db::rebuild_det_rollups(guard->connection()); !done) return {{"error", done.error().message}};
  }
  const double rollup_s = seconds_since(rollup_start);
  const auto build_row_start = Clock::now();
  if (auto done = db->write_build_metadata("bench", "bench", {"corvantiline-fcsv", "0.8.7"},
                                           {"corvantiline-duckdb-ingester", "0.8.7"});
      !done) {
    return {{"error", done.error().message}};
  }
  const double build_row_s = seconds_since(build_row_start);
  const auto checkpoint_start = Clock::now();
  if (auto done = db->checkpoint(); !done) return {{"error", done.error().message}};
  const double checkpoint_s = seconds_since(checkpoint_start);

  std::uint64_t det_rows = 0;
  std::string first_error;
  for (const auto& outcome : result.outcomes) {
    // A file without DET lines may have no entry here, so the lookup uses find and such a file
    // adds nothing.
    if (auto det = outcome.timings.rows_by_record_type.find("DET"); det != outcome.timings.rows_by_record_type.end()) {
      det_rows += det->second;
    }
    // Keeps the first failing file in outcome order, while the loop goes on counting the rows of
    // the others.
    if (outcome.error && first_error.empty()) first_error = outcome.path + ": " + *outcome.error;
  }
  Json figures = {{"seconds", seconds_since(start)},
                  {"open_s", open_s},
                  {"ingest_s", ingest_s},
                  {"ingest_rss_mib", ingest_rss_mib},
                  {"buffer_pool_mib", buffer_pool_mib},
                  {"rollup_s", rollup_s},
                  {"build_row_s", build_row_s},
                  {"checkpoint_s", checkpoint_s},
                  {"rows", result.timings.rows_ingested},
                  {"det_rows", det_rows},
                  {"summary", result.timings.to_json_value()},
                  {"files", summed_file_timings(result.outcomes)}};
  if (!first_error.empty()) figures["error"] = first_error;
  // Runs after the file error is stored, so a maintenance error replaces it when both occur. The
  // timings stay in the object, but print_run shows just the error.
  if (result.maintenance_error) figures["error"] = *result.maintenance_error;
  return figures;
}

// The one-minute load average now, or -1 when it cannot be read.
double load_average() {
  double loads[1] = {-1};
  // getloadavg returns how many samples it filled in, so anything but the one asked for means
  // failure.
  return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

std::string mega(double value) {
  char text[32];
  // Always in millions with two decimals: 2345678 gives 2.35M and 12345 gives 0.01M.
  std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
  return text;
}

// `workload` answering also the load average at its start.
std::function<Json()> with_load_average(const std::function<Json()>& workload) {
  // Captures a copy, because the returned function outlives the reference parameter.
  return [workload] {
    // Read before the workload starts, since the workload itself drives the load up.
    const double load = load_average();
    Json figures = workload();
    figures["load_average"] = load;
    return figures;
  };
}

struct Measured {
  std::vector<ChildRun> runs;  // sorted by wall time
  // Needs at least one run, which read_arguments ensures by raising --runs to 1 or more.
  const ChildRun& fastest() const { return runs.front(); }
  // The middle of three runs is index 1. With an even count it is the slower of the middle two,
  // index 2 of four, and with a single run it is the same run as the fastest.
  const ChildRun& median() const { return runs[runs.size() / 2]; }
};

Measured measure(unsigned runs, const std::function<Json()>& workload) {
  Measured measured;
  for (unsigned i = 0; i < runs; ++i) measured.runs.push_back(run_in_child(with_load_average(workload)));
  std::sort(measured.runs.begin(), measured.runs.end(), [](const ChildRun& a, const ChildRun& b) {
    // A run that failed before it had a time counts as 1e300 seconds and so sorts behind the timed
    // ones.
    return a.figures.value("seconds", 1e300) < b.figures.value("seconds", 1e300);
  });
  return measured;
}

void print_run(const char* label, const ChildRun& run, std::uint64_t bytes) {
  const Json& f = run.figures;
  // Checked first because f is const: reading an absent key with [] is not allowed there, and a
  // failed run may lack every figure used below.
  if (f.contains("error")) {
    std::printf("  %-28s FAILED: %s\n", label, f["error"].get<std::string>().c_str());
    return;
  }
  const double seconds = f["seconds"].get<double>();
  const double rows = f["rows"].get<double>();
  // Rates divide by the whole run's wall time: 6000000 rows in 4 s print as 1.50M rows/s.
  // Throughput is in decimal megabytes, memory in MiB.
  std::printf("  %-28s %7.2f s  %9s rows/s  %9s DET rows/s  %7.1f MB/s  peak RSS %7.1f MiB  load %.1f", label,
              seconds, mega(rows / seconds).c_str(), mega(f["det_rows"].get<double>() / seconds).c_str(),
              static_cast<double>(bytes) / 1e6 / seconds, run.rss_mib, f.value("load_average", -1.0));
  // Tells an ingest run from a baseline run; ingest_workload sets this key and buffer_pool_mib
  // together.
  if (f.contains("ingest_rss_mib")) {
    std::printf(" (%.1f MiB at the end of the ingest, %.1f MiB of it DuckDB's buffer pool)",
                f["ingest_rss_mib"].get<double>(), f["buffer_pool_mib"].get<double>());
  }
  std::printf("\n");
}

void print_breakdown(const ChildRun& run) {
  const Json& f = run.figures;
  // Nothing to add here, as print_run has already shown the error.
  if (f.contains("error")) return;
  const Json& s = f["summary"];
  const Json& files = f["files"];
  // Takes milliseconds and returns seconds, so 2500 becomes 2.5. An absent timing counts as 0.
  auto ms = [](const Json& object, const char* key) { return object.value(key, 0.0) / 1000.0; };
  std::printf("    phases: open %.2f s, ingest %.2f s (plan %.3f s), roll-ups %.2f s, build row %.2f s, "
              "checkpoint %.2f s\n",
              f["open_s"].get<double>(), f["ingest_s"].get<double>(), ms(s, "setup_ms"), f["rollup_s"].get<double>(),
              f["build_row_s"].get<double>(), f["checkpoint_s"].get<double>());
  std::printf("    ingest: %llu worker(s), channel %llu, %llu rows in %llu batches\n",
              static_cast<unsigned long long>(s["parse_worker_count"].get<std::uint64_t>()),
              static_cast<unsigned long long>(s["channel_capacity"].get<std::uint64_t>()),
              static_cast<unsigned long long>(s["rows_ingested"].get<std::uint64_t>()),
              static_cast<unsigned long long>(s["batches_appended"].get<std::uint64_t>()));
  // These are sums over files, so with files handled side by side they can exceed the ingest's
  // wall time: four files of 2 s each show 8 s even if the ingest took 4 s.
  std::printf("    appends, summed over files (s): duckdb_append %.2f, appender_open %.3f, appender_close %.2f, "
              "append_file (provenance row and commit) %.3f, cleanup %.3f\n",
              ms(files, "duckdb_append_ms"), ms(files, "duckdb_appender_open_ms"),
              ms(files, "duckdb_appender_close_ms"), ms(files, "append_file_ms"), ms(files, "cleanup_ms"));
  std::printf("    workers, summed over files (s): parse_append %.2f, of which arrow_convert %.2f and waiting on "
              "the file's appends %.2f (duckdb_append above runs beside the parse, on the file's own thread)\n",
              ms(files, "parse_append_ms"), ms(files, "arrow_convert_ms"), ms(files, "channel_send_wait_ms"));
}

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      // A flag at the very end has no value, which leads to the usage text. Otherwise the index
      // moves on through the captured i, so the loop does not read the value as a flag.
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (flag == "--skip-scaling") {
      args.scaling = false;
    } else if (flag == "--skip-baseline") {
      args.baseline = false;
    } else if (auto v = (flag == "--dir" || flag == "--work" || flag == "--runs") ? value() : std::nullopt; v) {
      if (flag == "--dir") args.dir = *v;
      if (flag == "--work") args.work = *v;
      // atoi gives 0 for text that is not a number, so both "abc" and "-5" become 1 run.
      if (flag == "--runs") args.runs = static_cast<unsigned>(std::max(1, std::atoi(v->c_str())));
    } else {
      return std::nullopt;
    }
  }
  if (args.dir.empty() || args.work.empty()) return std::nullopt;
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = read_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: corvantiline-bench-ingest --dir DIR --work WORKDIR [--runs N] [--skip-scaling] "
                         "[--skip-baseline]\n");
    return 2;
  }
  ::unsetenv("CORVANTILINE_INGEST_WORKERS");
  const auto files = receiver_logs(args->dir);
  if (files.empty()) {
    std::fprintf(stderr, "no .csv files in %s\n", args->dir.c_str());
    return 2;
  }
  fs::create_directories(args->work);
  // Every run is given this same path, so runs must follow one another and never overlap.
  const fs::path database = args->work / "records.duckdb";
  const std::uint64_t bytes = total_bytes(files);
  // The worker variable was cleared just above, so a value inherited from the shell affects
  // neither this count nor the default runs.
  const auto default_workers = static_cast<unsigned>(records_db::parallel_ingest_plan::ingest_worker_count(files.size()));
  std::printf("%zu receiver logs, %.1f MB, in %s; default worker count %u; %u cores, load average %.1f\n",
              files.size(), static_cast<double>(bytes) / 1e6, args->dir.c_str(), default_workers,
              std::thread::hardware_concurrency(), load_average());

  std::printf("ingest into a fresh records database (ingest, roll-ups, build row, checkpoint), %u run(s):\n",
              args->runs);
  const Measured ingest = measure(args->runs, [&] { return ingest_workload(files, database, std::nullopt); });
  print_run("fastest", ingest.fastest(), bytes);
  print_breakdown(ingest.fastest());
  print_run("median", ingest.median(), bytes);

  if (args->baseline) {
    std::printf("baseline: DuckDB read_csv of the DET lines, %u thread(s), %u run(s):\n", default_workers, args->runs);
    const Measured baseline = measure(args->runs, [&] { return corv::bench::read_csv_baseline(files, database, default_workers); });
    print_run("fastest", baseline.fastest(), bytes);
    print_run("median", baseline.median(), bytes);
    const Json& a = ingest.fastest().figures;
    const Json& b = baseline.fastest().figures;
    // Both runs must have succeeded. If the ingest loads 10M rows, 6M of them DET, in 5 s and the
    // baseline loads the 6M in 4 s, the ratios are 2.0M / 1.5M = 1.33 for all rows, 1.2M / 1.5M =
    // 0.80 for DET rows and 4 / 5 = 0.80 for wall time.
    if (!a.contains("error") && !b.contains("error")) {
      const double ingest_rate = a["rows"].get<double>() / a["seconds"].get<double>();
      const double baseline_rate = b["rows"].get<double>() / b["seconds"].get<double>();
      const double det_rate = a["det_rows"].get<double>() / a["seconds"].get<double>();
      std::printf("  ratio (fastest runs): ingest rows/s / baseline rows/s = %.2f; DET rows/s only: %.2f; "
                  "wall time baseline / ingest = %.2f\n",
                  ingest_rate / baseline_rate, det_rate / baseline_rate,
                  b["seconds"].get<double>() / a["seconds"].get<double>());
    }
  }

  if (args->scaling) {
    std::printf("worker scaling (CORVANTILINE_INGEST_WORKERS), one run each:\n");
    for (unsigned workers : {1u, 2u, 4u}) {
      // Goes through run_in_child directly, so there is one sample per worker count and no fastest
      // or median.
      const ChildRun run = run_in_child(with_load_average([&] { return ingest_workload(files, database, workers); }));
      const std::string label = std::to_string(workers) + " worker(s)";
      print_run(label.c_str(), run, bytes);
      print_breakdown(run);
    }
    // With two files or fewer both runs would load the same set. The worker count is fixed at 2 so
    // that the number of files is what differs.
    if (files.size() > 2) {
      std::printf("peak memory against the number of files (2 workers each), one run each:\n");
      const std::vector<fs::path> two(files.begin(), files.begin() + 2);
      // Rated on the size of these two files, not of the whole directory, or the MB/s would be too
      // high.
      print_run("first 2 files", run_in_child(with_load_average([&] { return ingest_workload(two, database, 2u); })),
                total_bytes(two));
      print_run("all files", run_in_child(with_load_average([&] { return ingest_workload(files, database, 2u); })),
                bytes);
    }
  }
  // Deletes the last run's database; the work directory itself stays.
  remove_database(database);
  return 0;
}
