/*
 * Runs membership changes, the queued choices to include or exclude accepted files, against a real
 * control directory on disk. A request passes through path normalisation, checks against the
 * registry and scan evidence, and a write of the project state, and the tests read the result back
 * from disk instead of relying on the returned value. File steps and recoveries can be replaced,
 * which is how writes are counted and failures staged. Recoveries have to run before the change,
 * and a failed write is judged by what the disk then holds. The last tests cover the resolving of
 * user paths and the extraction of error codes from messages.
 */
#include "core/project_dataset/membership.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json/parse.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/tests/review_fixtures.h"
#include "tests/support/test_support.h"

namespace corv::membership {
namespace {

namespace fs = std::filesystem;
using namespace review_testing;
using Choices = std::map<std::string, bool>;

// "ok", "warning: TEXT" or the failure's text.
std::string outcome_text(const MembershipResult& result) {
  // There are two layers to unpack: the expected that holds a failure or a success, and inside a
  // success the optional warning. An empty optional is a plain success.
  if (!result) return result.error().to_string();
  return *result ? "warning: " + **result : "ok";
}

// A control directory on disk whose registry holds one file of every kind a request may name.
class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override { write_state(project().build()); }

  // logs/in.csv is the one included and loaded file; the rest are excluded. logs/out.csv can be
  // included, and the others each fail for a different reason: not seen by the scan, unreadable,
  // out of scope, or an unsupported extension. It is static and returns the builder, so a test can
  // alter the project before writing it.
  static StateBuilder project() {
    return StateBuilder()
        .current("logs/in.csv")
        .accept("logs/out.csv", false)
        .scanned("logs/out.csv", good('o'))
        .accept("logs/missing.csv", false)
        .accept("logs/denied.csv", false)
        .scanned("logs/denied.csv", problem(DiagnosticStage::read, "permission_denied"))
        .accept(".hidden/h.csv", false)
        .accept("notes/readme.txt", false);
  }

  fs::path control() const { return dir_.path() / "Corvantiline.project"; }
  fs::path state_file() const { return control() / "project-state.json"; }

  void write_state(const ProjectControlState& state) const {
    // State and scan cache are stored separately, and both are needed: the refusals depend on scan
    // evidence as well as on the registry. An ASSERT failure here leaves just this helper, not the
    // test that called it.
    ASSERT_TRUE(project_state::write(control(), state).has_value());
    ASSERT_TRUE(scan_cache::write(control(), *state.scan_cache).has_value());
  }

  Choices persisted_choices() const {
    // Loads with repair allowed, so a damaged dataset section does not prevent the choices from
    // being read. If loading fails the test is marked failed and an empty map is returned, which
    // keeps the caller from using a result that is not there.
    auto state = project_state::load(control(), true);
    EXPECT_TRUE(state.has_value()) << state.error().to_string();
    return state ? state->queued_inclusion_choices_by_path : Choices{};
  }

  // Standard file steps that count the document writes.
  StagingFileSteps counting_steps() {
    auto steps = StagingFileSteps::standard();
    // The original step is copied into the lambda before the member is replaced. Calling
    // steps.write_state from inside would reach the wrapper again and never end. The lambda also
    // holds this, so the steps must not outlive the fixture.
    steps.write_state = [this, real = steps.write_state](const fs::path& target, const auto& document) {
      ++writes_;
      return real(target, document);
    };
    return steps;
  }

  MembershipResult stage(std::vector<std::string> paths, bool included, const MembershipServices& services) {
    return stage_inclusion_changes(control(), paths, included, false, services);
  }
  // Uses no recoveries and fresh counting steps. The counter lives in the fixture, so writes add
  // up across calls within one test.
  MembershipResult stage(std::vector<std::string> paths, bool included) {
    return stage(std::move(paths), included, {{}, counting_steps()});
  }

