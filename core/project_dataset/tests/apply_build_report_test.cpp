/*
 * Follows a records build from observed project files to the composed project state. The fixture
 * writes files under "project", stores an observation of each in an in-memory state, and ingests
 * the included ones into a database outside that folder. Tests then change the files, the ingest
 * result or the state, and check the guards, the outcome for each file and the next state. Order
 * matters throughout: an observation describes the file as it was when accepted, so a later change
 * on disk makes it stale.
 */
#include "core/project_dataset/apply_build_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/project_dataset/apply_guards.h"
#include "core/project_dataset/observation.h"
#include "core/project_dataset/tests/scan_fixture.h"
#include "core/records_db/records_db.h"
#include "tests/support/test_support.h"

namespace corv::apply_publication {
namespace {

namespace fs = std::filesystem;
using project_state::ProjectFileDiagnosticStatus;
using scan_cache::ProjectFileObservation;

std::string code_of(const std::expected<void, JsonFileError>& result) {
  return result ? "ok" : std::string(result.error().code());
}

// A project whose files were observed as a scan would, with the state made in memory, and a working
// database the included files are ingested into.
class BuildProject : public ::testing::Test {
 protected:
  // The row count comes from the generator's own report, which gives the outcome test an expected
  // value that does not pass through the ingest code.
  void add_log(const std::string& key, std::uint64_t index, bool included = true) {
    synth::LogReport report;
    scratch_.write(fs::path("project") / key, scan_test::synth_log(index, 4, 60, 7, &report));
    loaded_rows_[key] = report.loaded_rows;
    accept(key, included);
  }
  void add_text(const std::string& key, std::string_view text) {
    scratch_.write(fs::path("project") / key, text);
    accept(key, true);
  }
  // The file has to be in its final form first, since the observation records what is on disk now.
  // A failed ASSERT only leaves this helper; the calling test goes on.
  void accept(const std::string& key, bool included) {
    state_.accepted_files.push_back({key, included});
    auto observed = observe::observe_project_file(root(), key);
    ASSERT_TRUE(observed);
    state_.scan_cache.edit().file_observations_by_path[key] = *observed;
  }
  fs::path root() const { return scratch_.path() / "project"; }
  std::set<std::string> included() const { return project_state::effective_included_path_set(state_); }

  // Uses EXPECT because the fatal ASSERT macros return without a value and so work only in void
  // functions.
  records_db::IngestResult ingest() {
    auto inputs = ingest_inputs(root(), state_, included());
    EXPECT_TRUE(inputs) << inputs.error().to_string();
    auto db = records_db::RecordsDb::open_read_write(scratch_.path() / "work.duckdb");
    EXPECT_TRUE(db);
    return records_db::ingest_paths(*db, *inputs, true, {});
  }

  testing::ScratchDir scratch_;
  project_state::ProjectControlState state_;
  std::map<std::string, std::uint64_t> loaded_rows_;
};

// FNV-1a xors each byte into the hash, then multiplies by the prime 16777619 modulo 2^32. For "a"
// that is (2166136261 ^ 0x61) * 16777619, which gives 0xe40c292c.
TEST(ProjectFileId, IsTheFnv1aHashOfTheKey) {
  EXPECT_EQ(project_file_id_of(""), 2166136261u);
  EXPECT_EQ(project_file_id_of("a"), 0xe40c292cu);
  EXPECT_EQ(project_file_id_of("logs/a.csv"), project_file_id_of("logs/a.csv"));
  EXPECT_NE(project_file_id_of("logs/a.csv"), project_file_id_of("logs/b.csv"));
  // Each step depends only on the hash so far and the next byte, so two colliding stems stay equal
  // through the shared ".csv". An id alone therefore does not identify a file.
  EXPECT_EQ(project_file_id_of("costarring.csv"), project_file_id_of("liquid.csv"));  // a known collision
}

// Two files drop out for different reasons: bad.csv is included but its observation records a
// problem, and b.csv is not in the included set.
TEST_F(BuildProject, IngestInputsSkipProblemFilesAndRefuseChangedOnes) {
  add_log("a.csv", 0);
  add_text("bad.csv", "not a receiver log\n");
  add_log("b.csv", 1, false);
  auto inputs = ingest_inputs(root(), state_, included());
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].path, "a.csv");
  EXPECT_EQ((*inputs)[0].source_path, root() / "a.csv");
  EXPECT_EQ((*inputs)[0].project_file_id, project_file_id_of("a.csv"));

