#pragma once

// The records map through `corvantiline-core --session` on a project applied from generated logs:
// four receivers in a chain (receiver i hears the built-in transmitters of receivers i-1 and i+1),
// each log given two dense days of detections from 2024-03-01 with microsecond times (so no
// detection repeats), and deployment metadata the test saves: stations ST-0 to ST-4 400 m apart
// going east, receiver i at ST-i, the last receiver moved from ST-3 to ST-4 at 12:20 on the first
// day, and a reference tag (not a built-in transmitter) on a device at ST-1. The oracle counts the
// same links and animal detections with the test's own SQL over `DET` joined with that metadata.

#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/commands/tests/records_cli_fixture.h"

namespace corv::map_cli {

using apply_cli::request;
using json::Value;
namespace fs = std::filesystem;
using records_cli::iso_time;
using records_cli::sql_text;

inline constexpr std::int64_t kMinute = 60'000'000;
inline constexpr std::int64_t kHour = 60 * kMinute;
inline constexpr std::int64_t kDay = 24 * kHour;
inline constexpr std::int64_t kDay0 = 1'709'251'200'000'000;  // 2024-03-01T00:00:00Z
inline constexpr std::int64_t kMove = kDay0 + 12 * kHour + 20 * kMinute;
inline constexpr int kReceivers = 4;
inline constexpr int kStations = 5;
inline const std::string kReferenceTag = "A69-9001-77";

inline std::string station(int s) { return "ST-" + std::to_string(s); }

// "YYYY-MM-DD HH:MM:SS.ffffff" of microseconds since the epoch (not before it).
inline std::string log_time(std::int64_t micros) {
  const std::time_t seconds = micros / 1'000'000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1'000'000));
  return text;
}

// Counts by link id ("A->B") or by station name.
using Counts = std::map<std::string, std::uint64_t>;

class MapCliTest : public records_cli::RecordsCliTest {
 protected:
  void SetUp() override {
    RecordsCliTest::SetUp();
    write_logs();
  }

  // The four logs into the project's "logs" folder, replacing what is there.
  void write_logs() {
    fs::remove_all(project_ / "logs");
    fs::create_directories(project_ / "logs");
    generated_.clear();
    for (int i = 0; i < kReceivers; ++i) {
      auto report = synth::write_log_file(
          {.seed = 11, .file_index = static_cast<std::uint64_t>(i), .file_count = kReceivers, .det_rows = 200},
          project_ / "logs");
      ASSERT_TRUE(report) << report.error().message;
      generated_.push_back(*report);
    }
    for (int i = 0; i < kReceivers; ++i) append_dense_days(i);
  }

  std::string serial(int i) const { return *generated_.at(i).inspection.receiver_serial; }
  std::string builtin_id(int i) const { return generated_.at(i).self_transmitter_id; }

