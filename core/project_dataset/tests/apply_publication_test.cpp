/*
 * Runs whole Dataset publications on a synthetic project and compares table counts, receipt,
 * progress, operation log and helper files with what the generated logs should yield. A typical
 * test adds logs, scans, stages inclusion choices and then publishes, in that order. The failure
 * tests block a step with a directory, a hook or a refusing wait, then check that the previous
 * Dataset is still the live one. Where a marker was already written, they run recovery and look
 * for leftovers.
 */
#include "core/project_dataset/apply_publication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_steps_testing.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/tests/apply_fixture.h"

namespace corv::apply_publication {
namespace {

namespace fs = std::filesystem;
using apply_test::ApplyProject;
using apply_test::expected_counts;
using apply_test::publication_leftovers;
using project_dataset::ProjectSyncApplyPhase;
using project_dataset::ProjectSyncApplyProgress;

// The messages of a progress list that carry one, in order.
std::vector<std::string> messages_of(const std::vector<ProjectSyncApplyProgress>& progress) {
  std::vector<std::string> messages;
  for (const auto& message : progress) {
    if (message.message) messages.push_back(*message.message);
  }
  return messages;
}

// Collapses consecutive messages of the same phase into one entry. A phase that comes back after
// another is listed again, so A, A, B, A gives A, B, A.
std::vector<ProjectSyncApplyPhase> phases_of(const std::vector<ProjectSyncApplyProgress>& progress) {
  std::vector<ProjectSyncApplyPhase> phases;
  for (const auto& message : progress) {
    if (phases.empty() || phases.back() != message.phase) phases.push_back(message.phase);
  }
  return phases;
}

// A generated log larger than the inspection window with a broken row in its middle: the scan
// inspects it without a problem, the ingest fails to parse it.
std::string log_broken_in_the_middle(std::uint64_t index) {
  std::string bytes = scan_test::synth_log(index, 4, 4000);
  // Finds the first line end at or after the halfway byte and steps past it, so the bad row goes
  // in between two whole rows. If the newline is at byte 5000, the insertion starts at 5001.
  const std::size_t middle = bytes.find('\n', bytes.size() / 2) + 1;
  // The quote is opened and never closed, which makes the row unparsable.
  bytes.insert(middle, "DET,2020-01-01 00:00:00,\"cut off\n");
  return bytes;
}

// Returns the oldest record with that operation name, so after several publications it does not
// give the latest one. When there is none it marks the test failed and returns a null value, and
// the caller carries on.
json::Value logged(const ApplyProject& project, std::string_view name) {
  for (const auto& record : project.log_records()) {
    if (record.value("operation", "") == name) return record;
  }
  ADD_FAILURE() << "no record " << name;
  return json::Value();
}

class ApplyPublicationTest : public ::testing::Test {
 protected:
  // a.csv and sub/b.csv included and published; c.csv accepted, excluded.
  void publish_first_dataset() {
    // The returned reports keep the number of rows each log should load; the count checks in the
    // later tests are built from them.
    a_ = project_.add_log("a.csv", 0);
    b_ = project_.add_log("sub/b.csv", 1);
    c_ = project_.add_log("c.csv", 2);
    project_.scan_ok();
    project_.stage({"a.csv", "sub/b.csv"}, true);
    project_.apply_ok();
  }

