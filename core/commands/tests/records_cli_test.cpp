// Records queries end to end through `corvantiline-core --session` on a project applied from
// generated logs: each answer beside the test's own SQL on the published records.duckdb, the roll-up
// and raw paths of the histogram, the timing events, and the empty answers of a Dataset without
// detections.

#include <algorithm>

#include "fcsv/cell_text.h"

#include "core/commands/tests/records_cli_fixture.h"

namespace corv::records_cli {
namespace {

// Microseconds, the unit of the request times: 3,600 s and 86,400 s, each times 1,000,000.
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

// Quoted because the column name has spaces and parentheses; it is pasted into the SQL texts as it
// stands.
const std::string kDetTime = "\"Device Time (UTC)\"";

// Rounds down to a multiple of a positive unit. Integer division cuts toward zero, so negative
// values take their own branch: with unit 10, 25 gives 20 and -1 gives -((1 + 9) / 10) * 10 = -10,
// while -10 stays -10.
std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
  return value >= 0 ? value / unit * unit : -((-value + unit - 1) / unit) * unit;
}

Value range_args(std::int64_t start, std::int64_t end) {
  return Value{{"range_start_micros", start}, {"range_end_micros", end}};
}

// Without an origin the key is left out of the request altogether, which leaves the choice of grid
// to the command.
Value histogram_args(std::int64_t start, std::int64_t end, std::int64_t width, std::optional<std::int64_t> origin = {}) {
  Value args = range_args(start, end);
  args["bucket_width_micros"] = width;
  if (origin) args["bucket_origin_micros"] = *origin;
  return args;
}

// [start, count] pairs of an answer's buckets.
std::vector<Value> buckets_of(const Value& answer) {
  // The same shape as a two-cell row of sql(), so the list compares directly with sql_buckets().
  std::vector<Value> pairs;
  for (const auto& b : answer["buckets"]) pairs.push_back(Value::array({b["start_micros"], b["count"]}));
  return pairs;
}

// Gives each test a freshly applied project and the time extent of its detections, taken from the
// database by SQL and not from the command under test.
class RecordsQueries : public RecordsCliTest {
 protected:
  void SetUp() override {
    RecordsCliTest::SetUp();
    // Comes before the extent query, since sql() opens the database that this apply publishes.
    apply_all(generated_keys());
    const auto extent = sql("SELECT min(epoch_us(" + kDetTime + ")), max(epoch_us(" + kDetTime + ")) FROM \"DET\"");
    min_ = extent.at(0)[0].get<std::int64_t>();
    max_ = extent.at(0)[1].get<std::int64_t>();
  }
  // SQL buckets of DET rows in [start, end) on the grid of `width` from 0.
  std::vector<Value> sql_buckets(std::int64_t start, std::int64_t end, std::int64_t width) const {
    // Rounds with floor and groups: at width 10 a time of 25 gives floor(2.5) * 10 = 20. Buckets
    // without rows do not appear, so the answers must leave them out as well.
    return sql("SELECT CAST(floor(epoch_us(" + kDetTime + ") / " + std::to_string(width) + ") AS BIGINT) * " +
               std::to_string(width) + " AS b, count(*) FROM \"DET\" WHERE epoch_us(" + kDetTime +
               ") >= " + std::to_string(start) + " AND epoch_us(" + kDetTime + ") < " + std::to_string(end) +
               " GROUP BY b ORDER BY b");
  }
  // Times of real rows at both ends. Ranges exclude their end, so tests pass max_ + 1 to take in
  // the last detection.
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
};

TEST_F(RecordsQueries, ExtentAndSummariesEqualTheirOwnSql) {
  // The two most frequent ids that are not blank. Ties are broken by the id, which keeps the
  // choice the same from run to run.
  const auto ids = sql("SELECT \"Full ID\", count(*) AS c FROM \"DET\" WHERE trim(\"Full ID\") != '' "
                       "GROUP BY \"Full ID\" ORDER BY c DESC, \"Full ID\" LIMIT 2");
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = ids[0][0].get<std::string>();
  const std::string b = ids[1][0].get<std::string>();
  const Value criteria{{"criteria", {{"specific_ids", Value::array({"  " + a + " ", a, " ", "", b + "\t"})}}}};
  Value id_args = range_args(min_, max_ + 1);
  id_args["transmitter_scope"] = criteria;
  Value received_only = range_args(min_, max_ + 1);
  received_only["include_self_transmissions"] = false;
  // The third request has its start after its end, to see that such a range is answered and not
  // refused.
  const auto answers = queries({request("dataset_time_extent"),
                                request("det_range_summary", Value{{"start_micros", min_}, {"end_micros", max_ + 1}}),
                                request("det_range_summary", Value{{"start_micros", max_}, {"end_micros", min_}}),
                                request("det_id_summary", id_args), request("det_id_summary", received_only)});

  // Comparing the compact text pins the key order and the integer form of the times along with
  // their values.
  EXPECT_EQ(json::compact(answers[0]["ok"]),
            R"({"loaded":true,"max_micros":)" + std::to_string(max_) + R"(,"min_micros":)" + std::to_string(min_) + "}");
  // Rows without a device time are left out, because a null time lies in no range.
  const auto total = sql("SELECT count(*) FROM \"DET\" WHERE " + kDetTime + " IS NOT NULL").at(0)[0];
  EXPECT_EQ(json::compact(answers[1]["ok"]), R"({"count":)" + json::compact(total) + R"(,"loaded":true,"max_micros":)" +
                                                 std::to_string(max_) + R"(,"min_micros":)" + std::to_string(min_) + "}");
  // An inverted range counts zero rows and has null extremes, but the Dataset still reports itself
  // as loaded.
  EXPECT_EQ(json::compact(answers[2]["ok"]), R"({"count":0,"loaded":true,"max_micros":null,"min_micros":null})");

  // Padded, repeated and blank ids select the two transmitters, each row its stored id.
  const auto chosen = sql("SELECT \"Full ID\", count(*) AS c FROM \"DET\" WHERE trim(\"Full ID\") IN ('" + a + "', '" +
                          b + "') GROUP BY \"Full ID\" ORDER BY c DESC, \"Full ID\"");
  // The SQL trims ids to select rows but groups by the stored text, so two paddings of one id
  // would be two rows here and in the answer.
  const Value& summary = answers[3]["ok"];
  // Stops the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(summary["rows"].size(), chosen.size()) << summary.dump();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    EXPECT_EQ(summary["rows"][i]["full_id"], chosen[i][0]);
    EXPECT_EQ(summary["rows"][i]["count"], chosen[i][1]);
    sum += chosen[i][1].get<std::uint64_t>();
  }
  EXPECT_EQ(summary["total_count"], sum);

