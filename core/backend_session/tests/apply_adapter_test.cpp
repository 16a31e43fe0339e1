/*
 * Exercises the steps by which a records database is swapped under a running session: wait for
 * queries to stop, release the current database, then install, reinstall or enter recovery. The
 * wait marks a replacement as in progress, and new query snapshots are refused until one of the
 * closing steps ends it. The tests follow the state generation, the database state and the receipt
 * check through success, mismatch, a blocked wait and recovery.
 */
#include "core/backend_session/apply_session.h"

#include <gtest/gtest.h>

#include "core/json/write.h"
#include "core/records_db/records_db.h"
#include "tests/support/test_support.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;

// Services over a scratch data directory, and a records database file beside them holding the initial
// build row (no records), with the receipt that describes it.
class ApplyAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_backend_services(scratch_.path(), "test");
    ASSERT_TRUE(built);
    services_ = *built;
    // Bounds the wait for running queries, so the test that keeps a snapshot alive ends after
    // about 50 ms.
    services_->set_replacement_timeout_for_testing(std::chrono::milliseconds(50));
    // Opening creates the file with its initial build row; the handle is a temporary that is gone
    // before a test installs the file.
    ASSERT_TRUE(records_db::RecordsDb::open_read_write(db_path()));
    receipt_.records_build_id = "records-build-initial";
  }
  fs::path db_path() const { return scratch_.path() / "published.duckdb"; }

  testing::ScratchDir scratch_;
  std::shared_ptr<BackendServices> services_;
  project_state::RecordsReceipt receipt_;
};

TEST_F(ApplyAdapterTest, InstallingMovesTheGenerationAndReinstallingDoesNot) {
  ASSERT_TRUE(wait_for_dataset_queries(*services_));
  release_current_records_db(*services_);
  EXPECT_FALSE(services_->current_records_db());
  EXPECT_FALSE(services_->query_runtime().begin_query_snapshot());  // the replacement is in progress

  ASSERT_TRUE(install_verified_dataset(*services_, db_path(), receipt_));
  // The generation starts at 0 and installing a dataset adds one; reinstalling the same dataset
  // below leaves it at 1.
  EXPECT_EQ(services_->state_generation(), 1u);
  EXPECT_EQ(services_->records_db_state(), RecordsDbState::ready);
  EXPECT_EQ(services_->records_db_path(), db_path());
  ASSERT_TRUE(services_->current_records_db());
  EXPECT_FALSE(services_->query_runtime().replacing());

  ASSERT_TRUE(wait_for_dataset_queries(*services_));
  release_current_records_db(*services_);
  ASSERT_TRUE(reinstall_verified_dataset(*services_, db_path(), receipt_));
  EXPECT_EQ(services_->state_generation(), 1u);
  EXPECT_FALSE(services_->query_runtime().replacing());
  EXPECT_TRUE(verify_current_dataset_receipt(*services_, receipt_));
}

TEST_F(ApplyAdapterTest, ADatabaseThatDoesNotMatchItsReceiptIsNotInstalled) {
  const auto before = services_->current_records_db();
  // The file holds records-build-initial, so only the build id disagrees.
  receipt_.records_build_id = "records-build-7";
  const auto refused = install_verified_dataset(*services_, db_path(), receipt_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WorkflowError::Kind::internal);
  EXPECT_TRUE(refused.error().message.starts_with("records_build_id_mismatch: ")) << refused.error().message;
  EXPECT_EQ(services_->state_generation(), 0u);
  EXPECT_EQ(services_->records_db_state(), RecordsDbState::closed);
  // The same instance number shows that the refused install left the open database in place, not
  // an equal one opened afresh.
  EXPECT_EQ(services_->current_records_db()->instance_number(), before->instance_number());
}

TEST_F(ApplyAdapterTest, TheOpenDatabaseIsVerifiedInPlace) {
  // The session's own database is empty, so a receipt of 5 fails on the count. Below, the count is
  // put right and the build id changed, which leaves the id as the only mismatch.
  receipt_.record_count = 5;
  EXPECT_EQ(verify_current_dataset_receipt(*services_, receipt_).error().message,
            "records record count mismatch: project-state dataset summary expects 5, records.duckdb contains 0");
  receipt_.record_count = 0;
  receipt_.records_build_id = "other";
  EXPECT_EQ(verify_current_dataset_receipt(*services_, receipt_).error().kind, WorkflowError::Kind::internal);
  release_current_records_db(*services_);
  EXPECT_EQ(verify_current_dataset_receipt(*services_, receipt_).error(),
            WorkflowError::internal("the current Dataset database is not open"));
}

TEST_F(ApplyAdapterTest, QueriesThatDoNotStopBlockTheReplacementAndKeepTheDatabase) {
  // Held until the end of the test, so it counts as the one query still in flight.
  auto snapshot = services_->query_runtime().begin_query_snapshot();
  ASSERT_TRUE(snapshot);
  const auto blocked = wait_for_dataset_queries(*services_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            WorkflowError::blocked("Dataset database replacement was blocked because 1 in-flight records query "
                                   "snapshot(s) did not stop within 30 seconds"));
  EXPECT_TRUE(services_->current_records_db());
  // A wait that fails takes back its replacement mark, so new queries may start again.
  EXPECT_FALSE(services_->query_runtime().replacing());
}

TEST_F(ApplyAdapterTest, RecoveryDropsTheDatabaseAndReportsItsReason) {
  ASSERT_TRUE(wait_for_dataset_queries(*services_));
  const std::string reason = "records_receipt_mismatch: project_sync_apply failed: x";
  // Ends the replacement begun by the wait, as an install would, but with no database put in
  // place.
  enter_recovery_required(*services_, db_path(), reason);
  EXPECT_FALSE(services_->current_records_db());
  EXPECT_EQ(services_->state_generation(), 1u);
  EXPECT_FALSE(services_->apply_cleanup_pending());
  EXPECT_FALSE(services_->query_runtime().replacing());
  const LoadStatus load = services_->load_status();
  EXPECT_EQ(load.record_count, std::nullopt);
  EXPECT_EQ(load.estimated_memory_bytes, 0u);
  const ProjectStatus status = services_->project_status();
  EXPECT_TRUE(status.repair_mode);
  EXPECT_EQ(status.records_db_path, std::nullopt);  // no project is open in this test
  // The code is the text before the first ": ", and the message keeps the whole text, code
  // included.
  EXPECT_EQ(status.records_db_recovery_reason, (RecoveryReason{"records_receipt_mismatch", reason}));
  EXPECT_EQ(services_->records_db_path(), db_path());
}

}  // namespace
}  // namespace corv::backend_session
