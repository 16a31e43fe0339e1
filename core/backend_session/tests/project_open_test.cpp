/*
 * Tests opening and closing a project on real folders, with its lock, the saved project history
 * and the recovery of the records database. A second services object over the same application
 * directory plays another holder of the lock, or prepares folders that already have a control
 * directory. Refusal tests compare the state before and after, such as which project is open,
 * which folder is locked and how far the state generation has moved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/backend_session/backend_services.h"
#include "core/json/write.h"
#include "core/platform/fs.h"
#include "core/project_control/project_control.h"
#include "core/project_history/project_history.h"
#include "tests/support/test_support.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using Code = ProjectControlFailureCode;

// Every path is built under one scratch root, the application directory included, so the history
// and locks of a test are its own.
class ProjectOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, because project_open reports folders with links resolved and the tests
    // compare paths exactly.
    root_ = fs::canonical(scratch_.path());
    services_ = make_services();
  }
  // Each call gives an independent session with its own lock, but over the same application
  // directory and thus the same history file.
  std::shared_ptr<BackendServices> make_services() const { return *build_backend_services(app_dir(), "test"); }
  fs::path app_dir() const { return root_ / "app"; }
  fs::path folder(const std::string& name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  static fs::path control(const fs::path& folder) { return folder / "Corvantiline.project"; }

  // Runs on services_ unless another object is passed. A command error is recorded as a test
  // failure and answered with a default outcome, so tests that expect such an error call
  // project_open themselves.
  ProjectOpenOutcome open(const fs::path& path, ProjectOpenMode mode = ProjectOpenMode::normal,
                          BackendServices* services = nullptr) {
    auto outcome = (services ? *services : *services_).project_open({path, mode});
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    return outcome ? *outcome : ProjectOpenOutcome{};
  }
  // Opens and closes once with a second services object, so the folder has a control directory.
  fs::path existing_project(const std::string& name) {
    const fs::path path = folder(name);
    // A separate object keeps the state generation and the open project of services_ untouched.
    auto other = make_services();
    EXPECT_TRUE(std::holds_alternative<Opened>(open(path, ProjectOpenMode::normal, other.get())));
    EXPECT_TRUE(other->project_close());
    return path;
  }
  bool lock_is_free(const fs::path& folder) const {
    // Tries to take the lock; if that works, the temporary result lets it go again at once, so the
    // check does not block a later open.
    return project_control::open_lock_file(control(folder) / ".lock").has_value();
  }

  corv::testing::ScratchDir scratch_;
  fs::path root_;
  std::shared_ptr<BackendServices> services_;
};

TEST_F(ProjectOpen, NewFolderIsCreatedOpenedAndLocked) {
  const fs::path project = folder("p");
  const auto outcome = open(project);
  ASSERT_TRUE(std::holds_alternative<Opened>(outcome));
  const ProjectStatus& status = std::get<Opened>(outcome).status;
  EXPECT_EQ(status.project_path, project);
  EXPECT_EQ(status.data_dir, control(project));
  EXPECT_EQ(status.records_db_path, control(project) / "records.duckdb");
  EXPECT_EQ(status.records_build_id, "records-build-initial");
  EXPECT_EQ(status.accepted_project_revision, "project-rev-initial");
  EXPECT_EQ(status.records_db_state, RecordsDbState::ready);
  EXPECT_TRUE(status.dataset_queries_enabled);
  EXPECT_FALSE(status.repair_mode);
  EXPECT_EQ(services_->state_generation(), 1u);
  EXPECT_FALSE(lock_is_free(project));
  EXPECT_FALSE(services_->apply_cleanup_pending());
  const auto history = project_history::load(app_dir());
  EXPECT_EQ(history->current_project, project);
  EXPECT_EQ(services_->build_load_status().file_count, 0u);
}

// Different spellings of one folder are resolved before the comparison, so each form reports the
// same path and nothing is reopened: the generation stays at 1.
TEST_F(ProjectOpen, TheOpenFolderInAnyFormIsAlreadyOpen) {
  const fs::path project = folder("p");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(project)));
  fs::create_directory_symlink(project, root_ / "link");
  // Holds the inode of the history file, which a save that puts a new file in place would change.
  struct stat before {};
  ::stat((app_dir() / "project-history.json").c_str(), &before);
  for (const fs::path& form : {project, root_ / "link", project / ".", root_ / "x" / ".." / "p"}) {
    // The last form passes through x, which must exist for the system to resolve the ".." after
    // it.
    fs::create_directories(root_ / "x");
    EXPECT_EQ(open(form), ProjectOpenOutcome{ProjectAlreadyOpen{project}}) << form;
  }
  struct stat after {};
  ::stat((app_dir() / "project-history.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the history was not rewritten
  EXPECT_EQ(services_->state_generation(), 1u);
}

// The lock belongs to a services object rather than to the process: a second object here is
// refused until the first one closes.
TEST_F(ProjectOpen, AnotherHolderOfTheLockMeansAlreadyOpen) {
  const fs::path project = folder("p");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(project)));
  auto other = make_services();
  EXPECT_EQ(open(project, ProjectOpenMode::normal, other.get()), ProjectOpenOutcome{ProjectAlreadyOpen{project}});
  EXPECT_FALSE(other->has_open_project());
  ASSERT_TRUE(services_->project_close());
  EXPECT_TRUE(std::holds_alternative<Opened>(open(project, ProjectOpenMode::normal, other.get())));
}

TEST_F(ProjectOpen, OpeningAnotherProjectReleasesThePreviousOne) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(a)));
  ASSERT_TRUE(std::holds_alternative<Opened>(open(b)));
  EXPECT_TRUE(lock_is_free(a));
  EXPECT_FALSE(lock_is_free(b));
  EXPECT_EQ(services_->project_path(), b);
  // One step for each open; releasing the previous project adds none of its own.
  EXPECT_EQ(services_->state_generation(), 2u);
  EXPECT_EQ(project_history::load(app_dir())->recent_projects, (std::vector<fs::path>{b, a}));
}

TEST_F(ProjectOpen, UnusableFoldersAreInvalidArguments) {
  auto missing = services_->project_open({root_ / "missing", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), commands::CommandError::invalid_args(
                                 "project_open: " + (root_ / "missing").string() +
                                 " is not an accessible folder: No such file or directory"));
  std::ofstream(root_ / "file") << "x";
  fs::create_symlink(root_ / "file", root_ / "link-to-file");
  auto file = services_->project_open({root_ / "link-to-file", std::nullopt});
  ASSERT_FALSE(file);
  // The message names the target of the link, since the path is resolved before it is tested.
  EXPECT_EQ(file.error(), commands::CommandError::invalid_args("project_open: " + (root_ / "file").string() +
                                                               " is not a folder"));
  EXPECT_FALSE(fs::exists(app_dir() / "project-history.json"));
}

// A control directory that cannot be used: the outcome, its code and message, and nothing changed.
struct Refusal {
  const char* name;
  // Runs on a control directory that was valid until then, so the damage is the only cause of the
  // refusal. A plain function pointer suffices, as the lambdas capture nothing.
  void (*damage)(const fs::path& control);
  Code code;
  std::string (*message)(const fs::path& control);
};

// Replaces the whole content. The stream is a temporary, so the file is flushed and closed when
// the statement ends, before the next open reads it.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string state_text(const fs::path& control) { return corv::testing::read_file(control / "project-state.json"); }

// Each entry must yield its own code. Two of them remove the state file: alone that is a missing
// state, but beside a dataset-state.json it is the incompatible layout.
const Refusal kRefusals[] = {
    {"legacy split layout",
     [](const fs::path& c) {
       fs::remove(c / "project-state.json");
       write(c / "dataset-state.json", "{}");
     },
     Code::incompatible_pre_merge_layout,
     [](const fs::path& c) {
       return "incompatible_pre_merge_layout: Corvantiline.project contains transient pre-v1 split project files and "
              "no valid target project-state.json at " + c.string();
     }},
    {"malformed state",
     [](const fs::path& c) { write(c / "project-state.json", "{\"schema_version\": 1,"); },
     Code::project_state_malformed_json,
     [](const fs::path& c) {
       // The cut text has 21 characters and ends with the comma, so the error is at column 21, its
       // last character.
       return "malformed_json: EOF while parsing a value at line 1 column 21 at " +
              (c / "project-state.json").string();
     }},
    {"unknown top-level field",
     [](const fs::path& c) {
       auto text = state_text(c);
       // substr(1) drops the original opening brace, so the two new fields join the existing
       // object. The report names extra although zeta stands first in the text.
       write(c / "project-state.json", "{\"zeta\": 1, \"extra\": true," + text.substr(1));
     },
     Code::project_state_registry_invalid,
     [](const fs::path& c) {
       return "invalid_json_shape: project-state contains unknown top-level field \"extra\" at " +
              (c / "project-state.json").string();
     }},
    {"unsupported schema version",
     [](const fs::path& c) {
       auto text = state_text(c);
       // The text searched for is 19 characters long and must occur exactly as written: if find
       // fails, replace throws out_of_range.
       write(c / "project-state.json", text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 2"));
     },
     Code::project_state_unsupported_schema,
     [](const fs::path& c) {
       return "unsupported_project_schema: unsupported project-state schema version 2 at " +
              (c / "project-state.json").string();
     }},
    {"missing state", [](const fs::path& c) { fs::remove(c / "project-state.json"); }, Code::project_state_missing,
     [](const fs::path& c) {
       return "missing_required_file: missing " + (c / "project-state.json").string() + " at " +
              (c / "project-state.json").string();
     }},
    {"state file is a link",
     [](const fs::path& c) {
       fs::rename(c / "project-state.json", c / "real-state.json");
       fs::create_symlink(c / "real-state.json", c / "project-state.json");
     },
     Code::project_state_unreadable,
     [](const fs::path& c) {
       return "io_error: " + (c / "project-state.json").string() +
              " is not a regular file (symbolic links are not followed)";
     }},
    {"staging refers to an unknown file",
     [](const fs::path& c) {
       auto text = state_text(c);
       // Matches how an empty choice map is written to the file. The new entry names a.csv, which
       // the registry of this empty project does not hold.
       const std::string empty = "\"queued_inclusion_choices_by_path\": {}";
       write(c / "project-state.json", text.replace(text.find(empty), empty.size(),
                                                    "\"queued_inclusion_choices_by_path\": {\"a.csv\": true}"));
     },
     Code::project_state_staging_invalid,
     [](const fs::path& c) {
       return "dangling_reference: staged inclusion references unknown project file path a.csv at " +
              (c / "project-state.json").string();
     }},
};

TEST_F(ProjectOpen, UnusableControlDirectoriesAreRefusedWithoutChanges) {
  const fs::path open_one = folder("open-one");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(open_one)));
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    const fs::path project = existing_project(std::string("r-") + refusal.name);
    refusal.damage(control(project));
    // Taken after the damage, so the comparison below shows only what the refused open did.
    const auto before = corv::testing::snapshot(project);
    const auto outcome = open(project);
    ASSERT_TRUE(std::holds_alternative<ProjectControlFailure>(outcome));
    const auto& failure = std::get<ProjectControlFailure>(outcome);
    EXPECT_EQ(failure.project_path, project);
    EXPECT_EQ(failure.data_dir, control(project));
    EXPECT_EQ(failure.reason.code, refusal.code);
    EXPECT_EQ(failure.reason.message, refusal.message(control(project)));
    EXPECT_EQ(corv::testing::snapshot(project), before);
    EXPECT_TRUE(lock_is_free(project));
    EXPECT_EQ(services_->project_path(), open_one);  // the open project stays
    // Still 1 from opening open-one: the other folders were prepared through separate services and
    // the refusals add nothing.
    EXPECT_EQ(services_->state_generation(), 1u);
  }
}

TEST_F(ProjectOpen, ControlDirectoryThatIsAFile) {
  const fs::path project = folder("p");
  write(control(project), "garbage");
  const auto outcome = open(project);
  ASSERT_TRUE(std::holds_alternative<ProjectControlFailure>(outcome));
  EXPECT_EQ(std::get<ProjectControlFailure>(outcome).reason.code, Code::project_state_unreadable);
  EXPECT_EQ(corv::testing::read_file(control(project)), "garbage");
}

// The same folder is opened twice: in normal mode the missing database is only reported and
// open-one stays open, in repair mode the project opens without a database.
TEST_F(ProjectOpen, MissingRecordsDatabase) {
  const fs::path open_one = folder("open-one");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(open_one)));
  const fs::path project = existing_project("p");
  const fs::path db = control(project) / "records.duckdb";
  fs::remove(db);
  const auto expected_message =
      "missing_records_db: records database " + db.string() +
      " is missing, corrupt, or cannot be queried: records database missing: " + db.string();

  const ProjectOpenOutcome expected =
      RecordsRecoveryRequired{project, control(project), db, {"missing_records_db", expected_message}};
  EXPECT_EQ(open(project), expected);
  EXPECT_TRUE(lock_is_free(project));
  EXPECT_EQ(services_->project_path(), open_one);
  EXPECT_EQ(services_->records_db_state(), RecordsDbState::ready);

  const auto repaired = open(project, ProjectOpenMode::repair);
  ASSERT_TRUE(std::holds_alternative<Opened>(repaired));
  const ProjectStatus& status = std::get<Opened>(repaired).status;
  EXPECT_EQ(status.records_db_state, RecordsDbState::recovery_required);
  EXPECT_FALSE(status.dataset_queries_enabled);
  EXPECT_TRUE(status.repair_mode);
  // project_status leaves the build id out in recovery, while the project revision still comes
  // from the readable state file.
  EXPECT_EQ(status.records_build_id, std::nullopt);
  EXPECT_EQ(status.accepted_project_revision, "project-rev-initial");
  EXPECT_EQ(status.records_db_recovery_reason, (RecoveryReason{"missing_records_db", expected_message}));
  EXPECT_FALSE(services_->current_records_db());
  EXPECT_EQ(services_->build_load_status().record_count, std::nullopt);
  EXPECT_FALSE(lock_is_free(project));
  EXPECT_TRUE(lock_is_free(open_one));
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(ProjectOpen, DamagedRecordsDatabaseNeedsRecovery) {
  const fs::path project = existing_project("p");
  // Here the file exists but is no database, so the code is records_db_open_failed rather than
  // missing_records_db.
  write(control(project) / "records.duckdb", "not a database");
  const auto outcome = open(project);
  ASSERT_TRUE(std::holds_alternative<RecordsRecoveryRequired>(outcome));
  const auto& reason = std::get<RecordsRecoveryRequired>(outcome).reason;
  EXPECT_EQ(reason.code, "records_db_open_failed");
  EXPECT_TRUE(reason.message.starts_with("records_db_open_failed: records database ")) << reason.message;
  EXPECT_EQ(corv::testing::read_file(control(project) / "records.duckdb"), "not a database");
}

TEST_F(ProjectOpen, RunningQueriesThatDoNotStopBlockTheOpen) {
  const fs::path a = folder("a");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(a)));
  // Both the open and the close wait this long for the snapshot; the message still speaks of 30
  // seconds.
  services_->set_replacement_timeout_for_testing(std::chrono::milliseconds(20));
  auto snapshot = services_->query_runtime().begin_query_snapshot();
  ASSERT_TRUE(snapshot);
  const fs::path b = folder("b");
  const ProjectOpenOutcome expected = ProjectControlFailure{
      b, control(b),
      {Code::blocked, "records_queries_busy: Dataset database replacement was blocked because 1 "
                      "in-flight records query snapshot(s) did not stop within 30 seconds"}};
  EXPECT_EQ(open(b), expected);
  EXPECT_EQ(services_->project_path(), a);
  // The lock of b has been given back, and the replacement mark is cleared, so queries on a can go
  // on.
  EXPECT_TRUE(lock_is_free(b));
  EXPECT_FALSE(services_->query_runtime().replacing());

  // Closing replaces the database too, so the same live snapshot blocks it.
  auto close = services_->project_close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().kind, commands::CommandError::Kind::blocked);
  EXPECT_TRUE(close.error().message.starts_with("records_queries_busy: "));
  EXPECT_EQ(services_->project_path(), a);
  EXPECT_FALSE(lock_is_free(a));
}

TEST_F(ProjectOpen, HistoryThatCannotBeSavedFailsTheOpenAndTheClose) {
  const fs::path a = folder("a");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(a)));
  fs::remove(app_dir() / "project-history.json");
  // A directory in place of the history file makes the save fail as not a regular file.
  fs::create_directories(app_dir() / "project-history.json" / "blocked");
  const fs::path b = folder("b");
  const auto outcome = open(b);
  ASSERT_TRUE(std::holds_alternative<ProjectControlFailure>(outcome));
  const auto& reason = std::get<ProjectControlFailure>(outcome).reason;
  EXPECT_EQ(reason.code, Code::internal);
  EXPECT_EQ(reason.message, "internal error: project_open: history save: I/O error: not a regular file");
  // The failed save undoes the open as a whole: a stays open, b is unlocked and queries are
  // admitted again.
  EXPECT_EQ(services_->project_path(), a);
  EXPECT_TRUE(lock_is_free(b));
  EXPECT_FALSE(services_->query_runtime().replacing());

  // Closing saves the history as well, so it fails likewise and keeps the project open.
  auto close = services_->project_close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error(), commands::CommandError::internal("project_close: history save: I/O error: not a regular file"));
  EXPECT_EQ(services_->project_path(), a);
}

TEST_F(ProjectOpen, CloseReturnsToTheEmptyShape) {
  // Closing with nothing open still succeeds and moves the generation to 1, but writes no history.
  auto closed_empty = services_->project_close();
  ASSERT_TRUE(closed_empty);
  EXPECT_EQ(closed_empty->records_db_state, RecordsDbState::closed);
  EXPECT_FALSE(fs::exists(app_dir() / "project-history.json"));  // nothing changed: nothing written
  EXPECT_EQ(services_->state_generation(), 1u);

  const fs::path project = folder("p");
  ASSERT_TRUE(std::holds_alternative<Opened>(open(project)));
  const auto before_db = services_->current_records_db()->instance_number();
  auto closed = services_->project_close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, services_->project_status());
  EXPECT_EQ(closed->project_path, std::nullopt);
  EXPECT_EQ(closed->records_db_state, RecordsDbState::closed);
  // With no project the paths return to the application directory, though project_status does not
  // report them.
  EXPECT_EQ(services_->data_dir(), app_dir());
  EXPECT_EQ(services_->records_db_path(), app_dir() / "records.duckdb");
  EXPECT_NE(services_->current_records_db()->instance_number(), before_db);
  // 1 from the empty close, 2 from the open, 3 from the second close.
  EXPECT_EQ(services_->state_generation(), 3u);
  EXPECT_TRUE(lock_is_free(project));
  const auto history = project_history::load(app_dir());
  EXPECT_EQ(history->current_project, std::nullopt);
  EXPECT_EQ(history->recent_projects, std::vector<fs::path>{project});
}

// A new folder has no database to repair, so repair mode gives the same ready state as a normal
// open.
TEST_F(ProjectOpen, RepairFlagOnANewFolderHasNoEffect) {
  const fs::path project = folder("p");
  const auto outcome = open(project, ProjectOpenMode::repair);
  ASSERT_TRUE(std::holds_alternative<Opened>(outcome));
  EXPECT_EQ(std::get<Opened>(outcome).status.records_db_state, RecordsDbState::ready);
}

}  // namespace
}  // namespace corv::backend_session
