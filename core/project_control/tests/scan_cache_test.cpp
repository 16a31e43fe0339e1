/*
 * Exercises the scan cache's disk format, decoding, validation and comparison functions. Small
 * builders make an observation with facts, an observation with a problem, and a cache that carries
 * completed-scan metadata; the tests then change one field at a time, so an expected result can be
 * traced to that change. The format tests write a cache, compare its text and read it back, while
 * the validation and comparison tests work mostly on values in memory. Error texts are compared
 * word for word, so rewording a message in the implementation breaks these tests.
 */
#include "core/project_control/scan_cache.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/project_control/project_json.h"
#include "core/project_control/tests/store_test_support.h"

namespace corv::scan_cache {
namespace {

namespace fs = std::filesystem;
using files::DiagnosticStage;
using files::StructuredIssueWire;
using store_testing::read_text;
using store_testing::write_text;

class ScanCacheTest : public store_testing::ScratchDir {
 protected:
  // SetUp creates only root_, and the tests call write on this path without creating it first, so
  // a successful write also shows that the folder need not exist.
  fs::path control() const { return root_ / "Corvantiline.project"; }
};

// The result has evidence and no problem. Only receiver_serial is set among the inspection facts,
// which leaves the others to appear as null in the written text, and the negative mtime shows that
// seconds before 1970 are kept.
ProjectFileObservation observed(std::string fingerprint = "ab") {
  ProjectFileObservation observation;
  observation.observed_at = "2026-01-02T03:04:05Z";
  observation.last_confirmed_at = "2026-01-02T03:04:05Z";
  observation.content_fingerprint = ContentFingerprint{"sha256", std::move(fingerprint)};
  observation.filesystem_evidence = FilesystemEvidence{10, -5, 900};
  observation.inspection_result = files::InspectionResult{};
  observation.inspection_result->receiver_serial = "123";
  return observation;
}

// Fingerprint, evidence, inspection result and last_confirmed_at stay unset, the opposite of
// observed(). The identity comes from make, and the "read problem" case below passes only because
// it agrees with the stage and code.
ProjectFileObservation with_problem(DiagnosticStage stage, std::string code) {
  ProjectFileObservation observation;
  observation.observed_at = "2026-01-02T03:04:05Z";
  observation.problem = StructuredIssueWire::make(stage, std::move(code), "message");
  return observation;
}

// The version, scan id, completion time and scope used here all pass validation, so a test that
// wants a failure has to spoil exactly one of them or one observation.
ScanCacheFile completed(ObservationMap observations) {
  return {1, std::move(observations), CompletedFullScan{"scan-1", "2026-01-02T03:04:05Z", "project_tree"}};
}

TEST_F(ScanCacheTest, InitialDocumentIsExactAndReadsBackEmpty) {
  ASSERT_TRUE(write(control(), ScanCacheFile::empty()).has_value());
  EXPECT_EQ(read_text(control() / "scan-cache.json"),
            "{\n  \"schema_version\": 1,\n  \"file_observations_by_path\": {}\n}");
  auto cache = project_json::read_scan_cache(control() / "scan-cache.json");
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(*cache, ScanCacheFile::empty());
  // No completed scan is recorded here, which is accepted because there are no observations. The
  // "no completed scan" case further down shows the same gap rejected once an observation exists.
  EXPECT_TRUE(validate_completed_scan(control(), *cache).has_value());
}

TEST_F(ScanCacheTest, ObservationWritesPresentMembersOnlyAndNullFactsReadBack) {
  ScanCacheFile cache = completed({{"logs/a.csv", observed()}});
  cache.file_observations_by_path["logs/b.csv"] = with_problem(DiagnosticStage::read, "permission_denied");
  ASSERT_TRUE(write(control(), cache).has_value());
  const std::string text = read_text(control() / "scan-cache.json");
  // The match includes the indentation and the order of the keys, so a change to either in the
  // writer fails here even when the JSON means the same.
  EXPECT_NE(text.find("      \"filesystem_evidence\": {\n        \"size_bytes\": 10,\n        "
                      "\"mtime_unix_seconds\": -5,\n        \"mtime_nanos\": 900\n      },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"receiver_model\": null"), std::string::npos);
  EXPECT_NE(text.find("\"producer\": null,\n          \"records\": {}"), std::string::npos) << text;
  // The observation with a problem has no fingerprint, evidence or inspection key at all.
  const std::string second = text.substr(text.find("\"logs/b.csv\""));
  // The slice runs from the logs/b.csv key to the end of the text, so this holds only if
  // logs/a.csv, which does have a fingerprint, was written before it.
  EXPECT_EQ(second.find("content_fingerprint"), std::string::npos);
  EXPECT_EQ(second.find("last_confirmed_at"), std::string::npos);
  // The completed-scan metadata has to be the last member, and the file ends at the closing brace
  // without a newline.
  EXPECT_TRUE(text.ends_with("\"scope\": \"project_tree\"\n  }\n}"));

  auto back = project_json::read_scan_cache(control() / "scan-cache.json");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Whole-value equality covers what the text searches skip: null facts must come back unset and
  // the problem must keep its stage, code, identity and message.
  EXPECT_EQ(*back, cache);
}

// An observation may be stored as an object or as an array of its members in order. Five elements
// decode although six are expected, so the last may be left out, but four do not. The reported
// length is not simply the element count: an array of one element reports 2.
TEST_F(ScanCacheTest, DecodingFollowsTheRecordRules) {
  struct Case {
    std::string observations;  // the value of file_observations_by_path
    std::string error;         // empty: decodes
  };
  const std::string fingerprint = R"({"algorithm": "sha256", "value": "ab"})";
  // The first row uses the lowest signed 64-bit value for seconds and the highest unsigned 32-bit
  // value for nanoseconds. One more, 4294967296, and -1 are refused. Decoding checks only the
  // width of the type, as nanoseconds above 999999999 still pass.
  const std::vector<Case> cases = {
      {R"({"a.csv": ["t", "t", )" + fingerprint + R"(, [1, -9223372036854775808, 4294967295], {}]})", ""},
      {R"({"a.csv": ["t", "t", )" + fingerprint + R"(, [1, 2, 3]]})",
       "invalid length 4, expected struct ProjectFileObservation with 6 elements"},
      {R"({"a.csv": ["t"]})", "invalid length 2, expected struct ProjectFileObservation with 6 elements"},
      {R"({"a.csv": {"observed_at": "t", "filesystem_evidence": {"size_bytes": 1, "mtime_unix_seconds": 0,
          "mtime_nanos": 4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"a.csv": {"observed_at": "t", "filesystem_evidence": {"size_bytes": 1, "mtime_unix_seconds": 0,
          "mtime_nanos": -1}}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"a.csv": {"observed_at": "t", "problem": {"stage": "Read", "code": "c", "identity": "i",
          "message": "m"}}})",
       "unknown variant `Read`, expected one of `resolution`, `read`, `inspection`, `load`"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(R"({"schema_version": 1, "file_observations_by_path": )" + c.observations + "}");
    // The text must parse as JSON first, so that the errors compared below come from turning the
    // value into a ScanCacheFile and not from the parser.
    ASSERT_TRUE(value.has_value()) << c.observations;
    auto cache = json::from_value<ScanCacheFile>(*value);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(cache.has_value()) << c.observations << ": " << cache.error().display();
    } else {
      ASSERT_FALSE(cache.has_value()) << c.observations;
      EXPECT_EQ(cache.error().display(), c.error);
    }
  }
}

