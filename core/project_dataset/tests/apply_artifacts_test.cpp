/*
 * Checks the file-level helpers behind the Apply marker on real files: proofs of what stands at
 * the names of a records database, matching files against those proofs, copies, backups, and
 * moving final files out of the way. Each test builds its files in its own scratch directory,
 * calls a helper, then reads the directory back, so leftovers and untouched files count as much as
 * return values. Symlinks to themselves and directories at file names stand in for entries that
 * cannot be read as files. Error codes are compared exactly because they separate a malformed or
 * unprovable input from a mismatch or a pending cleanup.
 */
#include "core/project_dataset/apply_artifacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/project_dataset/scan_support.h"
#include "core/project_dataset/tests/scan_fixture.h"
#include "tests/support/test_support.h"

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

// Written out as a literal, so the proof of an empty file is checked without sha256_hex, on which
// fingerprint_of relies.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

MarkerFingerprint fingerprint_of(std::string_view bytes) { return {"sha256", project_dataset::detail::sha256_hex(bytes)}; }

class ApplyArtifactsTest : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path(); }
  fs::path write(const fs::path& relative, std::string_view bytes) const { return scratch_.write(relative, bytes); }
  // Uses symlink_status, which does not follow links: a dangling or looping symlink counts as
  // existing, where plain fs::exists would look at its target.
  bool exists(const fs::path& relative) const { return fs::exists(fs::symlink_status(dir() / relative)); }

  ScratchDir scratch_;
};

// An absent proof has two sources: nothing at the name, or a directory at the tmp name, even one
// with content. An empty file is different: it is present and has a fingerprint.
TEST_F(ApplyArtifactsTest, ProofsOfMissingEmptyAndSpillEntries) {
  EXPECT_EQ(artifact_proof(dir() / "missing").value(), (MarkerArtifactProof{false, std::nullopt}));
  EXPECT_EQ(artifact_proof(write("empty", "")).value(), (MarkerArtifactProof{true, MarkerFingerprint{"sha256", kEmptySha256}}));
  fs::create_directories(dir() / "records.duckdb.tmp/spill");
  EXPECT_EQ(artifact_proof(dir() / "records.duckdb.tmp").value(), (MarkerArtifactProof{false, std::nullopt}));
  // A directory at any other name holds no fingerprint: it is neither absent nor provable.
  fs::create_directories(dir() / "records.duckdb.wal/inside");
  const auto folder = artifact_proof(dir() / "records.duckdb.wal");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), "apply_marker_invalid");
  EXPECT_TRUE(folder.error().message().starts_with("failed to fingerprint marker artifact ")) << folder.error().message();
  // A link to itself cannot be resolved, which is an error and not "not found". It must therefore
  // surface as a failed inspection; reporting it as absent would hide an entry that is there.
  fs::create_symlink(dir() / "loop", dir() / "loop");
  const auto looping = artifact_proof(dir() / "loop");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().code(), "apply_marker_invalid");
  EXPECT_TRUE(looping.error().message().starts_with("failed to inspect marker artifact ")) << looping.error().message();
}

// A project state ref carries one fingerprint of its file. A records database ref leaves that
// field empty and proves main, wal and tmp separately; here only tmp is missing, so its proof
// alone is absent.
TEST_F(ApplyArtifactsTest, RefsCarryTheFingerprintsOfTheirFiles) {
  const fs::path state = write(".apply-post-project-state.json", "{}");
  EXPECT_EQ(project_state_ref("temp", ".apply-post-project-state.json", state).value(),
            (MarkerProjectStateRef{"temp", ".apply-post-project-state.json", fingerprint_of("{}")}));
  const fs::path db = write(".tmp-records-1.duckdb", "main");
  write(".tmp-records-1.duckdb.wal", "wal");
  const MarkerRecordsDbRef ref = temp_records_db_ref(".tmp-records-1.duckdb", db, "records-build-9").value();
  EXPECT_EQ(ref.path_role, "temp");
  EXPECT_FALSE(ref.fingerprint);
  ASSERT_TRUE(ref.artifacts);
  EXPECT_EQ(ref.artifacts->main, (MarkerArtifactProof{true, fingerprint_of("main")}));
  EXPECT_EQ(ref.artifacts->wal, (MarkerArtifactProof{true, fingerprint_of("wal")}));
  EXPECT_EQ(ref.artifacts->tmp, (MarkerArtifactProof{false, std::nullopt}));
  EXPECT_EQ(ref.records_build_id, "records-build-9");
  const auto missing = project_state_ref("backup", "x", dir() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "apply_marker_invalid");
}

