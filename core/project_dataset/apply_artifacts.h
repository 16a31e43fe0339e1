#pragma once

// The helper files of a Dataset publication and the file operations publication, recovery and
// cleanup are built on: fingerprints and artifact proofs, helper paths, durable and fingerprinted
// copies, the records backup, displacement of a live records file, retired names, and content
// comparison. The scan publication uses the durable copy and the content comparison as well.
//
// Files in the control directory:
//   "apply-marker.json", ".apply-committed-cleanup.json"      the marker and its tombstone
//   ".apply-pre-project-state.json"                           copy of the project state before
//   ".apply-post-project-state.json"                          the new project state
//   ".previous-records.duckdb" (+ ".wal", ".tmp")              copies of the live records files
//   ".tmp-records-…" (+ ".wal", ".tmp")                        the working records database
//   ".tmp-" + a target's name                                 a copy in progress
//   ".apply-cleanup-retired-DIGEST-LABEL-NAME"                a retired helper ("helper") or a
//                                                             displaced records file ("displaced-final")
// The three files of a records database are always handled in the order main, wal, tmp. DuckDB's
// spill area at the tmp name may be a directory: it holds no database content, so it proves, backs
// up and compares as an absent file, and displacement removes it. A directory at the main or wal
// name is never removed: it cannot be fingerprinted, backed up or displaced
// (`apply_marker_mixed_sides` "final records artifact is not a regular file: P" for a live file).
//
// Every operation returns its result or a `JsonFileError`, stops at its first failure and rolls
// nothing back: partial results (a ".tmp-" sibling, backup files, a displaced file) stay on disk
// for the marker-driven recovery. Codes: `io_error` for file-system failures while copying, backing
// up or creating a sentinel; `apply_marker_invalid` for proofs that cannot be taken;
// `apply_marker_mixed_sides` when files cannot be compared with a marker or a live records file is
// not a regular file; `apply_marker_untrusted_paths` for helper paths outside the control
// directory; `apply_cleanup_pending` for names the cleanup cannot resolve. Nothing here takes a
// lock: callers hold the project operation lock and the writer lock file. Files are read in blocks
// of at most 64 KiB.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/project_control/apply_marker_records.h"
#include "core/project_control/json_file_error.h"

