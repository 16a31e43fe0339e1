/*
 * Pins down the id of a files review: a fixed prefix followed by the SHA-256 of a canonical JSON
 * document drawn from a project state. Helpers compute the document as a value tree and the id
 * through FilesReview::build, and the tests compare the two routes or inspect parts of the tree.
 * populated() supplies the shared sample state, and several edits address its entries by index, so
 * the order of its calls matters. The last test feeds hand-made and seeded random states to the
 * function that returns the same text directly, with the value tree as its reference.
 */
#include "core/project_dataset/review_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>

#include "core/project_dataset/files_review.h"
#include "core/project_dataset/review_identity.h"
#include "core/project_dataset/tests/review_fixtures.h"

namespace corv::review_hash {
namespace {

using namespace review_testing;
using json::Value;
using project_dataset::FilesReview;
using project_dataset::PendingSummary;
using review_identity::canonical_json;

// Gathers its inputs by the same steps as the direct lambda in the last test; the two must stay
// alike, or that comparison would run on different inputs.
Value document_of(const ProjectControlState& state) {
  const auto rows = FilesReview::rows_of(state);
  const auto cleanup = project_dataset::missing_cleanup_paths(state);
  return files_review_document(state, rows, PendingSummary::build(rows, state, cleanup.size()), cleanup);
}

std::string id_of(const ProjectControlState& state) { return FilesReview::build(state).files_review_id; }

// Returns a pointer into list, so list must be a named value that outlives its use. The result is
// null for an unlisted path, and the callers dereference at once, so they ask only for paths their
// state puts in the list.
const Value* entry_for(const Value& list, std::string_view path) {
  for (const auto& entry : list) {
    if (entry["path"] == path) return &entry;
  }
  return nullptr;
}

// Guards the whole format at once: a renamed key or a new field alters both text and digest. The
// two receipt times are set here yet appear nowhere in the expected text, because times stay out
// of the id.
TEST(FilesReviewIdTest, NewProjectDocumentAndIdAreExact) {
  ProjectControlState state;
  state.accepted_project_revision = "project-rev-initial";
  state.receipt = project_state::ProjectStateDatasetSection::initial();
  state.receipt.applied_at = "2026-01-01T00:00:00Z";
  state.receipt.built_at = "2026-01-01T00:00:00Z";
  // The raw string pieces join without any space between them. Version 0.8.7 occurs four times, in
  // the apply effect and in the receipt, so raising it takes new text here and a new digest below.
  EXPECT_EQ(
      canonical_json(document_of(state)),
      R"({"accepted_file_registry":[],"accepted_project_revision":"project-rev-initial","apply_effect":{"block_codes":[],)"
      R"("blocked":false,"cleanup_confirmation_required":false,"cleanup_paths":[],"ingestion_engine_identity":)"
      R"({"type":"corvantiline-duckdb-ingester","version":"0.8.7"},"parser_identity":{"type":"corvantiline-fcsv",)"
      R"("version":"0.8.7"},"project_control_effect":"none","records_effect":"none"},"dataset_receipt":)"
      R"({"accepted_project_revision":"project-rev-initial","accepted_scan_evidence":[],"ingestion_engine_identity":)"
      R"({"type":"corvantiline-duckdb-ingester","version":"0.8.7"},"parser_identity":{"type":"corvantiline-fcsv",)"
      R"("version":"0.8.7"},"records_build_id":"records-build-initial","records_build_report_rows":[],"state":"usable"},)"
      R"("full_scan":{"found_paths":[],"scope":"none","state":"absent"},"mode":"normal","observation_identities":[],)"
      R"("project_state_schema_version":"1","queued_inclusion_choices":[],"rows":[],"scan_cache_schema_version":"absent",)"
      R"("schema":"files-review-v1"})");
  // The digest as sha256sum computes it over those bytes.
  EXPECT_EQ(id_of(state), "files-review-v1:sha256:0ca9e6780c70dc50363604cbbf0301e5f01764045222e8571f7df80e2a94ca4a");
}

// A project with something of every kind: loaded, failed, excluded, scan problem, missing, queued.
StateBuilder populated() {
  // result() already gives a load_failed file one bad_row diagnostic and a record count of 0.
  // Pushing a copy of it makes two equal entries, which ReportRowsKeepRepeatedDiagnostics relies
  // on.
  auto failed = result("c.csv", good('c'), ProjectFileDiagnosticStatus::load_failed);
  failed.diagnostics.push_back(failed.diagnostics.front());
  // Order matters to the edits in later tests: accepted_files[3] is d.csv, and file_results[2] is
  // c.csv because current() adds the results of a.csv and b.csv first. The chain returns a
  // reference to a temporary, so the builder must be copied here; binding a reference would leave
  // it dangling.
  auto builder = StateBuilder()
                     .current("a.csv")
                     .current("b.csv", 'b')
                     .accept("c.csv", true)
                     .scanned("c.csv", good('c'))
                     .evidence("c.csv", good('c'))
                     .built(failed)
                     .accept("d.csv", false)
                     .scanned("d.csv", problem(DiagnosticStage::read, "permission_denied"))
                     .accept("gone.csv", false)
                     .queue("b.csv", false);
  return builder;
}

TEST(FilesReviewIdTest, IdChangesExactlyWhenTheReviewedFactsDo) {
  using Edit = std::function<void(ProjectControlState&)>;
  // Times, the scan id, message texts and the build report's summary stay out of the id. Reversing
  // accepted_files must not matter either, so the document cannot simply take over the registry's
  // own order.
  const std::vector<std::pair<std::string, Edit>> unchanged = {
      {"observation times",
       [](auto& s) {
         for (auto& [path, o] : s.scan_cache.edit().file_observations_by_path) {
           o.observed_at = "2030-01-01T00:00:00Z";
           o.last_confirmed_at = "2030-01-01T00:00:00Z";
         }
       }},
      {"scan id and time", [](auto& s) { s.scan_cache.edit().latest_completed_full_scan->scan_id = "scan-99";
                                         s.scan_cache.edit().latest_completed_full_scan->completed_at = "2030-01-01T00:00:00Z"; }},
      {"receipt times", [](auto& s) { s.receipt.applied_at = s.receipt.built_at = "2030-01-01T00:00:00Z"; }},
      {"problem message", [](auto& s) { s.scan_cache.edit().file_observations_by_path["d.csv"].problem->message = "other"; }},
      {"diagnostic message", [](auto& s) { s.receipt.records_build_report.file_results[2].diagnostics[0].message = "x"; }},
      {"build summary", [](auto& s) { s.receipt.records_build_report.summary.record_count = 12345; }},
      {"registry order", [](auto& s) { std::ranges::reverse(s.accepted_files); }},
  };
  // The edits are small: the fingerprint goes from 64 times a to one f and 63 times a, the record
  // count from 10 to 11. Registry flag turns the excluded d.csv into an included file, and dropped
  // choice removes the single queued entry, that of b.csv. New scanned path inserts an observation
  // for gone.csv through operator[], so the file stops being missing.
  const std::vector<std::pair<std::string, Edit>> changed = {
      {"queued choice", [](auto& s) { s.queued_inclusion_choices_by_path["a.csv"] = false; }},
      {"dropped choice", [](auto& s) { s.queued_inclusion_choices_by_path.clear(); }},
      {"registry flag", [](auto& s) { s.accepted_files[3].included = true; }},
      {"revision", [](auto& s) { s.accepted_project_revision = "project-rev-8"; }},
      {"scanned fingerprint", [](auto& s) { s.scan_cache.edit().file_observations_by_path["a.csv"].content_fingerprint->value[0] = 'f'; }},
      {"scanned mtime", [](auto& s) { s.scan_cache.edit().file_observations_by_path["a.csv"].filesystem_evidence->mtime_nanos = 1; }},
      {"scanned header fact", [](auto& s) { s.scan_cache.edit().file_observations_by_path["a.csv"].inspection_result->local_timezone = "UTC+1"; }},
      {"problem code", [](auto& s) { s.scan_cache.edit().file_observations_by_path["d.csv"].problem = files::StructuredIssueWire::make(DiagnosticStage::read, "busy", "m"); }},
      {"accepted evidence size", [](auto& s) { s.receipt.accepted_scan_evidence_by_path["a.csv"].filesystem_evidence->size_bytes = 1; }},
      {"no completed scan", [](auto& s) { s.scan_cache.edit().latest_completed_full_scan.reset(); }},
      {"scan scope", [](auto& s) { s.scan_cache.edit().latest_completed_full_scan->scope = "other"; }},
      {"new scanned path", [](auto& s) { s.scan_cache.edit().file_observations_by_path["gone.csv"] = good('g'); }},
      {"build id", [](auto& s) { s.receipt.records_build_id = "records-build-4"; }},
      {"receipt parser", [](auto& s) { s.receipt.parser_identity.version = "0.8.8"; }},
      {"record count", [](auto& s) { s.receipt.records_build_report.file_results[0].record_count = 11; }},
      {"diagnostic code", [](auto& s) { s.receipt.records_build_report.file_results[2].diagnostics[0].code = "other"; }},
      {"diagnostic severity", [](auto& s) { s.receipt.records_build_report.file_results[2].diagnostics[0].severity = DiagnosticSeverity::warning; }},
      {"repair", [](auto& s) { s.repair_reason = "broken"; }},
  };
  const std::string base = id_of(populated().build());
  EXPECT_TRUE(std::regex_match(base, std::regex("files-review-v1:sha256:[0-9a-f]{64}"))) << base;
  for (const auto& [name, edit] : unchanged) {
    auto state = populated().build();
    edit(state);
    EXPECT_EQ(id_of(state), base) << name;
  }
  for (const auto& [name, edit] : changed) {
    // A new state for each entry keeps edits from adding up; otherwise an edit without effect
    // would go unnoticed behind an earlier one that did change the id.
    auto state = populated().build();
    edit(state);
    EXPECT_NE(id_of(state), base) << name;
  }
}

// Reviews one after another, as a session builds them, reuse the baseline identity texts kept for a
// scan cache object. Each id must be the one the document's value tree gives, after changes that
// keep the object and after edits that give the state another, and the first state keeps its id.
TEST(FilesReviewIdTest, KeptBaselineTextsGiveTheIdOfAFreshComputation) {
  const auto fresh_id = [](const ProjectControlState& state) {
    return std::string(kFilesReviewIdPrefix) + review_identity::sha256_hex(canonical_json(document_of(state)));
  };
  // Writes through edit(), which here gives the state a scan cache object apart from the one it
  // shares with first, so the cases using it expect same_scan_cache to be false. at() throws for
  // an unknown path, where operator[] would quietly add an empty observation.
  const auto observation = [](ProjectControlState& s, const std::string& path) -> auto& {
    return s.scan_cache.edit().file_observations_by_path.at(path);
  };
  struct Case {
    std::string name;
    std::function<void(ProjectControlState&)> edit;
    bool same_scan_cache;
  };
  // The accepted header fact changes the receipt's evidence while the scan cache object stays
  // shared, so the texts kept for that object must not stand in for a.csv's accepted observation.
  const std::vector<Case> cases = {
      {"the same state", [](auto&) {}, true},
      {"another queued choice", [](auto& s) { s.queued_inclusion_choices_by_path["a.csv"] = false; }, true},
      {"accepted header fact", [](auto& s) { s.receipt.accepted_scan_evidence_by_path.at("a.csv").inspection_result->local_timezone = "UTC+2"; },
       true},
      {"scanned header fact", [&](auto& s) { observation(s, "a.csv").inspection_result->local_timezone = "UTC+1"; }, false},
      {"scanned mtime", [&](auto& s) { observation(s, "b.csv").filesystem_evidence->mtime_nanos = 7; }, false},
      {"scanned problem", [&](auto& s) { observation(s, "d.csv").problem->code = "busy"; }, false},
      {"observation gone", [](auto& s) { s.scan_cache.edit().file_observations_by_path.erase("c.csv"); }, false},
  };
  const ProjectControlState first = populated().build();
  const std::string base = fresh_id(first);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id_of(first), base);  // keeps the texts of the first state's scan cache
    ProjectControlState state = first;
    c.edit(state);
    EXPECT_EQ(state.scan_cache.shared() == first.scan_cache.shared(), c.same_scan_cache);
    // After an edit through edit(), texts kept for the old scan cache object no longer fit; using
    // them would give an id that differs from the fresh one.
    EXPECT_EQ(id_of(state), fresh_id(state));
    EXPECT_EQ(id_of(state), fresh_id(state));  // now from the texts kept for its own scan cache
    // The first state must still give base, which shows that the edit did not write through to the
    // object both states shared.
    EXPECT_EQ(fresh_id(first), base);
    EXPECT_EQ(id_of(first), base);
  }
}