  // The reports stay default until publish_first_dataset runs, so tests that skip it keep their
  // own local reports.
  ApplyProject project_;
  synth::LogReport a_, b_, c_;
};

TEST_F(ApplyPublicationTest, ARecordsChangeLoadsExactlyTheIncludedLogs) {
  const auto a = project_.add_log("a.csv", 0);
  const auto b = project_.add_log("sub/b.csv", 1);
  project_.add_log("c.csv", 2);
  project_.scan_ok();
  // c.csv is scanned but not staged. It therefore ends up accepted as excluded and adds no rows.
  project_.stage({"a.csv", "sub/b.csv"}, true);

  std::vector<ProjectSyncApplyProgress> progress;
  int waits = 0;
  // The wait step stands for stopping running queries. Returning success lets the publication go
  // on, and the counter shows it is called once per records change.
  const auto published = project_.publish({}, &progress, [&]() -> std::expected<void, std::string> {
    ++waits;
    return {};
  });
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(waits, 1);

  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a, b}));
  const auto receipt = project_.receipt();
  EXPECT_EQ(receipt.project_files, (std::vector<project_state::RecordsProjectFileReceipt>{
                                       {"a.csv", a.loaded_rows}, {"sub/b.csv", b.loaded_rows}}));
  EXPECT_EQ(receipt.record_count, a.loaded_rows + b.loaded_rows);
  const auto state = project_.load();
  EXPECT_TRUE(state.queued_inclusion_choices_by_path.empty());
  EXPECT_EQ(state.accepted_files,
            (std::vector<project_state::AcceptedFileRecord>{{"a.csv", true}, {"c.csv", false}, {"sub/b.csv", true}}));
  EXPECT_NE(state.accepted_project_revision, project_state::kInitialProjectRevision);

  using P = ProjectSyncApplyPhase;
  // finalizing_records is expected twice because building_aggregates comes between its two
  // stretches, and phases_of merges only neighbours.
  EXPECT_EQ(phases_of(progress), (std::vector<P>{P::validating_review, P::checking_files, P::preparing_dataset,
                                                 P::ingesting_records, P::finalizing_records, P::building_aggregates,
                                                 P::finalizing_records, P::publishing_dataset}));
  const auto messages = messages_of(progress);
  // Compares the last eleven messages, from provenance validation to the recorded commit, and
  // ignores earlier ones. The subtraction needs a list of at least eleven entries.
  const std::vector<std::string> tail(messages.end() - 11, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Validating records provenance and checkpointing", "Preparing atomic Dataset publication",
                      "Writing recoverable publication state", "Writing recoverable publication state",
                      "Copying and verifying the recovery backup", "Writing recoverable publication state",
                      "Writing recoverable publication state", "Installing the verified Dataset",
                      "Verifying the installed Dataset", "Writing recoverable publication state",
                      "Dataset commit recorded; validating before cleanup"}));
  EXPECT_EQ(progress.back().records_ingested, a.loaded_rows + b.loaded_rows);

  // The order matters: the ingest batch is logged during the build, before the records that report
  // the accepted result.
  EXPECT_EQ(project_.logged_names(), (std::vector<std::string>{"records.ingest_batch", "project_dataset.apply_written",
                                                               "project_dataset.records_rebuilt"}));
  const json::Value batch = logged(project_, "records.ingest_batch")["payload"];
  EXPECT_EQ(batch["file_count"], 2);
  EXPECT_TRUE(batch["maintenance_error"].is_null());
  ASSERT_EQ(batch["files"].size(), 2u);
  EXPECT_EQ(batch["files"][0]["path"], "a.csv");
  EXPECT_EQ(batch["files"][0]["success"], true);
  const json::Value rebuilt = logged(project_, "project_dataset.records_rebuilt")["payload"];
  EXPECT_EQ(rebuilt["records_build_id"], receipt.records_build_id);
  EXPECT_EQ(rebuilt["successful_project_file_count"], 2);
  EXPECT_EQ(rebuilt["failed_project_file_count"], 0);
  const json::Value written = logged(project_, "project_dataset.apply_written")["payload"];
  EXPECT_EQ(written["dataset_id"], "dataset_default");
  EXPECT_EQ(written["accepted_project_revision"], state.accepted_project_revision);

  // The publication ends committed; the workflow's cleanup then leaves no helper behind.
  const auto marker = project_json::read_apply_marker(project_.control() / "apply-marker.json").value();
  // publish leaves the marker behind in phase "complete", which means the new Dataset is already
  // committed. Removing the helpers is a separate call, so the marker has to be read before that
  // cleanup.
  EXPECT_EQ(marker.phase, "complete");
  EXPECT_TRUE(marker.records_change);
  EXPECT_EQ(apply_marker::retry_committed_cleanup(project_.control()), std::nullopt);
  EXPECT_EQ(publication_leftovers(project_.control_entries()), std::vector<std::string>{});
}

