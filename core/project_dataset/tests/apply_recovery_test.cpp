/*
 * Stops a Dataset update at a chosen step in a child process, then checks what recovery makes of
 * the files left in the control directory. The fixture applies two logs and queues a third; a test
 * interrupts or completes that update, or plants files by hand, and then runs recovery or the
 * committed cleanup in the parent. The two calls share nothing but the files on disk, so the
 * marker and its tombstone carry the progress from one to the next. A committed marker outlives
 * recovery and goes only when retry_committed_cleanup retires it, which is why the tests look for
 * leftovers after that call.
 */
#include "core/project_dataset/apply_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_side.h"
#include "core/project_dataset/tests/apply_fixture.h"

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;
using apply_test::ApplyProject;
using apply_test::expected_counts;
using apply_test::killed_at_step;
using apply_test::publication_leftovers;
using testing::ApplyStep;
using Outcome = ApplyRecoveryOutcome;

// A project whose Dataset holds a.csv and b.csv, with the inclusion of c.csv queued: the update that
// the tests interrupt.
class ApplyRecoveryTest : public ::testing::Test {
 protected:
  // The first apply gives a rollback something to return to. old_state_ is read after c.csv is
  // staged, because the text to get back is the one from just before the interrupted update.
  void SetUp() override {
    a_ = project_.add_log("a.csv", 0);
    b_ = project_.add_log("b.csv", 1);
    c_ = project_.add_log("c.csv", 2);
    project_.scan_ok();
    project_.stage({"a.csv", "b.csv"}, true);
    project_.apply_ok();
    project_.stage({"c.csv"}, true);
    old_state_ = project_.state_text();
  }

  fs::path control() const { return project_.control(); }
  fs::path marker_file() const { return control() / "apply-marker.json"; }
  // Holds the same format as the marker, so tests read it with read_apply_marker or copy it back
  // to the marker's name.
  fs::path tombstone_file() const { return control() / ".apply-committed-cleanup.json"; }

  // Runs the update (and, with `cleanup`, the committed cleanup after it) in a child killed at the
  // `occurrence`-th `step`.
  void interrupt_at(ApplyStep step, int occurrence = 1, bool cleanup = false) const {
    // A failed ASSERT leaves only this helper, not the calling test, so several callers assert the
    // phase or the files again before they go on.
    ASSERT_TRUE(killed_at_step(step, occurrence, [&] {
      (void)project_.publish();
      // Steps such as marker_retired and helper_retired belong to the cleanup, so a test that
      // stops there must pass cleanup = true.
      if (cleanup) (void)retry_committed_cleanup(control());
    }));
  }

  // Reads the disk again at each call, so one test can see "replacing" before recovery and
  // "complete" after it.
  ApplyMarkerFile marker() const { return project_json::read_apply_marker(marker_file()).value(); }

  // Both checks are needed: old state text beside new records would pass the first and fail the
  // second.
  void expect_old_dataset() const {
    EXPECT_EQ(project_.state_text(), old_state_);
    EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
  }
  // The new state text is not known in advance, so it need only differ; the counts with c_ added
  // show that the queued log went in.
  void expect_new_dataset() const {
    EXPECT_NE(project_.state_text(), old_state_);
    EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_, c_}));
  }
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // names left behind.
  void expect_clean() const {
    EXPECT_EQ(publication_leftovers(project_.control_entries()), std::vector<std::string>{});
  }

  ApplyProject project_;
  // Kept from SetUp because expected_counts takes them: {a_, b_} gives the old Dataset, and adding
  // c_ gives the new one.
  synth::LogReport a_, b_, c_;
  std::string old_state_;
};

TEST_F(ApplyRecoveryTest, APreparingMarkerIsRetiredWithoutTouchingTheLiveFiles) {
  interrupt_at(ApplyStep::marker_written, 1);
  ASSERT_EQ(marker().phase, "preparing");
  // Read after the kill and before recovery, so the comparison covers what recovery does and not
  // what the update did.
  const std::string records = corv::testing::read_file(control() / "records.duckdb");
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::rolled_back);
  EXPECT_EQ(corv::testing::read_file(control() / "records.duckdb"), records);
  expect_old_dataset();
  expect_clean();
}

// The second marker write moves the phase from preparing to prepared, and recovery still goes back
// to the old Dataset.
TEST_F(ApplyRecoveryTest, APreparedMarkerRollsBack) {
  interrupt_at(ApplyStep::marker_written, 2);
  ASSERT_EQ(marker().phase, "prepared");
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::rolled_back);
  expect_old_dataset();
  expect_clean();
}

