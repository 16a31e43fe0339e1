/*
 * Runs sync_apply() against a scripted session and checks the order of its calls, its progress
 * messages, its result and what it logs. On the good path the workflow loads a receipt, publishes,
 * loads the receipt again, rebinds the session to the Dataset, cleans up and refreshes. When
 * publication or the rebind fails, it asks for recovery and then rebinds to whichever side was
 * kept, or puts the session into recovery if no side can be proved. The operation log is real and
 * lives in a scratch folder, so the tests read its lines back from disk.
 */
#include "core/project_dataset/workflows/sync_apply.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "tests/support/test_support.h"

namespace corv::workflows {
namespace {

namespace fs = std::filesystem;
using apply_marker::ApplyRecoveryOutcome;
using project_dataset::ProjectSyncApplyPhase;
using project_dataset::ProjectSyncApplyProgress;
using project_state::RecordsReceipt;

// Spreads the records evenly by integer division: 30 records in 3 files give 10 each. A remainder
// would be lost, so callers pass counts that divide exactly if the files are to add up to
// `record_count`. With no files the loop does not run and nothing is divided by zero.
RecordsReceipt receipt(std::string revision, std::string build, std::uint64_t records, std::uint32_t files) {
  RecordsReceipt r;
  r.accepted_project_revision = std::move(revision);
  r.records_build_id = std::move(build);
  r.record_count = records;
  r.file_result_count = files;
  for (std::uint32_t i = 0; i < files; ++i) r.project_files.push_back({"f" + std::to_string(i) + ".csv", records / files});
  return r;
}

// A session over a real operation log whose publication, receipts and adapters are scripted; every
// adapter call is written to `calls` in order.
class FakeSession : public SyncApplySession {
 public:
  explicit FakeSession(const fs::path& log_dir)
      : log_(operation_log::OperationLog::create(operation_log::default_config(log_dir))) {}

  // Log writes are not entered in `calls`; tests find them by reading the log file.
  operation_log::Operation start_operation(std::string_view name, bool always_log, json::Value payload) override {
    return log_->start_operation(context(), name, always_log, std::move(payload));
  }
  void record_data_model_transition(std::string_view name, json::Value payload) override {
    log_->write_data_model_transition(context(), name, std::move(payload));
  }
  bool has_open_project() const override { return open; }
  // Nothing is created at these paths. They are fixed values that the tests can expect in the log
  // and in `installed_path`.
  fs::path data_dir() const override { return "/p/Corvantiline.project"; }
  std::optional<fs::path> project_path() const override { return fs::path("/p"); }
  fs::path records_db_path() const override { return session_db_path; }
  bool has_current_records_db() const override { return dataset_open; }
  bool recovery_required() const override { return repair; }

  // Hands out the scripted receipts in order and keeps repeating the last one. With {A, B} the
  // first load gives A and all later loads B; a single receipt stands for a Dataset that never
  // changes. An empty queue makes every load fail.
  std::expected<RecordsReceipt, WorkflowError> load_records_receipt(const fs::path&) override {
    calls.push_back("load_receipt");
    if (receipts.empty()) return std::unexpected(WorkflowError::internal("no receipt"));
    auto next = receipts.front();
    if (receipts.size() > 1) receipts.pop_front();
    return next;
  }
  // Plays the publication without touching a file. `wait` is the workflow's own step, which calls
  // back into wait_for_dataset_queries() and, if that succeeds, release_current_records_db(). A
  // failed wait ends the publication at once; otherwise the scripted `publication` result comes
  // after the waits, so an error there strikes when the old Dataset has already been released.
  std::expected<void, WorkflowError> run_apply_publication(const fs::path&, const fs::path&, bool repair_flag,
                                                           const project_dataset::ProjectSyncApplyArgs&,
                                                           const WaitForQueriesStep& wait,
                                                           const project_dataset::ProjectSyncApplyProgressSink&) override {
    calls.push_back(repair_flag ? "publish(repair)" : "publish");
    for (int i = 0; i < wait_calls; ++i) {
      if (auto waited = wait(); !waited) {
        return std::unexpected(WorkflowError::blocked("records_queries_busy: " + waited.error().text()));
      }
    }
    return publication;
  }
  std::expected<void, WorkflowError> wait_for_dataset_queries() override {
    calls.push_back("wait");
    return wait_result;
  }
  void release_current_records_db() override { calls.push_back("release"); }
  // The path is stored even when `install_result` is an error, so it shows an attempt and not a
  // success. This and the next two calls are the three ways to rebind; each entry names the build,
  // so a test sees both the way chosen and the receipt used.
  std::expected<void, WorkflowError> install_verified_dataset(const fs::path& path, const RecordsReceipt& r) override {
    calls.push_back("install " + r.records_build_id);
    installed_path = path;
    return install_result;
  }
  std::expected<void, WorkflowError> reinstall_verified_dataset(const fs::path&, const RecordsReceipt& r) override {
    calls.push_back("reinstall " + r.records_build_id);
    return reinstall_result;
  }
  std::expected<void, WorkflowError> verify_current_dataset_receipt(const RecordsReceipt& r) override {
    calls.push_back("verify " + r.records_build_id);
    return verify_result;
  }
  void enter_recovery_required(const fs::path&, std::string reason) override {
    calls.push_back("enter_recovery");
    recovery_reason = std::move(reason);
  }
  void end_replacement() override { calls.push_back("end_replacement"); }
  std::expected<ApplyRecoveryOutcome, project_json::JsonFileError> recover_interrupted_apply(const fs::path&) override {
    calls.push_back("recover");
    return recovery;
  }
  // An empty answer means the cleanup is finished; a text means it is still pending and becomes
  // part of the warning.
  std::optional<std::string> retry_committed_cleanup(const fs::path&) override {
    calls.push_back("cleanup");
    return cleanup_warning;
  }
  // The two flags are kept as values and do not appear in `calls`.
  void set_apply_cleanup_pending(bool pending) override { cleanup_pending = pending; }
  void set_session_refresh_required(bool required) override { refresh_required = required; }
  std::expected<void, WorkflowError> refresh_project_session() override {
    calls.push_back("refresh");
    return refresh;
  }