  // Without self-transmissions: every other id, with the built-in flag of the receivers' own ids.
  const auto received = sql(
      "SELECT \"Full ID\", count(*) AS c FROM \"DET\" WHERE \"Full ID\" IS NOT NULL AND trim(\"Full ID\") != '' AND "
      "NOT COALESCE(right(\"Detection Type\", 5) = '_SELF', FALSE) GROUP BY \"Full ID\" ORDER BY c DESC, \"Full ID\"");
  // COALESCE in the query above keeps detections that have no type: without it the NOT of a null
  // would be null, and the row would drop out of the expected counts.
  const Value& rows = answers[4]["ok"]["rows"];
  ASSERT_EQ(rows.size(), received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(rows[i]["full_id"], received[i][0]);
    EXPECT_EQ(rows[i]["count"], received[i][1]);
  }
  // The built-in flag: a configured transmitter id or the id of a self-transmission.
  const auto builtin = sql("SELECT DISTINCT v FROM (SELECT trim(\"Full ID\") AS v FROM \"CFG_TRANSMITTER\" UNION ALL "
                           "SELECT trim(\"Full ID\") FROM \"DET\" WHERE right(\"Detection Type\", 5) = '_SELF')");
  for (const auto& row : rows) {
    // Trimmed because the built-in ids are trimmed in SQL, and wrapped in an array because sql()
    // returns each row as an array of cells.
    const Value trimmed = Value::array({std::string(fcsv::trim_white_space(row["full_id"].get<std::string>()))});
    EXPECT_EQ(row["is_receiver_builtin_transmitter_id"],
              std::find(builtin.begin(), builtin.end(), trimmed) != builtin.end()) << row.dump();
  }
}