// A missing file is an ordinary mismatch and gives false; only a malformed fingerprint is an
// error.
TEST_F(ApplyArtifactsTest, FingerprintMatching) {
  const fs::path file = write("f", "content");
  EXPECT_TRUE(file_matches_fingerprint(file, fingerprint_of("content")).value());
  EXPECT_FALSE(file_matches_fingerprint(file, fingerprint_of("other")).value());
  EXPECT_FALSE(file_matches_fingerprint(dir() / "missing", fingerprint_of("content")).value());
  std::string upper = fingerprint_of("content").value;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same missing path gave false above, so this error comes from the fingerprint itself:
  // upper-case hexadecimal is refused even when there is no file to compare.
  const auto malformed = file_matches_fingerprint(dir() / "missing", {"sha256", upper});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code(), "apply_marker_invalid");
}

// Proofs are passed as main, wal, tmp and checked in that order, so an early mismatch decides the
// result before a later entry can raise an error.
TEST_F(ApplyArtifactsTest, ArtifactsMatchTheirProofsInOrder) {
  const fs::path db = write("r.duckdb", "main");
  const MarkerArtifactProof absent{false, std::nullopt};
  const MarkerArtifactProof main_proof{true, fingerprint_of("main")};
  EXPECT_TRUE(artifacts_match_proofs(db, {main_proof, absent, absent}).value());
  // The main file differs: false before the (unreadable) wal is looked at.
  fs::create_symlink(dir() / "r.duckdb.wal", dir() / "r.duckdb.wal");
  EXPECT_FALSE(artifacts_match_proofs(db, {MarkerArtifactProof{true, fingerprint_of("else")}, absent, absent}).value());
  // With a matching main file the check goes on to the wal, whose looping link cannot be
  // inspected. That is an error here, not false.
  const auto unreadable = artifacts_match_proofs(db, {main_proof, absent, absent});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), "apply_marker_mixed_sides");
  fs::remove(dir() / "r.duckdb.wal");
  // A wal that exists while its proof says absent.
  write("r.duckdb.wal", "");
  EXPECT_FALSE(artifacts_match_proofs(db, {main_proof, absent, absent}).value());
  fs::remove(dir() / "r.duckdb.wal");
  // A spill directory matches an absent proof; a directory at the wal name never does.
  fs::create_directories(dir() / "r.duckdb.tmp");
  EXPECT_TRUE(artifacts_match_proofs(db, {main_proof, absent, absent}).value());
  fs::create_directories(dir() / "r.duckdb.wal");
  EXPECT_FALSE(artifacts_match_proofs(db, {main_proof, absent, absent}).value());
  // The answer for the same directory depends on the proof: an absent proof gives a plain
  // mismatch, while a proof of a present file needs bytes to hash and ends in an error.
  const auto folder = artifacts_match_proofs(db, {main_proof, MarkerArtifactProof{true, fingerprint_of("")}, absent});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), "apply_marker_mixed_sides");
  fs::remove(dir() / "r.duckdb.wal");
  // An inconsistent proof is refused.
  const auto inconsistent = artifacts_match_proofs(db, {MarkerArtifactProof{true, std::nullopt}, absent, absent});
  // The proof claims a present file but carries no fingerprint, so there is nothing to compare
  // with. Its code differs from that of an unreadable artifact.
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().code(), "apply_marker_invalid");
}

