// corvantiline-bench-parse --file LOG --dir DIR [--runs N] [--expect-file JSON] [--expect-dir JSON]
//
// Throughput (MB/s, rows/s) and peak resident memory of the receiver-log parser:
//   - the streaming parse of LOG into a sink that drops every batch, single-threaded;
//   - the whole-file parse of LOG, single-threaded;
//   - the directory parse of DIR on 1, 2, 4 and all hardware threads.
// Beside each figure it prints the time of `wc -l` over the same bytes, the floor no parser can
// beat, and the ratio to it. Each run happens in a child process of its own, so its peak memory is
// its own; every case runs N times (default 3) and the fastest and median runs are shown. With
// --expect-file / --expect-dir (the generator's JSON reports) it also shows whether the parsed row
// and transmitter counts are the generated ones. Figures are printed, never judged.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/parse/measure.h"
#include "fcsv/parser.h"

namespace {

namespace fs = std::filesystem;
namespace parser = corv::fcsv::parser;
using corv::bench::RunCounts;
using corv::bench::RunFigures;

// An empty `file` or `dir` means the option was not given; both are required, while the two
// reports are optional.
struct Arguments {
  fs::path file;
  fs::path dir;
  unsigned runs = 3;
  std::optional<fs::path> expect_file;
  std::optional<fs::path> expect_dir;
};

// Drops every batch; counts what passes.
class DroppingSink final : public corv::fcsv::RecordBatchSink {
 public:
  // Always reports success so that the parser carries on. The batch is owned by this call and
  // freed when it ends, so rows do not pile up and the peak memory reflects the streaming itself.
  std::expected<void, corv::fcsv::FcsvError> accept(std::string, corv::fcsv::RecordBatch batch,
                                                    std::vector<std::uint64_t>) override {
    ++batches;
    rows += static_cast<std::uint64_t>(batch.num_rows);
    return {};
  }
  std::uint64_t batches = 0;
  std::uint64_t rows = 0;
};

// Failures are returned as text in the counts, as the work runs in a child process and the counts
// are what the caller gets to see. Rows and batches come from the sink, transmitters from the
// parsed log.
RunCounts stream_file(const fs::path& path) {
  auto reader = corv::fcsv::FileReader::open(path);
  if (!reader) return {.error = reader.error().message()};
  DroppingSink sink;
  const auto log = parser::parse_into_sink(*reader, path, corv::fcsv::ParseOptions::standard(), sink);
  if (!log) return {.error = log.error().message()};
  return {sink.rows, log->transmitter_ids.size(), sink.batches, 0, {}};
}

RunCounts parse_whole_file(const fs::path& path) {
  const auto set = parser::parse_file(path, corv::fcsv::ParseOptions::standard());
  // Checked before `files.front()` below, which needs a file that parsed.
  if (!set.failures.empty()) return {.failures = 1, .error = set.failures.front().error.message()};
  std::uint64_t batches = 0;
  for (const auto& [type, table] : set.files.front().tables) batches += table.batches.size();
  return {set.total_records(), set.unique_transmitters(), batches, 0, {}};
}

// A failed file does not discard the rest: the totals are kept and the first failure's message is
// added, which is enough for the case to be shown as failed. Batches are not counted here and stay
// 0.
RunCounts parse_dir(const fs::path& dir, unsigned threads) {
  const auto set = parser::parse_directory(dir, corv::fcsv::ParseOptions::standard(), threads);
  RunCounts counts{set.total_records(), set.unique_transmitters(), 0, set.failures.size(), {}};
  if (!set.failures.empty()) counts.error = set.failures.front().error.message();
  return counts;
}

// Looks only at the directory itself, not below it, and matches ".csv" exactly, so "A.CSV" is left
// out. A directory that cannot be opened gives an empty list instead of an exception.
std::vector<fs::path> logs_in(const fs::path& dir) {
  std::vector<fs::path> logs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".csv") logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
  std::uint64_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  return bytes;
}

