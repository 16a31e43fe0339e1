/*
 * Checks how the project-state document and the scan cache beside it are written, loaded,
 * validated and repaired, always through files on disk. Most tests store a known project with
 * write_populated, change its JSON with edit_document or a text replacement, and compare the next
 * load with an expected state, error text or repair reason. Another group loads repeatedly from
 * one directory to test the results kept in memory between loads. In that group each case starts
 * from the files the case before left behind, so the order of its table is part of the test.
 * Elsewhere the tables rebuild the project for every case.
 */
#include "core/project_control/project_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/json/parse.h"
#include "core/project_control/project_json.h"
#include "core/project_control/tests/store_test_support.h"

namespace corv::project_state {
namespace {

namespace fs = std::filesystem;
using store_testing::read_text;
using store_testing::snapshot;
using store_testing::write_text;

// Compared byte for byte with the stored file, so member order, the two-space indent and the
// missing final newline all count. The order is that of the typed writer and is not sorted:
// schema_version comes before accepted_project_revision.
const std::string kInitialDocument = R"({
  "schema_version": 1,
  "accepted_project_revision": "project-rev-initial",
  "registry": {
    "accepted_files": []
  },
  "staging": {
    "queued_inclusion_choices_by_path": {}
  },
  "dataset": {
    "records_build_id": "records-build-initial",
    "applied_at": "2026-03-04T05:06:07Z",
    "built_at": "2026-03-04T05:06:07Z",
    "parser_identity": {
      "type": "corvantiline-fcsv",
      "version": "0.8.7"
    },
    "ingestion_engine_identity": {
      "type": "corvantiline-duckdb-ingester",
      "version": "0.8.7"
    },
    "records_build_report": {
      "file_results": [],
      "summary": {
        "attempted_file_count": 0,
        "loaded_file_count": 0,
        "failed_file_count": 0,
        "record_count": 0
      }
    },
    "accepted_scan_evidence_by_path": {}
  }
})";

// Writing refuses a receipt in which either time is missing or blank. Fixed stamps also let whole
// documents and receipts be compared exactly.
ProjectStateDatasetSection stamped_receipt() {
  auto receipt = ProjectStateDatasetSection::initial();
  receipt.applied_at = "2026-03-04T05:06:07Z";
  receipt.built_at = "2026-03-04T05:06:07Z";
  return receipt;
}

// A project with two accepted logs, one loaded into the Dataset.
struct Populated {
  // The queued choice for b.csv must be the opposite of its registry flag, since a choice that
  // equals the flag is refused on load as staging_noop. Here the registry says false and staging
  // says true.
  ProjectStateHeader header{1, "project-rev-5", {{"logs/a.csv", true}, {"logs/b.csv", false}}};
  ProjectStateStagingSection staging{{{"logs/b.csv", true}}};
  // A lambda called on the spot builds the receipt step by step while the struct can still be made
  // without arguments. The parts have to agree with each other, or the load that follows a write
  // would refuse them.
  ProjectStateDatasetSection receipt = [] {
    auto receipt = stamped_receipt();
    receipt.records_build_id = "records-build-9";
    scan_cache::ProjectFileObservation evidence;
    evidence.observed_at = "2026-03-04T05:06:07Z";
    evidence.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::string(64, 'a')};
    evidence.inspection_result = files::InspectionResult{};
    receipt.accepted_scan_evidence_by_path["logs/a.csv"] = evidence;
    RecordsBuildFileResult result;
    result.path = "logs/a.csv";
    // The identity is taken from the same observation that is stored as accepted evidence, so the
    // two cannot differ. A loaded row without an identity is refused.
    result.record_identity = RecordIdentity::from_observation(evidence);
    result.record_count = 7;
    result.diagnostics.push_back(
        files::DiagnosticWire::from_issue(files::StructuredIssueWire::make(files::DiagnosticStage::load, "row_skipped", "m"),
                                          files::DiagnosticSeverity::warning));
    // Only a.csv gets a row, because the paths in the report must equal the paths the registry
    // includes, and b.csv is excluded there. Its queued inclusion does not count for this rule.
    receipt.records_build_report.file_results.push_back(result);
    // The order is attempted, loaded, failed, records. The numbers must be the totals of the rows
    // above: one file tried, one loaded, none failed, 7 records.
    receipt.records_build_report.summary = {1, 1, 0, 7};
    return receipt;
  }();
};

class ProjectStateTest : public store_testing::ScratchDir {
 protected:
  fs::path control() const { return root_ / "Corvantiline.project"; }
  fs::path state_file() const { return control() / "project-state.json"; }