TEST_F(ApplyPublicationTest, NothingToApplyWritesNothing) {
  publish_first_dataset();
  // Covers the whole project root, so rewriting the state file or leaving a helper behind would
  // show up as a difference.
  const auto before = testing::snapshot(project_.root());
  const auto logged_before = project_.log_records().size();
  std::vector<ProjectSyncApplyProgress> progress;
  bool waited = false;
  ASSERT_TRUE(project_.publish({}, &progress, [&]() -> std::expected<void, std::string> {
    waited = true;
    return {};
  }));
  // With nothing to publish there is no need to stop queries, so the wait step must not be called.
  EXPECT_FALSE(waited);
  EXPECT_EQ(messages_of(progress), (std::vector<std::string>{"Loading and validating persisted Dataset state",
                                                             "Validating reviewed Dataset changes"}));
  EXPECT_EQ(testing::snapshot(project_.root()), before);
  EXPECT_EQ(project_.log_records().size(), logged_before);
}

TEST_F(ApplyPublicationTest, ExcludingAFileRemovesExactlyItsRows) {
  publish_first_dataset();
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
  // One file goes out and another comes in within a single apply. The result must hold a and c,
  // with no rows of b left over.
  project_.stage({"sub/b.csv"}, false);
  project_.stage({"c.csv"}, true);
  project_.apply_ok();
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, c_}));
  EXPECT_EQ(project_.receipt().project_files, (std::vector<project_state::RecordsProjectFileReceipt>{
                                                  {"a.csv", a_.loaded_rows}, {"c.csv", c_.loaded_rows}}));
}

TEST_F(ApplyPublicationTest, ExcludingEveryFilePublishesAnEmptyDatabase) {
  publish_first_dataset();
  project_.stage({"a.csv", "sub/b.csv"}, false);
  std::vector<ProjectSyncApplyProgress> progress;
  ASSERT_TRUE(project_.publish({}, &progress));
  // Default counts mean empty tables: the database is still there and can be read, it just holds
  // no rows.
  EXPECT_EQ(project_.verified_table_counts(), apply_test::TableCounts{});
  EXPECT_EQ(project_.receipt().record_count, 0u);
  // With no included file there is nothing to ingest, so that phase must be skipped altogether.
  EXPECT_TRUE(std::ranges::none_of(progress,
                                   [](const auto& p) { return p.phase == ProjectSyncApplyPhase::ingesting_records; }));
}

TEST_F(ApplyPublicationTest, ABaselineOnlyUpdateKeepsTheRecordsDatabase) {
  publish_first_dataset();
  // The excluded file's scan evidence is no longer the accepted one: only the baseline changes.
  auto edited = project_.load();
  // Dropping the accepted evidence of an excluded file makes the registry out of date without
  // touching the included set. The flags checked below confirm that precondition; otherwise the
  // test would go through a records rebuild.
  edited.receipt.accepted_scan_evidence_by_path.erase("c.csv");
  ASSERT_TRUE(project_state::write(project_.control(), edited));
  const auto flags = project_dataset::pending_sync_flags(project_.load());
  ASSERT_TRUE(flags.registry_sync_needed && !flags.dataset_sync_needed);
  const std::string records_before = testing::read_file(project_.control() / "records.duckdb");
  const auto receipt_before = project_.receipt();
  std::vector<ProjectSyncApplyProgress> progress;
  bool waited = false;
  ASSERT_TRUE(project_.publish({}, &progress, [&]() -> std::expected<void, std::string> {
    waited = true;
    return {};
  }));
  EXPECT_FALSE(waited);
  // The database bytes must be identical, not just the row counts. As the file is not replaced,
  // queries need not be stopped either.
  EXPECT_EQ(testing::read_file(project_.control() / "records.duckdb"), records_before);
  const auto marker = project_json::read_apply_marker(project_.control() / "apply-marker.json").value();
  EXPECT_FALSE(marker.records_change);
  EXPECT_FALSE(marker.pre.records_db);
  const auto state = project_.load();
  EXPECT_EQ(state.receipt.accepted_scan_evidence_by_path.at("c.csv"),
            state.scan_cache->file_observations_by_path.at("c.csv"));
  // The build id belongs to the unchanged database and stays, while the project revision moves on
  // with the new baseline.
  EXPECT_EQ(project_.receipt().records_build_id, receipt_before.records_build_id);
  EXPECT_NE(project_.receipt().accepted_project_revision, receipt_before.accepted_project_revision);
  EXPECT_TRUE(std::ranges::any_of(messages_of(progress),
                                  [](const auto& m) { return m == "Publishing reviewed Dataset state"; }));
  const json::Value event = logged(project_, "project_dataset.accepted_scan_evidence_written")["payload"];
  EXPECT_EQ(event["project_file_count"], 3);
  EXPECT_EQ(event["applied_at"], state.receipt.applied_at.value_or(""));
  EXPECT_EQ(apply_marker::retry_committed_cleanup(project_.control()), std::nullopt);
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
}

