/*
 * Runs complete scans over real project folders and checks what reaches disk. The tests lay out
 * files, scan, and usually reload the saved state to compare the file registry, the scan's
 * observations, the accepted evidence and the revision; progress messages are collected through an
 * optional vector. Several tests need a scan before include_as_applied, since that helper copies
 * observations the scan has stored, and then a second scan to see how included and excluded files
 * part ways. Later tests disturb the run itself, by hooks that alter files once opened, by
 * permissions, or by recovery files left in the control folder.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "core/json/codec.h"
#include "core/project_dataset/observation_testing.h"
#include "core/project_dataset/tests/scan_fixture.h"

namespace corv::scan_publication {
namespace {

namespace fs = std::filesystem;
using files::DiagnosticStage;
using project_dataset::FilesRescanPhase;
using project_dataset::FilesRescanProgress;
using project_state::AcceptedFileRecord;
using scan_cache::ProjectFileObservation;
using scan_test::ScanProject;

using Registry = std::vector<AcceptedFileRecord>;

// Paths come out in the map's own iteration order. Callers compare the result with sorted lists,
// so these checks rely on the map iterating by path.
std::vector<std::string> paths_of(const scan_cache::ObservationMap& map) {
  std::vector<std::string> paths;
  for (const auto& [path, observation] : map) paths.push_back(path);
  return paths;
}

// Returns a reference into `state`, so the caller must keep that state alive in a named variable
// while using it. A missing path fails the test but yields a static empty observation, which lets
// the remaining checks run without dereferencing end(). The scan cache itself must be present.
const ProjectFileObservation& observation(const project_state::ProjectControlState& state, const std::string& path) {
  static const ProjectFileObservation none;
  const auto it = state.scan_cache->file_observations_by_path.find(path);
  EXPECT_NE(it, state.scan_cache->file_observations_by_path.end()) << path;
  return it == state.scan_cache->file_observations_by_path.end() ? none : it->second;
}

// Backup, marker and tombstone are the files a publication may leave in the control folder; after
// a completed scan none of the three may remain.
void expect_no_recovery_files(const ScanProject& project) {
  for (const auto name : {kScanBackupName, kScanMarkerName, kScanTombstoneName}) {
    EXPECT_FALSE(fs::exists(project.control() / name)) << name;
  }
}

// Marks `paths` included as an applied Dataset would: a loaded build result each, and the current
// scan observation as their accepted evidence.
void include_as_applied(const ScanProject& project, const std::set<std::string>& paths) {
  // Needs a prior scan, because both the registry entries and the observations come from the
  // loaded state. The change is a read, edit and write of the whole state, so a state the caller
  // loaded earlier is stale afterwards.
  auto state = project.load();
  auto& report = state.receipt.records_build_report;
  for (auto& record : state.accepted_files) {
    // Walks the registry rather than `paths`, so a name that is not registered is passed over
    // without an error.
    if (!paths.contains(record.path)) continue;
    record.included = true;
    const ProjectFileObservation& seen = observation(state, record.path);
    // This copy is what later scans must preserve: once the file is included, new content changes
    // its observation but not this entry.
    state.receipt.accepted_scan_evidence_by_path[record.path] = seen;
    project_state::RecordsBuildFileResult result;
    result.path = record.path;
    result.record_identity = project_state::RecordIdentity{"record-identity-v1", seen.content_fingerprint, {}};
    result.status = project_state::ProjectFileDiagnosticStatus::loaded;
    report.file_results.push_back(result);
  }
  // Both counts come from the full result list, not from the number of paths added here, so they
  // stay in step with the list even if the report already held results.
  report.summary.attempted_file_count = report.file_results.size();
  report.summary.loaded_file_count = report.file_results.size();
  // A fatal assertion in a helper returns from the helper alone; the calling test carries on after
  // it.
  ASSERT_TRUE(project_state::write(project.control(), state));
}

// Seven files should be registered: four generated logs and three real exports. The other five
// writes each miss the scan scope for a different reason: wrong extension, a .csv that is not the
// last extension, a dot folder, and a file name or folder name with a byte that is not UTF-8.
TEST(ScanCommitTest, GeneratedAndRealLogsAreObservedAndOtherFilesLeftOut) {
  ScanProject project;
  // Sized up front because the loop hands out the address of each element to be filled in.
  std::vector<synth::LogReport> reports(4);
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The file name and the content are built from the same four numbers, passed in a different
    // order; they have to agree for the source_filename check further down.
    project.write("logs/" + synth::log_file_name({7, i, 4, 200}), scan_test::synth_log(i, 4, 200, 7, &reports[i]));
  }
  project.copy_real(scan_test::kRealLog, std::string("real/") + std::string(scan_test::kRealLog));
  project.copy_real(scan_test::kRealLongLog, std::string("real/") + std::string(scan_test::kRealLongLog));
  project.copy_real(scan_test::kOlderExport, std::string("real/") + std::string(scan_test::kOlderExport));
  project.write("notes.txt", "not a log");
  project.write("real/export.csv.bak", "not a log");
  project.write(".cache/hidden.csv", scan_test::synth_log(0));
  project.write("stray\xff.csv", scan_test::synth_log(1));         // a name that is not UTF-8 text
  project.write("folder\xfe/inside.csv", scan_test::synth_log(2));  // a folder no key can name
  // Read before the scan, since afterwards the saved state already carries the new revision.
  const std::string revision_before = project.load().accepted_project_revision;

  std::vector<FilesRescanProgress> progress;
  const ScanCommitOutcome outcome = project.scan(&progress).value();
  const auto state = project.load();

  std::vector<std::string> expected;
  for (const auto& report : reports) expected.push_back("logs/" + report.file_name);
  for (auto name : {scan_test::kRealLongLog, scan_test::kRealLog, scan_test::kOlderExport}) {
    expected.push_back("real/" + std::string(name));
  }
  // The list was built group by group, while registry, maps and progress are in path order, so it
  // has to be sorted before it can be compared by position.
  std::ranges::sort(expected);
  Registry registry;
  std::set<std::uint32_t> ids;
  for (const auto& path : expected) {
    // Newly found files enter the registry as excluded.
    registry.push_back({path, false});
    ids.insert(project_file_id(path));
  }
  EXPECT_EQ(state.accepted_files, registry);
  EXPECT_EQ(paths_of(state.scan_cache->file_observations_by_path), expected);
  EXPECT_EQ(paths_of(state.receipt.accepted_scan_evidence_by_path), expected);
  EXPECT_EQ(outcome.added_project_file_ids, ids);
  // The four counts are new valid files, inspection failures, updated files and removed missing
  // excluded files. Here 6 + 1 accounts for all seven candidates, the older export being the
  // failure.
  EXPECT_EQ(outcome.summary, (ScanSummary{6, 1, 0, 0}));
  EXPECT_FALSE(outcome.warning);
  EXPECT_NE(state.accepted_project_revision, revision_before);
  ASSERT_TRUE(state.scan_cache->latest_completed_full_scan);
  EXPECT_EQ(state.scan_cache->latest_completed_full_scan->scope, "project_tree");
  EXPECT_TRUE(state.scan_cache->latest_completed_full_scan->scan_id.starts_with("scan-"));

  for (const auto& report : reports) {
    const auto& seen = observation(state, "logs/" + report.file_name);
    EXPECT_FALSE(seen.problem);
    ASSERT_TRUE(seen.inspection_result);
    EXPECT_EQ(seen.inspection_result->receiver_serial, report.inspection.receiver_serial);
    EXPECT_EQ(seen.inspection_result->source_filename, report.inspection.source_filename);
    EXPECT_EQ(seen.filesystem_evidence->size_bytes, report.bytes);
  }
  for (auto name : {scan_test::kRealLog, scan_test::kRealLongLog}) {
    const auto& seen = observation(state, "real/" + std::string(name));
    EXPECT_FALSE(seen.problem);
    EXPECT_TRUE(seen.inspection_result && seen.inspection_result->source_filename);
  }
  // A file in an unsupported format is still registered and observed. It carries a problem whose
  // identity joins the stage and the code with a colon.
  const auto& older = observation(state, "real/" + std::string(scan_test::kOlderExport));
  ASSERT_TRUE(older.problem);
  EXPECT_EQ(older.problem->identity, "inspection:unsupported_format");

  // Four messages surround the per-file ones: discovery, the start of inspection with 0 of 7,
  // publishing and completion. With seven files that makes 11, so file i sits at index i + 2,
  // publishing at 9 and completion at 10.
  ASSERT_EQ(progress.size(), expected.size() + 4);
  EXPECT_EQ(progress.front(), (FilesRescanProgress{FilesRescanPhase::discovering_files, 0, 0, std::nullopt}));
  EXPECT_EQ(progress[1], (FilesRescanProgress{FilesRescanPhase::inspecting_files, 0, 7, std::nullopt}));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(progress[i + 2], (FilesRescanProgress{FilesRescanPhase::inspecting_files, static_cast<std::uint32_t>(i + 1),
                                                    7, expected[i]}));
  }
  EXPECT_EQ(progress[progress.size() - 2].phase, FilesRescanPhase::publishing_scan_cache);
  EXPECT_EQ(progress.back().phase, FilesRescanPhase::complete);
  expect_no_recovery_files(project);
}

// Scans the same bytes twice, with one included, one excluded and one failing file, so that a
// needless rewrite would show in whichever group it touched.
TEST(ScanCommitTest, ASecondScanOfAnUnchangedFolderChangesNoObservation) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.write("b.csv", scan_test::synth_log(1));
  project.write("bad.csv", "no receiver log here\n");
  project.scan_ok();
  include_as_applied(project, {"a.csv"});
  // Loaded after include_as_applied, because that call rewrites the receipt that is compared
  // below.
  const auto first = project.load();

  const ScanCommitOutcome outcome = project.scan_ok();
  const auto second = project.load();
  EXPECT_EQ(outcome.summary, (ScanSummary{0, 1, 0, 0}));  // the failing file is counted again
  EXPECT_TRUE(outcome.added_project_file_ids.empty());
  EXPECT_EQ(second.accepted_project_revision, first.accepted_project_revision);
  EXPECT_EQ(second.accepted_files, first.accepted_files);
  EXPECT_EQ(second.receipt, first.receipt);
  // The new scan id proves that the second scan was published; otherwise the equalities around it
  // would also hold if nothing had been written.
  EXPECT_NE(second.scan_cache->latest_completed_full_scan->scan_id, first.scan_cache->latest_completed_full_scan->scan_id);
  // Fatal, so that the loop below looks up paths known to exist in both maps.
  ASSERT_EQ(paths_of(second.scan_cache->file_observations_by_path), paths_of(first.scan_cache->file_observations_by_path));
  for (const auto& [path, old] : first.scan_cache->file_observations_by_path) {
    ProjectFileObservation now = observation(second, path);
    EXPECT_EQ(now.observed_at, old.observed_at) << path;
    now.last_confirmed_at = old.last_confirmed_at;  // the only member a confirmation moves
    EXPECT_EQ(now, old) << path;
  }
}

// Puts one included and one excluded file through both replacement and deletion, and adds an
// included file that changes in time alone. The same event must leave different traces depending
// on whether the file is included.
TEST(ScanCommitTest, TouchedReplacedDeletedAndAddedFilesShowAsTheyChanged) {
  ScanProject project;
  const std::vector<std::string> names = {"inc.csv", "inc-gone.csv", "exc.csv", "exc-gone.csv", "touched.csv"};
  // The first argument wraps (4 % 4 gives 0 for touched.csv), while the last runs from 20 to 24,
  // so no two files are generated from the same arguments.
  for (std::uint64_t i = 0; i < names.size(); ++i) project.write(names[i], scan_test::synth_log(i % 4, 4, 200, 20 + i));
  project.scan_ok();
  include_as_applied(project, {"inc.csv", "inc-gone.csv", "touched.csv"});
  const auto before = project.load();

  // touched.csv: same bytes, new time. inc.csv and exc.csv: new bytes. Two files deleted, two added.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  // UTIME_OMIT leaves the access time alone and the second entry sets the modification time, which
  // is read back at the end of the test.
  ASSERT_EQ(::utimensat(AT_FDCWD, (project.root() / "touched.csv").c_str(), times, 0), 0);
  project.write("inc.csv", scan_test::synth_log(3, 4, 250, 11));
  project.write("exc.csv", scan_test::synth_log(3, 4, 260, 12));
  fs::remove(project.root() / "inc-gone.csv");
  fs::remove(project.root() / "exc-gone.csv");
  project.write("new.csv", scan_test::synth_log(1, 4, 100, 13));
  project.write("new-bad.csv", "VEMCO? no.\n");

  // Deleting inc-gone.csv does not count as a removal, because an included file stays registered;
  // the single removal is exc-gone.csv.
  const ScanCommitOutcome outcome = project.scan_ok();
  const auto after = project.load();
  // updated: touched (time), inc (bytes), exc (bytes); new: new.csv; failures: new-bad.csv.
  EXPECT_EQ(outcome.summary, (ScanSummary{1, 1, 3, 1}));
  // The added ids cover newly registered files whether or not they could be read, so new-bad.csv
  // is here although the summary counts it as a failure and not as a valid new file.
  EXPECT_EQ(outcome.added_project_file_ids, (std::set{project_file_id("new-bad.csv"), project_file_id("new.csv")}));
  EXPECT_EQ(after.accepted_files, (Registry{{"exc.csv", false},
                                            {"inc-gone.csv", true},
                                            {"inc.csv", true},
                                            {"new-bad.csv", false},
                                            {"new.csv", false},
                                            {"touched.csv", true}}));
  // The registry gained two files and lost one, and exc.csv took new evidence, so the revision has
  // to move.
  EXPECT_NE(after.accepted_project_revision, before.accepted_project_revision);

  const auto& evidence = after.receipt.accepted_scan_evidence_by_path;
  const auto& old_evidence = before.receipt.accepted_scan_evidence_by_path;
  // Included files keep the evidence the Dataset was built from, present or not.
  EXPECT_EQ(evidence.at("inc.csv"), old_evidence.at("inc.csv"));
  EXPECT_EQ(evidence.at("inc-gone.csv"), old_evidence.at("inc-gone.csv"));
  EXPECT_EQ(evidence.at("touched.csv"), old_evidence.at("touched.csv"));
  // Excluded files take what this scan saw.
  EXPECT_EQ(evidence.at("exc.csv"), observation(after, "exc.csv"));
  EXPECT_EQ(evidence.at("new.csv"), observation(after, "new.csv"));
  EXPECT_EQ(evidence.at("new-bad.csv"), observation(after, "new-bad.csv"));
  // Evidence leaves together with the registry entry, so a dropped file does not linger in the
  // receipt.
  EXPECT_FALSE(evidence.contains("exc-gone.csv"));

  // The deleted included file has no observation: the review shows it missing.
  EXPECT_FALSE(after.scan_cache->file_observations_by_path.contains("inc-gone.csv"));
  EXPECT_TRUE(after.is_missing_in_scan("inc-gone.csv"));
  // The touched file's observation is new; its content is not.
  const auto& touched = observation(after, "touched.csv");
  const auto& touched_before = observation(before, "touched.csv");
  // An unchanged fingerprint beside a changed time is what tells a touched file from a replaced
  // one; both count as updated.
  EXPECT_EQ(touched.content_fingerprint, touched_before.content_fingerprint);
  EXPECT_EQ(touched.filesystem_evidence->mtime_unix_seconds, 1'500'000'000);
  EXPECT_NE(observation(after, "inc.csv").content_fingerprint, observation(before, "inc.csv").content_fingerprint);
}

// The counterpart of the previous test: the file is reported as updated, yet the revision stays,
// because the registry is the same and an included file's accepted evidence is not replaced by a
// scan.
TEST(ScanCommitTest, OnlyIncludedFilesChangingKeepsTheRevision) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.write("b.csv", scan_test::synth_log(1));
  project.scan_ok();
  include_as_applied(project, {"a.csv"});
  const auto before = project.load();
  project.write("a.csv", scan_test::synth_log(2));
  const ScanCommitOutcome outcome = project.scan_ok();
  EXPECT_EQ(outcome.summary, (ScanSummary{0, 0, 1, 0}));
  EXPECT_EQ(project.load().accepted_project_revision, before.accepted_project_revision);
}

// Pins the serialized messages character for character, including null fields and the order of
// keys. The files are written b first, so a.csv leading the output shows that inspection follows
// path order and not creation order.
TEST(ScanCommitTest, TwoCandidatesGiveTheSpecifiedProgress) {
  ScanProject project;
  project.write("b.csv", scan_test::synth_log(1));
  project.write("a.csv", scan_test::synth_log(0));
  std::vector<std::string> texts;
  std::vector<FilesRescanProgress> progress;
  project.scan(&progress).value();
  for (const auto& message : progress) texts.push_back(project_dataset::serialize(message));
  // The fields that a file scan leaves at zero or null, shared by all six expected messages.
  const std::string tail = R"(,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"operation":"files_rescan","phase":"discovering_files","unit":"paths","processed":0,"total":0,"current_path":null)" + tail,
                       R"({"operation":"files_rescan","phase":"inspecting_files","unit":"files","processed":0,"total":2,"current_path":null)" + tail,
                       R"({"operation":"files_rescan","phase":"inspecting_files","unit":"files","processed":1,"total":2,"current_path":"a.csv")" + tail,
                       R"({"operation":"files_rescan","phase":"inspecting_files","unit":"files","processed":2,"total":2,"current_path":"b.csv")" + tail,
                       R"({"operation":"files_rescan","phase":"publishing_scan_cache","unit":"none","processed":0,"total":0,"current_path":null)" + tail,
                       R"({"operation":"files_rescan","phase":"complete","unit":"none","processed":0,"total":0,"current_path":null)" + tail,
                   }));
}

// Starts from four ordinary registered files and then changes what three of the paths lead to:
// x.csv becomes a link to y.csv, z.csv a folder, and loop.csv a link to itself. The scan as a
// whole must still succeed.
TEST(ScanCommitTest, AcceptedPathsThatNowAliasOrNameAFolder) {
  ScanProject project;
  const std::string log = scan_test::synth_log(0);
  project.write("x.csv", log);
  project.write("y.csv", scan_test::synth_log(1));
  project.write("z.csv", scan_test::synth_log(2));
  project.write("loop.csv", scan_test::synth_log(3));
  project.scan_ok();
  // Inclusion keeps x.csv registered, although its path now resolves to a file that y.csv already
  // names.
  include_as_applied(project, {"x.csv"});
  fs::remove(project.root() / "x.csv");
  fs::create_symlink(project.root() / "y.csv", project.root() / "x.csv");
  fs::remove(project.root() / "z.csv");
  fs::create_directories(project.root() / "z.csv");
  fs::remove(project.root() / "loop.csv");
  fs::create_symlink(project.root() / "loop.csv", project.root() / "loop.csv");

  project.scan_ok();
  const auto state = project.load();
  EXPECT_FALSE(state.scan_cache->file_observations_by_path.contains("x.csv"));  // path_alias: nothing stored
  // Unlike the alias, a folder or an unresolvable link does get an observation, and it carries the
  // reason as a problem.
  const auto& folder = observation(state, "z.csv");
  ASSERT_TRUE(folder.problem);
  EXPECT_EQ(folder.problem->code, "not_regular_file");
  const auto& loop = observation(state, "loop.csv");
  ASSERT_TRUE(loop.problem);
  EXPECT_EQ(loop.problem->identity, "resolution:io_error");
  // The text and number are Linux's for ELOOP, so this expectation is tied to that platform.
  EXPECT_EQ(loop.problem->message, "Too many levels of symbolic links (os error 40)");
}

// The hooks below act on the first file the scan opens.
fs::path vanishing_folder;
// std::exchange empties the global as it hands over the path, so the first opened file triggers
// the removal and later calls do nothing. The test must set the path before scanning.
void remove_folder_once(const fs::path&) {
  if (!vanishing_folder.empty()) fs::remove_all(std::exchange(vanishing_folder, {}));
}
// Chooses its file by name, and appends each time that file is opened. The temporary stream closes
// at the end of the statement, so the extra bytes are in the file before the hook returns.
void grow_file(const fs::path& resolved) {
  if (resolved.filename() == "growing.csv") std::ofstream(resolved, std::ios::app) << "more\n";
}

// Two scans with different hooks: the first loses a folder between discovery and reading, the
// second sees a file grow while it is read. Both must succeed and record the trouble per file.
TEST(ScanCommitTest, FilesThatVanishOrChangeDuringTheScanAreListedNotFatal) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.write("later/b.csv", scan_test::synth_log(1));
  project.write("later/c.csv", scan_test::synth_log(2));
  project.write("growing.csv", scan_test::synth_log(3));
  // a.csv comes first in path order, so opening it removes the folder before later/b.csv and
  // later/c.csv are reached, though both have been discovered.
  vanishing_folder = project.root() / "later";
  observe::testing::set_opened_hook(remove_folder_once);
  auto outcome = project.scan();
  observe::testing::set_opened_hook(grow_file);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto state = project.load();
  // The discovered files that disappeared are accepted without observation: missing.
  EXPECT_EQ(paths_of(state.scan_cache->file_observations_by_path), (std::vector<std::string>{"a.csv", "growing.csv"}));
  EXPECT_TRUE(state.is_missing_in_scan("later/b.csv"));

  outcome = project.scan();
  // Cleared before the fatal assertion, so that an early return at that point cannot leave the
  // hook active for later tests.
  observe::testing::set_opened_hook(nullptr);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The two files under later/ were registered by the first scan, are excluded and are now
  // undiscovered, so this scan drops them.
  EXPECT_EQ(outcome->summary.removed_missing_excluded_files, 2u);
  EXPECT_EQ(outcome->summary.inspection_failures, 1u);
  state = project.load();
  const auto& growing = observation(state, "growing.csv");
  ASSERT_TRUE(growing.problem);
  EXPECT_EQ(growing.problem->identity, "read:io_error");
  EXPECT_EQ(growing.problem->message, "file size changed while Scan files was reading it");
}

// A file that cannot be opened becomes a problem on its own entry, and a.csv beside it is read
// normally.
TEST(ScanCommitTest, UnreadableFilesAreListedProblems) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.write("locked.csv", scan_test::synth_log(1));
  scan_test::open_to_everyone(project.scratch());
  fs::permissions(project.root() / "locked.csv", fs::perms::none);
  // Permission bits do not stop the superuser, so the expected denial needs a process without that
  // privilege. The child reports its outcome as text through the descriptor, and the parent then
  // loads the saved state from disk.
  const auto run = scan_test::run_in_child(
      [&](int out) {
        auto outcome = project.scan();
        scan_test::write_fd(out, outcome ? "ok" : outcome.error().to_string());
      },
      true);
  ASSERT_EQ(run.out, "ok");
  const auto state = project.load();
  const auto& locked = observation(state, "locked.csv");
  ASSERT_TRUE(locked.problem);
  EXPECT_EQ(locked.problem->identity, "read:permission_denied");
  EXPECT_FALSE(observation(state, "a.csv").problem);
}

// Two hard links are two names for one file, which makes discovery fail as a whole instead of
// listing a problem on one path.
TEST(ScanCommitTest, AFailedDiscoveryWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(const ScanProject&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"hard links",
       [](const ScanProject& p) { fs::create_hard_link(p.root() / "a.csv", p.root() / "again.csv"); },
       "duplicate_project_file_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanProject project;
    project.write("a.csv", scan_test::synth_log(0));
    project.scan_ok();
    // Arranged after the first scan, which must succeed to give the control folder a saved state
    // to compare with.
    c.arrange(project);
    const auto before = testing::snapshot(project.control());
    std::vector<FilesRescanProgress> progress;
    const auto outcome = project.scan(&progress);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), c.code);
    // Compares snapshots of the control folder from before and after, so a stray recovery file
    // would be noticed as well as a changed state.
    EXPECT_EQ(testing::snapshot(project.control()), before);
    ASSERT_EQ(progress.size(), 1u);  // nothing after the point of failure
    EXPECT_EQ(progress[0].phase, FilesRescanPhase::discovering_files);
  }
}

// Walks through three stages on one project: a stuck backup alone, a stuck backup with a
// tombstone, and a backup that has been cleared away. The first two must refuse the scan and the
// last must recover without other help.
TEST(ScanCommitTest, PendingCleanupOrABackupLeftBehindRefusesTheScan) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.scan_ok();
  // An orphaned backup that cannot be removed (a folder under its name).
  project.write("Corvantiline.project/.scan-pre-scan-cache.json/held", "x");
  // The backup name now belongs to a folder with a file in it, which a plain remove cannot delete.
  auto outcome = project.scan();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "scan_cleanup_pending: a prior Scan recovery backup could not be removed; release any file locks and retry");
  EXPECT_EQ(outcome.error().path(), project.control() / kScanBackupName);
  // With a tombstone as well, the cleanup cannot finish and the gate refuses.
  project.write("Corvantiline.project/.scan-committed-cleanup.json", project.state_text());
  outcome = project.scan();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "scan_cleanup_pending");
  // Both refusals share one code, so the path is what shows which check stopped the scan: the
  // backup before, the tombstone now.
  EXPECT_EQ(outcome.error().path(), project.control() / kScanTombstoneName);
  // Once the backup can go, the next scan finishes the cleanup and runs.
  fs::remove_all(project.control() / kScanBackupName);
  project.scan_ok();
  expect_no_recovery_files(project);
}

// Recovery and scan must both happen in one call: leftovers of the earlier publication are settled
// first, and b.csv is then picked up as new.
TEST(ScanCommitTest, AnInterruptedPublicationIsFinishedBeforeTheScan) {
  ScanProject project;
  project.write("a.csv", scan_test::synth_log(0));
  project.scan_ok();
  const std::string state_before = project.state_text();
  // A publication that stopped after its marker: the backup equals the cache, so it is rolled back.
  project.write("Corvantiline.project/.scan-pre-scan-cache.json", project.cache_text());
  // Deliberately not the text of the saved state; the scan must clear the marker away without
  // installing what it holds.
  project.write("Corvantiline.project/.scan-post-project-state.json", "{\"not\": \"installed\"}");
  project.write("b.csv", scan_test::synth_log(1));
  const ScanCommitOutcome outcome = project.scan_ok();
  EXPECT_EQ(outcome.summary.accepted_valid_new_files, 1u);
  EXPECT_FALSE(outcome.warning);
  expect_no_recovery_files(project);
  EXPECT_EQ(project.load().accepted_files, (Registry{{"a.csv", false}, {"b.csv", false}}));
  // Rolling back alone would leave the state text as it was, so the difference shows that the scan
  // published after the recovery.
  EXPECT_NE(project.state_text(), state_before);
}

}  // namespace
}  // namespace corv::scan_publication
