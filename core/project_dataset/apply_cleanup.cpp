// Retirement of a settled apply marker and the resumable cleanup of its helper files.
//
// Order of the cleanup, so that an interrupted run is completed by the next one: the replay helpers
// leave their names first (by rename, so a helper is never half-deleted under a name recovery could
// replay), then temporary copies and work files go, then the retired and displaced names, and the
// tombstone last. A later run finds missing helpers and already deleted names and passes over them.

#include "core/project_dataset/apply_cleanup.h"

#include <system_error>

#include "core/platform/fs.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_marker.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/apply_steps.h"
#include "core/project_dataset/scan_support.h"
#include "core/project_dataset/verified_records.h"

namespace corv::apply_marker {

namespace fs = std::filesystem;
using detail::reached;
using project_dataset::detail::os_error_text;
using project_dataset::detail::path_text;
using testing::ApplyStep;

namespace {

// Only regular files whose names start with this text are deleted by `sweep_retired_names`, so a
// shorter prefix would let the sweep take other files in the control directory.
constexpr std::string_view kRetiredPrefix = ".apply-cleanup-retired-";

fs::path tombstone_path(const fs::path& control_dir) { return control_dir / project_control::kApplyTombstoneFileName; }
fs::path marker_path(const fs::path& control_dir) { return control_dir / project_control::kApplyMarkerFileName; }

// lstat of `path`: none when missing; other failures "failed to inspect P: E".
std::expected<std::optional<platform::EntryInfo>, JsonFileError> inspect(const fs::path& path) {
  auto info = platform::entry_info(path);
  // Three outcomes are kept apart: an error means the name could not be inspected, an empty
  // optional means nothing is there, and a value describes the entry itself. Callers therefore
  // test `!x` first and `!*x` second.
  if (info) return std::optional(*info);
  if (info.error().not_found()) return std::optional<platform::EntryInfo>();
  return std::unexpected(JsonFileError::coded(
      "io_error", "failed to inspect " + path_text(path) + ": " + os_error_text(info.error().code), path));
}

std::expected<void, JsonFileError> remove_counted(const fs::path& path) {
  auto removed = project_control::remove_file_if_exists(path);
  // Success carries no value, so the step is reported for every successful call, without knowing
  // whether a file was actually there to delete.
  if (removed) reached(ApplyStep::cleanup_file_removed);
  return removed;
}

// Moves one replay helper to its retired name; nothing to do when it is already gone.
std::expected<void, JsonFileError> retire_helper(const fs::path& helper, const ApplyMarkerFile& tombstone) {
  auto retired = retired_helper_path(helper, tombstone, kLabelHelper);
  if (!retired) return std::unexpected(retired.error());
  // Both names are inspected before either is acted on, so an unreadable entry ends the run with
  // the helper still under its replay name.
  auto helper_entry = inspect(helper);
  if (!helper_entry) return std::unexpected(helper_entry.error());
  auto retired_entry = inspect(*retired);
  if (!retired_entry) return std::unexpected(retired_entry.error());
  // A missing helper counts as done whether or not its retired name exists: an earlier run may
  // have stopped right after the rename, or after the later deletion.
  if (!*helper_entry) return {};
  // With both names taken, neither file is overwritten or deleted. The error leaves both in place
  // and stops the cleanup before its deletions start.
  if (*retired_entry) {
    return std::unexpected(JsonFileError::coded(
        "apply_cleanup_pending",
        "both replay and retired Apply helpers exist: " + path_text(helper) + " and " + path_text(*retired), helper));
  }
  const auto kind = (*helper_entry)->kind;
  // The entry is described without following links, so a link is refused here even when it points
  // to a regular file.
  if (kind == platform::EntryKind::directory || kind == platform::EntryKind::symlink) {
    return std::unexpected(JsonFileError::coded(
        "apply_cleanup_pending", "Apply replay helper is not a regular file: " + path_text(helper), helper));
  }
  // The no-replace rename repeats the check made above at the moment of the move, so a retired
  // name that appears in between is not overwritten.
  if (auto moved = project_control::rename_durable_no_replace(helper, *retired); !moved) return moved;
  reached(ApplyStep::helper_retired);
  return {};
}

std::expected<void, JsonFileError> delete_retired_and_displaced(const fs::path& control_dir,
                                                                const ApplyMarkerFile& tombstone) {
  // The retired names are derived from the tombstone's content, as are the displaced ones below.
  // This is why the tombstone has to outlive this step: without it a later run could not work out
  // which names to delete.
  for (const auto& helper : replay_helper_paths(control_dir)) {
    auto retired = retired_helper_path(helper, tombstone, kLabelHelper);
    if (!retired) return std::unexpected(retired.error());
    if (auto removed = remove_counted(*retired); !removed) return removed;
  }
  auto displaced = displaced_final_paths(control_dir, tombstone);
  if (!displaced) return std::unexpected(displaced.error());
  for (const auto& name : *displaced) {
    if (auto removed = remove_counted(name); !removed) return removed;
  }
  return {};
}

// `why` is placed directly before the error text, so each caller ends it with its own colon and
// space. "and will be retried: " gives "committed Dataset cleanup is pending and will be retried:
// " followed by the error.
std::string pending_because(std::string_view why, const JsonFileError& error) {
  return "committed Dataset cleanup is pending " + std::string(why) + error.to_string();
}

}  // namespace

namespace cleanup {

void sweep_retired_names(const fs::path& control_dir) {
  std::error_code ec;
  fs::directory_iterator entries(control_dir, ec);
  bool removed_any = false;
  // `ec` is tested before the iterator is compared, so a directory that cannot be opened, or a
  // failed step to the next entry, simply ends the loop.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path entry = entries->path();
    if (!entry.filename().native().starts_with(kRetiredPrefix)) continue;
    auto info = platform::entry_info(entry);
    // An entry that cannot be inspected ends the sweep just like a directory or link does. Files
    // already removed stay removed, and the confirmation below still runs for them.
    if (!info || info->kind == platform::EntryKind::directory || info->kind == platform::EntryKind::symlink) break;
    if (!project_control::remove_file_if_exists(entry)) break;
    removed_any = true;
    reached(ApplyStep::cleanup_file_removed);
  }
  if (removed_any) (void)project_control::confirm_directory(control_dir);
}

void remove_helper_temporaries(const fs::path& control_dir) {
  // Two naming schemes are in use: the marker and the two project-state helpers have the temporary
  // name of a JSON write, while "project-state.json" and the records files below have the
  // temporary name of a file copy.
  for (std::string_view name : {project_control::kApplyMarkerFileName, kPreProjectStateName, kPostProjectStateName}) {
    (void)project_control::remove_file_if_exists(project_json::temporary_path(control_dir / name));
  }
  (void)project_control::remove_file_if_exists(
      copy_temporary_path(control_dir / project_control::kProjectStateFileName));
  for (const auto& live :
       project_control::records_db_artifact_paths(control_dir / project_control::kRecordsDbFileName)) {
    (void)project_control::remove_file_if_exists(copy_temporary_path(live));
  }
}

void remove_unreferenced_helpers(const fs::path& control_dir) {
  remove_helper_temporaries(control_dir);
  for (std::string_view name : {kPreProjectStateName, kPostProjectStateName}) {
    if (project_control::remove_file_if_exists(control_dir / name)) reached(ApplyStep::cleanup_file_removed);
  }
}

// Every open or verification error becomes false, so a caller cannot tell a missing database from
// one that does not match. The opened database is a temporary that is destroyed before the
// function returns.
bool live_database_verifies(const fs::path& db_path, const project_state::RecordsReceipt& receipt) {
  return records_db::open_verified_for_receipt(db_path, receipt).has_value();
}

}  // namespace cleanup