TEST_F(ScanCacheTest, StoredCacheRulesInOrder) {
  struct Case {
    std::string name;
    ScanCacheFile cache;
    std::string failure;  // empty: coherent
  };
  ScanCacheFile wrong_version = ScanCacheFile::empty();
  wrong_version.schema_version = 2;
  ScanCacheFile no_scan = completed({{"a.csv", observed()}});
  // The observations stay in place, so this breaks the rule that observations need the metadata of
  // a completed scan.
  no_scan.latest_completed_full_scan.reset();
  ScanCacheFile empty_id = completed({{"a.csv", observed()}});
  empty_id.latest_completed_full_scan->scan_id = "";
  // There are no observations here, which shows that the scope is checked even when the map is
  // empty.
  ScanCacheFile wrong_scope = completed({});
  wrong_scope.latest_completed_full_scan->scope = "project";
  auto blank_observed = observed();
  // A space and a tab are not an empty string, so this row tests that white space alone counts as
  // blank.
  blank_observed.observed_at = " \t";
  auto blank_confirmed = observed();
  // The optional is set but empty. Leaving it unset is allowed, as the observations built by
  // with_problem show.
  blank_confirmed.last_confirmed_at = "";
  auto wrong_identity = with_problem(DiagnosticStage::read, "permission_denied");
  // The stage is still read, so the matching identity would be "read:permission_denied"; only the
  // stage part of the text is wrong.
  wrong_identity.problem->identity = "inspection:permission_denied";

  // The last rows show how scope and stage combine. A path outside the scan scope, such as
  // notes.txt or a file in a hidden folder, may not hold facts, but notes.txt may hold a
  // resolution problem. The code not_found is refused even at that stage, because a missing path
  // must not be stored as an observation.
  const std::vector<Case> cases = {
      {"initial", ScanCacheFile::empty(), ""},
      {"version", wrong_version, "unsupported_project_schema: unsupported scan-cache schema version 2"},
      {"no completed scan", no_scan,
       "incoherent_scan_cache: scan-cache observations require completed full-scan metadata"},
      {"empty scan id", empty_id,
       "incoherent_scan_cache: completed scan-cache metadata requires a scan_id and completed_at"},
      {"scope", wrong_scope,
       "incoherent_scan_cache: completed scan-cache scope must be \"project_tree\", got \"project\""},
      {"non-canonical key", completed({{"logs//a.csv", observed()}}),
       "invalid_project_file_path: scan-cache observation path \"logs//a.csv\" is not a canonical project file "
       "path"},
      {"blank observed_at", completed({{"a.csv", blank_observed}}),
       "incoherent_scan_cache: scan-cache observation for a.csv requires observed_at"},
      {"empty last_confirmed_at", completed({{"a.csv", blank_confirmed}}),
       "incoherent_scan_cache: scan-cache observation for a.csv requires non-empty last_confirmed_at when present"},
      {"read problem", completed({{"a.csv", with_problem(DiagnosticStage::read, "permission_denied")}}), ""},
      {"load problem", completed({{"a.csv", with_problem(DiagnosticStage::load, "x")}}),
       "incoherent_scan_cache: scan-cache observation for a.csv stores a load-stage problem"},
      {"identity", completed({{"a.csv", wrong_identity}}),
       "incoherent_scan_cache: scan-cache observation for a.csv has mismatched problem identity"},
      {"not found", completed({{"a.csv", with_problem(DiagnosticStage::resolution, "not_found")}}),
       "incoherent_scan_cache: scan-cache observation for a.csv stores missing-path evidence"},
      {"text file", completed({{"notes.txt", observed()}}),
       "incoherent_scan_cache: scan-cache observation for notes.txt stores non-resolution evidence outside "
       "current scan scope"},
      {"text file, resolution problem",
       completed({{"notes.txt", with_problem(DiagnosticStage::resolution, "unsupported_extension")}}), ""},
      {"hidden folder", completed({{".hidden/a.csv", observed()}}),
       "incoherent_scan_cache: scan-cache observation for .hidden/a.csv stores non-resolution evidence outside "
       "current scan scope"},
  };
  for (const auto& c : cases) {
    auto checked = validate_completed_scan(control(), c.cache);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().to_string(), c.failure) << c.name;
    // Every other failure must name scan-cache.json as its path. For a bad observation key the
    // test leaves the reported path open.
    if (checked.error().code() != "invalid_project_file_path") {
      EXPECT_EQ(checked.error().path(), control() / "scan-cache.json") << c.name;
    }
  }
}

