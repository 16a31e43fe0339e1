// Recovery of an interrupted Dataset publication from its marker.
//
// | phase       | tests in order     | action                      | outcome     |
// |-------------|--------------------|-----------------------------|-------------|
// | "preparing" | none               | retire                      | rolled_back |
// | "prepared"  | pre installed      | retire                      | rolled_back |
// |             | otherwise          | restore pre, retire         | rolled_back |
// | "replacing" | post installed     | mark complete               | committed   |
// |             | post intact        | restore post, mark complete | committed   |
// |             | pre installed      | retire                      | rolled_back |
// |             | pre intact         | restore pre, retire         | rolled_back |
// |             | otherwise          | fail (mixed sides)          |             |
// | "complete"  | post installed     | none (the marker stays)     | committed   |
// |             | pre installed      | retire                      | rolled_back |
// |             | pre intact         | restore pre, retire         | rolled_back |
// |             | otherwise          | fail (mixed sides)          |             |
//
// A failed test or restoration is returned with the marker left in place; retirement failures are
// ignored (the marker or tombstone stays and the next load resolves it again).

#include "core/project_dataset/apply_recovery.h"

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_cleanup.h"
#include "core/project_dataset/apply_marker.h"
#include "core/project_dataset/apply_side.h"
#include "core/project_dataset/apply_steps.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::apply_marker {

namespace fs = std::filesystem;
using Outcome = ApplyRecoveryOutcome;

namespace {

// Settles a publication that stopped halfway by comparing the files on disk with the fingerprints
// in its marker. recover_interrupted_apply is the entry: it chooses between finishing a
// tombstone's cleanup, a pass over leftovers, and resolve_marker, which validates the marker and
// branches on its phase. The branches ask SideTests whether a side is already live or can be
// rebuilt from its helpers, and end in rolled_back or committed, the two places where the marker
// is retired or marked complete. A restoration is attempted only after a side was found not to be
// installed, and errors go up unchanged with the marker still present.
JsonFileError mixed_sides(std::string message, const fs::path& control_dir) {
  return JsonFileError::coded("apply_marker_mixed_sides", std::move(message),
                              control_dir / project_control::kApplyMarkerFileName);
}

// The answers of the side tests a phase needs, computed lazily in the table's order.
class SideTests {
 public:
  SideTests(const fs::path& control_dir, const ApplyMarkerFile& marker) : dir_(control_dir), marker_(marker) {}

  // Looks at the live files. Nothing is cached, so each call reads the disk again and gives the
  // state at that moment, also after a restoration.
  std::expected<bool, JsonFileError> installed(const ApplyMarkerSide& side) const {
    return side_is_installed(dir_, side, marker_.records_change);
  }
  // Looks at the helper files only. A true answer means the side could be put in place, not that
  // it is.
  std::expected<bool, JsonFileError> intact(const ApplyMarkerSide& side) const {
    return side_helpers_intact(dir_, side, marker_.records_change);
  }
  std::expected<void, JsonFileError> restore(const ApplyMarkerSide& side) const {
    return restore_side_from_helpers(dir_, marker_, side, marker_.records_change);
  }

