// corvantiline-bench-json [Google Benchmark flags]
//
// Throughput (bytes/s of JSON text) of the JSON layer on two inputs: an answer shaped like a large
// query result, 300 000 rows of (microsecond time, count, float value, receiver name), and a pretty
// expanded-metadata document of about 30 MB (3 000 stations, 30 000 devices). Figures for our writers
// (record → text, record → value → text, value → text), our strict reader and the straight-from-text
// record decoder, each beside nlohmann::json's own dump()/parse() of the same text and, when the
// build found simdjson, simdjson's DOM parse. The *_reference rows are the previous routes (a virtual
// call per step) that the fast ones must match byte for byte. The floor_* rows time alone the stages
// no route avoids (a fresh text's memory, float digits, nlohmann's object building, the records'
// own allocations); answer_floats_writer_text times the writers' own float text beside the
// std::to_chars floor. Printed, never judged.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "core/json/float_text.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "bench/metadata/metadata_document.h"

#ifdef CORV_BENCH_SIMDJSON
#include <simdjson.h>
#endif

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

// Runs `work` for the state's iterations and counts `text`'s bytes once per run.
template <class F>
void throughput(benchmark::State& state, const std::string& text, F work) {
  for (auto _ : state) benchmark::DoNotOptimize(work());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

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
  throughput(state, answer_text(), [&] { return corv::json::compact_json(answer()); });
}

// The previous writer (a virtual call per step), kept in the library as the reference for the fast one.
void record_to_compact_text_reference(benchmark::State& state) {
  auto run = [](corv::json::Sink& sink) { corv::json::encode(sink, answer()); };
  throughput(state, answer_text(), [&] { return corv::json::detail::encode_text(false, run); });
}

void record_to_value_to_compact_text(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::compact(corv::json::to_value(answer()).value()); });
}

void value_to_compact_text(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::compact(answer_value()); });
}

void baseline_nlohmann_dump(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return answer_value().dump(); });
}

void strict_parse(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::parse(answer_text()); });
}

void baseline_nlohmann_parse(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::Value::parse(answer_text()); });
}

void record_from_text(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::from_slice<bench::Answer>(answer_text()); });
}

// The reference route: the same reader behind Source&, every step a virtual call.
void record_from_text_reference(benchmark::State& state) {
  throughput(state, answer_text(), [&] {
    bench::Answer out;
    auto run = [&out](corv::json::Source& source) { return corv::json::decode(source, out); };
    return corv::json::detail::decode_text(answer_text(), run).has_value();
  });
}

void record_from_value(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::from_value<bench::Answer>(answer_value()); });
}

// ---- Floors: the stages no codec route avoids, each timed alone ----------------------------------

// A new text of the answer's size, every byte written once: the allocation and first touch of the
// memory that any writer returning a fresh string pays.
std::string fresh_text(std::size_t size) {
  std::string out;
  out.resize_and_overwrite(size, [](char* p, std::size_t n) {
    std::memset(p, 'x', n);
    return n;
  });
  return out;
}

void floor_fresh_text_of_answer_size(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return fresh_text(answer_text().size()); });
}

// Shortest round-trip digits of the answer's floats (values and totals) with std::to_chars into a
// warm buffer: the float formatting the writer cannot do without.
void floor_answer_floats_to_chars(benchmark::State& state) {
  static std::string scratch(64, '\0');
  throughput(state, answer_text(), [&] {
    std::size_t total = 0;
    for (const auto& row : answer().rows) total += static_cast<std::size_t>(std::to_chars(scratch.data(), scratch.data() + 64, row.value).ptr - scratch.data());
    for (const double total_value : answer().totals) total += static_cast<std::size_t>(std::to_chars(scratch.data(), scratch.data() + 64, total_value).ptr - scratch.data());
    return total;
  });
}

// The same floats in the writers' own text (shortest digits laid out by their rules), into a warm
// buffer: the part of record -> text spent on floats.
void answer_floats_writer_text(benchmark::State& state) {
  static std::string scratch(corv::json::detail::kFloatTextMax, '\0');
  throughput(state, answer_text(), [&] {
    std::size_t total = 0;
    for (const auto& row : answer().rows) total += static_cast<std::size_t>(corv::json::detail::write_float_text(scratch.data(), row.value, true) - scratch.data());
    for (const double total_value : answer().totals) total += static_cast<std::size_t>(corv::json::detail::write_float_text(scratch.data(), total_value, true) - scratch.data());
    return total;
  });
}