  // The stations' positions in degrees: one latitude, 400 m apart going east.
  static double longitude_of(int s) { return 10 + s * 400 / (111'195.08 * std::cos(45 * 0.017453292519943295)); }

  // The metadata described above; `positioned` false leaves every position without coordinates.
  Value metadata(bool positioned = true) const {
    Value stations = Value::array();
    for (int s = 0; s < kStations; ++s) {
      Value attachments = Value::array();
      for (int i = 0; i < kReceivers; ++i) {
        const bool moving = i == kReceivers - 1;
        if (!moving && i == s) attachments.push_back(Value{{"device_serial", serial(i)}});
        if (moving && s == kStations - 2) {
          attachments.push_back(Value{{"device_serial", serial(i)}, {"end_time", iso_time(kMove)}});
        }
        if (moving && s == kStations - 1) {
          attachments.push_back(Value{{"device_serial", serial(i)}, {"start_time", iso_time(kMove)}});
        }
      }
      if (s == 1) attachments.push_back(Value{{"device_serial", "REF-1"}});
      Value position = positioned ? Value{{"latitude", 45.0}, {"longitude", longitude_of(s)}} : Value::object();
      stations.push_back(Value{{"name", station(s)},
                               {"deployments", Value::array({Value{{"device_attachments", attachments},
                                                                   {"positions", Value::array({position})}}})}});
    }
    Value devices = Value::array();
    for (int i = 0; i < kReceivers; ++i) {
      devices.push_back(Value{{"serial_number", serial(i)},
                              {"transmitter_ids", Value::array({Value{{"transmitter_id", builtin_id(i)}}})}});
    }
    devices.push_back(
        Value{{"serial_number", "REF-1"}, {"transmitter_ids", Value::array({Value{{"transmitter_id", kReferenceTag}}})}});
    return Value{{"schema_version", 1}, {"stations", stations}, {"devices", devices}};
  }

  static std::string save_request(const Value& document) {
    return request("metadata_set", Value{{"metadata", document}});
  }
  void save_metadata(const Value& document) const {
    const auto replies = in_project({save_request(document)});
    ASSERT_TRUE(replies.at(0).line.contains("ok")) << replies.at(0).line.dump();
  }

  static Value map_args(std::string_view mode, std::int64_t start, std::int64_t end) {
    return Value{{"range_start_micros", start},
                 {"range_end_micros", end},
                 {"mode", std::string(mode)},
                 {"transmitter_scope", "all_detected"}};
  }
  static std::string map_request(std::string_view mode, std::int64_t start, std::int64_t end) {
    return request("records_map", map_args(mode, start, end));
  }

  // The detections the map counts, by the test's own SQL: links between adjacent stations of
  // built-in transmitters heard by a receiver of another station, or the other transmitters per
  // receiving station; self transmissions never. `only_id` keeps one transmitter id.
  Counts oracle_links(std::int64_t start, std::int64_t end, const std::optional<std::string>& only_id = {}) const {
    std::string adjacent;
    for (int a = 0; a < kStations; ++a) {
      for (int b : {a - 1, a + 1}) {
        if (b < 0 || b >= kStations) continue;
        adjacent += std::string(adjacent.empty() ? "" : ", ") + "(" + sql_text(station(a)) + ", " +
                    sql_text(station(b)) + ")";
      }
    }
    std::string text = detections_sql(start, end) + ", adjacent(src, dst) AS (VALUES " + adjacent +
                       ") SELECT src.station || '->' || dst.station, count(*) FROM d JOIN att dst ON dst.serial = d.s "
                       "AND d.t >= dst.start_us AND d.t < dst.end_us JOIN dev ON dev.id = d.id JOIN att src ON "
                       "src.serial = dev.serial AND d.t >= src.start_us AND d.t < src.end_us JOIN adjacent ON "
                       "adjacent.src = src.station AND adjacent.dst = dst.station WHERE d.id IN (SELECT id FROM "
                       "builtin)";
    if (only_id) text += " AND d.id = " + sql_text(*only_id);
    return counts(text + " GROUP BY 1");
  }
  Counts oracle_animals(std::int64_t start, std::int64_t end) const {
    return counts(detections_sql(start, end) +
                  " SELECT dst.station, count(*) FROM d JOIN att dst ON dst.serial = d.s AND d.t >= dst.start_us AND "
                  "d.t < dst.end_us WHERE d.id NOT IN (SELECT id FROM builtin) GROUP BY 1");
  }

  static Counts links_of(const Value& answer) {
    Counts out;
    for (const auto& link : answer["synctag_links"]) out[link["id"].get<std::string>()] = link["count"].get<std::uint64_t>();
    return out;
  }
  static Counts animals_of(const Value& answer) {
    Counts out;
    for (const auto& r : answer["animal_receivers"]) {
      out[r["station_name"].get<std::string>()] = r["count"].get<std::uint64_t>();
    }
    return out;
  }

  // The timing events of records_map, in order.
  std::vector<Value> map_timings() const {
    std::vector<Value> out;
    for (auto& event : timings()) {
      if (event["command"] == "records_map") out.push_back(event);
    }
    return out;
  }

 private:
  // Two days of detections from kDay0 for receiver i, one about every seven minutes: its own
  // transmitter (a self transmission), its neighbours' built-in transmitters, the reference tag or
  // animal tags. Written in the log's own DET row layout.
  void append_dense_days(int i) {
    const fs::path path = project_ / "logs" / generated_[i].file_name;
    std::string det;
    {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("DET,")) {
          det = line;
          break;
        }
      }
    }
    ASSERT_FALSE(det.empty());
    if (det.ends_with('\r')) det.pop_back();
    const std::string eol = crlf(path) ? "\r\n" : "\n";
    std::vector<std::string> cells;
    {
      std::stringstream in(det);
      for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
      while (static_cast<long>(cells.size()) < std::count(det.begin(), det.end(), ',') + 1) cells.emplace_back();
    }
    for (std::size_t c = 11; c < cells.size(); ++c) cells[c].clear();
    cells[3] = "0";
    cells[4] = "0";
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (std::int64_t n = 0; n * 433 * 1'000'000 < 2 * kDay; ++n) {
      const std::int64_t t = kDay0 + n * 433 * 1'000'000 + i * 17 * 1'000'000 + 123'457;
      std::string id;
      std::string type = "PPM";
      switch (n % 6) {
        case 0: id = builtin_id(i), type = "PPM_SELF"; break;
        case 1: if (i > 0) id = builtin_id(i - 1); break;
        case 2: if (i + 1 < kReceivers) id = builtin_id(i + 1); break;
        case 4: id = kReferenceTag; break;
        default: id = "A69-9001-" + std::to_string(n % 3); break;
      }
      if (id.empty()) continue;
      cells[1] = cells[2] = log_time(t);
      cells[8] = type;
      cells[9] = id;
      cells[10] = id.substr(id.rfind('-') + 1);
      std::string line;
      for (std::size_t c = 0; c < cells.size(); ++c) line += (c ? "," : "") + cells[c];
      out << line << eol;
    }
  }