// repair() puts the initial receipt in place and sets built_at only on request. That time makes
// the difference: without it the receipt counts as unavailable, with it as usable, although a
// repair reason is set in both cases.
TEST(FilesReviewIdTest, RepairModesAndReceiptUsability) {
  auto repair_message = populated();
  repair_message.repair("first reason", false);
  auto other_message = populated();
  other_message.repair("second reason", false);
  const Value document = document_of(repair_message.build());
  EXPECT_EQ(document["mode"], "repair_without_dataset_receipt");
  // The initial receipt does carry values, such as the build id records-build-initial in the exact
  // document above, but an unavailable receipt shows absent and empty lists in their place.
  EXPECT_EQ(canonical_json(document["dataset_receipt"]),
            R"({"accepted_project_revision":"absent","accepted_scan_evidence":[],"ingestion_engine_identity":"absent",)"
            R"("parser_identity":"absent","records_build_id":"absent","records_build_report_rows":[],"state":"unavailable"})");
  // The recovery text's content does not enter the id.
  EXPECT_EQ(id_of(repair_message.build()), id_of(other_message.build()));

  auto with_receipt = populated();
  with_receipt.repair("reason", true);
  EXPECT_EQ(document_of(with_receipt.build())["mode"], "repair_with_dataset_receipt");
  EXPECT_EQ(document_of(with_receipt.build())["dataset_receipt"]["state"], "usable");
}

