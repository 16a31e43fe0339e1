/*
 * Exercises the checks a Dataset update makes on included files, confirmed cleanups, baseline
 * evidence and repairs, using real files in a scratch folder but a project state built in memory.
 * GuardProject holds both sides: its helpers write a file, observe it and record that observation
 * as the reviewed evidence. A test then changes only the disk or only the state and expects a
 * particular error code. The order matters, because a file has to be in its final reviewed form
 * before it is observed, and later changes are what the checks should notice.
 */
#include "core/project_dataset/apply_guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "core/project_dataset/apply_build_report.h"
#include "core/project_dataset/observation.h"
#include "core/project_dataset/tests/scan_fixture.h"
#include "tests/support/test_support.h"

namespace corv::apply_guards {
namespace {

namespace fs = std::filesystem;
using project_dataset::ProjectSyncApplyProgress;
using project_state::AcceptedFileRecord;
using scan_cache::ProjectFileObservation;

// A project folder whose state is made in memory: accepted files, their observations as a scan would
// record them now, queued choices and the accepted evidence.
class GuardProject {
 public:
  fs::path root() const { return scratch_.path(); }
  fs::path write_log(const std::string& key, std::uint64_t index = 0) {
    return scratch_.write(key, scan_test::synth_log(index, 4, 50));
  }
  // Accepts `key` (`included`) and records the scan's observation of it when the file exists.
  void accept(const std::string& key, bool included = true, bool observe = true) {
    // Appends without looking for an existing entry, so accepting the same key twice leaves two
    // entries.
    state.accepted_files.push_back({key, included});
    // The flag decides, not the disk: a key with no file behind it is accepted with `observe`
    // false and so has no evidence.
    if (observe) state.scan_cache.edit().file_observations_by_path[key] = observation(key);
  }
  // A failed observation is a non-fatal test failure and yields an empty record. A file that can
  // be observed but not used is no failure here; its observation carries a `problem` instead.
  ProjectFileObservation observation(const std::string& key) const {
    auto observed = observe::observe_project_file(root(), key);
    EXPECT_TRUE(observed) << key;
    return observed.value_or(ProjectFileObservation{});
  }
  // Turns an accepted path without an observation from "not scanned yet" into "missing": with a
  // completed scan gone.csv is refused below, while without one unscanned.csv passes.
  void complete_scan() { state.scan_cache.edit().latest_completed_full_scan = {{"scan-1", "2026-01-01T00:00:00Z", "project_tree"}}; }
  // Moves the file's modification time by one second, content unchanged.
  void touch(const std::string& key) const {
    const fs::path path = root() / key;
    // Adding to the file's own time, rather than setting the current time, gives a different value
    // even if the file was written a moment ago.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  }

  // Tests edit this directly, and nothing keeps it in step with the folder; that gap is how stale
  // evidence is produced.
  project_state::ProjectControlState state;

 private:
  testing::ScratchDir scratch_;
};

// Folds success into the string "ok", so a table row can state either outcome in one field.
std::string code_of(const std::expected<void, JsonFileError>& result) {
  return result ? "ok" : std::string(result.error().code());
}

TEST(ApplyGuards, IncludedPathsMustBeInScopePresentAndWithoutProblem) {
  struct Case {
    std::string path;
    bool observe;
    bool complete_scan;
    std::string code;
    std::string message_part;
  };
  // The first two rows have neither an observation nor a completed scan, so the path alone gets
  // them refused. gone.csv and unscanned.csv both lack a file and an observation and differ only
  // in the completed scan. broken.csv exists and is refused for the problem its observation
  // records.
  const Case cases[] = {
      {"../outside.csv", false, false, "out_of_scope_included_file", "has a current out_of_scope problem"},
      {"notes.txt", false, false, "unsupported_included_file", "has a current unsupported_extension problem"},
      {"gone.csv", false, true, "included_file_scan_problem", "is missing; restore it and run Scan files"},
      {"broken.csv", true, true, "included_file_scan_problem", "has a current unsupported_format problem"},
      {"unscanned.csv", false, false, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GuardProject project;
    // Added by hand rather than through accept(), because the observation can be taken only after
    // the file is written below.
    project.state.accepted_files.push_back({c.path, true});
    if (c.observe) {
      const auto written = project.root() / c.path;
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // the observation reads it.
      std::ofstream(written) << "not a receiver log\n";
      project.state.scan_cache.edit().file_observations_by_path[c.path] = project.observation(c.path);
    }
    if (c.complete_scan) project.complete_scan();
    const auto result = check_included_paths(project.root(), project.state);
    EXPECT_EQ(code_of(result), c.code);
    if (!result) {
      EXPECT_NE(result.error().message().find(c.message_part), std::string::npos) << result.error().message();
      // Path comparison is lexical, so for the first row the error has to keep the `..` as
      // accepted, not a resolved path.
      EXPECT_EQ(result.error().path(), project.root() / c.path);
    }
  }
}

TEST(ApplyGuards, CleanupConfirmationMustNameExactlyTheReviewedPaths) {
  GuardProject project;
  project.complete_scan();
  project.state.accepted_files = {{"a.csv", false}, {"b.csv", false}};  // both missing and excluded
  using Paths = std::optional<std::set<std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> review_id;
    Paths paths;
    std::string code;
  };
  // Without a review id the check passes even though two paths are missing. With one, the
  // confirmed set has to equal {a.csv, b.csv}: a subset and a superset are both stale, and no set
  // at all gets its own code.
  const Case cases[] = {
      {"no review id", std::nullopt, std::nullopt, "ok"},
      {"unconfirmed", "id", std::nullopt, "missing_cleanup_confirmation_required"},
      {"one path short", "id", std::set<std::string>{"a.csv"}, "stale_cleanup_confirmation"},
      {"one path more", "id", std::set<std::string>{"a.csv", "b.csv", "c.csv"}, "stale_cleanup_confirmation"},
      {"exact", "id", std::set<std::string>{"a.csv", "b.csv"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(check_cleanup_confirmation(project.state, {c.paths, c.review_id, false})), c.code);
  }
  // a.csv is now included and observed, so no path is left to clean up and the unrelated
  // confirmation {"x"} does no harm.
  project.state.accepted_files = {{"a.csv", true}};
  project.state.scan_cache.edit().file_observations_by_path["a.csv"] = {};
  EXPECT_EQ(code_of(check_cleanup_confirmation(project.state, {std::set<std::string>{"x"}, "id", false})), "ok");
}

TEST(ApplyGuards, ACleanupPathMayStayAbsentOrReturnOnlyAsAScannedAlias) {
  GuardProject project;
  project.complete_scan();
  project.state.accepted_files = {{"Gone.csv", false}};
  EXPECT_EQ(code_of(check_missing_cleanup_paths(project.root(), project.state)), "ok");

  project.write_log("Gone.csv");  // the very file is back
  auto back = check_missing_cleanup_paths(project.root(), project.state);
  EXPECT_EQ(code_of(back), "stale_missing_cleanup");
  EXPECT_NE(back.error().message().find("reappeared after the last completed scan"), std::string::npos);

  // The name has to be free again, since creating a symlink fails on an existing one. The two
  // spellings also need a case-sensitive file system to be separate files.
  fs::remove(project.root() / "Gone.csv");
  project.write_log("gone.csv");
  fs::create_symlink("gone.csv", project.root() / "Gone.csv");  // another name of an existing file
  // The alias alone is not enough: its target gone.csv is neither accepted nor observed until the
  // next line does both.
  EXPECT_EQ(code_of(check_missing_cleanup_paths(project.root(), project.state)), "stale_missing_cleanup");
  project.accept("gone.csv");
  EXPECT_EQ(code_of(check_missing_cleanup_paths(project.root(), project.state)), "ok");
}

TEST(ApplyGuards, SourceFilesAreCheckedAgainstTheirReviewedEvidenceWithTwoMessagesEach) {
  GuardProject project;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "r" + std::to_string(i) + ".csv";
    project.write_log(key, static_cast<std::uint64_t>(i));
    project.accept(key);
  }
  const auto included = project_state::effective_included_path_set(project.state);
  std::vector<ProjectSyncApplyProgress> progress;
  const auto sink = [&](const ProjectSyncApplyProgress& p) { progress.push_back(p); };
  ASSERT_EQ(code_of(check_reviewed_source_files(project.root(), project.state, included, sink)), "ok");
  std::vector<std::uint32_t> processed;
  for (const auto& p : progress) processed.push_back(p.processed);
  // Each file is announced with the count before it and reported again with the count after it:
  // 0,1 then 1,2 then 2,3. The second message still names the finished file, so progress[1] has
  // processed 1 and path r0.csv.
  EXPECT_EQ(processed, (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(progress[1].current_path, "r0.csv");
  EXPECT_EQ(progress[1].message, "Checking reviewed source files");
  EXPECT_EQ(progress[1].active_files, 3u);

  // Content and size stay the same, so the modification time alone makes the evidence stale.
  project.touch("r1.csv");
  const auto touched = check_reviewed_source_files(project.root(), project.state, included, {});
  EXPECT_EQ(code_of(touched), "stale_file_observation");
  EXPECT_EQ(touched.error().message(),
            "included project file r1.csv changed after the reviewed scan evidence; scan files again before updating "
            "Dataset records");

  project.state.scan_cache.edit().file_observations_by_path.erase("r2.csv");
  // Excludes the touched r1.csv, whose stale evidence could otherwise be reported instead of the
  // missing observation of r2.csv. The included set is computed again below for the same reason.
  project.state.accepted_files[1].included = false;
  const auto unknown = check_reviewed_source_files(project.root(), project.state,
                                                   project_state::effective_included_path_set(project.state), {});
  // Stricter than check_included_paths, which lets a never scanned path through: here a file
  // without evidence to compare is an error of its own, and it carries no path.
  EXPECT_EQ(code_of(unknown), "included_file_scan_unknown");
  EXPECT_EQ(unknown.error().path(), std::nullopt);
}

TEST(ApplyGuards, BaselineCaptureReChecksFilesWhoseEvidenceBecomesTheBaseline) {
  GuardProject project;
  project.write_log("kept.csv");
  project.accept("kept.csv", false);  // excluded; its scan evidence differs from the (absent) accepted one
  std::vector<ProjectSyncApplyProgress> progress;
  const auto sink = [&](const ProjectSyncApplyProgress& p) { progress.push_back(p); };
  EXPECT_EQ(code_of(check_baseline_capture(project.root(), project.state, {}, sink)), "ok");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].message, "Checking reviewed files for baseline capture");
  EXPECT_EQ(progress[1].files_completed, 1u);

  EXPECT_EQ(code_of(check_baseline_capture(project.root(), project.state, {"kept.csv"}, {})), "ok");  // rebuilt
  project.touch("kept.csv");
  // The file is excluded and still refused, because its evidence would become part of the
  // baseline.
  EXPECT_EQ(code_of(check_baseline_capture(project.root(), project.state, {}, {})), "stale_file_observation");
  // With a repair reason set, the same touched file no longer blocks the capture.
  project.state.repair_reason = "receipt unusable";
  EXPECT_EQ(code_of(check_baseline_capture(project.root(), project.state, {}, {})), "ok");
}

TEST(ApplyGuards, CurrentEvidenceRefusesDirectoriesAliasesAndEscapes) {
  GuardProject project;
  project.write_log("a.csv");
  fs::create_directories(project.root() / "dir.csv");
  fs::create_symlink(project.root() / "a.csv", project.root() / "link.csv");
  const testing::ScratchDir elsewhere;
  elsewhere.write("out.csv", "x");
  fs::create_symlink(elsewhere.path() / "out.csv", project.root() / "escape.csv");

  const auto evidence = current_filesystem_evidence(project.root(), "a.csv");
  // Two layers: the outer result says whether the lookup worked, the inner one whether there is
  // evidence. The refused keys below give a successful lookup with an empty inner value, not an
  // error.
  ASSERT_TRUE(evidence && evidence->has_value());
  EXPECT_EQ((*evidence)->size_bytes, fs::file_size(project.root() / "a.csv"));
  for (const char* key : {"dir.csv", "link.csv", "escape.csv", "missing.csv"}) {
    SCOPED_TRACE(key);
    const auto none = current_filesystem_evidence(project.root(), key);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(ApplyGuards, AReviewedObservationWithoutFilesystemEvidenceIsComparedByContent) {
  GuardProject project;
  project.write_log("a.csv");
  auto reviewed = project.observation("a.csv");
  reviewed.filesystem_evidence.reset();
  // A fresh observation carries filesystem evidence, so it never equals an evidence-less one.
  EXPECT_EQ(matches_reviewed_observation(project.root(), "a.csv", reviewed), false);

  std::ofstream(project.root() / "bad.csv") << "not a log\n";
  auto problem = project.observation("bad.csv");
  // Without a recorded problem this case would only repeat the one above.
  ASSERT_TRUE(problem.problem);
  problem.filesystem_evidence.reset();
  EXPECT_EQ(matches_reviewed_observation(project.root(), "bad.csv", problem), true);  // same problem
}

TEST(ApplyGuards, RepairReinspectsEveryIncludedFileAndLetsMissingOnesThrough) {
  GuardProject project;
  project.write_log("a.csv");
  project.accept("a.csv");
  project.accept("gone.csv", true, false);
  // A marker value: if it is gone afterwards, the reinspection replaced the observation in the
  // state it was given.
  project.state.scan_cache.edit().file_observations_by_path["a.csv"].observed_at = "stale";
  const auto included = project_state::effective_included_path_set(project.state);
  std::vector<ProjectSyncApplyProgress> progress;
  ASSERT_TRUE(apply_publication::reinspect_for_repair(project.root(), project.state, included,
                                                      [&](const auto& p) { progress.push_back(p); }));
  EXPECT_NE(project.state.scan_cache.edit().file_observations_by_path["a.csv"].observed_at, "stale");
  EXPECT_EQ(project.state.scan_cache.edit().file_observations_by_path["gone.csv"].problem->code, "not_found");
  // Five messages for two files fit one opening message plus two per file; the second message for
  // the first file carries no text.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0].message, "Reading and inspecting files for Dataset repair");
  EXPECT_EQ(progress[1].message, "Reading and inspecting source file");
  EXPECT_EQ(progress[2].message, std::nullopt);
  // gone.csv now has a recorded not_found problem and still passes, unlike the path_escape problem
  // below.
  EXPECT_EQ(code_of(apply_publication::check_repair_paths(project.root(), project.state, included)), "ok");

  const testing::ScratchDir elsewhere;
  elsewhere.write("x.csv", "x");
  fs::create_symlink(elsewhere.path() / "x.csv", project.root() / "escape.csv");
  project.accept("escape.csv", true, false);
  const auto with_escape = project_state::effective_included_path_set(project.state);
  // Reinspecting succeeds even for a link that leads out of the project; the refusal comes from
  // check_repair_paths, so a repair needs both calls, in this order.
  ASSERT_TRUE(apply_publication::reinspect_for_repair(project.root(), project.state, with_escape, {}));
  const auto refused = apply_publication::check_repair_paths(project.root(), project.state, with_escape);
  EXPECT_EQ(code_of(refused), "included_file_scan_problem");
  EXPECT_NE(refused.error().message().find("current path_escape problem; exclude it or resolve the path before "
                                           "repairing records"),
            std::string::npos);
}

}  // namespace
}  // namespace corv::apply_guards
