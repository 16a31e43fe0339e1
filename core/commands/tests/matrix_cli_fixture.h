/*
 * Builds a Dataset with known moves, tags and repeated detections, runs the driver on it and
 * computes the expected matrix cells independently in SQL. `SetUp` fixes the order: logs are
 * written and applied, `learn_dataset` reads receivers, ids and times back from `DET`, and
 * `save_metadata` turns them into attachments and transmitters. Those two lists are the shared
 * state: the saved JSON document and the oracle's joins are both made from them, so they cannot
 * drift apart. A test sends a `grid` through `session`, reads the answer with `cells_of` and
 * compares it with `oracle`; `events` reads what the driver recorded on the way.
 */
#pragma once

// The matrix commands through `corvantiline-core --session` on a project applied from generated logs
// (one log with a few detections repeated) and deployment metadata saved through the driver: a
// station per receiver, every receiver also a device that carries its own transmitter ids, the
// first receiver moved to the second one's station at 12:20 of a busy day, and tags on two animals.
// Beside the answers: an SQL oracle over `DET` joined with the same metadata, written as VALUES
// lists, and the instrumentation events of the driver, name and payload.

#include <ctime>
#include <fstream>
#include <limits>
#include <set>

#include "core/commands/tests/records_cli_fixture.h"

namespace corv::matrix_cli {

using apply_cli::request;
using json::Value;
using records_cli::iso_time;
using records_cli::request_with_id;
using records_cli::sql_text;
namespace fs = std::filesystem;

inline constexpr std::int64_t kMinute = 60'000'000;
inline constexpr std::int64_t kHour = 3'600'000'000;
inline constexpr std::int64_t kDay = 86'400'000'000;
// Open bounds are the extreme values and not nulls, so the oracle can compare every time with
// plain `>=` and `<`; `save_metadata` leaves such a bound out of the document.
inline constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

// Rounds down for negative values too: 25 with unit 10 gives 20, -1 gives -10 and -10 stays -10.
// `kOpen` must not be passed, as negating the smallest 64-bit value overflows.
inline std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
  return value >= 0 ? value / unit * unit : -((-value + unit - 1) / unit) * unit;
}

inline Value grid(std::int64_t start, std::int64_t end, std::int64_t width, std::int64_t origin,
                  std::string_view perspective, std::string_view metric = "detection_count") {
  return Value{{"range_start_micros", start},  {"range_end_micros", end},
               {"bucket_width_micros", width}, {"bucket_origin_micros", origin},
               {"perspective", std::string(perspective)}, {"metric", std::string(metric)}};
}

// (row, bucket start) → [detections, distinct opposite values].
using Cells = std::map<std::pair<std::string, std::int64_t>, std::pair<std::uint64_t, std::uint64_t>>;

// Replaces each row index by the row's name, so the result can be compared with the oracle
// whatever order the rows come in. Two cells with the same row and start would collapse into one,
// the later winning.
inline Cells cells_of(const Value& answer) {
  Cells cells;
  const Value& rows = answer["rows"];
  for (const auto& c : answer["cells"]) {
    cells[{rows[c["row_index"].get<std::size_t>()].get<std::string>(), c["start_micros"].get<std::int64_t>()}] = {
        c["detection_count"].get<std::uint64_t>(), c["distinct_count"].get<std::uint64_t>()};
  }
  return cells;
}

// Half-open: the device is at the host from `start` up to but not including `end`. The defaults
// mean for all time.
struct Attachment {
  std::string device;
  std::string kind;  // "station" or "animal"
  std::string host;
  std::int64_t start = kOpen;
  std::int64_t end = kOpenEnd;
};

class MatrixCliTest : public records_cli::RecordsCliTest {
 protected:
  void SetUp() override {
    RecordsCliTest::SetUp();
    // The folder set up by the base class is replaced, and `generated_` restarts with it, so both
    // hold just the three logs made here.
    fs::remove_all(project_ / "logs");
    fs::create_directories(project_ / "logs");
    generated_.clear();
    for (std::uint64_t i = 0; i < 3; ++i) generated_.push_back(generate(i, 1500));
    // Has to come before the apply, so that the repeats reach the Dataset. Only the first log gets
    // them.
    repeat_some_detections(project_ / "logs" / generated_[0].file_name);
    apply_all(generated_keys());
    // Reads `DET`, so it needs the apply before it, and fills the lists that `save_metadata`
    // indexes.
    learn_dataset();
    save_metadata();
  }

