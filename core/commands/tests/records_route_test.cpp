#include <gtest/gtest.h>

#include "core/backend_session/apply_session.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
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

TEST(RecordsRoute, RecordsMapArgumentsAndTheDistanceUsed) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  const Value range{{"range_start_micros", 0}, {"range_end_micros", 3'600'000'000LL}, {"mode", "animal_detections"}};
  auto with = [&](std::initializer_list<std::pair<const char*, Value>> members) {
    Value args = range;
    for (const auto& [key, value] : members) args[key] = value;
    return args;
  };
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
  const std::vector<std::pair<Value, double>> distances = {
      {Value(), 500}, {Value(-5), 0}, {Value(250000), 100000}, {Value(12.5), 12.5}};
  for (const auto& [given, used] : distances) {
    auto answer = execute_command(*services, "records_map",
                                  with({{"transmitter_scope", "all_detected"}, {"neighbor_distance_meters", given}}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["neighbor_distance_meters"], Value(used));
    EXPECT_EQ((*answer)["aggregation_source"], "no_station_positions");
    EXPECT_EQ((*answer)["viewport_bounds"], Value());
  }
}

}  // namespace
}  // namespace corv::commands
