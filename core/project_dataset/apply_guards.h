#pragma once

// The apply guards: the checks a Dataset update runs on the freshly loaded `ProjectControlState`
// before it writes or builds anything, and the checks around the records build that compare every
// included file on disk with the scan evidence the user reviewed. Each check passes or ends the
// whole update with one coded `JsonFileError`; a failing check has written nothing.
//
// Paths: the project folder is absolute; keys are project-relative paths ("/"-separated, canonical).
// Where a failure carries a path it is the project folder joined with the key. Sets of keys are
// walked in ascending byte order.
//
// Progress: the checks that look at files on disk send `ProjectSyncApplyProgress` messages (phase
// checking_files) through the given sink, on the calling thread, each built whole; an empty sink
// drops them. Counters are saturated at 4294967295.
//
// Nothing here takes a lock; callers hold the project operation lock and the writer lock file.
// Files are only read (metadata, canonical resolution, and full re-observation where the reviewed
// observation carries no filesystem evidence).

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"
#include "core/project_dataset/progress.h"
#include "core/records_db/ingest.h"

namespace corv::apply_guards {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// What the sync-apply workflow asks the publication to publish.
struct DatasetPublicationRequest {
  // The missing-file cleanup paths the user confirmed; absent when the request carries none.
  std::optional<std::set<std::string>> cleanup_paths;
  // The id of the Files review the user applied; absent when the apply was not started from one.
  std::optional<std::string> files_review_id;
  // The open project's records database needs recovery: rebuild even without pending file actions.
  bool repair = false;
};

using ProgressSink = project_dataset::ProjectSyncApplyProgressSink;

// ---- Before the build, in the publication's order ----

// Every effective included path must be in scope (`out_of_scope_included_file`,
// `unsupported_included_file`), not missing after a completed full scan and without a recorded scan
// problem (`included_file_scan_problem`). Run only without a Dataset recovery text.
std::expected<void, JsonFileError> check_included_paths(const std::filesystem::path& project_folder,
                                                        const ProjectControlState& state);

// With a review id and missing-file cleanup paths, the request must confirm exactly those paths
// (`missing_cleanup_confirmation_required`, `stale_cleanup_confirmation`). Without a review id or
// without cleanup paths it passes.
std::expected<void, JsonFileError> check_cleanup_confirmation(const ProjectControlState& state,
                                                              const DatasetPublicationRequest& request);

// Each missing-file cleanup path must still be absent, or be present only as an alias (another form
// of its name) that is itself an accepted, scanned file and no cleanup path
// (`stale_missing_cleanup`, `stale_problem_identity`).
std::expected<void, JsonFileError> check_missing_cleanup_paths(const std::filesystem::path& project_folder,
                                                               const ProjectControlState& state);

// Accepted files outside `rebuilt_paths` whose scan observation differs from their accepted evidence
// (their evidence becomes the new baseline) must still match the reviewed observation on disk
// (`dangling_reference`, `stale_file_observation`). Passes at once with a Dataset recovery text.
std::expected<void, JsonFileError> check_baseline_capture(const std::filesystem::path& project_folder,
                                                          const ProjectControlState& state,
                                                          const std::set<std::string>& rebuilt_paths,
                                                          const ProgressSink& sink);

// Each of `included_paths` must be in scope, accepted, scanned without a problem and still match
// its reviewed observation (`dangling_reference`, `included_file_scan_unknown`,
// `included_file_scan_problem`, `stale_file_observation`). Two messages per file.
std::expected<void, JsonFileError> check_reviewed_source_files(const std::filesystem::path& project_folder,
                                                               const ProjectControlState& state,
                                                               const std::set<std::string>& included_paths,
                                                               const ProgressSink& sink);

// ---- File evidence ----

// The size and modification time of the file `key` names, when it resolves (links followed) to a
// regular file inside the project under exactly that key; none otherwise. Fails only when the
// resolved path cannot be normalised.
std::expected<std::optional<scan_cache::FilesystemEvidence>, JsonFileError> current_filesystem_evidence(
    const std::filesystem::path& project_folder, std::string_view key);

// Whether the file still matches `reviewed`: by filesystem evidence alone when the observation has
// it (the file is not read); otherwise by observing the file again in full and comparing the problem
// or the fingerprint and inspection result. An observation failure is returned.
std::expected<bool, JsonFileError> matches_reviewed_observation(const std::filesystem::path& project_folder,
                                                                std::string_view key,
                                                                const scan_cache::ProjectFileObservation& reviewed);

// ---- Around the records build ----

// After the ingest: every included, accepted, scanned path with a problem-free fingerprinted
// observation must have an outcome whose complete SHA-256 equals the reviewed fingerprint, and the
// file must still match the observation (`dangling_reference`, `stale_file_observation`). A file that
// failed to parse but was read to its end passes.
std::expected<void, JsonFileError> verify_built_sources(const std::filesystem::path& project_folder,
                                                        const ProjectControlState& state,
                                                        const std::set<std::string>& included_paths,
                                                        const records_db::IngestResult& ingest);

// After the working database is closed: each path given to the ingest (a problem-free,
// fingerprinted observation) must still be accepted and have exactly the reviewed filesystem
// evidence (`dangling_reference`, `stale_file_observation`).
std::expected<void, JsonFileError> verify_before_publication(const std::filesystem::path& project_folder,
                                                             const ProjectControlState& state,
                                                             const std::set<std::string>& included_paths);

}  // namespace corv::apply_guards

namespace corv::apply_publication {

// Repair: reads and inspects every included file again (the persisted scan evidence is not trusted)
// and replaces its observation in `state` (in memory only). A path that is not an effective accepted
// file fails (`dangling_reference`); an observation failure is returned.
std::expected<void, apply_guards::JsonFileError> reinspect_for_repair(const std::filesystem::path& project_folder,
                                                                      project_state::ProjectControlState& state,
                                                                      const std::set<std::string>& included_paths,
                                                                      const apply_guards::ProgressSink& sink);

// Repair: each included path must be in scope and its re-inspected observation must not record a
// resolution problem other than "not_found" (`included_file_scan_problem`). Missing files and read,
// inspection or load problems pass; the build report shows them.
std::expected<void, apply_guards::JsonFileError> check_repair_paths(const std::filesystem::path& project_folder,
                                                                    const project_state::ProjectControlState& state,
                                                                    const std::set<std::string>& included_paths);

}  // namespace corv::apply_publication
