// corvantiline-synth-logs --out DIR --files N --det-rows M --seed S [--threads T]
//
// Writes N synthetic receiver logs into DIR and prints, as JSON on standard output, what each holds
// (rows per record type, distinct transmitters, header facts) and the totals. Exit status 0 on success,
// 1 when a log cannot be written, 2 for bad arguments.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bench/synth/synth.h"

namespace {

constexpr std::string_view kUsage =
    "usage: corvantiline-synth-logs --out DIR --files N --det-rows M --seed S [--threads T]\n";

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns an error text, or nothing when every argument was understood.
std::optional<std::string> parse_arguments(int argc, char** argv, corv::synth::SetOptions& options) {
  bool have_out = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return "missing value for " + std::string(name);
    const std::string_view value = argv[i + 1];
    if (name == "--out") {
      options.out_dir = std::string(value);
      have_out = !value.empty();
      continue;
    }
    const auto number = parse_count(value);
    if (!number) return "not a count: " + std::string(name) + " " + std::string(value);
    if (name == "--files") {
      options.files = *number;
    } else if (name == "--det-rows") {
      options.det_rows = *number;
    } else if (name == "--seed") {
      options.seed = *number;
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(*number);
    } else {
      return "unknown option " + std::string(name);
    }
  }
  if (!have_out) return std::string("--out is required");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  corv::synth::SetOptions options;
  if (const auto problem = parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "corvantiline-synth-logs: %s\n%.*s", problem->c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  const auto report = corv::synth::generate_log_set(options);
  if (!report) {
    std::fprintf(stderr, "corvantiline-synth-logs: %s\n", report.error().message.c_str());
    return 1;
  }
  const std::string json = corv::synth::report_json(*report);
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}
