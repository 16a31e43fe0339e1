/*
 * Exercises the recovery of an interrupted scan publication on control directories laid out by
 * hand instead of by real crashes. A test places some of the state, cache, backup, marker and
 * tombstone files, runs a recovery function, and compares its outcome, warning or error and the
 * files that remain. The marker carries the new project state and the backup the old scan cache,
 * so the files on disk are enough for recovery to pick a side. Later tests cover the gate that
 * stays closed while cleanup is pending, and how a failed publication step is reported once
 * recovery has run.
 */
#include <gtest/gtest.h>

#include "core/project_dataset/scan_publication.h"
#include "core/project_dataset/tests/scan_fixture.h"
#include "tests/support/test_support.h"

namespace corv::scan_publication {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Stubs rather than loadable project documents. Old and new differ in their text, so comparing a
// file with one of them shows which side recovery left.
constexpr std::string_view kOldState = R"({"state":"old"})";
constexpr std::string_view kNewState = R"({"state":"new"})";
constexpr std::string_view kOldCache = R"({"cache":"old"})";
constexpr std::string_view kNewCache = R"({"cache":"new"})";

class ScanRecoveryTest : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path(); }
  void put(std::string_view name, std::string_view bytes) const { scratch_.write(name, bytes); }
  // Asks for the status of the name itself without following a link, so a dangling symlink left
  // under a recovery name still counts as present.
  bool has(std::string_view name) const { return fs::exists(fs::symlink_status(dir() / name)); }
  std::string text(std::string_view name) const { return read_file(dir() / name); }
  void expect_no_recovery_files() const {
    EXPECT_FALSE(has(kScanBackupName));
    EXPECT_FALSE(has(kScanMarkerName));
    EXPECT_FALSE(has(kScanTombstoneName));
  }
  // A backup that cannot be removed: a non-empty directory under its name.
  void put_unremovable_backup() const { put(std::string(kScanBackupName) + "/held", "x"); }

  testing::ScratchDir scratch_;
};

TEST_F(ScanRecoveryTest, NothingToRecoverTouchesNothing) {
  put("project-state.json", kOldState);
  put("scan-cache.json", kOldCache);
  // An outcome of `none` would not reveal a file created or rewritten on the way, hence the
  // snapshots before and after.
  const auto before = testing::snapshot(dir());
  const auto recovered = recover_interrupted_scan(dir()).value();
  EXPECT_EQ(recovered.outcome, ScanRecoveryOutcome::none);
  EXPECT_FALSE(recovered.warning);
  EXPECT_EQ(testing::snapshot(dir()), before);
}

