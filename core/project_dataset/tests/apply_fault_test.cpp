// A process killed (SIGKILL) at every step of a Dataset update — each progress message of the
// records build, each step of the installation and each marker phase, each file move and document
// write, each step of the committed cleanup — and the project then opened again: the opened project
// holds exactly the old or exactly the new Dataset (project state and records database, verified
// against the receipt) and, once the cleanup completed, no publication file is left.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "core/project_control/atomic_write_testing.h"
#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_artifacts_testing.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/apply_steps_testing.h"
#include "core/project_dataset/tests/apply_fixture.h"

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;
using apply_test::ApplyProject;
using apply_test::expected_counts;
using apply_test::publication_leftovers;
using apply_test::TableCounts;

// ---- The child's crash points: every hook call and every progress message counts as one step. ----

int steps_seen = 0;
int crash_at = 0;
fs::path witness_dir;

void step() {
  if (++steps_seen == crash_at) ::raise(SIGKILL);
}

// The new project state is copied aside as soon as it is complete, so that the parent knows the
// exact new bytes whatever step the child dies at.
void on_write(project_json::testing::WriteStep kind, const fs::path& temporary) {
  if (kind == project_json::testing::WriteStep::temporary_synced &&
      temporary.filename() == ".tmp-.apply-post-project-state.json") {
    fs::copy_file(temporary, witness_dir / "state", fs::copy_options::overwrite_existing);
  }
  step();
}
void on_copy(testing::CopyStep, const fs::path&) { step(); }
void on_apply_step(testing::ApplyStep) { step(); }

void install_crash_points(int at) {
  steps_seen = 0;
  crash_at = at;
  project_json::testing::set_write_step_hook(on_write);
  testing::set_copy_step_hook(on_copy);
  testing::set_apply_step_hook(on_apply_step);
}

// Runs `work` in a child that dies at step `at`; true when it died there.
bool crashed_at(int at, const std::function<void()>& work) {
  const auto run = scan_test::run_in_child([&](int) {
    install_crash_points(at);
    work();
  });
  return run.status == -1;
}

// A copy of the folder `from` at `to` whose files keep their modification times, so that the copied
// project's scan evidence still matches its logs.
void copy_project(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  }
}

std::string text_or_missing(const fs::path& path) {
  return fs::exists(path) ? corv::testing::read_file(path) : std::string("<missing>");
}

class ApplyFaultTest : public ::testing::Test {
 protected:
  // The old Dataset holds a.csv and b.csv; the interrupted update excludes b.csv and includes c.csv.
  void SetUp() override {
    const auto a = project_.add_log("a.csv", 0, 3, 40);
    const auto b = project_.add_log("b.csv", 1, 3, 40);
    const auto c = project_.add_log("c.csv", 2, 3, 40);
    project_.scan_ok();
    project_.stage({"a.csv", "b.csv"}, true);
    project_.apply_ok();
    project_.stage({"b.csv"}, false);
    project_.stage({"c.csv"}, true);
    old_counts_ = expected_counts({a, b});
    new_counts_ = expected_counts({a, c});
    old_state_ = project_.state_text();
    template_ = project_.scratch() / "template";
    copy_project(project_.root(), template_);
    witness_dir = project_.scratch() / "witness";
  }

  // A fresh copy of the project as it was before the update.
  void reset_project() const {
    copy_project(template_, project_.root());
    fs::remove_all(witness_dir);
    fs::create_directories(witness_dir);
  }

  // The update as the sync-apply workflow runs it: the publication, then the committed cleanup.
  void update() const {
    (void)project_.publish();
    (void)retry_committed_cleanup(project_.control());
  }

