/*
 * Drives the opening and creation of a control directory from start to finish, using real files
 * and a real records database. Creation takes an init lock beside the target, builds in an
 * ".initializing" directory and leaves the finished control directory in its place; an existing
 * directory goes through recovery hooks and then the load. The tests swap hooks in ControlServices
 * to inject failures or record calls. Several take a snapshot of the disk before a call and
 * compare it afterwards, so a refused open must also be free of side effects.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_control/tests/store_test_support.h"
#include "core/records_db/records_db.h"

namespace corv::project_control {
namespace {

namespace fs = std::filesystem;
using project_state::DatasetStatus;
using store_testing::read_text;
using store_testing::snapshot;
using store_testing::write_text;

class ControlOpenTest : public store_testing::ScratchDir {
 protected:
  fs::path folder() const { return root_ / "project"; }
  fs::path control() const { return folder() / "Corvantiline.project"; }

  // The records database's build row as "id|built_at|parser|engine".
  static std::string build_row(const fs::path& db_path) {
    // Opening read-only keeps the inspection from changing the database that the test is about to
    // compare or reopen.
    auto db = records_db::RecordsDb::open_read_only(db_path);
    EXPECT_TRUE(db.has_value());
    // The query runs on the connection owned by this guard. Being declared after db and before
    // row, it is destroyed between them, so the result goes first and the database last.
    auto guard = db->lock_connection("test").value();
    auto row = guard.connection()
                   .query("SELECT records_build_id || '|' || built_at || '|' || parser_identity || '|' || "
                          "ingestion_engine_identity FROM _records_build")
                   .value();
    return std::string(row.next_chunk()->column(0).text(0));
  }

  // Each test gets a fresh set, so hooks replaced in one do not carry over into another.
  ControlServices services;
};

TEST_F(ControlOpenTest, NewFolderGetsACompleteControlDirectory) {
  auto opened = open_or_init_data_dir(control(), false, services);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->repair_reason, std::nullopt);

  const std::string state = read_text(control() / "project-state.json");
  const auto applied = state.find("\"applied_at\": \"");
  ASSERT_NE(applied, std::string::npos);
  // The searched text, `"applied_at": "`, is 15 characters long, so the value begins 15 past the
  // match. A UTC time such as 2026-01-01T00:00:00Z takes 20. The extracted time is then expected
  // in the state's built_at, in the database row and in the returned status, which shows that
  // creation uses one timestamp throughout.
  const std::string created_at = state.substr(applied + 15, 20);
  EXPECT_NE(state.find("\"built_at\": \"" + created_at + "\""), std::string::npos);
  EXPECT_TRUE(state.ends_with("}\n  }\n}")) << "no final line feed";
  EXPECT_EQ(read_text(control() / "scan-cache.json"),
            "{\n  \"schema_version\": 1,\n  \"file_observations_by_path\": {}\n}");
  EXPECT_EQ(build_row(control() / "records.duckdb"),
            "records-build-initial|" + created_at +
                R"(|{"type":"corvantiline-fcsv","version":"0.8.7"}|{"type":"corvantiline-duckdb-ingester","version":"0.8.7"})");

  // Files written under a temporary name must have been renamed or removed by the time creation
  // returns.
  for (const auto& entry : fs::directory_iterator(control())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
  // The init lock file stays behind beside the control directory, while the staging directory must
  // be gone once creation succeeds.
  EXPECT_TRUE(fs::exists(folder() / "Corvantiline.project.init.lock"));
  EXPECT_FALSE(fs::exists(folder() / "Corvantiline.project.initializing"));
  EXPECT_EQ(opened->status, (DatasetStatus{"dataset_default", "project-rev-initial", "records-build-initial",
                                           std::nullopt, created_at, {}}));

  // Opening it again reads the same project without writing anything.
  const auto before = snapshot(control());
  // The snapshot taken just before covers file contents too, so even rewriting a file with
  // different text would be noticed.
  auto reopened = open_or_init_data_dir(control(), false, services);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->status, opened->status);
  EXPECT_EQ(snapshot(control()), before);
}

TEST_F(ControlOpenTest, LeftoverStagingDirectoryIsRebuilt) {
  // Imitates a creation that stopped halfway, with a stray file and a broken state file. Staging
  // has to be cleared, not continued, or the junk would end up in the finished control directory.
  write_text(folder() / "Corvantiline.project.initializing" / "junk" / "file", "junk");
  write_text(folder() / "Corvantiline.project.initializing" / "project-state.json", "{");
  ASSERT_TRUE(init_data_dir(control(), services).has_value());
  EXPECT_FALSE(fs::exists(control() / "junk"));
  EXPECT_FALSE(fs::exists(folder() / "Corvantiline.project.initializing"));
}

TEST_F(ControlOpenTest, CreationIsRefusedWhileAnotherProcessInitialises) {
  fs::create_directories(folder());
  int ready[2];
  // One pipe tells the parent that the child has tried for the lock, the other tells the child to
  // leave. The child inherits both ends of done, so it is a written byte, not a close in the
  // parent, that wakes it.
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Takes the init lock directly, without creating anything else, so the parent meets a creation
    // that is under way but has produced no control directory yet.
    auto lock = open_lock_file(init_lock_path(control()));
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Runs while the child is still blocked on its read, and therefore still has the lock file open.
  auto busy = open_or_init_data_dir(control(), false, services);
  (void)::write(done[1], &byte, 1);
  ::waitpid(holder, nullptr, 0);
  // The result is checked only after the child has been released and reaped, so a failed assertion
  // here cannot leave it waiting.
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().to_string(), "writer_busy: another writer holds the project lock");
  EXPECT_FALSE(fs::exists(control()));
  // The lock file left over from the child does not prevent creation once its holder has exited.
  EXPECT_TRUE(open_or_init_data_dir(control(), false, services).has_value());
}

TEST_F(ControlOpenTest, FailedDatabaseCreationLeavesNoControlDirectory) {
  // Replaces database creation with a failure. The hook's plain string comes back under the code
  // records_build_failed, with no path attached.
  services.create_records_db = [](const fs::path&, const InitialRecordsBuild&) -> std::expected<void, std::string> {
    return std::unexpected("duckdb open: disk full");
  };
  auto created = open_or_init_data_dir(control(), false, services);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "records_build_failed: duckdb open: disk full");
  EXPECT_EQ(created.error().path(), std::nullopt);
  // Because the work happens in staging, a failure leaves no half-built control directory that a
  // later open could take for a project.
  EXPECT_FALSE(fs::exists(control()));
  EXPECT_TRUE(fs::exists(folder() / "Corvantiline.project.initializing"));  // removed by the next creation

  // Putting the real function back shows that the abandoned staging directory does not block a
  // second try.
  services.create_records_db = create_records_database;
  EXPECT_TRUE(open_or_init_data_dir(control(), false, services).has_value());
}

TEST_F(ControlOpenTest, LegacySplitLayoutIsRefusedOnlyWithoutAProjectState) {
  // A split-layout file with no project-state.json beside it must be refused, neither converted
  // nor treated as a new folder.
  write_text(control() / "dataset-state.json", "{}");
  const auto before = snapshot(folder());
  auto refused = open_or_init_data_dir(control(), false, services);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "incompatible_pre_merge_layout: Corvantiline.project contains transient pre-v1 split project files and "
            "no valid target project-state.json");
  EXPECT_EQ(refused.error().path(), control());
  EXPECT_EQ(snapshot(folder()), before);

  fs::remove_all(control());
  ASSERT_TRUE(init_data_dir(control(), services).has_value());
  // Here a valid project state exists, so the extra file is tolerated and the open goes ahead.
  write_text(control() / "project-file-registry.json", "{}");
  EXPECT_TRUE(open_or_init_data_dir(control(), false, services).has_value());
}

TEST_F(ControlOpenTest, RepairFlagNeverReachesCreation) {
  // There is no control directory yet, so the repair flag has nothing to act on: the folder is
  // created as usual and no repair reason is reported.
  auto opened = open_or_init_data_dir(control(), true, services);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->repair_reason, std::nullopt);
}

TEST_F(ControlOpenTest, RepairOpensAProjectWhoseReceiptIsUnusable) {
  ASSERT_TRUE(init_data_dir(control(), services).has_value());
  auto value = project_json::read_project_state_value(control() / "project-state.json").value();
  // Removing the dataset section leaves a file that still parses but has no receipt. A normal open
  // refuses it; with the repair flag the same problem is returned as repair_reason, in the form
  // "code: message", and the status has no last sync time.
  value.erase("dataset");
  ASSERT_TRUE(project_json::write_value_atomic(control() / "project-state.json", value).has_value());
  EXPECT_EQ(open_or_init_data_dir(control(), false, services).error().code(), "missing_dataset_receipt");
  auto repaired = open_or_init_data_dir(control(), true, services);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->repair_reason, "missing_dataset_receipt: project-state dataset section is missing");
  EXPECT_EQ(repaired->status.last_sync_time, std::nullopt);
}

TEST_F(ControlOpenTest, RecoveriesRunInOrderBeforeTheLoadAndStopIt) {
  ASSERT_TRUE(init_data_dir(control(), services).has_value());
  std::vector<std::string> calls;
  // The hooks append to calls by reference, which records both their order and the directory
  // passed in. The scan hook succeeds, so control moves on to the apply hook.
  services.dataset.recover_interrupted_scan = [&](const fs::path& dir) -> std::expected<void, project_json::JsonFileError> {
    calls.push_back("scan " + dir.filename().string());
    return {};
  };
  services.dataset.recover_interrupted_apply = [&](const fs::path&) -> std::expected<void, project_json::JsonFileError> {
    calls.push_back("apply");
    return std::unexpected(project_json::JsonFileError::coded("apply_marker_invalid", "apply marker is malformed: x"));
  };
  auto opened = open_or_init_data_dir(control(), false, services);
  ASSERT_FALSE(opened.has_value());
  // The apply hook's error comes back with its own code, so the open stopped there although the
  // project itself is intact.
  EXPECT_EQ(opened.error().code(), "apply_marker_invalid");
  EXPECT_EQ(calls, (std::vector<std::string>{"scan Corvantiline.project", "apply"}));

  // An unset hook is skipped, so the open now gets as far as the load. The flags returned by
  // pending_sync_flags then appear in status.pending.
  services.dataset.recover_interrupted_apply = nullptr;
  services.dataset.pending_sync_flags = [](const project_state::ProjectControlState&) {
    return project_state::PendingSyncFlags{true, false, true};
  };
  EXPECT_TRUE(open_or_init_data_dir(control(), false, services)->status.pending.registry_sync_needed);
}

// Bad input: each gives one clear failure, and nothing on disk changes.
TEST_F(ControlOpenTest, BadFoldersAndControlDirectoriesFailWithoutChangingAnything) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& control)> prepare;
    std::string code;
    std::string message;  // prefix
  };
  // The preparing functions that need a valid project build one with this set of hooks and then
  // spoil a single thing, so the expected error can come only from that change.
  ControlServices services;
  const std::vector<Case> cases = {
      {"folder is a file", [](const fs::path& folder, const fs::path&) { write_text(folder, "a file"); },
       "io_error", ""},
      {"control directory is a file",
       [](const fs::path&, const fs::path& control) { write_text(control, "garbage"); }, "io_error", ""},
      {"control directory of garbage",
       [](const fs::path&, const fs::path& control) {
         // The directory exists and is not empty but holds no state file. It must count as
         // damaged, not as a place to create a new project.
         write_text(control / "notes.txt", "x");
         write_text(control / "scan-cache.json", "\x01\x02");
       },
       "missing_required_file", "missing_required_file: missing "},
      {"symlinked state file",
       [&](const fs::path& folder, const fs::path& control) {
         ASSERT_TRUE(init_data_dir(control, services).has_value());
         // The state stays valid and reachable through the link; the open must refuse it for being
         // a symlink.
         fs::rename(control / "project-state.json", folder / "elsewhere.json");
         fs::create_symlink(folder / "elsewhere.json", control / "project-state.json");
       },
       "io_error", "I/O error: "},
      {"state file truncated mid-write",
       [&](const fs::path&, const fs::path& control) {
         ASSERT_TRUE(init_data_dir(control, services).has_value());
         const std::string whole = read_text(control / "project-state.json");
         write_text(control / "project-state.json", whole.substr(0, whole.size() / 2));
       },
       "malformed_json", "malformed_json: EOF while parsing"},
      {"unknown top-level field",
       [&](const fs::path&, const fs::path& control) {
         ASSERT_TRUE(init_data_dir(control, services).has_value());
         auto value = project_json::read_project_state_value(control / "project-state.json").value();
         value["legacy_registry"] = json::Value::object();
         ASSERT_TRUE(project_json::write_value_atomic(control / "project-state.json", value).has_value());
       },
       "invalid_json_shape", "invalid_json_shape: project-state contains unknown top-level field \"legacy_registry\""},
      {"unsupported schema version",
       [&](const fs::path&, const fs::path& control) {
         ASSERT_TRUE(init_data_dir(control, services).has_value());
         auto value = project_json::read_project_state_value(control / "project-state.json").value();
         value["schema_version"] = 2;
         ASSERT_TRUE(project_json::write_value_atomic(control / "project-state.json", value).has_value());
       },
       "unsupported_project_schema", "unsupported_project_schema: unsupported project-state schema version 2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    c.prepare(folder(), control());
    // Taken after the preparation and over the whole scratch root, so it also covers files next to
    // the project folder and the init lock that building a valid project leaves behind.
    const auto before = snapshot(root_);
    // The repair flag must not soften any of these failures: both passes expect the same code and
    // the same message prefix.
    for (bool repair : {false, true}) {
      auto opened = open_or_init_data_dir(control(), repair, services);
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error().code(), c.code) << c.name << ": " << opened.error().to_string();
      // An empty prefix matches any text, so the rows without a message fix only the code.
      EXPECT_TRUE(opened.error().to_string().starts_with(c.message)) << c.name << ": " << opened.error().to_string();
    }
    EXPECT_EQ(snapshot(root_), before) << c.name;
  }
}

TEST_F(ControlOpenTest, FolderThatCannotBeWrittenIsRefusedCleanly) {
  // The superuser can write to the folder whatever its mode, so the refusal could not be provoked.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the superuser";
  }
  fs::create_directories(folder());
  write_text(folder() / "log.csv", "data");
  // Without write permission the init lock file cannot be created beside the control directory.
  // Read and execute stay, because the snapshots still have to list the folder and read log.csv.
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto before = snapshot(root_);
  auto opened = open_or_init_data_dir(control(), false, services);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), "unsupported_filesystem: cannot acquire project lock: Permission denied");
  EXPECT_EQ(snapshot(root_), before);
}

}  // namespace
}  // namespace corv::project_control
