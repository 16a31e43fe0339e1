// The range and ranked summaries and the bin detail end to end through `corvantiline-core --session`
// beside the test's own SQL on the published records database, the empty answers without
// detections, the timing events of every matrix command, and matrix requests held in flight by the
// fault build.

#include <algorithm>

#include "core/commands/tests/matrix_cli_fixture.h"

namespace corv::matrix_cli {
namespace {

// Expected answers are computed with SQL on the records database, independently of the matrix
// oracle, and compared as whole JSON objects where possible, so an extra or missing key fails too.
// A test sends its requests, then reads the timing events by position and queries the database for
// the same half-open range. The last two tests go further: one sets environment variables for the
// explain events, the other talks to a held process line by line. The table order here is also the
// order in which summaries list event types.
const std::vector<std::string> kEventTables = {"EVENT", "EVENT_INIT", "EVENT_FAULT", "EVENT_OFFLOAD"};

Value range(std::int64_t start, std::int64_t end) { return Value{{"range_start_micros", start}, {"range_end_micros", end}}; }

// Builds the SQL side of the comparisons. The helpers only read, and they must be given the same
// start and end as the request under test.
class MatrixSummariesCli : public MatrixCliTest {
 protected:
  // The start is included and the end is not, as in the requests; make_timestamp takes
  // microseconds. The text has no brackets of its own, so it can be joined with AND but not with
  // OR.
  std::string between(std::int64_t start, std::int64_t end) const {
    return "\"Device Time (UTC)\" >= make_timestamp(" + std::to_string(start) + ") AND \"Device Time (UTC)\" < "
           "make_timestamp(" + std::to_string(end) + ")";
  }
  // The detections with an id in [start, end): every DET row, or each detection once.
  std::string detections(std::int64_t start, std::int64_t end, bool distinct_only) const {
    // DISTINCT covers serial, time, id and the self flag together, so two rows that differ only in
    // that flag stay two detections. COALESCE turns a missing detection type into "not self"; with
    // a null flag, a NOT self filter would drop the row.
    return std::string("SELECT ") + (distinct_only ? "DISTINCT " : "") +
           "trim(\"Serial Number\") AS serial, \"Device Time (UTC)\" AS t, trim(\"Full ID\") AS id, "
           "COALESCE(right(\"Detection Type\", 5) = '_SELF', FALSE) AS self FROM \"DET\" WHERE trim(\"Full ID\") != '' "
           "AND " + between(start, end);
  }
  // [type, count] of the event tables with rows in [start, end), in table order; `serial` narrows
  // to one receiver's events.
  std::vector<Value> event_counts(std::int64_t start, std::int64_t end) const {
    std::vector<Value> counts;
    for (const auto& table : kEventTables) {
      const auto n = sql("SELECT count(*) FROM \"" + table + "\" WHERE " + between(start, end)).at(0)[0];
      // A table without rows in the range is left out rather than listed with zero, so a quiet
      // range gives an empty list.
      if (n.get<std::uint64_t>() > 0) counts.push_back(Value{{"count", n}, {"event_type", table}});
    }
    return counts;
  }
  // The last `n` core_query_timing payloads.
  std::vector<Value> last_timings(std::size_t n) const {
    // Taking the tail makes clearing the log beforehand unnecessary, provided the last n events
    // are those of the requests just sent. If fewer were logged, the check records a failure and
    // min keeps the iterator from moving before the beginning.
    auto all = events("core_query_timing");
    EXPECT_GE(all.size(), n);
    return std::vector<Value>(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  }
};

TEST_F(MatrixSummariesCli, RangeSummariesCountWhatTheSqlCounts) {
  const std::int64_t day0 = floor_to(min_, kDay);
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  Value neither = range(day0, day_end);
  neither["include_received_detections"] = false;
  neither["include_self_transmissions"] = false;
  Value received = range(day0, day_end);
  received["include_self_transmissions"] = false;
  // The second range starts one microsecond after midnight, which is enough to lose the hour
  // alignment and send it to the raw rows.
  const auto answers = session({request("range_summary", range(day0, day_end)),
                                request("range_summary", range(day0 + 1, day_end)),
                                request("range_summary", neither), request("range_summary", received)});
  const auto timings = last_timings(4);
  EXPECT_EQ(timings[0]["source"], "daily_rollup");
  EXPECT_EQ(timings[1]["source"], "duckdb");
  EXPECT_EQ(timings[1]["hour_rollup_fallback_reason"], "range_start_not_hour_aligned");

  // The query returns total, ids and serials in that order, which is why r[1] and r[2] look
  // swapped below. The event counts ignore `where`, because the detection switches do not filter
  // events.
  const auto expected = [&](std::int64_t start, bool distinct_only, const std::string& where = "TRUE") {
    const auto r = sql("SELECT count(*), count(DISTINCT id), count(DISTINCT serial) FROM (" +
                       detections(start, day_end, distinct_only) + ") WHERE " + where).at(0);
    // The rate is taken over the length of the requested range, not over the time between
    // detections: two full days divide by 48 even if the records cover less.
    const double hours = static_cast<double>(day_end - start) / kHour;
    return Value{{"detection_rate_per_hour", r[0].get<double>() / hours},
                 {"distinct_receiver_serials", r[2]},
                 {"distinct_transmitter_ids", r[1]},
                 {"event_counts", Value(event_counts(start, day_end))},
                 {"loaded", true},
                 {"range_end_micros", day_end},
                 {"range_start_micros", start},
                 {"total_detections", r[0]}};
  };
  EXPECT_EQ(answers[0]["ok"], expected(day0, true));  // roll-ups count each detection once
  EXPECT_EQ(answers[1]["ok"], expected(day0 + 1, false));  // raw rows count every DET row
  // Shows that the data holds repeats; without them the raw and the roll-up expectations could not
  // be told apart.
  EXPECT_GT(answers[1]["ok"]["total_detections"].get<std::uint64_t>(),
            answers[0]["ok"]["total_detections"].get<std::uint64_t>());
  // Both detection kinds off: zeros, and the events all the same.
  EXPECT_EQ(answers[2]["ok"]["total_detections"], 0);
  EXPECT_EQ(answers[2]["ok"]["distinct_transmitter_ids"], 0);
  EXPECT_EQ(answers[2]["ok"]["detection_rate_per_hour"], 0.0);
  EXPECT_EQ(answers[2]["ok"]["event_counts"], answers[0]["ok"]["event_counts"]);
  EXPECT_FALSE(answers[2]["ok"]["event_counts"].empty());
  // Switching off self transmissions must change the distinct counts as well as the total, so the
  // filter applies before all three are taken.
  EXPECT_EQ(answers[3]["ok"], expected(day0, true, "NOT self"));
}

TEST_F(MatrixSummariesCli, RankedPagesFollowTheCountsThenTheIds) {
  const std::int64_t day0 = floor_to(min_, kDay);
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  // Limit and offset are added only when given, so an empty optional tests the default of an
  // absent argument and not of a null one.
  auto ranked = [&](std::string mode, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    Value args = range(day0, day_end);
    args["mode"] = mode;
    if (limit) args["limit"] = *limit;
    if (offset) args["offset"] = *offset;
    return request("ranked_summary", args);
  };
  // Later checks go by position: 0 is the default page, 1 to 3 are odd limits and offsets, 4 ranks
  // receivers, 5 asks for events, and 6 is an ordinary page further in.
  const auto answers = session({ranked("transmitter_id", {}, {}), ranked("transmitter_id", 0, {}),
                                ranked("transmitter_id", 5000, {}), ranked("transmitter_id", 10, 100'000),
                                ranked("receiver_serial", {}, {}), ranked("events", 1, 7), ranked("transmitter_id", 10, 3)});
  const auto timings = last_timings(answers.size());

  // Ranked by the roll-up's count of distinct detections, ties by id.
  const auto ids = sql("SELECT id, count(*) AS c, bool_or(self) FROM (" + detections(day0, day_end, true) +
                       ") GROUP BY id ORDER BY c DESC, id");
  const auto total = sql("SELECT count(*) FROM (" + detections(day0, day_end, true) + ")").at(0)[0];
  // Ids of all receivers go into one set, since a ranked id counts as built in whichever receiver
  // it belongs to.
  std::set<std::string> own;
  for (const auto& [receiver, list] : own_ids_) own.insert(list.begin(), list.end());
  std::vector<Value> expected;
  for (const auto& r : ids) {
    expected.push_back(Value{{"count", r[1]}, {"id", r[0]}, {"receiver_builtin", own.contains(r[0].get<std::string>())}});
  }
  // More than 80 ids are needed for the default page to cut anything, and the slices below would
  // run past the end of a shorter list.
  ASSERT_GT(expected.size(), 80u);
  const Value& first = answers[0]["ok"];
  EXPECT_EQ(first["rows"], Value(std::vector<Value>(expected.begin(), expected.begin() + 80)));
  // The row count is the number of ids in the whole ranking, and the total is the number of
  // detections behind them; neither shrinks to the page.
  EXPECT_EQ(first["row_count"], expected.size());
  EXPECT_EQ(first["total_count"], total);
  // Offset 3 with limit 10 covers positions 3 to 12, so the end iterator is at 13.
  EXPECT_EQ(answers[6]["ok"]["rows"], Value(std::vector<Value>(expected.begin() + 3, expected.begin() + 13)));
  // Page sizes 0 → 1, 5000 → 1000, absent → 80; a page past the end keeps the counts.
  EXPECT_EQ(answers[1]["ok"]["rows"].size(), 1u);
  EXPECT_EQ(timings[0]["limit"], 80);
  EXPECT_EQ(timings[1]["limit"], 1);
  EXPECT_EQ(timings[2]["limit"], 1000);
  // The limit is an upper bound: with fewer than 1000 ids the page simply holds them all.
  EXPECT_EQ(answers[2]["ok"]["rows"].size(), std::min<std::size_t>(expected.size(), 1000));
  EXPECT_EQ(answers[3]["ok"]["rows"], Value::array());
  EXPECT_EQ(answers[3]["ok"]["row_count"], expected.size());
  EXPECT_EQ(answers[3]["ok"]["total_count"], total);
  EXPECT_EQ(timings[3]["offset"], 100'000);

  std::vector<Value> receivers;
  // The full list is compared although the request has no limit, so this holds as long as the
  // receivers fit on the default page of 80.
  for (const auto& r : sql("SELECT serial, count(*) AS c FROM (" + detections(day0, day_end, true) +
                           ") GROUP BY serial ORDER BY c DESC, serial")) {
    receivers.push_back(Value{{"count", r[1]}, {"id", r[0]}, {"receiver_builtin", false}});
  }
  EXPECT_EQ(answers[4]["ok"]["rows"], Value(receivers));
  // Events mode lists every event type in table order whatever the page.
  std::vector<Value> events;
  // The request asks for one row from offset 7, yet the whole list is expected. The local `events`
  // hides the fixture function of that name from here on, so the timings were read earlier.
  for (const auto& e : event_counts(day0, day_end)) {
    events.push_back(Value{{"count", e["count"]}, {"id", e["event_type"]}, {"receiver_builtin", false}});
  }
  EXPECT_EQ(answers[5]["ok"]["rows"], Value(events));
  EXPECT_EQ(timings[5]["hour_rollup_fallback_reason"], "events_mode");
}

TEST_F(MatrixSummariesCli, ABinDetailExplainsOneCellFromRawRows) {
  const std::int64_t day0 = floor_to(min_, kDay);
  const std::int64_t day_end = floor_to(max_, kDay) + kDay;
  const std::string receiver = receivers_[0];
  auto bin = [&](std::string perspective, std::string row, std::int64_t start, std::int64_t end) {
    return request("bin_detail", Value{{"perspective", perspective}, {"row_id", row}, {"start_micros", start},
                                       {"end_micros", end}});
  };
  const auto answers = session({bin("receiver_serial", receiver, day0, day_end),
                                bin("transmitter_id", tagged_[0], day0, day_end),
                                bin("receiver_station", station_of(1), move_day_, move_day_ + kDay),
                                bin("transmitter_animal", "Fish A", day0, day_end)});
  // Names only the serial and time columns, which the event tables have too, so the same condition
  // serves both kinds of query. The filter on empty ids belongs to detections and is added
  // separately.
  const std::string of_receiver = "trim(\"Serial Number\") = " + sql_text(receiver) + " AND " + between(day0, day_end);
  const Value& detail = answers[0]["ok"];
  // Repeated rows count here, unlike in a day-aligned matrix cell over the same range.
  EXPECT_EQ(detail["detection_count"],
            sql("SELECT count(*) FROM \"DET\" WHERE trim(\"Full ID\") != '' AND " + of_receiver).at(0)[0]);
  const auto distinct = sql("SELECT count(DISTINCT trim(\"Full ID\")) FROM \"DET\" WHERE " + of_receiver).at(0)[0];
  EXPECT_EQ(detail["distinct_opposite_count"], distinct);
  // More than ten ids make the LIMIT below cut something, so the distinct count cannot merely be
  // the length of the top list.
  ASSERT_GT(distinct.get<std::uint64_t>(), 10u);
  std::vector<Value> top;
  for (const auto& r : sql("SELECT trim(\"Full ID\") AS id, count(*) AS c FROM \"DET\" WHERE " + of_receiver +
                           " GROUP BY id ORDER BY c DESC, id LIMIT 10")) {
    // Only this receiver's own ids are marked as built in, whereas the ranked summary accepts the
    // ids of any receiver.
    const auto& mine = own_ids_[receiver];
    top.push_back(Value{{"count", r[1]}, {"id", r[0]},
                        {"receiver_builtin", std::find(mine.begin(), mine.end(), r[0].get<std::string>()) != mine.end()}});
  }
  EXPECT_EQ(detail["top_entities"], Value(top));
  // The receiver's own events of all tables, merged in time order.
  std::string union_sql;
  for (const auto& table : kEventTables) {
    // UNION ALL keeps events that share time and type; a plain UNION would merge them and the
    // lists would differ in length.
    union_sql += (union_sql.empty() ? "" : " UNION ALL ") + std::string("SELECT epoch_us(\"Device Time (UTC)\") AS t, '") +
                 table + "' AS type FROM \"" + table + "\" WHERE " + of_receiver;
  }
  std::vector<Value> expected_events;
  // Events at the same time are ordered by type name, which is not the table order: EVENT_FAULT
  // comes before EVENT_INIT. Each row is already a [time, type] array, the shape built from the
  // answer below.
  for (const auto& r : sql("SELECT t, type FROM (" + union_sql + ") ORDER BY t, type")) expected_events.push_back(r);
  std::vector<Value> events;
  for (const auto& e : detail["events"]) {
    events.push_back(Value::array({e["time_micros"], e["event_type"]}));
    EXPECT_EQ(e["serial"], receiver);
  }
  EXPECT_EQ(events, expected_events);
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(detail["events_truncated"], false);

  // A transmitter's receivers; a station and an animal through the deployment, from raw rows.
  EXPECT_EQ(answers[1]["ok"]["distinct_opposite_count"],
            sql("SELECT count(DISTINCT trim(\"Serial Number\")) FROM \"DET\" WHERE trim(\"Full ID\") = " +
                sql_text(tagged_[0])).at(0)[0]);
  EXPECT_EQ(answers[1]["ok"]["events"], Value::array());
  // Takes the raw deployment rows of the fixture, so a detection counts for the station or animal
  // that applied at its own time.
  auto rows_of = [&](std::string perspective, std::string row, std::int64_t start, std::int64_t end) {
    return sql("SELECT count(*) FROM (" + oracle_rows(perspective, false) + ") WHERE row_id = " + sql_text(row) +
               " AND t >= " + std::to_string(start) + " AND t < " + std::to_string(end)).at(0)[0];
  };
  EXPECT_EQ(answers[2]["ok"]["detection_count"], rows_of("receiver_station", station_of(1), move_day_, move_day_ + kDay));
  EXPECT_EQ(answers[3]["ok"]["detection_count"], rows_of("transmitter_animal", "Fish A", day0, day_end));
  EXPECT_GT(answers[3]["ok"]["detection_count"].get<std::uint64_t>(), 0u);
  // All four ranges start and end at midnight, where a matrix would use roll-ups; a bin detail
  // reads raw rows regardless.
  for (const auto& t : last_timings(4)) EXPECT_EQ(t["source"], "duckdb");
}

TEST_F(MatrixSummariesCli, WithoutDetectionsTheMatrixSaysNoDetAndTheSummariesAnswerZeros) {
  const Value hour = range(0, kHour);
  Value matrix = grid(0, kHour, kHour, 0, "receiver_serial");
  Value ranked = hour;
  ranked["mode"] = "transmitter_id";
  // The switch below relies on this order, one case per position.
  const std::vector<std::string> requests = {
      request("detail_matrix", matrix), request("detail_matrix_rows", Value{{"perspective", "transmitter_animal"}}),
      request("range_summary", hour), request("ranked_summary", ranked),
      request("bin_detail", Value{{"perspective", "receiver_serial"}, {"row_id", "x"}, {"start_micros", 0}, {"end_micros", kHour}})};
  // A session without a project, and a freshly opened project without a Dataset.
  const fs::path empty_project = root_ / "empty";
  fs::create_directories(empty_project);
  // The same five requests go in before and after opening the project, so eleven answers are
  // expected. The lines are joined without a separator, so each request has to bring its own line
  // end.
  std::string input;
  for (const auto& r : requests) input += r;
  input += request("project_open", Value{{"path", empty_project.string()}});
  for (const auto& r : requests) input += r;
  clear_events();
  // Starts the process directly with its own data directory, because this test needs the state
  // before a project is open.
  const auto run = testing::run_process(CORV_CORE_BINARY, {"--data-dir", (root_ / "app-empty").string(),
                                                           "--instrumentation-file", instrumentation().string(),
                                                           "--session"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Value> answers;
  std::size_t start = 0;
  // Only text ended by a line break is parsed; an unfinished last line is skipped and then shows
  // up as a wrong number of answers.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    answers.push_back(Value::parse(run.out.substr(start, end - start)));
  }
  ASSERT_EQ(answers.size(), 2 * requests.size() + 1);
  EXPECT_EQ(answers[requests.size()]["ok"]["kind"], "opened");
  // Opening the project logs no query timing, so its answer is taken out to let answers and
  // timings share one index again.
  answers.erase(answers.begin() + static_cast<std::ptrdiff_t>(requests.size()));
  const auto timings = events("core_query_timing");
  ASSERT_EQ(timings.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(timings[i].dump());
    const Value& answer = answers[i]["ok"];
    EXPECT_EQ(answer["loaded"], true);
    // The remainder maps both rounds to the same checks: positions 0 and 5 are the matrix, 4 and 9
    // the bin detail.
    switch (i % requests.size()) {
      case 0:
        EXPECT_EQ(timings[i]["cell_source"], "no_det");
        EXPECT_EQ(timings[i]["row_source"], "no_det");
        // The requested hour would make one bucket; zero shows that the grid is not laid out when
        // there are no detections.
        EXPECT_EQ(timings[i]["bucket_count"], 0);
        EXPECT_EQ(answer["cells"], Value::array());
        EXPECT_EQ(answer["rows"], Value::array());
        break;
      case 1:
        EXPECT_EQ(timings[i]["source"], "no_det");
        EXPECT_EQ(answer["rows"], Value::array());
        break;
      case 2:
        EXPECT_EQ(answer["total_detections"], 0);
        EXPECT_EQ(answer["event_counts"], Value::array());
        break;
      case 3:
        EXPECT_EQ(answer["rows"], Value::array());
        EXPECT_EQ(answer["total_count"], 0);
        break;
      default:
        EXPECT_EQ(answer["detection_count"], 0);
        // The row asked for is returned even though it names nothing in the data.
        EXPECT_EQ(answer["row_id"], "x");
        break;
    }
  }
}

TEST_F(MatrixSummariesCli, EveryCommandReportsItsTimingKeysAndExplanationsOnRequest) {
  const std::int64_t day = move_day_;
  clear_events();
  // The second argument sets the explain variables for this session, and the explain events
  // checked at the end depend on them. The sixth request repeats the first with a metadata
  // perspective, so both kinds of matrix appear in the log.
  const auto answers = session(
      {request("detail_matrix", grid(day, day + kDay, kHour, day, "receiver_serial")),
       request("detail_matrix_rows", Value{{"perspective", "receiver_station"}}), request("range_summary", range(day, day + kDay)),
       request("ranked_summary", Value{{"range_start_micros", day}, {"range_end_micros", day + kDay}, {"mode", "receiver_serial"}}),
       request("bin_detail", Value{{"perspective", "receiver_serial"}, {"row_id", receivers_[0]}, {"start_micros", day},
                                   {"end_micros", day + kDay}}),
       request("detail_matrix", grid(day, day + kDay, kHour, day, "receiver_station"))},
      {"CORVANTILINE_DETAIL_MATRIX_EXPLAIN=on", "CORVANTILINE_DETAIL_MATRIX_EXPLAIN_VARIANTS=true",
       "CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS=0"});
  for (const auto& a : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();
  const std::vector<std::string> common = {"backend_dataset_memory_bytes", "command", "data_revision", "file_count",
                                           "loaded", "record_count"};
  const std::map<std::string, std::vector<std::string>> own = {
      {"detail_matrix",
       {"source", "row_source", "cell_source", "hour_rollup_fallback_reason", "total_ms", "range_start_micros",
        "range_end_micros", "span_micros", "bucket_width_micros", "bucket_origin_micros", "bucket_count",
        "grid_work_cells", "scope_ms", "bounded_rows_ms", "row_index_ms", "aggregates_ms", "cell_map_ms", "perspective",
        "metric", "row_count", "rows_returned", "rows_truncated", "cell_count", "cells_truncated"}},
      {"detail_matrix_rows", {"source", "total_ms", "perspective", "row_count", "rows_returned", "rows_truncated"}},
      {"range_summary",
       {"source", "hour_rollup_fallback_reason", "total_ms", "range_start_micros", "range_end_micros", "span_micros",
        "total_detections", "distinct_transmitter_ids", "distinct_receiver_serials", "event_count_rows"}},
      {"ranked_summary",
       {"source", "hour_rollup_fallback_reason", "total_ms", "mode", "limit", "offset", "rows_returned", "row_count",
        "total_count"}},
      {"bin_detail",
       {"source", "total_ms", "perspective", "row_id", "start_micros", "end_micros", "span_micros", "detection_count",
        "distinct_opposite_count", "top_entities", "events", "events_truncated"}},
  };
  const auto timings = events("core_query_timing");
  ASSERT_EQ(timings.size(), 6u);
  for (const auto& t : timings) {
    const std::string command = t["command"].get<std::string>();
    // An unknown command makes at() throw. Since the lists are compared exactly, a new timing key
    // has to be added here, either to its command or to the common keys.
    std::vector<std::string> expected = own.at(command);
    expected.insert(expected.end(), common.begin(), common.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, expected) << command;  // written in byte order of the keys
    // DuckDB sums integers into a 128-bit type, so the cast brings the result back to an ordinary
    // 64-bit number before it is compared.
    EXPECT_EQ(t["record_count"], sql("SELECT CAST(sum(record_count) AS BIGINT) FROM _project_file").at(0)[0]) << command;
  }
  // The cells events of both matrices, the plan event of the metadata one.
  const auto cells = events("detail_matrix_cells_timing");
  ASSERT_EQ(cells.size(), 2u);
  // The range is a whole day, but hourly buckets are finer than the daily roll-up can supply.
  EXPECT_EQ(cells[0]["source"], "hourly_rollup");
  EXPECT_EQ(cells[1]["source"], "metadata_rollup_plan");
  const auto plans = events("metadata_matrix_plan_timing");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["rollup_source"], "hourly_rollup");
  EXPECT_EQ(plans[0]["edge_window_count"], 1);  // the hour of the move
  // The roll-up statement over the materialised rows: its baseline and four variants, in order; the
  // metadata path is not explained.
  std::vector<Value> variants;
  for (const auto& e : events("detail_matrix_explain_analyze")) {
    variants.push_back(e["variant"]);
    EXPECT_EQ(e["outcome"], "success") << e.dump();
  }
  EXPECT_EQ(variants, (std::vector<Value>{"baseline", "no_distinct_count", "no_order_by", "two_stage_distinct",
                                           "explicit_joins"}));
}

TEST_F(MatrixSummariesCli, ANewerRequestACancelOrAMetadataSaveEndsAHeldMatrixAsSuperseded) {
  const Value args = grid(floor_to(min_, kDay), floor_to(max_, kDay) + kDay, kDay, floor_to(min_, kDay), "receiver_station");
  const std::vector<std::pair<std::string, std::string>> overtakers = {
      {"newer", request_with_id("newer", "detail_matrix", args)},
      {"cancel", request("records_query_cancel", Value{{"family", "detail_matrix"}})},
      {"metadata", request("metadata_set", Value{{"metadata", metadata_}})},
  };
  // A fresh process per case keeps an earlier held request from affecting the next one.
  for (const auto& [what, line] : overtakers) {
    SCOPED_TRACE(what);
    auto held = held_session("detail_matrix");
    held->send(request("project_open", Value{{"path", project_.string()}}));
    ASSERT_EQ(held->next_answer()["ok"]["kind"], "opened");
    held->send(request_with_id("held", "detail_matrix", args));
    // Waits for the notice that the matrix is being held. Sending the next line sooner could let
    // it arrive before the matrix is running, and nothing would be superseded.
    EXPECT_EQ(held->next(), (Value{{"held", "detail_matrix"}}));
    held->send(line);
    std::map<std::string, Value> answers;
    // The two answers may come in either order, so they are sorted by id; the cancel and the
    // metadata save carry none and are filed under "other".
    for (int i = 0; i < 2; ++i) {
      Value answer = held->next_answer();
      answers[answer.contains("id") ? answer["id"].get<std::string>() : "other"] = answer;
    }
    // Never an answer with part of the cells: the held request ends with the error alone.
    EXPECT_EQ(answers["held"], (Value{{"error", "detail_matrix: superseded by a newer request"}, {"id", "held"}}));
    const Value& other = answers[what == "newer" ? "newer" : "other"];
    EXPECT_TRUE(other.contains("ok")) << other.dump();
    // The newer matrix has the same arguments and must run to its end, so the hold and the
    // superseding apply to the first request alone.
    if (what == "newer") {
      EXPECT_FALSE(other["ok"]["cells"].empty());
    }
    // The process must still end normally after dropping a request in flight.
    EXPECT_EQ(held->finish(), 0);
  }
}

}  // namespace
}  // namespace corv::matrix_cli