  // The defaults describe a healthy session with a Dataset open; a test changes only what it is
  // about.
  bool open = true;
  bool dataset_open = true;
  bool repair = false;
  fs::path session_db_path = "/p/Corvantiline.project/records.duckdb";
  std::deque<RecordsReceipt> receipts;
  // How often the publication calls the wait step. Zero stands for one that does not rebuild the
  // records database and so never needs the queries stopped.
  int wait_calls = 0;
  // A default `std::expected<void, ...>` holds success, so each result below is good until a test
  // scripts an error.
  std::expected<void, WorkflowError> publication;
  std::expected<void, WorkflowError> wait_result;
  std::expected<void, WorkflowError> install_result;
  std::expected<void, WorkflowError> reinstall_result;
  std::expected<void, WorkflowError> verify_result;
  std::expected<ApplyRecoveryOutcome, project_json::JsonFileError> recovery = ApplyRecoveryOutcome::none;
  std::optional<std::string> cleanup_warning;
  std::expected<void, WorkflowError> refresh;

  std::vector<std::string> calls;
  std::optional<fs::path> installed_path;
  std::optional<std::string> recovery_reason;
  // Empty until the workflow sets the flag, which keeps "never touched" apart from "set to false".
  std::optional<bool> cleanup_pending;
  std::optional<bool> refresh_required;

 private:
  operation_log::OperationContext context() const { return {"test", std::nullopt, std::nullopt}; }
  std::shared_ptr<operation_log::OperationLog> log_;
};

class SyncApplyWorkflowTest : public ::testing::Test {
 protected:
  // Reads one JSON record per line, oldest first. Data model transitions and operations share the
  // file, so tests count and index both kinds together.
  std::vector<json::Value> records() const {
    std::vector<json::Value> lines;
    std::istringstream text(testing::read_file(scratch_.path() / "current.jsonl"));
    for (std::string line; std::getline(text, line);) lines.push_back(json::Value::parse(line));
    return lines;
  }
  // The operation's own record comes last, after the transitions written while it ran. At least
  // one line must exist, as back() on an empty vector is undefined.
  json::Value last_payload() const { return records().back()["payload"]; }
  std::expected<SyncApplyOutcome, WorkflowError> run() {
    return sync_apply(session_, {}, [this](const ProjectSyncApplyProgress& p) { progress_.push_back(p); });
  }
  // Joins phase and message so that one comparison covers both and their order; a report without a
  // message ends in an empty text after the colon.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& p : progress_) texts.push_back(std::string(phase_text(p.phase)) + ": " + p.message.value_or(""));
    return texts;
  }