TEST_F(ApplyPublicationTest, FailuresBeforeInstallationLeaveTheLiveDatasetAndNoWorkingDatabase) {
  publish_first_dataset();
  project_.write("d.csv", log_broken_in_the_middle(3));
  project_.scan_ok();
  // Confirms that the scan found no problem in d.csv. If it had, the second case would not reach
  // the ingest failure it is meant to test.
  ASSERT_FALSE(project_.load().scan_cache->file_observations_by_path.at("d.csv").problem);

  struct Case {
    std::string name;
    std::vector<std::string> include, exclude;
    WaitStep wait;
    std::string code;
    std::string message;
  };
  // The first case refuses in the wait step, and its text becomes the error message. The second
  // leaves d.csv as the only included file, so its failed load means nothing was loaded at all.
  const std::vector<Case> cases{
      {"queries do not stop",
       {"c.csv"},
       {},
       [] { return std::expected<void, std::string>(std::unexpected("busy")); },
       "records_queries_busy",
       "busy"},
      {"every included file fails to load",
       {"d.csv"},
       {"a.csv", "sub/b.csv"},
       {},
       "all_included_files_failed",
       "no included project file was successfully accounted for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.include.empty()) project_.stage(c.include, true);
    if (!c.exclude.empty()) project_.stage(c.exclude, false);
    // Taken after staging, so the queued choices belong to the state that a failed publication
    // must leave alone.
    const auto before = testing::snapshot(project_.control());
    const auto failed = project_.publish({}, nullptr, c.wait);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(testing::snapshot(project_.control()), before);
    EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
    // Undoes the staging so that the next case starts again from a.csv and sub/b.csv included.
    if (!c.include.empty()) project_.stage(c.include, false);
    if (!c.exclude.empty()) project_.stage(c.exclude, true);
  }
  // The failed ingest was logged before the refusal.
  const auto records = project_.log_records();
  // Searches from the newest record back, because the first publication logged a batch too and
  // logged() would return that one. That earlier batch also means the search has something to
  // find.
  const json::Value last_batch = *std::ranges::find_if(records.rbegin(), records.rend(), [](const auto& r) {
    return r.value("operation", "") == "records.ingest_batch";
  });
  EXPECT_EQ(last_batch["payload"]["files"][0]["path"], "d.csv");
  EXPECT_EQ(last_batch["payload"]["files"][0]["success"], false);
  EXPECT_TRUE(last_batch["payload"]["files"][0]["error"].is_string());
}

TEST_F(ApplyPublicationTest, AFailedParseIsThatFilesLoadFailureWhileTheOthersLoad) {
  publish_first_dataset();
  project_.write("d.csv", log_broken_in_the_middle(3));
  project_.scan_ok();
  project_.stage({"d.csv"}, true);
  project_.apply_ok();
  // The rows before the broken line parse well, yet none of them may be counted: d.csv loads
  // completely or not at all.
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
  const auto state = project_.load();
  const auto& results = state.receipt.records_build_report.file_results;
  const auto d = std::ranges::find(results, std::string("d.csv"), &project_state::RecordsBuildFileResult::path);
  // Must come before d is dereferenced below; the assertion ends the test if the report has no
  // entry for the file.
  ASSERT_NE(d, results.end());
  EXPECT_EQ(d->status, project_state::ProjectFileDiagnosticStatus::load_failed);
  ASSERT_EQ(d->diagnostics.size(), 1u);
  EXPECT_EQ(d->diagnostics[0].code, "record_parse_error");
  EXPECT_EQ(state.receipt.records_build_report.summary.failed_file_count, 1u);
}

// A file that changes after the build, before installation: the working database is deleted and the
// live files stay as they were.
fs::path touched_file;
// The hook receives only the step, so the file to touch is handed over through touched_file, which
// must be set before the hook is installed.
void touch_after_build(apply_marker::testing::ApplyStep step) {
  if (step == apply_marker::testing::ApplyStep::working_db_closed) {
    // Moves the modification time five seconds ahead and leaves the bytes alone, so the timestamp
    // by itself must make the observation stale.
    fs::last_write_time(touched_file, fs::last_write_time(touched_file) + std::chrono::seconds(5));
  }
}

TEST_F(ApplyPublicationTest, AFileChangedDuringTheBuildDiscardsTheWorkingDatabase) {
  publish_first_dataset();
  project_.stage({"c.csv"}, true);
  const auto before = testing::snapshot(project_.control());
  touched_file = project_.root() / "c.csv";
  apply_marker::testing::set_apply_step_hook(touch_after_build);
  const auto failed = project_.publish();
  // Reset before the first assertion. A failing ASSERT returns from the test at once and would
  // leave the hook active for the tests that follow.
  apply_marker::testing::set_apply_step_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "stale_file_observation");
  EXPECT_EQ(testing::snapshot(project_.control()), before);
}

