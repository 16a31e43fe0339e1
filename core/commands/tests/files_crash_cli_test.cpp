// A driver killed (SIGKILL, as kill -9 does) at each step of a scan publication, or while reopening
// recovers one, leaves a project that the next `project_open` through the driver shows with its scan
// cache and project state both as they were or both as the scan made them, and with no recovery file.

#include "core/commands/tests/files_cli_fixture.h"

namespace corv::files_cli {
namespace {

enum class Side { old_documents, new_documents };

// A copy of `from` whose files keep their modification times, so that a scan of the copy observes
// exactly what a scan of the original would.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (entry.is_regular_file()) fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  }
}

struct Documents {
  std::string state;
  std::string cache;
};

class FilesCrashCliTest : public FilesCliTest {
 protected:
  void SetUp() override {
    FilesCliTest::SetUp();
    one_in_project(rescan_request());
    // What the interrupted scan finds: one log more, one export less.
    generate(5, project_ / "logs");
    fs::remove(project_ / "VR2AR-69_555438.csv");
    template_ = root_ / "template";
    copy_tree(project_, template_);
    old_ = {control_text("project-state.json"), control_text("scan-cache.json")};
    old_view_ = listed_view();

    reset_project();
    ASSERT_EQ(one_in_project(rescan_request()).ok()["kind"], "scanned");
    new_view_ = listed_view();
    new_registry_ = control_json("project-state.json")["registry"];
    new_observations_ = observations();
    ASSERT_NE(without_id(new_view_), without_id(old_view_));
  }

  void reset_project() const {
    fs::remove_all(project_);
    copy_tree(template_, project_);
  }

  // Runs the fault-injection driver, which kills itself at `step`; true when it died.
  bool killed_at(std::string_view step, const std::vector<std::string>& requests) const {
    const ScopedEnv fault("CORV_FAULT_SCAN_STEP", std::string(step));
    return session(requests, CORV_CORE_FAULTS_BINARY).exit_code == -1;
  }

  Value listed_view() const { return one_in_project(request("files_list")).ok()["projection"]; }

  // The scan cache's observations without the times at which they were made.
  Value observations() const {
    Value by_path = control_json("scan-cache.json")["file_observations_by_path"];
    for (auto& [path, observation] : by_path.items()) {
      observation.erase("observed_at");
      observation.erase("last_confirmed_at");
    }
    return by_path;
  }

  // Reopens through the driver and checks what the reopened project shows and holds.
  void expect_reopened_as(Side side) const {
    const auto replies = in_project({request("files_list")});
    const Value& listed = replies.at(0).ok();
    EXPECT_EQ(listed["kind"], "list");
    EXPECT_FALSE(listed.contains("warning"));
    const Documents now{control_text("project-state.json"), control_text("scan-cache.json")};
    if (side == Side::old_documents) {
      EXPECT_EQ(now.state, old_.state);
      EXPECT_EQ(now.cache, old_.cache);
      EXPECT_EQ(listed["projection"], old_view_);
    } else {
      EXPECT_NE(now.state, old_.state);
      EXPECT_NE(now.cache, old_.cache);
      EXPECT_EQ(control_json("project-state.json")["registry"], new_registry_);
      EXPECT_EQ(observations(), new_observations_);
      // A scan draws a new project revision, so only the review's id tells two scans apart.
      EXPECT_EQ(without_id(listed["projection"]), without_id(new_view_));
    }
    for (const auto& entry : fs::directory_iterator(control())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".scan-") || name.starts_with(".tmp-")) << name << " left behind";
    }
  }

  fs::path template_;
  Documents old_;
  Value old_view_;
  Value new_view_;
  Value new_registry_;
  Value new_observations_;
};

struct PublicationStep {
  std::string_view name;
  Side after_reopen;
};

// In publication order: until the new scan cache is in place the scan is rolled back, after that it
// is completed.
constexpr PublicationStep kPublicationSteps[] = {
    {"stale_files_removed", Side::old_documents},  {"backup_copied", Side::old_documents},
    {"marker_written", Side::old_documents},       {"scan_cache_replaced", Side::new_documents},
    {"project_state_replaced", Side::new_documents}, {"marker_retired", Side::new_documents},
    {"backup_removed", Side::new_documents},        {"tombstone_removed", Side::new_documents},
};

TEST_F(FilesCrashCliTest, AKillAtEveryPublicationStepReopensBothOldOrBothNew) {
  for (const auto& step : kPublicationSteps) {
    SCOPED_TRACE(step.name);
    reset_project();
    ASSERT_TRUE(killed_at(step.name, {open_request(), rescan_request()})) << "the scan never reached the step";
    expect_reopened_as(step.after_reopen);
  }
}

TEST_F(FilesCrashCliTest, AKillWhileReopeningRecoversAtTheNextOpen) {
  for (const auto& step : {kPublicationSteps[2], kPublicationSteps[3], kPublicationSteps[4]}) {
    SCOPED_TRACE(step.name);
    reset_project();
    ASSERT_TRUE(killed_at(step.name, {open_request(), rescan_request()}));
    ASSERT_TRUE(killed_at("recovery_decided", {open_request()})) << "the open found nothing to recover";
    expect_reopened_as(step.after_reopen);
  }
}

TEST_F(FilesCrashCliTest, AfterARecoveredKillTheNextScanPublishesNormally) {
  reset_project();
  ASSERT_TRUE(killed_at("marker_written", {open_request(), rescan_request()}));
  const Reply scanned = one_in_project(rescan_request());
  EXPECT_EQ(scanned.ok()["kind"], "scanned");
  EXPECT_EQ(without_id(scanned.ok()["projection"]), without_id(new_view_));
  expect_reopened_as(Side::new_documents);
}

}  // namespace
}  // namespace corv::files_cli