TEST(FilesReviewIdTest, RowEntriesCarryBlockingCodeAndEligibility) {
  const Value rows = document_of(populated().build())["rows"];
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a.csv", "b.csv", "c.csv", "d.csv", "gone.csv"}));
  // An excluded file does not block despite its scan problem, hence the code none. Its baseline
  // can still be captured, because the receipt holds no evidence for d.csv.
  EXPECT_EQ(canonical_json(*entry_for(rows, "d.csv")),
            R"({"baseline_capture_eligible":true,"blocking_code":"none","dataset_action":"none",)"
            R"("effective_inclusion":"excluded","missing_cleanup_eligible":false,"path":"d.csv","scan_evidence_state":"problem"})");
  EXPECT_EQ((*entry_for(rows, "gone.csv"))["missing_cleanup_eligible"], true);
  EXPECT_EQ((*entry_for(rows, "a.csv"))["baseline_capture_eligible"], false);

  // The default builder has a completed scan, so a file without an observation counts as missing.
  // As this one is included, it blocks with the same code as a scan problem.
  const Value missing = document_of(StateBuilder().accept("lost.csv", true).build())["rows"][0];
  EXPECT_EQ(missing["blocking_code"], "included_file_scan_problem");
  EXPECT_EQ(missing["scan_evidence_state"], "missing");
}