  // Every 97th detection of the log written twice in a row: the same detection in the Dataset twice.
  static void repeat_some_detections(const fs::path& path) {
    // The file is read to its end and closed before it is truncated and written again under the
    // same name; binary mode keeps its line ends as they are.
    std::ifstream in(path, std::ios::binary);
    std::string out;
    std::size_t detections = 0;
    for (std::string line; std::getline(in, line);) {
      out += line + "\n";
      // A log with 200 detections gets its 97th and 194th twice; other lines are copied but not
      // counted.
      if (line.starts_with("DET,") && ++detections % 97 == 0) out += line + "\n";
    }
    in.close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
  }

  void learn_dataset() {
    // Sorted by serial number, so `receivers_[0]`, the one that moves, is the lowest serial and
    // not necessarily the receiver of the first log.
    for (const auto& row : sql("SELECT DISTINCT trim(\"Serial Number\") FROM \"DET\" ORDER BY 1")) {
      receivers_.push_back(row[0].get<std::string>());
    }
    ASSERT_GE(receivers_.size(), 3u);
    // A detection type ending in `_SELF` ties a transmitter id to the receiver that logged it,
    // which is how the ids a receiver carries are found.
    for (const auto& row : sql("SELECT DISTINCT trim(\"Serial Number\"), trim(\"Full ID\") FROM \"DET\" WHERE "
                               "right(\"Detection Type\", 5) = '_SELF' ORDER BY 1, 2")) {
      own_ids_[row[0].get<std::string>()].push_back(row[1].get<std::string>());
    }
    // The three most frequent ids that no receiver carries itself. A missing detection type counts
    // as not `_SELF`, and ties are broken by id so each run picks the same three.
    for (const auto& row : sql("SELECT trim(\"Full ID\") AS id FROM \"DET\" WHERE NOT COALESCE(right(\"Detection "
                               "Type\", 5) = '_SELF', FALSE) AND trim(\"Full ID\") NOT IN (SELECT trim(\"Full ID\") "
                               "FROM \"DET\" WHERE right(\"Detection Type\", 5) = '_SELF') GROUP BY id ORDER BY "
                               "count(*) DESC, id LIMIT 3")) {
      tagged_.push_back(row[0].get<std::string>());
    }
    ASSERT_EQ(tagged_.size(), 3u);
    const auto extent = sql("SELECT min(epoch_us(\"Device Time (UTC)\")), max(epoch_us(\"Device Time (UTC)\")) FROM \"DET\"");
    min_ = extent.at(0)[0].get<std::int64_t>();
    max_ = extent.at(0)[1].get<std::int64_t>();
    // The move: 12:20 of the first receiver's busiest day.
    const auto busiest = sql("SELECT epoch_us(\"Device Time (UTC)\") // 86400000000 AS d FROM \"DET\" WHERE trim(\"Serial "
                             "Number\") = " + sql_text(receivers_[0]) + " GROUP BY d ORDER BY count(*) DESC, d LIMIT 1");
    move_day_ = busiest.at(0)[0].get<std::int64_t>() * kDay;
    // Twenty past the hour, so the hour bucket from 12:00 to 13:00 is split between two stations.
    move_ = move_day_ + 12 * kHour + 20 * kMinute;
  }

  std::string station_of(std::size_t receiver) const { return "Station " + receivers_.at(receiver); }

  // The deployment as the oracle joins it, and as the metadata document says it.
  void save_metadata() {
    // Appends to `attachments_` and `transmitters_`, so it is meant to run once per test; a second
    // call would enter every device twice and the oracle's lookups would find two hosts.
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      if (i == 0) {
        attachments_.push_back({receivers_[0], "station", station_of(0), kOpen, move_});
        // Starts at the very instant the first attachment ends. With half-open ranges a detection
        // at `move_` belongs to the second station alone, with neither a gap nor an overlap.
        attachments_.push_back({receivers_[0], "station", station_of(1), move_, kOpenEnd});
      } else {
        attachments_.push_back({receivers_[i], "station", station_of(i)});
      }
      for (const auto& id : own_ids_[receivers_[i]]) transmitters_.emplace_back(id, receivers_[i]);
    }
    // TAG-1 carries two ids, so the rows of its serial and its animal have to bring two
    // transmitters together.
    transmitters_.emplace_back(tagged_[0], "TAG-1");
    transmitters_.emplace_back(tagged_[1], "TAG-1");
    transmitters_.emplace_back(tagged_[2], "TAG-2");
    // Fish A is tagged from 06:00 of the move day: earlier detections of TAG-1 have a device but
    // no animal, and must not appear in an animal row.
    attachments_.push_back({"TAG-1", "animal", "Fish A", move_day_ + 6 * kHour, kOpenEnd});
    attachments_.push_back({"TAG-2", "animal", "Fish B"});