// Every case starts with the old state on disk and the new one in the marker, as if the process
// died before the state was replaced. The scan cache then decides: one that differs from its
// backup, or has no backup, proves the new cache arrived, so the marker's state is put in place.
// Otherwise the old state stays and a missing cache is restored from the backup.
TEST_F(ScanRecoveryTest, InterruptedPublicationsRollBackOrCommitByTheScanCache) {
  struct Case {
    std::string name;
    // An empty `backup` or `cache` means that the file is not created for the case.
    std::optional<std::string_view> backup;
    std::optional<std::string_view> cache;
    ScanRecoveryOutcome outcome;
    std::string_view state_after;
    // Empty when no scan cache may exist afterwards: with neither file at the start, recovery has
    // nothing to restore and must not invent one.
    std::optional<std::string_view> cache_after;
  };
  const std::vector<Case> cases = {
      {"backup equal to the cache", kOldCache, kOldCache, ScanRecoveryOutcome::rolled_back, kOldState, kOldCache},
      {"backup differing from the cache", kOldCache, kNewCache, ScanRecoveryOutcome::committed, kNewState, kNewCache},
      {"backup without cache", kOldCache, std::nullopt, ScanRecoveryOutcome::rolled_back, kOldState, kOldCache},
      {"cache without backup", std::nullopt, kNewCache, ScanRecoveryOutcome::committed, kNewState, kNewCache},
      {"neither", std::nullopt, std::nullopt, ScanRecoveryOutcome::rolled_back, kOldState, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would change the next verdict: the new cache of the second case, still there in
    // "backup without cache", would differ from the backup and give `committed` instead of
    // `rolled_back`.
    fs::remove_all(dir());
    fs::create_directories(dir());
    put("project-state.json", kOldState);
    put(kScanMarkerName, kNewState);
    if (c.backup) put(kScanBackupName, *c.backup);
    if (c.cache) put("scan-cache.json", *c.cache);
    const auto recovered = recover_interrupted_scan(dir()).value();
    EXPECT_EQ(recovered.outcome, c.outcome);
    EXPECT_FALSE(recovered.warning);
    EXPECT_EQ(text("project-state.json"), c.state_after);
    EXPECT_EQ(has("scan-cache.json"), c.cache_after.has_value());
    if (c.cache_after) {
      EXPECT_EQ(text("scan-cache.json"), *c.cache_after);
    }
    expect_no_recovery_files();
  }
}

// Neither half has an active marker, so there is no side left to choose: recovery only deletes
// files and answers `none`, even where the tombstone tells of an earlier commit.
TEST_F(ScanRecoveryTest, TombstoneOrOrphanedBackupIsCleanedUp) {
  put(kScanTombstoneName, kNewState);
  put(kScanBackupName, kOldCache);
  auto recovered = recover_interrupted_scan(dir()).value();
  EXPECT_EQ(recovered.outcome, ScanRecoveryOutcome::none);
  EXPECT_FALSE(recovered.warning);
  expect_no_recovery_files();

  put(kScanBackupName, kOldCache);
  // A copy cut short leaves its temporary file, named ".tmp-" plus the final name.
  // expect_no_recovery_files() does not look for it, so it gets its own check below.
  put(".tmp-.scan-pre-scan-cache.json", "half a copy");
  recovered = recover_interrupted_scan(dir()).value();
  EXPECT_EQ(recovered.outcome, ScanRecoveryOutcome::none);
  EXPECT_FALSE(recovered.warning);
  expect_no_recovery_files();
  EXPECT_FALSE(has(".tmp-.scan-pre-scan-cache.json"));
}

TEST_F(ScanRecoveryTest, AControlDirectoryThatCannotBeInspectedFailsTheRecovery) {
  const fs::path control = dir() / "control";
  scratch_.write("control/.scan-pre-scan-cache.json", kOldCache);
  // The child may run as another user and must be able to pass through the scratch folder. This
  // has to come before the mode of `control` is cleared, since it would open that folder again.
  scan_test::open_to_everyone(dir());
  fs::permissions(control, fs::perms::none);
  // File modes do not hold root back, so the call runs in a child without root's rights. The child
  // shares no memory with the test, and its answer comes back as text through the descriptor.
  const auto run = scan_test::run_in_child(
      [&](int out) {
        const auto recovered = recover_interrupted_scan(control);
        scan_test::write_fd(out, recovered ? "recovered" : std::string(recovered.error().code()));
      },
      true);
  // Access is given back before the backup is read below; the parent would otherwise fail on the
  // closed folder when it is not root.
  fs::permissions(control, fs::perms::all);
  // A folder that cannot be looked into must give an error, not pass for one without recovery
  // files.
  EXPECT_EQ(run.out, "io_error");
  EXPECT_EQ(text("control/.scan-pre-scan-cache.json"), kOldCache);
}

TEST_F(ScanRecoveryTest, MarkerAndTombstoneTogetherRefuseEveryRecovery) {
  put(kScanMarkerName, kNewState);
  put(kScanTombstoneName, kNewState);
  const auto before = testing::snapshot(dir());
  // The second attempt shows that a refusal settles nothing: the same two files are still there
  // and give the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto recovered = recover_interrupted_scan(dir());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().to_string(),
              "scan_publication_recovery_failed: both the active Scan recovery marker and its committed-cleanup "
              "tombstone exist; recovery cannot safely choose one");
    EXPECT_EQ(recovered.error().path(), dir() / kScanTombstoneName);
  }
  EXPECT_EQ(testing::snapshot(dir()), before);
  EXPECT_FALSE(recover_before_load(dir()));
}

