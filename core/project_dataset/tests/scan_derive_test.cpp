/*
 * Checks the rules that turn a finished folder pass into new project state, using values built by
 * hand and no files on disk. One rule picks the accepted evidence for a single path, another
 * decides whether an observation is new or just confirmed, and derive_scan combines such decisions
 * into registry, counts and revision. Small builders supply observations that differ in chosen
 * fields alone, so a comparison that looks at too much or too little picks the wrong one.
 */
#include <gtest/gtest.h>

#include "core/project_dataset/scan_commit_derive.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::scan_publication {
namespace {

using files::DiagnosticStage;
using files::StructuredIssueWire;
using project_state::AcceptedFileRecord;
using scan_cache::ObservationMap;
using scan_cache::ProjectFileObservation;

// Both times start equal and the filesystem evidence is constant, so two results differ in digest
// or time alone. The result has a fingerprint and no problem.
ProjectFileObservation clean(std::string digest, std::string time = "2024-01-01T00:00:00Z") {
  ProjectFileObservation o;
  o.observed_at = time;
  o.last_confirmed_at = time;
  o.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::move(digest)};
  o.filesystem_evidence = scan_cache::FilesystemEvidence{10, 1, 2};
  return o;
}

// Works on its own copy, so the argument stays usable as the unchanged side of a comparison. The
// stage is fixed, which leaves the code as the part that tells problems apart.
ProjectFileObservation with_problem(ProjectFileObservation o, std::string code, std::string message = "m") {
  o.problem = StructuredIssueWire::make(DiagnosticStage::read, std::move(code), std::move(message));
  return o;
}

// An observation that says nothing about content: no fingerprint, no filesystem evidence and no
// problem.
ProjectFileObservation bare(std::string time = "2024-01-01T00:00:00Z") {
  ProjectFileObservation o;
  o.observed_at = time;
  return o;
}

// The empty path gives the 32-bit FNV-1a offset basis. For "a", 0x811c9dc5 xor 0x61 is 0x811c9da4,
// and multiplying by the prime 16777619 modulo 2^32 gives 0xe40c292c.
TEST(ScanDeriveTest, ProjectFileIdIsFnv1aWithoutZero) {
  EXPECT_EQ(project_file_id(""), 2166136261u);
  EXPECT_EQ(project_file_id("a"), 0xe40c292cu);
  EXPECT_EQ(project_file_id("logs/a.csv"), project_file_id("logs/a.csv"));
  EXPECT_NE(project_file_id("logs/a.csv"), project_file_id("logs/b.csv"));
}

