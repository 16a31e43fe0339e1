// Records queries in flight through the fault build's session (a query parked after it drew its
// token), the caps of detection windows and event markers, the defined difference between roll-ups
// and raw rows, a Dataset without detections, and the refusals of malformed requests.

#include <ctime>
#include <fstream>
#include <sstream>

#include "core/commands/tests/records_cli_fixture.h"

namespace corv::records_cli {
namespace {

// "YYYY-MM-DD HH:MM:SS.ffffff" of microseconds since the epoch.
std::string device_time(std::int64_t micros) {
  // Expects a time at or after the epoch, because division and remainder both truncate toward zero
  // and a negative input would print a negative fraction. For example, 1'700'000'000'000'000 gives
  // 1'700'000'000 whole seconds and a remainder of 0, printed as "2023-11-14 22:13:20.000000".
  const std::time_t seconds = micros / 1'000'000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1'000'000));
  return text;
}

// Cuts at every comma and gives quotes no special meaning, so join() restores the line exactly.
// std::getline yields no cell after a trailing comma, so the second loop pads up to commas plus
// one: "a,b," reads as two cells and gets a third, empty one. An empty line becomes one empty
// cell.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  while (std::count(line.begin(), line.end(), ',') + 1 > static_cast<long>(cells.size())) cells.emplace_back();
  return cells;
}

std::string join(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? "," : "") + cells[i];
  return line;
}

class RecordsInFlight : public RecordsCliTest {
 protected:
  // Rewrites the first generated log: its header and first DET row kept, then `events` EVENT rows one
  // second apart from `events_from` (the last with a serial of only a tab), the DET row repeated
  // exactly and a DET row without a "Full ID".
  void write_custom_log(std::int64_t events_from, std::size_t events) {
    // Overwrites a file already in the project, so this has to run before apply_all() for the new
    // rows to reach the database.
    const fs::path path = project_ / "logs" / generated_[0].file_name;
    std::ifstream in(path);
    std::vector<std::string> head;
    std::string det;
    // Once `det` is set, neither branch matches, so all rows after the first DET row are dropped.
    // Lines before it are kept in their order.
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("DET,") && det.empty()) det = line;
      else if (det.empty()) head.push_back(line);
    }
    in.close();
    // Stands before the truncating open, so a log without a DET row is left as it was. The
    // assertion returns from this helper only, not from the calling test.
    ASSERT_FALSE(det.empty());
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : head) out << line << "\n";
    const auto det_cells = split(det);
    // As many cells as the DET row has, so the EVENT rows keep the file's column count. Cells not
    // set below stay empty.
    std::vector<std::string> cells(det_cells.size());
    cells[0] = "EVENT";
    cells[3] = "-4";
    cells[4] = "0";
    cells[5] = det_cells[5];  // model and serial of the receiver
    cells[6] = det_cells[6];
    cells[7] = "plain";
    for (std::size_t i = 0; i < events; ++i) {
      // Event i lies i seconds after `events_from`, so with 10'001 events the last one is at
      // `events_from` + 10'000'000'000 microseconds.
      cells[1] = device_time(events_from + static_cast<std::int64_t>(i) * 1'000'000);
      cells[2] = cells[1];
      // `cells` is reused between rounds, so the tab may replace the serial only in the final
      // round. Earlier it would carry over into the events that follow.
      if (i + 1 == events) cells[6] = "\t";
      out << join(cells) << "\n";
    }
    auto blank = split(det);
    blank[9] = " ";
    out << det << "\n" << det << "\n" << join(blank) << "\n";
  }
};