// The tombstone outlives a failed removal of the backup, and that is what keeps the gate closed
// across calls. Recovery itself still succeeds and only warns, because the scan is already
// committed.
TEST_F(ScanRecoveryTest, ABackupThatCannotBeRemovedKeepsTheGateClosedUntilCleanupSucceeds) {
  put(kScanTombstoneName, kNewState);
  put_unremovable_backup();
  auto recovered = recover_interrupted_scan(dir());
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->warning);
  EXPECT_TRUE(recovered->warning->starts_with("The scan was committed, but its recovery backup could not be durably "
                                              "removed; later project changes remain blocked until cleanup "
                                              "succeeds: "))
      << *recovered->warning;
  EXPECT_TRUE(has(kScanTombstoneName));
  const auto gate = ensure_no_pending_cleanup(dir());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().to_string(),
            "scan_cleanup_pending: a committed Scan still has recovery cleanup pending; release any file locks and "
            "retry");
  EXPECT_EQ(gate.error().path(), dir() / kScanTombstoneName);
  EXPECT_TRUE(recovery_files_present(dir()));

  fs::remove_all(dir() / kScanBackupName);  // the lock is released
  recovered = recover_interrupted_scan(dir());
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->warning);
  EXPECT_TRUE(ensure_no_pending_cleanup(dir()));
  expect_no_recovery_files();
}

TEST_F(ScanRecoveryTest, PresenceAndGateLookAtMarkerAndTombstoneOnly) {
  EXPECT_FALSE(recovery_files_present(dir()));
  EXPECT_TRUE(ensure_no_pending_cleanup(dir()));
  // A backup alone is an orphan that the next recovery may delete, so it neither counts as a
  // recovery file here nor closes the gate.
  put(kScanBackupName, kOldCache);
  EXPECT_FALSE(recovery_files_present(dir()));
  EXPECT_TRUE(ensure_no_pending_cleanup(dir()));
  put(kScanTombstoneName, kNewState);
  EXPECT_TRUE(recovery_files_present(dir()));
  put(kScanMarkerName, kNewState);
  const auto gate = ensure_no_pending_cleanup(dir());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().path(), dir() / kScanMarkerName);  // the marker is reported first
}

// The result is an optional warning, empty on success. A failure here is not an error, since the
// new documents are already published when the marker is retired.
TEST_F(ScanRecoveryTest, RetiringAMissingMarkerIsAWarning) {
  const auto warning = retire_marker(dir());
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("The scan was committed, but its recovery marker could not enter durable cleanup; "
                                   "later project changes remain blocked until cleanup succeeds: "))
      << *warning;
}

// The four parts share one directory and build on each other: the first leaves the new state and
// cache without recovery files. A returned value means the scan was committed and holds the
// warning; an error means it was not, or that recovery failed too.
TEST_F(ScanRecoveryTest, AFailedPublicationStepIsReportedByWhatRecoveryFinds) {
  const auto step_error = project_json::JsonFileError::coded("io_error", "disk full");

  // The new scan cache was in place: the scan counts as committed.
  put("project-state.json", kOldState);
  put("scan-cache.json", kNewCache);
  put(kScanBackupName, kOldCache);
  put(kScanMarkerName, kNewState);
  auto reported = recover_after_failed_publication(dir(), step_error);
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, "The scan was committed after Corvantiline recovered an interrupted publication: io_error: "
                       "disk full");
  EXPECT_EQ(text("project-state.json"), kNewState);

  // Rolled back cleanly: the step's own error.
  put(kScanMarkerName, kNewState);
  // Equal to the cache that the first part left in place, so recovery sees no new cache and rolls
  // back.
  put(kScanBackupName, kNewCache);
  reported = recover_after_failed_publication(dir(), step_error);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(), step_error);

  // Rolled back with cleanup pending.
  put_unremovable_backup();
  // The rollback above removed the marker, so recovery finds only the orphaned backup it cannot
  // delete. The step's error then becomes part of a longer message instead of being returned as it
  // was.
  reported = recover_after_failed_publication(dir(), step_error);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().code(), "scan_publication_failed");
  EXPECT_TRUE(reported.error().message().starts_with(
      "io_error: disk full; the previous scan state was preserved, but recovery cleanup is pending: A completed Scan "
      "left an orphaned recovery backup that could not be removed: "))
      << reported.error().message();
  EXPECT_EQ(reported.error().path(), dir());
  // Clears the held backup so that the last part fails only because marker and tombstone exist
  // together.
  fs::remove_all(dir() / kScanBackupName);

  // Recovery failed as well.
  put(kScanMarkerName, kNewState);
  put(kScanTombstoneName, kNewState);
  reported = recover_after_failed_publication(dir(), step_error);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().to_string(),
            "scan_publication_recovery_failed: scan publication failed: io_error: disk full; retained publication "
            "recovery also failed: scan_publication_recovery_failed: both the active Scan recovery marker and its "
            "committed-cleanup tombstone exist; recovery cannot safely choose one");
}

}  // namespace
}  // namespace corv::scan_publication