// Runs the cleanup from the tombstone alone and stops at the first failure that is not ignored,
// with the tombstone still present, so that calling it again repeats the steps from the beginning.
std::expected<void, JsonFileError> finish_committed_cleanup(const fs::path& control_dir) {
  const fs::path tombstone_file = tombstone_path(control_dir);
  auto tombstone = project_json::read_apply_marker(tombstone_file);
  if (!tombstone) return std::unexpected(tombstone.error());
  // Validation comes before the first rename or deletion, because the file's content decides which
  // names are touched.
  if (auto valid = validate_marker(control_dir, *tombstone); !valid) return valid;
  // Every helper has to be retired before any deletion below. A failure on the second helper
  // leaves the first one renamed, and the next run passes over it.
  for (const auto& helper : replay_helper_paths(control_dir)) {
    if (auto retired = retire_helper(helper, *tombstone); !retired) return retired;
  }
  if (auto removed = remove_backup_temp_copies(control_dir); !removed) return removed;
  if (auto removed = project_control::remove_stale_records_work_files(control_dir); !removed) return removed;
  cleanup::remove_helper_temporaries(control_dir);
  if (auto removed = delete_retired_and_displaced(control_dir, *tombstone); !removed) return removed;
  // The deletions are confirmed before the tombstone is removed. In the other order an
  // interruption could bring back a retired or displaced file with no record left to derive its
  // name from.
  if (auto confirmed = project_control::confirm_directory(control_dir); !confirmed) return confirmed;
  if (auto removed = project_control::remove_file_if_exists(tombstone_file); !removed) return removed;
  reached(ApplyStep::tombstone_removed);
  // This confirms the removal of the tombstone itself. A failure is still returned although the
  // cleanup has done its work; a retry that finds neither marker nor tombstone reports nothing
  // pending.
  return project_control::confirm_directory(control_dir);
}