    auto attach = [](const Attachment& a) {
      Value out{{"device_serial", a.device}};
      if (a.start != kOpen) out["start_time"] = iso_time(a.start);
      if (a.end != kOpenEnd) out["end_time"] = iso_time(a.end);
      return out;
    };
    // Gathers the attachments by host name, so the second receiver's station ends up with two
    // devices: its own and the moved one.
    auto hosts = [&](std::string_view kind) {
      std::map<std::string, Value> by_host;
      for (const auto& a : attachments_) {
        if (a.kind != kind) continue;
        if (!by_host.contains(a.host)) by_host[a.host] = Value::array();
        by_host[a.host].push_back(attach(a));
      }
      Value list = Value::array();
      for (auto& [name, attached] : by_host) {
        // One deployment without limits per host; the times that matter are on the attachments.
        Value deployment{{"start_time", nullptr}, {"end_time", nullptr}, {"device_attachments", attached}};
        if (kind == "station") deployment["positions"] = Value::array();
        list.push_back(Value{{"name", name}, {"deployments", Value::array({deployment})}});
      }
      return list;
    };
    std::map<std::string, Value> devices;
    // Every device gets an entry first, so a receiver with no ids of its own is still listed, with
    // an empty array.
    for (const auto& r : receivers_) devices[r] = Value::array();
    devices["TAG-1"] = Value::array();
    devices["TAG-2"] = Value::array();
    for (const auto& [id, device] : transmitters_) devices[device].push_back(Value{{"transmitter_id", id}});
    Value device_list = Value::array();
    for (auto& [serial, ids] : devices) device_list.push_back(Value{{"serial_number", serial}, {"transmitter_ids", ids}});
    metadata_ = Value{{"schema_version", 1},         {"updated_at", nullptr},
                      {"animals", hosts("animal")}, {"stations", hosts("station")},
                      {"devices", device_list}};
    const auto saved = session({request("metadata_set", Value{{"metadata", metadata_}})});
    ASSERT_TRUE(saved.at(0).contains("ok")) << saved.at(0).dump();
  }

  // The answer lines of one session that opens the project and runs `requests` (progress lines
  // left out), with instrumentation appended to `instrumentation()` and `env` set for the driver.
  std::vector<Value> session(const std::vector<std::string>& requests,
                             const std::vector<std::string>& env = {}) const {
    std::string input = request("project_open", Value{{"path", project_.string()}});
    for (const auto& r : requests) input += r;
    // `/usr/bin/env` takes NAME=value arguments before the program, so the extra variables have to
    // come first.
    std::vector<std::string> args = env;
    for (const std::string& a : {std::string(CORV_CORE_BINARY), std::string("--data-dir"), (root_ / "app").string(),
                                 std::string("--instrumentation-file"), instrumentation().string(),
                                 std::string("--session")}) {
      args.push_back(a);
    }
    const auto run = testing::run_process("/usr/bin/env", args, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Value> answers;
    std::size_t start = 0;
    // Takes whole lines only; text after the last line break is not parsed.
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      Value line = Value::parse(run.out.substr(start, end - start));
      if (!line.contains("progress")) answers.push_back(std::move(line));
    }
    EXPECT_EQ(answers.size(), requests.size() + 1) << run.out;
    // With the wrong number of answers the caller gets one null per request, so indexing stays in
    // range and the test fails on its own checks.
    if (answers.size() != requests.size() + 1) return std::vector<Value>(requests.size());
    EXPECT_EQ(answers[0]["ok"]["kind"], "opened") << answers[0].dump();
    // Dropping the reply to `project_open` makes answer i belong to request i.
    answers.erase(answers.begin());
    return answers;
  }

  // The instrumentation events named `name` so far, payloads in order.
  std::vector<Value> events(std::string_view name) const {
    // The driver appends to one file across sessions, so events of earlier calls are included
    // until `clear_events`. A file that does not exist yet gives an empty list.
    std::vector<Value> payloads;
    std::ifstream in(instrumentation());
    for (std::string line; std::getline(in, line);) {
      Value event = Value::parse(line);
      if (event["name"] == name) payloads.push_back(event["payload"]);
    }
    return payloads;
  }
  // Forgets the events recorded so far.
  void clear_events() const { fs::remove(instrumentation()); }

  // The oracle's rows: detections (`distinct_only`: each (receiver, time, id, kind) once, as the
  // roll-ups count them) with their row id and opposite value for `perspective`, resolved through the
  // deployment; rows without a row id are left out.
  std::string oracle_rows(std::string_view perspective, bool distinct_only) const {
    // Both lists need at least one entry, since an empty VALUES list is not valid SQL;
    // `save_metadata` sees to that.
    std::string st = "(VALUES ", tx = "(VALUES ";
    bool first = true;
    for (const auto& a : attachments_) {
      st += std::string(first ? "" : ", ") + "(" + sql_text(a.device) + ", " + sql_text(a.kind) + ", " +
            sql_text(a.host) + ", " + std::to_string(a.start) + ", " + std::to_string(a.end) + ")";
      first = false;
    }
    first = true;
    for (const auto& [id, device] : transmitters_) {
      tx += std::string(first ? "" : ", ") + "(" + sql_text(id) + ", " + sql_text(device) + ")";
      first = false;
    }
    st += ") host(device, kind, name, s, e)";
    tx += ") tx(id, device)";
    // A lookup by device and detection time that yields null when the device was at no host of
    // that kind then. It relies on attachments of one device and kind not overlapping, or it would
    // find more than one name.
    auto host_at = [&](std::string_view device_expr, std::string_view kind) {
      return "(SELECT name FROM " + st + " WHERE host.device = " + std::string(device_expr) + " AND host.kind = '" +
             std::string(kind) + "' AND det.t >= host.s AND det.t < host.e)";
    };
    const std::string device = "(SELECT device FROM " + tx + " WHERE tx.id = det.id)";
    // Starts from `receiver_serial` and overrides what differs. Receiver perspectives count
    // distinct transmitter ids; the transmitter ones count distinct receiver serials.
    std::string row = "det.serial", opposite = "det.id";
    if (perspective == "receiver_station") row = host_at("det.serial", "station");
    if (perspective != "receiver_serial" && perspective != "receiver_station") opposite = "det.serial";
    if (perspective == "transmitter_id") row = "det.id";
    if (perspective == "transmitter_serial") row = device;
    // Two steps: the id leads to its device, and the device to its station at the time of the
    // detection. An id without a device gives null at the first step and so has no row.
    if (perspective == "transmitter_station") row = host_at(device, "station");
    if (perspective == "transmitter_animal") row = host_at(device, "animal");
    // DISTINCT covers serial, time, id and the `_SELF` flag, so the repeated log lines count once
    // with it and twice without. Detections with a blank id or no time are left out either way.
    const std::string det =
        std::string("SELECT ") + (distinct_only ? "DISTINCT " : "") +
        "trim(\"Serial Number\") AS serial, epoch_us(\"Device Time (UTC)\") AS t, trim(\"Full ID\") AS id, "
        "COALESCE(right(\"Detection Type\", 5) = '_SELF', FALSE) AS self FROM \"DET\" WHERE \"Full ID\" IS NOT NULL "
        "AND trim(\"Full ID\") != '' AND \"Device Time (UTC)\" IS NOT NULL";
    return "SELECT * FROM (SELECT " + row + " AS row_id, " + opposite + " AS opposite, det.t, det.self FROM (" + det +
           ") det) WHERE row_id IS NOT NULL";
  }

  // The oracle's cells of a grid (origin at or before start).
  Cells oracle(std::string_view perspective, std::int64_t start, std::int64_t end, std::int64_t width,
               std::int64_t origin, bool distinct_only) const {
    const std::string w = std::to_string(width), o = std::to_string(origin);
    Cells cells;
    // Puts each time at the start of its bucket: width 100 and origin 30 send 250 to (250 - 30) //
    // 100 * 100 + 30 = 230. An origin at or before the start keeps the difference from going
    // negative, so the division rounds down.
    for (const auto& r : sql("SELECT row_id, (t - " + o + ") // " + w + " * " + w + " + " + o +
                             " AS b, count(*), count(DISTINCT opposite) FROM (" + oracle_rows(perspective, distinct_only) +
                             ") WHERE t >= " + std::to_string(start) + " AND t < " + std::to_string(end) +
                             " GROUP BY 1, 2")) {
      cells[{r[0].get<std::string>(), r[1].get<std::int64_t>()}] = {r[2].get<std::uint64_t>(), r[3].get<std::uint64_t>()};
    }
    return cells;
  }

  Value metadata_;
  std::vector<std::string> receivers_;
  std::map<std::string, std::vector<std::string>> own_ids_;
  std::vector<std::string> tagged_;
  // Filled by `save_metadata` and joined by `oracle_rows`; a test that changes the deployment has
  // to change both this and the saved document.
  std::vector<Attachment> attachments_;
  std::vector<std::pair<std::string, std::string>> transmitters_;  // (id, device)
  // Times of the first and last detection, both inclusive: a range that should hold the last one
  // must end after `max_`.
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t move_day_ = 0;
  std::int64_t move_ = 0;
};

}  // namespace corv::matrix_cli