// Sorts its own copy and takes the upper middle: index 1 of 3 values, index 2 of 4. It needs at
// least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The fastest run of `wc -l` over `files`, `runs` times.
double time_wc(const std::vector<fs::path>& files, unsigned runs) {
  std::vector<std::string> argv = {"wc", "-l"};
  for (const auto& file : files) argv.push_back(file.string());
  // Negative means no run has succeeded yet, and is also what the caller gets if none does. Runs
  // of -1, 0.4 and 0.3 seconds give 0.3.
  double best = -1;
  for (unsigned i = 0; i < runs; ++i) {
    const double seconds = corv::bench::time_command(argv);
    if (seconds >= 0 && (best < 0 || seconds < best)) best = seconds;
  }
  return best;
}

// `runs` holds at least one entry, because a run count of zero is refused with the arguments; the
// printing functions rely on this when they take the last one.
struct CaseResult {
  std::string name;
  unsigned threads;
  std::vector<RunFigures> runs;
};

CaseResult run_case(std::string name, unsigned threads, unsigned runs, const std::function<RunCounts()>& work) {
  CaseResult result{std::move(name), threads, {}};
  for (unsigned i = 0; i < runs; ++i) {
    result.runs.push_back(corv::bench::run_in_child(work));
    // Stopping here makes a failed run the last entry, so checking `runs.back()` is enough to tell
    // whether the case failed.
    if (!result.runs.back().counts.error.empty()) break;
  }
  return result;
}

// The column widths are repeated in `print_floor` and `print_case` and have to be changed
// together.
void print_header() {
  std::printf("%-28s %7s %9s %9s %9s %12s %10s %9s\n", "case", "threads", "best s", "median s", "MB/s",
              "rows/s", "peak MiB", "x wc -l");
}

void print_floor(const char* name, double seconds, std::uint64_t bytes) {
  if (seconds < 0) {
    std::printf("%-28s %7s  (wc could not be run)\n", name, "1");
    return;
  }
  // MB means 1e6 bytes: 250,000,000 bytes in 0.5 s print as 500.0. The floor is its own yardstick,
  // hence the fixed ratio of 1.00.
  std::printf("%-28s %7d %9.3f %9s %9.1f %12s %10s %9s\n", name, 1, seconds, "-",
              static_cast<double>(bytes) / 1e6 / seconds, "-", "-", "1.00");
}

void print_case(const CaseResult& result, std::uint64_t bytes, double floor_seconds) {
  const RunFigures& last = result.runs.back();
  if (!last.counts.error.empty()) {
    std::printf("%-28s %7u  failed: %s\n", result.name.c_str(), result.threads, last.counts.error.c_str());
    return;
  }
  std::vector<double> seconds;
  std::uint64_t peak = 0;
  for (const auto& run : result.runs) {
    seconds.push_back(run.seconds);
    // Memory takes the worst run while the throughput figures take the fastest, so one row can
    // combine two different runs.
    peak = std::max(peak, run.peak_rss_kib);
  }
  const double best = *std::min_element(seconds.begin(), seconds.end());
  // A best of 0.6 s over a floor of 0.2 s prints 3.00; without a usable floor the ratio prints as
  // 0.00.
  const double ratio = floor_seconds > 0 ? best / floor_seconds : 0;
  std::printf("%-28s %7u %9.3f %9.3f %9.1f %12.0f %10.1f %9.2f\n", result.name.c_str(), result.threads, best,
              median(seconds), static_cast<double>(bytes) / 1e6 / best,
              static_cast<double>(last.counts.rows) / best, static_cast<double>(peak) / 1024.0, ratio);
}