 private:
  // Both members are references, so the object must not outlive the directory path and the marker
  // it was built from. resolve_marker keeps it as a local for that reason.
  const fs::path& dir_;
  const ApplyMarkerFile& marker_;
};

// To be called only once the pre side is known to be live, since the outcome claims exactly that.
// A failed retirement does not change the outcome.
Outcome rolled_back(const fs::path& control_dir) {
  retire_marker_best_effort(control_dir);
  return Outcome::rolled_back;
}

// If the marker cannot be rewritten it stays in "replacing". The next run then finds the post side
// installed and arrives here again, so the result is the same.
Outcome committed(const fs::path& control_dir, const ApplyMarkerFile& marker) {
  mark_complete(control_dir, marker);
  return Outcome::committed;
}

// The pre side kept or restored; `unprovable` is the failure when neither is possible.
std::expected<Outcome, JsonFileError> roll_back(const fs::path& control_dir, const SideTests& tests,
                                                const ApplyMarkerFile& marker, std::string_view unprovable) {
  auto pre_installed = tests.installed(marker.pre);
  if (!pre_installed) return std::unexpected(pre_installed.error());
  // When the old side is already live its helpers are not examined, so missing or damaged helpers
  // do not block this way out.
  if (*pre_installed) return rolled_back(control_dir);
  auto pre_intact = tests.intact(marker.pre);
  if (!pre_intact) return std::unexpected(pre_intact.error());
  // Stops before any live file is touched. The caller supplies the text because it knows which
  // other possibilities were already ruled out.
  if (!*pre_intact) return std::unexpected(mixed_sides(std::string(unprovable), control_dir));
  if (auto restored = tests.restore(marker.pre); !restored) return std::unexpected(restored.error());
  return rolled_back(control_dir);
}

// Prefers the new side. For a state-only change interrupted before the move, the live state is
// still the old one but the post helper is intact, so it is copied in and the publication commits.
// If the main database file had already been moved out of the working set, that set no longer
// matches its proofs, and the decision passes to roll_back and the backup.
std::expected<Outcome, JsonFileError> resolve_replacing(const fs::path& control_dir, const SideTests& tests,
                                                        const ApplyMarkerFile& marker) {
  auto post_installed = tests.installed(marker.post);
  if (!post_installed) return std::unexpected(post_installed.error());
  if (*post_installed) return committed(control_dir, marker);
  auto post_intact = tests.intact(marker.post);
  if (!post_intact) return std::unexpected(post_intact.error());
  if (*post_intact) {
    if (auto restored = tests.restore(marker.post); !restored) return std::unexpected(restored.error());
    return committed(control_dir, marker);
  }
  return roll_back(control_dir, tests, marker, "apply marker cannot prove a complete pre-apply or post-apply side");
}

std::expected<Outcome, JsonFileError> resolve_marker(const fs::path& control_dir, const ApplyMarkerFile& marker) {
  // Comes first because everything below relies on the marker's paths, proofs and phase. An
  // invalid marker is returned as an error and no file is touched.
  if (auto valid = validate_marker(control_dir, marker); !valid) return std::unexpected(valid.error());
  const SideTests tests(control_dir, marker);
  // No test is needed: live files are first replaced after "replacing" has been saved, so the old
  // side is still in place.
  if (marker.phase == "preparing") return rolled_back(control_dir);
  if (marker.phase == "prepared") {
    // There is no separate test of the helpers here, because restore checks them itself before it
    // changes a live file and fails with mixed sides when they do not match.
    auto pre_installed = tests.installed(marker.pre);
    if (!pre_installed) return std::unexpected(pre_installed.error());
    if (!*pre_installed) {
      if (auto restored = tests.restore(marker.pre); !restored) return std::unexpected(restored.error());
    }
    return rolled_back(control_dir);
  }
  if (marker.phase == "replacing") return resolve_replacing(control_dir, tests, marker);
  // "complete" (the validation admits no other phase): a complete marker never replays its post side.
  auto post_installed = tests.installed(marker.post);
  if (!post_installed) return std::unexpected(post_installed.error());
  // The marker already says "complete", so nothing is written and it is left for a later cleanup.
  if (*post_installed) return Outcome::committed;
  return roll_back(control_dir, tests, marker,
                   "complete apply marker cannot prove the installed post side or restore the pre-apply side");
}

// Without a marker or tombstone: retired leftovers, an orphaned records backup, stray copies.
std::expected<Outcome, JsonFileError> leftover_pass(const fs::path& control_dir) {
  cleanup::sweep_retired_names(control_dir);
  const fs::path backup = control_dir / kRecordsBackupName;
  // One file of the set is enough to count, so a backup with only its write-ahead log left is
  // still examined and not overlooked.
  auto backup_exists = project_control::any_records_db_file_exists(backup);
  if (!backup_exists) return std::unexpected(backup_exists.error());
  if (*backup_exists) {
    auto redundant = orphan_backup_is_redundant(control_dir);
    if (!redundant) return std::unexpected(redundant.error());
    // An unproven backup may be the only good copy of the old database, so it is kept and the load
    // fails. Deletion is reached only when the live files hold the same content.
    if (!*redundant) {
      return std::unexpected(
          JsonFileError::coded("apply_marker_mixed_sides",
                               "found an unproven previous records database backup without an apply marker", backup));
    }
    if (auto removed = project_control::remove_records_db_files(backup); !removed)
      return std::unexpected(removed.error());
    if (auto confirmed = project_control::confirm_directory(control_dir); !confirmed) {
      return std::unexpected(confirmed.error());
    }
  }
  (void)remove_backup_temp_copies(control_dir);
  (void)project_control::remove_stale_records_work_files(control_dir);
  cleanup::remove_unreferenced_helpers(control_dir);
  return Outcome::none;
}

}  // namespace

