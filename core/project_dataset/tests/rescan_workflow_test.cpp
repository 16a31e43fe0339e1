/*
 * Runs the rescan workflow against a scripted session and reads back what it wrote to a real
 * operation log. The workflow asks the session for an open project and its paths, runs the scan
 * commit, records the data model transition, refreshes the session and closes with an operation
 * record. A test sets the session's fields first, calls run, then checks the result, the calls
 * noted by the session and the log lines in order. A failed scan fails the run, whereas a failed
 * refresh only adds a warning.
 */
#include "core/project_dataset/workflows/rescan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json/parse.h"
#include "tests/support/test_support.h"

namespace corv::workflows {
namespace {

namespace fs = std::filesystem;
using project_dataset::FilesRescanPhase;
using project_dataset::FilesRescanProgress;
using scan_publication::ScanCommitOutcome;

// A session over a real operation log, with the scan and the refresh scripted.
class FakeSession : public RescanSession {
 public:
  explicit FakeSession(const fs::path& log_dir)
      : log_(operation_log::OperationLog::create(operation_log::default_config(log_dir))) {}

  operation_log::Operation start_operation(std::string_view name, bool always_log, json::Value payload) override {
    return log_->start_operation(context(), name, always_log, std::move(payload));
  }
  void record_data_model_transition(std::string_view name, json::Value payload) override {
    log_->write_data_model_transition(context(), name, std::move(payload));
  }
  bool has_open_project() const override { return open; }
  fs::path data_dir() const override { return "/projects/p/Corvantiline.project"; }
  // Lets the project vanish between two questions: has_open_project can still answer true while
  // the path is already gone.
  std::optional<fs::path> project_path() const override {
    return closed_meanwhile ? std::nullopt : std::optional<fs::path>("/projects/p");
  }
  std::expected<ScanCommitOutcome, WorkflowError> run_scan_commit(
      const fs::path& data_dir, const fs::path& project_root,
      const project_dataset::FilesRescanProgressSink& sink) override {
    // Notes the arguments and sends one progress message before returning the scripted result, so
    // a scan that is set to fail still reports progress first.
    scanned_with = {data_dir, project_root};
    sink(FilesRescanProgress{FilesRescanPhase::discovering_files});
    return scan;
  }
  std::expected<void, WorkflowError> refresh_project_session() override { return refresh; }
  void set_session_refresh_required(bool required) override { refresh_required = required; }

  // By default the project is open, and both the scan and the refresh succeed, so a test sets only
  // what departs from that.
  bool open = true;
  bool closed_meanwhile = false;
  std::expected<ScanCommitOutcome, WorkflowError> scan = ScanCommitOutcome{};
  std::expected<void, WorkflowError> refresh;
  // Three states: empty means the workflow never set the flag, which differs from an explicit
  // false.
  std::optional<bool> refresh_required;
  std::optional<std::pair<fs::path, fs::path>> scanned_with;

 private:
  operation_log::OperationContext context() const { return {"test", std::nullopt, std::nullopt}; }
  std::shared_ptr<operation_log::OperationLog> log_;
};

class RescanWorkflowTest : public ::testing::Test {
 protected:
  // Reads the log file afresh on each call, one JSON value per line in the order written, so it
  // belongs after run().
  std::vector<json::Value> records() const {
    std::vector<json::Value> lines;
    std::istringstream text(testing::read_file(scratch_.path() / "current.jsonl"));
    for (std::string line; std::getline(text, line);) lines.push_back(json::Value::parse(line));
    return lines;
  }
  std::expected<RescanOutcome, WorkflowError> run() {
    return rescan_project(session_, [this](const FilesRescanProgress& p) { progress_.push_back(p); });
  }

  testing::ScratchDir scratch_;
  // Must stay declared after scratch_, since members are built in declaration order and the
  // session needs the folder's path. Destruction runs in reverse, so the session goes before the
  // folder.
  FakeSession session_{scratch_.path()};
  std::vector<FilesRescanProgress> progress_;
};

TEST_F(RescanWorkflowTest, WithoutAnOpenProjectTheRunIsBlockedAndLogged) {
  session_.open = false;
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkflowError::blocked("no_project_open: files_rescan requires an open project folder."));
  // The scripted scan always sends a message, so an empty list shows that the scan was not
  // started.
  EXPECT_TRUE(progress_.empty());
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "files.rescan_project");
  EXPECT_EQ(lines[0]["outcome"], "failure");
  EXPECT_EQ(lines[0]["error"], "no_project_open: files_rescan requires an open project folder.");
  EXPECT_EQ(lines[0]["payload"], (json::Value{{"command", "files_rescan"}, {"project_open", false}}));
}