TEST(FilesReviewIdTest, ObservationIdentitiesCoverEveryKnownPath) {
  auto accepted_problem = problem(DiagnosticStage::inspection, "unsupported_format");
  accepted_problem.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::string(64, 'e')};
  const auto state = StateBuilder()
                         .accept("report-only.csv", true)
                         .built(result("report-only.csv", good('r')))
                         .accept("now-broken.csv", true)
                         .scanned("now-broken.csv", problem(DiagnosticStage::read, "io"))
                         .built(result("now-broken.csv", good('n')))
                         .accept("fixed.csv", true)
                         .scanned("fixed.csv", good('f'))
                         .evidence("fixed.csv", accepted_problem)
                         .build();
  const Value identities = document_of(state)["observation_identities"];
  ASSERT_EQ(identities.size(), 3u);

  // With no scanned observation, the record identity falls back on the one in the build report.
  const Value& report_only = *entry_for(identities, "report-only.csv");
  EXPECT_EQ(report_only["baseline_identity"], "absent");
  EXPECT_EQ(report_only["problem_identity"], "absent");
  EXPECT_EQ(report_only["record_identity"]["identity_kind"], "successful_record");

  // A scan that ended in a problem stops that fallback, so the record identity is absent even
  // though the report lists a loaded result. The baseline identity is then that of the problem.
  const Value& now_broken = *entry_for(identities, "now-broken.csv");
  EXPECT_EQ(now_broken["record_identity"], "absent");
  EXPECT_EQ(now_broken["baseline_identity"]["identity_kind"], "problem");

  const Value& fixed = *entry_for(identities, "fixed.csv");
  EXPECT_EQ(fixed["baseline_identity"]["identity_kind"], "successful_baseline");
  EXPECT_EQ(fixed["problem_identity"], problem_identity("fixed.csv", *accepted_problem.problem));

  // The receipt part gives the problem in its short stage:code form, not as the full identity
  // object compared above.
  const Value evidence = document_of(state)["dataset_receipt"]["accepted_scan_evidence"];
  EXPECT_EQ((*entry_for(evidence, "fixed.csv"))["problem_identity"], "inspection:unsupported_format");
}