  testing::ScratchDir dir_;
  int writes_ = 0;
};

TEST_F(MembershipTest, ExcludeThenIncludeAgainLeavesNoQueuedChoice) {
  auto steps = counting_steps();
  MembershipServices services{{}, steps};
  // The write counter tells the story of the three requests: the first exclusion writes, repeating
  // it does not, and including the file again writes once more, so the count goes 1, 1, 2.
  EXPECT_EQ(outcome_text(stage({"logs/in.csv"}, false, services)), "ok");
  EXPECT_EQ(persisted_choices(), (Choices{{"logs/in.csv", false}}));
  EXPECT_EQ(writes_, 1);

  const auto before = testing::snapshot(control());
  EXPECT_EQ(outcome_text(stage({"logs/in.csv"}, false, services)), "ok");  // repeated exclusion
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(testing::snapshot(control()), before);

  EXPECT_EQ(outcome_text(stage({"logs\\in.csv"}, true, services)), "ok");  // separators normalised
  // Going back to the accepted inclusion removes the entry instead of storing true. A queued
  // choice thus exists only while it differs from the registry.
  EXPECT_EQ(persisted_choices(), Choices{});
  EXPECT_EQ(writes_, 2);
}

TEST_F(MembershipTest, StagedChoiceShowsInTheReviewAndItsId) {
  // Loads from disk on each call, so the reviews reflect what was really written and not some
  // state kept in memory.
  const auto review = [&] { return project_dataset::FilesReview::build(*project_state::load_control_state(control(), false)); };
  const auto before = review();
  EXPECT_EQ(before.pending_summary.records_effect, project_dataset::RecordsEffect::none);

  ASSERT_EQ(outcome_text(stage({"logs/in.csv"}, false)), "ok");
  const auto staged = review();
  EXPECT_NE(staged.files_review_id, before.files_review_id);
  EXPECT_EQ(staged.pending_summary.dataset_actions.at("pending_remove"), 1u);
  EXPECT_EQ(staged.pending_summary.records_effect, project_dataset::RecordsEffect::rebuild);
  EXPECT_EQ(staged.rows[0].queued_inclusion, project_dataset::QueuedInclusion::excluded);
  EXPECT_EQ(staged.apply_affordance.primary_action, project_dataset::PrimaryAction::apply_changes);

  ASSERT_EQ(outcome_text(stage({"logs/in.csv"}, true)), "ok");
  // The id returns to its first value although the file was written twice. It depends on the
  // state's content, so undoing a choice also makes the earlier review current again.
  EXPECT_EQ(review().files_review_id, before.files_review_id);
}

TEST_F(MembershipTest, RequestsThatChangeNothingWriteNothing) {
  const auto before = testing::snapshot(control());
  // The file is already included, so the repeated path is accepted and both copies come to no
  // change at all.
  EXPECT_EQ(outcome_text(stage({"logs/in.csv", "logs/in.csv"}, true)), "ok");
  EXPECT_EQ(outcome_text(stage({}, true)), "ok");
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(testing::snapshot(control()), before);
  // An empty request reads nothing: it succeeds even without a control directory.
  EXPECT_EQ(outcome_text(stage_inclusion_changes(dir_.path() / "nowhere", {}, true, false)), "ok");
}

TEST_F(MembershipTest, IncludingAFileThatIsNotTogglableIsRefused) {
  struct Case {
    std::vector<std::string> paths;
    std::string failure;
  };
  // A request succeeds or fails as a whole. logs/out.csv could be included alone, but next to an
  // unknown path it is not queued either. "./" segments are tolerated, while ".." is refused even
  // in logs/../in.csv, which would still lie inside the project.
  const std::vector<Case> cases = {
      {{"logs/missing.csv"},
       "non_toggleable_accepted_file: accepted file logs/missing.csv is missing and cannot be included until Scan files "
       "sees it again"},
      {{"logs/denied.csv"},
       "non_toggleable_accepted_file: accepted file logs/denied.csv has a current permission_denied problem and cannot "
       "be included"},
      {{".hidden/h.csv"},
       "non_toggleable_accepted_file: accepted file .hidden/h.csv has a current out_of_scope problem and cannot be "
       "included"},
      {{"notes/readme.txt"},
       "non_toggleable_accepted_file: accepted file notes/readme.txt has a current unsupported_extension problem and "
       "cannot be included"},
      {{"logs/out.csv", "logs/zzz.csv"}, "unknown_accepted_file: unknown accepted file path logs/zzz.csv"},
      {{"logs/./out.csv", "logs/../in.csv"},
       R"(invalid_project_relative_path: invalid_path: invalid project file path "logs/../in.csv")"},
      {{"/abs/in.csv"}, R"(invalid_project_relative_path: invalid_path: invalid project file path "/abs/in.csv")"},
  };
  const auto before = testing::snapshot(control());
  for (const auto& c : cases) {
    const auto outcome = stage(c.paths, true);
    // Stops the test if the request was accepted, since reading error() from a successful result
    // would be undefined behaviour.
    ASSERT_FALSE(outcome.has_value()) << c.failure;
    EXPECT_EQ(outcome.error().to_string(), c.failure);
    EXPECT_EQ(outcome.error().path(), std::nullopt);
  }
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(testing::snapshot(control()), before);

  // Before any completed full scan the missing file has no scan evidence instead.
  write_state(project().without_completed_scan().build());
  EXPECT_EQ(stage({"logs/missing.csv"}, true).error().message(),
            "accepted file logs/missing.csv has no completed scan evidence and cannot be included");
  // Excluding is never refused, whatever the file's evidence.
  EXPECT_TRUE(stage({"logs/denied.csv", ".hidden/h.csv", "logs/missing.csv"}, false).has_value());
}

TEST_F(MembershipTest, IncludingAnExcludedScannedFileQueuesTheChoice) {
  EXPECT_EQ(outcome_text(stage({"logs/out.csv"}, true)), "ok");
  EXPECT_EQ(persisted_choices(), (Choices{{"logs/out.csv", true}}));
  // The written document is the project store's own form, staging included.
  const auto document = json::parse(testing::read_file(state_file())).value();
  EXPECT_EQ(document["staging"], (json::Value{{"queued_inclusion_choices_by_path", {{"logs/out.csv", true}}}}));
}

TEST_F(MembershipTest, RecoveriesRunFirstAndPendingCleanupRefuses) {
  std::vector<std::string> calls;
  MembershipServices services;
  services.recoveries.recover_interrupted_scan = [&](const fs::path&) -> std::expected<void, JsonFileError> {
    calls.push_back("scan");
    return {};
  };
  services.recoveries.recover_interrupted_apply = [&](const fs::path&) -> std::expected<void, JsonFileError> {
    calls.push_back("apply");
    return std::unexpected(JsonFileError::coded("apply_recovery_failed", "cannot recover"));
  };
  // The scan recovery runs first and succeeds, then the apply recovery fails and its error is
  // returned unchanged. The order in calls shows that neither was skipped.
  EXPECT_EQ(stage({"logs/in.csv"}, false, services).error().to_string(), "apply_recovery_failed: cannot recover");
  EXPECT_EQ(calls, (std::vector<std::string>{"scan", "apply"}));

  // A marker left by an apply means its cleanup is not finished. No recovery is supplied in this
  // call to deal with it, so the request is refused and the choices on disk stay empty.
  dir_.write("Corvantiline.project/apply-marker.json", "{}");
  const auto refused = stage({"logs/in.csv"}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "apply_cleanup_pending");
  EXPECT_EQ(persisted_choices(), Choices{});
}

TEST_F(MembershipTest, FailedWriteIsConfirmedFromDisk) {
  const auto failure = JsonFileError::io("disk full");
  struct Case {
    std::string name;
    // What the failing write leaves on disk before it reports `failure`.
    std::function<void(const fs::path& target, const project_state::ProjectStateFile& document)> effect;
    bool directory_confirmed;
    std::string outcome;  // as outcome_text gives it
  };
  const auto real = StagingFileSteps::standard().write_state;
  const std::string unconfirmed = "membership_outcome_unconfirmed: the Membership project-state write reported I/O error: disk full";
  // The write always reports failure, so the disk decides. If the old staging is found, the
  // original error is returned; if the requested one is found, the change counts as done, with a
  // warning when the directory cannot be confirmed. Anything else, including an unreadable file,
  // gives membership_outcome_unconfirmed, because neither success nor failure can be claimed.
  const std::vector<Case> cases = {
      {"nothing written", [](const auto&, const auto&) {}, true, "I/O error: disk full"},
      {"written", [&](const auto& t, const auto& d) { ASSERT_TRUE(real(t, d).has_value()); }, true, "ok"},
      {"written, directory unconfirmed", [&](const auto& t, const auto& d) { ASSERT_TRUE(real(t, d).has_value()); }, false,
       "warning: The Membership change is installed, but Corvantiline could not confirm directory durability after "
       "retrying the project-state write: I/O error: directory gone"},
      {"something else written",
       [&](const auto& t, auto d) {
         // The lambda takes the document by value so that it can swap in a choice that was not
         // asked for, which matches neither the old nor the requested staging.
         d.staging.queued_inclusion_choices_by_path = {{"logs/out.csv", true}};
         ASSERT_TRUE(real(t, d).has_value());
       },
       true,
       unconfirmed + ", and the persisted staging matches neither the reviewed pre-state nor the requested post-state"},
      {"document destroyed", [](const fs::path& t, const auto&) { std::ofstream(t) << "{"; }, true,
       unconfirmed + ", and Corvantiline could not read the persisted staging to confirm its outcome: malformed_json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting state for each case. After "written" the exclusion would already be on
    // disk, and the next request would change nothing and never reach the failing write.
    write_state(project().build());
    StagingFileSteps steps = StagingFileSteps::standard();
    steps.write_state = [&](const fs::path& target, const project_state::ProjectStateFile& document) {
      c.effect(target, document);
      return std::expected<void, JsonFileError>(std::unexpected(failure));
    };
    if (!c.directory_confirmed) {
      steps.confirm_directory = [](const fs::path&) -> std::expected<void, JsonFileError> {
        return std::unexpected(JsonFileError::io("directory gone"));
      };
    }
    const auto outcome = stage_inclusion_changes(control(), {"logs/in.csv"}, false, false, {{}, steps});
    // The failure texts end with the reader's message, which is compared only up to its code.
    EXPECT_EQ(outcome_text(outcome).substr(0, c.outcome.size()), c.outcome);
    if (!outcome && outcome.error().code() == "membership_outcome_unconfirmed") {
      // The unconfirmed error names the state file, so the user can see which file is in doubt.
      EXPECT_EQ(outcome.error().path(), state_file());
    }
  }
}

TEST_F(MembershipTest, RepairModeKeepsTheStoredDatasetSection) {
  auto document = json::parse(testing::read_file(state_file())).value();
  // Removing a required field leaves a document that loads with a repair reason. The same request
  // is then refused outside repair mode and accepted within it.
  document["dataset"].erase("records_build_id");
  dir_.write("Corvantiline.project/project-state.json", document.dump(2));
  ASSERT_TRUE(project_state::load(control(), true)->repair_reason.has_value());
  EXPECT_FALSE(stage_inclusion_changes(control(), {"logs/in.csv"}, false, false).has_value());

  EXPECT_EQ(outcome_text(stage_inclusion_changes(control(), {"logs/in.csv"}, false, true)), "ok");
  const auto written = json::parse(testing::read_file(state_file())).value();
  // Compares with the damaged section as it was written, field still absent. Staging a choice must
  // not fill in or drop what a repair may need to look at.
  EXPECT_EQ(written["dataset"], document["dataset"]);
  EXPECT_EQ(written["registry"], document["registry"]);
  EXPECT_EQ(written["staging"], (json::Value{{"queued_inclusion_choices_by_path", {{"logs/in.csv", false}}}}));
  // In repair mode a file absent from the scan is not missing: it has no scan evidence.
  EXPECT_EQ(stage_inclusion_changes(control(), {"logs/missing.csv"}, true, true).error().message(),
            "accepted file logs/missing.csv has no completed scan evidence and cannot be included");
}

TEST_F(MembershipTest, WriteStagingValidatesTheChoices) {
  // Unlike a staged request, which drops a choice equal to the registry, the direct write refuses
  // it. Callers of write_staging have to pass choices that are already reduced to real
  // differences.
  const auto refused = write_staging(control(), {{"logs/in.csv", true}}, false);  // repeats the registry
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(persisted_choices(), Choices{});
  EXPECT_FALSE(write_staging(control(), {{"logs/unknown.csv", true}}, false).has_value());
  EXPECT_EQ(outcome_text(write_staging(control(), {{"logs/in.csv", false}}, false)), "ok");
  EXPECT_EQ(persisted_choices(), (Choices{{"logs/in.csv", false}}));
}

TEST(MembershipPathsTest, UserPathsResolveIntoTheProjectOrAreRefused) {
  testing::ScratchDir dir;
  // The scratch folder may be reached through a symbolic link. Using its canonical form keeps the
  // absolute path below from differing from the project folder in spelling alone.
  const fs::path project = fs::canonical(dir.path());
  dir.write("logs/a.csv", "x");
  auto keys = resolve_request_paths(project, {project / "logs" / "a.csv", "logs\\a.csv", "./logs//a.csv"},
                                    "files_set_included");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // Three spellings give the same key, and the duplicates are kept in request order. Merging them
  // is left to the staging step, which accepts repeated paths.
  EXPECT_EQ(*keys, (std::vector<std::string>{"logs/a.csv", "logs/a.csv", "logs/a.csv"}));

  // One path outside the project fails the whole call, including the good path before it. The
  // message begins with the caller's label, here files_set_included, after the error code.
  const auto outside = resolve_request_paths(project, {"logs/a.csv", "/elsewhere/b.csv"}, "files_set_included");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(),
            "invalid_project_relative_path: files_set_included: invalid_path: /elsewhere/b.csv is outside the active "
            "project folder");
  const auto parent = resolve_request_paths(project, {"../b.csv"}, "files_set_included");
  EXPECT_EQ(parent.error().to_string(),
            R"(invalid_project_relative_path: files_set_included: invalid_path: invalid project file path "../b.csv")");
}

TEST(MembershipErrorCodeTest, CodeIsTheFirstWordLikePiece) {
  // Each entry holds the text, the code for files commands and the code for project commands.
  // Texts are split at colons and trimmed, and general words such as "error" and "internal" are
  // passed over. The two differ on "invalid" and "args": for "invalid: something: else" files
  // gives "something" while project gives "invalid". "x-y" is no code because of its hyphen, so
  // the fifth text has none for files.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
      {"non_toggleable_accepted_file: accepted file a.csv ...", "non_toggleable_accepted_file", "non_toggleable_accepted_file"},
      {"invalid args: unknown_accepted_file: unknown accepted file path x", "unknown_accepted_file", "unknown_accepted_file"},
      {"invalid: something: else", "something", "invalid"},
      {"internal error: io_error: failed", "io_error", "io_error"},
      {" error : internal : args : x-y : ", std::nullopt, "args"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& [text, files_code, project_code] : cases) {
    EXPECT_EQ(commands::files::error_code_from_message(text), files_code) << text;
    EXPECT_EQ(commands::project::error_code_from_message(text), project_code) << text;
  }
}

}  // namespace
}  // namespace corv::membership
