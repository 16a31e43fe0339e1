// The Files side of the session: the error mappings, the adapters' refusals without a project, and
// the Files view and project refresh of an open project.

#include <gtest/gtest.h>

#include "core/backend_session/files_session.h"
#include "tests/support/test_support.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using commands::CommandError;
using project_json::JsonFileError;

// Covers how a project file error turns into a command error: the code leads the message, a path,
// if there is one, follows after "at", and the code decides between blocked and internal.
TEST(FilesSessionErrors, ProjectFileErrorsBecomeCommandErrors) {
  struct Case {
    JsonFileError error;
    CommandError expected;
  };
  // Plain I/O and JSON errors get the codes io_error and malformed_json. A coded error is blocked
  // only if its code is one of a fixed set, compared by exact letters: writer_busy is blocked,
  // Writer_Busy is internal.
  const std::vector<Case> cases = {
      {JsonFileError::io("disk on fire"), CommandError::internal("io_error: disk on fire")},
      {JsonFileError::json("bad number"), CommandError::internal("malformed_json: bad number")},
      {JsonFileError::coded("writer_busy", "held elsewhere"), CommandError::blocked("writer_busy: held elsewhere")},
      {JsonFileError::coded("unknown_accepted_file", "unknown accepted file path a.csv"),
       CommandError::blocked("unknown_accepted_file: unknown accepted file path a.csv")},
      {JsonFileError::coded("missing_records_db", "gone", fs::path("/p/records.duckdb")),
       CommandError::blocked("missing_records_db: gone at /p/records.duckdb")},
      {JsonFileError::coded("invalid_project_relative_path", "files_set_included: x"),
       CommandError::blocked("invalid_project_relative_path: files_set_included: x")},
      // Gates of the scan itself are not among the blocked codes: the route classifies them.
      {JsonFileError::coded("scan_cleanup_pending", "pending", fs::path("/p/c/.scan-post-project-state.json")),
       CommandError::internal("scan_cleanup_pending: pending at /p/c/.scan-post-project-state.json")},
      {JsonFileError::coded("io_error", "coded I/O"), CommandError::internal("io_error: coded I/O")},
      {JsonFileError::coded("Writer_Busy", "letter case counts"), CommandError::internal("Writer_Busy: letter case counts")},
  };
  for (const auto& c : cases) EXPECT_EQ(project_dataset_error_to_command_error(c.error), c.expected) << c.error.to_string();
}

TEST(FilesSessionErrors, CommandErrorsBecomeWorkflowErrorsOfTheSameKind) {
  EXPECT_EQ(workflow_error_from_command_error(CommandError::invalid_args("m")), WorkflowError::invalid_args("m"));
  EXPECT_EQ(workflow_error_from_command_error(CommandError::blocked("m")), WorkflowError::blocked("m"));
  EXPECT_EQ(workflow_error_from_command_error(CommandError::internal("m")), WorkflowError::internal("m"));
  // An unknown command has no matching workflow kind here: it becomes internal, with its text kept
  // behind a prefix.
  EXPECT_EQ(workflow_error_from_command_error(CommandError::unknown_command("files_frob")),
            WorkflowError::internal("unexpected command error in workflow adapter: unknown command: files_frob"));
  EXPECT_EQ(workflow_error_from_file_error(JsonFileError::coded("apply_cleanup_pending", "retry")),
            WorkflowError::blocked("apply_cleanup_pending: retry"));
}

// Services whose application directory and project folder are siblings in one scratch directory,
// so a scan of the project does not meet the application's own files. SetUp opens nothing; tests
// that need a project call open().
class FilesSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_backend_services(scratch_.path() / "app", "test");
    ASSERT_TRUE(built);
    services_ = *built;
    project_ = fs::canonical(scratch_.path()) / "project";
    fs::create_directories(project_);
  }
  // An ASSERT here returns from this helper only, so a failed open is recorded but the calling
  // test runs on.
  void open() {
    auto opened = services_->project_open({project_, std::nullopt});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<Opened>(*opened));
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<BackendServices> services_;
  fs::path project_;
};

// Each refusal starts with the command it belongs to: two adapters take the name as an argument,
// while files_projection and refresh_project_session bring their own.
TEST_F(FilesSessionTest, WithoutAProjectEveryAdapterNamesItsCommand) {
  EXPECT_EQ(files_projection(*services_, true).error(),
            CommandError::blocked("files_list requires an open project folder."));
  EXPECT_EQ(workflow_project_path(*services_, "files_set_included").error(),
            WorkflowError::blocked("files_set_included requires an open project folder."));
  EXPECT_EQ(workflow_data_dir(*services_, "files_set_included").error(),
            WorkflowError::blocked("files_set_included requires an open project folder."));
  EXPECT_EQ(refresh_project_session(*services_).error(),
            WorkflowError::blocked("project_refresh requires an open project folder."));
  // With no cleanup pending the retry succeeds, even for a folder that does not exist.
  EXPECT_TRUE(retry_pending_apply_cleanup(*services_, scratch_.path() / "nowhere"));
}