  // Builds a new Populated on each call, so it also serves to put a damaged document back into its
  // known good form.
  void write_populated() {
    const Populated p;
    ASSERT_TRUE(write_sections(control(), p.header, p.staging, p.receipt).has_value());
  }

  // The stored document as a value, edited by `edit`, written back as text.
  template <class Edit>
  void edit_document(Edit edit) {
    // Going through a plain JSON value bypasses the checks of write_sections, which is how
    // documents that break the rules get onto the disk.
    json::Value value = json::parse(read_text(state_file())).value();
    edit(value);
    write_text(state_file(), value.dump(2));
  }
};

TEST_F(ProjectStateTest, NewProjectDocumentIsExact) {
  ASSERT_TRUE(write_sections(control(), initial_header(), {}, stamped_receipt()).has_value());
  EXPECT_EQ(read_text(state_file()), kInitialDocument);
  // The second argument is the repair flag. With false, a receipt that cannot be used makes the
  // load fail; with true it is set aside and the reason is kept in the state.
  auto state = load_control_state(control(), false);
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_EQ(state->receipt, stamped_receipt());
  EXPECT_EQ(state->header(), initial_header());

  // No scan cache was written, so there is no completed scan to take a time from and that field
  // stays empty. The other time comes from the receipt.
  const DatasetStatus status = dataset_status(*state);
  EXPECT_EQ(status, (DatasetStatus{"dataset_default", "project-rev-initial", "records-build-initial", std::nullopt,
                                   "2026-03-04T05:06:07Z", {}}));
}

TEST_F(ProjectStateTest, AssemblyRequiresBothReceiptTimes) {
  struct Case {
    std::optional<std::string> applied_at, built_at;
    std::string failure;
  };
  // applied_at is checked before built_at, so a receipt that lacks both reports only the first.
  // Blank text counts as empty, and U+2003 shows that this covers Unicode spaces as well as ASCII
  // ones. The bare "t" gets through, so at this point the times are checked for presence and not
  // for format.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "project-state dataset applied_at is required before publication"},
      {"t", std::nullopt, "project-state dataset built_at is required before publication"},
      {"t", "   ", "project-state dataset built_at must not be empty before publication"},
      {"\u2003", "t", "project-state dataset applied_at must not be empty before publication"},
  };
  for (const auto& c : cases) {
    auto receipt = ProjectStateDatasetSection::initial();
    receipt.applied_at = c.applied_at;
    receipt.built_at = c.built_at;
    auto written = write_sections(control(), initial_header(), {}, receipt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), "malformed_dataset_receipt");
    EXPECT_EQ(written.error().message(), c.failure);
  }
  EXPECT_FALSE(fs::exists(control()));  // nothing was written
}

TEST_F(ProjectStateTest, PopulatedStateRoundTripsAndDerivesItsValues) {
  write_populated();
  auto state = load_control_state(control(), false);
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  const Populated p;
  EXPECT_EQ(state->receipt, p.receipt);
  EXPECT_EQ(state->queued_inclusion_choices_by_path, p.staging.queued_inclusion_choices_by_path);

  // Queued choices are laid over the registry: b.csv is false there and true in staging, so it
  // comes out as included. The stored registry flag itself does not change.
  const auto effective = effective_accepted_files(*state);
  EXPECT_EQ(effective, (std::vector<AcceptedFileRecord>{{"logs/a.csv", true}, {"logs/b.csv", true}}));
  EXPECT_EQ(effective_included_path_set(*state), (std::set<std::string>{"logs/a.csv", "logs/b.csv"}));
  // b.csv has no observation and no evidence; a.csv falls back to its accepted evidence.
  EXPECT_EQ(included_observations(*state).size(), 1u);

  // Gathers its values from two places: the revision from the document's header, and the build id
  // and the count of 7 for a.csv from the receipt.
  auto receipt = load_records_receipt(control());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*receipt, (RecordsReceipt{"project-rev-5", "records-build-9", {{"logs/a.csv", 7}}, 7, 1}));
}

