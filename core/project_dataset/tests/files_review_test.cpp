/*
 * Builds project control states in memory and checks what the files review derives from them. The
 * first group looks at single rows: scan evidence, dataset action, build status, diagnostics,
 * toggles and metadata highlights. The second group looks at what is summed up from the rows:
 * pending effects, the apply button's state, cleanup paths, bulk toggles, sync flags and the
 * review id that guards against stale updates. States come from the chained fixture builder, so a
 * case differs from an up-to-date project just by the calls it adds. Expected values are whole
 * structs in many places, so a new field or reason shows up as a failure.
 */
#include "core/project_dataset/files_review.h"

#include <gtest/gtest.h>

#include "core/project_dataset/tests/review_fixtures.h"

namespace corv::project_dataset {
namespace {

using namespace review_testing;
using json::Value;
using S = ScanEvidenceState;
using A = DatasetAction;
using B = RecordsBuildStatus;
using F = FilePrimaryStatus;
using Reasons = std::vector<std::string>;

// A size mismatch is recorded without stopping the test, so an empty result has to be replaced by
// a default row; calling front() on an empty vector would be undefined behaviour. The caller's own
// comparisons then run against that default row.
FilesReviewRow only_row(const ProjectControlState& state) {
  const auto rows = FilesReview::rows_of(state);
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? FilesReviewRow{} : rows.front();
}

// Reduces diagnostics to their identity strings, which join stage and code as in
// "read:permission_denied". Order is kept, so a comparison also fixes the order in which a row
// reports them.
std::vector<std::string> diagnostic_identities(const FilesReviewRow& row) {
  std::vector<std::string> identities;
  for (const auto& d : row.diagnostics) identities.push_back(d.identity);
  return identities;
}

// One row per case: what the state holds for a single accepted file and what the row says of it.
struct RowCase {
  std::string name;
  ProjectControlState state;
  S evidence;
  A action;
  B build;
  // Empty when nothing is wrong with the file itself. A pending add, refresh or removal of a
  // healthy file leaves it empty too; the action field carries that news.
  std::optional<F> primary;
  std::vector<std::string> diagnostics;  // identities
  // Written as may be included, may be excluded, and the reasons that bar inclusion. An included
  // file can be excluded even when its evidence is bad, giving {false, true, {"missing"}}, while
  // an excluded file with a problem can move neither way and gives {false, false, ...}.
  ToggleState toggle;
};

// Each state must accept exactly one path, because only_row reports any other number of rows as a
// failure. Names are printed through SCOPED_TRACE, so they should stay distinct enough to find a
// failing case.
std::vector<RowCase> row_cases() {
  const auto ok = good('a');
  const auto changed = good('b');
  const auto unreadable = problem(DiagnosticStage::read, "permission_denied");
  // current() yields an included file that is scanned and loaded with nothing left to do. Editing
  // the receipt afterwards through state() changes just the identity the records were built with,
  // so the refresh expected below comes from that and not from the file's contents.
  auto other_parser = StateBuilder().current("logs/a.csv");
  other_parser.state().receipt.parser_identity.version = "0.8.6";
  auto other_engine = StateBuilder().current("logs/a.csv");
  other_engine.state().receipt.ingestion_engine_identity.type = "other-ingester";
  // Two rules run through the table. An included file with bad evidence is blocked, even when its
  // records are already loaded, as in missing_included. An excluded file is never blocked: it is
  // pending_remove if records were built from it and none otherwise, whatever the scan found. For
  // example, hidden_excluded_built is out of scope and still gives pending_remove, because its
  // records have to leave the dataset. A failed load counts as a retry, not as bad evidence, so
  // its toggle carries no reasons.
  return {
      {"current", StateBuilder().current("logs/a.csv").build(), S::successful, A::none, B::loaded, std::nullopt, {},
       {false, true, {}}},
      {"hidden_included", StateBuilder().accept(".hidden/a.csv", true).build(), S::out_of_scope, A::blocked,
       B::not_attempted, F::out_of_scope, {"resolution:out_of_scope"}, {false, true, {"out_of_scope", "scan_scope_problem"}}},
      {"control_dir_excluded", StateBuilder().accept("Corvantiline.project/a.csv", false).build(), S::out_of_scope,
       A::none, B::not_attempted, F::out_of_scope, {"resolution:out_of_scope"},
       {false, false, {"out_of_scope", "scan_scope_problem"}}},
      {"hidden_excluded_built", StateBuilder().accept("x/.a.csv", false).built(result("x/.a.csv", ok)).build(),
       S::out_of_scope, A::pending_remove, B::loaded, F::out_of_scope, {"resolution:out_of_scope"},
       {false, false, {"out_of_scope", "scan_scope_problem"}}},
      {"text_file", StateBuilder().accept("logs/a.txt", true).build(), S::unsupported, A::blocked, B::not_attempted,
       F::unsupported, {"resolution:unsupported_extension"}, {false, true, {"scan_scope_problem", "unsupported"}}},
      {"upper_case_extension", StateBuilder().accept("logs/A.CSV", true).scanned("logs/A.CSV", ok).build(),
       S::successful, A::pending_add, B::not_attempted, std::nullopt, {}, {false, true, {}}},
      {"never_scanned", StateBuilder().without_completed_scan().accept("logs/a.csv", true).build(), S::unknown,
       A::blocked, B::not_attempted, F::scan_required, {}, {false, true, {"scan_required"}}},
      {"missing_included", [] {
         // The completed scan stays on record and just the observation is dropped. That
         // combination is what makes a file missing; with no completed scan the same gap reads as
         // unknown, as in never_scanned.
         auto b = StateBuilder().current("logs/a.csv");
         b.state().scan_cache.edit().file_observations_by_path.clear();
         return b.build();
       }(),
       S::missing, A::blocked, B::loaded, F::missing, {}, {false, true, {"missing"}}},
      {"missing_in_repair_stays_unknown", StateBuilder().repair("broken", true).accept("logs/a.csv", false).build(),
       S::unknown, A::none, B::not_attempted, F::scan_required, {}, {false, false, {"scan_required"}}},
      {"scan_problem_included", StateBuilder().current("logs/a.csv").scanned("logs/a.csv", unreadable).build(),
       S::problem, A::blocked, B::loaded, F::scan_problem, {"read:permission_denied"}, {false, true, {"scan_problem"}}},
      {"scan_problem_excluded", StateBuilder().accept("logs/a.csv", false).scanned("logs/a.csv", unreadable).build(),
       S::problem, A::none, B::not_attempted, F::scan_problem, {"read:permission_denied"}, {false, false, {"scan_problem"}}},
      {"new_included", StateBuilder().accept("logs/a.csv", true).scanned("logs/a.csv", ok).build(), S::successful,
       A::pending_add, B::not_attempted, std::nullopt, {}, {false, true, {}}},
      {"new_excluded", StateBuilder().accept("logs/a.csv", false).scanned("logs/a.csv", ok).build(), S::successful,
       A::none, B::not_attempted, std::nullopt, {}, {true, false, {}}},
      {"load_failed", StateBuilder().accept("logs/a.csv", true).scanned("logs/a.csv", ok).evidence("logs/a.csv", ok)
                          .built(result("logs/a.csv", ok, ProjectFileDiagnosticStatus::load_failed)).build(),
       S::successful, A::pending_retry, B::load_failed, F::load_failed, {"load:bad_row"}, {false, true, {}}},
      {"unavailable", StateBuilder().accept("logs/a.csv", true).scanned("logs/a.csv", ok).evidence("logs/a.csv", ok)
                          .built(result("logs/a.csv", ok, ProjectFileDiagnosticStatus::unavailable)).build(),
       S::successful, A::pending_retry, B::unavailable, F::unavailable, {"load:bad_row"}, {false, true, {}}},
      {"content_changed", StateBuilder().current("logs/a.csv").scanned("logs/a.csv", changed).build(), S::successful,
       A::pending_refresh, B::loaded, std::nullopt, {}, {false, true, {}}},
      {"other_parser", other_parser.build(), S::successful, A::pending_refresh, B::loaded, std::nullopt, {},
       {false, true, {}}},
      {"other_engine", other_engine.build(), S::successful, A::pending_refresh, B::loaded, std::nullopt, {},
       {false, true, {}}},
      {"queued_exclusion", StateBuilder().current("logs/a.csv").queue("logs/a.csv", false).build(), S::successful,
       A::pending_remove, B::loaded, std::nullopt, {}, {true, false, {}}},
      {"excluded_missing_built", [&] {
         // No scanned() call is made, so the file is missing, yet a build result exists for it.
         // The removal must still be offered, or the records of a vanished file could not be taken
         // out.
         auto b = StateBuilder().accept("logs/a.csv", false).built(result("logs/a.csv", ok));
         return b.build();
       }(),
       S::missing, A::pending_remove, B::loaded, F::missing, {}, {false, false, {"missing"}}},
  };
}

// Runs the whole table through one set of checks. They are EXPECT checks, so a wrong field does
// not hide the other fields of the same case or the cases after it.
TEST(FilesReviewRowsTest, EveryStatusCombination) {
  for (const auto& c : row_cases()) {
    SCOPED_TRACE(c.name);
    const FilesReviewRow row = only_row(c.state);
    EXPECT_EQ(row.scan_evidence_state, c.evidence);
    EXPECT_EQ(row.dataset_action, c.action);
    EXPECT_EQ(row.records_build_status, c.build);
    EXPECT_EQ(row.primary_status, c.primary);
    EXPECT_EQ(diagnostic_identities(row), c.diagnostics);
    EXPECT_EQ(row.toggle, c.toggle);
    for (const auto& d : row.diagnostics) {
      // Severity is checked just for files whose scan evidence is not successful. The load
      // diagnostics of load_failed and unavailable belong to successfully scanned files and are
      // left out here, so a change in their severity would not fail this test.
      if (c.evidence != S::successful) {
        EXPECT_EQ(d.severity, FileDiagnosticSeverity::error);
      }
    }
  }
}

// Follows two files through one state. b.csv is included and built, while a.csv is accepted as
// excluded with a queued choice to include it. The queued choice wins over the accepted one in the
// effective inclusion, and the row keeps the accepted value beside it.
TEST(FilesReviewRowsTest, InclusionsAndBuildFactsOfARow) {
  const auto ok = good('a');
  auto state = StateBuilder()
                   .accept("b.csv", true)
                   .accept("a.csv", false)
                   .queue("a.csv", true)
                   .scanned("a.csv", ok)
                   .scanned("b.csv", ok)
                   .built(result("b.csv", ok, ProjectFileDiagnosticStatus::loaded, 0))
                   .build();
  const auto rows = FilesReview::rows_of(state);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "b.csv");  // registry order, not sorted
  EXPECT_EQ(rows[0].queued_inclusion, QueuedInclusion::none);
  // Zero is a real count: b.csv was loaded and gave no records. a.csv has no build result and
  // therefore no count at all, so the two must not be merged into one value.
  EXPECT_EQ(rows[0].record_count, std::optional<std::uint64_t>(0));
  EXPECT_EQ(rows[1].accepted_inclusion, ReviewInclusion::excluded);
  EXPECT_EQ(rows[1].effective_inclusion, ReviewInclusion::included);
  EXPECT_EQ(rows[1].queued_inclusion, QueuedInclusion::included);
  EXPECT_EQ(rows[1].record_count, std::nullopt);
  // The action follows the effective inclusion. Without the queued choice this scanned, excluded
  // file would have the action none, as new_excluded shows in the table above.
  EXPECT_EQ(rows[1].dataset_action, A::pending_add);

