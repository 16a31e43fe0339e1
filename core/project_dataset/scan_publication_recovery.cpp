// Recovery, retirement and the cleanup gate of the scan publication.

#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/scan_publication.h"
#include "core/project_dataset/scan_publication_testing.h"
#include "core/project_dataset/scan_publication_step.h"

namespace corv::scan_publication {

namespace fs = std::filesystem;

namespace testing {
namespace {
// A process-wide pointer without locking, so it has to be set while no scan or recovery is
// running. Null turns the reports off.
StepHook step_hook = nullptr;
}  // namespace
void set_step_hook(StepHook hook) { step_hook = hook; }
}  // namespace testing

namespace detail {
// The hook runs on the calling thread right after the named step, so it sees the control directory
// as that step left it.
void reached(testing::Step step) {
  if (testing::step_hook != nullptr) testing::step_hook(step);
}
}  // namespace detail

namespace {

using detail::reached;

// Removes the ".tmp-" siblings that an interrupted copy or write of a recovery file left behind.
void remove_recovery_temporaries(const fs::path& control_dir) {
  // Results are ignored because a leftover temporary cannot mislead recovery, which decides by the
  // final file names alone.
  for (const std::string_view name : {kScanBackupName, kScanMarkerName}) {
    (void)project_control::remove_file_if_exists(apply_marker::copy_temporary_path(control_dir / name));
  }
}

// No marker and no tombstone: an orphaned backup (a publication that stopped before its marker) is
// removed; a removal that fails is a warning, a failed check an error.
std::expected<ScanRecovery, JsonFileError> remove_orphaned_backup(const fs::path& control_dir) {
  const fs::path backup = control_dir / kScanBackupName;
  auto exists = project_control::path_exists(backup);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return ScanRecovery{};
  auto removed = project_control::remove_file_if_exists(backup);
  // A failed directory confirmation is reported like a failed removal, since in both cases the
  // backup cannot be taken as durably gone.
  if (removed) removed = project_control::confirm_directory(control_dir);
  if (!removed) {
    // The outcome stays none: the marker is written before either document is replaced, so without
    // one there is no publication to finish or undo.
    return ScanRecovery{ScanRecoveryOutcome::none,
                        "A completed Scan left an orphaned recovery backup that could not be removed: " +
                            removed.error().to_string()};
  }
  return ScanRecovery{};
}

// Installs the marker's project state over "project-state.json".
std::expected<ScanRecoveryOutcome, JsonFileError> complete_publication(const fs::path& control_dir) {
  // May be repeated. If the run stopped after the project state was already replaced, the copy
  // writes the same content again, so recovery need not find out whether that step was reached.
  if (auto copied = apply_marker::copy_file_durable(control_dir / kScanMarkerName,
                                                    control_dir / project_control::kProjectStateFileName);
      !copied) {
    return std::unexpected(copied.error());
  }
  return ScanRecoveryOutcome::committed;
}

// Changes no document: the caller has already established that the old scan cache is in place, or
// that there is none. It confirms the directory before the marker is retired.
std::expected<ScanRecoveryOutcome, JsonFileError> keep_previous_state(const fs::path& control_dir) {
  if (auto confirmed = project_control::confirm_directory(control_dir); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  return ScanRecoveryOutcome::rolled_back;
}

// A marker without tombstone: whether the new scan cache is in place decides the outcome.
std::expected<ScanRecoveryOutcome, JsonFileError> resolve_marker(const fs::path& control_dir) {
  // The project state need not be examined: it is replaced after the scan cache, so an old cache
  // implies an old project state, and a new cache means that the marker's copy must be installed.
  const fs::path backup = control_dir / kScanBackupName;
  const fs::path cache = control_dir / project_control::kScanCacheFileName;
  auto has_backup = project_control::path_exists(backup);
  if (!has_backup) return std::unexpected(has_backup.error());
  auto has_cache = project_control::path_exists(cache);
  if (!has_cache) return std::unexpected(has_cache.error());
  if (*has_backup && *has_cache) {
    // Equal bytes mean that the cache was not replaced yet. This relies on a new cache differing
    // from the old one even when the scan found no changes; the fresh scan id it carries provides
    // for that.
    auto same = apply_marker::files_have_same_content(backup, cache);
    if (!same) return std::unexpected(same.error());
    return *same ? keep_previous_state(control_dir) : complete_publication(control_dir);
  }
  // A backup proves that there was a cache before the scan, so its absence is repaired from the
  // backup and the old state stands.
  if (*has_backup) {
    if (auto restored = apply_marker::copy_file_durable(backup, cache); !restored) {
      return std::unexpected(restored.error());
    }
    return keep_previous_state(control_dir);
  }
  // No backup was made because there was no cache to copy, so the cache found now is the new one.
  // With neither file, the first scan stopped before writing its cache, and the previous state
  // holds.
  if (*has_cache) return complete_publication(control_dir);
  return keep_previous_state(control_dir);
}

}  // namespace

std::expected<ScanRecovery, JsonFileError> recover_interrupted_scan(const fs::path& control_dir) {
  const fs::path tombstone = control_dir / kScanTombstoneName;
  // Both existence checks come before any change, so a failed check returns with the files
  // untouched.
  auto has_tombstone = project_control::path_exists(tombstone);
  if (!has_tombstone) return std::unexpected(has_tombstone.error());
  auto has_marker = project_control::path_exists(control_dir / kScanMarkerName);
  if (!has_marker) return std::unexpected(has_marker.error());

  // One publication cannot leave both, because the tombstone is the renamed marker. The files do
  // not show which one is current, so none is changed.
  if (*has_tombstone && *has_marker) {
    return std::unexpected(JsonFileError::coded("scan_publication_recovery_failed",
                                                "both the active Scan recovery marker and its committed-cleanup "
                                                "tombstone exist; recovery cannot safely choose one",
                                                tombstone));
  }
  // A tombstone means that the documents were settled earlier, so just the cleanup is left and the
  // outcome is none. A failed cleanup travels as the warning and does not fail the load.
  if (*has_tombstone) return ScanRecovery{ScanRecoveryOutcome::none, finish_committed_cleanup(control_dir)};
  if (!*has_marker) {
    remove_recovery_temporaries(control_dir);
    return remove_orphaned_backup(control_dir);
  }
  auto outcome = resolve_marker(control_dir);
  if (!outcome) return std::unexpected(outcome.error());
  reached(testing::Step::recovery_decided);
  // The marker is retired after a rollback as well: the tombstone records that the outcome is
  // settled, not which one it was. If the rename fails, the marker stays and the next recovery
  // reaches the same decision from the same files.
  return ScanRecovery{*outcome, retire_marker(control_dir)};
}

std::expected<void, JsonFileError> recover_before_load(const fs::path& control_dir) {
  auto recovered = recover_interrupted_scan(control_dir);
  if (!recovered) return std::unexpected(recovered.error());
  return {};
}

std::optional<std::string> retire_marker(const fs::path& control_dir) {
  // The rename must precede removal of the backup. After a rollback, a marker left beside the old
  // cache without a backup would be read as committed, and the new project state would be
  // installed next to the old cache.
  if (auto renamed = project_control::rename_durable_no_replace(control_dir / kScanMarkerName,
                                                                control_dir / kScanTombstoneName);
      !renamed) {
    return "The scan was committed, but its recovery marker could not enter durable cleanup; later project "
           "changes remain blocked until cleanup succeeds: " +
           renamed.error().to_string();
  }
  reached(testing::Step::marker_retired);
  return finish_committed_cleanup(control_dir);
}

std::optional<std::string> finish_committed_cleanup(const fs::path& control_dir) {
  // A backup that is already gone is no error, so this cleanup can be run again after it stopped
  // halfway.
  auto removed = project_control::remove_file_if_exists(control_dir / kScanBackupName);
  // Confirmed before the tombstone is touched, so the tombstone outlasts the backup and an
  // interruption in between leads back to this cleanup.
  if (removed) removed = project_control::confirm_directory(control_dir);
  if (!removed) {
    return "The scan was committed, but its recovery backup could not be durably removed; later project changes "
           "remain blocked until cleanup succeeds: " +
           removed.error().to_string();
  }
  reached(testing::Step::backup_removed);
  removed = project_control::remove_file_if_exists(control_dir / kScanTombstoneName);
  if (removed) {
    // Reported before the directory is confirmed, so a failure after this point returns a warning
    // although the tombstone has already been removed.
    reached(testing::Step::tombstone_removed);
    removed = project_control::confirm_directory(control_dir);
  }
  if (!removed) {
    return "The scan was committed, but scan recovery cleanup could not be finalized: " + removed.error().to_string();
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, JsonFileError> recover_after_failed_publication(const fs::path& control_dir,
                                                                                          const JsonFileError& error) {
  // The decision comes from the files on disk, not from which step failed, because a step may
  // report an error after its file is already in place.
  auto recovered = recover_interrupted_scan(control_dir);
  if (!recovered) {
    return std::unexpected(JsonFileError::coded("scan_publication_recovery_failed",
                                                "scan publication failed: " + error.to_string() +
                                                    "; retained publication recovery also failed: " +
                                                    recovered.error().to_string(),
                                                control_dir));
  }
  // For example, the copy over the project state fails after the cache was replaced. The cache
  // differs from the backup, recovery repeats the copy from the marker, and the caller gets a
  // committed scan whose warning carries the first error.
  if (recovered->outcome == ScanRecoveryOutcome::committed) {
    std::string warning = "The scan was committed after Corvantiline recovered an interrupted publication: " +
                          error.to_string();
    if (recovered->warning) warning += " " + *recovered->warning;
    return warning;
  }
  // Reached with outcome none or rolled_back. If writing the marker failed and left none, recovery
  // just removes the orphaned backup, and the original error is returned unchanged.
  if (!recovered->warning) return std::unexpected(error);
  return std::unexpected(JsonFileError::coded("scan_publication_failed",
                                              error.to_string() +
                                                  "; the previous scan state was preserved, but recovery cleanup is "
                                                  "pending: " +
                                                  *recovered->warning,
                                              control_dir));
}

bool recovery_files_present(const fs::path& control_dir) {
  // The backup is not looked at: a lone backup does not count as a pending recovery here.
  for (const std::string_view name : {kScanMarkerName, kScanTombstoneName}) {
    auto exists = project_control::path_exists(control_dir / name);
    if (!exists || *exists) return true;
  }
  return false;
}

// Unlike recovery_files_present, a failed check is passed on as its own error. The marker is
// tested first, so its path is the one reported if both exist. A lone backup passes, which is why
// load_for_scan tests for it itself.
std::expected<void, JsonFileError> ensure_no_pending_cleanup(const fs::path& control_dir) {
  for (const std::string_view name : {kScanMarkerName, kScanTombstoneName}) {
    const fs::path file = control_dir / name;
    auto exists = project_control::path_exists(file);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      return std::unexpected(JsonFileError::coded(
          "scan_cleanup_pending",
          "a committed Scan still has recovery cleanup pending; release any file locks and retry", file));
    }
  }
  return {};
}

}  // namespace corv::scan_publication
