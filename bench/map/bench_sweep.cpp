// The records map's neighbour-pair sweep alone over 100,000 random stations: spread over the whole
// globe, packed into a 50 km square, and a chain along the equator 400 m apart (at 500 m and at 300 m,
// where it finds no pair); 3 warm runs, then RUNS measured runs (default 30) with p50, p95 and max in milliseconds, the pairs found and the peak RSS.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/records_map/records_map.h"

namespace {

using corv::records_map::RecordsMapStation;

std::vector<RecordsMapStation> stations(const std::string& layout, std::size_t count) {
  std::mt19937_64 random(1);
  std::vector<RecordsMapStation> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "station-" + std::to_string(i);
    if (layout == "globe") {
      std::uniform_real_distribution<double> z(-1, 1), lon(-180, 180);
      out.push_back({name, std::asin(z(random)) / 0.017453292519943295, lon(random)});
    } else if (layout == "square") {
      std::uniform_real_distribution<double> lat(45, 45.45), lon(10, 10.63);
      out.push_back({name, lat(random), lon(random)});
    } else {
      // Along the equator 400 m apart, nearly once around.
      out.push_back({name, 0, -179.9 + static_cast<double>(i) * 400 / 111'195.08});
    }
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main() {
  const char* runs_text = std::getenv("RUNS");
  const int runs = runs_text ? std::atoi(runs_text) : 30;
  const corv::records_map::RequestCheck current = [] { return std::expected<void, corv::records_map::RecordsQueryError>{}; };
  // The chain at 300 m finds no pair, so the sweep runs over the whole line.
  const std::vector<std::pair<std::string, double>> cases = {
      {"globe", 500}, {"square", 500}, {"chain", 500}, {"chain", 300}};
  for (const auto& [layout, distance] : cases) {
    const auto set = stations(layout, 100'000);
    std::vector<double> ms;
    std::size_t pairs = 0;
    bool truncated = false;
    for (int run = 0; run < 3 + runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto found = corv::records_map::neighbor_station_pairs(set, distance, current);
      const double elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (run >= 3) ms.push_back(elapsed);
      pairs = found->pairs.size();
      truncated = found->truncated;
    }
    std::printf("sweep %-6s 100000 stations, %3.0f m: p50 %.1f ms  p95 %.1f ms  max %.1f ms  pairs %zu%s\n",
                layout.c_str(), distance, percentile(ms, 0.5), percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()),
                pairs, truncated ? " (cut at 10000)" : "");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
}