TEST_F(ApplyPublicationTest, AFailedInstallationBeforeTheMarkerIsSweptByTheNextLoad) {
  publish_first_dataset();
  project_.stage({"c.csv"}, true);
  const std::string state_before = project_.state_text();
  // A directory with something in it occupies the name of the post-state helper, so the helper
  // file can't be put there. This stops the installation before a marker exists.
  fs::create_directories(project_.control() / ".apply-post-project-state.json" / "in-the-way");
  const auto failed = project_.publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(project_.state_text(), state_before);
  EXPECT_FALSE(fs::exists(project_.control() / "apply-marker.json"));
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));

  fs::remove_all(project_.control() / ".apply-post-project-state.json");
  // Without a marker there is nothing to roll back or finish, so the outcome is none. The call
  // still clears the working files, as the leftover check shows.
  EXPECT_EQ(apply_marker::recover_interrupted_apply(project_.control()).value(),
            apply_marker::ApplyRecoveryOutcome::none);
  EXPECT_EQ(publication_leftovers(project_.control_entries()), std::vector<std::string>{});
  // The staged choice for c.csv survived the failure, so applying again needs no new staging.
  project_.apply_ok();
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_, c_}));
}

TEST_F(ApplyPublicationTest, AFailedBackupLeavesAMarkerThatRecoveryRollsBack) {
  publish_first_dataset();
  project_.stage({"c.csv"}, true);
  const std::string state_before = project_.state_text();
  // The backup's copy cannot go through its temporary name.
  fs::create_directories(project_.control() / ".tmp-.previous-records.duckdb" / "in-the-way");
  // This failure comes later than in the previous test: the marker is already written, in phase
  // "preparing", while the live database has not been replaced. Recovery therefore has a marker to
  // act on and reports rolled_back instead of none.
  const auto failed = project_.publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(project_json::read_apply_marker(project_.control() / "apply-marker.json").value().phase, "preparing");
  // The obstacle is cleared first so that the leftover check below sees only what recovery itself
  // leaves.
  fs::remove_all(project_.control() / ".tmp-.previous-records.duckdb");
  EXPECT_EQ(apply_marker::recover_interrupted_apply(project_.control()).value(),
            apply_marker::ApplyRecoveryOutcome::rolled_back);
  EXPECT_EQ(project_.state_text(), state_before);
  EXPECT_EQ(publication_leftovers(project_.control_entries()), std::vector<std::string>{});
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
}

