// The detail matrix end to end through `corvantiline-core --session`: the source each grid reads and
// the difference repeated detections make between roll-ups and raw rows, every perspective and
// metric beside an SQL oracle over `DET` and the deployment metadata, the rows and their cache, and
// the request checks at the bucket limit.

#include "core/commands/tests/matrix_cli_fixture.h"

namespace corv::matrix_cli {
namespace {

// Requests are built as JSON lines, sent through one `session` call, and read back by position:
// answer i belongs to request i, and so does timing event i when the events are cleared first and
// the requests log one each. The timing events tell which source served a grid, while `oracle`,
// `oracle_rows` and `sql` work out the expected cells from the database. Because positions tie
// requests, answers and events together, adding or reordering a request means adjusting the
// indexes below it. The perspective names here drive the widest comparison and are also the keys
// of its expected rows.
const std::vector<std::string> kPerspectives = {"receiver_serial",    "receiver_station",    "transmitter_id",
                                                "transmitter_serial", "transmitter_station", "transmitter_animal"};

// Adds nothing to MatrixCliTest; it only gives the tests of this file their own suite name.
class MatrixCli : public MatrixCliTest {};

TEST_F(MatrixCli, EachGridReadsItsSourceAndRawCellsExceedRollUpsByExactlyTheRepeats) {
  const std::int64_t day0 = floor_to(min_, kDay);
  // The end is exclusive, so a full day is added after flooring: a detection exactly at midnight
  // still falls inside the range.
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  // Half an hour before midnight is off the hour grid, which rules out the roll-ups and forces the
  // raw path.
  const std::int64_t early = day0 - 30 * kMinute;
  struct Case {
    std::string perspective;
    std::int64_t start;
    std::int64_t end;
    std::string source;
    // A JSON value rather than a string, so that nullptr can be compared with the null that a
    // roll-up answer reports.
    Value reason;
  };
  // Order matters. The loop keeps the first roll-up answer of a perspective as the reference for
  // its raw case, so the roll-up case has to come first, and the fourth entry is picked by index
  // at the end. The extra hour in the second case keeps the range hour-aligned but not
  // day-aligned, which moves it from the daily to the hourly roll-up.
  const std::vector<Case> cases = {
      {"receiver_serial", day0, day_end, "daily_rollup", nullptr},
      {"receiver_serial", day0, day_end + kHour, "hourly_rollup", nullptr},
      {"receiver_serial", early, day_end, "duckdb", "range_start_not_hour_aligned"},
      {"receiver_station", day0, day_end, "metadata_rollup_plan", nullptr},
      {"receiver_station", early, day_end, "duckdb", "metadata_perspective"},
      {"transmitter_animal", day0, day_end, "metadata_rollup_plan", nullptr},
      {"transmitter_animal", early, day_end, "duckdb", "metadata_perspective"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(request("detail_matrix", grid(c.start, c.end, kDay, day0, c.perspective)));
  // Drops the events logged so far; otherwise timings[i] would not line up with cases[i].
  clear_events();
  const auto answers = session(requests);
  const auto timings = events("core_query_timing");
  ASSERT_EQ(timings.size(), cases.size());
  std::map<std::string, Cells> rollup;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.perspective + " " + c.source);
    EXPECT_EQ(timings[i]["cell_source"], c.source);
    EXPECT_EQ(timings[i]["hour_rollup_fallback_reason"], c.reason);
    const bool raw = c.source == "duckdb";
    const Cells cells = cells_of(answers[i]["ok"]);
    // Roll-ups count each detection once, raw paths count DET rows.
    EXPECT_EQ(cells, oracle(c.perspective, c.start, c.end, kDay, day0, !raw));
    if (!raw) {
      // For the first roll-up case the comparison below is with itself. The second receiver_serial
      // case makes it count: its extra hour lies after max_, so its cells must be the same.
      if (!rollup.contains(c.perspective)) rollup[c.perspective] = cells;
      EXPECT_EQ(cells, rollup[c.perspective]);  // hourly and daily roll-ups agree on daily buckets
      continue;
    }
    // On the buckets both ranges share, raw counts exceed roll-up counts by exactly the repeats,
    // and distinct counts agree.
    std::map<std::pair<std::string, std::int64_t>, std::uint64_t> repeats;
    // Counts the surplus rows per row id and day bucket: three rows with equal (row_id, t,
    // opposite, self) give 3 - 1 = 2. The bucket start comes from integer division, so a detection
    // 36 hours after day0 gives 1 and lands on day0 + kDay. The filter on t keeps the dividend
    // from going negative.
    for (const auto& r : sql("SELECT row_id, (t - " + std::to_string(day0) + ") // " + std::to_string(kDay) + " * " +
                             std::to_string(kDay) + " + " + std::to_string(day0) + " AS b, count(*) - count(DISTINCT "
                             "(row_id, t, opposite, self)) FROM (" + oracle_rows(c.perspective, false) + ") WHERE t >= " +
                             std::to_string(day0) + " GROUP BY 1, 2")) {
      repeats[{r[0].get<std::string>(), r[1].get<std::int64_t>()}] = r[2].get<std::uint64_t>();
    }
    std::uint64_t repeated = 0;
    for (const auto& [key, counts] : cells) {
      // The raw range starts before day0, so it may have a bucket that the roll-up range lacks.
      if (key.second < day0) continue;
      ASSERT_TRUE(rollup[c.perspective].contains(key)) << key.first << " " << key.second;
      const auto& [rolled, distinct] = rollup[c.perspective].at(key);
      // at() throws when the SQL has no such bucket, so a cell without source rows fails instead
      // of passing as zero repeats. The subtraction is unsigned: a raw count below the roll-up
      // count would wrap to a huge number and fail as well.
      EXPECT_EQ(counts.first - rolled, repeats.at(key)) << key.first << " " << key.second;
      EXPECT_EQ(counts.second, distinct) << key.first << " " << key.second;
      repeated += counts.first - rolled;
    }
    // Without at least one repeat the equalities above would also hold for a raw path that counted
    // distinct detections. The other perspectives are not required to have one.
    if (c.perspective == "receiver_serial") {
      EXPECT_GT(repeated, 0u);
    }
  }
  // Across the move the first receiver's detections of that day are split between two stations.
  const Cells stations = cells_of(answers[3]["ok"]);
  EXPECT_TRUE(stations.contains({station_of(0), move_day_}));
  EXPECT_TRUE(stations.contains({station_of(1), move_day_}));
}

TEST_F(MatrixCli, EveryPerspectiveAndMetricMatchesTheOracleWithItsRowsInOrder) {
  const std::int64_t day0 = floor_to(min_, kDay);
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  // A raw grid of 90-minute buckets over twenty days around the move, and the whole Dataset by days.
  const std::int64_t raw_start = move_day_ - 10 * kDay;
  const std::int64_t raw_end = move_day_ + 10 * kDay;
  const std::vector<std::string> metrics = {"detection_count", "detection_rate_per_hour",
                                            "distinct_transmitter_id_count", "distinct_receiver_serial_count"};
  struct Grid {
    std::int64_t start, end, width;
    bool raw;
  };
  // A 90-minute bucket cannot be put together from whole hours, so the first grid has to read raw
  // rows. Its twenty days make 20 * 16 = 320 buckets, well under the limit of 4096.
  const std::vector<Grid> grids = {{raw_start, raw_end, 90 * kMinute, true}, {day0, day_end, kDay, false}};
  std::vector<std::string> requests;
  // Two grids, six perspectives and four metrics give 48 requests. The checking loops further down
  // must nest in the same order, because a single running index walks the answers.
  for (const auto& g : grids) {
    for (const auto& p : kPerspectives) {
      for (const auto& m : metrics) requests.push_back(request("detail_matrix", grid(g.start, g.end, g.width, g.start, p, m)));
    }
  }
  clear_events();
  const auto answers = session(requests);
  const auto timings = events("core_query_timing");
  ASSERT_EQ(timings.size(), requests.size());

  std::set<std::string> stations, animals, devices;
  // A host can have several attachments; the sets reduce them to one row each and sort them by
  // name. Any kind other than "station" is taken as an animal.
  for (const auto& a : attachments_) (a.kind == "station" ? stations : animals).insert(a.host);
  for (const auto& [id, device] : transmitters_) devices.insert(device);
  std::vector<std::string> ids;
  for (const auto& r : sql("SELECT DISTINCT trim(\"Full ID\") AS id FROM \"DET\" ORDER BY id")) ids.push_back(r[0].get<std::string>());
  // The same lists serve both grids: the rows of an answer do not depend on its range, so a row
  // without cells in the twenty days is still expected.
  const std::map<std::string, std::vector<std::string>> expected_rows = {
      {"receiver_serial", receivers_},
      {"receiver_station", {stations.begin(), stations.end()}},
      {"transmitter_id", ids},
      {"transmitter_serial", {devices.begin(), devices.end()}},
      {"transmitter_station", {stations.begin(), stations.end()}},
      {"transmitter_animal", {animals.begin(), animals.end()}},
  };

  std::size_t i = 0;
  for (const auto& g : grids) {
    for (const auto& p : kPerspectives) {
      // One oracle result covers all four metrics, since the metric changes a cell's value but not
      // its counts.
      const Cells expected = oracle(p, g.start, g.end, g.width, g.start, !g.raw);
      EXPECT_FALSE(expected.empty()) << p;
      for (const auto& m : metrics) {
        SCOPED_TRACE(p + " " + m + (g.raw ? " raw" : " daily"));
        const Value& answer = answers[i]["ok"];
        // The index advances only here, after the answer has been read with it; swapping these two
        // lines would pair an answer with the previous timing event.
        const Value& timing = timings[i++];
        EXPECT_EQ(timing["cell_source"], g.raw ? "duckdb" : p == "receiver_serial" || p == "transmitter_id"
                                                               ? "daily_rollup"
                                                               : "metadata_rollup_plan");
        std::vector<std::string> rows;
        for (const auto& r : answer["rows"]) rows.push_back(r.get<std::string>());
        EXPECT_EQ(rows, expected_rows.at(p));
        EXPECT_EQ(cells_of(answer), expected);
        EXPECT_EQ(answer["cell_count"], answer["cells"].size());
        for (const auto& c : answer["cells"]) {
          const double count = c["detection_count"].get<double>();
          // The rate divides by the bucket width in hours: 3 detections in 90 minutes give 3 / 1.5
          // = 2. The cast comes before the division because integer division would turn 1.5 into
          // 1. Both distinct metrics return the cell's distinct count, whichever perspective is
          // asked for.
          const double want = m == "detection_count"           ? count
                              : m == "detection_rate_per_hour" ? count / (static_cast<double>(g.width) / kHour)
                                                               : c["distinct_count"].get<double>();
          EXPECT_DOUBLE_EQ(c["value"].get<double>(), want);
        }
      }
    }
  }
  // The unrestricted transmitter rows are read once per database and then served from the cache.
  std::vector<Value> transmitter_sources;
  for (const auto& t : timings) {
    if (t["perspective"] == "transmitter_id") transmitter_sources.push_back(t["row_source"]);
  }
  // Four metrics on two grids make eight requests for this perspective. The first of them belongs
  // to the raw grid, yet its rows come from the daily roll-up, because row source and cell source
  // are chosen separately.
  ASSERT_EQ(transmitter_sources.size(), 8u);
  EXPECT_EQ(transmitter_sources[0], "daily_rollup");
  for (std::size_t k = 1; k < transmitter_sources.size(); ++k) EXPECT_EQ(transmitter_sources[k], "cache") << k;
}

TEST_F(MatrixCli, TransmitterRowsAreReadAgainAfterAnApplyAndPartsOfTheAnswerCanBeLeftOut) {
  generated_.push_back(generate(3, 200));
  // The review has to exist before the session starts, since its id goes into the apply request
  // below.
  const std::string review = scan_and_include({apply_cli::ApplyCliTest::key_of(generated_.back())});
  const Value rows_request{{"perspective", "transmitter_id"}};
  Value no_rows = grid(move_day_, move_day_ + kDay, kHour, move_day_, "receiver_station");
  no_rows["include_rows"] = false;
  Value no_cells = no_rows;
  // The copy still carries include_rows = false, so it is switched back on; otherwise this request
  // would leave out both parts.
  no_cells["include_rows"] = true;
  no_cells["include_cells"] = false;
  clear_events();
  // The rows are asked for twice on each side of the apply. The second request of a pair shows the
  // cache at work, the first one after the apply shows that the old entry is no longer used.
  const auto answers = session({request("detail_matrix_rows", rows_request), request("detail_matrix_rows", rows_request),
                                request("project_sync_apply", Value{{"files_review_id", review}}),
                                request("detail_matrix_rows", rows_request), request("detail_matrix_rows", rows_request),
                                request("detail_matrix", no_rows), request("detail_matrix", no_cells),
                                request("det_window", Value{{"cursor_micros", move_}, {"window_micros", 4 * kHour},
                                                            {"include_metadata", true}})});
  ASSERT_EQ(answers[2]["ok"]["kind"], "applied") << answers[2].dump();
  std::vector<Value> ids;
  // This query runs after the session and so sees the applied log; its ids can be compared with
  // answers 3 and 4 but not with the first two.
  for (const auto& r : sql("SELECT DISTINCT trim(\"Full ID\") AS id FROM \"DET\" ORDER BY id")) ids.push_back(r[0]);
  EXPECT_EQ(answers[3]["ok"]["rows"], Value(ids));
  EXPECT_EQ(answers[3]["ok"]["row_count"], ids.size());
  EXPECT_LT(answers[0]["ok"]["row_count"], answers[3]["ok"]["row_count"]);  // the new log brought new ids
  const auto timings = events("core_query_timing");
  std::vector<Value> sources;
  // The apply, the matrices and the window share the event log, so the row requests are picked out
  // by command.
  for (const auto& t : timings) {
    if (t["command"] == "detail_matrix_rows") sources.push_back(t["source"]);
  }
  EXPECT_EQ(sources, (std::vector<Value>{"daily_rollup", "cache", "daily_rollup", "cache"}));

  // Without rows: the count and the cells stay; without cells: the rows stay and nothing is counted.
  std::set<std::string> stations;
  for (const auto& a : attachments_) {
    if (a.kind == "station") stations.insert(a.host);
  }
  const Value& without_rows = answers[5]["ok"];
  EXPECT_EQ(without_rows["rows"], Value::array());
  // The count still covers all the stations although the list itself is empty.
  EXPECT_EQ(without_rows["row_count"], stations.size());
  EXPECT_FALSE(without_rows["cells"].empty());
  const Value& without_cells = answers[6]["ok"];
  EXPECT_EQ(without_cells["rows"].size(), stations.size());
  EXPECT_EQ(without_cells["cells"], Value::array());
  EXPECT_EQ(without_cells["cell_count"], 0);
  // The window request logs the last event, so the one before it belongs to the matrix without
  // cells.
  const Value& cells_timing = timings.at(timings.size() - 2);
  EXPECT_EQ(cells_timing["cell_source"], "not_requested");
  EXPECT_EQ(cells_timing["grid_work_cells"], 0);

  // A detection window with metadata names each detection's station, transmitter device and animal
  // as the deployment had them at its time.
  const Value& window = answers[7]["ok"];
  ASSERT_FALSE(window["rows"].empty());
  // Attachments are half-open: at the instant of a move the old one no longer matches and the new
  // one does. Null means that nothing was attached at that time.
  auto host = [&](const std::string& device, std::string_view kind, std::int64_t t) -> Value {
    for (const auto& a : attachments_) {
      if (a.device == device && a.kind == kind && t >= a.start && t < a.end) return a.host;
    }
    return nullptr;
  };
  std::set<Value> seen_stations;
  for (const auto& row : window["rows"]) {
    const std::int64_t t = row["device_time_micros"].get<std::int64_t>();
    Value device = nullptr;
    for (const auto& [id, d] : transmitters_) {
      if (id == row["Full ID"]) device = d;
    }
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["receiver_station"], host(row["Serial Number"].get<std::string>(), "station", t));
    EXPECT_EQ(row["transmitter_serial"], device);
    // An id without a known device has no host to look up, and reading a string from the null
    // value would throw.
    EXPECT_EQ(row["transmitter_station"], device.is_null() ? Value() : host(device.get<std::string>(), "station", t));
    EXPECT_EQ(row["animal_name"], device.is_null() ? Value() : host(device.get<std::string>(), "animal", t));
    seen_stations.insert(row["receiver_station"]);
  }
  // The window is placed at the move, so one station throughout would mean that the detection time
  // was ignored.
  EXPECT_GT(seen_stations.size(), 1u);
}

TEST_F(MatrixCli, ExactlyTheBucketLimitIsAcceptedAndTheWidthIsCheckedFirst) {
  const std::int64_t start = floor_to(min_, kHour);
  const auto answers = session({request("detail_matrix", grid(start, start + 4096 * kHour, kHour, start, "receiver_serial")),
                                request("detail_matrix", grid(start, start + 4096 * kHour + 1, kHour, start, "receiver_serial")),
                                request("detail_matrix", grid(start, start - 1, 0, start, "receiver_serial")),
                                request("detail_matrix", grid(start, start - 1, kHour, start, "receiver_serial")),
                                request("detail_matrix", grid(kOpen, kOpenEnd, 1, 0, "transmitter_animal")),
                                request("detail_matrix", grid(kOpen, kOpenEnd, kOpenEnd, 0, "receiver_station"))});
  // Exactly 4096 hourly buckets pass. One microsecond more, in the next request, starts another
  // bucket and gives 4097.
  EXPECT_EQ(answers[0]["ok"]["row_count"], receivers_.size()) << answers[0].dump();
  EXPECT_EQ(answers[1]["error"], "invalid args: detail_matrix: bucket_width_micros produces 4097 buckets; maximum is 4096");
  // This request also has its end before its start, so the message shows that the width is checked
  // first; the next one keeps the bad end with a valid width and gets the range error.
  EXPECT_EQ(answers[2]["error"], "invalid args: detail_matrix: bucket_width_micros must be positive (0)");
  EXPECT_EQ(answers[3]["error"], "invalid args: detail_matrix: end must exceed start (" + std::to_string(start) +
                                     " >= " + std::to_string(start - 1) + ")");
  // The span of the whole time line is 2^64 - 1, more than a signed 64-bit integer holds. The
  // count must come out unsigned rather than wrap to a negative number that would pass the limit.
  EXPECT_EQ(answers[4]["error"],
            "invalid args: detail_matrix: bucket_width_micros produces 18446744073709551615 buckets; maximum is 4096");
  // Three buckets over the whole time line: every detection of a station in the right one.
  std::uint64_t total = 0;
  // With origin 0 and the largest signed value as width, the buckets start at minus twice the
  // width, minus the width and 0. The first start is itself below the signed 64-bit range, so a
  // wrapped bucket index would lose or misplace detections.
  for (const auto& c : answers[5]["ok"]["cells"]) total += c["detection_count"].get<std::uint64_t>();
  EXPECT_EQ(total, sql("SELECT count(*) FROM (" + oracle_rows("receiver_station", false) + ")").at(0)[0]);
}

}  // namespace
}  // namespace corv::matrix_cli
