/*
 * Pins the JSON that file commands send and the argument records they accept. States come from
 * StateBuilder, pass through FilesReview::build and are written by to_value, and the compact text
 * is compared with literals. Object keys come out in alphabetical order, so whole strings can be
 * compared. In the other direction, JSON text is parsed and decoded into argument structs, with
 * the exact error text as part of the contract.
 */
#include "core/project_dataset/files_payloads.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/project_dataset/tests/review_fixtures.h"

namespace corv::project_dataset {
namespace {

using namespace review_testing;
using json::Value;

// One current loaded log and one excluded text file.
ProjectControlState small_project() {
  // The same observation serves as scan, evidence and build result, so nothing has changed since
  // the build and a.csv counts as loaded with no action pending.
  auto observation = good('a');
  // Creates the inspection result before a field of it is set; the other fields keep their
  // defaults.
  observation.inspection_result = files::InspectionResult{};
  observation.inspection_result->receiver_serial = "7";
  return StateBuilder()
      .accept("a.csv", true)
      .scanned("a.csv", observation)
      .evidence("a.csv", observation)
      .built(result("a.csv", observation))
      .accept("b.txt", false)
      .build();
}

TEST(FilesPayloadsTest, ReviewJsonFormIsExact) {
  const FilesReview review = FilesReview::build(small_project());
  // Written by the same converter as the value under test, so that this test need not spell out
  // the inspection fields. The temporary project lives until the end of the statement, long enough
  // for the text to be made.
  const std::string inspection = json::compact(*json::to_value(*small_project().scan_cache->file_observations_by_path.at("a.csv").inspection_result));
  // The id is spliced in from the value itself; everything else except the inspection is literal.
  // b.txt shows the nulls of a file that was never loaded, and only a.csv is offered for bulk
  // exclusion.
  const std::string expected =
      R"({"apply_affordance":{"blocked":false,"disabled_reasons":["no_apply_effect"],"enabled":false,)"
      R"("primary_action":"none","requires_cleanup_confirmation":false},"cleanup_paths":[],"files_review_id":")" +
      review.files_review_id +
      R"(","pending_summary":{"block_codes":[],"blocked":false,"cleanup_path_count":0,"dataset_actions":{"blocked":0,)"
      R"("pending_add":0,"pending_refresh":0,"pending_remove":0,"pending_retry":0},"project_control_effect":"none",)"
      R"("records_effect":"none"},"repair_context":{"dataset_queries_enabled":true,"dataset_receipt_usable":true,)"
      R"("records_db_recovery_reason":null,"repair_mode":false},"rows":[{"accepted_inclusion":"included",)"
      R"("dataset_action":"none","diagnostics":[],"effective_inclusion":"included","filesystem_evidence":)"
      R"({"mtime_nanos":250,"mtime_unix_seconds":1700000000,"size_bytes":1000},"inspection":)" +
      inspection +
      R"(,"metadata_highlights":[],"path":"a.csv","primary_status":null,"queued_inclusion":"none","record_count":10,)"
      R"("records_build_status":"loaded","scan_evidence_state":"successful","toggle":{"can_set_included_false":true,)"
      R"("can_set_included_true":false,"disabled_reasons":[]}},{"accepted_inclusion":"excluded","dataset_action":"none",)"
      R"("diagnostics":[{"code":"unsupported_extension","identity":"resolution:unsupported_extension","message":)"
      R"("accepted path extension is not supported by current receiver-log discovery rules","severity":"error",)"
      R"("stage":"resolution"}],"effective_inclusion":"excluded","filesystem_evidence":null,"inspection":null,)"
      R"("metadata_highlights":[],"path":"b.txt","primary_status":"unsupported","queued_inclusion":"none",)"
      R"("record_count":null,"records_build_status":"not_attempted","scan_evidence_state":"unsupported","toggle":)"
      R"({"can_set_included_false":false,"can_set_included_true":false,"disabled_reasons":["scan_scope_problem",)"
      R"("unsupported"]}}],"scan_state":"available","toggle_policy":{"bulk_set_included_false_enabled":true,)"
      R"("bulk_set_included_false_paths":["a.csv"],"bulk_set_included_true_enabled":false,)"
      R"("bulk_set_included_true_paths":[],"disabled_reasons":[]}})";
  EXPECT_EQ(json::compact(to_value(review)), expected);
  // The expected text borrows the inspection, so this makes sure that it really holds the serial.
  EXPECT_NE(inspection.find(R"("receiver_serial":"7")"), std::string::npos);
}

TEST(FilesPayloadsTest, EmptyProjectReview) {
  const FilesReview review = FilesReview::build(StateBuilder().build());
  const Value value = to_value(review);
  // Empty lists are written as [] and not left out or written as null.
  EXPECT_EQ(value["rows"], Value::array());
  EXPECT_EQ(value["cleanup_paths"], Value::array());
  // All five counters are present even at zero.
  EXPECT_EQ(json::compact(value["pending_summary"]["dataset_actions"]),
            R"({"blocked":0,"pending_add":0,"pending_refresh":0,"pending_remove":0,"pending_retry":0})");
  EXPECT_EQ(value["apply_affordance"]["disabled_reasons"], Value::array({"no_apply_effect"}));
  // Catches a top-level member being added or dropped, which the separate lookups above would
  // miss.
  EXPECT_EQ(value.size(), 8u);
}

TEST(FilesPayloadsTest, HighlightsRecoveryReasonAndQueuedChoiceAreWrittenAsHeld) {
  FilesReviewRow row;
  row.path = "a.csv";
  row.queued_inclusion = QueuedInclusion::excluded;
  row.record_count = 0;
  // The order is field, previous, current. A missing previous value is written as null, and
  // numbers and strings keep their types.
  row.metadata_highlights = {{"size_bytes", nullptr, Value(std::uint64_t{5})}, {"receiver_serial", "1", "2"}};
  EXPECT_EQ(json::compact(to_value(row)["metadata_highlights"]),
            R"([{"current":5,"field":"size_bytes","previous":null},{"current":"2","field":"receiver_serial","previous":"1"}])");
  // Zero records is a known count and stays 0; the null seen for b.txt above means that there is
  // no count.
  EXPECT_EQ(to_value(row)["record_count"], 0);
  EXPECT_EQ(to_value(row)["queued_inclusion"], "excluded");

  // The text given to repair comes back as the message of the recovery reason, and both dataset
  // flags turn false.
  const FilesReview repair = FilesReview::build(StateBuilder().repair("receipt unreadable").build());
  EXPECT_EQ(json::compact(to_value(repair)["repair_context"]),
            R"({"dataset_queries_enabled":false,"dataset_receipt_usable":false,"records_db_recovery_reason":)"
            R"({"code":"dataset_state_recovery_required","message":"receipt unreadable"},"repair_mode":true})");
  EXPECT_EQ(to_value(repair)["scan_state"], "blocked_repair_without_dataset_receipt");
}

TEST(FilesPayloadsTest, ScanSummaryForm) {
  // Four different numbers expose swapped fields: 4 is the fourth member but is written before 3,
  // because "removed" sorts before "updated".
  EXPECT_EQ(json::compact(to_value(ScanSummary{1, 2, 3, 4})),
            R"({"accepted_valid_new_files":1,"inspection_failures":2,"removed_missing_excluded_files":4,"updated_file_details":3})");
}

TEST(FilesPayloadsTest, OutcomeWritesOnlyThePresentKeys) {
  FilesCommandOutcome blocked{"blocked", "no_project_open", "An open project is required for this command."};
  EXPECT_EQ(json::compact(blocked.to_value()),
            R"({"code":"no_project_open","kind":"blocked","message":"An open project is required for this command."})");

  FilesCommandOutcome applied;
  applied.kind = "applied";
  // Tells a warning that is reported as null from one whose key is left out; a warning that is set
  // replaces the null, as the next check shows.
  applied.warning_written_as_null = true;
  EXPECT_EQ(json::compact(applied.to_value()), R"({"kind":"applied","warning":null})");
  applied.warning = "w";
  EXPECT_EQ(json::compact(applied.to_value()), R"({"kind":"applied","warning":"w"})");

  FilesCommandOutcome no_op;
  no_op.kind = "no_op";
  no_op.code = "empty_path_set";
  no_op.status = Value{{"open", true}};
  no_op.projection = std::make_shared<const FilesReview>(FilesReview::build(StateBuilder().build()));
  // A list that is set but empty is written as [], whereas the outcomes above, which never set it,
  // have no such key.
  no_op.changed_paths = std::vector<std::string>{};
  no_op.pruned_paths = std::vector<std::string>{};
  const Value value = no_op.to_value();
  EXPECT_EQ(json::compact(value["changed_paths"]), "[]");
  EXPECT_EQ(json::compact(value["pruned_paths"]), "[]");
  EXPECT_EQ(value["projection"], to_value(*no_op.projection));
  // Neither the text nor the flag is set here, so the key is missing altogether.
  EXPECT_FALSE(value.contains("warning"));
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"changed_paths", "code", "kind", "projection", "pruned_paths", "status"}));

  FilesCommandOutcome scanned;
  scanned.kind = "scanned";
  scanned.scan_summary = ScanSummary{};
  scanned.diagnostics = std::vector<FileDiagnostic>{{FileDiagnosticSeverity::warning, FileDiagnosticStage::load, "c", "load:c", "m"}};
  EXPECT_EQ(json::compact(scanned.to_value()["diagnostics"]),
            R"([{"code":"c","identity":"load:c","message":"m","severity":"warning","stage":"load"}])");
}

