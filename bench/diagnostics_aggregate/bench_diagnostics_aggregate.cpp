// The receiver-diagnostics aggregate of a long range: the answer's bytes and the time to bound and
// write it, unbounded (one row per distinct device time, as before) beside bounded to the rows a
// chart can draw. Rows are synthetic: every catalogue quantity present, distinct times spread over
// the range. Printed, never judged (bench/run-diagnostics-aggregate).
//
//   corvantiline-bench-diagnostics-aggregate [ROWS [DAYS [RUNS]]]   defaults 1750000 365 3

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/records_query/diagnostics_cache.h"

namespace {

using namespace corv;
using Clock = std::chrono::steady_clock;

// One set of synthetic rows is built up front and measured in both variants, so the two differ in
// the bounding alone. Each run copies the rows untimed, then times two steps apart: putting them
// in the answer, bounded or as they are, and writing that answer as JSON. The median is taken over
// the sum of the two steps.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The first three fields are kept as text. If the file cannot be read, the result is just the two
// separating spaces.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark that does not fall
// when memory is released.
long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

receiver_diagnostics::AggregateRows synthetic_rows(std::size_t count, std::int64_t start, std::int64_t end) {
  // The fixed seed gives the same rows on each start with the same arguments.
  std::mt19937_64 random(5);
  std::vector<std::int64_t> times(count);
  // `end` must lie after `start`, since the span is the divisor of the modulo below.
  const auto span = static_cast<std::uint64_t>(end - start);
  for (auto& time : times) time = start + static_cast<std::int64_t>(random() % span);
  std::sort(times.begin(), times.end());
  // unique drops only neighbouring duplicates, so the sort has to come first. The result can hold
  // fewer rows than `count`.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  receiver_diagnostics::AggregateRows rows;
  rows.reserve(times.size());
  for (std::int64_t time : times) {
    auto& row = rows.emplace_back(payloads::ReceiverDiagnosticsAggregateRow{time, "AGGREGATE", {}, {}});
    for (std::size_t i = 0; i < receiver_diagnostics::kCatalogueSize; ++i) {
      const double low = static_cast<double>(random() % 100000) / 37.0;
      row.min_values.set(i, low);
      // The maximum adds 0 to about 142.7 to the minimum, so it is never below it.
      row.max_values.set(i, low + static_cast<double>(random() % 1000) / 7.0);
    }
  }
  return rows;
}

struct Figure {
  std::size_t rows = 0;
  std::size_t bytes = 0;
  double bound_ms = 0;
  double write_ms = 0;
};

Figure measure(const receiver_diagnostics::AggregateRows& rows, std::int64_t start, std::int64_t end, bool bounded) {
  Figure figure;
  // The merged rows are handed over, not copied, as the query does; the copy is not timed.
  receiver_diagnostics::AggregateRows input = rows;
  const auto t_bound = Clock::now();
  payloads::ReceiverDiagnosticsResult answer;
  answer.range_start_micros = start;
  answer.range_end_micros = end;
  // Unbounded rows are only moved and wrapped, so their bound time is the cost of the hand-over.
  answer.aggregate_rows =
      payloads::SharedRows(bounded ? receiver_diagnostics::bound_aggregate(std::move(input), start, end) : std::move(input));
  figure.bound_ms = ms_since(t_bound);
  figure.rows = answer.aggregate_rows.size();
  const auto t_write = Clock::now();
  auto text = json::compact_json(answer);
  figure.write_ms = ms_since(t_write);
  if (!text) {
    std::fprintf(stderr, "write failed\n");
    std::exit(1);
  }
  figure.bytes = text->size();
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'750'000;
  const std::int64_t days = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 365;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::int64_t start = 1'700'000'000'000'000;
  // A day is 86,400,000,000 microseconds.
  const std::int64_t end = start + days * 86'400'000'000;
  const auto rows = synthetic_rows(count, start, end);
  std::printf("receiver_diagnostics aggregate: %zu distinct device times over %lld days, %d runs; load average %s\n",
              rows.size(), static_cast<long long>(days), runs, load_average().c_str());
  for (const bool bounded : {false, true}) {
    std::vector<double> totals;
    Figure figure;
    for (int run = 0; run < runs; ++run) {
      // Overwritten by each run, so the separate bound and write times printed are those of the
      // last run and need not add up to the median.
      figure = measure(rows, start, end, bounded);
      totals.push_back(figure.bound_ms + figure.write_ms);
    }
    // Sorted for the median: three runs take index 1, four take index 2, the upper of the middle
    // two.
    std::sort(totals.begin(), totals.end());
    std::printf("  %-9s rows %8zu  answer %9.1f MiB  bound+write p50 %8.1f ms (bound %6.1f ms, write %8.1f ms)  load %s\n",
                bounded ? "bounded" : "unbounded", figure.rows, static_cast<double>(figure.bytes) / (1024.0 * 1024.0),
                totals[totals.size() / 2], figure.bound_ms, figure.write_ms, load_average().c_str());
  }
  std::printf("  peak RSS %ld MiB (both variants in one process)\n", peak_rss_mib());
  return 0;
}