TEST_F(RecordsInFlight, TheOlderOfTwoHistogramsInFlightIsSupersededAndTheNewerAnswers) {
  apply_all(generated_keys());
  // A bucket width of 0 is accepted, unlike a window of zero or less in det_window: the newer
  // request below still answers with buckets.
  const Value args{{"range_start_micros", 0}, {"range_end_micros", INT64_MAX}, {"bucket_width_micros", 0}};
  auto session = held_session("density_histogram");
  session->send(request("project_open", Value{{"path", project_.string()}}));
  ASSERT_EQ(session->next_answer()["ok"]["kind"], "opened");
  session->send(request_with_id(1, "density_histogram", args));
  // Waiting for the held line proves that request 1 has drawn its token before request 2 is sent.
  // Without this wait, it would not be certain which of the two is the older.
  EXPECT_EQ(session->next(), (Value{{"held", "density_histogram"}}));
  session->send(request_with_id(2, "density_histogram", args));
  // Keyed by request id, so the checks hold in whichever order the two answers arrive.
  std::map<int, Value> answers;
  for (int i = 0; i < 2; ++i) {
    Value line = session->next_answer();
    answers[line["id"].get<int>()] = line;
  }
  EXPECT_EQ(answers[1]["error"], "density_histogram: superseded by a newer request");
  EXPECT_FALSE(answers[2]["ok"]["buckets"].empty()) << answers[2].dump();
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(RecordsInFlight, ACancelStopsAHeldQueryAndAProjectCloseEndsOneAsItReplacesTheDatabase) {
  apply_all(generated_keys());
  // Both ways of ending the query must give it the same "superseded" error. Each round opens a
  // session of its own, since finish() ends the one before.
  for (std::string closing : {"records_query_cancel", "project_close"}) {
    auto session = held_session("det_window");
    session->send(request("project_open", Value{{"path", project_.string()}}));
    ASSERT_EQ(session->next_answer()["ok"]["kind"], "opened");
    session->send(request_with_id("w", "det_window", Value{{"cursor_micros", 0}, {"window_micros", INT64_MAX}}));
    EXPECT_EQ(session->next(), (Value{{"held", "det_window"}}));
    session->send(closing == "project_close" ? request("project_close")
                                             : request("records_query_cancel", Value{{"family", "det_window"}}));
    // Only the window query was sent with an id, so the presence of "id" tells its answer from
    // that of the cancel or close, whichever comes first.
    std::map<std::string, Value> answers;
    for (int i = 0; i < 2; ++i) {
      Value line = session->next_answer();
      answers[line.contains("id") ? "w" : "other"] = line;
    }
    EXPECT_EQ(answers["w"]["error"], "det_window: superseded by a newer request") << closing;
    EXPECT_TRUE(answers["other"].contains("ok")) << answers["other"].dump();
    if (closing == "project_close") {
      EXPECT_EQ(answers["other"]["ok"]["project_path"], Value());
    }
    EXPECT_EQ(session->finish(), 0);
  }
}

TEST_F(RecordsInFlight, ACancelAnswersWhileAnApplyHoldsTheProjectLock) {
  const std::string review = scan_and_include(generated_keys());
  auto session = held_session("det_window");
  session->send(request("project_open", Value{{"path", project_.string()}}));
  ASSERT_EQ(session->next_answer()["ok"]["kind"], "opened");
  session->send(request_with_id("apply", "project_sync_apply", Value{{"files_review_id", review}}));
  ASSERT_TRUE(session->next().contains("progress"));  // the apply has started, under the lock
  session->send(request("records_query_cancel", Value{{"scope", "dataset_explorer"}}));
  // The order is the point of this test: the cancel is sent after the apply but must be answered
  // before it, which it could not be if it waited for the project lock. No query is in flight, and
  // "canceled" is true all the same.
  const Value first = session->next_answer();
  EXPECT_EQ(first["ok"]["canceled"], true) << first.dump();
  const Value second = session->next_answer();
  EXPECT_EQ(second["id"], "apply");
  EXPECT_EQ(second["ok"]["kind"], "applied") << second.dump();
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(RecordsInFlight, RollupsCountDistinctDetectionsAndMarkersCapAtTenThousand) {
  const std::int64_t from = 1'700'000'000'000'000;  // 2023-11-14 22:13:20
  write_custom_log(from, 10'001);
  apply_all(generated_keys());
  // Taken from the table itself, so it includes the repeated DET row and the one with the blank
  // id.
  const auto raw_total = sql("SELECT count(*) FROM \"DET\"").at(0)[0].get<std::int64_t>();
  const std::int64_t day = 86'400'000'000;
  // Both bounds are whole days, so the daily roll-up can serve the range. It spans 200'000 days in
  // buckets of 50'000, which makes four buckets.
  const Value all_days{{"range_start_micros", -day * 100'000}, {"range_end_micros", day * 100'000},
                       {"bucket_width_micros", day * 50'000}};
  // One microsecond later than a whole day, so the start is no longer on an hour and the query
  // falls back to raw rows. The range is otherwise the same, which makes the two totals
  // comparable.
  const Value all_raw{{"range_start_micros", -day * 100'000 + 1}, {"range_end_micros", day * 100'000},
                      {"bucket_width_micros", day * 50'000}};
  // The marker ranges exclude their end. The first stops exactly at the last event and so holds
  // 10'000, the second holds all 10'001, and the third starts at the last event and holds only
  // that one.
  const auto answers = queries({request("density_histogram", all_days), request("density_histogram", all_raw),
                                request("event_markers", Value{{"range_start_micros", from}, {"range_end_micros", from + 10'000'000'000}}),
                                request("event_markers", Value{{"range_start_micros", from - 1}, {"range_end_micros", from + 10'001'000'000}}),
                                request("event_markers", Value{{"range_start_micros", from + 10'000'000'000}, {"range_end_micros", from + 10'001'000'000}})});
  auto total = [](const Value& answer) {
    std::int64_t sum = 0;
    for (const auto& b : answer["ok"]["buckets"]) sum += b["count"].get<std::int64_t>();
    return sum;
  };
  EXPECT_EQ(total(answers[1]), raw_total);
  // The custom log ends with three DET rows: the original, its copy and the blank id. Raw rows
  // count 3 and the roll-up counts 1, hence the difference of 2.
  EXPECT_EQ(total(answers[0]), raw_total - 2);  // the repeated detection once, the blank id not at all
  // Counted from the end, because other commands may have logged timings earlier. The five queries
  // are the last five entries in request order, so size - 5 is the roll-up histogram and size - 4
  // the raw one.
  const auto events = timings();
  EXPECT_EQ(events.at(events.size() - 5)["source"], "daily_rollup");
  EXPECT_EQ(events.at(events.size() - 4)["hour_rollup_fallback_reason"], "range_start_not_hour_aligned");

  // Exactly 10,000 events are all listed; 10,001 are capped to the first 10,000 in time order.
  EXPECT_EQ(answers[2]["ok"]["rows"].size(), 10'000u);
  EXPECT_EQ(answers[2]["ok"]["capped"], false);
  const Value& capped = answers[3]["ok"];
  EXPECT_EQ(capped["capped"], true);
  ASSERT_EQ(capped["rows"].size(), 10'000u);
  EXPECT_EQ(capped["rows"][0]["time_micros"], from);
  // The last listed event has index 9'999 and so lies 9'999 seconds after the first. The event
  // with the tab serial, at 10'000 seconds, is the one cut off.
  EXPECT_EQ(capped["rows"][9'999]["time_micros"], from + 9'999'000'000);
  EXPECT_EQ(capped["rows"][0]["detail"], "plain");
  // An event whose serial is only a tab takes its file's serial.
  ASSERT_EQ(answers[4]["ok"]["rows"].size(), 1u);
  EXPECT_EQ(answers[4]["ok"]["rows"][0]["serial"], capped["rows"][0]["serial"]);
}

TEST_F(RecordsInFlight, AWindowCapsItsRowsAtOneHundredThousandAndCountsThemAll) {
  fs::remove_all(project_ / "logs");
  fs::create_directories(project_ / "logs");
  // 110'000 is chosen to exceed the cap of 100'000 rows. `generated_` is replaced together with
  // the files so that it keeps describing what is on disk.
  generated_ = {generate(0, 110'000)};
  apply_all(generated_keys());
  const auto answers = queries({request("det_window", Value{{"cursor_micros", 0}, {"window_micros", INT64_MAX}})});
  const Value& answer = answers.at(0)["ok"];
  // The lower bound comes from the answer, so the expected count does not depend on working out
  // the window's start here a second time.
  const auto total = sql("SELECT count(*) FROM \"DET\" WHERE \"Device Time (UTC)\" >= make_timestamp(" +
                         std::to_string(answer["window_start_micros"].get<std::int64_t>()) + ")").at(0)[0];
  EXPECT_EQ(answer["total_in_window"], total);
  // Makes sure the data really exceeds the cap; otherwise the checks on "capped" and the row count
  // would not exercise it.
  EXPECT_GT(total.get<std::uint64_t>(), 100'000u);
  EXPECT_EQ(answer["capped"], true);
  ASSERT_EQ(answer["rows"].size(), 100'000u);
  // Compares only the first and last rows, and allows them to share the same time.
  EXPECT_LE(answer["rows"][0]["device_time_micros"], answer["rows"][99'999]["device_time_micros"]);
}

TEST_F(RecordsInFlight, ADatasetWithoutDetectionsAnswersEmptyAndSaysWhy) {
  fs::remove_all(project_ / "logs");
  for (std::string name : {"VR2AR-69_555438.csv", "VR2AR-69_555438-long.csv"}) {
    fs::copy_file(testing::real_fixtures_dir() / name, project_ / name);
  }
  generated_.clear();
  apply_all({"VR2AR-69_555438-long.csv", "VR2AR-69_555438.csv"});
  // Confirms the premise: the two copied files must load without giving a single DET row, or the
  // empty answers below would mean something else.
  ASSERT_EQ(sql("SELECT count(*) FROM \"DET\"").at(0)[0], 0);
  const Value range{{"range_start_micros", 0}, {"range_end_micros", INT64_MAX}};
  Value histogram = range;
  histogram["bucket_width_micros"] = 1;
  const auto answers = queries({request("det_window", Value{{"cursor_micros", 5}, {"window_micros", 3}}),
                                request("density_histogram", histogram), request("det_id_summary", range),
                                request("det_range_summary", Value{{"start_micros", 0}, {"end_micros", 9}})});
  EXPECT_EQ(answers[0]["ok"]["rows"], Value::array());
  // The requested width of 1 is raised so that the range fits in 4096 buckets: INT64_MAX / 4096 is
  // 2'251'799'813'685'247 microseconds.
  EXPECT_EQ(answers[1]["ok"]["bucket_width_micros"], INT64_MAX / 4096);
  EXPECT_EQ(answers[2]["ok"]["total_count"], 0);
  EXPECT_EQ(answers[3]["ok"]["count"], 0);
  for (const auto& event : timings()) {
    if (event["command"] == "project_open" || !event.contains("skipped")) continue;
    EXPECT_EQ(event["skipped"], "no_det") << event.dump();
  }
  // The loop above would also pass if no event carried "skipped", so the count requires one for
  // each of the four queries.
  std::size_t skipped = 0;
  for (const auto& event : timings()) skipped += event.contains("skipped");
  EXPECT_EQ(skipped, 4u);
}

TEST_F(RecordsInFlight, MalformedRequestsAreRefusedWithTheirOwnWords) {
  // The first cases fail while arguments are read: a missing field, a float even when it is whole,
  // and 9223372036854775808, which is one above INT64_MAX. Others parse but break a rule on
  // values, such as equal bounds (5 >= 5) or a negative window.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"det_window","args":{"cursor_micros":5}})", "invalid args: det_window: missing field `window_micros`"},
      {R"({"command":"det_window","args":{"cursor_micros":5.0,"window_micros":1}})",
       "invalid args: det_window: invalid type: floating point `5.0`, expected i64"},
      {R"({"command":"det_window","args":{"cursor_micros":9223372036854775808,"window_micros":1}})",
       "invalid args: det_window: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"command":"det_window","args":{"cursor_micros":5,"window_micros":1,"transmitter_scope":"criteria"}})",
       "invalid args: det_window: invalid type: unit variant, expected struct variant"},
      {R"({"command":"det_id_summary","args":{"range_start_micros":0,"range_end_micros":1,"transmitter_scope":["all_detected"]}})",
       "invalid args: det_id_summary: invalid type: sequence, expected string or map"},
      {R"({"command":"density_histogram","args":{"range_start_micros":0,"range_end_micros":1,"bucket_width_micros":1,"transmitter_scope":{"all_detected":null,"criteria":{}}}})",
       "invalid args: density_histogram: invalid value: map, expected map with a single key"},
      {R"({"command":"event_markers","args":{"range_start_micros":5,"range_end_micros":5}})",
       "invalid args: event_markers: range_end must exceed range_start (5 >= 5)"},
      {R"({"command":"det_window","args":{"cursor_micros":5,"window_micros":-3}})",
       "invalid args: det_window: window_micros must be positive, got -3"},
      {R"({"command":"records_query_cancel","args":{"family":null,"scope":null}})",
       "invalid args: records_query_cancel: expected family or scope"},
      {R"({"command":"records_query_cancel","args":{"family":"DET_WINDOW"}})",
       "invalid args: records_query_cancel: unknown family `DET_WINDOW`"},
      {R"({"command":"receiver_diagnostics","args":{"range_start_micros":9,"range_end_micros":-9}})",
       "invalid args: receiver_diagnostics: range_end must exceed range_start (9 >= -9)"},
  };
  // Sent as raw lines so that spellings such as 5.0 reach the parser unchanged. Each request needs
  // its own line end.
  std::vector<std::string> requests;
  for (const auto& [line, expected] : cases) requests.push_back(line + "\n");
  const auto answers = queries(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i]["error"], cases[i].second) << cases[i].first;
}

}  // namespace
}  // namespace corv::records_cli