// The copy goes through a sibling named ".tmp-" plus the target's name. A leftover at that name
// must neither block the copy nor survive it, and a failed copy must leave the old target whole.
TEST_F(ApplyArtifactsTest, DurableCopyReplacesWholeAndLeavesNoSibling) {
  const fs::path source = write("source", std::string(200'000, 's'));
  const fs::path target = write("sub/target", "old");
  write("sub/.tmp-target", "leftover of a crashed copy");
  ASSERT_TRUE(copy_file_durable(source, target));
  EXPECT_EQ(read_file(target), read_file(source));
  EXPECT_FALSE(exists("sub/.tmp-target"));
  // Into a folder that does not exist yet.
  ASSERT_TRUE(copy_file_durable(source, dir() / "new/dir/target"));
  EXPECT_EQ(read_file(dir() / "new/dir/target"), read_file(source));
  const auto missing = copy_file_durable(dir() / "missing", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "io_error");
  EXPECT_TRUE(missing.error().message().starts_with("failed to copy ")) << missing.error().message();
  EXPECT_EQ(read_file(target), read_file(source));  // untouched
}

// The permission bits take write access from everybody, the owner included, so the source may only
// be opened for reading.
TEST_F(ApplyArtifactsTest, DurableCopyOfAReadOnlyFileNeedsNoWriteAccess) {
  const fs::path source = write("read-only", "bytes");
  scan_test::open_to_everyone(dir());
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The child sends back either "copied" or the full error text, so a failed comparison shows the
  // cause.
  const auto run = scan_test::run_in_child(
      [&](int out) {
        const auto copied = copy_file_durable(source, dir() / "copy");
        scan_test::write_fd(out, copied ? "copied" : copied.error().to_string());
      },
      true);
  EXPECT_EQ(run.out, "copied");
  EXPECT_EQ(read_file(dir() / "copy"), "bytes");
}

// The returned fingerprint and the bytes read back are both compared with the source's content,
// which ties the hash to what was written.
TEST_F(ApplyArtifactsTest, FingerprintedCopyDescribesTheBytesWritten) {
  const std::string bytes(150'000, 'b');
  const fs::path source = write("source", bytes);
  write(".tmp-target", "leftover");
  EXPECT_EQ(copy_file_with_fingerprint(source, dir() / "target").value(), fingerprint_of(bytes));
  EXPECT_EQ(read_file(dir() / "target"), bytes);
  EXPECT_FALSE(exists(".tmp-target"));
  // Here a missing source is reported as a failed open, while copy_file_durable words it as a
  // failed copy.
  const auto missing = copy_file_with_fingerprint(dir() / "missing", dir() / "target");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to open ")) << missing.error().message();
}

// The backup must mirror the live set. With no live wal, the stale backup wal has to go, or the
// new backup would sit beside a log of another database. A spill directory counts as absent and is
// not copied.
TEST_F(ApplyArtifactsTest, RecordsBackupCopiesWhatExists) {
  write("records.duckdb", "db");
  fs::create_directories(dir() / "records.duckdb.tmp");  // a spill area
  write(".previous-records.duckdb.wal", "stale backup");
  const fs::path backup = dir() / ".previous-records.duckdb";
  const MarkerRecordsDbArtifacts proofs = backup_records_db(dir(), backup).value();
  EXPECT_EQ(proofs.main, (MarkerArtifactProof{true, fingerprint_of("db")}));
  EXPECT_EQ(proofs.wal, (MarkerArtifactProof{false, std::nullopt}));
  EXPECT_EQ(proofs.tmp, (MarkerArtifactProof{false, std::nullopt}));
  EXPECT_EQ(read_file(backup), "db");
  EXPECT_FALSE(exists(".previous-records.duckdb.wal"));
  EXPECT_FALSE(exists(".previous-records.duckdb.tmp"));
  EXPECT_EQ(read_file(dir() / "records.duckdb"), "db");  // the live database is only read
  // A directory at the wal name cannot be backed up; it stays as it is.
  write("records.duckdb.wal/kept", "held");
  const auto folder = backup_records_db(dir(), backup);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(),
            "apply_marker_mixed_sides: final records artifact is not a regular file: " + (dir() / "records.duckdb.wal").string());
  EXPECT_EQ(read_file(dir() / "records.duckdb.wal/kept"), "held");
}

// The cases share one displaced name and run in sequence. It is removed between them because a
// call that finds both names taken is refused, while a displaced file with no final file means the
// step was already done.
TEST_F(ApplyArtifactsTest, DisplacementFreesTheFinalName) {
  const fs::path final_path = dir() / "records.duckdb.wal";
  const fs::path displaced = dir() / "displaced-wal";
  // Missing: a sentinel takes the displaced name; repeating changes nothing.
  ASSERT_TRUE(displace_final_artifact(final_path, displaced));
  EXPECT_FALSE(exists("records.duckdb.wal"));
  EXPECT_EQ(read_file(displaced), "");
  ASSERT_TRUE(displace_final_artifact(final_path, displaced));
  EXPECT_FALSE(exists("records.duckdb.wal"));
  // Both names taken.
  write("records.duckdb.wal", "wal");
  // The refusal must not lose the final file: once the displaced name is free, the move below
  // still finds the "wal" bytes.
  const auto both = displace_final_artifact(final_path, displaced);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code(), "apply_cleanup_pending");
  EXPECT_EQ(both.error().path(), final_path);
  // A regular file moves.
  fs::remove(displaced);
  ASSERT_TRUE(displace_final_artifact(final_path, displaced));
  EXPECT_EQ(read_file(displaced), "wal");
  EXPECT_FALSE(exists("records.duckdb.wal"));
  // A spill directory at the tmp name is removed and displaced as missing.
  fs::remove(displaced);
  fs::create_directories(dir() / "records.duckdb.tmp/spill");
  ASSERT_TRUE(displace_final_artifact(dir() / "records.duckdb.tmp", displaced));
  EXPECT_FALSE(exists("records.duckdb.tmp"));
  EXPECT_EQ(read_file(displaced), "");
  // A directory at the main or wal name, or a link, is not a regular file and stays as it is.
  fs::remove(displaced);
  fs::create_directories(dir() / "elsewhere");
  write("records.duckdb/kept", "main held");
  write("records.duckdb.wal/kept", "wal held");
  // A real directory at this name was removed just above, but a link to a directory must be
  // refused. The check therefore has to look at the link itself and not at what it points to.
  fs::create_directory_symlink(dir() / "elsewhere", dir() / "records.duckdb.tmp");
  for (const char* name : {"records.duckdb", "records.duckdb.wal", "records.duckdb.tmp"}) {
    SCOPED_TRACE(name);
    const auto refused = displace_final_artifact(dir() / name, displaced);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "apply_marker_mixed_sides: final records artifact is not a regular file: " + (dir() / name).string());
    EXPECT_EQ(refused.error().path(), dir() / name);
    EXPECT_FALSE(exists(displaced.filename()));
  }
  EXPECT_EQ(read_file(dir() / "records.duckdb/kept"), "main held");
  EXPECT_EQ(read_file(dir() / "records.duckdb.wal/kept"), "wal held");
  EXPECT_TRUE(fs::is_symlink(dir() / "records.duckdb.tmp"));
}

