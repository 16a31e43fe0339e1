#pragma once

// The apply publication: one reviewed Dataset update carried out inside a project's control
// directory. It loads the persisted state (after finishing interrupted publications), runs the apply
// guards, decides what the update changes and publishes it:
//   - nothing to apply: succeeds without writing anything;
//   - baseline only: a new "project-state.json"; the records database stays open and untouched;
//   - records change: a complete new records database, built under a working name
//     (".tmp-records-PID-NOW.duckdb"), checked against its new receipt, and installed together with
//     the new project state.
// Live files are never modified in place. The new state goes to ".apply-post-project-state.json",
// the old one is copied to ".apply-pre-project-state.json", the live records files are copied to
// ".previous-records.duckdb" (+ ".wal", ".tmp"), and "apply-marker.json" records both sides with
// their fingerprints (phases "preparing", "prepared", "replacing", "complete") before and while the
// new files are moved over the live ones: records database first, project state last. After a crash
// at any point, `apply_marker::recover_interrupted_apply` (apply_recovery.h) installs exactly one
// complete side. A successful publication ends with the marker in phase "complete"; the caller
// proves the installed side and then retires the marker and its helpers
// (`apply_marker::retry_committed_cleanup`).
//
// Every failure is a `JsonFileError` returned unchanged to the caller. Failures of the load, the
// guards and the records build leave the live files and the helpers untouched (a working database is
// deleted); from the marker's first write on, recovery decides.
//
// Threads: runs on the caller's thread, which holds the project operation lock and the project's
// writer lock file; the ingest starts its own workers. Progress messages and operation-log records
// are sent on the caller's thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/operation_log/operation_log.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_build_report.h"
#include "core/project_dataset/apply_guards.h"
#include "core/project_dataset/progress.h"

namespace corv::apply_publication {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// ---- Inputs ----

// What the sync-apply workflow asks the publication to publish (apply_guards.h).
using DatasetPublicationRequest = apply_guards::DatasetPublicationRequest;

// Stops the session's records queries and releases its database; called at most once per
// publication, just before the working database is created (never for a baseline-only update). The
// error is the failure's text form; the publication then fails with `kRecordsQueriesBusyCode` and
// that text as message, without a path.
using WaitStep = std::function<std::expected<void, std::string>()>;

inline constexpr std::string_view kRecordsQueriesBusyCode = "records_queries_busy";
inline constexpr std::string_view kAllIncludedFilesFailedCode = "all_included_files_failed";
inline constexpr std::string_view kAllIncludedFilesFailedMessage =
    "no included project file was successfully accounted for";
inline constexpr std::string_view kMixedSidesAfterInstallMessage =
    "Apply publication could not verify the installed post-apply side";

// ---- Publication ----

// Publishes the reviewed Dataset update of the project folder `project_folder` whose control
// directory is `control_dir`. Success means the update is installed and committed (marker phase
// "complete"), or that there was nothing to apply.
//
// Progress (phase, message) in order, besides the guards' own messages and the ingest's events:
// validating_review "Loading and validating persisted Dataset state", "Validating reviewed Dataset
// changes", "Preparing the Dataset update plan"; then for a baseline-only update publishing_dataset
// "Publishing reviewed Dataset state"; for a records change checking_files "Checking reviewed source
// files" and its closing message (not in repair), preparing_dataset "Creating a new working records
// database", ingesting_records (ingest start, only with inputs), finalizing_records "Recording ingest
// diagnostics", "Validating parsed source fingerprints", building_aggregates "Building hourly and
// daily detection summaries", finalizing_records "Validating records provenance and checkpointing",
// publishing_dataset "Preparing atomic Dataset publication"; then the installation steps
// (`InstallStep`).
//
// Operation-log records through `log`: "records.ingest_batch" (operation event) after every ingest;
// "project_dataset.apply_written" and "project_dataset.records_rebuilt" (data-model transitions)
// after a records change, "project_dataset.accepted_scan_evidence_written" after a baseline-only
// update.
std::expected<void, JsonFileError> publish_reviewed_dataset(
    const std::filesystem::path& control_dir, const std::filesystem::path& project_folder,
    const DatasetPublicationRequest& request, const WaitStep& wait_step,
    const project_dataset::ProjectSyncApplyProgressSink& progress, const operation_log::OperationLogWriter& log);

// What a records build is given: the effective included paths (ascending byte order), the now text
// (`project_state::utc_now_string`, taken once after the guards) and whether the update changes the
// accepted baseline.
struct PublicationPlan {
  std::set<std::string> included_paths;
  std::string now;
  bool baseline_change = false;
};

// Builds, verifies and installs the records database of a records change, and on success updates
// `state` (revision, registry, staging, receipt) to the published one. The working database is
// deleted whenever the build ends before the installation took it over.
std::expected<void, JsonFileError> build_working_records_db(
    const std::filesystem::path& control_dir, const std::filesystem::path& project_folder, ProjectControlState& state,
    const PublicationPlan& plan, const project_dataset::ProjectSyncApplyProgressSink& progress,
    const operation_log::OperationLogWriter& log);

// ---- Installation ----

// The installation's reported steps, in the order of their texts.
enum class InstallStep {
  copying_backup,   // "Copying and verifying the recovery backup"
  writing_state,    // "Writing recoverable publication state"
  installing,       // "Installing the verified Dataset"
  verifying,        // "Verifying the installed Dataset"
  commit_recorded,  // "Dataset commit recorded; validating before cleanup"
};
std::string_view install_step_text(InstallStep step);

using InstallStepSink = std::function<void(InstallStep)>;

// Validates the receipt of `state` (the project state to publish, apply_build_report.h) against its
// registry (failure: the working database is deleted by `guard`), takes the working database out of
// `guard`, writes the helpers and the marker, installs the post side (records files first, when
// `working_db` is given, then the project state), verifies it and records the commit. `working_db`
// and `guard` are given together for a records change and both absent for a baseline-only update.
std::expected<void, JsonFileError> install_publication(const std::filesystem::path& control_dir,
                                                       const NewProjectState& state,
                                                       const std::optional<std::filesystem::path>& working_db,
                                                       apply_marker::WorkingRecordsDbGuard* guard,
                                                       const InstallStepSink& step);

// ".tmp-records-" + pid + "-" + `now` with every ":" replaced by "_" + ".duckdb", in `control_dir`.
std::filesystem::path working_db_path(const std::filesystem::path& control_dir, std::string_view now);

// "records-build-" + nanoseconds since the epoch (0 before it), in decimal.
std::string new_records_build_id();

}  // namespace corv::apply_publication
