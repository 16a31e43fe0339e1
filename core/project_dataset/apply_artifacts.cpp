// Helper paths, fingerprints, proofs and retired names of a Dataset publication.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_marker.h"
#include "core/project_dataset/observation.h"
#include "core/project_dataset/scan_support.h"
#include "core/project_control/project_state.h"

namespace corv::apply_marker {

namespace support = project_dataset::detail;

namespace fs = std::filesystem;
using support::os_error_text;
using support::path_text;

namespace {

// Whether an entry stands at `path`, links followed. DuckDB's spill area (the tmp artifact) may be a
// directory: it holds no database content and counts as absent. A directory at any other name is
// present, and fingerprinting it fails.
std::expected<bool, int> artifact_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent, which includes a link whose target is gone. Any other failure,
    // such as a folder that may not be searched, goes back as an errno so that it is not mistaken
    // for a missing file.
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
  }
  return !(S_ISDIR(st.st_mode) && project_control::is_spill_area(path));
}

JsonFileError coded(std::string_view code, std::string message, const fs::path& path) {
  return JsonFileError::coded(code, std::move(message), path);
}

}  // namespace

std::string new_marker_id() {
  // The process id separates processes running at the same time, and the clock value separates
  // markers made one after another by the same process.
  return "apply-marker-" + std::to_string(::getpid()) + "-" + std::to_string(project_state::unix_nanos_now());
}

std::expected<std::string, JsonFileError> relative_helper_path(const fs::path& control_dir, const fs::path& helper) {
  // Normalizing works on the text alone and follows no links. It folds ".." first, so a helper
  // given as control/../x is compared as x and not as something below control.
  const auto rest = support::relative_below(control_dir.lexically_normal(), helper.lexically_normal());
  if (!rest) {
    return std::unexpected(coded("apply_marker_untrusted_paths",
                                 "Apply marker helper path " + path_text(helper) + " is outside project data directory " +
                                     path_text(control_dir),
                                 helper));
  }
  std::string text = path_text(*rest);
  if (text.empty()) {
    return std::unexpected(coded("apply_marker_untrusted_paths", "Apply marker helper path cannot be empty", helper));
  }
  // The stored text uses one separator, whatever form the caller's path had.
  std::ranges::replace(text, '\\', '/');
  return text;
}

// A file that cannot be read is an error here, never an absence. Callers for which absence is
// normal must test for it first, as artifact_proof does.
std::expected<MarkerFingerprint, JsonFileError> fingerprint_file(const fs::path& path) {
  auto digest = observe::file_sha256_hex(path);
  if (!digest) {
    return std::unexpected(coded("apply_marker_invalid",
                                 "failed to fingerprint marker artifact " + path_text(path) + ": " +
                                     os_error_text(digest.error().code),
                                 path));
  }
  return MarkerFingerprint{"sha256", std::move(*digest)};
}

// The fingerprint is set exactly when present is true. A file that disappears between the presence
// test and the hashing gives an error, not an absent proof.
std::expected<MarkerArtifactProof, JsonFileError> artifact_proof(const fs::path& path) {
  const auto present = artifact_present(path);
  if (!present) {
    return std::unexpected(coded("apply_marker_invalid",
                                 "failed to inspect marker artifact " + path_text(path) + ": " +
                                     os_error_text(present.error()),
                                 path));
  }
  if (!*present) return MarkerArtifactProof{false, std::nullopt};
  auto fingerprint = fingerprint_file(path);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return MarkerArtifactProof{true, std::move(*fingerprint)};
}

// The relative path is stored as given and not compared with file, so the caller must pass two
// forms of the same location.
std::expected<MarkerProjectStateRef, JsonFileError> project_state_ref(std::string_view path_role,
                                                                      std::string_view relative_path,
                                                                      const fs::path& file) {
  auto fingerprint = fingerprint_file(file);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return MarkerProjectStateRef{std::string(path_role), std::string(relative_path), std::move(*fingerprint)};
}

std::expected<MarkerRecordsDbRef, JsonFileError> temp_records_db_ref(std::string_view relative_path,
                                                                     const fs::path& db_path,
                                                                     std::string_view records_build_id) {
  // The proofs follow the order of records_db_artifact_paths, and the reference below is filled by
  // index. A change of order there has to be matched here and in artifacts_match_proofs.
  std::array<MarkerArtifactProof, 3> proofs;
  const auto paths = project_control::records_db_artifact_paths(db_path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto proof = artifact_proof(paths[i]);
    // One unreadable artifact abandons the whole reference, so a result never has a gap among its
    // three proofs.
    if (!proof) return std::unexpected(proof.error());
    proofs[i] = std::move(*proof);
  }
  MarkerRecordsDbRef ref;
  ref.path_role = std::string(kRoleTemp);
  ref.path = std::string(relative_path);
  ref.artifacts = MarkerRecordsDbArtifacts{proofs[0], proofs[1], proofs[2]};
  ref.records_build_id = std::string(records_build_id);
  return ref;
}

