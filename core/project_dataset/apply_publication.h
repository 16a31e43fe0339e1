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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/inspection_records.h"
#include "core/operation_log/operation_log.h"
#include "core/project_control/build_receipt.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/progress.h"
#include "core/records_db/ingest.h"

namespace corv::apply_publication {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// ---- Inputs ----

// What the sync-apply workflow asks the publication to publish.
struct DatasetPublicationRequest {
  // The missing-file cleanup paths the user confirmed (project-relative keys); absent when the
  // request carries none.
  std::optional<std::set<std::string>> cleanup_paths;
  // The id of the Files review the user applied; absent when the apply was not started from one.
  std::optional<std::string> files_review_id;
  // The open project's records database needs recovery: rebuild even without pending file actions.
  bool repair = false;
  bool operator==(const DatasetPublicationRequest&) const = default;
};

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
std::expected<void, JsonFileError> publish_reviewed_dataset(const std::filesystem::path& control_dir,
                                                            const std::filesystem::path& project_folder,
                                                            const DatasetPublicationRequest& request,
                                                            const WaitStep& wait_step,
                                                            const project_dataset::ProjectSyncApplyProgressSink& progress,
                                                            const operation_log::OperationLogWriter& log);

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
std::expected<void, JsonFileError> build_working_records_db(const std::filesystem::path& control_dir,
                                                            const std::filesystem::path& project_folder,
                                                            ProjectControlState& state, const PublicationPlan& plan,
                                                            const project_dataset::ProjectSyncApplyProgressSink& progress,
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

// The project state a publication installs: the document's head (schema, revision, registry), an
// empty staging and the new receipt.
struct NewProjectState {
  project_state::ProjectStateHeader header;
  project_state::ProjectStateStagingSection staging;
  project_state::ProjectStateDatasetSection receipt;
  bool operator==(const NewProjectState&) const = default;
};

// Validates `state`'s receipt against its registry (failure: the working database is deleted by
// `guard`), takes the working database out of `guard`, writes the helpers and the marker, installs
// the post side (records files first, when `working_db` is given, then the project state), verifies
// it and records the commit. `working_db` and `guard` are given together for a records change and
// both absent for a baseline-only update.
std::expected<void, JsonFileError> install_publication(const std::filesystem::path& control_dir,
                                                       const NewProjectState& state,
                                                       const std::optional<std::filesystem::path>& working_db,
                                                       apply_marker::WorkingRecordsDbGuard* guard,
                                                       const InstallStepSink& step);

// ".tmp-records-" + pid + "-" + `now` with every ":" replaced by "_" + ".duckdb", in `control_dir`.
std::filesystem::path working_db_path(const std::filesystem::path& control_dir, std::string_view now);

// "records-build-" + nanoseconds since the epoch (0 before it), in decimal.
std::string new_records_build_id();

// ============================================================================================
// The checks and the receipt composition a publication runs, defined with the apply guards and the
// records build verification (apply_guards*.cpp, apply_build*.cpp in this library). Each returns its
// first failure as a coded `JsonFileError` and writes nothing. Paths are the effective included
// paths; `project_folder` is absolute.
// ============================================================================================

// One included path's line of the build report.
struct RecordsBuildEntry {
  std::string path;
  project_state::ProjectFileDiagnosticStatus status = project_state::ProjectFileDiagnosticStatus::loaded;
  std::uint64_t record_count = 0;
  std::vector<files::DiagnosticWire> diagnostics;
  bool operator==(const RecordsBuildEntry&) const = default;
};

// The checked outcomes of one records build: one entry per included path in path order.
struct RecordsBuildOutcome {
  std::string records_build_id;
  std::vector<RecordsBuildEntry> entries;
  project_state::RecordsBuildSummary summary;
  bool operator==(const RecordsBuildOutcome&) const = default;
};

// Repair only: reads and inspects every included file again, replacing its observation in
// `state.scan_cache` (in memory), with progress.
std::expected<void, JsonFileError> reinspect_for_repair(const std::filesystem::path& project_folder,
                                                        ProjectControlState& state,
                                                        const std::set<std::string>& included_paths,
                                                        const project_dataset::ProjectSyncApplyProgressSink& progress);
// Repair only, after the re-inspection: path issues and unresolvable paths.
std::expected<void, JsonFileError> check_repair_paths(const std::filesystem::path& project_folder,
                                                      const ProjectControlState& state,
                                                      const std::set<std::string>& included_paths);

// The files given to the ingest, with their project-file ids; unchanged-evidence checks only.
std::expected<std::vector<records_db::IngestInput>, JsonFileError> ingest_inputs(
    const std::filesystem::path& project_folder, const ProjectControlState& state,
    const std::set<std::string>& included_paths);

// The per-path entries and summary of the build.
std::expected<RecordsBuildOutcome, JsonFileError> build_outcome(const std::set<std::string>& included_paths,
                                                                const ProjectControlState& state,
                                                                const records_db::IngestResult& result,
                                                                std::string_view records_build_id);

// The receipt's file results, ascending by path.
std::vector<project_state::RecordsBuildFileResult> records_build_file_results(const ProjectControlState& state,
                                                                              const RecordsBuildOutcome& outcome,
                                                                              const records_db::IngestResult& result);

// The project state a records change publishes: registry without the missing-file cleanup paths,
// empty staging, a new revision and evidence when `baseline_change` or a repair reason, the new build
// id, `built_at` = `now`, this build's identities and the report made of `file_results` and the
// outcome's summary.
NewProjectState compose_records_change_state(const ProjectControlState& state, const RecordsBuildOutcome& outcome,
                                             std::vector<project_state::RecordsBuildFileResult> file_results,
                                             std::string_view now, bool baseline_change);

// The project state a baseline-only update publishes: a new revision, the registry and staging as
// above, the current receipt with `applied_at` = `now` and the new accepted scan evidence.
NewProjectState compose_baseline_only_state(const ProjectControlState& state, std::string_view now);

}  // namespace corv::apply_publication

namespace corv::apply_guards {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// The included paths' scope, missing-in-scan and scan problems (only without a repair reason).
std::expected<void, JsonFileError> check_included_paths(const std::filesystem::path& project_folder,
                                                        const ProjectControlState& state);
// The confirmed cleanup paths against the computed ones (only with a review id).
std::expected<void, JsonFileError> check_cleanup_confirmation(const ProjectControlState& state,
                                                              const apply_publication::DatasetPublicationRequest& request);
// Each missing-file cleanup path is still absent (or only an accepted alias exists).
std::expected<void, JsonFileError> check_missing_cleanup_paths(const std::filesystem::path& project_folder,
                                                               const ProjectControlState& state);
// Files whose evidence the update accepts without rebuilding still match their observation.
std::expected<void, JsonFileError> check_baseline_capture(const std::filesystem::path& project_folder,
                                                          const ProjectControlState& state,
                                                          const std::set<std::string>& rebuilt_paths,
                                                          const project_dataset::ProjectSyncApplyProgressSink& progress);
// Each included file still matches its reviewed observation (two messages per file).
std::expected<void, JsonFileError> check_reviewed_source_files(
    const std::filesystem::path& project_folder, const ProjectControlState& state,
    const std::set<std::string>& included_paths, const project_dataset::ProjectSyncApplyProgressSink& progress);
// After the ingest: what it read is what was reviewed, and the files did not change meanwhile.
std::expected<void, JsonFileError> verify_built_sources(const std::filesystem::path& project_folder,
                                                        const ProjectControlState& state,
                                                        const std::set<std::string>& included_paths,
                                                        const records_db::IngestResult& result);
// After the working database is closed: the ingested files still have their reviewed evidence.
std::expected<void, JsonFileError> verify_before_publication(const std::filesystem::path& project_folder,
                                                             const ProjectControlState& state,
                                                             const std::set<std::string>& included_paths);

}  // namespace corv::apply_guards
