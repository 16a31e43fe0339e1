// The records map benchmark over an applied project of generated logs, with deployment metadata made
// from the Dataset: a station per receiver 400 m apart in a chain (in the generator's receiver order,
// so each receiver's neighbours stand at the next stations), every third receiver moved to a station
// 400 m north at 05:20 on day 11, each receiver a device carrying its own transmitter. Synctag and
// animal modes over the whole Dataset (daily plan), 30 days (hourly plan), 10:30 on day 10 to 15:45
// on day 12 (hybrid) and 45 minutes across the move (raw). Each request runs warm-up times and then
// measured times; printed are p50/p95/max milliseconds, the path and the phases of the timing event,
// links or station entries, and as baseline one plain DuckDB statement counting the same links (or
// entries) from the hourly roll-up with the stations fixed. Figures are printed, never judged.
//
//   corvantiline-bench-map --project DIR [--warm 3] [--runs 30]
//
// DIR holds the logs; when its Dataset holds no detections yet the logs are applied first (the
// project is kept for later runs).

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/records_bench.h"
#include "core/backend_session/backend_services.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/text_forms.h"
#include "core/records_map/records_map.h"
#include "core/records_query/sql_rows.h"
#include "core/records_query_context/records_query_context.h"

namespace {

namespace fs = std::filesystem;
namespace em = corv::expanded_metadata;
namespace rm = corv::records_map;
using corv::bench::measure;
using corv::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr double kSpacingDegrees = 400 / 111'195.08;

// (receiver serial, its own transmitter id) from the configured transmitters, by serial.
std::vector<std::pair<std::string, std::string>> receivers_with_transmitters(const corv::records_db::RecordsDb& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto lease = db.lease_read_connection("bench");
  if (!lease) return out;
  auto result = lease->connection().query(
      "SELECT trim(\"Serial Number\"), min(trim(\"Full ID\")) FROM \"CFG_TRANSMITTER\" GROUP BY 1 ORDER BY 1");
  if (!result) return out;
  corv::records_query::sql::for_each_row(*result, [&](const corv::records_query::sql::Columns& c, idx_t row) {
    out.emplace_back(c.column(0).text(row), c.column(1).text(row));
    return true;
  });
  return out;
}

std::string timestamp(std::int64_t micros) { return *em::format_canonical_timestamp(micros / 1000); }

em::StationDeployment deployment_at(double latitude, double longitude) {
  em::StationDeployment deployment;
  em::HostPositionInterval position;
  position.latitude = latitude;
  position.longitude = longitude;
  deployment.positions.push_back(position);
  return deployment;
}

struct Layout {
  em::ExpandedMetadataFile document;
  std::map<std::string, std::string> station_of_serial;  // before the move
  std::map<std::string, std::string> station_of_transmitter;
  std::vector<std::pair<std::string, std::string>> neighbours;  // adjacent chain stations, both ways
};

Layout make_layout(const std::vector<std::pair<std::string, std::string>>& receivers, std::int64_t move) {
  Layout layout;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const auto& [serial, transmitter] = receivers[i];
    const std::string name = "ST-" + std::to_string(i);
    const double longitude = 10 + static_cast<double>(i) * kSpacingDegrees / std::cos(45 * 0.017453292519943295);
    em::StationDeployment deployment = deployment_at(45, longitude);
    em::DeviceAttachment attachment;
    attachment.device_serial = serial;
    if (i % 3 == 0) {
      attachment.end_time = timestamp(move);
      em::StationDeployment moved = deployment_at(45 + kSpacingDegrees, longitude);
      em::DeviceAttachment later;
      later.device_serial = serial;
      later.start_time = timestamp(move);
      moved.device_attachments.push_back(later);
      layout.document.stations.push_back({name + "-b", {moved}});
    }
    deployment.device_attachments.push_back(attachment);
    layout.document.stations.push_back({name, {deployment}});
    layout.document.devices.push_back({serial, {}, {}, {{transmitter}}});
    layout.station_of_serial[serial] = name;
    layout.station_of_transmitter[transmitter] = name;
    if (i > 0) {
      const std::string previous = "ST-" + std::to_string(i - 1);
      layout.neighbours.emplace_back(previous, name);
      layout.neighbours.emplace_back(name, previous);
    }
  }
  return layout;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// One statement on the hourly roll-up counting the links (or the animal entries) of [start, end)
// with every receiver at its first station.
std::string baseline_sql(const Layout& layout, rm::RecordsMapMode mode, std::int64_t start, std::int64_t end) {
  std::string rx, tx, pairs;
  for (const auto& [serial, name] : layout.station_of_serial) {
    rx += std::string(rx.empty() ? "" : ", ") + "(" + quoted(serial) + ", " + quoted(name) + ")";
  }
  for (const auto& [id, name] : layout.station_of_transmitter) {
    tx += std::string(tx.empty() ? "" : ", ") + "(" + quoted(id) + ", " + quoted(name) + ")";
  }
  for (const auto& [a, b] : layout.neighbours) {
    pairs += std::string(pairs.empty() ? "" : ", ") + "(" + quoted(a) + ", " + quoted(b) + ")";
  }
  const std::string head = "WITH rx(serial, station) AS (VALUES " + rx + "), tx(id, station) AS (VALUES " + tx +
                           "), pairs(src, dst) AS (VALUES " + pairs + ") ";
  const std::string where = " WHERE r.hour_start_micros >= " + std::to_string(start) +
                            " AND r.hour_start_micros < " + std::to_string(end) + " AND NOT r.is_self_transmission";
  if (mode == rm::RecordsMapMode::animal_detections) {
    return head + "SELECT rx.station, sum(r.detection_count) FROM _det_hour_receiver_transmitter_rollup r JOIN rx ON "
                  "rx.serial = r.receiver_serial" + where +
           " AND r.transmitter_full_id NOT IN (SELECT id FROM tx) GROUP BY 1";
  }
  return head + "SELECT tx.station, rx.station, sum(r.detection_count) FROM _det_hour_receiver_transmitter_rollup r "
                "JOIN rx ON rx.serial = r.receiver_serial JOIN tx ON tx.id = r.transmitter_full_id JOIN pairs ON "
                "pairs.src = tx.station AND pairs.dst = rx.station" + where + " GROUP BY 1, 2";
}

std::string number(const Value& value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value.is_number() ? value.get<double>() : -1.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = corv::bench::open_records_bench(argc, argv, "corvantiline-bench-map", "map-app");
  if (!bench) return 1;
  auto& s = *bench->services;
  const int warm = bench->warm;
  const int runs = bench->runs;
  const auto db = s.current_records_db();
  const auto extent = db->time_extent();
  if (!extent.min_micros) return 1;
  const std::int64_t first_day = *extent.min_micros / kDay * kDay;
  const std::int64_t end_day = (*extent.max_micros / kDay + 1) * kDay;
  const std::int64_t move = first_day + 11 * kDay + 5 * kHour + 20 * kMinute;
  const auto receivers = receivers_with_transmitters(*db);
  const auto layout = make_layout(receivers, move);
  const auto document = std::make_shared<const em::ExpandedMetadataFile>(layout.document);
  auto loaders = corv::records_query_context::project_metadata_loaders();
  loaders.load = [&](const fs::path&)
      -> std::expected<std::shared_ptr<const em::ExpandedMetadataFile>, corv::records_query_context::MetadataFailure> {
    return document;
  };
  std::printf("Dataset: %llu records, %zu receivers with a transmitter, %zu stations, days %lld..%lld\n",
              static_cast<unsigned long long>(db->record_count()), receivers.size(), layout.document.stations.size(),
              static_cast<long long>(first_day / kDay), static_cast<long long>(end_day / kDay));

  struct Range {
    std::string label;
    std::int64_t start;
    std::int64_t end;
    bool baseline;  // whole hours: the hourly roll-up can count it
  };
  const std::vector<Range> ranges = {
      {"whole Dataset (daily)", first_day, end_day, true},
      {"30 days (hourly)", first_day + kHour, first_day + 30 * kDay + kHour, true},
      {"day 10 10:30 to day 12 15:45 (hybrid)", first_day + 10 * kDay + 10 * kHour + 30 * kMinute,
       first_day + 12 * kDay + 15 * kHour + 45 * kMinute, false},
      {"45 minutes across the move (raw)", move - 15 * kMinute, move + 30 * kMinute, false},
  };
  std::printf("%-9s %-40s %9s %9s %9s  %-44s %-28s %8s %12s\n", "mode", "range", "p50 ms", "p95 ms", "max ms", "path",
              "metadata/scope/aggregate ms", "entries", "baseline ms");
  for (const auto mode : {rm::RecordsMapMode::synctag_performance, rm::RecordsMapMode::animal_detections}) {
    const bool synctag = mode == rm::RecordsMapMode::synctag_performance;
    for (const auto& range : ranges) {
      rm::RecordsMapArgs args;
      args.range_start_micros = range.start;
      args.range_end_micros = range.end;
      args.mode = mode;
      bench->events->clear();
      std::size_t entries = 0;
      std::string failure;
      const auto figures = measure(warm, runs, [&] {
        auto context = corv::records_query_context::begin_records_query(s, "records_map", loaders);
        if (!context) {
          failure = context.error().message;
          return;
        }
        auto answer = rm::run_records_map(*context, args);
        if (!answer) {
          failure = answer.error().message;
          return;
        }
        entries = synctag ? answer->synctag_links.size() : answer->animal_receivers.size();
      });
      const Value event = bench->events->last("core_query_timing");
      std::string path = failure.empty() ? event.value("source", std::string("?")) : "failed: " + failure;
      if (event.contains("hour_rollup_fallback_reason") && event["hour_rollup_fallback_reason"].is_string()) {
        path += " (" + event["hour_rollup_fallback_reason"].get<std::string>() + ")";
      }
      const std::string phases =
          number(event["metadata_ms"]) + "/" + number(event["scope_ms"]) + "/" + number(event["aggregate_ms"]);
      std::string baseline = "-";
      if (range.baseline) {
        auto lease = db->lease_read_connection("bench");
        const std::string statement = baseline_sql(layout, mode, range.start, range.end);
        const auto base = measure(warm, runs, [&] { (void)lease->connection().query(statement); });
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", base.p95);
        baseline = text;
      }
      std::printf("%-9s %-40s %9.2f %9.2f %9.2f  %-44s %-28s %8zu %12s\n", synctag ? "synctag" : "animal",
                  range.label.c_str(), figures.p50, figures.p95, figures.max, path.c_str(), phases.c_str(), entries,
                  baseline.c_str());
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.1f MiB (baseline column: p95 of the plain hourly roll-up statement)\n",
              usage.ru_maxrss / 1024.0);
  return 0;
}