  static bool crlf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    std::getline(in, first);
    return first.ends_with('\r');
  }

  // The CTEs: d (external detections in range), builtin (receivers' own ids), att (who stood where
  // when), dev (whose transmitter).
  std::string detections_sql(std::int64_t start, std::int64_t end) const {
    const std::string open_start = std::to_string(INT64_MIN);
    const std::string open_end = std::to_string(INT64_MAX);
    std::string att;
    auto add = [&](const std::string& serial, const std::string& name, std::string from, std::string to) {
      att += std::string(att.empty() ? "" : ", ") + "(" + sql_text(serial) + ", " + sql_text(name) + ", " + from +
             ", " + to + ")";
    };
    for (int i = 0; i + 1 < kReceivers; ++i) add(serial(i), station(i), open_start, open_end);
    add(serial(kReceivers - 1), station(kStations - 2), open_start, std::to_string(kMove));
    add(serial(kReceivers - 1), station(kStations - 1), std::to_string(kMove), open_end);
    add("REF-1", station(1), open_start, open_end);
    std::string dev = "(" + sql_text(kReferenceTag) + ", 'REF-1')";
    for (int i = 0; i < kReceivers; ++i) dev += ", (" + sql_text(builtin_id(i)) + ", " + sql_text(serial(i)) + ")";
    return "WITH d AS (SELECT trim(\"Serial Number\") AS s, epoch_us(\"Device Time (UTC)\") AS t, trim(\"Full ID\") AS "
           "id FROM \"DET\" WHERE NOT COALESCE(right(\"Detection Type\", 5) = '_SELF', FALSE) AND "
           "epoch_us(\"Device Time (UTC)\") >= " + std::to_string(start) + " AND epoch_us(\"Device Time (UTC)\") < " +
           std::to_string(end) + " AND trim(\"Serial Number\") != '' AND trim(\"Full ID\") != ''), builtin AS "
           "(SELECT trim(\"Full ID\") AS id FROM \"DET\" WHERE right(\"Detection Type\", 5) = '_SELF' UNION SELECT "
           "trim(\"Full ID\") FROM \"CFG_TRANSMITTER\" WHERE \"Full ID\" IS NOT NULL), att(serial, station, start_us, "
           "end_us) AS (VALUES " + att + "), dev(id, serial) AS (VALUES " + dev + ")";
  }

  Counts counts(const std::string& text) const {
    Counts out;
    for (const auto& row : sql(text)) out[row[0].get<std::string>()] = row[1].get<std::uint64_t>();
    return out;
  }
};

}  // namespace corv::map_cli