  // Must stay above `session_`: members are initialised in declaration order, and the session
  // opens its log in this folder. They are destroyed in reverse, so the log goes before its
  // folder.
  testing::ScratchDir scratch_;
  FakeSession session_{scratch_.path()};
  std::vector<ProjectSyncApplyProgress> progress_;
};

TEST_F(SyncApplyWorkflowTest, WithoutAnOpenProjectNothingRunsAndThePreflightIsLogged) {
  session_.open = false;
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkflowError::blocked("project_sync_apply requires an open project folder."));
  EXPECT_TRUE(progress_.empty());
  // Empty calls show that the check for an open project comes before the first receipt load.
  EXPECT_TRUE(session_.calls.empty());
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "project.sync_apply");
  EXPECT_EQ(lines[0]["payload"], (json::Value{{"command", "project_sync_apply"},
                                              {"preflight_failed", true},
                                              {"records_db_unchanged", true}}));
}

// The queue of receipts is empty, so the first load fails. With a Dataset open that is fatal, and
// "publish" never appears in the calls.
TEST_F(SyncApplyWorkflowTest, AnOpenDatasetWhoseReceiptCannotLoadFailsThePreflight) {
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkflowError::internal("no receipt"));
  EXPECT_EQ(session_.calls, (std::vector<std::string>{"load_receipt"}));
  EXPECT_EQ(last_payload()["preflight_failed"], true);
}

TEST_F(SyncApplyWorkflowTest, ARebuildStopsQueriesOnceInstallsTheNewDatasetAndReportsInOrder) {
  session_.receipts = {receipt("rev-1", "build-1", 10, 2), receipt("rev-2", "build-2", 30, 3)};
  // The publication asks twice, yet "wait" and "release" appear once below: the workflow remembers
  // that the queries are stopped and the Dataset released.
  session_.wait_calls = 2;  // the step answers at once the second time
  const auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->warning, std::nullopt);
  EXPECT_TRUE(result->session_refreshed);
  EXPECT_TRUE(result->records_changed);
  EXPECT_EQ(session_.calls, (std::vector<std::string>{"load_receipt", "publish", "wait", "release", "load_receipt",
                                                      "install build-2", "cleanup", "refresh"}));
  EXPECT_EQ(session_.installed_path, fs::path("/p/Corvantiline.project/records.duckdb"));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "preparing_dataset: Waiting for active Dataset queries to stop",
                            "opening_dataset: Opening and validating the updated Dataset",
                            "opening_dataset: Dataset validated; cleaning up publication artifacts",
                            "opening_dataset: Refreshing the updated project session",
                            "complete: Dataset update complete",
                        }));
  // The final counts come from the second receipt, 30 records in 3 files, and not from the first
  // one with 10 in 2.
  const auto& last = progress_.back();
  EXPECT_EQ(last.records_ingested, 30u);
  EXPECT_EQ(last.files_completed, 3u);
  EXPECT_EQ(last.files_total, 3u);
  EXPECT_EQ(last.active_files, 3u);
  EXPECT_EQ(last.processed, 0u);
  EXPECT_EQ(progress_.front().records_ingested, 0u);
  EXPECT_EQ(session_.cleanup_pending, false);
  EXPECT_EQ(session_.refresh_required, false);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "project.dataset_refreshed");
  EXPECT_EQ(lines[0]["payload"], (json::Value{{"records_db_path", "/p/Corvantiline.project/records.duckdb"}}));
  EXPECT_EQ(lines[1]["payload"], (json::Value{{"command", "project_sync_apply"}, {"warning", nullptr}}));
}

