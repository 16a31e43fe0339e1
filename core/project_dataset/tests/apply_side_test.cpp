/*
 * Checks how the live files are matched against a marker's two sides, and how a side is installed,
 * restored and committed. Proofs are SHA-256 fingerprints of bytes, so short texts such as
 * "old-main" stand for databases and no DuckDB file is opened. prepare writes the live pre side
 * and the helpers of both sides into a scratch directory and returns the marker describing them; a
 * test then changes a file or a marker field and calls the function under test. Installing uses up
 * the post helpers, while restoring copies from helpers and leaves them for another run.
 */
#include "core/project_dataset/apply_side.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/scan_support.h"
#include "tests/support/test_support.h"

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Hashes the bytes a test names, not a file on disk, so changing a file later makes it disagree
// with its proof.
MarkerFingerprint fingerprint_of(std::string_view bytes) {
  return {"sha256", project_dataset::detail::sha256_hex(bytes)};
}

// Absence is something a side can prove: without bytes the proof says that the file must not
// exist, so a stray file breaks it.
MarkerArtifactProof proof_of(std::optional<std::string_view> bytes) {
  if (!bytes) return {false, std::nullopt};
  return {true, fingerprint_of(*bytes)};
}

// The bytes of a records database's main, wal and tmp files; an absent one does not exist.
struct RecordsFiles {
  // Filled in order, so {"old-main"} means a main file with neither wal nor tmp, and {"old-main",
  // "old-wal"} adds the wal.
  std::optional<std::string> main, wal, tmp;
};

// A control directory with a live side ("project-state.json", "records.duckdb" files) and a marker
// whose sides are described by the bytes of their helpers.
class ApplySideTest : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path(); }
  fs::path at(std::string_view name) const { return dir() / name; }

  void write_records(const fs::path& db, const RecordsFiles& files) const {
    // Both arrays run main, wal, tmp, so index i pairs the bytes with their path.
    const std::array<const std::optional<std::string>*, 3> bytes{&files.main, &files.wal, &files.tmp};
    const auto paths = std::array<fs::path, 3>{db, fs::path(db.string() + ".wal"), fs::path(db.string() + ".tmp")};
    for (std::size_t i = 0; i < 3; ++i) {
      // Removing first makes an absent member really absent, even if an earlier call in the same
      // directory wrote that file.
      fs::remove(paths[i]);
      if (*bytes[i]) scratch_.write(paths[i].filename(), **bytes[i]);
    }
  }
  RecordsFiles read_records(const fs::path& db) const {
    RecordsFiles files;
    // Returns nullopt for a missing file, so callers can tell it from a file without content.
    const auto read = [](const fs::path& path) -> std::optional<std::string> {
      if (!fs::exists(path)) return std::nullopt;
      return read_file(path);
    };
    files.main = read(db);
    files.wal = read(fs::path(db.string() + ".wal"));
    files.tmp = read(fs::path(db.string() + ".tmp"));
    return files;
  }

  // A side whose project state is `state` and whose records are `records` (no records ref when absent).
  static ApplyMarkerSide side(std::string_view role, std::string_view state_helper, std::string_view state,
                              std::string_view records_helper, const std::optional<RecordsFiles>& records) {
    ApplyMarkerSide side;
    side.project_state = {std::string(role), std::string(state_helper), fingerprint_of(state)};
    side.accepted_project_revision = "project-rev-1";
    side.records_build_id = "records-build-1";
    // Without records the ref stays unset, which is different from a ref whose three proofs all
    // say absent.
    if (records) {
      MarkerRecordsDbRef ref;
      ref.path_role = std::string(role);
      ref.path = std::string(records_helper);
      ref.artifacts = MarkerRecordsDbArtifacts{proof_of(records->main), proof_of(records->wal), proof_of(records->tmp)};
      // The ref repeats the build id of its side, so the two agree.
      ref.records_build_id = side.records_build_id;
      side.records_db = ref;
    }
    return side;
  }

  // The marker of an update from pre (live "pre-state", `pre_records`) to post ("post-state",
  // `post_records`), with the helpers written.
  ApplyMarkerFile prepare(const RecordsFiles& pre_records, const RecordsFiles& post_records) const {
    // The live files and the pre helpers get the same bytes. Straight after prepare the pre side
    // is thus both installed and restorable, while the post side exists only as helpers.
    scratch_.write("project-state.json", "pre-state");
    write_records(at("records.duckdb"), pre_records);
    scratch_.write(".apply-pre-project-state.json", "pre-state");
    write_records(at(".previous-records.duckdb"), pre_records);
    scratch_.write(".apply-post-project-state.json", "post-state");
    write_records(at(".tmp-records-1.duckdb"), post_records);
    ApplyMarkerFile marker;
    marker.marker_kind = "apply";
    marker.marker_id = marker.apply_id = "apply-marker-1-2";
    marker.operation = "project_sync_apply";
    // The phase under which the live files may be a mixture of both sides.
    marker.phase = "replacing";
    marker.created_at = "2026-01-01T00:00:00Z";
    marker.records_change = true;
    marker.pre = side("backup", ".apply-pre-project-state.json", "pre-state", ".previous-records.duckdb", pre_records);
    marker.post = side("temp", ".apply-post-project-state.json", "post-state", ".tmp-records-1.duckdb", post_records);
    return marker;
  }

  // The displaced names depend on the marker and follow the main, wal, tmp order, so index 1 is
  // the wal.
  fs::path displaced(const ApplyMarkerFile& marker, std::size_t index) const {
    return displaced_final_paths(dir(), marker).value()[index];
  }

  // GoogleTest builds a new fixture for each test, so tests do not see each other's files; cases
  // looped over inside one test do share the directory.
  testing::ScratchDir scratch_;
};

