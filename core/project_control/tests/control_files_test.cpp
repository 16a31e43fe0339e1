/*
 * Exercises the file-level building blocks around a project's control directory against a real
 * scratch folder: the writer lock, existence checks, removal, durable renames, records database
 * artifacts, root lookup and the pending-cleanup gate. Lock tests fork real processes, because
 * exclusion between processes and release on death cannot be shown from one process. The other
 * tests lay out files, call one function and compare the result, the error text and what remains
 * on disk, so a refusal that still altered something is caught.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/project_control/project_control.h"
#include "core/project_control/tests/store_test_support.h"

namespace corv::project_control {
namespace {

namespace fs = std::filesystem;
using store_testing::read_text;
using store_testing::snapshot;
using store_testing::write_text;

class ControlFilesTest : public store_testing::ScratchDir {
 protected:
  // Sits two levels below the scratch root, so a test that has not created it also covers the
  // missing parent folder.
  fs::path control() const { return root_ / "project" / "Corvantiline.project"; }
};

// Runs `body` in a forked child; true when it returned true.
template <class Body>
bool in_child(Body body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips destructors and exit handlers; it therefore cannot
  // tear down the fixture or report test results a second time. True becomes exit status 0.
  if (pid == 0) {
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is tested first and such a child
  // counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ControlFilesTest, WriterLockAdmitsOneHolderAtATime) {
  auto first = acquire_writer_lock(control());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(fs::is_directory(control()));  // created with its ancestors

  // The lock is not re-entrant: a second attempt in the process that already holds it is refused
  // just as one from outside is.
  auto again = acquire_writer_lock(control());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "writer_busy: another writer holds the project lock");
  EXPECT_EQ(again.error().path(), control() / ".lock");

  // The child is forked while first is still held, so it must see the lock as taken. It checks the
  // code only and passes its verdict back as an exit status.
  EXPECT_TRUE(in_child([&] {
    auto other = acquire_writer_lock(control());
    return !other && other.error().code() == "writer_busy";
  }));

  first->release();
  EXPECT_TRUE(acquire_writer_lock(control()).has_value());
  // The lock file outlives the release, so its presence says nothing about whether somebody holds
  // the lock.
  EXPECT_TRUE(fs::exists(control() / ".lock"));
}

TEST_F(ControlFilesTest, LockOfAHolderKilledMidProjectBlocksNobody) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  // The child reports whether it got the lock, then sleeps in pause() with the lock still in hand
  // until it is killed. No release code of its own runs.
  if (holder == 0) {
    auto lock = acquire_writer_lock(control());
    const char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // This read blocks until the child has reported, so the busy check below cannot run ahead of the
  // child's acquisition.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(acquire_writer_lock(control()).error().code(), "writer_busy");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The holder was reaped before this line, so the system has already closed everything it had
  // open. Without that wait, the attempt could race with the dying process.
  EXPECT_TRUE(acquire_writer_lock(control()).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(ControlFilesTest, LockFileThatCannotBeOpenedIsUnsupportedFilesystem) {
  fs::create_directories(control() / ".lock");  // a directory where the lock file belongs
  auto lock = acquire_writer_lock(control());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code(), "unsupported_filesystem");
  EXPECT_TRUE(lock.error().message().starts_with("cannot acquire project lock: ")) << lock.error().message();
}

// With a plain file where the parent folder belongs, the control directory cannot be created. That
// surfaces as the io form of the error, before any question of locking arises, and the file in the
// way keeps its text.
TEST_F(ControlFilesTest, LockThroughAFileInsteadOfAFolderIsAnIoFailure) {
  write_text(root_ / "project", "not a folder");
  auto lock = acquire_writer_lock(control());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().form(), project_json::JsonFileError::Form::io);
  EXPECT_EQ(read_text(root_ / "project"), "not a folder");
}

TEST_F(ControlFilesTest, PathExistsDoesNotFollowLinksAndReportsInspectionFailures) {
  fs::create_directories(control());
  fs::create_symlink(root_ / "nowhere", control() / "dangling");
  // The link counts as present although its target does not exist, because the link itself is
  // inspected. Comparing the expected with a bool also fails if the call returned an error.
  EXPECT_EQ(path_exists(control() / "dangling"), true);
  EXPECT_EQ(path_exists(control() / "missing"), false);

  write_text(root_ / "file", "x");
  // A path that runs through a regular file is an inspection failure, not a plain "false";
  // otherwise a caller would take an unreadable layout for an absent file.
  auto through_file = path_exists(root_ / "file" / "child");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().code(), "io_error");
  EXPECT_EQ(through_file.error().message(),
            "failed to inspect " + (root_ / "file" / "child").string() + ": Not a directory");
}

TEST_F(ControlFilesTest, RemoveIfPresentSucceedsOnAMissingFile) {
  EXPECT_TRUE(remove_file_if_exists(root_ / "missing").has_value());
  write_text(root_ / "present", "x");
  EXPECT_TRUE(remove_file_if_exists(root_ / "present").has_value());
  EXPECT_FALSE(fs::exists(root_ / "present"));
  // The directory is empty, so fs::remove would delete it. The call has to fail instead, which
  // keeps it to files.
  fs::create_directory(root_ / "dir");
  auto directory = remove_file_if_exists(root_ / "dir");
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().message().starts_with("failed to remove " + (root_ / "dir").string() + ": "));
}

// A refused rename must leave both files as they were, since source and destination may each still
// be needed. The test then clears the destination to show that the same call goes through, and
// repeats it once the source is gone.
TEST_F(ControlFilesTest, NoReplaceRenameNeverReplacesAMarker) {
  write_text(root_ / "marker", "new");
  write_text(root_ / "tombstone", "old");
  auto refused = rename_durable_no_replace(root_ / "marker", root_ / "tombstone");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "io_error: refusing to replace existing durable cleanup marker " + (root_ / "tombstone").string());
  EXPECT_EQ(read_text(root_ / "marker"), "new");
  EXPECT_EQ(read_text(root_ / "tombstone"), "old");

  fs::remove(root_ / "tombstone");
  ASSERT_TRUE(rename_durable_no_replace(root_ / "marker", root_ / "tombstone").has_value());
  EXPECT_EQ(read_text(root_ / "tombstone"), "new");

  // The previous rename moved marker away, so this covers a missing source. The error's path names
  // the source, while the message names both ends.
  auto missing = rename_durable_no_replace(root_ / "marker", root_ / "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to durably rename " + (root_ / "marker").string() + " to " +
                                           (root_ / "other").string() + ": No such file or directory");
  EXPECT_EQ(missing.error().path(), root_ / "marker");
}

TEST_F(ControlFilesTest, ReplaceFailureNamesBothFilesAndChangesNothing) {
  write_text(root_ / "source", "new");
  // A directory with something in it cannot be replaced by renaming a file onto it, which forces
  // the failure without touching permissions.
  fs::create_directories(root_ / "target" / "occupied");
  auto replaced = replace_file(root_ / "source", root_ / "target");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().message().starts_with("failed to replace " + (root_ / "target").string() + " with " +
                                                    (root_ / "source").string() + ": "));
  EXPECT_EQ(read_text(root_ / "source"), "new");
}

TEST_F(ControlFilesTest, RecordsDatabaseArtifacts) {
  const auto paths = records_db_artifact_paths(control() / "records.duckdb");
  EXPECT_EQ(paths[0], control() / "records.duckdb");
  EXPECT_EQ(paths[1], control() / "records.duckdb.wal");
  EXPECT_EQ(paths[2], control() / "records.duckdb.tmp");
  // A name without the extension gains it first, so "work" leads to "work.duckdb.wal"; one that
  // already ends in .duckdb does not get it twice.
  EXPECT_EQ(records_db_artifact_paths("work")[1], fs::path("work.duckdb.wal"));
  EXPECT_EQ(records_db_artifact_paths(".previous-records.duckdb")[2], fs::path(".previous-records.duckdb.tmp"));

  fs::create_directories(control());
  EXPECT_EQ(any_records_db_file_exists(control() / "records.duckdb"), false);
  // A write-ahead log without its database is enough for the answer to turn true.
  write_text(control() / "records.duckdb.wal", "wal");
  EXPECT_EQ(any_records_db_file_exists(control() / "records.duckdb"), true);

  // The spill area beside a database is a directory.
  write_text(control() / "records.duckdb", "db");
  // Putting a file inside the .tmp path makes it a non-empty directory, so the removal has to
  // delete its contents as well.
  write_text(control() / "records.duckdb.tmp" / "spill-0.block", "spill");
  ASSERT_TRUE(remove_records_db_files(control() / "records.duckdb").has_value());
  EXPECT_EQ(any_records_db_file_exists(control() / "records.duckdb"), false);
}

TEST_F(ControlFilesTest, StaleRecordsWorkEntriesGoAndEverythingElseStays) {
  EXPECT_TRUE(remove_stale_records_work_files(control()).has_value());  // missing control directory

  // Entries starting with ".tmp-records-" are to go, whether file or directory.
  // ".tmp-project-state.json" shares only the ".tmp-" part and has to survive, which guards
  // against matching too short a prefix.
  write_text(control() / ".tmp-records-input-1" / "a.csv", "input");
  write_text(control() / ".tmp-records-2.duckdb", "work db");
  write_text(control() / ".tmp-records-2.duckdb.tmp" / "spill", "spill");
  write_text(control() / ".tmp-project-state.json", "{");
  write_text(control() / "records.duckdb", "db");
  write_text(control() / "project-state.json", "{}");
  ASSERT_TRUE(remove_stale_records_work_files(control()).has_value());
  EXPECT_EQ(snapshot(control()), (std::map<std::string, std::string>{{".tmp-project-state.json", "{"},
                                                                      {"project-state.json", "{}"},
                                                                      {"records.duckdb", "db"}}));
}

TEST_F(ControlFilesTest, ProjectRootIsTheCanonicalFolderHoldingAControlDirectory) {
  fs::create_directories(control());
  fs::create_directories(root_ / "plain");
  write_text(root_ / "file", "x");
  fs::create_directory_symlink(root_ / "project", root_ / "alias");

  // The lookup returns the resolved folder, so an alias and a trailing "." both give the same
  // path. A folder without a control directory, a file and a missing path all give no root rather
  // than an error.
  EXPECT_EQ(find_project_root(root_ / "alias"), fs::canonical(root_ / "project"));
  EXPECT_EQ(find_project_root(root_ / "project" / "."), fs::canonical(root_ / "project"));
  EXPECT_EQ(find_project_root(root_ / "plain"), std::nullopt);
  EXPECT_EQ(find_project_root(root_ / "file"), std::nullopt);
  EXPECT_EQ(find_project_root(root_ / "missing"), std::nullopt);
}

TEST_F(ControlFilesTest, CleanupGateReportsTheFirstPendingPublication) {
  struct Case {
    std::vector<std::string> present;
    std::string code;
    std::string reported;
  };
  const std::string apply = "a prior Dataset publication still has recovery cleanup pending; release any file locks and retry";
  const std::string scan = "a committed Scan still has recovery cleanup pending; release any file locks and retry";
  // Rows with two files fix the order of the checks: apply-marker.json wins over
  // .apply-committed-cleanup.json, and that one wins over .scan-committed-cleanup.json even though
  // the scan file is listed first in its row. An empty code means the gate lets the caller
  // through.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"apply-marker.json"}, "apply_cleanup_pending", "apply-marker.json"},
      {{".apply-committed-cleanup.json"}, "apply_cleanup_pending", ".apply-committed-cleanup.json"},
      {{"apply-marker.json", ".apply-committed-cleanup.json"}, "apply_cleanup_pending", "apply-marker.json"},
      {{".scan-post-project-state.json"}, "scan_cleanup_pending", ".scan-post-project-state.json"},
      {{".scan-committed-cleanup.json", ".apply-committed-cleanup.json"}, "apply_cleanup_pending",
       ".apply-committed-cleanup.json"},
      {{".scan-pre-scan-cache.json"}, "", ""},  // a backup alone is the scan commit's own check
  };
  for (const auto& c : cases) {
    // Starting from an empty directory keeps a file from an earlier row from deciding this one.
    fs::remove_all(control());
    fs::create_directories(control());
    for (const auto& name : c.present) {
      write_text(control() / name, "{}");
    }
    auto gate = ensure_no_pending_cleanup(control());
    if (c.code.empty()) {
      EXPECT_TRUE(gate.has_value()) << gate.error().to_string();
      continue;
    }
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().code(), c.code);
    EXPECT_EQ(gate.error().message(), c.code == "apply_cleanup_pending" ? apply : scan);
    EXPECT_EQ(gate.error().path(), control() / c.reported);
  }
}

}  // namespace
}  // namespace corv::project_control