  // Only the modification time moves and the bytes stay the same; that is enough to refuse the
  // whole input list.
  fs::last_write_time(root() / "a.csv", fs::last_write_time(root() / "a.csv") + std::chrono::seconds(2));
  auto touched = ingest_inputs(root(), state_, included());
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().message(),
            "included project file a.csv changed before records build input ingest; scan files again before updating "
            "Dataset records");
  fs::remove(root() / "a.csv");
  auto gone = ingest_inputs(root(), state_, included());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("is no longer available under the reviewed scan evidence"), std::string::npos);
  EXPECT_EQ(gone.error().path(), root() / "a.csv");
}

// The build is accepted only if each ingested file yields a complete fingerprint equal to the
// reviewed one, and the file on disk still matches its observation.
TEST_F(BuildProject, BuiltSourcesMustMatchTheReviewedFingerprintsAndFiles) {
  add_log("a.csv", 0);
  add_log("b.csv", 1);
  auto result = ingest();
  EXPECT_EQ(code_of(apply_guards::verify_built_sources(root(), state_, included(), result)), "ok");

  struct Case {
    const char* name;
    std::function<void(records_db::IngestResult&)> damage;
    std::string message_part;
  };
  // Index 1 is b.csv, the last outcome, so pop_back makes it look as if it was never attempted.
  // The last case flips the lowest bit of the first fingerprint character, for example '0' to '1',
  // which keeps the length and changes only the value.
  const Case cases[] = {
      {"not attempted", [](auto& r) { r.outcomes.pop_back(); }, "b.csv was not attempted during records build"},
      {"no fingerprint", [](auto& r) { r.outcomes[1].content_fingerprint.reset(); },
       "did not produce a content fingerprint"},
      {"incomplete read", [](auto& r) { r.outcomes[1].content_fingerprint->complete = false; },
       "did not read a complete SHA-256 content fingerprint"},
      {"other bytes", [](auto& r) { r.outcomes[1].content_fingerprint->content_fingerprint.value[0] ^= 1; },
       "bytes did not match the reviewed scan evidence during records build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so one case's damage cannot cause the next one's error.
    auto damaged = result;
    c.damage(damaged);
    const auto checked = apply_guards::verify_built_sources(root(), state_, included(), damaged);
    ASSERT_EQ(code_of(checked), "stale_file_observation");
    EXPECT_NE(checked.error().message().find(c.message_part), std::string::npos) << checked.error().message();
  }

  // A file that was read whole but failed to parse still passes: this check is about which bytes
  // were read, not whether they could be loaded.
  auto parse_failed = result;
  parse_failed.outcomes[0].error = "unsupported format";
  EXPECT_EQ(code_of(apply_guards::verify_built_sources(root(), state_, included(), parse_failed)), "ok");

  // The ingest result is still the good one; only the file on disk has moved on. Both guards catch
  // the same change, and their wording tells at which stage it was seen.
  fs::last_write_time(root() / "b.csv", fs::last_write_time(root() / "b.csv") + std::chrono::seconds(2));
  const auto during = apply_guards::verify_built_sources(root(), state_, included(), result);
  EXPECT_NE(during.error().message().find("b.csv changed while records were being built"), std::string::npos);
  const auto after = apply_guards::verify_before_publication(root(), state_, included());
  EXPECT_NE(after.error().message().find("b.csv changed before records build publication"), std::string::npos);
}

// Five included files meet five fates: loaded, failed parse, unsupported format, missing, and
// never attempted. Entries follow the sorted path set, not the order of adding, so "b.csv" comes
// before "bad.csv" because '.' sorts below 'a'.
TEST_F(BuildProject, TheBuildOutcomeGivesEveryIncludedFileItsStatusAndLoadedRowCount) {
  add_log("a.csv", 0);
  add_log("b.csv", 1);
  add_log("skipped.csv", 2);
  add_text("bad.csv", "not a receiver log\n");
  state_.accepted_files.push_back({"gone.csv", true});
  state_.scan_cache.edit().file_observations_by_path["gone.csv"] = *observe::observe_project_file(root(), "gone.csv");
  auto result = ingest();
  // Only a.csv, b.csv and skipped.csv reach the ingest; the other two were held back by their
  // observations.
  ASSERT_EQ(result.outcomes.size(), 3u);
  result.outcomes[1].error = "b.csv: row 9: bad value";  // as if the parse failed
  result.outcomes[1].parse_totals.reset();
  // With its outcome gone and no problem in its observation, skipped.csv can only be reported as
  // not loaded.
  std::erase_if(result.outcomes, [](const auto& o) { return o.path == "skipped.csv"; });

  auto outcome = build_outcome(included(), state_, result, "records-build-9");
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->entries.size(), 5u);
  const auto& e = outcome->entries;
  EXPECT_EQ(e[0].path, "a.csv");
  EXPECT_EQ(e[0].status, ProjectFileDiagnosticStatus::loaded);
  EXPECT_EQ(e[0].record_count, loaded_rows_["a.csv"]);  // rows of the nine record tables only
  EXPECT_TRUE(e[0].diagnostics.empty());
  EXPECT_EQ(e[1].status, ProjectFileDiagnosticStatus::load_failed);
  EXPECT_EQ(e[1].diagnostics[0].code, "record_parse_error");
  EXPECT_EQ(e[1].diagnostics[0].identity, "load:record_parse_error");
  EXPECT_EQ(e[1].diagnostics[0].message, "b.csv: row 9: bad value");
  EXPECT_EQ(e[2].path, "bad.csv");
  EXPECT_EQ(e[2].status, ProjectFileDiagnosticStatus::load_failed);  // an inspection problem
  EXPECT_EQ(e[2].diagnostics[0].code, "unsupported_format");
  EXPECT_EQ(e[3].path, "gone.csv");
  EXPECT_EQ(e[3].status, ProjectFileDiagnosticStatus::unavailable);
  EXPECT_EQ(e[3].diagnostics[0].code, "not_found");
  EXPECT_EQ(e[4].diagnostics[0].code, "not_loaded");
  EXPECT_EQ(e[4].diagnostics[0].message, "project file was not loaded into records.duckdb");
  // Attempted counts every included file, even those that never reached the ingest, so it equals
  // loaded plus failed: 1 + 4.
  EXPECT_EQ(outcome->summary.attempted_file_count, 5u);
  EXPECT_EQ(outcome->summary.loaded_file_count, 1u);
  EXPECT_EQ(outcome->summary.failed_file_count, 4u);
  EXPECT_EQ(outcome->summary.record_count, loaded_rows_["a.csv"]);

  const auto results = records_build_file_results(state_, *outcome, result);
  ASSERT_EQ(results.size(), 5u);
  // The simulated parse failure left the fingerprint in place, so b.csv still gets an identity
  // from the ingest. bad.csv has no ingest outcome, and its identity comes from the observation
  // instead.
  EXPECT_EQ(results[1].record_identity->content_fingerprint, result.outcomes[1].content_fingerprint->content_fingerprint);
  EXPECT_EQ(results[3].record_identity, std::nullopt);  // a missing file has no identity
  EXPECT_EQ(results[2].record_identity,
            project_state::RecordIdentity::from_observation(state_.scan_cache.edit().file_observations_by_path["bad.csv"]));

  // The last accepted file is gone.csv. The ghost key has a queued choice but no accepted file
  // behind it, so the outcome is refused as a whole.
  state_.accepted_files.back().included = false;
  state_.queued_inclusion_choices_by_path["ghost.csv"] = true;
  std::set<std::string> with_ghost = included();
  with_ghost.insert("ghost.csv");
  const auto refused = build_outcome(with_ghost, state_, result, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "included project file ghost.csv not found");
}