// Loads of an unchanged directory hand out the kept state; every change of either file, even in
// place and of the same size, or another repair flag, is seen by the next load.
TEST_F(ProjectStateTest, RepeatedLoadsSeeEveryChangeOfTheFiles) {
  write_populated();
  // Held as a value of its own, so later loads are compared with what the first one returned,
  // whatever happens to the kept state.
  const ProjectControlState first = load_control_state(control(), false).value();
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::function<void(const std::expected<ProjectControlState, JsonFileError>&)> check;
  };
  // Both texts must have the same length for the edit to keep the file size. Dropping the space
  // after the colon makes room for the longer word: a space and "true" take 5 bytes, as does
  // "false". If the old text is not found, replace throws and the test fails instead of going on
  // without the edit.
  const auto same_size_edit = [this](std::string from, std::string to) {
    std::string text = read_text(state_file());
    text.replace(text.find(from), from.size(), to);
    write_text(state_file(), text);
  };
  // The cases form one sequence on the same file. Going back to the good text after a refused load
  // also shows that a failure is not kept and handed out again.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, [&](const auto& state) { EXPECT_EQ(state.value().header(), first.header()); }},
      {"staging flipped in place",
       [&] { same_size_edit(R"("logs/b.csv": true)", R"("logs/b.csv":false)"); },
       [&](const auto& state) {
         ASSERT_FALSE(state.has_value());  // a choice equal to the registry flag is refused
         EXPECT_EQ(state.error().code(), "staging_noop");
       }},
      {"restored", [&] { same_size_edit(R"("logs/b.csv":false)", R"("logs/b.csv": true)"); },
       [&](const auto& state) { EXPECT_EQ(state.value().queued_inclusion_choices_by_path, first.queued_inclusion_choices_by_path); }},
      {"truncated", [&] { write_text(state_file(), "{"); },
       [&](const auto& state) { EXPECT_EQ(state.error().code(), "malformed_json"); }},
      {"rewritten", [&] { write_populated(); },
       [&](const auto& state) { EXPECT_EQ(state.value().receipt, first.receipt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    c.check(load_control_state(control(), false));
  }
}

// A change of the project state alone reuses the kept parse of the unchanged scan cache, checked
// again against the new registry; the state numbers tell which loads gave the same state.
TEST_F(ProjectStateTest, KeptScanCacheIsCheckedAgainEveryNewProjectState) {
  write_populated();
  // The observation is for b.csv, the file that leaves the registry and comes back below, so the
  // cache's usability depends on the registry alone.
  scan_cache::ProjectFileObservation observation;
  observation.observed_at = "2026-03-05T00:00:00Z";
  observation.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::string(64, 'b')};
  observation.inspection_result = files::InspectionResult{};
  const scan_cache::ScanCacheFile cache{
      1, {{"logs/b.csv", observation}}, scan_cache::CompletedFullScan{"scan-1", "2026-03-05T00:00:00Z", "project_tree"}};
  ASSERT_TRUE(scan_cache::write(control(), cache).has_value());
  const std::string populated = read_text(state_file());
  // Both sections have to change together. With b.csv gone from the registry, its queued choice
  // would make the load fail as a dangling reference before the scan cache mattered.
  const auto drop_b = [this] {
    edit_document([](json::Value& v) {
      v["registry"]["accepted_files"] = json::Value::array({json::Value{{"path", "logs/a.csv"}, {"included", true}}});
      v["staging"]["queued_inclusion_choices_by_path"] = json::Value::object();
    });
  };

  struct Case {
    std::string name;
    std::function<void()> edit;
    bool repair;
    bool same_state;  // the same number as the previous load
    bool cache_kept;  // the scan cache is usable with the new state
  };
  // When b.csv leaves the registry, the untouched cache still describes it and so cannot be used;
  // the load succeeds with an empty cache. When b.csv comes back the same cache counts again, so a
  // kept parse must not be written off after one refusal. Changing just the repair flag gives a
  // new number even though no file changed.
  const std::vector<Case> cases = {
      {"first load", [] {}, false, false, true},
      {"unchanged", [] {}, false, true, true},
      {"repair flag", [] {}, true, false, true},
      {"b.csv leaves the registry", drop_b, true, false, false},
      {"unchanged again", [] {}, true, true, false},
      {"b.csv comes back", [&] { write_text(state_file(), populated); }, true, false, true},
      {"scan cache removed", [&] { fs::remove(control() / "scan-cache.json"); }, true, false, false},
      {"scan cache back", [&] { ASSERT_TRUE(scan_cache::write(control(), cache).has_value()); }, true, false, true},
  };
  // The first case expects a different number from this one, so 0 must not be the number of a real
  // state.
  std::uint64_t previous = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    auto loaded = load_numbered_control_state(control(), c.repair);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->number == previous, c.same_state);
    EXPECT_EQ(loaded->state->scan_cache, c.cache_kept ? cache : scan_cache::ScanCacheFile::empty());
    // This load runs between two numbered ones. The unchanged cases still expect the earlier
    // number afterwards, so a plain load in between must not produce a new state.
    auto plain = load_control_state(control(), c.repair);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->scan_cache, loaded->state->scan_cache);
    EXPECT_EQ(plain->header(), loaded->state->header());
    previous = loaded->number;
  }
}

