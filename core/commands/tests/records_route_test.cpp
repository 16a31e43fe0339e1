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

TEST(RecordsRoute, TheRecordsMapIsNotServedYet) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  EXPECT_EQ(execute_command(*services, "records_map", Value::object()).error(),
            CommandError::internal("records_map: not available in this build"));
}

}  // namespace
}  // namespace corv::commands

namespace corv::commands {
namespace {

TEST(RecordsRoute, MalformedMatrixArgumentsGetTheCodecsMessages) {
  testing::ScratchDir dir;
  auto services = *backend_session::build_backend_services(dir.path(), "test");
  const Value matrix = Value::parse(
      R"({"range_start_micros":0,"range_end_micros":10,"bucket_width_micros":3,"bucket_origin_micros":0,)"
      R"("perspective":"receiver_serial","metric":"detection_count"})");
  auto with = [&](std::string key, Value value) {
    Value args = matrix;
    args[key] = std::move(value);
    return args;
  };
  struct Case {
    std::string command;
    std::optional<Value> args;
    std::string message;
  };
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
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CommandError::invalid_args(c.message));
  }
  // Five elements with the optional ones null read; without a project the answer is empty.
  const auto read = execute_command(*services, "range_summary", Value::array({0, 1, nullptr, nullptr, nullptr}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["total_detections"], 0);
  const auto matrix_answer = execute_command(*services, "detail_matrix", with("include_rows", nullptr));
  ASSERT_TRUE(matrix_answer) << matrix_answer.error().message;
  EXPECT_EQ(json::compact(*matrix_answer),
            R"({"bucket_origin_micros":0,"bucket_width_micros":3,"cell_count":0,"cells":[],"cells_truncated":false,)"
            R"("loaded":true,"metric":"detection_count","perspective":"receiver_serial","range_end_micros":10,)"
            R"("range_start_micros":0,"row_count":0,"rows":[],"rows_truncated":false})");
}

}  // namespace
}  // namespace corv::commands
