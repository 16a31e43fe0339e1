/*
 * Exercises BackendServices over a scratch folder, from the freshly built empty session to an
 * opened project. Each test builds its own services through make_services, so a poisoned lock or a
 * moved generation can't leak into the next test. Checks go through the public calls, except that
 * the install test reaches the ProjectSession through SessionSteps to set up a state by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/backend_session/backend_services.h"
#include "core/backend_session/project_session.h"
#include "core/json/write.h"
#include "tests/support/test_support.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using records_query_runtime::RecordsQueryFamily;

// The name "test" given here is what operation_context() later reports as its runtime.
std::shared_ptr<BackendServices> make_services(const fs::path& dir) {
  auto services = build_backend_services(dir, "test");
  EXPECT_TRUE(services);
  return *services;
}

TEST(BackendServices, FreshServicesHoldTheEmptySession) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  EXPECT_FALSE(services->has_open_project());
  EXPECT_EQ(services->records_db_state(), RecordsDbState::closed);
  // A closed session still holds a database object, so current_records_db() is not null even
  // before a project is opened; has_open_project() and the state are what tell the two apart.
  ASSERT_TRUE(services->current_records_db());
  EXPECT_EQ(services->current_records_db()->records_build_id(), "records-build-initial");
  EXPECT_EQ(services->records_db_path(), dir.path() / "records.duckdb");
  EXPECT_EQ(services->data_dir(), dir.path());
  EXPECT_EQ(services->state_generation(), 0u);
  // The status hides the paths while no project is open: data_dir and records_db_path are null
  // here although the accessors above return real paths.
  EXPECT_EQ(json::compact(*json::to_value(services->project_status())),
            R"({"accepted_project_revision":null,"data_dir":null,"dataset_queries_enabled":false,"project_path":null,)"
            R"("records_db_path":null,"records_db_recovery_reason":null,"records_db_state":"closed","repair_mode":false})");
  const LoadStatus load = services->load_status();
  EXPECT_TRUE(load.loaded);
  EXPECT_EQ(load.file_count, 0u);
  // The count is a real 0 here, not the null that a default LoadStatus writes.
  EXPECT_EQ(load.record_count, 0u);
  EXPECT_EQ(load.estimated_memory_bytes, 0u);
  EXPECT_EQ(load.data_revision, 0u);
  EXPECT_EQ(load.sync.sync_status, SyncStatus::current);
  // The path is only a name at this point; building the services creates no database file.
  EXPECT_FALSE(fs::exists(dir.path() / "records.duckdb"));
}

TEST(BackendServices, GatesNameTheCommand) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  EXPECT_EQ(services->require_open_project("files_list").error(),
            commands::CommandError::blocked("files_list requires an open project folder."));
  EXPECT_EQ(services->require_open_data_dir("metadata_get").error(),
            commands::CommandError::blocked("metadata_get requires an open project folder."));
}

TEST(BackendServices, AFailedHolderPoisonsTheProjectOperationLockForGood) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  // The throw leaves the scope with guard still held, and its destruction during unwinding is what
  // poisons the lock.
  try {
    auto guard = services->lock_project_operation("metadata_set");
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // Asked twice to show that a refusal does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto refused = services->lock_project_operation("files_list");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), commands::CommandError::internal("files_list: project operation lock poisoned"));
  }
  EXPECT_EQ(services->project_close().error(),
            commands::CommandError::internal("project_close: project operation lock poisoned"));
  EXPECT_TRUE(services->load_status().loaded);  // load status ignores the poison
  EXPECT_EQ(services->project_status().records_db_state, RecordsDbState::closed);
}

TEST(BackendServices, InstrumentationRecordsOnlyWhenEnabled) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  int recorded = 0;
  bool enabled = false;
  services->record_instrumentation("t", "n", json::Value{{"a", 1}});
  EXPECT_FALSE(services->instrumentation_enabled());
  // The first function is the switch, the second the receiver. Both capture locals by reference,
  // so the test can flip enabled without setting the callback again.
  services->set_instrumentation_callback(std::make_shared<const InstrumentationCallback>(InstrumentationCallback{
      [&] { return enabled; },
      [&](std::string_view target, std::string_view name, json::Value payload) {
        EXPECT_EQ(target, "records.query");
        EXPECT_EQ(name, "core_query_timing");
        EXPECT_EQ(payload, (json::Value{{"total_ms", 1.5}}));
        ++recorded;
      }}));
  services->record_instrumentation("records.query", "core_query_timing", json::Value{{"total_ms", 1.5}});
  EXPECT_EQ(recorded, 0);
  enabled = true;
  EXPECT_TRUE(services->instrumentation_enabled());
  services->record_instrumentation("records.query", "core_query_timing", json::Value{{"total_ms", 1.5}});
  EXPECT_EQ(recorded, 1);
}

TEST(BackendServices, InvalidatingQueriesMovesTheGenerationAndSupersedesFamilies) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  auto& runtime = services->query_runtime();
  // The token has to be issued before the invalidation, so that the check below shows a running
  // query losing its claim.
  const auto token = runtime.issue_token(RecordsQueryFamily::det_window);
  services->invalidate_records_queries();
  EXPECT_EQ(services->state_generation(), 1u);
  EXPECT_FALSE(runtime.is_current(RecordsQueryFamily::det_window, token));
  EXPECT_EQ(services->cancel_records_query_family(RecordsQueryFamily::records_map), 1u);
  EXPECT_EQ(services->cancel_dataset_explorer_queries(), 3u);  // det_window: 1, cancel_all 2, now 3
}

TEST(BackendServices, InstallReplacesTheDatabaseButNotTheGeneration) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path());
  ProjectSession& session = SessionSteps::session(*services);
  // Both fields are set to recovery first, so the checks below prove that install clears the
  // reason as well as moving the state to ready.
  session.records_db_state.set(RecordsDbState::recovery_required);
  session.records_db_recovery_reason.set("missing_records_db: gone");
  const auto held = services->current_records_db();  // a query's reference
  auto replacement = records_db::open_in_memory();
  ASSERT_TRUE(replacement);
  // Read before the move below, which gives the database away.
  const auto replacement_number = replacement->instance_number();
  session.install(dir.path() / "x.duckdb", std::move(*replacement));
  EXPECT_EQ(services->records_db_state(), RecordsDbState::ready);
  EXPECT_EQ(services->records_db_recovery_reason(), std::nullopt);
  EXPECT_EQ(services->records_db_path(), dir.path() / "x.duckdb");
  EXPECT_EQ(services->current_records_db()->instance_number(), replacement_number);
  // Installing does not count as an invalidation; the generation moves through
  // invalidate_records_queries(), as the test above shows.
  EXPECT_EQ(services->state_generation(), 0u);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->lease_read_connection("det_window"));  // the replaced database stays usable
}

TEST(BackendServices, OperationContextFollowsTheSession) {
  corv::testing::ScratchDir dir;
  auto services = make_services(dir.path() / "app");
  auto context = services->operation_context();
  EXPECT_EQ(context.runtime, "test");
  EXPECT_FALSE(context.project_root || context.project_data_dir);
  fs::create_directories(dir.path() / "project");
  ASSERT_TRUE(services->project_open({dir.path() / "project", std::nullopt}));
  // context is a copy of what the session held at the time of the call, so it is fetched again
  // after the open.
  context = services->operation_context();
  // The open reports the resolved folder, so the expected path is made canonical too; a scratch
  // path that runs through a symbolic link would otherwise not compare equal.
  const auto folder = fs::canonical(dir.path() / "project");
  EXPECT_EQ(context.project_root, folder);
  EXPECT_EQ(context.project_data_dir, folder / "Corvantiline.project");
}

}  // namespace
}  // namespace corv::backend_session