// The last argument decides whether the baseline moves. Without it only the build id and build
// time change; with it the revision, applied time and accepted evidence are renewed and the queued
// choices are emptied.
TEST_F(BuildProject, ARecordsOnlyRebuildKeepsTheBaselineAndABaselineChangeRenewsIt) {
  add_log("a.csv", 0);
  add_log("x.csv", 1, false);
  state_.accepted_project_revision = "rev-old";
  state_.receipt.applied_at = "2026-01-01T00:00:00Z";
  state_.receipt.accepted_scan_evidence_by_path["a.csv"] = {};
  const RecordsBuildFacts facts{"records-build-2", "2026-02-02T02:02:02Z"};

  const auto kept = compose_records_change(state_, facts, {}, false);
  EXPECT_EQ(kept.header.accepted_project_revision, "rev-old");
  EXPECT_EQ(kept.receipt.applied_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(kept.receipt.built_at, "2026-02-02T02:02:02Z");
  EXPECT_EQ(kept.receipt.records_build_id, "records-build-2");
  EXPECT_EQ(kept.receipt.accepted_scan_evidence_by_path, state_.receipt.accepted_scan_evidence_by_path);

  const auto renewed = compose_records_change(state_, facts, {}, true);
  EXPECT_NE(renewed.header.accepted_project_revision, "rev-old");
  EXPECT_EQ(renewed.receipt.applied_at, "2026-02-02T02:02:02Z");
  // The old receipt had evidence for a.csv alone; the renewed one also covers x.csv, although that
  // file is excluded.
  EXPECT_EQ(renewed.receipt.accepted_scan_evidence_by_path.size(), 2u);
  EXPECT_TRUE(renewed.staging.queued_inclusion_choices_by_path.empty());

  // A rebuild must not invent an applied time from its build time when nothing was applied before.
  auto never_applied = state_;
  never_applied.receipt.applied_at.reset();
  EXPECT_EQ(compose_records_change(never_applied, facts, {}, false).receipt.applied_at, std::nullopt);

  // The opposite case: the baseline moves without a build, so the records build id stays as it
  // was.
  const auto baseline = compose_baseline_only(state_, "2026-03-03T03:03:03Z");
  EXPECT_NE(baseline.header.accepted_project_revision, "rev-old");
  EXPECT_EQ(baseline.receipt.records_build_id, state_.receipt.records_build_id);
  EXPECT_EQ(baseline.receipt.applied_at, "2026-03-03T03:03:03Z");
}

TEST_F(BuildProject, ExcludedFilesMissingFromTheLastScanLeaveTheRegistry) {
  add_log("a.csv", 0);
  state_.accepted_files.push_back({"left.csv", false});  // missing and excluded
  state_.accepted_files.push_back({"kept.csv", false});
  scratch_.write("project/kept.csv", scan_test::synth_log(3, 4, 10));
  // Stored by hand because accept() would register the file a second time. The observation is all
  // that separates kept.csv from left.csv: both are excluded, and only the unobserved one leaves
  // the registry.
  state_.scan_cache.edit().file_observations_by_path["kept.csv"] = *observe::observe_project_file(root(), "kept.csv");
  state_.scan_cache.edit().latest_completed_full_scan = {{"scan-1", "2026-01-01T00:00:00Z", "project_tree"}};
  const auto next = compose_records_change(state_, {"b", "2026-01-01T00:00:00Z"}, {}, true);
  EXPECT_EQ(next.header.accepted_files, (std::vector<project_state::AcceptedFileRecord>{{"a.csv", true},
                                                                                         {"kept.csv", false}}));
}

TEST(IngestRecords, IdentitiesComeFromCompleteFingerprintsLoadedOrNot) {
  auto outcome = [](std::string path, std::optional<records_db::FileFingerprint> fingerprint, bool loaded) {
    records_db::FileIngestOutcome o;
    o.path = std::move(path);
    o.content_fingerprint = std::move(fingerprint);
    if (!loaded) o.error = "bad";
    return o;
  };
  const std::vector<records_db::FileIngestOutcome> outcomes{
      outcome("a.csv", records_db::FileFingerprint{{"sha256", "aa"}, 1, true}, true),
      outcome("b.csv", records_db::FileFingerprint{{"sha256", "bb"}, 1, true}, false),
      outcome("c.csv", records_db::FileFingerprint{{"sha256", "cc"}, 1, false}, false),
      outcome("d.csv", std::nullopt, false),
      outcome("a.csv", records_db::FileFingerprint{{"sha256", "a2"}, 1, true}, true)};

  const auto identities = record_identities_by_path(outcomes);

  ASSERT_EQ(identities.size(), 2u);
  EXPECT_EQ(identities.at("a.csv").content_fingerprint->value, "a2");
  EXPECT_EQ(identities.at("b.csv").identity_schema, "record-identity-v1");
  EXPECT_EQ(*identities.at("b.csv").content_fingerprint, (records_db::ContentFingerprint{"sha256", "bb"}));
  EXPECT_TRUE(identities.at("b.csv").inspection_facts.empty());
}

}  // namespace
}  // namespace corv::apply_publication
