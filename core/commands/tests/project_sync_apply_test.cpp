/*
 * Checks how project_sync_apply names a cleanup confirmation, reads its arguments and words the
 * answer to an apply that did not go through. The digest and argument tests need no open project.
 * The fixture tests pass a hand-made review and a WorkflowError straight to sync_apply_result, so
 * no scan and no records build takes place. What they compare is the mapping from the error's
 * text, the review rows and the recovery state of the services to the kind, code and keys of the
 * answer.
 */
#include "core/commands/project_sync_apply.h"

#include <gtest/gtest.h>

#include "core/backend_session/apply_session.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "core/project_dataset/review_identity.h"
#include "tests/support/test_support.h"

namespace corv::commands::project {
namespace {

namespace fs = std::filesystem;
using json::Value;
using project_dataset::FileDiagnostic;
using project_dataset::FilesReview;
using project_dataset::FilesReviewRow;
using project_dataset::ReviewInclusion;
using workflows::WorkflowError;

// Services over an empty scratch folder with no project opened, which is the state the
// no_project_open answer depends on.
std::shared_ptr<backend_session::BackendServices> services_in(const fs::path& dir) {
  auto built = backend_session::build_backend_services(dir, "test");
  EXPECT_TRUE(built);
  return *built;
}

// Keys in the object's own iteration order. Comparing the whole list makes a surplus key fail as
// well as a lacking one.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ProjectSyncApplyCommand, TheConfirmationIdDigestsTheCanonicalCleanupDocument) {
  // The two literals join into one compact line. It is spelled out by hand so that key order,
  // spacing and the path count of 2 are pinned apart from the code that writes the document; a
  // change in any of them would change the id.
  const std::string text =
      R"({"cleanup_path_count":2,"cleanup_paths":["a.csv","logs/b.csv"],"confirmation_kind":"missing_file_cleanup",)"
      R"("files_review_id":"files-review-v1:sha256:00"})";
  EXPECT_EQ(cleanup_confirmation_id("files-review-v1:sha256:00", {"a.csv", "logs/b.csv"}),
            "missing-cleanup-v1:sha256:" + review_identity::sha256_hex(text));
  // The paths are the same and only the review id differs, 00 against 01, so a confirmation is
  // bound to the review it was given for.
  EXPECT_NE(cleanup_confirmation_id("files-review-v1:sha256:01", {"a.csv", "logs/b.csv"}),
            cleanup_confirmation_id("files-review-v1:sha256:00", {"a.csv", "logs/b.csv"}));
}

// No project is open here, yet a bad field is reported as an argument error. Only arguments that
// read well get as far as the project test.
TEST(ProjectSyncApplyCommand, ArgumentsAreReadBeforeTheOpenProjectTest) {
  testing::ScratchDir dir;
  auto services = services_in(dir.path());
  const auto unknown_key = execute_command(*services, "project_sync_apply", Value{{"files_review_id", "x"}, {"y", 1}});
  ASSERT_FALSE(unknown_key);
  EXPECT_EQ(unknown_key.error().kind, CommandError::Kind::invalid_args);
  EXPECT_TRUE(unknown_key.error().message.starts_with("project_sync_apply: unknown field `y`"))
      << unknown_key.error().message;
  // A closed project is an ordinary answer of kind "blocked", not a CommandError.
  const Value no_project{{"code", "no_project_open"},
                         {"kind", "blocked"},
                         {"message", "An open project is required for this command."}};
  EXPECT_EQ(execute_command(*services, "project_sync_apply", std::nullopt), no_project);
  // Arguments may also come as an array by position; nulls after the id are accepted.
  EXPECT_EQ(execute_command(*services, "project_sync_apply", Value::array({"id", nullptr, nullptr, nullptr})),
            no_project);
}

// Holds the review that sync_apply_result reads. The cleanup path "gone.csv" and the id "confirm"
// are fixed in answer(), so the tests vary only the error and the state of the services.
class SyncApplyResult : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.csv is included without diagnostics, b.csv is included with one, and c.csv is excluded
    // with the same one. Were inclusion ignored, c.csv would show up in the failure lists.
    FilesReviewRow included;
    included.path = "a.csv";
    included.effective_inclusion = ReviewInclusion::included;
    included.records_build_status = project_dataset::RecordsBuildStatus::unavailable;
    FilesReviewRow with_diagnostic = included;
    with_diagnostic.path = "b.csv";
    with_diagnostic.records_build_status = project_dataset::RecordsBuildStatus::loaded;
    with_diagnostic.diagnostics.push_back(
        {files::DiagnosticSeverity::warning, files::DiagnosticStage::load, "x", "load:x", "m"});
    FilesReviewRow excluded = included;
    excluded.path = "c.csv";
    excluded.effective_inclusion = ReviewInclusion::excluded;
    excluded.diagnostics = with_diagnostic.diagnostics;
    review_.files_review_id = "review";
    review_.rows = {included, with_diagnostic, excluded};
  }
  Value answer(const WorkflowError& error) const {
    auto result = sync_apply_result(*services_, review_, {"gone.csv"}, "confirm", error);
    EXPECT_TRUE(result);
    return result.value_or(Value());
  }

  // Must stay above services_, whose initializer reads its path; members are built in the order
  // they are declared.
  testing::ScratchDir dir_;
  std::shared_ptr<backend_session::BackendServices> services_ = services_in(dir_.path());
  FilesReview review_;
};

