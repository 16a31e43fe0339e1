// The shared pieces of the Files commands, and the rescan's long-job entry with its record.

#include <gtest/gtest.h>

#include <sstream>

#include "core/backend_session/backend_services.h"
#include "core/commands/files_commands.h"
#include "core/commands/runner.h"
#include "core/project_dataset/scan_publication.h"
#include "tests/support/test_support.h"

namespace corv::commands::files {
namespace {

namespace fs = std::filesystem;
using project_dataset::FilesReview;
using project_dataset::FilesReviewRow;
using project_dataset::QueuedInclusion;

// Only the path and the queued inclusion are set, so the other fields of each row keep their
// defaults and a difference between two reviews can come only from these two. Rows keep the order
// given.
FilesReview review_of(const std::vector<std::pair<std::string, QueuedInclusion>>& rows) {
  FilesReview review;
  for (const auto& [path, queued] : rows) {
    FilesReviewRow row;
    row.path = path;
    row.queued_inclusion = queued;
    review.rows.push_back(row);
  }
  // An empty list gives a review without rows.
  return review;
}

// A request compares two reviews: a path is changed, pruned or in neither list, depending on its
// row before and after.
TEST(FilesPathChanges, EachRequestedPathLandsWhereItsRowMoved) {
  using Q = QueuedInclusion;
  const FilesReview before = review_of(
      {{"same.csv", Q::none}, {"new_choice.csv", Q::none}, {"dropped.csv", Q::included}, {"flipped.csv", Q::excluded},
       {"gone.csv", Q::excluded}});
  const FilesReview after = review_of({{"same.csv", Q::none},
                                       {"new_choice.csv", Q::excluded},
                                       {"dropped.csv", Q::none},
                                       {"flipped.csv", Q::included},
                                       {"appeared.csv", Q::none},
                                       {"appeared_chosen.csv", Q::included}});
  // The request is out of order, names new_choice.csv twice, and includes never.csv, which has no
  // row in either review, and an absolute spelling that matches no row. The expected lists are
  // sorted, hold new_choice.csv once and leave out both unmatched paths, as well as same.csv,
  // whose row did not move.
  const auto [changed, pruned] = membership_path_changes(
      before, after,
      {"new_choice.csv", "same.csv", "dropped.csv", "flipped.csv", "gone.csv", "never.csv", "appeared.csv",
       "appeared_chosen.csv", "new_choice.csv", "/abs/project/same.csv"});
  // Changed covers a row that ends with a different queued choice, such as flipped.csv going from
  // excluded to included, and a row that disappeared, such as gone.csv. A row that is new and
  // already has a choice counts too.
  EXPECT_EQ(changed, (std::vector<std::string>{"appeared_chosen.csv", "flipped.csv", "gone.csv", "new_choice.csv"}));
  // Pruned covers rows that end with nothing queued but were not that way before: dropped.csv lost
  // its included choice, and appeared.csv had no row at all.
  EXPECT_EQ(pruned, (std::vector<std::string>{"appeared.csv", "dropped.csv"}));
}

// The code is the text before the first colon, and the kind of error does not decide:
// invalid_args, blocked and internal errors all appear among the recognised cases.
TEST(FilesBlockCodes, OnlyTheEightCodesAreAnsweredAsBlocked) {
  struct Case {
    WorkflowError error;
    // Empty when the error must not be turned into a blocked answer.
    std::optional<std::string> code;
  };
  // The last five cases must stay ordinary errors. Three have the same "code: text" shape but an
  // unlisted code, one is a sentence with no code, and one is empty, so neither the shape nor a
  // blocked kind is enough.
  const std::vector<Case> cases = {
      {WorkflowError::invalid_args("unknown_accepted_file: unknown accepted file path a.csv"), "unknown_accepted_file"},
      {WorkflowError::blocked("apply_cleanup_pending: retry"), "apply_cleanup_pending"},
      {WorkflowError::blocked("scan_cleanup_pending: a committed Scan ..."), "scan_cleanup_pending"},
      {WorkflowError::internal("scan_publication_recovery_failed: both exist"), "scan_publication_recovery_failed"},
      {WorkflowError::blocked("membership_outcome_unconfirmed: could not read"), "membership_outcome_unconfirmed"},
      {WorkflowError::blocked("invalid_project_relative_path: files_set_included: invalid_path: x"),
       "invalid_project_relative_path"},
      {WorkflowError::internal("io_error: disk"), std::nullopt},
      {WorkflowError::blocked("out_of_scope: a.txt"), std::nullopt},
      {WorkflowError::blocked("records_queries_busy: busy"), std::nullopt},
      {WorkflowError::blocked("files_rescan requires an open project folder."), std::nullopt},
      {WorkflowError::internal(""), std::nullopt},
  };
  // The error text is streamed so that a failure names its case, since the loop sets no trace.
  for (const auto& c : cases) EXPECT_EQ(membership_block_code(c.error), c.code) << c.error.text();
}

TEST(FilesRescanFailures, PartialScansAndUnconfirmedOutcomes) {
  EXPECT_EQ(partial_scan_code(WorkflowError::internal("partial_scan: Scan files could not complete")), "partial_scan");
  EXPECT_EQ(partial_scan_code(WorkflowError::internal("duplicate_project_file_target: a and b")),
            "duplicate_project_file_target");
  // The whole code has to match up to its colon: a longer word with the same beginning does not
  // count, nor does the bare code without a colon below.
  EXPECT_EQ(partial_scan_code(WorkflowError::internal("partial_scanner: x")), std::nullopt);
  EXPECT_EQ(partial_scan_code(WorkflowError::internal("partial_scan")), std::nullopt);
  EXPECT_EQ(partial_scan_code(WorkflowError::blocked("partial_scan: blocked is not internal")), std::nullopt);

  const auto recovery = WorkflowError::internal("scan_publication_recovery_failed: marker and tombstone");
  // The code is replaced by the general one, while the original survives in the message with its
  // "internal error: " prefix.
  EXPECT_EQ(scan_outcome_unconfirmed_answer(recovery),
            (json::Value{{"kind", "blocked"},
                         {"code", "scan_outcome_unconfirmed"},
                         {"message", "internal error: scan_publication_recovery_failed: marker and tombstone"}}));
  // Cleanup that is merely pending is no unconfirmed outcome, although membership_block_code does
  // recognise the same code.
  EXPECT_EQ(scan_outcome_unconfirmed_answer(WorkflowError::blocked("scan_cleanup_pending: x")), std::nullopt);
}

TEST(FilesText, SeparatorsWarningsAndTheNoProjectAnswer) {
  EXPECT_EQ(normalize_path_separators("logs\\a\\b.csv"), "logs/a/b.csv");
  EXPECT_EQ(normalize_path_separators("/abs/a.csv"), "/abs/a.csv");
  // The byte FF is never valid in UTF-8, so it becomes U+FFFD, encoded as EF BF BD, and the
  // backslash after it still turns into a slash.
  EXPECT_EQ(normalize_path_separators(std::string("bad\xff\\x.csv")), "bad\xEF\xBF\xBD/x.csv");
  // With no earlier warning the new one stands alone, without a leading space.
  EXPECT_EQ(append_warning(std::nullopt, "second"), "second");
  EXPECT_EQ(append_warning("first", "second"), "first second");
  EXPECT_EQ(no_project_open_answer(), (json::Value{{"kind", "blocked"},
                                                   {"code", "no_project_open"},
                                                   {"message", "An open project is required for this command."}}));
}

// The log holds one JSON document per line, and the records come back in file order, which lets a
// caller tell a first run from a second.
std::vector<json::Value> operation_records(const fs::path& app_dir) {
  std::vector<json::Value> records;
  std::istringstream text(testing::read_file(app_dir / "logs" / "operations" / "current.jsonl"));
  for (std::string line; std::getline(text, line);) records.push_back(json::Value::parse(line));
  return records;
}

TEST(FilesRescanLongJob, WithoutAnExpectedRootTheRequestIsStaleAndLoggedOnce) {
  testing::ScratchDir scratch;
  const fs::path project = fs::canonical(scratch.path()) / "project";
  fs::create_directories(project);
  auto services = backend_session::build_backend_services(scratch.path() / "app", "test");
  ASSERT_TRUE(services);
  ASSERT_TRUE((*services)->project_open({project, std::nullopt}));
  std::vector<project_dataset::FilesRescanProgress> progress;
  const auto sink = [&](const project_dataset::FilesRescanProgress& p) { progress.push_back(p); };

  // The project is open, but the request names no expected root. The refusal arrives as a normal
  // answer with a code, not as an error, and comes before any progress is reported.
  const auto stale = run_files_rescan_logged(**services, {}, sink);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["code"], "stale_project_request");
  EXPECT_TRUE(progress.empty());

