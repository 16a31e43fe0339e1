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