// States loaded from one scan-cache text hold one scan cache object, whatever else changed; a new
// text, or a cache that is not usable with the new registry, gives another. Editing a state's cache
// changes only that state's.
TEST_F(ProjectStateTest, StatesOfOneScanCacheTextShareTheCacheObject) {
  write_populated();
  scan_cache::ProjectFileObservation observation;
  observation.observed_at = "2026-03-05T00:00:00Z";
  observation.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::string(64, 'b')};
  const scan_cache::ScanCacheFile cache{
      1, {{"logs/b.csv", observation}}, scan_cache::CompletedFullScan{"scan-1", "2026-03-05T00:00:00Z", "project_tree"}};
  ASSERT_TRUE(scan_cache::write(control(), cache).has_value());
  const std::string populated = read_text(state_file());
  // Changes the project state but leaves the registry and the scan-cache file alone, so the cache
  // object should survive it.
  const auto set_staging = [this](json::Value choices) {
    edit_document([&](json::Value& v) { v["staging"]["queued_inclusion_choices_by_path"] = choices; });
  };

  struct Case {
    std::string name;
    std::function<void()> edit;
    bool same_object;  // the scan cache object of the previous load
  };
  // Each case is compared with the load just before it and not with the first one. The return of
  // b.csv therefore expects a different object, because the load before it held the empty cache.
  const std::vector<Case> cases = {
      {"first load", [] {}, false},
      {"staging emptied", [&] { set_staging(json::Value::object()); }, true},
      {"staging back", [&] { write_text(state_file(), populated); }, true},
      {"b.csv leaves the registry",
       [&] {
         edit_document([](json::Value& v) {
           v["registry"]["accepted_files"] = json::Value::array({json::Value{{"path", "logs/a.csv"}, {"included", true}}});
           v["staging"]["queued_inclusion_choices_by_path"] = json::Value::object();
         });
       },
       false},
      {"b.csv comes back", [&] { write_text(state_file(), populated); }, false},
      {"scan cache rewritten with other evidence",
       [&] {
         auto other = cache;
         // The new time has as many characters as the old one, so the size of the scan-cache file
         // does not give the change away.
         other.file_observations_by_path["logs/b.csv"].observed_at = "2026-03-06T00:00:00Z";
         ASSERT_TRUE(scan_cache::write(control(), other).has_value());
       },
       false},
      {"staging emptied again", [&] { set_staging(json::Value::object()); }, true},
  };
  // Holding the pointer keeps the earlier object alive during the next load. A new object
  // therefore cannot get the same address, and equal pointers really mean the same object. The
  // null start also makes the first load prove that it returns an object at all.
  std::shared_ptr<const scan_cache::ScanCacheFile> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    auto loaded = load_numbered_control_state(control(), false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->state->scan_cache.shared() == previous, c.same_object);
    previous = loaded->state->scan_cache.shared();
  }

  // The copied state shares its cache object with the kept state until edit() is called, which
  // gives the copy one of its own. Clearing the copy's observations therefore leaves the single
  // entry in the shared object, and the next load still hands that object out.
  ProjectControlState copy = *load_numbered_control_state(control(), false).value().state;
  copy.scan_cache.edit().file_observations_by_path.clear();
  EXPECT_NE(copy.scan_cache.shared(), previous);
  EXPECT_EQ(previous->file_observations_by_path.size(), 1u);
  EXPECT_EQ(load_numbered_control_state(control(), false).value().state->scan_cache.shared(), previous);
}

