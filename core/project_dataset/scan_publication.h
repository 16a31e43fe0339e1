#pragma once

// Scan files: the commit of one complete scan of the project folder into the control directory,
// and the recovery that makes its two-file publication safe against a crash at any point.
//
// A scan discovers the receiver-log candidates of the project folder, observes every candidate and
// every accepted file (each file read and hashed completely on every run), derives the new scan
// cache and the new project state (registry, staging, accepted scan evidence, revision) in memory,
// validates both, and only then publishes them. Problems of single files never fail a scan: they
// are stored as the files' observations.
//
// Publication (all files in the control directory):
//   ".scan-pre-scan-cache.json"      scan backup: a byte copy of "scan-cache.json" before the scan
//   ".scan-post-project-state.json"  scan marker: the complete new project state
//   ".scan-committed-cleanup.json"   scan tombstone: the marker renamed once the scan is committed
// The commit copies the backup, writes the marker, replaces "scan-cache.json", copies the marker
// over "project-state.json", renames the marker to the tombstone and removes the backup, then the
// tombstone. After an interruption at any point `recover_interrupted_scan` leaves both documents
// old (the new scan cache is not in place yet) or both new (it is: the marker is copied over the
// project state), and removes the recovery files. While a marker or tombstone remains, project
// changes are refused with `scan_cleanup_pending`.
//
// Nothing here locks: callers hold the project operation lock and the project's writer lock file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"
#include "core/project_dataset/progress.h"

namespace corv::scan_publication {

using project_json::JsonFileError;

inline constexpr std::string_view kScanBackupName = ".scan-pre-scan-cache.json";
inline constexpr std::string_view kScanMarkerName = ".scan-post-project-state.json";
inline constexpr std::string_view kScanTombstoneName = ".scan-committed-cleanup.json";

// ---- Recovery ----

enum class ScanRecoveryOutcome {
  none,         // no interrupted publication; at most a cleanup or an orphaned backup was handled
  rolled_back,  // the scan state from before the interrupted publication is in place
  committed,    // the post-scan project state from the marker is installed
};

struct ScanRecovery {
  ScanRecoveryOutcome outcome = ScanRecoveryOutcome::none;
  std::optional<std::string> warning;  // a cleanup that could not finish; later changes stay blocked
};

// Finishes or rolls back an interrupted publication and cleans up its recovery files. Fails, leaving
// every file as it was, when a check, copy or comparison fails, and with
// `scan_publication_recovery_failed` when both a marker and a tombstone exist.
std::expected<ScanRecovery, JsonFileError> recover_interrupted_scan(const std::filesystem::path& control_dir);

// `recover_interrupted_scan` with its warning discarded: what every load of the project state runs
// first (the `recover_interrupted_scan` member of `project_state::DatasetHooks`).
std::expected<void, JsonFileError> recover_before_load(const std::filesystem::path& control_dir);

// Renames the marker to the tombstone and finishes the cleanup. Never fails: a step that cannot be
// done becomes the warning, and the files left behind keep later changes blocked.
std::optional<std::string> retire_marker(const std::filesystem::path& control_dir);

// Removes the backup, then the tombstone; a step that cannot be done becomes the warning.
std::optional<std::string> finish_committed_cleanup(const std::filesystem::path& control_dir);

// After publication step `error` failed: none (with an optional warning) when recovery shows the
// scan committed, else the error to report: `error` itself, `scan_publication_failed` when the
// previous state is kept but cleanup is pending, `scan_publication_recovery_failed` when recovery
// failed too.
std::expected<std::optional<std::string>, JsonFileError> recover_after_failed_publication(
    const std::filesystem::path& control_dir, const JsonFileError& error);

// Whether the marker or the tombstone exists; a failed check counts as present.
bool recovery_files_present(const std::filesystem::path& control_dir);

// `scan_cleanup_pending` "a committed Scan still has recovery cleanup pending; release any file
// locks and retry" with the path of the marker, else of the tombstone, when one exists.
std::expected<void, JsonFileError> ensure_no_pending_cleanup(const std::filesystem::path& control_dir);

// ---- Commit ----

struct ScanSummary {
  std::uint64_t accepted_valid_new_files = 0;        // new paths observed without problem, with fingerprint
  std::uint64_t inspection_failures = 0;             // observations with a read or inspection problem
  std::uint64_t updated_file_details = 0;            // known files whose clean evidence differs from the receipt's
  std::uint64_t removed_missing_excluded_files = 0;  // excluded files gone from the folder, dropped from the registry
  bool operator==(const ScanSummary&) const = default;
};

struct ScanCommitOutcome {
  std::optional<std::string> warning;  // recovery or cleanup warning; absent after a clean commit
  std::set<std::uint32_t> added_project_file_ids;
  ScanSummary summary;
};

// Runs one Scan files pass over `project_root` and publishes it into `control_dir`, reporting
// progress through `sink` (discovering_files 0/0; inspecting_files 0/N; one inspecting_files i/N with
// the path per candidate; publishing_scan_cache; complete; nothing after a failure). The load first
// recovers an interrupted scan publication (always) and an interrupted apply (through `hooks`). A run
// that fails before publishing leaves both documents exactly as they were.
std::expected<ScanCommitOutcome, JsonFileError> commit_scan(const std::filesystem::path& control_dir,
                                                            const std::filesystem::path& project_root,
                                                            const project_dataset::FilesRescanProgressSink& sink,
                                                            const project_state::DatasetHooks& hooks = {});

// The 32-bit FNV-1a hash of the key's bytes, 0 replaced by 1.
std::uint32_t project_file_id(std::string_view path);

// The accepted scan evidence a scan keeps for one accepted file: for an effectively included file
// (its queued choice, else `record.included`) a copy of the previous evidence; for an excluded one
// the new observation when it differs from the previous evidence (`scan_cache::observation_differs`),
// else the previous evidence. None when the chosen side is missing.
std::optional<std::pair<std::string, scan_cache::ProjectFileObservation>> carry_over_accepted_evidence(
    const project_state::AcceptedFileRecord& record, const scan_cache::ObservationMap& previous_evidence,
    const scan_cache::ObservationMap& scan_observations, const std::map<std::string, bool>& queued_choices);

}  // namespace corv::scan_publication
