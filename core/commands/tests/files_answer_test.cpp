// The Files answers in the two forms the runner hands out: the compact text written straight from a
// FilesCommandOutcome must be byte for byte json::compact of its value tree, with the same log
// summary, for every shape of outcome the Files commands and the Dataset apply build.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/synth/synth.h"
#include "core/backend_session/backend_services.h"
#include "core/backend_session/files_session.h"
#include "core/commands/codec.h"
#include "core/commands/files_commands.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "core/project_dataset/files_payloads.h"
#include "tests/support/test_support.h"

namespace corv::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using project_dataset::FileDiagnostic;
using project_dataset::FilesCommandOutcome;
using project_dataset::FilesReview;

// A project of three generated logs and one that fails inspection, scanned and then changed by one
// queued exclusion, open in `services`.
class FilesAnswerProject {
 public:
  // The steps depend on each other: the logs must be on disk before the rescan, and the project
  // must be open before a rescan can name it as the expected root. The checks are EXPECT because
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  FilesAnswerProject() {
    project_ = fs::canonical(scratch_.path()) / "project";
    fs::create_directories(project_ / "logs");
    for (std::uint64_t i = 0; i < 3; ++i) {
      // Only file_index differs between the calls, so the three logs belong to one generated set
      // of three.
      EXPECT_TRUE(synth::write_log_file({.seed = 5, .file_index = i, .file_count = 3, .det_rows = 40}, project_ / "logs"));
    }
    // This text gives the review a row with diagnostics and no inspection, next to three rows that
    // have one.
    scratch_.write("project/logs/broken.csv", "not a receiver log\n");
    // The application data goes beside the project folder, not into it, so what the services write
    // there is not among the files being scanned.
    auto built = backend_session::build_backend_services(scratch_.path() / "app", "test");
    EXPECT_TRUE(built);
    services_ = std::move(*built);
    EXPECT_TRUE(services_->project_open({project_, std::nullopt}));
    EXPECT_TRUE(execute_command(*services_, "files_rescan", Value{{"expected_project_root", project_.string()}}));
  }

  backend_session::BackendServices& services() { return *services_; }
  const fs::path& project() const { return project_; }

 private:
  // Members are destroyed in reverse order of declaration, so scratch_ outlives services_ and the
  // folder object is still there while the fixture lets go of the services.
  testing::ScratchDir scratch_;
  fs::path project_;
  std::shared_ptr<backend_session::BackendServices> services_;
};

// The text form must equal the compact value form; the value form must be the outcome's own.
void expect_forms_agree(const FilesCommandOutcome& outcome, const std::string& label) {
  // The value tree is the reference for both checks below. They show that the two forms agree with
  // it, not that its contents are right.
  const Value value = outcome.to_value();
  // The text and the tree are taken from two answers built separately from the same outcome, so
  // one conversion cannot influence the other. The command name stays files_list even for outcomes
  // of another kind.
  auto text = CommandAnswer::of_record("files_list", outcome).into_text();
  // A failed ASSERT leaves only this helper, so the calling loop still goes on to the next
  // outcome. The label tells which case failed.
  ASSERT_TRUE(text) << label;
  EXPECT_EQ(text->json, json::compact(value)) << label;
  EXPECT_EQ(text->summary, result_summary(value)) << label;
  auto tree = CommandAnswer::of_record("files_list", outcome).into_value();
  ASSERT_TRUE(tree) << label;
  EXPECT_EQ(*tree, value) << label;
}