TEST_F(RescanWorkflowTest, AProjectClosedMeanwhileIsBlockedWithoutRecord) {
  session_.closed_meanwhile = true;
  const auto result = run();
  ASSERT_FALSE(result);
  // This refusal lacks the "no_project_open: " prefix of the one given when no project is open
  // from the start, and it leaves no line in the log.
  EXPECT_EQ(result.error().text(), "files_rescan requires an open project folder.");
  EXPECT_TRUE(records().empty());
}

TEST_F(RescanWorkflowTest, AScanFailurePassesThroughUnchanged) {
  session_.scan = std::unexpected(WorkflowError::internal("partial_scan: Scan files could not complete ..."));
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkflowError::internal("partial_scan: Scan files could not complete ..."));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  // The log holds the error's text form, which puts "internal error: " in front of the message.
  EXPECT_EQ(lines[0]["error"], "internal error: partial_scan: Scan files could not complete ...");
  EXPECT_EQ(lines[0]["payload"]["records_db_unchanged"], true);
  // Checks that the optional is empty: after a failed scan the workflow leaves the refresh flag
  // untouched, neither set nor cleared.
  EXPECT_FALSE(session_.refresh_required);
}

TEST_F(RescanWorkflowTest, ASuccessfulScanRecordsItsAddedFilesAndRefreshes) {
  ScanCommitOutcome scanned;
  scanned.added_project_file_ids = {7, 3};
  session_.scan = scanned;
  const auto result = run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->session_refreshed);
  EXPECT_FALSE(result->scan.warning);
  // The flag must have been cleared by a call with false; an empty optional would not compare
  // equal.
  EXPECT_EQ(session_.refresh_required, false);
  EXPECT_EQ(session_.scanned_with, (std::pair<fs::path, fs::path>{"/projects/p/Corvantiline.project", "/projects/p"}));
  ASSERT_EQ(progress_.size(), 1u);  // the scan's own messages reach the sink
  const auto lines = records();
  // The transition comes before the operation's closing record, so the added files are already in
  // the log when success is reported.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "data_model_transition");
  EXPECT_EQ(lines[0]["operation"], "project_dataset.rescan_project");
  EXPECT_EQ(lines[0]["payload"]["added_project_file_count"], 2);
  auto ids = lines[0]["payload"]["added_project_file_ids"].get<std::vector<int>>();
  // Sorted first, so the test does not depend on the order in which the ids are logged.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<int>{3, 7}));
  EXPECT_EQ(lines[1]["outcome"], "success");
  EXPECT_EQ(lines[1]["payload"],
            (json::Value{{"added_project_file_count", 2}, {"command", "files_rescan"}, {"warning", nullptr}}));
}

TEST_F(RescanWorkflowTest, AFailedRefreshAddsItsWarningAfterTheScansOwn) {
  ScanCommitOutcome scanned;
  scanned.warning = "The scan was committed, but scan recovery cleanup could not be finalized: x";
  session_.scan = scanned;
  session_.refresh = std::unexpected(WorkflowError::internal("reload failed"));
  const auto result = run();
  // The scan is already committed at this point, so a refresh that fails leaves the run a success.
  // The failure shows in session_refreshed, in the raised flag and in the warning.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->session_refreshed);
  EXPECT_EQ(session_.refresh_required, true);
  // The scan's warning comes first, then a single space, then the refresh warning with the error's
  // text form at its end. The same string has to appear in the result and in the log.
  const std::string joined =
      "The scan was committed, but scan recovery cleanup could not be finalized: x The scan completed, but the "
      "backend project session could not refresh: internal error: reload failed";
  EXPECT_EQ(result->scan.warning, joined);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["payload"]["warning"], joined);
  // A scan that adds no files still writes its transition, with a count of 0 and an empty array
  // rather than null.
  EXPECT_EQ(lines[0]["payload"],
            (json::Value{{"added_project_file_count", 0}, {"added_project_file_ids", json::Value::array()}}));
}

// Blocked errors show their message bare, while the other two kinds add a prefix. Joining puts a
// space between two messages only when both exist, and two absent messages stay absent instead of
// becoming an empty string.
TEST(WorkflowErrorTest, TextsAndJoinedMessages) {
  EXPECT_EQ(WorkflowError::invalid_args("x").text(), "invalid args: x");
  EXPECT_EQ(WorkflowError::blocked("x").text(), "x");
  EXPECT_EQ(WorkflowError::internal("x").text(), "internal error: x");
  EXPECT_EQ(join_messages("a", "b"), "a b");
  EXPECT_EQ(join_messages("a", std::nullopt), "a");
  EXPECT_EQ(join_messages(std::nullopt, "b"), "b");
  EXPECT_EQ(join_messages(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corv::workflows