TEST_F(ApplySideTest, ABaselineOnlySideIsInstalledByItsProjectStateAlone) {
  ApplyMarkerFile marker = prepare({"old-main"}, {"new-main"});
  marker.records_change = false;
  marker.pre.records_db.reset();
  EXPECT_TRUE(side_is_installed(dir(), marker.pre, false).value());
  // With records_change false the records are not looked at, so even unrelated bytes leave the
  // side installed.
  write_records(at("records.duckdb"), {"anything", "at all"});
  EXPECT_TRUE(side_is_installed(dir(), marker.pre, false).value());
  // The live state is still "pre-state", whose hash differs from that of "post-state".
  EXPECT_FALSE(side_is_installed(dir(), marker.post, false).value());
  // With records change, a side without records ref is never installed.
  EXPECT_FALSE(side_is_installed(dir(), marker.pre, true).value());
}

TEST_F(ApplySideTest, AnExtraLiveWalMeansTheSideIsNotInstalled) {
  const ApplyMarkerFile marker = prepare({"old-main"}, {"new-main"});
  EXPECT_TRUE(side_is_installed(dir(), marker.pre, true).value());
  // The main file still matches; the wal alone makes the side count as not installed, because its
  // proof says absent.
  scratch_.write("records.duckdb.wal", "stray wal");
  EXPECT_FALSE(side_is_installed(dir(), marker.pre, true).value());
  // Taken away again so that the next check depends on the tmp directory alone.
  fs::remove(at("records.duckdb.wal"));
  // DuckDB's spill directory at the tmp name holds no content: it counts as absent.
  fs::create_directories(at("records.duckdb.tmp") / "spill");
  EXPECT_TRUE(side_is_installed(dir(), marker.pre, true).value());
}

