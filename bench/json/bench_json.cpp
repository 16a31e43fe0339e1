// corvantiline-bench-json [Google Benchmark flags]
//
// Throughput (bytes/s of JSON text) of the JSON layer on an answer shaped like a large query result:
// 300 000 rows of (microsecond time, count, float value, receiver name). Figures for our writers
// (record → text, record → value → text), our strict reader and the straight-from-text record decoder,
// each beside nlohmann::json's own dump()/parse() of the same value as the baseline. Printed, never judged.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "core/json/parse.h"
#include "core/json/write.h"

namespace bench {

struct Row {
  std::int64_t time_micros = 0;
  std::uint64_t count = 0;
  double value = 0;
  std::string receiver;
};

struct Answer {
  std::vector<Row> rows;
  std::vector<double> totals;
};

}  // namespace bench

template <>
struct corv::json::Record<bench::Row> {
  static constexpr std::string_view name = "Row";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("time_micros", &bench::Row::time_micros), field("count", &bench::Row::count),
                                            field("value", &bench::Row::value), field("receiver", &bench::Row::receiver)};
};

template <>
struct corv::json::Record<bench::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("rows", &bench::Answer::rows), field("totals", &bench::Answer::totals)};
};

namespace {

const bench::Answer& answer() {
  static const bench::Answer a = [] {
    bench::Answer out;
    std::uint64_t state = 42;
    for (int i = 0; i < 300000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      out.rows.push_back({1'600'000'000'000'000 + i * 1'000'003LL, state >> 44, static_cast<double>(state >> 11) / 9007199254740992.0,
                          "VR2W-" + std::to_string(100000 + (state >> 60))});
      out.totals.push_back(static_cast<double>(i) * 0.125);
    }
    return out;
  }();
  return a;
}

const std::string& answer_text() {
  static const std::string text = corv::json::compact_json(answer()).value();
  return text;
}

const corv::json::Value& answer_value() {
  static const corv::json::Value value = corv::json::to_value(answer()).value();
  return value;
}

void record_to_compact_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::compact_json(answer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void record_to_value_to_compact_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::compact(corv::json::to_value(answer()).value()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void value_to_compact_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::compact(answer_value()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void baseline_nlohmann_dump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(answer_value().dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void strict_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::parse(answer_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void baseline_nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::Value::parse(answer_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void record_from_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::from_slice<bench::Answer>(answer_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void record_from_value(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corv::json::from_value<bench::Answer>(answer_value()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

}  // namespace

BENCHMARK(record_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(record_to_value_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(value_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(record_from_text)->Unit(benchmark::kMillisecond);
BENCHMARK(record_from_value)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