// The text before the first colon selects the code, while the message keeps the whole text.
// Comparing the full key list also shows which kinds carry a status.
TEST_F(SyncApplyResult, EachCodeGetsItsKindAndKeys) {
  struct Case {
    WorkflowError error;
    std::string kind;
    std::string code;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> stale_keys = {"code", "kind", "message", "projection"};
  const std::vector<std::string> blocked_keys = {"code", "kind", "message", "projection", "status"};
  // Codes known to the command are kept. Other internal errors fall back to
  // project_sync_apply_failed, even the "records_build_failed" prefix and the last text, which has
  // nothing before its first colon.
  const Case cases[] = {
      {WorkflowError::blocked("stale_file_observation: included project file a.csv changed"), "stale_files_state",
       "stale_file_observation", stale_keys},
      {WorkflowError::blocked("stale_problem_identity: x"), "stale_files_state", "stale_problem_identity", stale_keys},
      {WorkflowError::blocked("missing_cleanup_confirmation_required: x"), "confirmation_required",
       "missing_cleanup_confirmation_required",
       {"cleanup_confirmation_id", "cleanup_paths", "code", "kind", "message", "projection"}},
      {WorkflowError::blocked("records_queries_busy: Dataset database replacement was blocked"), "blocked",
       "records_queries_busy", blocked_keys},
      {WorkflowError::internal("records_build_failed: duckdb checkpoint: disk full"), "blocked",
       "project_sync_apply_failed", blocked_keys},
      {WorkflowError::internal("io_error: Permission denied"), "blocked", "project_sync_apply_failed", blocked_keys},
      {WorkflowError::internal(": : !"), "blocked", "project_sync_apply_failed", blocked_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    const Value a = answer(c.error);
    EXPECT_EQ(a["kind"], c.kind);
    EXPECT_EQ(a["code"], c.code);
    EXPECT_EQ(a["message"], c.error.text());
    EXPECT_EQ(keys_of(a), c.keys);
    EXPECT_EQ(a["projection"]["files_review_id"], "review");
  }
  // The loop checks only that these two keys exist; here their values must be the ones answer()
  // passed in.
  const Value confirmation = answer(WorkflowError::blocked("missing_cleanup_confirmation_required: x"));
  EXPECT_EQ(confirmation["cleanup_paths"], Value::array({"gone.csv"}));
  EXPECT_EQ(confirmation["cleanup_confirmation_id"], "confirm");
}

TEST_F(SyncApplyResult, AFailedBuildListsTheIncludedRowsAndTheirDiagnostics) {
  const auto error = WorkflowError::internal("all_included_files_failed: no included project file was successfully "
                                             "accounted for");
  const Value a = answer(error);
  EXPECT_EQ(a["kind"], "records_build_failed");
  EXPECT_EQ(a["code"], "all_included_files_failed");
  EXPECT_EQ(a["status"]["records_db_state"], "closed");
  // a.csv has no diagnostic of its own, so its entry gets one made from the error: the code is the
  // prefix, the identity is "load:" plus that code, and the message is the full text.
  const Value fallback{{"code", "all_included_files_failed"},
                       {"identity", "load:all_included_files_failed"},
                       {"message", error.text()},
                       {"severity", "error"},
                       {"stage", "load"}};
  const Value b_diagnostic{{"code", "x"}, {"identity", "load:x"}, {"message", "m"}, {"severity", "warning"}, {"stage", "load"}};
  EXPECT_EQ(a["diagnostics"], Value::array({b_diagnostic}));  // only rows with diagnostics contribute
  // Entries follow the order of the review, without c.csv. The review has b.csv as loaded, but
  // after the failed build it is answered as load_failed.
  EXPECT_EQ(a["attempted_files"],
            Value::array({Value{{"diagnostics", Value::array({fallback})},
                                {"path", "a.csv"},
                                {"record_count", 0},
                                {"status", "unavailable"}},
                          Value{{"diagnostics", Value::array({b_diagnostic})},
                                {"path", "b.csv"},
                                {"record_count", 0},
                                {"status", "load_failed"}}}));
}

TEST_F(SyncApplyResult, InRecoveryAFailedRebuildIsARepairFailureWithoutProjection) {
  // Has to come before answer(), because the recovery state is read from the services and not from
  // the error.
  backend_session::enter_recovery_required(*services_, dir_.path() / "records.duckdb", "missing_records_db: gone");
  const Value failed = answer(WorkflowError::internal("all_included_files_failed: none"));
  EXPECT_EQ(failed["kind"], "repair_failed");
  EXPECT_FALSE(failed.contains("projection"));
  EXPECT_EQ(failed["status"]["repair_mode"], true);
  // Outside recovery the stale codes tested above do carry a projection; in recovery it is left
  // out for them too.
  EXPECT_FALSE(answer(WorkflowError::blocked("stale_files_review_id: x")).contains("projection"));
}

}  // namespace
}  // namespace corv::commands::project