// Returns "<decoded>" on success, so one table can hold both accepted and refused inputs. The text
// must be valid JSON, as only the decoding step is meant to fail.
template <class T>
std::string decode_failure(std::string_view text) {
  auto decoded = json::from_value<T>(json::parse(text).value());
  return decoded ? "<decoded>" : decoded.error().display();
}

TEST(FilesPayloadsTest, ArgumentRecordsDecodeAndFailWithTheirTexts) {
  // A record may come as an object or as an array in field order, and the array form needs all its
  // elements. An unknown key such as "force" is ignored here.
  const std::vector<std::pair<std::string, std::string>> set_included = {
      {R"({"included":true})", "missing field `paths`"},
      {R"({"paths":[]})", "missing field `included`"},
      {R"({"paths":"a.csv","included":true})", R"(invalid type: string "a.csv", expected a sequence)"},
      {R"({"paths":[1],"included":true})", "invalid type: integer `1`, expected path string"},
      {R"({"paths":[],"included":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"([["a.csv"]])", "invalid length 1, expected struct FilesSetIncludedArgs with 3 elements"},
      {R"({"paths":["a.csv"],"included":true,"force":true})", "<decoded>"},
  };
  for (const auto& [text, message] : set_included) EXPECT_EQ(decode_failure<FilesSetIncludedArgs>(text), message) << text;

  EXPECT_EQ(decode_failure<FilesRescanArgs>("[]"), "invalid length 0, expected struct FilesRescanArgs with 1 element");
  // One element too many is a different error from one too few: the array has 2 where 1 is
  // expected.
  EXPECT_EQ(decode_failure<FilesRescanArgs>("[null,1]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(decode_failure<FilesRescanArgs>(R"({"other":1})"), "<decoded>");

  EXPECT_EQ(decode_failure<ProjectSyncApplyArgs>("{}"), "missing field `files_review_id`");
  // Unlike the other two records, this one refuses unknown keys and lists those it knows.
  EXPECT_EQ(decode_failure<ProjectSyncApplyArgs>(R"({"files_review_id":"x","force":true})"),
            "unknown field `force`, expected one of `files_review_id`, `cleanup_paths`, `cleanup_confirmation_id`, "
            "`expected_project_root`");
  EXPECT_EQ(decode_failure<ProjectSyncApplyArgs>(R"(["x"])"),
            "invalid length 1, expected struct ProjectSyncApplyArgs with 4 elements");

  // The array fills the fields in order. The cleanup paths form a set, so b, a, b becomes {a, b},
  // and null gives an unset confirmation id.
  const auto args = json::from_value<ProjectSyncApplyArgs>(
      json::parse(R"(["id",["b.csv","a.csv","b.csv"],null,"/p"])").value());
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (ProjectSyncApplyArgs{"id", std::set<std::string>{"a.csv", "b.csv"}, std::nullopt, "/p"}));
  // The raw string holds a JSON escape, so the path has one backslash. Decoding keeps it as it is
  // and does not turn it into a slash, and the root that was left out stays unset.
  const auto included = json::from_value<FilesSetIncludedArgs>(json::parse(R"({"paths":["a\\b.csv"],"included":false})").value());
  ASSERT_TRUE(included.has_value());
  EXPECT_EQ(*included, (FilesSetIncludedArgs{{"a\\b.csv"}, false, std::nullopt}));
}

}  // namespace
}  // namespace corv::project_dataset