  const auto scanned = run_files_rescan_logged(**services, {project}, sink);
  ASSERT_TRUE(scanned);
  EXPECT_EQ((*scanned)["kind"], "scanned");
  ASSERT_EQ(progress.size(), 4u);  // an empty folder: discovery, inspection of none, publication, completion

  std::vector<json::Value> finished;
  for (const auto& record : operation_records(scratch.path() / "app")) {
    // The default covers records that have no operation field.
    if (record.value("operation", "") == "command.files_rescan") finished.push_back(record);
  }
  // One record for each call, so the refused request is logged as well; index 1 below is the scan
  // that ran.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1]["outcome"], "success");
  EXPECT_EQ(finished[1]["payload"]["result_kind"], "object");
  // The record keeps the names of the answer's keys.
  EXPECT_EQ(finished[1]["payload"]["result_keys"], json::Value::array({"kind", "projection", "scan_summary", "status"}));
}

TEST(FilesList, ScanRecoveryFilesMakeTheListingRefreshTheSession) {
  testing::ScratchDir scratch;
  const fs::path project = fs::canonical(scratch.path()) / "project";
  fs::create_directories(project);
  fs::copy_file(testing::real_fixtures_dir() / "VR2AR-69_555438.csv", project / "a.csv");
  auto services = backend_session::build_backend_services(scratch.path() / "app", "test");
  ASSERT_TRUE(services);
  ASSERT_TRUE((*services)->project_open({project, std::nullopt}));
  // A scan published behind the session's back, its cleanup cut short.
  const fs::path control = (*services)->data_dir();
  // Committing directly to the control folder changes the files on disk while the open session
  // keeps its earlier view, in which no file is accepted.
  ASSERT_TRUE(scan_publication::commit_scan(control, project, {}));
  // A file under the tombstone name is what marks the cleanup as unfinished; the project state
  // merely supplies its content.
  fs::copy_file(control / "project-state.json", control / scan_publication::kScanTombstoneName);
  EXPECT_TRUE((*services)->accepted_files().empty());

  // Listing must notice the leftover, finish the cleanup and reload the session, so the checks
  // below look at the answer, the disk and the session in turn.
  const auto listed = execute_command(**services, "files_list", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ((*listed)["kind"], "list");
  EXPECT_FALSE(listed->contains("warning"));
  EXPECT_EQ((*listed)["projection"]["rows"].size(), 1u);
  EXPECT_FALSE(fs::exists(control / scan_publication::kScanTombstoneName));
  EXPECT_EQ((*services)->accepted_files().size(), 1u);
  EXPECT_FALSE((*services)->session_refresh_required());
}

}  // namespace
}  // namespace corv::commands::files