// A queued choice, if there is one, decides over the registry's flag. An included file then keeps
// its previous evidence, even if that is none. An excluded file takes the scanned observation when
// its content or problem code differs, or when it had no evidence and the scan brings a
// fingerprint or a problem.
TEST(ScanDeriveTest, CarryOverOfAcceptedEvidence) {
  const ProjectFileObservation old_clean = clean("aa");
  struct Case {
    std::string name;
    bool included;
    // Three states: no queued choice, queued exclusion (false) and queued inclusion (true). A
    // plain bool could not tell the first two apart.
    std::optional<bool> queued;
    std::optional<ProjectFileObservation> previous;
    std::optional<ProjectFileObservation> scanned;
    // The expected evidence; an empty value means that the receipt gets no entry for the path.
    std::optional<ProjectFileObservation> kept;
  };
  const std::vector<Case> cases = {
      {"included keeps its evidence against new content", true, {}, old_clean, clean("bb"), old_clean},
      {"included keeps its evidence when not observed", true, {}, old_clean, {}, old_clean},
      {"included without evidence gets none", true, {}, {}, clean("bb"), {}},
      {"queued exclusion overrides included", true, false, old_clean, clean("bb"), clean("bb")},
      {"queued inclusion overrides excluded", false, true, old_clean, clean("bb"), old_clean},
      {"excluded takes differing content", false, {}, old_clean, clean("bb"), clean("bb")},
      {"excluded keeps evidence that differs only in times", false, {}, old_clean,
       clean("aa", "2025-05-05T00:00:00Z"), old_clean},
      {"excluded keeps evidence whose problem differs only in message", false, {},
       with_problem(old_clean, "io_error", "one"), with_problem(clean("aa", "2025-05-05T00:00:00Z"), "io_error", "two"),
       with_problem(old_clean, "io_error", "one")},
      {"excluded takes a problem of another code", false, {}, with_problem(old_clean, "io_error"),
       with_problem(old_clean, "permission_denied"), with_problem(old_clean, "permission_denied")},
      {"excluded keeps a problem evidence when the clean scan agrees", false, {}, with_problem(old_clean, "io_error"),
       old_clean, with_problem(old_clean, "io_error")},
      {"excluded not observed keeps its evidence", false, {}, old_clean, {}, old_clean},
      {"excluded not observed without evidence gets none", false, {}, {}, {}, {}},
      {"excluded without evidence takes a problem", false, {}, {}, with_problem(bare(), "io_error"),
       with_problem(bare(), "io_error")},
      {"excluded without evidence takes a fingerprint", false, {}, {}, clean("cc"), clean("cc")},
      {"excluded without evidence ignores a bare observation", false, {}, {}, bare(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationMap previous, scanned;
    std::map<std::string, bool> queued;
    // An absent value leaves its map without the key, which is a different input from an
    // observation that is present but bare.
    if (c.previous) previous["p.csv"] = *c.previous;
    if (c.scanned) scanned["p.csv"] = *c.scanned;
    if (c.queued) queued["p.csv"] = *c.queued;
    const auto kept = carry_over_accepted_evidence({"p.csv", c.included}, previous, scanned, queued);
    // Fatal, because the comparison below dereferences the expected value.
    ASSERT_EQ(kept.has_value(), c.kept.has_value());
    if (kept) {
      EXPECT_EQ(kept->first, "p.csv");
      // Full equality covers the times and the message, so it shows which side was returned. For
      // equal digests "aa", the 2024 time means the old evidence was kept and 2025 would mean the
      // scanned one.
      EXPECT_EQ(kept->second, *c.kept);
    }
  }
}

// When evidence and problem agree, the result joins two times: observed_at from the stored
// observation and last_confirmed_at from the new one. In any other case the new observation is
// returned whole.
TEST(ScanDeriveTest, ConfirmationKeepsTheFirstObservationTime) {
  const ProjectFileObservation first = clean("aa", "2024-01-01T00:00:00Z");
  ProjectFileObservation again = clean("aa", "2024-02-02T00:00:00Z");
  const ProjectFileObservation kept = detail::confirmed_observation(&first, again);
  EXPECT_EQ(kept.observed_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(kept.last_confirmed_at, "2024-02-02T00:00:00Z");
  // Any difference in evidence or problem, the message included, stores the new observation.
  ProjectFileObservation moved = again;
  // The value 3 is not among those clean() sets, so this one field differs while the digest stays
  // equal.
  moved.filesystem_evidence->mtime_nanos = 3;
  EXPECT_EQ(detail::confirmed_observation(&first, moved), moved);
  // Stricter than the carry-over rule, which ignores a change in a problem's message.
  const auto reworded = with_problem(again, "io_error", "other words");
  EXPECT_EQ(detail::confirmed_observation(&first, reworded), reworded);
  // A null pointer stands for a path without a stored observation, so there is no earlier time to
  // keep.
  EXPECT_EQ(detail::confirmed_observation(nullptr, again), again);
}

// Follows one pass through derive_scan, then feeds the result back to show that a repeat with
// equal input settles.
TEST(ScanDeriveTest, DerivationOfRegistryCountsAndRevision) {
  project_state::ProjectControlState loaded;
  loaded.accepted_project_revision = "project-rev-1";
  loaded.accepted_files = {{"gone-excluded.csv", false}, {"gone-staged.csv", false}, {"kept.csv", true},
                           {"other.txt", false}};
  loaded.queued_inclusion_choices_by_path = {{"gone-staged.csv", true}};
  loaded.receipt.accepted_scan_evidence_by_path = {{"kept.csv", clean("aa")}, {"gone-excluded.csv", clean("ee")}};

  detail::FolderPass pass;
  pass.discovered = {"kept.csv", "new.csv"};
  pass.observations = {{"kept.csv", clean("ab")}, {"new.csv", clean("nn")}};
  // Candidates are the union of registry and discovered paths in path order. kept.csv is in both
  // and appears once, with its included flag intact; new.csv joins as excluded.
  EXPECT_EQ(detail::scan_candidates(loaded, pass.discovered),
            (std::vector<AcceptedFileRecord>{{"gone-excluded.csv", false},
                                             {"gone-staged.csv", false},
                                             {"kept.csv", true},
                                             {"new.csv", false},
                                             {"other.txt", false}}));

  const auto derived = detail::derive_scan(loaded, pass, {"scan-1", "2024-03-03T00:00:00Z", "project_tree"});
  // gone-excluded.csv is missing and excluded: dropped. gone-staged.csv is staged for inclusion and
  // other.txt is outside the scan scope: both stay.
  EXPECT_EQ(derived.state.accepted_files, (std::vector<AcceptedFileRecord>{{"gone-staged.csv", false},
                                                                           {"kept.csv", true},
                                                                           {"new.csv", false},
                                                                           {"other.txt", false}}));
  // One new file (new.csv), no failures, one update (kept.csv, "ab" against the accepted "aa") and
  // one removal (gone-excluded.csv). The staged file is missing too but is not counted, since it
  // stays registered.
  EXPECT_EQ(derived.summary, (ScanSummary{1, 0, 1, 1}));
  EXPECT_EQ(derived.added_project_file_ids, std::set{project_file_id("new.csv")});
  EXPECT_EQ(derived.state.queued_inclusion_choices_by_path, loaded.queued_inclusion_choices_by_path);
  // kept.csv is included and holds on to "aa", new.csv takes what was seen, and the evidence of
  // the dropped file goes with it.
  EXPECT_EQ(derived.state.receipt.accepted_scan_evidence_by_path,
            (ObservationMap{{"kept.csv", clean("aa")}, {"new.csv", clean("nn")}}));
  EXPECT_NE(derived.state.accepted_project_revision, "project-rev-1");
  EXPECT_EQ(derived.state.scan_cache->file_observations_by_path, pass.observations);
  EXPECT_EQ(derived.state.scan_cache->latest_completed_full_scan->scan_id, "scan-1");

  // Nothing new, nothing gone, same evidence: the revision stays.
  project_state::ProjectControlState settled = derived.state;
  detail::FolderPass again{{"kept.csv", "new.csv"}, {{"kept.csv", clean("ab")}, {"new.csv", clean("nn")}}};
  // Relies on the registry being in path order: the first entry is gone-staged.csv and the last,
  // removed below, is other.txt. That leaves kept.csv and new.csv, exactly the paths of the second
  // pass.
  settled.accepted_files.erase(settled.accepted_files.begin());  // no staged-but-missing file
  settled.queued_inclusion_choices_by_path.clear();
  settled.accepted_files.pop_back();
  const auto unchanged = detail::derive_scan(settled, again, {"scan-2", "2024-03-04T00:00:00Z", "project_tree"});
  // An update to an included file does not move the revision, because its accepted evidence stays
  // "aa".
  EXPECT_EQ(unchanged.state.accepted_project_revision, settled.accepted_project_revision);
  EXPECT_EQ(unchanged.summary, (ScanSummary{0, 0, 1, 0}));  // kept.csv still differs from its accepted evidence
}

}  // namespace
}  // namespace corv::scan_publication