TEST_F(ScanCacheTest, ObservationsMustBelongToTheRegistryAndTheScanScope) {
  const ScanCacheFile cache = completed({{"a.csv", observed()},
                                         {"notes.txt", with_problem(DiagnosticStage::resolution, "x")},
                                         {"z.csv", observed()}});
  EXPECT_TRUE(validate_observations(control(), {"a.csv", "notes.txt", "z.csv"}, cache).has_value());
  EXPECT_EQ(validate_observations(control(), {"a.csv", "notes.txt"}, cache).error().to_string(),
            "incoherent_scan_cache: scan-cache observation for z.csv is outside the accepted file registry");
  // All three paths are outside an empty registry, yet the message names a.csv, so checking stops
  // at the first path in order.
  EXPECT_EQ(validate_observations(control(), {}, cache).error().message(),
            "scan-cache observation for a.csv is outside the accepted file registry");
  const ScanCacheFile outside = completed({{"notes.txt", observed()}});
  EXPECT_EQ(validate_observations(control(), {"notes.txt"}, outside).error().message(),
            "scan-cache observation for notes.txt is outside current scan scope");
}

// The comparisons are not symmetric: an absent first observation gives false for all three, while
// an absent second one counts as a change when the first holds a fingerprint. Times and the
// problem message are ignored. A new mtime changes the evidence but not the content, and new
// inspection facts count as changed content even under the same fingerprint.
TEST_F(ScanCacheTest, ObservationComparisons) {
  const auto base = observed("ab");
  auto other_print = observed("cd");
  auto other_time = observed("ab");
  other_time.filesystem_evidence->mtime_nanos = 100;
  auto other_facts = observed("ab");
  other_facts.inspection_result->receiver_serial = "999";
  auto only_times = observed("ab");
  only_times.observed_at = "2030-01-01T00:00:00Z";
  only_times.last_confirmed_at.reset();
  auto problem = with_problem(DiagnosticStage::read, "permission_denied");
  auto problem_other_message = problem;
  problem_other_message.problem->message = "other";
  auto problem_other_code = with_problem(DiagnosticStage::read, "io_error");
  // With neither a fingerprint nor a problem, losing this observation counts as no difference at
  // all.
  ProjectFileObservation no_fingerprint;
  no_fingerprint.observed_at = "t";

  struct Case {
    std::string name;
    const ProjectFileObservation* first;
    const ProjectFileObservation* second;
    // Expected results of observation_evidence_differs, observation_content_differs and
    // observation_differs, in that order.
    bool evidence, content, differs;
  };
  const std::vector<Case> cases = {
      {"first absent", nullptr, &base, false, false, false},
      {"second absent", &base, nullptr, true, true, true},
      {"second absent, no fingerprint", &no_fingerprint, nullptr, false, false, false},
      {"second absent, problem", &problem, nullptr, false, false, true},
      {"same", &base, &base, false, false, false},
      {"fingerprint", &base, &other_print, true, true, true},
      {"mtime", &base, &other_time, true, false, true},
      {"facts", &base, &other_facts, true, true, true},
      {"times only", &base, &only_times, false, false, false},
      {"problem vs none", &problem, &base, true, true, true},
      {"problem message only", &problem, &problem_other_message, false, false, false},
      {"problem code", &problem, &problem_other_code, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observation_evidence_differs(c.first, c.second), c.evidence) << c.name;
    EXPECT_EQ(observation_content_differs(c.first, c.second), c.content) << c.name;
    EXPECT_EQ(observation_differs(c.first, c.second), c.differs) << c.name;
  }
  EXPECT_FALSE(observation_maps_differ({{"a.csv", base}}, {{"a.csv", base}}));
  // Maps are compared strictly: a changed time or message, which the pairwise functions ignore,
  // makes two maps differ, and so does the same observation under another key.
  EXPECT_TRUE(observation_maps_differ({{"a.csv", base}}, {{"a.csv", only_times}}));
  EXPECT_TRUE(observation_maps_differ({{"a.csv", problem}}, {{"a.csv", problem_other_message}}));
  EXPECT_TRUE(observation_maps_differ({{"a.csv", base}}, {{"b.csv", base}}));
}

}  // namespace
}  // namespace corv::scan_cache
