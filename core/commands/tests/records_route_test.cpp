/*
 * Runs the records commands in process through execute_command and compares complete answers or
 * exact errors, so a changed key, default or wording fails a test. Services are set up in three
 * states: freshly built, put into recovery, and constructed directly without a records database.
 * In each state the tests pin what a command does before it could read any rows: argument parsing,
 * the repair gate, value checks and adjusted values. Timing payloads are caught through an
 * instrumentation hook and matched to the commands by position.
 */
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "core/backend_session/apply_session.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "core/operation_log/operation_log.h"
#include "tests/support/test_support.h"

namespace corv::commands {
namespace {

using json::Value;

TEST(RecordsRoute, LoadStatusIgnoresItsArgumentAndWritesEveryKey) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  const std::string expected =
      R"({"accepted_project_revision":null,"data_revision":0,"dataset_queries_enabled":false,)"
      R"("dataset_sync_needed":false,"estimated_memory_bytes":0,"file_count":0,"last_scan_at":null,)"
      R"("last_sync_at":null,"loaded":true,"record_count":0,"records_build_id":null,)"
      R"("records_db_recovery_reason":null,"records_db_state":"closed","registry_sync_needed":false,)"
      R"("sync_needed":false,"sync_status":"current"})";
  // Covers no argument, an object and an array, none of which load_status could use. All three
  // must give the same text as an idle session.
  for (const std::optional<Value>& args : {std::optional<Value>(), std::optional<Value>(Value{{"x", 1}}),
                                           std::optional<Value>(Value::array({1, 2}))}) {
    const auto answer = execute_command(*services, "load_status", args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::compact(*answer), expected);
  }
  backend_session::enter_recovery_required(*services, dir.path() / "records.duckdb", "missing_records_db: gone");
  const auto in_recovery = execute_command(*services, "load_status", std::nullopt);
  ASSERT_TRUE(in_recovery);
  // In recovery the count is null rather than 0, so an unreadable database is not taken for an
  // empty one. Entering recovery also moves the data revision from 0 to 1.
  EXPECT_EQ((*in_recovery)["record_count"], Value());
  EXPECT_EQ((*in_recovery)["data_revision"], 1);
  // The code is the part of the message before the colon, while the message is kept whole.
  EXPECT_EQ((*in_recovery)["records_db_recovery_reason"],
            (Value{{"code", "missing_records_db"}, {"message", "missing_records_db: gone"}}));
}

// Events the instrumentation hook received: (target, name, payload).
struct Recorded {
  // Kept in the order of the calls, which the test below relies on when it indexes by case number.
  std::vector<Value> payloads;
  std::shared_ptr<const backend_session::InstrumentationCallback> callback() {
    auto c = std::make_shared<backend_session::InstrumentationCallback>();
    c->enabled = [] { return true; };
    // Captures `this`, so the Recorded object must stay alive and in place for as long as commands
    // can call the hook.
    c->record = [this](std::string_view target, std::string_view name, Value payload) {
      EXPECT_EQ(target, "records.query");
      EXPECT_EQ(name, "core_query_timing");
      payloads.push_back(std::move(payload));
    };
    return c;
  }
};

TEST(RecordsRoute, WithoutARecordsDatabaseEveryQueryAnswersItsEmptyAnswerAndTimesItAsSourceNone) {
  testing::ScratchDir dir;
  backend_session::BackendServices services(
      dir.path(), "test", operation_log::OperationLog::create(operation_log::default_config(dir.path() / "log")));
  Recorded recorded;
  services.set_instrumentation_callback(recorded.callback());
  const Value range{{"range_start_micros", -5}, {"range_end_micros", 5}};
  // Each entry holds a command, its arguments and the exact compact answer. The histogram's width
  // of 1 becomes 2, because 8192 / 4096 = 2. The window of 5 around 1000 starts at 1000 - 5 / 2 =
  // 998 in integer division and ends at 998 + 5 = 1003. det_range_summary accepts a start after
  // its end.
  const std::vector<std::tuple<std::string, Value, std::string>> cases = {
      {"dataset_time_extent", Value(), R"({"loaded":true,"max_micros":null,"min_micros":null})"},
      {"det_range_summary", Value{{"start_micros", 9}, {"end_micros", 1}},
       R"({"count":0,"loaded":true,"max_micros":null,"min_micros":null})"},
      {"event_markers", range,
       R"({"capped":false,"loaded":true,"range_end_micros":5,"range_start_micros":-5,"row_cap":0,"rows":[]})"},
      {"receiver_diagnostics", range,
       R"({"aggregate_rows":[],"loaded":true,"quantities":[],"range_end_micros":5,"range_start_micros":-5,)"
       R"("record_types":[],"row_cap":0,"row_count":0,"rows":[],"rows_sampled":false,"selected_serial":null,"serials":[]})"},
      {"det_id_summary", range, R"({"loaded":true,"range_end_micros":5,"range_start_micros":-5,"rows":[],"total_count":0})"},
      {"density_histogram", Value{{"range_start_micros", 0}, {"range_end_micros", 8192}, {"bucket_width_micros", 1}},
       R"({"bucket_width_micros":2,"buckets":[],"loaded":true,"range_end_micros":8192,"range_start_micros":0})"},
      {"det_window", Value{{"cursor_micros", 1000}, {"window_micros", 5}},
       R"({"capped":false,"cursor_micros":1000,"loaded":true,"rows":[],"total_in_window":0,)"
       R"("window_end_micros":1003,"window_start_micros":998})"},
  };
  for (const auto& [command, args, expected] : cases) {
    // A null in the table stands for a command sent without any argument.
    const auto answer = execute_command(services, command, args.is_null() ? std::nullopt : std::optional<Value>(args));
    ASSERT_TRUE(answer) << command << ": " << answer.error().display();
    EXPECT_EQ(json::compact(*answer), expected) << command;
  }
  // Must hold before the payloads are indexed below. It also shows that each command reports
  // exactly one timing, even without a database.
  ASSERT_EQ(recorded.payloads.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded.payloads[i]["source"], "none") << std::get<0>(cases[i]);
    EXPECT_EQ(recorded.payloads[i]["command"], std::get<0>(cases[i]));
    EXPECT_EQ(recorded.payloads[i]["record_count"], 0);
  }
  // Index 6 is det_window and index 5 density_histogram, so reordering `cases` means changing
  // these numbers. The timing keeps the requested width of 1, although the answer reports 2.
  EXPECT_EQ(recorded.payloads[6]["filter"],
            (Value{{"include_received_detections", true}, {"include_self_transmissions", true},
                   {"transmitter_id_count", nullptr}}));
  EXPECT_EQ(recorded.payloads[5]["requested_bucket_width_micros"], 1);
  for (std::string_view family : {"det_window", "density_histogram", "event_markers"}) {  // no token was drawn
    // The cancel itself draws the first token of its family and so reports 1. Had one of the
    // queries above drawn a token, its family would report 2.
    EXPECT_EQ((*execute_command(services, "records_query_cancel", Value{{"family", std::string(family)}}))["request_token"], 1);
  }
}