TEST_F(ApplySideTest, HelpersAreIntactUntilTheInstallationConsumesThem) {
  const ApplyMarkerFile marker = prepare({"old-main"}, {"new-main", std::nullopt, std::nullopt});
  EXPECT_TRUE(side_helpers_intact(dir(), marker.post, true).value());
  EXPECT_TRUE(side_helpers_intact(dir(), marker.pre, true).value());
  // After this the post side is live and its helpers are gone, while the pre helpers are
  // untouched, so a rollback would still be possible.
  ASSERT_TRUE(install_post_side(dir(), at(".apply-post-project-state.json"), at(".tmp-records-1.duckdb"), marker));
  EXPECT_TRUE(side_is_installed(dir(), marker.post, true).value());
  EXPECT_FALSE(side_is_installed(dir(), marker.pre, true).value());
  EXPECT_FALSE(side_helpers_intact(dir(), marker.post, true).value());
  EXPECT_TRUE(side_helpers_intact(dir(), marker.pre, true).value());
  EXPECT_EQ(read_file(at("project-state.json")), "post-state");
  EXPECT_FALSE(fs::exists(at(".apply-post-project-state.json")));
  EXPECT_FALSE(fs::exists(at(".tmp-records-1.duckdb")));
}

// The new records have no wal, so a live wal may not stay beside them. Installation moves it to
// its displaced name, and when there was none it leaves a file there all the same.
TEST_F(ApplySideTest, InstallationDisplacesLiveFilesThePostSideProvesAbsent) {
  struct Case {
    std::string name;
    RecordsFiles live;
    std::string displaced_wal;  // what the wal's displaced name holds afterwards
  };
  const std::vector<Case> cases{
      {"live wal kept under its displaced name", {"old-main", "old-wal"}, "old-wal"},
      {"no live wal: an empty absence sentinel", {"old-main"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the live files and helpers back, since the case before has installed its post side in
    // this directory.
    const ApplyMarkerFile marker = prepare(c.live, {"new-main"});
    ASSERT_TRUE(install_post_side(dir(), at(".apply-post-project-state.json"), at(".tmp-records-1.duckdb"), marker));
    const RecordsFiles installed = read_records(at("records.duckdb"));
    EXPECT_EQ(installed.main, "new-main");
    EXPECT_FALSE(installed.wal);
    EXPECT_FALSE(installed.tmp);
    ASSERT_TRUE(fs::exists(displaced(marker, 1)));
    EXPECT_EQ(read_file(displaced(marker, 1)), c.displaced_wal);
    // prepare does not clear displaced names, so files left by the first case would still be there
    // for the second.
    for (std::size_t i : {1u, 2u}) fs::remove(displaced(marker, i));
  }
}

TEST_F(ApplySideTest, InstallingARecordsChangeNeedsThePostRecordsProof) {
  ApplyMarkerFile marker = prepare({"old-main"}, {"new-main"});
  // The marker still announces a records change but no longer says what the records should be. The
  // call must fail before it replaces the live database.
  marker.post.records_db.reset();
  const auto installed =
      install_post_side(dir(), at(".apply-post-project-state.json"), at(".tmp-records-1.duckdb"), marker);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), "apply_marker_invalid");
  EXPECT_EQ(installed.error().message(), "records-changing Apply marker is missing its post records proof");
  EXPECT_EQ(read_file(at("records.duckdb")), "old-main");
}

TEST_F(ApplySideTest, RestoringFromAnAlteredHelperTouchesNoLiveFile) {
  const ApplyMarkerFile marker = prepare({"old-main", "old-wal"}, {"new-main"});
  // Makes the post side live first, so that restoring the pre side is real work.
  ASSERT_TRUE(install_post_side(dir(), at(".apply-post-project-state.json"), at(".tmp-records-1.duckdb"), marker));
  scratch_.write(".previous-records.duckdb", "tampered");
  // Taken after the helper is altered; equality below means the helpers are checked before a live
  // file is replaced.
  const auto before = testing::snapshot(dir());
  const auto restored = restore_side_from_helpers(dir(), marker, marker.pre, true);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code(), "apply_marker_mixed_sides");
  EXPECT_EQ(restored.error().message(), "apply marker records database helper set does not match its proof");
  EXPECT_EQ(restored.error().path(), at(".previous-records.duckdb"));
  EXPECT_EQ(testing::snapshot(dir()), before);

  // The records helper gets its proven bytes back, so the second failure can come only from the
  // project-state helper.
  scratch_.write(".previous-records.duckdb", "old-main");
  scratch_.write(".apply-pre-project-state.json", "edited");
  const auto state_mismatch = restore_side_from_helpers(dir(), marker, marker.pre, true);
  ASSERT_FALSE(state_mismatch);
  EXPECT_EQ(state_mismatch.error().message(), "apply marker project-state helper does not match its fingerprint");
}