// Two equal diagnostics must stay two entries here, in contrast to identity facts, where repeats
// are dropped. Record counts appear as decimal strings, hence "0" and "10".
TEST(FilesReviewIdTest, ReportRowsKeepRepeatedDiagnostics) {
  const Value rows = document_of(populated().build())["dataset_receipt"]["records_build_report_rows"];
  const Value& failed = *entry_for(rows, "c.csv");
  EXPECT_EQ(failed["status"], "load_failed");
  EXPECT_EQ(failed["record_count"], "0");
  ASSERT_EQ(failed["diagnostic_identities"].size(), 2u);
  EXPECT_EQ(canonical_json(failed["diagnostic_identities"][0]),
            R"({"code":"bad_row","identity":"load:bad_row","severity":"error","stage":"load"})");
  EXPECT_EQ(failed["diagnostic_identities"][0], failed["diagnostic_identities"][1]);
  EXPECT_EQ((*entry_for(rows, "a.csv"))["record_count"], "10");
}

TEST(FilesReviewIdTest, BaselineCaptureEligibility) {
  const auto ok = good('a');
  auto state = StateBuilder().current("a.csv").accept("n.csv", true).scanned("n.csv", ok).build();
  EXPECT_FALSE(baseline_capture_eligible(state, "a.csv"));  // unchanged
  EXPECT_TRUE(baseline_capture_eligible(state, "n.csv"));   // no accepted evidence
  EXPECT_FALSE(baseline_capture_eligible(state, "absent.csv"));
  state.scan_cache.edit().file_observations_by_path["a.csv"].filesystem_evidence->mtime_unix_seconds += 1;
  EXPECT_TRUE(baseline_capture_eligible(state, "a.csv"));
}