TEST(FilesAnswerForms, EveryOutcomeShapeWritesTheTextOfItsValueTree) {
  FilesAnswerProject fixture;
  auto review = backend_session::files_projection(fixture.services(), true);
  ASSERT_TRUE(review);
  const std::shared_ptr<const FilesReview> real = *review;
  // Three generated logs and broken.csv make four rows. This and the next checks make sure the
  // review holds both kinds of row, since otherwise the comparison below would miss the absent
  // inspection or the filled diagnostics.
  ASSERT_EQ(real->rows.size(), 4u);
  const auto inspected = std::ranges::count_if(real->rows, [](const auto& row) { return row.inspection.has_value(); });
  EXPECT_EQ(inspected, 3);
  EXPECT_TRUE(std::ranges::any_of(real->rows, [](const auto& row) { return !row.diagnostics.empty(); }));
  const Value status = json::to_value(fixture.services().project_status()).value();

  // The same review with texts that need escaping and bytes that are not UTF-8.
  auto odd = std::make_shared<FilesReview>(*real);
  // One path mixes characters that JSON must escape (quote, backslash, tab, 0x01), ones that may
  // stand as they are (0x7f and the two-byte é), and 0xff and 0xfe, which never occur in UTF-8.
  odd->rows[0].path = "logs/quote\"back\\slash\ttab\x01\x7f/caf\xc3\xa9/bad\xff\xfe.csv";
  // The bytes e2 82 begin a three-byte UTF-8 sequence whose last byte is missing, so the text ends
  // in the middle of a character.
  odd->rows[0].metadata_highlights = {{"receiver_serial", "\xe2\x82", Value("new\nline")}};
  // The bytes c0 af are an overlong encoding of the slash, which UTF-8 forbids although the bit
  // pattern looks like a two-byte character.
  odd->rows[1].diagnostics.push_back({corv::files::DiagnosticSeverity::info, corv::files::DiagnosticStage::read, "c\"",
                                      "read:c\"", "\xc0\xaf overlong"});
  // The bytes ed a0 80 would encode the surrogate U+D800, which is not allowed in UTF-8 either.
  odd->cleanup_paths = {"gone/\xed\xa0\x80.csv"};

  std::vector<std::pair<std::string, FilesCommandOutcome>> cases;
  cases.push_back({"list", {.kind = "list", .projection = real}});
  cases.push_back({"list with warning", {.kind = "list", .warning = "refresh failed: \"x\"", .projection = real}});
  // pruned_paths is set but empty here, while the list cases leave it unset. An empty list and an
  // absent one are different shapes, and both forms must treat each alike.
  cases.push_back({"staged", {.kind = "staged", .status = status, .projection = real,
                              .changed_paths = std::vector<std::string>{"logs/a.csv"},
                              .pruned_paths = std::vector<std::string>{}}});
  cases.push_back({"empty path set", {.kind = "no_op", .code = "empty_path_set", .status = status, .projection = real,
                                      .changed_paths = std::vector<std::string>{},
                                      .pruned_paths = std::vector<std::string>{}}});
  cases.push_back({"blocked without view", {.kind = "blocked", .code = "membership_outcome_unconfirmed",
                                            .message = "blocked: membership_outcome_unconfirmed: could not read"}});
  cases.push_back({"blocked with view", {.kind = "blocked", .code = "invalid_project_relative_path",
                                         .message = "m", .status = status, .projection = real}});
  // The four counts all differ, so two of them swapped in one form would show up in the
  // comparison.
  cases.push_back({"scanned", {.kind = "scanned", .status = status, .projection = real,
                               .scan_summary = project_dataset::ScanSummary{3, 1, 0, 2}}});
  // The flag is set without a warning here and together with one in the next case, so both
  // combinations go through the two writers.
  cases.push_back({"applied, warning as null", {.kind = "applied", .warning_written_as_null = true, .projection = real}});
  cases.push_back({"applied with warning", {.kind = "applied", .warning = "w", .warning_written_as_null = true}});
  cases.push_back({"confirmation required",
                   {.kind = "confirmation_required", .code = "missing_cleanup_confirmation_required", .message = "m",
                    .projection = real, .cleanup_paths = std::vector<std::string>{"a.csv", "b.csv"},
                    .cleanup_confirmation_id = "missing-cleanup-v1:sha256:00"}});
  // attempted_files is handed over as a ready-made JSON tree, whereas diagnostics are typed
  // records, so this case covers both ways of carrying nested data.
  cases.push_back({"build failed",
                   {.kind = "records_build_failed", .code = "all_included_files_failed", .message = "m", .status = status,
                    .diagnostics = std::vector<FileDiagnostic>{{corv::files::DiagnosticSeverity::error,
                                                                corv::files::DiagnosticStage::load, "bad_row",
                                                                "load:bad_row", "row 3"}},
                    .attempted_files = Value::array({Value{{"path", "a.csv"}, {"record_count", 0},
                                                           {"status", "load_failed"},
                                                           {"diagnostics", Value::array()}}})}});
  // This case must stay second to last, because the check after the loop finds it by its position
  // from the end.
  cases.push_back({"odd texts", {.kind = "list", .warning = std::string("bad \xff byte"), .projection = odd}});
  cases.push_back({"bare", {}});
  for (const auto& [label, outcome] : cases) expect_forms_agree(outcome, label);

  const Value odd_value = cases[cases.size() - 2].second.to_value();
  // The two forms could agree on a wrong text, so the exact bytes are pinned once. Quote,
  // backslash, tab and 0x01 become escapes, 0x7f and é pass through, and 0xff and 0xfe each turn
  // into ef bf bd, the replacement character U+FFFD.
  EXPECT_EQ(json::compact(odd_value["projection"]["rows"][0]["path"]),
            "\"logs/quote\\\"back\\\\slash\\ttab\\u0001\x7f/caf\xc3\xa9/bad\xef\xbf\xbd\xef\xbf\xbd.csv\"");
}