// Covers the choice between the three ways to rebind. A Dataset that was never released is only
// verified. One that was released is reinstalled if its records are the same and installed if they
// differ, and with none open before, it is installed.
TEST_F(SyncApplyWorkflowTest, TheRebindDependsOnWhetherTheDatasetWasOpenStoppedOrChanged) {
  struct Case {
    const char* name;
    bool dataset_open;
    int wait_calls;
    RecordsReceipt post;
    std::string rebind_call;
  };
  const RecordsReceipt pre = receipt("rev-1", "build-1", 10, 2);
  // Only the revision differs, which same_records() ignores; in the table this receipt therefore
  // counts as unchanged records under a new revision.
  RecordsReceipt same_records_new_revision = pre;
  same_records_new_revision.accepted_project_revision = "rev-2";
  const Case cases[] = {
      {"no dataset open", false, 1, receipt("rev-2", "build-2", 1, 1), "install build-2"},
      {"rebuilt, same records", true, 1, same_records_new_revision, "reinstall build-1"},
      {"rebuilt, new records", true, 1, receipt("rev-1", "build-2", 10, 2), "install build-2"},
      {"not rebuilt", true, 0, same_records_new_revision, "verify build-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own session and log folder, or the calls of earlier cases would pile up
    // in the same list.
    testing::ScratchDir scratch;
    FakeSession session(scratch.path());
    session.dataset_open = c.dataset_open;
    session.receipts = {pre, c.post};
    session.wait_calls = c.wait_calls;
    const auto result = sync_apply(session, {}, {});
    ASSERT_TRUE(result);
    // The last three calls are the rebind, "cleanup" and "refresh", so the rebind is third from
    // the end however many waits came before.
    EXPECT_EQ(session.calls.at(session.calls.size() - 3), c.rebind_call);
    // The flag follows the rebuild and not the content: "rebuilt, same records" reports a change
    // although its receipts hold equal records.
    EXPECT_EQ(result->records_changed, c.wait_calls > 0);
  }
}

// The Dataset is already updated when these two steps fail, so the run still succeeds. Both texts
// end up in one warning, cleanup first, joined by a space, and both flags stay set for a later
// retry.
TEST_F(SyncApplyWorkflowTest, ADeferredCleanupAndAFailedRefreshBecomeTheWarning) {
  session_.receipts = {receipt("rev-1", "build-1", 10, 2)};
  session_.cleanup_warning = "committed Dataset cleanup is pending and will be retried: x";
  session_.refresh = std::unexpected(WorkflowError::internal("reload"));
  const auto result = run();
  ASSERT_TRUE(result);
  const std::string warning =
      "committed Dataset cleanup is pending and will be retried: x The Dataset was updated, but the backend project "
      "session could not refresh: internal error: reload";
  EXPECT_EQ(result->warning, warning);
  EXPECT_FALSE(result->session_refreshed);
  EXPECT_EQ(session_.cleanup_pending, true);
  EXPECT_EQ(session_.refresh_required, true);
  EXPECT_EQ(progress_.back().message, "Dataset update complete with local maintenance pending");
  const auto lines = records();
  // The deferred cleanup is logged as a transition of its own, ahead of the operation's record,
  // which carries the joined warning.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["operation"], "project.dataset_cleanup_deferred");
  EXPECT_EQ(lines[0]["payload"]["warning"], "committed Dataset cleanup is pending and will be retried: x");
  EXPECT_EQ(lines[2]["payload"]["warning"], warning);
}

// The wait fails before the release, so the old Dataset is still open. After recovery the workflow
// therefore verifies it in place instead of installing it again, and returns the publication's
// error. The single receipt serves both the load before publication and the one after recovery.
TEST_F(SyncApplyWorkflowTest, AQueryWaitTimeoutKeepsTheOpenDatasetVerifiedInPlace) {
  session_.receipts = {receipt("rev-1", "build-1", 10, 2)};
  session_.wait_calls = 1;
  session_.wait_result = std::unexpected(WorkflowError::blocked(
      "Dataset database replacement was blocked because 1 in-flight records query snapshot(s) did not stop within "
      "30 seconds"));
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("records_queries_busy: Dataset database replacement was blocked"));
  EXPECT_EQ(session_.calls, (std::vector<std::string>{"load_receipt", "publish", "wait", "recover", "load_receipt",
                                                      "verify build-1", "cleanup", "refresh"}));
  EXPECT_EQ(messages().front(), "preparing_dataset: Waiting for active Dataset queries to stop");
  EXPECT_EQ(messages().at(1), "opening_dataset: Reconciling persisted Dataset state after publication error");
  EXPECT_EQ(messages().back(), "opening_dataset: Refreshing the previous project session");
  EXPECT_EQ(session_.refresh_required, std::nullopt);  // the restored path leaves the flag alone
  EXPECT_EQ(last_payload()["rebound_persisted_dataset"], true);
  EXPECT_FALSE(last_payload().contains("restored_previous_dataset"));
}

// Recovery fails too, so neither the old nor the new side can be trusted and no rebind is tried.
// The reason holds both errors, the publication's first, and the same text goes to the session and
// into the returned error.
TEST_F(SyncApplyWorkflowTest, AMarkerThatCannotBeResolvedPutsTheSessionIntoRecovery) {
  session_.receipts = {receipt("rev-1", "build-1", 10, 2)};
  session_.publication = std::unexpected(WorkflowError::internal("io_error: disk full"));
  session_.recovery = std::unexpected(project_json::JsonFileError::coded(
      "apply_marker_mixed_sides", "apply marker cannot prove a complete pre-apply or post-apply side"));
  const auto result = run();
  ASSERT_FALSE(result);
  const std::string reason =
      "records_receipt_mismatch: project_sync_apply failed: internal error: io_error: disk full; apply-marker "
      "recovery could not prove a complete Dataset side: apply_marker_mixed_sides: apply marker cannot prove a "
      "complete pre-apply or post-apply side";
  EXPECT_EQ(result.error(), WorkflowError::internal(reason));
  EXPECT_EQ(session_.recovery_reason, reason);
  EXPECT_EQ(last_payload()["marker_recovery_failed"], true);
  EXPECT_EQ(last_payload()["rebound_persisted_dataset"], false);
}