TEST(RecordsRoute, TheRepairGateComesAfterParsingAndBeforeTheRequestChecks) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  backend_session::enter_recovery_required(*services, dir.path() / "records.duckdb", "missing_records_db: gone");
  // These bounds are equal and would also fail the range check. Getting the blocked error instead
  // shows that the gate comes first.
  EXPECT_EQ(execute_command(*services, "event_markers", Value{{"range_start_micros", 5}, {"range_end_micros", 5}}).error(),
            CommandError::blocked("event_markers: dataset database needs repair: missing_records_db: gone"));
  // The same services are still in recovery, yet a missing field is reported as invalid arguments,
  // so parsing comes before the gate.
  EXPECT_EQ(execute_command(*services, "event_markers", Value{{"range_start_micros", 5}}).error(),
            CommandError::invalid_args("event_markers: missing field `range_end_micros`"));
  // A cancel touches no records and is therefore let through during recovery.
  EXPECT_EQ((*execute_command(*services, "records_query_cancel", Value{{"family", "det_window"}}))["canceled"], true);
}

TEST(RecordsRoute, RecordsMapArgumentsAndTheDistanceUsed) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  const Value range{{"range_start_micros", 0}, {"range_end_micros", 3'600'000'000LL}, {"mode", "animal_detections"}};
  // Works on a copy of `range`, so changes do not leak from one case to the next. A key that is
  // already present is overwritten, which is how "mode" and the end are replaced.
  auto with = [&](std::initializer_list<std::pair<const char*, Value>> members) {
    Value args = range;
    for (const auto& [key, value] : members) args[key] = value;
    return args;
  };
  // A missing scope and a null scope give different messages, so null does not count as absent for
  // this field. The last case parses fully and fails only on its equal bounds.
  const std::vector<std::pair<Value, std::string>> refused = {
      {range, "records_map: missing field `transmitter_scope`"},
      {with({{"transmitter_scope", Value()}}), "records_map: invalid type: null, expected string or map"},
      {with({{"transmitter_scope", "all_detected"}, {"mode", "animal"}}),
       "records_map: unknown variant `animal`, expected `synctag_performance` or `animal_detections`"},
      {with({{"transmitter_scope", "all_detected"}, {"range_end_micros", 0}}),
       "records_map: end must exceed start (0 >= 0)"},
  };
  for (const auto& [args, message] : refused) {
    EXPECT_EQ(execute_command(*services, "records_map", args).error(), CommandError::invalid_args(message));
  }
  // Pairs of the distance given and the distance used: null takes the default of 500, -5 is raised
  // to 0, 250000 is lowered to 100000, and 12.5 lies within the limits and is kept.
  const std::vector<std::pair<Value, double>> distances = {
      {Value(), 500}, {Value(-5), 0}, {Value(250000), 100000}, {Value(12.5), 12.5}};
  for (const auto& [given, used] : distances) {
    auto answer = execute_command(*services, "records_map",
                                  with({{"transmitter_scope", "all_detected"}, {"neighbor_distance_meters", given}}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["neighbor_distance_meters"], Value(used));
    // Without station positions the map still answers instead of failing, and the viewport stays
    // null.
    EXPECT_EQ((*answer)["aggregation_source"], "no_station_positions");
    EXPECT_EQ((*answer)["viewport_bounds"], Value());
  }
}

}  // namespace
}  // namespace corv::commands

