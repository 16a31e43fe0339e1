#pragma once

// Recovery of an interrupted Dataset publication and the cleanup of a committed one.
//
// Before the persisted project state is used, `recover_interrupted_apply` reads "apply-marker.json",
// finds out from the fingerprints which side of the publication is installed or can be installed
// from its helper files (apply_side.h), finishes or undoes the publication, and retires the marker:
// it is renamed to the tombstone ".apply-committed-cleanup.json", whose cleanup moves the replay
// helpers to retired names, deletes them and the displaced records files, and deletes the tombstone
// last. Every step of that cleanup can be interrupted and is completed by the next run. While the
// marker or the tombstone exists, Dataset and Scan changes are refused
// (`project_control::ensure_no_pending_cleanup`).
//
// Recovery never guesses: when neither side is installed nor restorable from intact helpers it fails
// with `apply_marker_mixed_sides` and touches nothing. Failures are `JsonFileError` values; cleanup
// problems inside recovery are not failures (the tombstone stays and the cleanup is retried).
//
// Runs on the caller's thread under the caller's locks (project operation lock, writer lock file);
// takes none of its own. The records database must not be open.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/project_control/apply_marker_records.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"

namespace corv::apply_marker {

using project_json::JsonFileError;

enum class ApplyRecoveryOutcome {
  none,         // no marker: a tombstone's cleanup, leftovers or nothing were handled
  rolled_back,  // the pre-apply side is installed and the marker was handed to retirement
  committed,    // the post-apply side is installed; the marker stays in phase "complete"
};

// Resolves an interrupted publication from its marker: phase "preparing" or "prepared" rolls back
// (the pre side kept or restored); "replacing" commits when the post side is installed or can be
// replayed from intact helpers, else rolls back; "complete" commits when the post side is installed
// and is never replayed, else rolls back. A rollback retires the marker; a commit leaves it with phase
// "complete". Neither side provable: `apply_marker_mixed_sides`, every file left as it was. Without a
// marker, finishes a tombstone's cleanup, or sweeps retired leftovers and removes a
// ".previous-records.duckdb" only when it provably duplicates the verified live database (else
// `apply_marker_mixed_sides` "found an unproven previous records database backup without an apply
// marker"). Fails with `apply_marker_invalid` when both marker and tombstone exist ("both the
// replayable Apply marker and its committed-cleanup tombstone exist") or the marker cannot be read
// ("apply marker is malformed: " + the reading failure's text).
std::expected<ApplyRecoveryOutcome, JsonFileError> recover_interrupted_apply(const std::filesystem::path& control_dir);

// Retires a settled marker (or finishes a tombstone's cleanup). None when nothing is pending
// afterwards; otherwise the complete text of why the committed cleanup is still pending.
std::optional<std::string> retry_committed_cleanup(const std::filesystem::path& control_dir);

// True when "apply-marker.json" or ".apply-committed-cleanup.json" exists, or either test fails.
bool cleanup_files_present(const std::filesystem::path& control_dir);

// Moves the marker to the tombstone (refused with `apply_cleanup_pending` "an earlier Apply cleanup
// tombstone is still present" while one exists) and finishes its cleanup.
std::expected<void, JsonFileError> retire_marker(const std::filesystem::path& control_dir);
// `retire_marker` with every failure ignored.
void retire_marker_best_effort(const std::filesystem::path& control_dir);

// The tombstone's cleanup, resumable: retire the replay helpers, remove temporary copies and stale
// work files, delete retired and displaced names, delete the tombstone.
std::expected<void, JsonFileError> finish_committed_cleanup(const std::filesystem::path& control_dir);

// Rewrites the marker with phase "complete"; a failed write is ignored.
void mark_complete(const std::filesystem::path& control_dir, ApplyMarkerFile marker);

// Whether ".previous-records.duckdb" duplicates the live database file by file, the live database
// verifying against the project state's receipt.
std::expected<bool, JsonFileError> orphan_backup_is_redundant(const std::filesystem::path& control_dir);

// The recoveries every load of the persisted project state runs first: an interrupted Scan files
// publication, then an interrupted apply (outcome discarded).
project_state::DatasetHooks standard_recovery_hooks();

}  // namespace corv::apply_marker