// A random project state: paths with escapes and non-ASCII text, every observation kind, queued
// choices, evidence that matches the scan or not, build results with repeated diagnostics.
ProjectControlState random_state(std::mt19937& random) {
  // Yields 0 to n - 1, so n must be positive. A call uses up one number of the generator, so
  // adding or removing a pick shifts what later names and states receive.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The list is not in byte order: B.csv (0x42) sorts before a.csv (0x61), and the name starting
  // with 0xc3 comes after the ASCII ones. Ordering therefore matters, as does escaping for the
  // quote, tab, control byte and backslash.
  static const std::vector<std::string> names = {"a.csv", "B.csv", "dir/c.csv", "q\"uote.csv", "t\tab.csv",
                                                 "\xc3\xa9t\xc3\xa9.csv", "z/\x01.csv", "back\\slash.csv"};
  StateBuilder builder;
  if (pick(4) == 0) builder.without_completed_scan();
  const auto observation = [&]() {
    switch (pick(4)) {
      case 0: return problem(pick(2) == 0 ? DiagnosticStage::read : DiagnosticStage::inspection, "code" + std::to_string(pick(3)));
      case 1: {
        auto partial = good('p');
        partial.inspection_result.reset();
        if (pick(2) == 0) partial.content_fingerprint.reset();
        return partial;
      }
      default: {
        // Three digests, two sizes and three serials give 18 combinations, so a scan and evidence
        // drawn separately sometimes agree by chance.
        auto scanned = good(static_cast<char>('a' + pick(3)), 1000 + pick(2), std::to_string(pick(3)));
        if (pick(3) == 0) scanned.inspection_result->fathom_csv.records["RTM"] = {{"q\"k", "\xe2\x82\xac"}, {"n", ""}};
        return scanned;
      }
    }
  };
  for (const auto& name : names) {
    if (pick(5) == 0) continue;
    const bool included = pick(3) != 0;
    builder.accept(name, included);
    if (pick(3) == 0) builder.queue(name, !included);
    if (pick(4) != 0) builder.scanned(name, observation());
    if (pick(2) == 0) {
      // contains() is asked first because operator[] would insert an empty observation for a name
      // that was not scanned. evidence() takes its argument by value, so the receipt gets a copy.
      builder.evidence(name, pick(2) == 0 && builder.state().scan_cache->file_observations_by_path.contains(name)
                                 ? builder.state().scan_cache.edit().file_observations_by_path[name]
                                 : observation());
    }
    if (pick(2) == 0) {
      auto built = result(name, observation(), pick(3) == 0 ? ProjectFileDiagnosticStatus::load_failed
                                                            : ProjectFileDiagnosticStatus::loaded);
      if (pick(2) == 0) built.diagnostics.push_back(diagnostic(DiagnosticSeverity::warning, DiagnosticStage::read, "w"));
      // A loaded result starts without diagnostics, and front() on an empty vector is undefined,
      // so emptiness is checked first.
      if (pick(2) == 0 && !built.diagnostics.empty()) built.diagnostics.push_back(built.diagnostics.front());
      builder.built(std::move(built));
    }
  }
  // Must come after the loop, as repair() replaces the receipt and so discards the evidence and
  // results added there.
  if (pick(5) == 0) builder.repair("broken", pick(2) == 0);
  return builder.build();
}

TEST(FilesReviewIdTest, DirectBytesMatchTheDocumentsCanonicalText) {
  const auto direct = [](const ProjectControlState& state) {
    const auto rows = FilesReview::rows_of(state);
    const auto cleanup = project_dataset::missing_cleanup_paths(state);
    return files_review_canonical_bytes(state, rows, PendingSummary::build(rows, state, cleanup.size()), cleanup);
  };
  std::vector<std::pair<std::string, ProjectControlState>> cases = {
      {"empty", ProjectControlState{}},
      {"populated", populated().build()},
      {"repair without receipt", populated().repair("r", false).build()},
      {"repair with receipt", populated().repair("r", true).build()},
      {"no completed scan", populated().without_completed_scan().build()},
  };
  // The fixed seed repeats the same series of draws on each run. One generator feeds all the
  // states in turn, so random 17 is reached only by making the 17 before it.
  std::mt19937 random(20261217);
  for (int i = 0; i < 300; ++i) cases.emplace_back("random " + std::to_string(i), random_state(random));
  for (const auto& [name, state] : cases) EXPECT_EQ(direct(state), canonical_json(document_of(state))) << name;
}

}  // namespace
}  // namespace corv::review_hash