TEST_F(ApplyRecoveryTest, AnInstallationStoppedAfterTheMainFileRestoresThePreSide) {
  interrupt_at(ApplyStep::records_file_placed, 1);
  ASSERT_EQ(marker().phase, "replacing");
  const ApplyMarkerFile m = marker();
  // These three checks rule out the other ways: the post side is neither live nor complete in its
  // helpers, and the pre side is no longer live. Only restoring the pre side from its backup
  // remains.
  ASSERT_FALSE(side_is_installed(control(), m.post, true).value());
  ASSERT_FALSE(side_helpers_intact(control(), m.post, true).value());
  ASSERT_FALSE(side_is_installed(control(), m.pre, true).value());
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::rolled_back);
  expect_old_dataset();
  expect_clean();
}

// The kill falls after the last live file is in place but before the marker says so. Recovery
// therefore has to go by the files and not by the phase: it finds the post side installed and
// moves the marker on to complete.
TEST_F(ApplyRecoveryTest, AnInstalledPostSideUnderAReplacingMarkerIsCommitted) {
  interrupt_at(ApplyStep::state_installed, 1);
  ASSERT_EQ(marker().phase, "replacing");
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::committed);
  EXPECT_EQ(marker().phase, "complete");
  expect_new_dataset();
  // nullopt means that nothing is pending. Until this call the marker is still there, so
  // expect_clean has to come after it.
  EXPECT_EQ(retry_committed_cleanup(control()), std::nullopt);
  expect_clean();
}

TEST_F(ApplyRecoveryTest, ACompleteMarkerIsKeptUntilTheCleanupRetiresIt) {
  project_.publish_ok();
  const auto before = corv::testing::snapshot(control());
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::committed);
  // For a marker that is already complete, recovery only reports the commit; equal snapshots show
  // that it leaves the control directory as it was.
  EXPECT_EQ(corv::testing::snapshot(control()), before);
  EXPECT_TRUE(cleanup_files_present(control()));
  EXPECT_EQ(retry_committed_cleanup(control()), std::nullopt);
  EXPECT_FALSE(cleanup_files_present(control()));
  expect_new_dataset();
  expect_clean();
}

// Neither side installed nor restorable: reported with the marker's path, nothing touched.
void expect_unprovable(const fs::path& control, const std::string& message) {
  // With an error code, resize_file does not throw on failure, and the checks below decide the
  // test.
  std::error_code ignored;
  fs::resize_file(control / kRecordsBackupName, 10, ignored);  // the backup no longer proves the pre side
  // Taken after the backup is cut short, so the helper's own change does not count as one made by
  // recovery.
  const auto before = corv::testing::snapshot(control);
  const auto recovered = recover_interrupted_apply(control);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), "apply_marker_mixed_sides");
  EXPECT_EQ(recovered.error().message(), message);
  EXPECT_EQ(recovered.error().path(), control / "apply-marker.json");
  EXPECT_EQ(corv::testing::snapshot(control), before);
}

TEST_F(ApplyRecoveryTest, AnUnprovableReplacingMarkerIsReported) {
  // Leaves the new main file beside the old project state, so neither side is live; cutting the
  // backup then closes the way back.
  interrupt_at(ApplyStep::records_file_placed, 1);
  expect_unprovable(control(), "apply marker cannot prove a complete pre-apply or post-apply side");
}

TEST_F(ApplyRecoveryTest, AnUnprovableCompleteMarkerIsReported) {
  project_.publish_ok();
  // One trailing space leaves the JSON meaning alone but changes the bytes, so the live state no
  // longer matches the post fingerprint.
  project_.write("Corvantiline.project/project-state.json", project_.state_text() + " ");
  expect_unprovable(control(),
                    "complete apply marker cannot prove the installed post side or restore the pre-apply side");
}

TEST_F(ApplyRecoveryTest, AMarkerBesideItsTombstoneIsRefusedEverywhere) {
  interrupt_at(ApplyStep::marker_retired, 1, true);
  ASSERT_TRUE(fs::exists(tombstone_file()));
  // Retiring normally leaves the tombstone without the marker. Copying it back creates the
  // ambiguous pair, which recovery, cleanup and retire_marker must each refuse; the snapshot taken
  // next spans all three calls.
  fs::copy_file(tombstone_file(), marker_file());
  const auto before = corv::testing::snapshot(control());
  const auto recovered = recover_interrupted_apply(control());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), "apply_marker_invalid");
  EXPECT_EQ(recovered.error().message(), "both the replayable Apply marker and its committed-cleanup tombstone exist");
  EXPECT_EQ(recovered.error().path(), tombstone_file());
  EXPECT_EQ(retry_committed_cleanup(control()),
            "committed Dataset cleanup is pending because both the replayable Apply marker and its cleanup tombstone "
            "exist");
  const auto retired = retire_marker(control());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message(), "an earlier Apply cleanup tombstone is still present");
  EXPECT_EQ(corv::testing::snapshot(control()), before);
}