namespace corv::commands {
namespace {

TEST(RecordsRoute, MalformedMatrixArgumentsGetTheCodecsMessages) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  // A complete and valid set of arguments. Each case changes one key of it, so the error can only
  // come from that key.
  const Value matrix = Value::parse(
      R"({"range_start_micros":0,"range_end_micros":10,"bucket_width_micros":3,"bucket_origin_micros":0,)"
      R"("perspective":"receiver_serial","metric":"detection_count"})");
  auto with = [&](std::string key, Value value) {
    Value args = matrix;
    args[key] = std::move(value);
    return args;
  };
  // `args` without a value means the command is sent with no argument at all, which the expected
  // message reports as null.
  struct Case {
    std::string command;
    std::optional<Value> args;
    std::string message;
  };
  // Object arguments are matched by name and arrays by position. range_summary takes exactly five
  // elements, so 4 and 6 are both refused, with different messages. An enum may be a string or a
  // map with a single key, which is why an empty map and the number 3 fail in different ways.
  const std::vector<Case> cases = {
      {"detail_matrix", std::nullopt, "detail_matrix: invalid type: null, expected struct DetailMatrixArgs"},
      {"detail_matrix", with("perspective", "station"),
       "detail_matrix: unknown variant `station`, expected one of `receiver_serial`, `receiver_station`, "
       "`transmitter_id`, `transmitter_serial`, `transmitter_station`, `transmitter_animal`"},
      {"detail_matrix", with("perspective", Value{{"transmitter_id", 1}}),
       "detail_matrix: invalid type: integer `1`, expected unit"},
      {"detail_matrix", with("perspective", Value::object()),
       "detail_matrix: invalid value: map, expected map with a single key"},
      {"detail_matrix", with("perspective", 3), "detail_matrix: invalid type: integer `3`, expected string or map"},
      {"detail_matrix", with("range_start_micros", 1.5),
       "detail_matrix: invalid type: floating point `1.5`, expected i64"},
      {"detail_matrix", with("include_cells", "yes"),
       "detail_matrix: invalid type: string \"yes\", expected a boolean"},
      {"ranked_summary", Value{{"range_start_micros", 0}, {"range_end_micros", 1}, {"mode", "events"}, {"limit", -1}},
       "ranked_summary: invalid value: integer `-1`, expected u32"},
      {"range_summary", Value::array({0, 1, nullptr, nullptr}),
       "range_summary: invalid length 4, expected struct RangeSummaryArgs with 5 elements"},
      {"range_summary", Value::array({0, 1, nullptr, nullptr, nullptr, nullptr}),
       "range_summary: invalid length 6, expected fewer elements in array"},
      {"bin_detail", Value{{"perspective", "transmitter_id"}, {"start_micros", 0}, {"end_micros", 1}},
       "bin_detail: missing field `row_id`"},
      {"detail_matrix_rows", Value{{"perspective", "transmitter_id"}, {"transmitter_scope", "criteria"}},
       "detail_matrix_rows: invalid type: unit variant, expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto answer = execute_command(*services, c.command, c.args);
    // Ends the test if a command unexpectedly succeeds, because error() may only be read from a
    // failed answer.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CommandError::invalid_args(c.message));
  }
  // Five elements with the optional ones null read; without a project the answer is empty.
  const auto read = execute_command(*services, "range_summary", Value::array({0, 1, nullptr, nullptr, nullptr}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["total_detections"], 0);
  // Here a null for an optional flag is accepted, whereas the string "yes" for include_cells was
  // refused above.
  const auto matrix_answer = execute_command(*services, "detail_matrix", with("include_rows", nullptr));
  ASSERT_TRUE(matrix_answer) << matrix_answer.error().message;
  // The request's values come back unchanged. The width of 3 stays as it is, although it does not
  // divide the range of 10 evenly.
  EXPECT_EQ(json::compact(*matrix_answer),
            R"({"bucket_origin_micros":0,"bucket_width_micros":3,"cell_count":0,"cells":[],"cells_truncated":false,)"
            R"("loaded":true,"metric":"detection_count","perspective":"receiver_serial","range_end_micros":10,)"
            R"("range_start_micros":0,"row_count":0,"rows":[],"rows_truncated":false})");
}

}  // namespace
}  // namespace corv::commands