// Follows one file from scan to queued inclusion. The scan refreshes the session through its
// adapter; the membership change writes only to the data directory, so the session needs an
// explicit refresh before its status shows it.
TEST_F(FilesSessionTest, TheRefreshInstallsWhatTheWorkflowsWroteAndQueuedChoicesNeedASync) {
  fs::copy_file(testing::real_fixtures_dir() / "VR2AR-69_555438.csv", project_ / "a.csv");
  open();
  EXPECT_TRUE(services_->accepted_files().empty());
  // Copied before the scan, which replaces the session's dataset status with one of a new
  // revision.
  const auto revision = services_->dataset_status()->accepted_project_revision;

  RescanSessionAdapter adapter(*services_);
  auto scanned = workflows::rescan_project(adapter, {});
  ASSERT_TRUE(scanned) << scanned.error().text();
  // The adapter refreshed the session as part of the scan, so no refresh is left owing.
  EXPECT_TRUE(scanned->session_refreshed);
  EXPECT_FALSE(services_->session_refresh_required());
  EXPECT_NE(services_->dataset_status()->accepted_project_revision, revision);
  ASSERT_EQ(services_->accepted_files().size(), 1u);
  EXPECT_EQ(services_->accepted_files()[0].path, "a.csv");
  // Accepted as excluded: nothing to sync yet.
  EXPECT_FALSE(services_->project_status().sync.sync_needed);

  auto staged = set_membership(*services_, services_->data_dir(), {"a.csv"}, true, false);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_FALSE(services_->project_status().sync.sync_needed);  // the session still holds the old status
  // Set by hand, as set_membership left the session alone; the refresh has to clear it.
  services_->set_session_refresh_required(true);
  ASSERT_TRUE(refresh_project_session(*services_));
  EXPECT_FALSE(services_->session_refresh_required());
  const auto sync = services_->project_status().sync;
  EXPECT_TRUE(sync.registry_sync_needed);  // a queued choice changes the registry
  EXPECT_TRUE(sync.dataset_sync_needed);   // and adds the file
  EXPECT_TRUE(sync.sync_needed);
  EXPECT_EQ(sync.sync_status, SyncStatus::sync_needed);

  const auto review = files_projection(*services_, false);
  ASSERT_TRUE(review);
  ASSERT_EQ((*review)->rows.size(), 1u);
  // The choice stays queued: the refresh shows it but does not apply it.
  EXPECT_EQ((*review)->rows[0].queued_inclusion, project_dataset::QueuedInclusion::included);
}

// The session's accepted files are those of the state its last refresh loaded, however late they are
// first read, and the load status counts exactly them.
TEST_F(FilesSessionTest, TheAcceptedFilesAreThoseOfTheLastRefresh) {
  fs::copy_file(testing::real_fixtures_dir() / "VR2AR-69_555438.csv", project_ / "a.csv");
  fs::copy_file(testing::real_fixtures_dir() / "VR2AR-69_555438.csv", project_ / "b.csv");
  open();
  RescanSessionAdapter adapter(*services_);
  ASSERT_TRUE(workflows::rescan_project(adapter, {}));
  EXPECT_EQ(services_->build_load_status().file_count, 2u);

  // A scan the session does not see: b.csv, accepted as excluded, is gone and leaves the registry.
  fs::remove(project_ / "b.csv");
  // Commits straight to the data directory without the session adapter, so the state on disk moves
  // on to one file while the session stays at its last refresh.
  ASSERT_TRUE(scan_publication::commit_scan(services_->data_dir(), project_, {}));
  const auto paths = [this] {
    std::vector<std::string> paths;
    for (const auto& file : services_->accepted_files()) paths.push_back(file.path);
    return paths;
  };
  // The paths are read here for the first time, after the disk has changed, and must still be the
  // two from the refresh.
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.csv", "b.csv"}));
  // The inspection of b.csv is still there too, though the file and its registry entry are gone.
  ASSERT_TRUE(services_->accepted_files()[1].inspection);
  EXPECT_EQ(services_->build_load_status().file_count, 2u);

  // Only now does the session take over the new state, and list and count drop to one together.
  ASSERT_TRUE(refresh_project_session(*services_));
  EXPECT_EQ(paths(), std::vector<std::string>{"a.csv"});
  EXPECT_EQ(services_->build_load_status().file_count, 1u);
}

}  // namespace
}  // namespace corv::backend_session