// The retired name contains the SHA-256 of the marker id, so ids that differ in one digit give
// unrelated names and the leftovers of two markers cannot collide. The helper's own name follows
// without its leading dot.
TEST_F(ApplyArtifactsTest, RetiredNamesDependOnTheMarker) {
  ApplyMarkerFile first;
  first.marker_id = "apply-marker-1-2";
  ApplyMarkerFile second;
  second.marker_id = "apply-marker-1-3";
  const fs::path helper = dir() / ".apply-post-project-state.json";
  const fs::path retired = retired_helper_path(helper, first, kLabelHelper).value();
  EXPECT_EQ(retired, dir() / (".apply-cleanup-retired-" + project_dataset::detail::sha256_hex("apply-marker-1-2") +
                              "-helper-apply-post-project-state.json"));
  EXPECT_NE(retired_helper_path(helper, second, kLabelHelper).value(), retired);
  const auto displaced = displaced_final_paths(dir(), first).value();
  EXPECT_TRUE(displaced[1].filename().string().ends_with("-displaced-final-records.duckdb.wal"));
  // The byte 0xFF never occurs in UTF-8, so this file name cannot become part of a retired name
  // and the call fails.
  const auto bad = retired_helper_path(dir() / "bad\xff", first, kLabelHelper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "apply_cleanup_pending");
}