TEST_F(ApplyPublicationTest, AFolderAtTheLiveWalNameIsKeptWithItsContents) {
  publish_first_dataset();
  project_.stage({"c.csv"}, true);
  const std::string state_before = project_.state_text();
  const fs::path wal = project_.control() / "records.duckdb.wal";
  // ApplyProject::write is given paths relative to the project root, hence the conversion. It puts
  // a folder with a file inside at the name where DuckDB keeps its write-ahead log.
  project_.write(fs::relative(wal / "kept/inside", project_.root()), "not database content");
  const auto failed = project_.publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "apply_marker_mixed_sides: final records artifact is not a regular file: " + wal.string());
  EXPECT_EQ(failed.error().path(), wal);
  EXPECT_EQ(testing::read_file(wal / "kept/inside"), "not database content");
  // Rolling back must restore the old state without deleting the folder, whose contents are
  // checked again afterwards.
  EXPECT_EQ(apply_marker::recover_interrupted_apply(project_.control()).value(),
            apply_marker::ApplyRecoveryOutcome::rolled_back);
  EXPECT_EQ(project_.state_text(), state_before);
  EXPECT_EQ(testing::read_file(wal / "kept/inside"), "not database content");
  // The folder has to go before the next apply, which would otherwise be refused for the same
  // reason.
  fs::remove_all(wal);
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_}));
  project_.apply_ok();
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a_, b_, c_}));
}

TEST(ApplyPublicationNames, TheWorkingDatabaseNameHasNoColon) {
  const fs::path path = working_db_path("/p/Corvantiline.project", "2026-01-02T03:04:05Z");
  // The colons of the time become underscores, so 03:04:05 turns into 03_04_05, and the process id
  // keeps the names of two running processes apart.
  EXPECT_EQ(path.filename().string(), ".tmp-records-" + std::to_string(::getpid()) + "-2026-01-02T03_04_05Z.duckdb");
  EXPECT_TRUE(new_records_build_id().starts_with("records-build-"));
}

TEST_F(ApplyPublicationTest, ABuildReplacesWhateverAnEarlierBuildLeftUnderItsWorkingName) {
  const auto a = project_.add_log("a.csv", 0);
  project_.scan_ok();
  project_.stage({"a.csv"}, true);
  auto state = project_.load();
  // The same time string goes into the working name and into the plan. With two different times
  // the build would pick another name and never meet the planted leftovers.
  const std::string now = project_state::utc_now_string();
  const fs::path working = working_db_path(project_.control(), now);
  project_.write(fs::relative(working, project_.root()), "not a database");
  project_.write(fs::relative(fs::path(working.string() + ".wal"), project_.root()), "stale wal");
  // The third leftover is a directory with content, which a plain single-file removal could not
  // clear.
  fs::create_directories(working.string() + ".tmp/spill");
  const PublicationPlan plan{project_state::effective_included_path_set(state), now, true};
  const operation_log::OperationLogWriter log({"test", std::nullopt, std::nullopt}, nullptr);
  // Calls the build step directly instead of project_.publish, because the working name must be
  // known in advance. On success the working file is gone and its data is live.
  const auto built = build_working_records_db(project_.control(), project_.root(), state, plan, {}, log);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_FALSE(fs::exists(working));
  EXPECT_FALSE(fs::exists(working.string() + ".wal"));
  EXPECT_EQ(project_.verified_table_counts(), expected_counts({a}));
  // The state passed in is updated in place and must match what was stored, so a caller can go on
  // using it without loading again.
  EXPECT_EQ(state.accepted_files, project_.load().accepted_files);
  EXPECT_EQ(state.receipt, project_.load().receipt);
}

}  // namespace
}  // namespace corv::apply_publication
