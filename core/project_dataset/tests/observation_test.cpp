/*
 * Checks that observing a project file turns trouble with that file into data: the call still
 * returns an observation, and its problem carries a stage, code, message and identity. The tests
 * arrange a project tree, observe a path in it and compare which parts are filled in. How far the
 * observation got decides those parts: in these tests a resolution problem has neither evidence
 * nor fingerprint, a read problem has evidence only, and an inspection problem has both. A
 * resolved path that cannot serve as a project key gives an error instead. The last test checks
 * the whole-file digest by itself.
 */
#include "core/project_dataset/observation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/json/codec.h"
#include "core/project_dataset/observation_testing.h"
#include "core/project_dataset/scan_support.h"
#include "core/project_dataset/tests/scan_fixture.h"

namespace corv::observe {
namespace {

namespace fs = std::filesystem;
using files::DiagnosticStage;
using scan_test::ScanProject;

// Written out as a literal, so the check on an empty file does not depend on the digest helper
// that the other checks compare against.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a value.
// After an error the caller gets a default observation, so callers still have to assert on an
// optional part before they dereference it.
ProjectFileObservation observe_ok(const fs::path& root, std::string_view path) {
  auto observation = observe_project_file(root, path);
  EXPECT_TRUE(observation) << observation.error().to_string();
  return observation.value_or(ProjectFileObservation{});
}

TEST(ObservationTest, ReceiverLogGivesFingerprintEvidenceAndFacts) {
  ScanProject project;
  synth::LogReport report;
  // The generator also fills the report with the facts it wrote into the log, which gives the
  // inspection result below something independent to be compared with.
  const std::string bytes = scan_test::synth_log(1, 4, 300, 7, &report);
  project.write("logs/a.csv", bytes);

  const ProjectFileObservation seen = observe_ok(project.root(), "logs/a.csv");
  EXPECT_FALSE(seen.problem);
  ASSERT_TRUE(seen.content_fingerprint);
  EXPECT_EQ(seen.content_fingerprint->algorithm, "sha256");
  EXPECT_EQ(seen.content_fingerprint->value, project_dataset::detail::sha256_hex(bytes));
  ASSERT_TRUE(seen.filesystem_evidence);
  EXPECT_EQ(seen.filesystem_evidence->size_bytes, bytes.size());
  EXPECT_EQ(seen.last_confirmed_at, seen.observed_at);
  ASSERT_TRUE(seen.inspection_result);
  const auto& facts = *seen.inspection_result;
  EXPECT_EQ(facts.receiver_serial, report.inspection.receiver_serial);
  EXPECT_EQ(facts.receiver_model, report.inspection.receiver_model);
  EXPECT_EQ(facts.source_uuid, report.inspection.source_uuid);
  EXPECT_EQ(facts.offload_ppm_count, report.inspection.offload_ppm_count);
  // The offload serial falls back to the receiver serial when the offload names none.
  EXPECT_TRUE(facts.offload_receiver_serial);

  // Observing an unchanged file again differs at most in the times.
  ProjectFileObservation again = observe_ok(project.root(), "logs/a.csv");
  // With both times copied over, the whole-value comparison below covers the remaining fields in
  // one step.
  again.observed_at = seen.observed_at;
  again.last_confirmed_at = seen.last_confirmed_at;
  EXPECT_EQ(again, seen);
}

TEST(ObservationTest, RealExportsGiveFactsAndTheOlderFormatItsProblem) {
  ScanProject project;
  project.copy_real(scan_test::kRealLog, "real.csv");
  project.copy_real(scan_test::kOlderExport, "older.csv");

  const ProjectFileObservation real = observe_ok(project.root(), "real.csv");
  EXPECT_FALSE(real.problem) << real.problem->message;
  ASSERT_TRUE(real.inspection_result);
  EXPECT_TRUE(real.inspection_result->source_filename);
  EXPECT_TRUE(real.inspection_result->fathom_csv.producer);

  const ProjectFileObservation older = observe_ok(project.root(), "older.csv");
  ASSERT_TRUE(older.problem);
  EXPECT_EQ(older.problem->stage, DiagnosticStage::inspection);
  EXPECT_EQ(older.problem->code, "unsupported_format");
  EXPECT_EQ(older.problem->identity, "inspection:unsupported_format");
  EXPECT_NE(older.problem->message.find("magic line"), std::string::npos) << older.problem->message;
  EXPECT_TRUE(older.content_fingerprint);  // the whole file was read
  EXPECT_TRUE(older.filesystem_evidence);
  EXPECT_FALSE(older.inspection_result);
}

// One row of the failure table: arrange builds the tree, requested is the path observed in it, and
// the rest is the expected result. The two flags say whether evidence and a fingerprint must be
// present; a wrong presence fails the test just as a wrong absence does.
struct ProblemCase {
  std::string name;
  std::function<void(const ScanProject&)> arrange;
  std::string requested;
  DiagnosticStage stage;
  std::string code;
  std::string message;  // empty: not checked
  bool evidence;
  bool fingerprint;
};

TEST(ObservationTest, EveryFailureBecomesTheObservationsProblem) {
  // The lambdas below capture this string by reference, so it has to outlive the loop that runs
  // them.
  const std::string log = scan_test::synth_log(0);
  const std::vector<ProblemCase> cases = {
      {"missing file", [](const ScanProject&) {}, "gone.csv", DiagnosticStage::resolution, "not_found",
       "path not found", false, false},
      {"dangling link",
       [](const ScanProject& p) { fs::create_symlink(p.root() / "nowhere.csv", p.root() / "link.csv"); }, "link.csv",
       DiagnosticStage::resolution, "broken_symlink", "symlink target not found", false, false},
      {"parent linked outside",
       [&](const ScanProject& p) {
         // The path climbs out of the project root, so the file lands beside the project in the
         // scratch folder. The link made next leads from out/ to that folder, and out/x.csv
         // therefore resolves to a real log outside the boundary.
         p.write("../outside/x.csv", log);
         fs::create_symlink(p.scratch() / "outside", p.root() / "out");
       },
       "out/x.csv", DiagnosticStage::resolution, "path_escape", "resolved path escapes project boundary", false, false},
      {"hidden folder", [&](const ScanProject& p) { p.write(".hidden/x.csv", log); }, ".hidden/x.csv",
       DiagnosticStage::resolution, "out_of_scope", "resolved path is outside governed receiver-log scan scope", false,
       false},
      {"hidden file", [&](const ScanProject& p) { p.write(".x.csv", log); }, ".x.csv", DiagnosticStage::resolution,
       "out_of_scope", "resolved path is outside governed receiver-log scan scope", false, false},
      {"inside the control directory", [&](const ScanProject& p) { p.write("Corvantiline.project/x.csv", log); },
       "Corvantiline.project/x.csv", DiagnosticStage::resolution, "out_of_scope", "", false, false},
      {"reached through a link",
       [&](const ScanProject& p) {
         // Both names lie inside the project and the target is a good log. The request is still
         // refused, because the resolved path logs/a.csv differs from the requested alias.csv.
         p.write("logs/a.csv", log);
         fs::create_symlink(p.root() / "logs/a.csv", p.root() / "alias.csv");
       },
       "alias.csv", DiagnosticStage::resolution, "path_alias",
       "resolved path logs/a.csv does not match accepted project path alias.csv", false, false},
      {"directory named .csv", [](const ScanProject& p) { fs::create_directories(p.root() / "d.csv"); }, "d.csv",
       DiagnosticStage::resolution, "not_regular_file", "resolved path is not a regular file", false, false},
      {"FIFO named .csv", [](const ScanProject& p) { ASSERT_EQ(::mkfifo((p.root() / "f.csv").c_str(), 0644), 0); },
       "f.csv", DiagnosticStage::resolution, "not_regular_file", "resolved path is not a regular file", false, false},
      {"link loop",
       [](const ScanProject& p) {
         // A symbolic link may be created before its target exists, so the loop can be closed in
         // two steps: a.csv leads to b.csv, which leads back to a.csv. Resolving either one ends
         // in the system's link limit, reported here with Linux error number 40.
         fs::create_symlink(p.root() / "b.csv", p.root() / "a.csv");
         fs::create_symlink(p.root() / "a.csv", p.root() / "b.csv");
       },
       "a.csv", DiagnosticStage::resolution, "io_error", "Too many levels of symbolic links (os error 40)", false,
       false},
      {"no magic line", [](const ScanProject& p) { p.write("notes.csv", "a,b,c\n1,2,3\n"); }, "notes.csv",
       DiagnosticStage::inspection, "unsupported_format", "invalid magic line: expected VEMCO DATA LOG", true,
       true},
  };
  // Each case gets a fresh project, so files arranged for one cannot influence the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanProject project;
    c.arrange(project);
    const ProjectFileObservation seen = observe_ok(project.root(), c.requested);
    ASSERT_TRUE(seen.problem);
    EXPECT_EQ(seen.problem->stage, c.stage);
    EXPECT_EQ(seen.problem->code, c.code);
    // The identity is the stage name and the code joined by a colon, for example
    // "inspection:unsupported_format" for the last row.
    EXPECT_EQ(seen.problem->identity, std::string(files::stage_name(c.stage)) + ":" + c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(seen.problem->message, c.message);
    }
    EXPECT_EQ(seen.filesystem_evidence.has_value(), c.evidence);
    EXPECT_EQ(seen.content_fingerprint.has_value(), c.fingerprint);
    EXPECT_FALSE(seen.inspection_result);
    EXPECT_FALSE(seen.observed_at.empty());
    EXPECT_EQ(seen.last_confirmed_at, seen.observed_at);
  }
}

// The hooks below change the observed file after it was opened and its metadata taken.
void append_a_line(const fs::path& resolved) { std::ofstream(resolved, std::ios::app) << "tail,line\n"; }
void move_its_time(const fs::path& resolved) {
  // The first entry is the access time, which is left alone. The second sets the modification time
  // to one billion seconds after the epoch. The size stays the same, so the change can be noticed
  // through the metadata only.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, resolved.c_str(), times, 0), 0);
}

// Each hook runs between the first look at the open file and the end of the reading. Appending
// adds 10 bytes and trips the size check, while moving the time trips the metadata check. No
// fingerprint is given in either case, since the bytes read may not belong to one state of the
// file.
TEST(ObservationTest, AFileThatChangesWhileReadIsAReadProblemWithoutFingerprint) {
  const std::vector<std::pair<testing::OpenedHook, std::string>> cases = {
      {append_a_line, "file size changed while Scan files was reading it"},
      {move_its_time, "file metadata changed while Scan files was reading it"}};
  for (const auto& [hook, message] : cases) {
    SCOPED_TRACE(message);
    ScanProject project;
    const std::string bytes = scan_test::synth_log(0);
    project.write("a.csv", bytes);
    testing::set_opened_hook(hook);
    const ProjectFileObservation seen = observe_ok(project.root(), "a.csv");
    // Cleared before the first ASSERT, which could leave the test early and keep the hook
    // installed for later observations.
    testing::set_opened_hook(nullptr);
    ASSERT_TRUE(seen.problem);
    EXPECT_EQ(seen.problem->stage, DiagnosticStage::read);
    EXPECT_EQ(seen.problem->code, "io_error");
    EXPECT_EQ(seen.problem->message, message);
    ASSERT_TRUE(seen.filesystem_evidence);
    EXPECT_EQ(seen.filesystem_evidence->size_bytes, bytes.size());  // what the open file showed first
    EXPECT_FALSE(seen.content_fingerprint);
  }
}

TEST(ObservationTest, UnreadableFilesAndFoldersArePermissionProblems) {
  ScanProject project;
  const std::string log = scan_test::synth_log(0);
  project.write("locked.csv", log);
  project.write("closed/inner.csv", log);
  scan_test::open_to_everyone(project.scratch());
  // The two removals act at different stages. A file without permissions can still be found and
  // described by its path, so it fails at read. A folder without permissions blocks the lookup of
  // the name inside it, so that file fails at resolution. Both files must be written before this
  // point.
  fs::permissions(project.root() / "locked.csv", fs::perms::none);
  fs::permissions(project.root() / "closed", fs::perms::none);

  const auto run = scan_test::run_in_child(
      [&](int out) {
        for (const char* path : {"locked.csv", "closed/inner.csv"}) {
          auto seen = observe_project_file(project.root(), path);
          // The child hands back one line per path. An observation goes out as JSON; the fallback
          // "?" or an error text does not parse as one, so it fails the parent's assertion, which
          // prints the output.
          scan_test::write_fd(out, seen ? json::compact_json(*seen).value_or("?") : seen.error().to_string());
          scan_test::write_fd(out, "\n");
        }
      },
      true);
  // Restored ahead of the assertions, so the folder can be entered and emptied again even when one
  // of them ends the test.
  fs::permissions(project.root() / "closed", fs::perms::all);
  ASSERT_EQ(run.status, 0);
  const auto newline = run.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  auto locked = json::from_slice<ProjectFileObservation>(run.out.substr(0, newline));
  // Drops the first line with its newline and also the final newline. For the output "A\nB\n" the
  // newline is at 1 and the size is 4, so this takes 4 - 1 - 2 = 1 character from position 2,
  // which is "B".
  auto closed = json::from_slice<ProjectFileObservation>(run.out.substr(newline + 1, run.out.size() - newline - 2));
  ASSERT_TRUE(locked && closed) << run.out;
  ASSERT_TRUE(locked->problem && closed->problem) << run.out;
  EXPECT_EQ(locked->problem->stage, DiagnosticStage::read);
  EXPECT_EQ(locked->problem->code, "permission_denied");
  EXPECT_EQ(locked->problem->message, "Permission denied (os error 13)");
  EXPECT_EQ(locked->filesystem_evidence->size_bytes, log.size());  // the path's evidence
  EXPECT_FALSE(locked->content_fingerprint);
  EXPECT_EQ(closed->problem->stage, DiagnosticStage::resolution);
  EXPECT_EQ(closed->problem->code, "permission_denied");
  EXPECT_FALSE(closed->filesystem_evidence);
}

TEST(ObservationTest, AResolvedPathWithoutKeyIsTheOnlyError) {
  ScanProject project;
  // A name that reads as a drive prefix cannot be a project-relative key.
  project.write("c:x.csv", scan_test::synth_log(0));
  // Called directly, because observe_ok would record the expected error as a test failure.
  auto seen = observe_project_file(project.root(), "c:x.csv");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().to_string(), R"(invalid_path: invalid project file path "c:x.csv")");
}

TEST(ObservationTest, FileDigestOfWholeContent) {
  ScanProject project;
  EXPECT_EQ(file_sha256_hex(project.write("empty.bin", "")).value(), kEmptySha256);
  const std::string big(300'000, 'x');  // several read blocks
  EXPECT_EQ(file_sha256_hex(project.write("big.bin", big)).value(), project_dataset::detail::sha256_hex(big));
  // The digest function has no problem field to fill, so a missing file comes back as an error
  // that answers not_found().
  const auto missing = file_sha256_hex(project.root() / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
}  // namespace corv::observe