// Compares a case's counts with the generator's report, when one was given.
void print_check(const CaseResult& result, const std::optional<fs::path>& report) {
  // Zero rows usually means the case failed before counting anything. A directory case that failed
  // on some files still has rows, so its counts are compared all the same.
  if (!report || result.runs.back().counts.rows == 0) return;
  std::ifstream in(*report);
  // With exceptions turned off, a missing file and malformed JSON both end up as a discarded
  // value, handled just below.
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) {
    std::printf("  check %s: report %s unreadable\n", result.name.c_str(), report->c_str());
    return;
  }
  const auto expected_rows = json["totals"]["total_rows"].get<std::uint64_t>();
  const auto expected_ids = json["totals"]["unique_transmitters"].get<std::uint64_t>();
  const RunCounts& got = result.runs.back().counts;
  std::printf("  check %-22s rows %llu (generated %llu) %s; transmitters %llu (generated %llu) %s\n",
              result.name.c_str(), static_cast<unsigned long long>(got.rows),
              static_cast<unsigned long long>(expected_rows), got.rows == expected_rows ? "same" : "DIFFERENT",
              static_cast<unsigned long long>(got.transmitters), static_cast<unsigned long long>(expected_ids),
              got.transmitters == expected_ids ? "same" : "DIFFERENT");
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--file") {
      args.file = value;
    } else if (name == "--dir") {
      args.dir = value;
    } else if (name == "--expect-file") {
      args.expect_file = value;
    } else if (name == "--expect-dir") {
      args.expect_dir = value;
    } else if (name == "--runs") {
      const std::string_view text = value;
      // Text without a leading number, a negative number or one too large for unsigned sets an
      // error code. Zero is refused as well, since the median and the last run need at least one
      // run.
      if (std::from_chars(text.data(), text.data() + text.size(), args.runs).ec != std::errc{} || args.runs == 0) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  // The program name counts in argc, so complete pairs make it odd: `--file a --dir b` gives 5,
  // and a stray `--runs` after it gives 6 and is refused.
  if (argc % 2 != 1 || args.file.empty() || args.dir.empty()) return std::nullopt;
  return args;
}

void bench_single_file(const Arguments& args) {
  const std::uint64_t bytes = fs::file_size(args.file);
  std::printf("single file: %s (%.1f MB)\n", args.file.c_str(), static_cast<double>(bytes) / 1e6);
  // The floor is timed first because both cases below print their ratio to it.
  const double floor = time_wc({args.file}, args.runs);
  print_header();
  print_floor("wc -l (floor)", floor, bytes);
  const auto stream = run_case("parse_into_sink (dropped)", 1, args.runs, [&] { return stream_file(args.file); });
  print_case(stream, bytes, floor);
  const auto whole = run_case("whole-file parse", 1, args.runs, [&] { return parse_whole_file(args.file); });
  print_case(whole, bytes, floor);
  print_check(stream, args.expect_file);
  print_check(whole, args.expect_file);
}

void bench_directory(const Arguments& args) {
  // The size and the floor cover these logs, while `parse_directory` picks its files from the
  // directory itself; MB/s and the ratio compare like with like as long as both choose the same
  // files.
  const auto logs = logs_in(args.dir);
  const std::uint64_t bytes = total_size(logs);
  std::printf("\ndirectory: %s (%zu logs, %.1f MB)\n", args.dir.c_str(), logs.size(),
              static_cast<double>(bytes) / 1e6);
  const double floor = time_wc(logs, args.runs);
  print_header();
  print_floor("wc -l over the logs (floor)", floor, bytes);
  // hardware_concurrency may return 0 when the count is unknown, which is treated as one thread.
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> thread_counts = {1, 2, 4};
  // Adds the full thread count only if it is not in the list yet: 8 threads give 1, 2, 4, 8, while
  // 4 give 1, 2, 4.
  if (all != 1 && all != 2 && all != 4) thread_counts.push_back(all);
  for (const unsigned threads : thread_counts) {
    const auto result =
        run_case("parse_directory", threads, args.runs, [&, threads] { return parse_dir(args.dir, threads); });
    print_case(result, bytes, floor);
    print_check(result, args.expect_dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: corvantiline-bench-parse --file LOG --dir DIR [--runs N] [--expect-file JSON] "
                 "[--expect-dir JSON]\n");
    return 2;
  }
  std::printf("corvantiline-bench-parse: figures are printed, never judged; best of %u runs, each in its own "
              "process\noptions: 512 KiB reads, 8 MiB and 65,536 rows per table before a flush\n\n",
              args->runs);
  // Runs a child that does no work, to show how much of each later peak belongs to the process
  // itself and not to parsing.
  const RunFigures idle = corv::bench::run_in_child([] { return RunCounts{}; });
  std::printf("peak memory of an idle measuring process: %.1f MiB\n\n", static_cast<double>(idle.peak_rss_kib) / 1024.0);
  // Pushes out the lines so far before the long runs begin, which matters when stdout is a pipe or
  // a file and so is buffered in blocks.
  std::fflush(stdout);
  bench_single_file(*args);
  std::fflush(stdout);
  bench_directory(*args);
  return 0;
}