// The runner's two forms of the Files commands' own answers, on one unchanged state.
TEST(FilesAnswerForms, TheRouteAnswersTheSameInBothForms) {
  FilesAnswerProject fixture;
  auto& services = fixture.services();
  const auto set_included = [](Value paths, Value root) {
    return Value{{"paths", std::move(paths)}, {"included", true}, {"expected_project_root", std::move(root)}};
  };
  const Value root = fixture.project().string();
  struct Request {
    std::string command;
    Value args;
    std::string kind;
  };
  // The requests are chosen to leave the state alone: one lists, one has no paths to change, and
  // two are refused. That lets the same request run twice and still be expected to give one
  // answer.
  const std::vector<Request> requests = {
      {"files_list", Value(), "list"},
      {"files_set_included", set_included(Value::array(), root), "no_op"},
      {"files_set_included", set_included(Value::array({"../outside.csv"}), root), "blocked"},
      {"files_set_included", set_included(Value::array({"logs/x.csv"}), "/elsewhere"), "blocked"},
  };
  for (const auto& [command, args, kind] : requests) {
    SCOPED_TRACE(command + " " + args.dump());
    // A null here means that the request carries no arguments at all, which is passed on as
    // nullopt and not as a JSON null.
    const auto as_args = args.is_null() ? std::nullopt : std::optional<Value>(args);
    auto text = execute_command_text(services, command, as_args);
    auto value = execute_command(services, command, as_args);
    ASSERT_TRUE(text && value);
    // The kind shows that the request took the intended branch. Without it, two equal answers of
    // the wrong kind would pass.
    EXPECT_EQ((*value)["kind"], kind);
    EXPECT_EQ(*text, json::compact(*value));
  }

  // The rescan's long job, twice over the unchanged folder.
  const project_dataset::FilesRescanArgs rescan{fixture.project()};
  // The fixture has already scanned this folder, so neither of these scans is the first one. A
  // first scan would count the files as new and its summary would differ from the second.
  auto value = run_files_rescan_logged(services, rescan, {});
  auto text = run_files_rescan_logged_text(services, rescan, {});
  ASSERT_TRUE(value && text);
  EXPECT_EQ((*value)["kind"], "scanned");
  EXPECT_EQ(*text, json::compact(*value));
}

}  // namespace
}  // namespace corv::commands