std::expected<ApplyRecoveryOutcome, JsonFileError> recover_interrupted_apply(const fs::path& control_dir) {
  const fs::path tombstone = control_dir / project_control::kApplyTombstoneFileName;
  const fs::path marker_file = control_dir / project_control::kApplyMarkerFileName;
  // A failed existence test is returned as an error. Treating it as absence could send a pending
  // marker into the leftover pass, which deletes files.
  auto tombstone_exists = project_control::path_exists(tombstone);
  if (!tombstone_exists) return std::unexpected(tombstone_exists.error());
  auto marker_exists = project_control::path_exists(marker_file);
  if (!marker_exists) return std::unexpected(marker_exists.error());
  if (*tombstone_exists) {
    // The two files call for opposite handling, one for a decision and the other for cleanup only,
    // so neither is acted on when both exist.
    if (*marker_exists) {
      return std::unexpected(JsonFileError::coded(
          "apply_marker_invalid", "both the replayable Apply marker and its committed-cleanup tombstone exist",
          tombstone));
    }
    (void)finish_committed_cleanup(control_dir);
    // The cleanup result is discarded, so this outcome does not show that the tombstone is gone.
    // cleanup_files_present answers that.
    return Outcome::none;
  }
  marker_exists = project_control::path_exists(marker_file);
  if (!marker_exists) return std::unexpected(marker_exists.error());
  if (!*marker_exists) return leftover_pass(control_dir);
  auto marker = project_json::read_apply_marker(marker_file);
  if (!marker) {
    return std::unexpected(JsonFileError::coded(
        "apply_marker_invalid", "apply marker is malformed: " + marker.error().to_string(), marker_file));
  }
  return resolve_marker(control_dir, *marker);
}

// The marker is taken by value, so the phase change does not reach the caller's object, unlike in
// record_commit.
void mark_complete(const fs::path& control_dir, ApplyMarkerFile marker) {
  marker.phase = "complete";
  if (project_json::write_apply_marker_atomic(control_dir / project_control::kApplyMarkerFileName, marker)) {
    detail::reached(testing::ApplyStep::marker_written);
  }
}

bool cleanup_files_present(const fs::path& control_dir) {
  for (std::string_view name : {project_control::kApplyMarkerFileName, project_control::kApplyTombstoneFileName}) {
    auto exists = project_control::path_exists(control_dir / name);
    // A test that fails counts as present, so a caller is not told that nothing is pending when
    // that could not be established.
    if (!exists || *exists) return true;
  }
  return false;
}

std::expected<bool, JsonFileError> orphan_backup_is_redundant(const fs::path& control_dir) {
  auto receipt = project_state::load_records_receipt(control_dir);
  if (!receipt) return std::unexpected(receipt.error());
  const fs::path live_db = control_dir / project_control::kRecordsDbFileName;
  // The live database has to verify against the receipt first. Matching a damaged live database
  // would prove nothing about whether the backup can be spared.
  if (!cleanup::live_database_verifies(live_db, *receipt)) return false;
  const auto live = project_control::records_db_artifact_paths(live_db);
  const auto backup = project_control::records_db_artifact_paths(control_dir / kRecordsBackupName);
  // Both lists come from the same function, so index i names the same kind of file in each. If the
  // main files match and neither set has a log, the loop ends in true. If only the live set has a
  // log, it ends in false.
  for (std::size_t i = 0; i < live.size(); ++i) {
    // Proofs treat DuckDB's spill directory at the tmp name as absent: it holds no database content.
    auto live_proof = artifact_proof(live[i]);
    if (!live_proof) return std::unexpected(live_proof.error());
    auto backup_proof = artifact_proof(backup[i]);
    if (!backup_proof) return std::unexpected(backup_proof.error());
    if (live_proof->present != backup_proof->present) return false;
    if (!live_proof->present) continue;
    // Compares the backup's content with the fingerprint just taken from the live file. The first
    // difference settles the answer.
    auto same = file_matches_fingerprint(backup[i], *live_proof->fingerprint);
    if (!same) return std::unexpected(same.error());
    if (!*same) return false;
  }
  return true;
}

project_state::DatasetHooks standard_recovery_hooks() {
  project_state::DatasetHooks hooks;
  hooks.recover_interrupted_scan = scan_publication::recover_before_load;
  // Rolling back and committing both let the load continue, because either leaves one whole side
  // in place. Only a failure is passed on and stops it.
  hooks.recover_interrupted_apply = [](const fs::path& control_dir) -> std::expected<void, JsonFileError> {
    auto outcome = recover_interrupted_apply(control_dir);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  };
  return hooks;
}

}  // namespace corv::apply_marker
