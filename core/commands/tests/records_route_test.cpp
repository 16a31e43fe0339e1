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
  for (const std::optional<Value>& args : {std::optional<Value>(), std::optional<Value>(Value{{"x", 1}}),
                                           std::optional<Value>(Value::array({1, 2}))}) {
    const auto answer = execute_command(*services, "load_status", args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::compact(*answer), expected);
  }
  backend_session::enter_recovery_required(*services, dir.path() / "records.duckdb", "missing_records_db: gone");
  const auto in_recovery = execute_command(*services, "load_status", std::nullopt);
  ASSERT_TRUE(in_recovery);
  EXPECT_EQ((*in_recovery)["record_count"], Value());
  EXPECT_EQ((*in_recovery)["data_revision"], 1);
  EXPECT_EQ((*in_recovery)["records_db_recovery_reason"],
            (Value{{"code", "missing_records_db"}, {"message", "missing_records_db: gone"}}));
}

// Events the instrumentation hook received: (target, name, payload).
struct Recorded {
  std::vector<Value> payloads;
  std::shared_ptr<const backend_session::InstrumentationCallback> callback() {
    auto c = std::make_shared<backend_session::InstrumentationCallback>();
    c->enabled = [] { return true; };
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
    const auto answer = execute_command(services, command, args.is_null() ? std::nullopt : std::optional<Value>(args));
    ASSERT_TRUE(answer) << command << ": " << answer.error().display();
    EXPECT_EQ(json::compact(*answer), expected) << command;
  }
  ASSERT_EQ(recorded.payloads.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded.payloads[i]["source"], "none") << std::get<0>(cases[i]);
    EXPECT_EQ(recorded.payloads[i]["command"], std::get<0>(cases[i]));
    EXPECT_EQ(recorded.payloads[i]["record_count"], 0);
  }
  EXPECT_EQ(recorded.payloads[6]["filter"],
            (Value{{"include_received_detections", true}, {"include_self_transmissions", true},
                   {"transmitter_id_count", nullptr}}));
  EXPECT_EQ(recorded.payloads[5]["requested_bucket_width_micros"], 1);
  for (std::string_view family : {"det_window", "density_histogram", "event_markers"}) {  // no token was drawn
    EXPECT_EQ((*execute_command(services, "records_query_cancel", Value{{"family", std::string(family)}}))["request_token"], 1);
  }
}

TEST(RecordsRoute, TheRepairGateComesAfterParsingAndBeforeTheRequestChecks) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  backend_session::enter_recovery_required(*services, dir.path() / "records.duckdb", "missing_records_db: gone");
  EXPECT_EQ(execute_command(*services, "event_markers", Value{{"range_start_micros", 5}, {"range_end_micros", 5}}).error(),
            CommandError::blocked("event_markers: dataset database needs repair: missing_records_db: gone"));
  EXPECT_EQ(execute_command(*services, "event_markers", Value{{"range_start_micros", 5}}).error(),
            CommandError::invalid_args("event_markers: missing field `range_end_micros`"));
  EXPECT_EQ((*execute_command(*services, "records_query_cancel", Value{{"family", "det_window"}}))["canceled"], true);
}

TEST(RecordsRoute, TheMatrixAndMapCommandsAreNotServedYet) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  for (std::string command : {"detail_matrix", "detail_matrix_rows", "range_summary", "ranked_summary", "bin_detail",
                              "records_map"}) {
    EXPECT_EQ(execute_command(*services, command, Value::object()).error(),
              CommandError::internal(command + ": not available in this build"));
  }
}

}  // namespace
}  // namespace corv::commands