// The control directory relative to itself would be an empty path, which has its own message. A
// path outside the directory is refused with the same code, and neither path needs to exist.
TEST_F(ApplyArtifactsTest, HelperPathsRelativeToTheControlDirectory) {
  EXPECT_EQ(relative_helper_path(dir(), dir() / "work/.tmp-records-1.duckdb").value(), "work/.tmp-records-1.duckdb");
  const auto itself = relative_helper_path(dir(), dir());
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().to_string(), "apply_marker_untrusted_paths: Apply marker helper path cannot be empty");
  const auto outside = relative_helper_path(dir() / "control", dir() / "other/file");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), "apply_marker_untrusted_paths");
  const auto helpers = replay_helper_paths(dir());
  EXPECT_EQ(helpers[0], dir() / ".apply-pre-project-state.json");
  EXPECT_EQ(helpers[4], dir() / ".previous-records.duckdb.tmp");
  EXPECT_TRUE(std::regex_match(new_marker_id(), std::regex("apply-marker-[0-9]+-[0-9]+")));
}

// These are the ".tmp-" siblings that a copy to the backup names would use. No temporary exists
// for the tmp artifact, and its absence must not make the removal fail.
TEST_F(ApplyArtifactsTest, BackupTemporariesAreRemoved) {
  write(".tmp-.previous-records.duckdb", "x");
  write(".tmp-.previous-records.duckdb.wal", "x");
  ASSERT_TRUE(remove_backup_temp_copies(dir()));
  EXPECT_FALSE(exists(".tmp-.previous-records.duckdb"));
  EXPECT_FALSE(exists(".tmp-.previous-records.duckdb.wal"));
}

// The large files have equal sizes and differ only at byte 150,000, so neither a size check nor a
// first block can settle it. With "abc" and "abcd", one file ends while all bytes so far are
// equal, which must still count as different.
TEST_F(ApplyArtifactsTest, ContentComparison) {
  EXPECT_TRUE(files_have_same_content(write("e1", ""), write("e2", "")).value());
  const std::string big(200'000, 'q');
  std::string other = big;
  other[150'000] = 'r';  // differs in a later block
  EXPECT_TRUE(files_have_same_content(write("a", big), write("b", big)).value());
  EXPECT_FALSE(files_have_same_content(write("c", big), write("d", other)).value());
  EXPECT_FALSE(files_have_same_content(write("short", "abc"), write("long", "abcd")).value());
  const auto missing = files_have_same_content(dir() / "a", dir() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().form(), project_json::JsonFileError::Form::io);
}

// The inner scopes end the guard's life before the checks run. Its destructor removes the database
// together with its wal; take() hands the path to the caller, after which the destructor leaves
// the file alone.
TEST_F(ApplyArtifactsTest, WorkingDatabaseGuardRemovesUnlessTaken) {
  write(".tmp-records-a.duckdb", "x");
  write(".tmp-records-a.duckdb.wal", "x");
  { WorkingRecordsDbGuard guard(dir() / ".tmp-records-a.duckdb"); }
  EXPECT_FALSE(exists(".tmp-records-a.duckdb"));
  EXPECT_FALSE(exists(".tmp-records-a.duckdb.wal"));
  write(".tmp-records-b.duckdb", "x");
  {
    WorkingRecordsDbGuard guard(dir() / ".tmp-records-b.duckdb");
    EXPECT_EQ(guard.take(), dir() / ".tmp-records-b.duckdb");
  }
  EXPECT_TRUE(exists(".tmp-records-b.duckdb"));
}

}  // namespace
}  // namespace corv::apply_marker