  // Rows come from the accepted files alone. A path that the scan saw but the registry does not
  // hold gets no row.
  EXPECT_TRUE(FilesReview::rows_of(StateBuilder().scanned("x.csv", ok).build()).empty());
}

TEST(FilesReviewRowsTest, ProblemWithoutScanObservationComesFromTheResolutionIssue) {
  // The scan observation's recorded problem is preferred to the row's own resolution issue.
  auto state = StateBuilder()
                   .accept("logs/a.txt", true)
                   .scanned("logs/a.txt", problem(DiagnosticStage::resolution, "not_a_file", "not a regular file"))
                   .build();
  // Both sources have something to say about logs/a.txt: its extension is unsupported and the scan
  // recorded not_a_file. One diagnostic is expected, so the recorded problem replaces the
  // extension issue instead of being added to it.
  const auto row = only_row(state);
  ASSERT_EQ(row.diagnostics.size(), 1u);
  EXPECT_EQ(row.diagnostics[0], (FileDiagnostic{FileDiagnosticSeverity::error, FileDiagnosticStage::resolution,
                                                "not_a_file", "resolution:not_a_file", "not a regular file"}));
  // With no observation to prefer, the row falls back to the issue found from the path itself, and
  // the text tells the user about the extension.
  const auto bare = only_row(StateBuilder().accept("logs/a.txt", true).build());
  EXPECT_EQ(bare.diagnostics[0].message,
            "accepted path extension is not supported by current receiver-log discovery rules");
}

TEST(FilesReviewRowsTest, EvidenceShownFallsBackToTheAcceptedEvidence) {
  const auto accepted = good('a', 1000, "100");
  // Scan problem: the accepted evidence is shown and no highlight is made.
  auto row = only_row(StateBuilder()
                          .current("a.csv")
                          .evidence("a.csv", accepted)
                          .scanned("a.csv", problem(DiagnosticStage::read, "io"))
                          .build());
  ASSERT_TRUE(row.filesystem_evidence.has_value());
  // These numbers belong to the accepted evidence, where good() was given the size 1000. The scan
  // hit a read problem and has no facts of its own, so the row goes on showing the last accepted
  // ones.
  EXPECT_EQ(*row.filesystem_evidence, (Value{{"mtime_nanos", 250}, {"mtime_unix_seconds", 1700000000}, {"size_bytes", 1000}}));
  ASSERT_TRUE(row.inspection.has_value());
  EXPECT_EQ((*row.inspection)["receiver_serial"], "100");
  EXPECT_EQ((*row.inspection)["offload_ppm_count"], nullptr);
  EXPECT_TRUE(row.metadata_highlights.empty());

  // Nothing fingerprinted and problem-free to show.
  row = only_row(StateBuilder().accept("a.csv", true).scanned("a.csv", problem(DiagnosticStage::read, "io")).build());
  // The file was accepted without stored evidence, so there is nothing to fall back to once the
  // scan fails. Both values stay empty instead of showing zeros.
  EXPECT_EQ(row.filesystem_evidence, std::nullopt);
  EXPECT_EQ(row.inspection, std::nullopt);

  // A fingerprinted observation without filesystem evidence is shown without it.
  auto bare = good('c');
  bare.filesystem_evidence.reset();
  row = only_row(StateBuilder().accept("a.csv", true).scanned("a.csv", bare).build());
  EXPECT_EQ(row.filesystem_evidence, std::nullopt);
  EXPECT_TRUE(row.inspection.has_value());
}

// Compares accepted evidence with the current scan in three steps: changed facts, the fallback for
// the offload serial, and accepted evidence that holds no facts. A changed fingerprint alone makes
// no highlight; good('a') and good('b') differ in the second step as well, and just the two facts
// touched by hand are listed.
TEST(FilesReviewRowsTest, MetadataHighlightsListChangedHeaderFactsByField) {
  const auto accepted = good('a', 1000, "100");
  const auto now = good('b', 2000, "200");
  auto row = only_row(StateBuilder().current("a.csv").evidence("a.csv", accepted).scanned("a.csv", now).build());
  std::vector<std::string> fields;
  for (const auto& h : row.metadata_highlights) fields.push_back(h.field);
  // The list is sorted by field name, which is what makes the fixed indexes below valid:
  // receiver_serial is at 1 and size_bytes at 2.
  EXPECT_EQ(fields, (std::vector<std::string>{"offload_receiver_serial", "receiver_serial", "size_bytes", "source_filename"}));
  EXPECT_EQ(row.metadata_highlights[2], (MetadataHighlight{"size_bytes", Value(1000), Value(2000)}));
  EXPECT_EQ(row.metadata_highlights[1], (MetadataHighlight{"receiver_serial", "100", "200"}));

  // The offload serial falls back to the captured EVENT_OFFLOAD row (trimmed), then to the receiver.
  auto before = good('a');
  // The padding is deliberate. "  555 " has to come out as "555", and it has to win over the
  // receiver's own serial, which is "100" for a default good().
  before.inspection_result->fathom_csv.records["EVENT_OFFLOAD"] = {{"Serial Number", "  555 "}};
  auto after = good('b');
  after.inspection_result->local_timezone = std::nullopt;
  row = only_row(StateBuilder().current("a.csv").evidence("a.csv", before).scanned("a.csv", after).build());
  ASSERT_EQ(row.metadata_highlights.size(), 2u);
  EXPECT_EQ(row.metadata_highlights[0], (MetadataHighlight{"local_timezone", "UTC", nullptr}));
  // The later evidence has no EVENT_OFFLOAD row, so its offload serial falls through to the
  // receiver's "100". The change from "555" to "100" is thus reported although the receiver serial
  // is the same on both sides.
  EXPECT_EQ(row.metadata_highlights[1], (MetadataHighlight{"offload_receiver_serial", "555", "100"}));

  // Accepted evidence without an inspection result counts every fact as null.
  auto no_facts = good('a');
  no_facts.inspection_result.reset();
  no_facts.filesystem_evidence.reset();
  row = only_row(StateBuilder().current("a.csv").evidence("a.csv", no_facts).scanned("a.csv", good('b')).build());
  std::vector<std::string> null_fields;
  for (const auto& h : row.metadata_highlights) {
    EXPECT_EQ(h.previous, nullptr) << h.field;
    null_fields.push_back(h.field);
  }
  // size_bytes is not listed even though the accepted evidence has no filesystem part: an absent
  // earlier size is not reported as a change from null. The source_size_bytes entry is a separate
  // fact and does appear.
  EXPECT_EQ(null_fields, (std::vector<std::string>{"init_device_time", "local_timezone", "offload_receiver_serial",
                                                   "receiver_serial", "source_filename", "source_size_bytes"}));
}

// ---- Pending summary and apply affordance ----

std::map<std::string, std::uint64_t> actions(std::uint64_t blocked, std::uint64_t add, std::uint64_t refresh,
                                             std::uint64_t remove, std::uint64_t retry) {
  // The five counts are present even when zero, because the summary is compared as a whole map and
  // an absent key would not equal a zero. Rows with the action none are not counted anywhere.
  return {{"blocked", blocked}, {"pending_add", add}, {"pending_refresh", refresh}, {"pending_remove", remove},
          {"pending_retry", retry}};
}

TEST(FilesReviewSummaryTest, NothingToApply) {
  const auto review = FilesReview::build(StateBuilder().current("a.csv").current("b.csv", 'b').build());
  // Field order here and in the cases below: action counts, project control effect, records
  // effect, number of cleanup paths, whether something is blocked, and the blocking reasons.
  EXPECT_EQ(review.pending_summary, (PendingSummary{actions(0, 0, 0, 0, 0), ProjectControlEffect::none,
                                                    RecordsEffect::none, 0, false, {}}));
  // Field order: primary action, enabled, cleanup only, blocked, reasons. When there is nothing to
  // do the button is disabled with no_apply_effect, which keeps this state apart from a blocked
  // one.
  EXPECT_EQ(review.apply_affordance, (ApplyAffordance{PrimaryAction::none, false, false, false, {"no_apply_effect"}}));
  EXPECT_EQ(review.scan_state, ScanState::available);
  EXPECT_EQ(review.repair_context, (RepairContext{false, true, true, std::nullopt}));
  EXPECT_TRUE(review.cleanup_paths.empty());
}

TEST(FilesReviewSummaryTest, EffectsAndAffordanceFollowTheRows) {
  struct Case {
    std::string name;
    ProjectControlState state;
    PendingSummary summary;
    ApplyAffordance affordance;
  };
  const auto ok = good('a');
  // The receipt is shared by the whole dataset, so one changed parser version makes both loaded
  // files stale. Hence the count of 2 under pending_refresh.
  auto other_parser = StateBuilder().current("a.csv").current("b.csv");
  other_parser.state().receipt.parser_identity.version = "0.9.0";
  // The two effects vary separately. A retry or a new parser rebuilds the records and leaves the
  // accepted baseline alone, giving records_only_rebuild. Dropping a vanished excluded file, or a
  // newly found problem in an excluded file, updates the baseline and leaves the records alone.
  // Changed contents or a queued choice do both. An excluded file whose problem is already in its
  // accepted evidence changes nothing.
  const std::vector<Case> cases = {
      {"included_scan_problem",
       StateBuilder().current("a.csv").scanned("a.csv", problem(DiagnosticStage::read, "io")).build(),
       {actions(1, 0, 0, 0, 0), ProjectControlEffect::none, RecordsEffect::none, 0, true, {"included_file_scan_problem"}},
       {PrimaryAction::none, false, false, true, {"included_file_scan_problem"}}},
      {"excluded_scan_problem_blocks_nothing",
       StateBuilder().accept("a.csv", false).scanned("a.csv", problem(DiagnosticStage::read, "io")).evidence("a.csv", problem(DiagnosticStage::read, "io")).build(),
       {actions(0, 0, 0, 0, 0), ProjectControlEffect::none, RecordsEffect::none, 0, false, {}},
       {PrimaryAction::none, false, false, false, {"no_apply_effect"}}},
      {"queued_inclusion",
       StateBuilder().accept("a.csv", false).scanned("a.csv", ok).evidence("a.csv", ok).queue("a.csv", true).build(),
       {actions(0, 1, 0, 0, 0), ProjectControlEffect::baseline_update, RecordsEffect::rebuild, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"queued_exclusion_of_loaded_file", StateBuilder().current("a.csv").queue("a.csv", false).build(),
       {actions(0, 0, 0, 1, 0), ProjectControlEffect::baseline_update, RecordsEffect::rebuild, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"retry_only",
       StateBuilder().accept("a.csv", true).scanned("a.csv", ok).evidence("a.csv", ok)
           .built(result("a.csv", ok, ProjectFileDiagnosticStatus::load_failed)).build(),
       {actions(0, 0, 0, 0, 1), ProjectControlEffect::none, RecordsEffect::records_only_rebuild, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"other_parser_version", other_parser.build(),
       {actions(0, 0, 2, 0, 0), ProjectControlEffect::none, RecordsEffect::records_only_rebuild, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"content_changed", StateBuilder().current("a.csv").scanned("a.csv", good('z')).build(),
       {actions(0, 0, 1, 0, 0), ProjectControlEffect::baseline_update, RecordsEffect::rebuild, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"excluded_file_now_has_problem",
       StateBuilder().accept("a.csv", false).scanned("a.csv", problem(DiagnosticStage::read, "io")).evidence("a.csv", ok).build(),
       {actions(0, 0, 0, 0, 0), ProjectControlEffect::baseline_update, RecordsEffect::none, 0, false, {}},
       {PrimaryAction::apply_changes, true, false, false, {}}},
      {"cleanup_only", StateBuilder().current("a.csv").accept("gone.csv", false).build(),
       {actions(0, 0, 0, 0, 0), ProjectControlEffect::baseline_update, RecordsEffect::none, 1, false, {}},
       {PrimaryAction::apply_changes, true, true, false, {}}},
      {"blocked_change",
       StateBuilder().current("a.csv").queue("a.csv", false).accept("b.csv", true).accept("c.txt", true)
           .accept(".c.csv", true).without_completed_scan().build(),
       {actions(3, 0, 0, 1, 0), ProjectControlEffect::baseline_update, RecordsEffect::rebuild, 0, true,
        {"included_file_scan_unknown", "out_of_scope_included_file", "unsupported_included_file"}},
       {PrimaryAction::apply_changes, false, false, true,
        {"included_file_scan_unknown", "out_of_scope_included_file", "unsupported_included_file"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto review = FilesReview::build(c.state);
    EXPECT_EQ(review.pending_summary, c.summary);
    // In blocked_change the removal of a.csv is real work, so apply_changes is still named, but
    // three included files stop it: b.csv has no scan evidence, c.txt is unsupported and .c.csv is
    // out of scope. That gives counts of 3 blocked and 1 removal, and a disabled button. In
    // included_scan_problem there is no work besides the block, so no action is named.
    EXPECT_EQ(review.apply_affordance, c.affordance);
  }
}

// Without a usable receipt there is no accepted dataset to compare with, so the review offers a
// rebuild instead of a list of changes, and scanning is blocked.
TEST(FilesReviewSummaryTest, RepairWithoutUsableReceipt) {
  const auto review = FilesReview::build(StateBuilder().repair("dataset receipt is unusable").accept("a.csv", true)
                                             .scanned("a.csv", good('a')).build());
  EXPECT_EQ(review.pending_summary.project_control_effect, ProjectControlEffect::repair_receipt_replace);
  EXPECT_EQ(review.pending_summary.records_effect, RecordsEffect::repair_rebuild);
  EXPECT_EQ(review.apply_affordance, (ApplyAffordance{PrimaryAction::rebuild_dataset, true, false, false, {}}));
  EXPECT_EQ(review.repair_context,
            (RepairContext{true, false, false, RecoveryReason{"dataset_state_recovery_required", "dataset receipt is unusable"}}));
  EXPECT_EQ(review.scan_state, ScanState::blocked_repair_without_dataset_receipt);

  // Repair mode and an unusable receipt are separate conditions. With true as its second argument
  // repair() leaves the receipt usable, and scanning stays available although the project is still
  // being repaired.
  const auto with_time = FilesReview::build(StateBuilder().repair("r", true).build());
  EXPECT_TRUE(with_time.repair_context.dataset_receipt_usable);
  EXPECT_EQ(with_time.scan_state, ScanState::available);
}

TEST(FilesReviewSummaryTest, CleanupPathsAreMissingEffectivelyExcludedFiles) {
  const auto state = StateBuilder()
                         .accept("z.csv", false)
                         .accept("a.csv", true)
                         .queue("a.csv", false)  // missing and now excluded
                         .accept("m.csv", false)
                         .queue("m.csv", true)  // missing but included: blocked, not cleanup
                         .accept("n.txt", false)  // not governed: never missing
                         .build();
  // The paths come back sorted, not in the registry order z.csv, a.csv. a.csv qualifies through
  // its queued exclusion alone, which shows that the effective inclusion decides.
  EXPECT_EQ(missing_cleanup_paths(state), (std::vector<std::string>{"a.csv", "z.csv"}));
  const auto review = FilesReview::build(state);
  EXPECT_EQ(review.cleanup_paths, (std::vector<std::string>{"a.csv", "z.csv"}));
  EXPECT_EQ(review.pending_summary.cleanup_path_count, 2u);
  // Absence proves nothing until a full scan has completed, so the same excluded file is not
  // offered for cleanup here. Listing it would drop files that were never looked for.
  EXPECT_TRUE(missing_cleanup_paths(StateBuilder().without_completed_scan().accept("z.csv", false).build()).empty());
}

TEST(FilesReviewSummaryTest, BulkTogglesListTheTogglablePaths) {
  const auto ok = good('a');
  const auto review = FilesReview::build(StateBuilder()
                                             .current("c.csv")
                                             .current("a.csv")
                                             .accept("d.csv", false)
                                             .scanned("d.csv", ok)
                                             .accept("b.csv", false)
                                             .scanned("b.csv", ok)
                                             .accept("e.csv", false)
                                             .scanned("e.csv", problem(DiagnosticStage::read, "io"))
                                             .build());
  // The first list holds files that can be included and the second those that can be excluded,
  // both sorted. e.csv appears in neither, since it is excluded and its scan problem bars
  // inclusion. The flags are true when the matching list has entries, as the empty project below
  // confirms.
  EXPECT_EQ(review.toggle_policy, (TogglePolicy{{"b.csv", "d.csv"}, {"a.csv", "c.csv"}, true, true, {}}));
  EXPECT_EQ(FilesReview::build(StateBuilder().build()).toggle_policy, (TogglePolicy{{}, {}, false, false, {}}));
}

// The flags read: something is pending, the records need work, the project control data needs
// work. A retry sets the first two, a cleanup sets the first and third, and a queued exclusion
// sets all three.
TEST(FilesReviewSummaryTest, SyncFlags) {
  EXPECT_EQ(pending_sync_flags(StateBuilder().current("a.csv").build()), (SyncFlags{false, false, false}));
  EXPECT_EQ(pending_sync_flags(StateBuilder().current("a.csv").queue("a.csv", false).build()),
            (SyncFlags{true, true, true}));
  const auto ok = good('a');
  EXPECT_EQ(pending_sync_flags(StateBuilder().accept("a.csv", true).scanned("a.csv", ok).evidence("a.csv", ok)
                                   .built(result("a.csv", ok, ProjectFileDiagnosticStatus::unavailable)).build()),
            (SyncFlags{true, true, false}));
  EXPECT_EQ(pending_sync_flags(StateBuilder().current("a.csv").accept("gone.csv", false).build()),
            (SyncFlags{true, false, true}));
  // A blocked row is not a pending records action.
  EXPECT_EQ(pending_sync_flags(StateBuilder().accept("a.csv", true).without_completed_scan().build()),
            (SyncFlags{false, false, false}));
}

TEST(FilesReviewSummaryTest, StaleReviewIdIsRefused) {
  auto builder = StateBuilder().current("a.csv");
  const auto review = FilesReview::build(builder.build());
  // Passing no id skips the comparison. An id from an earlier build of the same state is accepted,
  // so the id has to be derived from the state and must not differ between two builds of it.
  EXPECT_TRUE(FilesReview::ensure_current(builder.build(), std::nullopt).has_value());
  EXPECT_TRUE(FilesReview::ensure_current(builder.build(), review.files_review_id).has_value());
  // Queues the choice in the same builder, so the next state differs from the reviewed one just by
  // this choice. That has to be enough to make the old id stale.
  builder.queue("a.csv", false);
  const auto stale = FilesReview::ensure_current(builder.build(), review.files_review_id);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(),
            "stale_files_review_id: Files review is stale; refresh the Files view before updating the Dataset");
  EXPECT_EQ(stale.error().path(), std::nullopt);
}

TEST(FilesReviewSummaryTest, AcceptedFilesWithObservations) {
  auto no_inspection = good('c', 77);
  no_inspection.inspection_result.reset();
  const auto state = StateBuilder()
                         .accept("a.csv", true)
                         .scanned("a.csv", good('a', 10))
                         .accept("a/b.csv", false)
                         .scanned("a/b.csv", no_inspection)
                         .accept("gone.csv", true)
                         .accept("broken.csv", true)
                         .scanned("broken.csv", problem(DiagnosticStage::read, "io"))
                         .build();
  const auto list = accepted_files_with_observations(state);
  // Four files are accepted and three are listed: gone.csv was not observed and is left out.
  // Inclusion plays no part, since the excluded a/b.csv is present.
  ASSERT_EQ(list.size(), 3u);
  // The order goes by path components, not by raw characters. Compared as plain text "a.csv" would
  // come first, because '.' sorts before '/'; by components the folder "a" comes before "a.csv".
  EXPECT_EQ(list[0].path, "a/b.csv");
  EXPECT_EQ(list[0].size_bytes, 77u);
  // An observation without an inspection result is listed with a default one, so callers need not
  // handle an absent value.
  EXPECT_EQ(list[0].inspection, files::InspectionResult{});
  EXPECT_EQ(list[1].path, "a.csv");
  EXPECT_EQ(list[1].mtime_unix_seconds, 1700000000);
  EXPECT_EQ(list[1].mtime_nanos, 250u);
  EXPECT_EQ(list[1].inspection.receiver_serial, "100");
  // A file whose scan failed stays in the list with zero size and times. The zeros here stand for
  // no evidence, not for an empty file.
  EXPECT_EQ(list[2], (AcceptedFileEvidence{"broken.csv", 0, 0, 0, {}}));
}

}  // namespace
}  // namespace corv::project_dataset