// Recovery finds the new side complete although the publication reported an error. The second
// receipt proves the change, so the run counts as a success and the error survives only as a
// warning and in the log.
TEST_F(SyncApplyWorkflowTest, ACommittedSideFoundAfterAFailedPublicationIsReboundWithAWarning) {
  session_.receipts = {receipt("rev-1", "build-1", 10, 2), receipt("rev-2", "build-2", 20, 2)};
  session_.wait_calls = 1;
  session_.publication = std::unexpected(WorkflowError::internal("io_error: marker write"));
  session_.recovery = ApplyRecoveryOutcome::committed;
  const auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->warning,
            "The Dataset was updated and receipt-validated, but publication reported a recoverable error: internal "
            "error: io_error: marker write");
  EXPECT_EQ(messages().back(), "complete: Dataset update complete after session recovery");
  EXPECT_EQ(last_payload()["persisted_side_changed"], true);
  EXPECT_EQ(last_payload()["recovered_after"], "internal error: io_error: marker write");
  // The rebind is logged just before the operation's own record, hence the second line from the
  // end.
  const auto lines = records();
  EXPECT_EQ(lines.at(lines.size() - 2)["payload"]["rebound_persisted_dataset"], true);
}

// Without an open Dataset a receipt that cannot load does not stop the run, so the publication is
// reached and its error comes back unchanged. There is nothing to rebind, and ending the
// replacement is the last call.
TEST_F(SyncApplyWorkflowTest, AnUnprovableSuccessWithoutAnOpenDatasetEndsTheReplacementAndKeepsTheError) {
  session_.dataset_open = false;
  session_.receipts = {};
  session_.publication = std::unexpected(WorkflowError::blocked("stale_files_review_id: stale"));
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkflowError::blocked("stale_files_review_id: stale"));
  EXPECT_EQ(session_.calls.back(), "end_replacement");
  EXPECT_EQ(last_payload()["restored_previous_db"], false);
}

TEST_F(SyncApplyWorkflowTest, ARolledBackRebuildAfterSuccessIsReportedAsRestored) {
  // One receipt per load: the old side before publication, the new side after it, and the old side
  // again after the rollback.
  session_.receipts = {receipt("rev-1", "build-1", 10, 2), receipt("rev-2", "build-2", 20, 2),
                       receipt("rev-1", "build-1", 10, 2)};
  session_.wait_calls = 1;
  // Only installing fails. The publication itself succeeds, and the rebind after the rollback goes
  // through `reinstall_result`, which is still good.
  session_.install_result = std::unexpected(WorkflowError::internal("records_build_id_mismatch: x"));
  session_.recovery = ApplyRecoveryOutcome::rolled_back;
  // The restored side has the pre-apply records, so it is reinstalled (and that succeeds).
  const auto result = run();
  // Getting the old Dataset back is no success for the caller: the update did not take effect, so
  // the run returns an error that says so.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "records_receipt_mismatch: updated Dataset could not be receipt-validated; the previous Dataset was "
            "restored: internal error: records_build_id_mismatch: x");
  EXPECT_EQ(last_payload()["restored_previous_dataset"], true);
}

TEST(SyncApplyReceipts, SameRecordsIgnoresTheRevisionOnly) {
  const auto a = receipt("rev-1", "b", 10, 2);
  auto b = a;
  b.accepted_project_revision = "rev-2";
  EXPECT_TRUE(same_records(a, b));
  // One file goes from 5 to 6 records while the total stays at 10, so only a comparison file by
  // file can notice it.
  b.project_files[1].record_count += 1;
  EXPECT_FALSE(same_records(a, b));
  // Starts again from an equal copy, so that the count of file results is the one difference; the
  // list still has two files.
  b = a;
  b.file_result_count = 3;
  EXPECT_FALSE(same_records(a, b));
}

}  // namespace
}  // namespace corv::workflows