TEST_F(ApplySideTest, RestoringASideTwiceGivesTheSameInstalledFiles) {
  const ApplyMarkerFile marker = prepare({"old-main", "old-wal"}, {"new-main"});
  ASSERT_TRUE(install_post_side(dir(), at(".apply-post-project-state.json"), at(".tmp-records-1.duckdb"), marker));
  ASSERT_TRUE(restore_side_from_helpers(dir(), marker, marker.pre, true));
  const auto first = testing::snapshot(dir());
  EXPECT_TRUE(side_is_installed(dir(), marker.pre, true).value());
  // Installation had moved this wal aside because the post side has none; restoring brings it back
  // from the backup helper.
  EXPECT_EQ(read_records(at("records.duckdb")).wal, "old-wal");
  EXPECT_EQ(read_file(at("project-state.json")), "pre-state");
  // Starts from files that are already restored, as a repeated recovery would.
  ASSERT_TRUE(restore_side_from_helpers(dir(), marker, marker.pre, true));
  const auto second = testing::snapshot(dir());
  ASSERT_EQ(first.size(), second.size());
  // Equal sizes and a lookup of each name show that the same entries exist; at() throws if one is
  // missing. Only the third element of an entry is compared.
  for (const auto& [name, entry] : first) EXPECT_EQ(std::get<2>(second.at(name)), std::get<2>(entry)) << name;
  // The helpers stay for a later replay.
  EXPECT_TRUE(side_helpers_intact(dir(), marker.pre, true).value());
}

TEST_F(ApplySideTest, RestoringThePostSideFromItsHelpersCopiesThem) {
  const ApplyMarkerFile marker = prepare({"old-main", "old-wal"}, {"new-main"});
  // Unlike install_post_side this leaves the helpers in place, yet it displaces the live wal in
  // the same way.
  ASSERT_TRUE(restore_side_from_helpers(dir(), marker, marker.post, true));
  EXPECT_TRUE(side_is_installed(dir(), marker.post, true).value());
  EXPECT_TRUE(side_helpers_intact(dir(), marker.post, true).value());
  EXPECT_EQ(read_file(displaced(marker, 1)), "old-wal");
}

TEST_F(ApplySideTest, ACommitRecordSurvivesAFailedMarkerWrite) {
  ApplyMarkerFile marker = prepare({"old-main"}, {"new-main"});
  fs::create_directories(at("apply-marker.json") / "blocked");  // the marker cannot be replaced
  std::vector<int> steps;
  // The failed write is not reported to the caller: the steps 1 and 4 still arrive, and the marker
  // in memory becomes complete although the disk does not have it.
  record_commit(dir(), marker, [&](int step) { steps.push_back(step); });
  EXPECT_EQ(steps, (std::vector<int>{1, 4}));
  EXPECT_EQ(marker.phase, "complete");
  EXPECT_TRUE(fs::is_directory(at("apply-marker.json")));

  fs::remove_all(at("apply-marker.json"));
  // With the obstacle gone, a marker that is already complete can be recorded again, and the step
  // callback may be null.
  record_commit(dir(), marker, nullptr);
  EXPECT_EQ(project_json::read_apply_marker(at("apply-marker.json")).value().phase, "complete");
}

}  // namespace
}  // namespace corv::apply_marker