namespace corv::apply_marker {

using project_json::JsonFileError;

inline constexpr std::string_view kPreProjectStateName = ".apply-pre-project-state.json";
inline constexpr std::string_view kPostProjectStateName = ".apply-post-project-state.json";
inline constexpr std::string_view kRecordsBackupName = ".previous-records.duckdb";
inline constexpr std::string_view kLabelHelper = "helper";
inline constexpr std::string_view kLabelDisplacedFinal = "displaced-final";

// "apply-marker-" + process id + "-" + nanoseconds since the epoch (0 before it), in decimal.
std::string new_marker_id();

// `helper` relative to `control_dir` as text with "/" separators. Outside the directory:
// `apply_marker_untrusted_paths` "Apply marker helper path H is outside project data directory D";
// the directory itself: "Apply marker helper path cannot be empty". Both carry `helper`.
std::expected<std::string, JsonFileError> relative_helper_path(const std::filesystem::path& control_dir,
                                                               const std::filesystem::path& helper);

// "sha256" and the file's digest; open or read failure: `apply_marker_invalid` "failed to
// fingerprint marker artifact P: E" with P.
std::expected<MarkerFingerprint, JsonFileError> fingerprint_file(const std::filesystem::path& path);

// Absent for a missing file (or a directory), else present with the file's fingerprint. Other
// inspection failures: `apply_marker_invalid` "failed to inspect marker artifact P: E" with P.
std::expected<MarkerArtifactProof, JsonFileError> artifact_proof(const std::filesystem::path& path);

// A project-state ref with the file's fingerprint.
std::expected<MarkerProjectStateRef, JsonFileError> project_state_ref(std::string_view path_role,
                                                                      std::string_view relative_path,
                                                                      const std::filesystem::path& file);

// A "temp" records ref with the proofs of `db_path`'s main, wal and tmp files and no legacy form.
std::expected<MarkerRecordsDbRef, JsonFileError> temp_records_db_ref(std::string_view relative_path,
                                                                     const std::filesystem::path& db_path,
                                                                     std::string_view records_build_id);

// Whether the file exists (no link followed) and has `fingerprint`. A malformed fingerprint fails
// before the disk is touched; a fingerprinting failure is `apply_marker_mixed_sides`.
std::expected<bool, JsonFileError> file_matches_fingerprint(const std::filesystem::path& path,
                                                            const MarkerFingerprint& fingerprint);

// Whether `db_path`'s main, wal and tmp files match the three proofs, in that order; the first
// mismatch answers false without looking further.
std::expected<bool, JsonFileError> artifacts_match_proofs(const std::filesystem::path& db_path,
                                                          const std::array<MarkerArtifactProof, 3>& proofs);

// Copies `source` over `target` so that `target` holds either its old content or the whole copy:
// the copy goes to the ".tmp-" sibling (a leftover one removed first), is synced, and is moved over
// the target; the target's directory is then confirmed. Creates the target's directory.
std::expected<void, JsonFileError> copy_file_durable(const std::filesystem::path& source,
                                                     const std::filesystem::path& target);

// The durable copy, fingerprinting the bytes as they are written (one pass over the source).
std::expected<MarkerFingerprint, JsonFileError> copy_file_with_fingerprint(const std::filesystem::path& source,
                                                                           const std::filesystem::path& target);

// Replaces the backup `backup_db_path` (".previous-records.duckdb" in `control_dir`) with copies of
// the files of "records.duckdb" that exist, and answers one proof per file. The live files are
// only read.
std::expected<MarkerRecordsDbArtifacts, JsonFileError> backup_records_db(const std::filesystem::path& control_dir,
                                                                         const std::filesystem::path& backup_db_path);

// Frees `final_path` (a file of "records.duckdb") and leaves `displaced` in place: a regular file is
// moved there without replacing; a missing file is represented by an empty records-absence sentinel
// moved there; a spill directory at the tmp name is removed first. Any other directory or a link
// stays as it is and fails with `apply_marker_mixed_sides` "final records artifact is not a regular
// file: P". Repeating a completed step changes nothing.
std::expected<void, JsonFileError> displace_final_artifact(const std::filesystem::path& final_path,
                                                           const std::filesystem::path& displaced);

// The sibling ".apply-cleanup-retired-" + hex SHA-256 of the marker id + "-" + `label` + "-" + the
// file name without leading dots. A file name that is not UTF-8: `apply_cleanup_pending` "Apply
// helper path has no UTF-8 file name: P".
std::expected<std::filesystem::path, JsonFileError> retired_helper_path(const std::filesystem::path& path,
                                                                        const ApplyMarkerFile& marker,
                                                                        std::string_view label);

// The displaced names of the main, wal and tmp files of "records.duckdb" under `marker`.
std::expected<std::array<std::filesystem::path, 3>, JsonFileError> displaced_final_paths(
    const std::filesystem::path& control_dir, const ApplyMarkerFile& marker);

// The five replay helpers: the pre and post project-state helpers, then the backup's main, wal, tmp.
std::array<std::filesystem::path, 5> replay_helper_paths(const std::filesystem::path& control_dir);

// Removes the ".tmp-" siblings of the backup's three files.
std::expected<void, JsonFileError> remove_backup_temp_copies(const std::filesystem::path& control_dir);

// Whether both files have the same length and the same bytes; failures in the I/O form.
std::expected<bool, JsonFileError> files_have_same_content(const std::filesystem::path& a,
                                                           const std::filesystem::path& b);

// The ".tmp-" sibling a copy to `target` goes through ("apply-artifact" stands in for a target name
// that is not UTF-8).
std::filesystem::path copy_temporary_path(const std::filesystem::path& target);

// Owns the path of a publication's working records database until the publication hands it on:
// destroyed while it holds a path, it removes that database's three files, ignoring failures.
class WorkingRecordsDbGuard {
 public:
  explicit WorkingRecordsDbGuard(std::filesystem::path db_path) : path_(std::move(db_path)) {}
  WorkingRecordsDbGuard(const WorkingRecordsDbGuard&) = delete;
  WorkingRecordsDbGuard& operator=(const WorkingRecordsDbGuard&) = delete;
  ~WorkingRecordsDbGuard();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Gives up ownership: the files stay.
  std::optional<std::filesystem::path> take() { return std::exchange(path_, std::nullopt); }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace corv::apply_marker