TEST_F(RecordsQueries, AWindowListsItsRowsInTimeOrderWithinHalfOpenBounds) {
  const auto times = sql("SELECT epoch_us(" + kDetTime + ") FROM \"DET\" ORDER BY 1");
  ASSERT_GT(times.size(), 10u);
  // The sixth and tenth times in order. Half the window equals their distance, so the upper bound
  // falls exactly on a stored time and shows whether the end is left out.
  const std::int64_t cursor = times[5][0].get<std::int64_t>();
  const std::int64_t end_time = times[9][0].get<std::int64_t>();
  // The window [times[5] - w/2, times[5] + w - w/2) with its end exactly on times[9]: excluded.
  const std::int64_t window = 2 * (end_time - cursor);
  // An ordinary window, one with both kinds of detections switched off, and two whose bounds would
  // pass the ends of the 64-bit range.
  const auto answers = queries({request("det_window", Value{{"cursor_micros", cursor}, {"window_micros", window}}),
                                request("det_window", Value{{"cursor_micros", cursor}, {"window_micros", window},
                                                            {"include_received_detections", false},
                                                            {"include_self_transmissions", false}}),
                                request("det_window", Value{{"cursor_micros", INT64_MIN + 1}, {"window_micros", 10}}),
                                request("det_window", Value{{"cursor_micros", INT64_MAX}, {"window_micros", INT64_MAX}})});
  const Value& answer = answers[0]["ok"];
  const auto expected = sql("SELECT epoch_us(" + kDetTime + ") FROM \"DET\" WHERE epoch_us(" + kDetTime + ") >= " +
                            std::to_string(cursor - window / 2) + " AND epoch_us(" + kDetTime + ") < " +
                            std::to_string(end_time) + " ORDER BY 1");
  EXPECT_EQ(answer["window_start_micros"], cursor - window / 2);
  EXPECT_EQ(answer["window_end_micros"], end_time);
  // The total and the number of rows agree only because the window is not capped.
  EXPECT_EQ(answer["total_in_window"], expected.size());
  EXPECT_EQ(answer["capped"], false);
  ASSERT_EQ(answer["rows"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Value& row = answer["rows"][i];
    // Only the times are compared: the SQL orders by time alone, so rows that share a time have no
    // fixed order.
    EXPECT_EQ(row["device_time_micros"], expected[i][0]);
    // Pins the number of keys, so a column added to or dropped from the row shows up here.
    EXPECT_EQ(row.size(), 8u) << row.dump();
    EXPECT_TRUE(row["source"].is_string());
    EXPECT_TRUE(row["Serial Number"].is_string());
  }
  EXPECT_EQ(answers[1]["ok"]["rows"], Value::array());
  // The cursor is INT64_MIN + 1 and half the window is 5, so the start would pass the minimum and
  // stops there. The end is INT64_MIN + 1 + 5 = INT64_MIN + 6.
  EXPECT_EQ(answers[2]["ok"]["window_start_micros"], INT64_MIN);
  EXPECT_EQ(answers[2]["ok"]["window_end_micros"], INT64_MIN + 6);
  EXPECT_EQ(answers[3]["ok"]["window_end_micros"], INT64_MAX);  // saturated; every row after the cursor
  // The start is INT64_MAX - INT64_MAX / 2, about 4.6e18 and far later than the generated
  // detections.
  EXPECT_EQ(answers[3]["ok"]["total_in_window"], 0);

  // The skip reason and the full-window count strategy in the timing events.
  const auto events = timings();
  // Counts back from the end of the file, which may hold events from before these four queries.
  // This relies on one event per query, written in request order.
  const auto of = [&](std::size_t i) { return events.at(events.size() - 4 + i); };
  EXPECT_EQ(of(0)["count_strategy"], "full_window");
  EXPECT_EQ(of(0)["returned_rows"], expected.size());
  EXPECT_EQ(of(1)["skipped"], "filter_excludes_all");
}

TEST_F(RecordsQueries, TheHistogramCountsTheSameOnRawHourlyAndDailyPathsAndSaysWhichItRead) {
  // The end is the midnight after the last detection. Adding the day after rounding keeps a
  // detection at exactly midnight inside the range.
  const std::int64_t day_start = floor_to(min_, kDay);
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  // 2,000 hours from the first detection: a grid of hours stays under 4,096 buckets.
  const std::int64_t hour_start = floor_to(min_, kHour);
  const std::int64_t hour_end = hour_start + 2000 * kHour;
  // The checks below refer to these requests by position, so a new one belongs at the end.
  // Requests 4 to 8 each break one condition of the hourly path: start, end, a width of half an
  // hour, a width of an hour and a half, and the origin.
  const std::vector<std::string> requests = {
      request("density_histogram", histogram_args(min_, max_ + 1, 0)),           // raw, the whole extent
      request("density_histogram", histogram_args(day_start, day_end, kDay)),     // daily
      request("density_histogram", histogram_args(hour_start, hour_end, kHour)),  // hourly
      request("density_histogram", histogram_args(day_start, day_end, kDay, kHour)),
      request("density_histogram", histogram_args(hour_start + 1, hour_end, kHour)),
      request("density_histogram", histogram_args(hour_start, hour_end - 1, kHour)),
      request("density_histogram", histogram_args(hour_start, hour_end, kHour / 2)),
      request("density_histogram", histogram_args(hour_start, hour_end, kHour * 3 / 2)),
      request("density_histogram", histogram_args(hour_start, hour_end, kHour, 1)),
  };
  const auto answers = queries(requests);
  const std::int64_t raw_width = answers[0]["ok"]["bucket_width_micros"].get<std::int64_t>();
  // A width of 0 leaves the choice to the command: the span divided by 4096, and at least 1. A
  // span of 4,096,000 gives 1000, while a span of 100 would give 0 and is raised to 1.
  EXPECT_EQ(raw_width, std::max<std::int64_t>((max_ + 1 - min_) / 4096, 1));
  // Raw buckets start on the epoch grid; the first one may start before the range.
  std::vector<Value> raw = sql_buckets(min_, max_ + 1, raw_width);
  EXPECT_EQ(buckets_of(answers[0]["ok"]), raw);
  // Both roll-up answers are held against counts over the detection rows themselves, so a roll-up
  // that differs from its table fails here.
  EXPECT_EQ(buckets_of(answers[1]["ok"]), sql_buckets(day_start, day_end, kDay));
  EXPECT_EQ(buckets_of(answers[2]["ok"]), sql_buckets(hour_start, hour_end, kHour));
  EXPECT_EQ(answers[1]["ok"]["bucket_width_micros"], kDay);

  const auto events = timings();
  ASSERT_GE(events.size(), requests.size());
  // The last events of the file, one for each request and in the same order.
  const auto of = [&](std::size_t i) { return events[events.size() - requests.size() + i]; };
  EXPECT_EQ(of(0)["source"], "duckdb");
  // Holds because the first generated detection does not lie on a whole hour.
  EXPECT_EQ(of(0)["hour_rollup_fallback_reason"], "range_start_not_hour_aligned");
  EXPECT_EQ(of(1)["source"], "daily_rollup");
  EXPECT_FALSE(of(1).contains("hour_rollup_fallback_reason"));
  EXPECT_EQ(of(2)["source"], "hourly_rollup");
  // Daily totals cannot be split at 01:00, but 24 hourly ones add up to a day that starts there.
  EXPECT_EQ(of(3)["source"], "hourly_rollup");  // an origin off the day, on the hour
  const std::vector<std::pair<std::size_t, std::string>> reasons = {
      {4, "range_start_not_hour_aligned"}, {5, "range_end_not_hour_aligned"}, {6, "bucket_width_below_one_hour"},
      {7, "bucket_width_not_whole_hours"}, {8, "bucket_origin_not_hour_aligned"}};
  for (const auto& [i, reason] : reasons) {
    EXPECT_EQ(of(i)["source"], "duckdb") << i;
    EXPECT_EQ(of(i)["hour_rollup_fallback_reason"], reason) << i;
  }
  // With no transmitter filter in the request the count is null, not 0.
  EXPECT_EQ(of(1)["filter"]["transmitter_id_count"], Value());
  EXPECT_EQ(of(1)["command"], "density_histogram");
}

TEST_F(RecordsQueries, EventMarkersAndDiagnosticsAnswerWhatTheTablesHold) {
  // The row counts below have no time condition, so this range has to take in the diagnostic rows
  // completely; it reaches a day past the first and last detection.
  Value diagnostics = range_args(min_ - kDay, max_ + kDay);
  diagnostics["include_aggregate"] = true;
  Value asked = diagnostics;
  // The diagnostics request is sent twice in one session so that the second can be answered from
  // the caches.
  const auto answers = queries({request("event_markers", range_args(INT64_MIN, INT64_MAX)),
                                request("receiver_diagnostics", diagnostics), request("receiver_diagnostics", diagnostics)});
  const auto events = sql(
      "SELECT count(*) FROM (SELECT " + kDetTime + " FROM \"EVENT\" UNION ALL SELECT " + kDetTime +
      " FROM \"EVENT_INIT\" UNION ALL SELECT " + kDetTime + " FROM \"EVENT_FAULT\" UNION ALL SELECT " + kDetTime +
      " FROM \"EVENT_OFFLOAD\")");
  const Value& markers = answers[0]["ok"];
  // Equality holds only while the four event tables together stay within the cap of 10,000 rows.
  EXPECT_EQ(markers["rows"].size(), events.at(0)[0].get<std::uint64_t>());
  EXPECT_EQ(markers["row_cap"], 10000);
  EXPECT_EQ(markers["capped"], false);
  // Neighbours must be ordered by time, then serial, then event type. Equal neighbours are
  // allowed, as the same event may occur twice.
  for (std::size_t i = 1; i < markers["rows"].size(); ++i) {
    const Value& p = markers["rows"][i - 1];
    const Value& q = markers["rows"][i];
    EXPECT_LE(std::tuple(p["time_micros"].get<std::int64_t>(), p["serial"].get<std::string>(), p["event_type"].get<std::string>()),
              std::tuple(q["time_micros"].get<std::int64_t>(), q["serial"].get<std::string>(), q["event_type"].get<std::string>()));
  }
  for (const auto& m : markers["rows"]) {
    if (m["event_type"] == "EVENT_INIT" || m["event_type"] == "EVENT_OFFLOAD") {
      EXPECT_EQ(m["detail"], Value());
    }
    EXPECT_TRUE(m["source"].get<std::string>().ends_with(".csv"));
  }

  const Value& diag = answers[1]["ok"];
  const auto serials = sql("SELECT DISTINCT trim(\"Serial Number\") FROM (SELECT \"Serial Number\" FROM \"DIAG\" UNION ALL "
                           "SELECT \"Serial Number\" FROM \"DIAG_FAST\" UNION ALL SELECT \"Serial Number\" FROM \"DIAG_NEXTRAK\") ORDER BY 1");
  ASSERT_FALSE(serials.empty());
  ASSERT_EQ(diag["serials"].size(), serials.size());
  const std::string selected = serials[0][0].get<std::string>();
  // The request names no serial, so the first in sorted order is selected.
  EXPECT_EQ(diag["selected_serial"], selected);
  std::uint64_t count = 0;
  for (const auto& type : diag["record_types"]) {
    // The answer itself names the tables to count, and only the rows of the selected serial are
    // added up.
    count += sql("SELECT count(*) FROM \"" + type.get<std::string>() + "\" WHERE trim(\"Serial Number\") = '" + selected +
                 "'").at(0)[0].get<std::uint64_t>();
  }
  EXPECT_EQ(diag["row_count"], count);
  EXPECT_FALSE(diag["rows"].empty());
  EXPECT_FALSE(diag["aggregate_rows"].empty());
  EXPECT_EQ(diag["aggregate_rows"][0]["record_type"], "AGGREGATE");
  for (const auto& q : diag["quantities"]) {
    if (q["key"] == "ambient_temperature_c") {
      // Taken over the three tables without a serial condition, so the extent of a quantity spans
      // the receivers and not just the selected one.
      const auto extent = sql("SELECT min(v), max(v) FROM (SELECT \"Ambient Temperature (deg C)\" AS v FROM \"DIAG\" UNION ALL "
                              "SELECT \"Ambient Temperature (deg C)\" FROM \"DIAG_FAST\" UNION ALL SELECT "
                              "\"Ambient Temperature (deg C)\" FROM \"DIAG_NEXTRAK\")");
      EXPECT_NEAR(q["min_value"].get<double>(), extent.at(0)[0].get<double>(), 1e-4);
      EXPECT_NEAR(q["max_value"].get<double>(), extent.at(0)[1].get<double>(), 1e-4);
    }
  }
  // An answer from the cache must equal the computed one in full.
  EXPECT_EQ(answers[2]["ok"], diag);
  const auto timing = timings();
  // The last two events belong to the two diagnostics requests: the first has to compute its
  // aggregate, the second finds it and runs no aggregate query.
  EXPECT_EQ(timing.at(timing.size() - 2)["aggregate_cache_hit"], false);
  EXPECT_EQ(timing.back()["aggregate_cache_hit"], true);
  EXPECT_EQ(timing.back()["metadata_cache_hit"], true);
  EXPECT_EQ(timing.back()["aggregate_query_count"], 0);
}

// Each family counts its own tokens from 1. det_window goes 1, 2, then 3 through the scope and 4
// after it, while the two summaries go from 1 to 2 because the scope passes them by.
TEST_F(RecordsQueries, CancelsAnswerTheNextTokenAndTheExplorerScopeLeavesTheSummariesAlone) {
  const auto cancel = [](std::string family) { return request("records_query_cancel", Value{{"family", family}}); };
  // The fifth request names both a scope and an unknown family; the scope decides and the family
  // is not looked at.
  const auto answers = queries({cancel("det_window"), cancel("det_window"), cancel("det_id_summary"),
                                cancel("det_range_summary"),
                                request("records_query_cancel", Value{{"scope", "dataset_explorer"}, {"family", "nope"}}),
                                cancel("det_window"), cancel("det_id_summary"), cancel("det_range_summary"),
                                request("records_query_cancel", Value{{"scope", "Dataset_explorer"}}),
                                request("records_query_cancel", Value::object())});
  EXPECT_EQ(json::compact(answers[0]["ok"]), R"({"canceled":true,"family":"det_window","request_token":1})");
  EXPECT_EQ(answers[1]["ok"]["request_token"], 2);
  EXPECT_EQ(json::compact(answers[4]["ok"]), R"({"canceled":true,"request_token":3,"scope":"dataset_explorer"})");
  EXPECT_EQ(answers[5]["ok"]["request_token"], 4);  // moved by the scope
  EXPECT_EQ(answers[6]["ok"]["request_token"], 2);  // untouched by it
  EXPECT_EQ(answers[7]["ok"]["request_token"], 2);
  // Scope names are case-sensitive: the capital D makes this one unknown, and the answer is the
  // same as for a request with neither field.
  EXPECT_EQ(answers[8]["error"], "invalid args: records_query_cancel: expected family or scope");
  EXPECT_EQ(answers[9]["error"], "invalid args: records_query_cancel: expected family or scope");
}

}  // namespace
}  // namespace corv::records_cli