std::expected<void, JsonFileError> retire_marker(const fs::path& control_dir) {
  const fs::path tombstone = tombstone_path(control_dir);
  auto tombstone_exists = project_control::path_exists(tombstone);
  if (!tombstone_exists) return std::unexpected(tombstone_exists.error());
  // An earlier tombstone still describes files of its own cleanup, so it must be finished first;
  // the marker stays where it is until then.
  if (*tombstone_exists) {
    return std::unexpected(JsonFileError::coded("apply_cleanup_pending",
                                                "an earlier Apply cleanup tombstone is still present", tombstone));
  }
  // The marker is renamed, not rewritten, so the tombstone has exactly the marker's content. From
  // here on the cleanup can be resumed, and an error from `finish_committed_cleanup` no longer
  // means that the marker is in place.
  if (auto moved = project_control::rename_durable_no_replace(marker_path(control_dir), tombstone); !moved)
    return moved;
  reached(ApplyStep::marker_retired);
  return finish_committed_cleanup(control_dir);
}

// The dropped error is not lost work: whatever marker or tombstone remains is found by
// `retry_committed_cleanup`, which reports it as text.
void retire_marker_best_effort(const fs::path& control_dir) { (void)retire_marker(control_dir); }

// Returns no text when nothing was pending or the cleanup has now finished, and otherwise a
// message for the caller to show. A tombstone alone resumes the cleanup, a marker alone is
// validated and retired, and both together are left untouched.
std::optional<std::string> retry_committed_cleanup(const fs::path& control_dir) {
  auto tombstone_exists = project_control::path_exists(tombstone_path(control_dir));
  if (!tombstone_exists)
    return pending_because("because its tombstone could not be inspected: ", tombstone_exists.error());
  auto marker_exists = project_control::path_exists(marker_path(control_dir));
  if (!marker_exists)
    return pending_because("because its Apply marker could not be inspected: ", marker_exists.error());
  if (*tombstone_exists) {
    if (*marker_exists) {
      return "committed Dataset cleanup is pending because both the replayable Apply marker and its cleanup tombstone "
             "exist";
    }
    if (auto finished = finish_committed_cleanup(control_dir); !finished) {
      return pending_because("and will be retried: ", finished.error());
    }
    return std::nullopt;
  }
  marker_exists = project_control::path_exists(marker_path(control_dir));
  if (!marker_exists) return pending_because("because the apply marker could not be read: ", marker_exists.error());
  if (!*marker_exists) return std::nullopt;
  auto marker = project_json::read_apply_marker(marker_path(control_dir));
  if (!marker) return pending_because("because the apply marker could not be read: ", marker.error());
  // `retire_marker` renames without looking at the content, so an invalid marker has to be caught
  // here, while it still has its original name.
  if (auto valid = validate_marker(control_dir, *marker); !valid) {
    return pending_because("because the apply marker could not be validated: ", valid.error());
  }
  if (auto retired = retire_marker(control_dir); !retired)
    return pending_because("and will be retried: ", retired.error());
  return std::nullopt;
}

}  // namespace corv::apply_marker