std::expected<bool, JsonFileError> file_matches_fingerprint(const fs::path& path, const MarkerFingerprint& fingerprint) {
  // The fingerprint is checked before the disk is touched, so a malformed one is reported even
  // when the file is missing.
  if (auto valid = validate_fingerprint(fingerprint); !valid) return std::unexpected(valid.error());
  auto exists = project_control::path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  // A missing file is an ordinary mismatch, not an error.
  if (!*exists) return false;
  auto digest = observe::file_sha256_hex(path);
  if (!digest) {
    // Hashing is done here and not through fingerprint_file because a failure has to carry the
    // code apply_marker_mixed_sides, where that function reports apply_marker_invalid.
    return std::unexpected(coded("apply_marker_mixed_sides",
                                 "failed to fingerprint marker artifact " + path_text(path) + ": " +
                                     os_error_text(digest.error().code),
                                 path));
  }
  return *digest == fingerprint.value;
}

std::expected<bool, JsonFileError> artifacts_match_proofs(const fs::path& db_path,
                                                          const std::array<MarkerArtifactProof, 3>& proofs) {
  const auto paths = project_control::records_db_artifact_paths(db_path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The fingerprint is dereferenced further down for a proof marked present, so the proof has to
    // be validated first. Proofs after the first mismatch are not looked at.
    if (auto valid = validate_artifact_proof(proofs[i]); !valid) return std::unexpected(valid.error());
    const auto present = artifact_present(paths[i]);
    if (!present) {
      return std::unexpected(coded("apply_marker_mixed_sides",
                                   "failed to inspect marker artifact " + path_text(paths[i]) + ": " +
                                       os_error_text(present.error()),
                                   paths[i]));
    }
    // Absent in both places is a match. Present on disk but absent in the proof returns false at
    // once, the reverse leaves this value false, and only when both are present does the hash
    // decide.
    bool matches = !proofs[i].present;
    if (*present) {
      if (!proofs[i].present) return false;
      auto same = file_matches_fingerprint(paths[i], *proofs[i].fingerprint);
      if (!same) return std::unexpected(same.error());
      matches = *same;
    }
    if (!matches) return false;
  }
  return true;
}

// The name depends only on the marker id, the label and the file name, so a later run holding the
// same marker can work it out again without a stored list.
std::expected<fs::path, JsonFileError> retired_helper_path(const fs::path& path, const ApplyMarkerFile& marker,
                                                           std::string_view label) {
  const std::string name = path.filename().native();
  if (name.empty() || !support::is_utf8(name)) {
    return std::unexpected(
        coded("apply_cleanup_pending", "Apply helper path has no UTF-8 file name: " + path_text(path), path));
  }
  // Leading dots are dropped, so ".tmp-a" becomes "tmp-a". For a name made only of dots the search
  // returns npos, and min turns that into the length, giving an empty string where substr would
  // otherwise throw.
  const std::string bare = name.substr(std::min(name.find_first_not_of('.'), name.size()));
  // Hashing turns an id of any length or content into 64 hex digits, which are always valid in a
  // file name.
  const std::string retired = ".apply-cleanup-retired-" + support::sha256_hex(marker.marker_id) + "-" +
                              std::string(label) + "-" + bare;
  return path.parent_path() / retired;
}

// Gives the names the three final database files get when moved aside, in the order of
// records_db_artifact_paths. It only computes paths and touches nothing on disk.
std::expected<std::array<fs::path, 3>, JsonFileError> displaced_final_paths(const fs::path& control_dir,
                                                                            const ApplyMarkerFile& marker) {
  std::array<fs::path, 3> displaced;
  const auto finals = project_control::records_db_artifact_paths(control_dir / project_control::kRecordsDbFileName);
  for (std::size_t i = 0; i < finals.size(); ++i) {
    auto retired = retired_helper_path(finals[i], marker, kLabelDisplacedFinal);
    if (!retired) return std::unexpected(retired.error());
    displaced[i] = std::move(*retired);
  }
  return displaced;
}

std::array<fs::path, 5> replay_helper_paths(const fs::path& control_dir) {
  const auto backup = project_control::records_db_artifact_paths(control_dir / kRecordsBackupName);
  // The order is fixed: the project state before, the project state after, then the backup
  // database files. Callers get names only and must test for themselves which exist.
  return {control_dir / kPreProjectStateName, control_dir / kPostProjectStateName, backup[0], backup[1], backup[2]};
}

std::expected<void, JsonFileError> remove_backup_temp_copies(const fs::path& control_dir) {
  for (const auto& file : project_control::records_db_artifact_paths(control_dir / kRecordsBackupName)) {
    // The first failure ends the loop and is returned, so later copies may still be there. Calling
    // again goes through the same names from the start.
    if (auto removed = project_control::remove_file_if_exists(copy_temporary_path(file)); !removed) return removed;
  }
  return {};
}

// The copy sits beside its target under a name derived from it: "a.db" gives ".tmp-a.db". A name
// that is empty or not UTF-8 falls back to a fixed one, where retired_helper_path returns an
// error.
fs::path copy_temporary_path(const fs::path& target) {
  const std::string name = target.filename().native();
  const bool usable = !name.empty() && support::is_utf8(name);
  return target.parent_path() / (".tmp-" + (usable ? name : std::string("apply-artifact")));
}

WorkingRecordsDbGuard::~WorkingRecordsDbGuard() {
  // An empty path_ means there is nothing to remove. The result is dropped because a destructor
  // has no way to return an error.
  if (path_) (void)project_control::remove_records_db_files(*path_);
}

}  // namespace corv::apply_marker