  // What opening the project does: recover interrupted publications and load the state, verify the
  // records database against the receipt, retry a committed cleanup.
  static std::expected<void, std::string> reopen(const fs::path& control) {
    project_control::ControlServices services;
    services.dataset = standard_recovery_hooks();
    auto opened = project_control::open_data_dir(control, services);
    if (!opened) return std::unexpected(opened.error().to_string());
    auto receipt = project_state::load_records_receipt(control);
    if (!receipt) return std::unexpected(receipt.error().to_string());
    auto db = records_db::open_verified_for_receipt(control / "records.duckdb", *receipt);
    if (!db) return std::unexpected(db.error().code + ": " + db.error().message);
    if (auto pending = retry_committed_cleanup(control)) return std::unexpected(*pending);
    return {};
  }

  // After a reopen: exactly the old or exactly the new Dataset, and no publication file.
  void expect_old_or_new(const std::string& context) const {
    SCOPED_TRACE(context);
    const std::string state = project_.state_text();
    const bool old_side = state == old_state_;
    const bool new_side = state == text_or_missing(witness_dir / "state");
    ASSERT_TRUE(old_side || new_side) << "the project state is neither the old nor the new one";
    EXPECT_EQ(project_.verified_table_counts(), old_side ? old_counts_ : new_counts_);
    EXPECT_EQ(publication_leftovers(project_.control_entries()), std::vector<std::string>{});
    EXPECT_FALSE(cleanup_files_present(project_.control()));
  }

  ApplyProject project_;
  TableCounts old_counts_, new_counts_;
  std::string old_state_;
  fs::path template_;
};

TEST_F(ApplyFaultTest, AKillAtEveryStepOfAnUpdateReopensToTheOldOrTheNewDataset) {
  int crash_points = 0;
  int new_sides = 0;
  for (int at = 1;; ++at) {
    reset_project();
    if (!crashed_at(at, [&] { update(); })) break;  // the update ran past its last step
    ++crash_points;
    const auto reopened = reopen(project_.control());
    ASSERT_TRUE(reopened) << "kill at step " << at << ": " << reopened.error();
    expect_old_or_new("kill at step " + std::to_string(at));
    if (project_.state_text() != old_state_) ++new_sides;
  }
  // Build messages and steps, helper and marker writes, the backup, the moves, the commit and every
  // cleanup step: both outcomes occur.
  EXPECT_GE(crash_points, 40);
  EXPECT_GT(new_sides, 0);
  EXPECT_GT(crash_points - new_sides, 0);
  // The update that was not interrupted published the new Dataset.
  expect_old_or_new("no kill");
  EXPECT_TRUE(project_.state_text() != old_state_);
}

TEST_F(ApplyFaultTest, AKillDuringRecoveryIsResolvedByTheNextOpen) {
  // One interrupted update per kind of recovery work: a marker retired with the pre side in place, the
  // pre side restored over a half-installed post side, an installed post side committed, a complete
  // marker retired, an unfinished cleanup finished.
  const std::vector<std::pair<testing::ApplyStep, int>> interruptions{
      {testing::ApplyStep::marker_written, 2},  {testing::ApplyStep::records_file_placed, 1},
      {testing::ApplyStep::state_installed, 1}, {testing::ApplyStep::marker_written, 4},
      {testing::ApplyStep::helper_retired, 1},
  };
  const fs::path crashed_copy = project_.scratch() / "crashed";
  int combinations = 0;
  for (const auto& [interrupt_step, occurrence] : interruptions) {
    reset_project();
    ASSERT_TRUE(apply_test::killed_at_step(interrupt_step, occurrence, [&] {
      project_json::testing::set_write_step_hook(on_write);
      update();
    }));
    copy_project(project_.root(), crashed_copy);
    for (int at = 1;; ++at) {
      copy_project(crashed_copy, project_.root());
      const bool crashed = crashed_at(at, [&] { (void)reopen(project_.control()); });
      const auto reopened = reopen(project_.control());
      const std::string context = "interrupted update, recovery killed at step " + std::to_string(at);
      ASSERT_TRUE(reopened) << context << ": " << reopened.error();
      expect_old_or_new(context);
      if (!crashed) break;
      ++combinations;
    }
  }
  EXPECT_GE(combinations, 15);
}

}  // namespace
}  // namespace corv::apply_marker