// Loads one after another take the receipt as the previous load read it wherever its text did not
// change; each must give what a load of the document alone gives, receipt failures and repair
// included, and see every change of the receipt however small.
TEST_F(ProjectStateTest, EveryLoadReadsTheReceiptAsAFreshLoadWould) {
  write_populated();
  const std::string populated = read_text(state_file());
  // Unlike edit_document, this keeps all other bytes as they are and can produce text that no JSON
  // value would give, such as a member that appears twice. The lengths may differ here. A failed
  // assertion ends only this lambda, not the test.
  const auto replace = [this](std::string from, std::string to) {
    std::string text = read_text(state_file());
    ASSERT_NE(text.find(from), std::string::npos) << from;
    text.replace(text.find(from), from.size(), to);
    write_text(state_file(), text);
  };
  const auto set_staging = [this](json::Value choices) {
    edit_document([&](json::Value& v) { v["staging"]["queued_inclusion_choices_by_path"] = choices; });
  };
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool repair;
  };
  // The build id changes by one character and the size stays the same. The record count is
  // replaced only at its first occurrence, so row and summary no longer agree, and the new layout
  // after it keeps that fault while changing only white space. The unreadable receipt is loaded
  // with repair, then with other staging beside it, then without repair, so the kept receipt
  // result must also respect the flag.
  const std::vector<Case> cases = {
      {"first load", [] {}, false},
      {"staging emptied", [&] { set_staging(json::Value::object()); }, false},
      {"staging back", [&] { write_text(state_file(), populated); }, false},
      {"build id changed in place", [&] { replace("records-build-9", "records-build-8"); }, false},
      {"record count changed in place", [&] { replace(R"("record_count": 7)", R"("record_count": 8)"); }, false},
      {"laid out again", [&] { write_text(state_file(), json::parse(read_text(state_file())).value().dump(4)); }, false},
      {"receipt unreadable", [&] { edit_document([](json::Value& v) { v["dataset"]["built_at"] = 5; }); }, true},
      {"staging changed beside it", [&] { set_staging(json::Value::object()); }, true},
      {"without repair", [] {}, false},
      {"dataset given twice", [&] { replace(R"("staging")", R"("dataset": {}, "staging")"); }, true},
      {"back to the document", [&] { write_text(state_file(), populated); }, false},
      {"dataset member gone", [&] { edit_document([](json::Value& v) { v.erase("dataset"); }); }, true},
      {"back again", [&] { write_text(state_file(), populated); }, true},
      {"staging flipped", [&] { set_staging(json::Value{{"logs/b.csv", true}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    const auto loaded = load_numbered_control_state(control(), c.repair);
    // The independent load is the yardstick. The table does not say which cases should fail; it
    // only requires both ways of loading to agree, in success and in failure.
    const auto fresh = load(control(), c.repair);
    // The message shows the error of whichever load failed, since the other one has none.
    ASSERT_EQ(loaded.has_value(), fresh.has_value()) << (loaded ? fresh.error() : loaded.error()).to_string();
    if (!fresh) {
      // Two failures agree only if their full texts match, so a kept result may not report an
      // older or vaguer error.
      EXPECT_EQ(loaded.error().to_string(), fresh.error().to_string());
      continue;
    }
    const ProjectControlState& state = *loaded->state;
    EXPECT_EQ(state.receipt, fresh->receipt);
    // With repair, a receipt that was set aside must give the same reason as a fresh load and not
    // merely the same replacement receipt.
    EXPECT_EQ(state.repair_reason, fresh->repair_reason);
    EXPECT_EQ(state.header(), fresh->header());
    EXPECT_EQ(state.staging(), fresh->staging());
  }
}

TEST_F(ProjectStateTest, SortedRewriteReadsBackLikeTheTypedDocument) {
  write_populated();
  const auto typed = load_control_state(control(), false).value();
  // Takes the document as a generic value, replaces one section and writes it with the generic
  // writer. That writer sorts the keys, so accepted_project_revision and dataset move ahead of
  // schema_version. The load after it shows that reading does not depend on member order.
  auto value = project_json::read_project_state_value(state_file()).value();
  value["staging"] = typed.staging().to_value();
  ASSERT_TRUE(project_json::write_value_atomic(state_file(), value).has_value());
  EXPECT_TRUE(read_text(state_file()).starts_with("{\n  \"accepted_project_revision\": \"project-rev-5\",\n  \"dataset\""));
  auto sorted = load_control_state(control(), false);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().to_string();
  EXPECT_EQ(sorted->receipt, typed.receipt);
  EXPECT_EQ(sorted->header(), typed.header());
}

// Each case stores a valid document, breaks it and expects the exact error. Where a case breaks
// two rules at once, the expected text settles which one is checked first. Unknown top-level
// members come before the schema version, and the registry comes before the dataset.
TEST_F(ProjectStateTest, ReadingRulesReportTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    // The full text in the form "code: message". Other code tells failures apart by the code, so
    // both halves are compared.
    std::string failure;
  };
  using V = json::Value;
  // Numbers are taken strictly: 1.0 is not an integer schema version and 12.0 is not a record
  // count. 4294967296 is 2^32 and must show up in full in the message; squeezed into 32 bits it
  // would become 0. A missing applied_at is a receipt error, while a null one is caught earlier by
  // the general null check and named by its location. The summary mismatch comes from a total of 8
  // against a single row of 7.
  const std::vector<Case> cases = {
      {"extra key first", [](V& v) { v["extra"] = 1; v["schema_version"] = 2; },
       "invalid_json_shape: project-state contains unknown top-level field \"extra\""},
      {"first extra key in byte order", [](V& v) { v["zeta"] = 1; v["alpha"] = 1; },
       "invalid_json_shape: project-state contains unknown top-level field \"alpha\""},
      {"schema missing", [](V& v) { v.erase("schema_version"); },
       "invalid_json_shape: project-state schema_version must be an integer"},
      {"schema 1.0", [](V& v) { v["schema_version"] = 1.0; },
       "invalid_json_shape: project-state schema_version must be an integer"},
      {"schema -1", [](V& v) { v["schema_version"] = -1; },
       "invalid_json_shape: project-state schema_version must be an integer"},
      {"schema 2", [](V& v) { v["schema_version"] = 2; },
       "unsupported_project_schema: unsupported project-state schema version 2"},
      {"schema 2^32", [](V& v) { v["schema_version"] = 4294967296ULL; },
       "unsupported_project_schema: unsupported project-state schema version 4294967296"},
      {"revision number", [](V& v) { v["accepted_project_revision"] = 7; },
       "invalid_json_shape: project-state accepted_project_revision must be a string"},
      {"revision empty", [](V& v) { v["accepted_project_revision"] = " "; },
       "invalid_project_control_state: project-state accepted_project_revision must not be empty"},
      {"registry missing", [](V& v) { v.erase("registry"); },
       "project_state_registry_invalid: project-state registry section is missing"},
      {"registry undecodable", [](V& v) { v["registry"]["accepted_files"][0]["Path"] = "x"; },
       "project_state_registry_invalid: project-state registry section is invalid: unknown field `Path`, "
       "expected `path` or `included`"},
      {"staging missing", [](V& v) { v.erase("staging"); },
       "project_state_staging_invalid: project-state staging section is missing"},
      {"duplicate accepted path", [](V& v) { v["registry"]["accepted_files"][1]["path"] = "logs/a.csv"; },
       "duplicate_project_file_path: duplicate accepted project file path logs/a.csv"},
      {"backslash path", [](V& v) { v["registry"]["accepted_files"][1]["path"] = "logs\\b.csv"; },
       "invalid_project_file_path: project-state registry path \"logs\\\\b.csv\" is not a canonical project "
       "file path"},
      {"dot path", [](V& v) { v["registry"]["accepted_files"][1]["path"] = "./b.csv"; },
       "invalid_project_file_path: project-state registry path \"./b.csv\" is not a canonical project file path"},
      {"staging noop", [](V& v) { v["staging"]["queued_inclusion_choices_by_path"]["logs/a.csv"] = true; },
       "staging_noop: staged inclusion for logs/a.csv matches accepted registry state"},
      {"dangling", [](V& v) { v["staging"]["queued_inclusion_choices_by_path"]["logs/c.csv"] = true; },
       "dangling_reference: staged inclusion references unknown project file path logs/c.csv"},
      {"dataset missing", [](V& v) { v.erase("dataset"); },
       "missing_dataset_receipt: project-state dataset section is missing"},
      {"applied_at missing", [](V& v) { v["dataset"].erase("applied_at"); },
       "malformed_dataset_receipt: project-state dataset section is invalid: missing field `applied_at`"},
      {"applied_at null", [](V& v) { v["dataset"]["applied_at"] = nullptr; },
       "invalid_json_shape: explicit null is not valid at /dataset/applied_at"},
      {"registry wins over dataset", [](V& v) { v.erase("dataset"); v["registry"]["accepted_files"][1]["path"] = "logs/a.csv"; },
       "duplicate_project_file_path: duplicate accepted project file path logs/a.csv"},
      {"summary extra key", [](V& v) { v["dataset"]["records_build_report"]["summary"]["x"] = 0; },
       "malformed_dataset_receipt: project-state dataset section is invalid: unknown field `x`, expected one of "
       "`attempted_file_count`, `loaded_file_count`, `failed_file_count`, `record_count`"},
      {"record_count 12.0",
       [](V& v) { v["dataset"]["records_build_report"]["file_results"][0]["record_count"] = 12.0; },
       "malformed_dataset_receipt: project-state dataset section is invalid: invalid type: floating point "
       "`12.0`, expected u64"},
      {"status Loaded", [](V& v) { v["dataset"]["records_build_report"]["file_results"][0]["status"] = "Loaded"; },
       "malformed_dataset_receipt: project-state dataset section is invalid: unknown variant `Loaded`, expected "
       "one of `loaded`, `unavailable`, `load_failed`"},
      {"summary mismatch", [](V& v) { v["dataset"]["records_build_report"]["summary"]["record_count"] = 8; },
       "records_build_report_summary_mismatch: dataset summary does not match built project-file receipt rows"},
      {"evidence outside registry",
       [](V& v) { v["dataset"]["accepted_scan_evidence_by_path"]["logs/z.csv"] = v["dataset"]["accepted_scan_evidence_by_path"]["logs/a.csv"]; },
       "accepted_scan_evidence_outside_registry: project-state dataset baseline path or inclusion set does not "
       "match the accepted registry: accepted scan evidence references logs/z.csv"},
      {"diagnostic identity by code",
       [](V& v) { v["dataset"]["records_build_report"]["file_results"][0]["diagnostics"][0]["identity"] = "load:logs/a.csv"; },
       "malformed_dataset_receipt: built project-file diagnostic for logs/a.csv has mismatched diagnostic "
       "identity"},
      {"loaded without identity",
       [](V& v) { v["dataset"]["records_build_report"]["file_results"][0].erase("record_identity"); },
       "malformed_dataset_receipt: loaded built project-file logs/a.csv requires record identity"},
      {"build paths differ from included paths",
       [](V& v) { v["registry"]["accepted_files"][0]["included"] = false; },
       "records_build_report_path_set_mismatch: records-build report paths do not match accepted included "
       "registry paths"},
  };
  for (const auto& c : cases) {
    // The edit of the previous case left a broken document, so each case starts by writing a valid
    // one.
    write_populated();
    edit_document(c.edit);
    // Taken after the edit, so the comparison below shows that a refused load neither repairs nor
    // rewrites any file in the directory.
    const auto before = snapshot(control());
    auto state = load_control_state(control(), false);
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error().to_string(), c.failure) << c.name;
    // Errors about a single project path are exempt from this check; all the other codes here must
    // point to the state file.
    if (state.error().code() != "invalid_project_file_path") {
      EXPECT_EQ(state.error().path(), state_file()) << c.name;
    }
    EXPECT_EQ(snapshot(control()), before) << c.name;
    fs::remove_all(control());
  }
}

TEST_F(ProjectStateTest, RepairSetsAnUnusableReceiptAsideButNeverABrokenRegistry) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string reason;  // empty: still fails with repair
  };
  using V = json::Value;
  // The first three cases spoil only the receipt, or its agreement with the registry, and an
  // initial receipt can take its place. Nothing can stand in for the registry or for an
  // unsupported schema, so those two still fail with the repair flag set.
  const std::vector<Case> cases = {
      {"dataset missing", [](V& v) { v.erase("dataset"); },
       "missing_dataset_receipt: project-state dataset section is missing"},
      {"summary mismatch", [](V& v) { v["dataset"]["records_build_report"]["summary"]["record_count"] = 8; },
       "records_build_report_summary_mismatch: dataset summary does not match built project-file receipt rows"},
      {"path set mismatch", [](V& v) { v["registry"]["accepted_files"][0]["included"] = false; },
       "records_build_report_path_set_mismatch: records-build report paths do not match accepted included "
       "registry paths"},
      {"registry missing", [](V& v) { v.erase("registry"); }, ""},
      {"schema 2", [](V& v) { v["schema_version"] = 2; }, ""},
  };
  for (const auto& c : cases) {
    write_populated();
    edit_document(c.edit);
    auto state = load_control_state(control(), true);
    if (c.reason.empty()) {
      EXPECT_FALSE(state.has_value()) << c.name;
    } else {
      ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().to_string();
      // The reason is the same text that a load without repair reports as its error.
      EXPECT_EQ(state->repair_reason, c.reason) << c.name;
      EXPECT_EQ(state->receipt, ProjectStateDatasetSection::initial()) << c.name;
      // This call takes no repair flag and still succeeds on the damaged receipt, returning the
      // status together with the reason. The initial receipt that replaces the damaged one has no
      // times, so there is no last sync time to show.
      auto status = load_dataset_status(control());
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->second, c.reason);
      EXPECT_EQ(status->first.last_sync_time, std::nullopt);
    }
    fs::remove_all(control());
  }
}