// nlohmann building the parsed answer's tree again (a deep copy): the object building that any
// parse into a value tree pays, without reading any text.
void floor_nlohmann_tree_build(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return corv::json::Value(answer_value()); });
}

// The answer's records built again (a deep copy): the allocation floor of decoding them.
void floor_answer_records_copy(benchmark::State& state) {
  throughput(state, answer_text(), [&] { return bench::Answer(answer()); });
}

#ifdef CORV_BENCH_SIMDJSON
void baseline_simdjson_parse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(answer_text());
  throughput(state, answer_text(), [&] { return parser.parse(padded).error(); });
}
#endif

// ---- The expanded-metadata document ---------------------------------------------------------------

const corv::expanded_metadata::ExpandedMetadataFile& metadata() {
  static const auto document = bench::make_metadata_document(3000, 30000);
  return document;
}

const std::string& metadata_text() {
  static const std::string text = corv::expanded_metadata::to_text(metadata()).value();
  return text;
}

void metadata_to_pretty_text(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return corv::expanded_metadata::to_text(metadata()); });
}

void metadata_to_pretty_text_reference(benchmark::State& state) {
  auto run = [](corv::json::Sink& sink) { corv::json::encode(sink, metadata()); };
  throughput(state, metadata_text(), [&] { return corv::json::detail::encode_text(true, run); });
}

void metadata_from_text(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return corv::expanded_metadata::from_text(metadata_text()); });
}

void metadata_strict_parse(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return corv::json::parse(metadata_text()); });
}

void metadata_baseline_nlohmann_parse(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return corv::json::Value::parse(metadata_text()); });
}

void metadata_baseline_nlohmann_dump(benchmark::State& state) {
  static const corv::json::Value value = corv::json::Value::parse(metadata_text());
  throughput(state, metadata_text(), [&] { return value.dump(2); });
}

void metadata_floor_nlohmann_tree_build(benchmark::State& state) {
  static const corv::json::Value value = corv::json::Value::parse(metadata_text());
  throughput(state, metadata_text(), [&] { return corv::json::Value(value); });
}

// The document's records built again (a deep copy): the allocation floor of decoding them.
void metadata_floor_records_copy(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return corv::expanded_metadata::ExpandedMetadataFile(metadata()); });
}

void metadata_floor_fresh_text(benchmark::State& state) {
  throughput(state, metadata_text(), [&] { return fresh_text(metadata_text().size()); });
}

#ifdef CORV_BENCH_SIMDJSON
void metadata_baseline_simdjson_parse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(metadata_text());
  throughput(state, metadata_text(), [&] { return parser.parse(padded).error(); });
}
#endif

}  // namespace

BENCHMARK(record_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(record_to_compact_text_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(record_to_value_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(value_to_compact_text)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(record_from_text)->Unit(benchmark::kMillisecond);
BENCHMARK(record_from_text_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(record_from_value)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_fresh_text_of_answer_size)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_answer_floats_to_chars)->Unit(benchmark::kMillisecond);
BENCHMARK(answer_floats_writer_text)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_nlohmann_tree_build)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_answer_records_copy)->Unit(benchmark::kMillisecond);
#ifdef CORV_BENCH_SIMDJSON
BENCHMARK(baseline_simdjson_parse)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(metadata_to_pretty_text)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_to_pretty_text_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_baseline_nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_from_text)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_strict_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_baseline_nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_floor_fresh_text)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_floor_nlohmann_tree_build)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_floor_records_copy)->Unit(benchmark::kMillisecond);
#ifdef CORV_BENCH_SIMDJSON
BENCHMARK(metadata_baseline_simdjson_parse)->Unit(benchmark::kMillisecond);
#endif

// The inputs are built before any benchmark runs, so none of them pays for it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  answer_text();
  answer_value();
  metadata_text();
  std::printf("inputs: query answer %.1f MB compact, metadata document %.1f MB pretty\n",
              static_cast<double>(answer_text().size()) / 1e6, static_cast<double>(metadata_text().size()) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