TEST_F(ApplyRecoveryTest, AnInterruptedCleanupIsFinishedByTheNextRecovery) {
  interrupt_at(ApplyStep::helper_retired, 1, true);
  ASSERT_TRUE(fs::exists(tombstone_file()));
  ASSERT_FALSE(fs::exists(marker_file()));
  // At least one helper must still be waiting, or recovery would have nothing to finish; either
  // will do, so the test does not depend on the order of retirement.
  ASSERT_TRUE(fs::exists(control() / ".apply-post-project-state.json") ||
              fs::exists(control() / ".previous-records.duckdb"));
  // The outcome is none because no marker is left to decide on; the tombstone alone is enough to
  // carry the cleanup to its end.
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::none);
  expect_new_dataset();
  expect_clean();
}

TEST_F(ApplyRecoveryTest, AHelperBesideItsRetiredNameKeepsTheCleanupPending) {
  interrupt_at(ApplyStep::helper_retired, 1, true);
  const ApplyMarkerFile tombstone = project_json::read_apply_marker(tombstone_file()).value();
  const fs::path helper = control() / kPreProjectStateName;
  // The retired name is worked out from the helper and the tombstone, so the tombstone has to be
  // read first.
  const fs::path retired = retired_helper_path(helper, tombstone, kLabelHelper).value();
  ASSERT_TRUE(fs::exists(retired));
  fs::copy_file(retired, helper);
  // Recovery does not fail on a cleanup that cannot finish; the tombstone stays, and the retry
  // below returns the reason as text.
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::none);
  EXPECT_TRUE(fs::exists(tombstone_file()));
  EXPECT_EQ(retry_committed_cleanup(control()),
            "committed Dataset cleanup is pending and will be retried: apply_cleanup_pending: both replay and retired "
            "Apply helpers exist: " +
                helper.string() + " and " + retired.string());
  EXPECT_TRUE(cleanup_files_present(control()));
  // With one of the two names gone the conflict is over, and the same retry completes.
  fs::remove(helper);
  EXPECT_EQ(retry_committed_cleanup(control()), std::nullopt);
  expect_clean();
}

TEST_F(ApplyRecoveryTest, AMarkerThatIsNotJsonIsMalformed) {
  project_.write("Corvantiline.project/apply-marker.json", "{not json");
  const auto recovered = recover_interrupted_apply(control());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), "apply_marker_invalid");
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(recovered.error().message().starts_with("apply marker is malformed: malformed_json: "))
      << recovered.error().message();
  EXPECT_TRUE(retry_committed_cleanup(control())->starts_with(
      "committed Dataset cleanup is pending because the apply marker could not be read: malformed_json: "));
}

TEST_F(ApplyRecoveryTest, WithoutAMarkerOnlyAProvablyRedundantBackupIsRemoved) {
  const fs::path live = control() / "records.duckdb";
  const fs::path backup = control() / kRecordsBackupName;
  fs::copy_file(live, backup);
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::none);
  EXPECT_FALSE(fs::exists(backup));

  // The first recovery removed the backup, so it is copied again. The main files match once more
  // and the extra wal is the only difference, which shows that the wal counts in the proof too.
  fs::copy_file(live, backup);
  project_.write("Corvantiline.project/.previous-records.duckdb.wal", "a wal the live database does not have");
  const auto recovered = recover_interrupted_apply(control());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), "apply_marker_mixed_sides");
  EXPECT_EQ(recovered.error().message(), "found an unproven previous records database backup without an apply marker");
  EXPECT_EQ(recovered.error().path(), backup);
  EXPECT_TRUE(fs::exists(backup));
}

TEST_F(ApplyRecoveryTest, TheLeftoverPassSweepsRetiredFilesAndUnreferencedHelpers) {
  const std::string retired = ".apply-cleanup-retired-0-helper-x.json";
  project_.write("Corvantiline.project/" + retired, "left over");
  project_.write("Corvantiline.project/.apply-post-project-state.json", "{}");
  project_.write("Corvantiline.project/.tmp-apply-marker.json", "{");
  project_.write("Corvantiline.project/.tmp-records-1-2026-01-01T00_00_00Z.duckdb", "work");
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::none);
  expect_clean();
  expect_old_dataset();

  // Shares its beginning with a retired file's name but is a directory, which the sweep must leave
  // in place.
  fs::create_directories(control() / (retired + "-dir"));
  EXPECT_EQ(recover_interrupted_apply(control()).value(), Outcome::none);
  EXPECT_TRUE(fs::is_directory(control() / (retired + "-dir")));
}

}  // namespace
}  // namespace corv::apply_marker