TEST_F(ProjectStateTest, UnusableScanCacheLoadsAsEmpty) {
  write_populated();
  // Three ways to be unusable: text that is not JSON, another schema version, and a cache
  // describing x.csv, which the registry does not list. None of them may stop the project state
  // itself from loading.
  for (const std::string& cache : {std::string("not json"), std::string("{\"schema_version\": 2, \"file_observations_by_path\": {}}"),
                                  std::string("{\"schema_version\": 1, \"file_observations_by_path\": {\"x.csv\": {\"observed_at\": \"t\"}},"
                                              " \"latest_completed_full_scan\": {\"scan_id\": \"s\", \"completed_at\": \"t\", \"scope\": \"project_tree\"}}")}) {
    write_text(control() / "scan-cache.json", cache);
    auto state = load_control_state(control(), false);
    ASSERT_TRUE(state.has_value()) << cache << ": " << state.error().to_string();
    EXPECT_EQ(state->scan_cache, scan_cache::ScanCacheFile::empty()) << cache;
    // Loading treats the cache as empty in memory only and leaves the unusable file on disk as it
    // was.
    EXPECT_EQ(read_text(control() / "scan-cache.json"), cache);
  }
}

TEST_F(ProjectStateTest, ScanCacheDecidesWhatIsMissingInScan) {
  write_populated();
  // A completed full scan that observed no files. Its completion time becomes the last scan time,
  // and neither registered log has an observation.
  scan_cache::ScanCacheFile cache{1, {}, scan_cache::CompletedFullScan{"scan-1", "2026-03-05T00:00:00Z", "project_tree"}};
  ASSERT_TRUE(scan_cache::write(control(), cache).has_value());
  auto state = load_control_state(control(), false).value();
  EXPECT_EQ(dataset_status(state).last_scan_time, "2026-03-05T00:00:00Z");
  // b.csv has no row in the receipt and qualifies. The next two paths lack a row as well, but one
  // has another extension and the other lies in a folder whose name starts with a dot, so neither
  // is in scope.
  EXPECT_TRUE(state.is_unreceipted_scope_path("logs/b.csv"));
  EXPECT_FALSE(state.is_unreceipted_scope_path("logs/b.txt"));
  EXPECT_FALSE(state.is_unreceipted_scope_path(".hidden/b.csv"));
  // b.csv is excluded in the registry; its queued inclusion keeps it relevant.
  EXPECT_EQ(dataset_relevant_files(state).size(), 2u);
  // Changes only the state in memory. Without its queued choice b.csv is merely an excluded
  // registry entry, so a.csv alone stays relevant.
  state.queued_inclusion_choices_by_path.clear();
  EXPECT_EQ(dataset_relevant_files(state), (std::vector<AcceptedFileRecord>{{"logs/a.csv", true}}));
}

