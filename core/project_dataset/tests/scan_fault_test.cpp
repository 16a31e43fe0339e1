// A crash at every step of a scan publication, and at every step of the recovery that follows it,
// leaves "scan-cache.json" and "project-state.json" both as they were or both as the scan made them,
// once recovery has run, with no recovery file left behind.

#include <signal.h>

#include <gtest/gtest.h>

#include "core/project_control/atomic_write_testing.h"
#include "core/project_dataset/apply_artifacts_testing.h"
#include "core/project_dataset/scan_publication_testing.h"
#include "core/project_dataset/tests/scan_fixture.h"

namespace corv::scan_publication {
namespace {

namespace fs = std::filesystem;
using scan_test::ScanProject;

// ---- The child's crash points: every hook call counts as one step; the chosen one kills. ----

int steps_seen = 0;
int crash_at = 0;
fs::path witness_dir;

void step() {
  if (++steps_seen == crash_at) ::raise(SIGKILL);
}

// The new documents are copied aside as soon as they are complete, so that the parent knows the
// exact "new" bytes whatever step the child dies at.
void on_write(project_json::testing::WriteStep kind, const fs::path& temporary) {
  if (kind == project_json::testing::WriteStep::temporary_synced) {
    const std::string name = temporary.filename().string();
    if (name == ".tmp-scan-cache.json") fs::copy_file(temporary, witness_dir / "cache", fs::copy_options::overwrite_existing);
    if (name == ".tmp-.scan-post-project-state.json") {
      fs::copy_file(temporary, witness_dir / "state", fs::copy_options::overwrite_existing);
    }
  }
  step();
}
void on_copy(apply_marker::testing::CopyStep, const fs::path&) { step(); }
void on_step(testing::Step) { step(); }

void install_crash_points(int at) {
  steps_seen = 0;
  crash_at = at;
  project_json::testing::set_write_step_hook(on_write);
  apply_marker::testing::set_copy_step_hook(on_copy);
  testing::set_step_hook(on_step);
}

// Runs `work` in a child that dies at step `at`; true when it died there.
bool crashed_at(int at, const std::function<void()>& work) {
  const auto run = scan_test::run_in_child([&](int) {
    install_crash_points(at);
    work();
  });
  return run.status == -1;
}

std::string text_or_missing(const fs::path& path) {
  return fs::exists(path) ? corv::testing::read_file(path) : std::string("<missing>");
}

class ScanFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write("a.csv", scan_test::synth_log(0, 4, 100));
    project_.write("c.csv", "no receiver log\n");
    project_.scan_ok();
    project_.write("b.csv", scan_test::synth_log(1, 4, 100));  // what the interrupted scan adds
    fs::remove(project_.root() / "c.csv");                     // and removes
    template_ = project_.scratch() / "template";
    fs::copy(project_.root(), template_, fs::copy_options::recursive);
    old_state_ = project_.state_text();
    old_cache_ = project_.cache_text();
    witness_dir = project_.scratch() / "witness";
  }

  // A fresh copy of the project as it was before the scan.
  void reset_project() const {
    fs::remove_all(project_.root());
    fs::copy(template_, project_.root(), fs::copy_options::recursive);
    fs::remove_all(witness_dir);
    fs::create_directories(witness_dir);
  }

  void expect_old_or_new(const std::string& context) const {
    SCOPED_TRACE(context);
    const fs::path control = project_.control();
    const std::string state = text_or_missing(control / "project-state.json");
    const std::string cache = text_or_missing(control / "scan-cache.json");
    const bool old_pair = state == old_state_ && cache == old_cache_;
    const bool new_pair = state == text_or_missing(witness_dir / "state") && cache == text_or_missing(witness_dir / "cache");
    EXPECT_TRUE(old_pair || new_pair) << "a mixed pair of documents";
    for (const auto name : {kScanBackupName, kScanMarkerName, kScanTombstoneName}) {
      EXPECT_FALSE(fs::exists(control / name)) << name;
      EXPECT_FALSE(fs::exists(control / (".tmp-" + std::string(name)))) << name;
    }
    const auto loaded = project_state::load_control_state(control, false);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const std::string second = new_pair && !old_pair ? "b.csv" : "c.csv";
    EXPECT_EQ(loaded->accepted_files, (std::vector<project_state::AcceptedFileRecord>{{"a.csv", false}, {second, false}}));
    EXPECT_EQ(loaded->scan_cache->file_observations_by_path.contains("b.csv"), second == "b.csv");
    EXPECT_TRUE(project_control::ensure_no_pending_cleanup(control));
  }

  ScanProject project_;
  fs::path template_;
  std::string old_state_;
  std::string old_cache_;
};

TEST_F(ScanFaultTest, ACrashAtEveryPublicationStepIsResolvedByRecovery) {
  int crash_points = 0;
  for (int at = 1;; ++at) {
    reset_project();
    const bool crashed = crashed_at(at, [&] { (void)project_.scan(); });
    if (!crashed) break;  // the scan ran past its last step
    ++crash_points;
    ASSERT_TRUE(recover_before_load(project_.control())) << "crash at step " << at;
    expect_old_or_new("crash at step " + std::to_string(at));
  }
  // Stale files removed (1); backup, marker, cache and state each written (2) and done (1); retirement
  // and the two cleanup removals (3).
  EXPECT_GE(crash_points, 16);
  // The uninterrupted scan published the new pair.
  expect_old_or_new("no crash");
  EXPECT_EQ(project_.state_text(), corv::testing::read_file(witness_dir / "state"));
}

TEST_F(ScanFaultTest, ACrashDuringRecoveryIsResolvedByTheNextRecovery) {
  const fs::path crashed_copy = project_.scratch() / "crashed";
  int combinations = 0;
  for (int at = 1;; ++at) {
    reset_project();
    if (!crashed_at(at, [&] { (void)project_.scan(); })) break;
    fs::remove_all(crashed_copy);
    fs::copy(project_.root(), crashed_copy, fs::copy_options::recursive);
    for (int recovery_at = 1;; ++recovery_at) {
      fs::remove_all(project_.root());
      fs::copy(crashed_copy, project_.root(), fs::copy_options::recursive);
      const bool crashed = crashed_at(recovery_at, [&] { (void)recover_before_load(project_.control()); });
      ASSERT_TRUE(recover_before_load(project_.control()));
      expect_old_or_new("scan crash " + std::to_string(at) + ", recovery crash " + std::to_string(recovery_at));
      if (!crashed) break;
      ++combinations;
    }
  }
  EXPECT_GE(combinations, 40);
}

TEST_F(ScanFaultTest, AScanAfterRecoveryPublishesNormally) {
  reset_project();
  ASSERT_TRUE(crashed_at(8, [&] { (void)project_.scan(); }));
  const auto outcome = project_.scan();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto state = project_.load();
  EXPECT_EQ(state.accepted_files.size(), 2u);
  EXPECT_TRUE(state.scan_cache->file_observations_by_path.contains("b.csv"));
}

}  // namespace
}  // namespace corv::scan_publication