TEST_F(ProjectStateTest, RevisionsAndTimes) {
  // Two revisions made back to back must differ, so the number cannot rest on a clock reading too
  // coarse to tell the two calls apart.
  const std::string first = new_project_revision();
  const std::string second = new_project_revision();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("project-rev-[0-9]+")));
  // Times before 1970 are held at the epoch, so -5 gives the same text as 0. The other two values
  // are a leap day in a century year that is divisible by 400, and the last second that fits a
  // four-digit year.
  EXPECT_EQ(utc_text_of(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text_of(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_text_of(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_TRUE(std::regex_match(utc_now_string(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  // The compact form has no spaces and puts type before version. These are the same values that
  // kInitialDocument holds as parser_identity, so a change of the parser's identity has to be made
  // in both places.
  EXPECT_EQ(IdentityObject::current_parser().serialize_compact(), R"({"type":"corvantiline-fcsv","version":"0.8.7"})");
}

// Codes are matched as exact, case-sensitive text, so a capital first letter is enough to miss.
// Receipt and build-report failures belong to the set, while staging and I/O failures do not.
TEST(RecoveryCodes, AreExactlyTheFifteen) {
  EXPECT_TRUE(is_records_recovery_error_code("missing_dataset_receipt"));
  EXPECT_TRUE(is_records_recovery_error_code("records_build_report_duplicate_or_noncanonical"));
  EXPECT_FALSE(is_records_recovery_error_code("staging_noop"));
  EXPECT_FALSE(is_records_recovery_error_code("io_error"));
  EXPECT_FALSE(is_records_recovery_error_code("Missing_dataset_receipt"));
}

}  // namespace
}  // namespace corv::project_state
