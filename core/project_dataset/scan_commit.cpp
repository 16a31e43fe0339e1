// One Scan files run: load, discovery, observation of every candidate, derivation, validation and
// the two-file publication.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/files/inspection.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/observation.h"
#include "core/project_dataset/scan_commit_derive.h"
#include "core/project_dataset/scan_publication.h"
#include "core/project_dataset/scan_publication_step.h"
#include "core/project_dataset/traversal.h"

namespace corv::scan_publication {

namespace fs = std::filesystem;
using project_dataset::FilesRescanPhase;
using project_dataset::FilesRescanProgress;
using project_state::ProjectControlState;
using scan_cache::ProjectFileObservation;

namespace {

// The minimum is taken in size_t before the cast, so a count of 4294967296 is reported as
// 4294967295 instead of wrapping to 0.
std::uint32_t saturated(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Keeps a reference to the sink, so the sink must outlive this object; commit_scan builds it from
// its own parameter, which lasts for the whole run.
class Progress {
 public:
  explicit Progress(const project_dataset::FilesRescanProgressSink& sink) : sink_(sink) {}
  void send(FilesRescanPhase phase, std::size_t processed = 0, std::size_t total = 0,
            std::optional<std::string> path = std::nullopt) const {
    // A sink that tests false is skipped, which lets a caller run a scan without progress reports.
    if (sink_) sink_(FilesRescanProgress{phase, saturated(processed), saturated(total), std::move(path)});
  }

 private:
  const project_dataset::FilesRescanProgressSink& sink_;
};

// Steps 1 to 3: the state recovered and loaded, and no cleanup of an earlier publication pending.
std::expected<ProjectControlState, JsonFileError> load_for_scan(const fs::path& control_dir,
                                                                const project_state::DatasetHooks& hooks) {
  // Works on a copy so the caller's hooks stay as they are; a recover_interrupted_scan the caller
  // had set is replaced by the scan's own recovery.
  project_state::DatasetHooks recovering = hooks;
  recovering.recover_interrupted_scan = recover_before_load;
  auto loaded = project_state::recover_and_load(control_dir, recovering);
  if (!loaded) return loaded;
  // recover_before_load discards the cleanup warning, so a successful load does not prove that
  // cleanup finished. That is why leftovers are checked for separately here.
  if (auto clear = project_control::ensure_no_pending_cleanup(control_dir); !clear) {
    return std::unexpected(clear.error());
  }
  // A backup without marker or tombstone is an orphan whose failed removal recovery reports as a
  // warning that the load drops. Stopping here saves a full folder pass, because
  // prepare_publication has to remove the same file before it can publish.
  const fs::path backup = control_dir / kScanBackupName;
  auto has_backup = project_control::path_exists(backup);
  if (!has_backup) return std::unexpected(has_backup.error());
  if (*has_backup) {
    return std::unexpected(JsonFileError::coded(
        "scan_cleanup_pending", "a prior Scan recovery backup could not be removed; release any file locks and retry",
        backup));
  }
  return loaded;
}

// A discovered file that vanished before it was observed is missing, like an accepted file the
// discovery did not find: a "not found" observation is never stored.
bool vanished(const ProjectFileObservation& observation) {
  return observation.problem && observation.problem->code == "not_found";
}

// Step 7b: an accepted file the discovery did not return.
std::expected<std::optional<ProjectFileObservation>, JsonFileError> observe_undiscovered(const fs::path& project_root,
                                                                                         const std::string& path) {
  // None means that no observation is stored for the path. For an excluded record in scan scope,
  // missing_excluded_paths later takes that as a reason to drop it from the registry.
  if (!files::inspection::is_receiver_log_file_name(fs::path(path))) return std::nullopt;
  struct stat st {};
  // lstat looks at a link itself, so a dangling symlink counts as present and goes on to be
  // observed. Failures other than ENOENT also go on, because they do not show that the file is
  // gone.
  if (::lstat((project_root / path).c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto observation = observe::observe_project_file(project_root, path);
  if (!observation) return std::unexpected(observation.error());
  // A clean result is not stored either, since discovery did not return the path. What remains is
  // a file that is there but has a problem, such as a failed read, and its stored observation
  // keeps the record in the registry.
  if (!observation->problem || observation->problem->code == "not_found" || observation->problem->code == "path_alias") {
    return std::nullopt;
  }
  return std::move(*observation);
}

// Steps 4 to 7: discovery and the observation of every candidate.
std::expected<detail::FolderPass, JsonFileError> scan_folder(const ProjectControlState& loaded,
                                                             const fs::path& project_root, const Progress& progress) {
  progress.send(FilesRescanPhase::discovering_files);
  auto discovered = project_discovery::discover_project_files(project_root);
  if (!discovered) return std::unexpected(discovered.error());
  // The discovered list is moved into the pass, so the code below must read pass.discovered.
  detail::FolderPass pass{std::move(*discovered), {}};
  const auto candidates = detail::scan_candidates(loaded, pass.discovered);
  progress.send(FilesRescanPhase::inspecting_files, 0, candidates.size());
  // The loaded state must carry a scan cache here; derive_scan relies on the same and takes the
  // schema version from it.
  const auto& previous = loaded.scan_cache->file_observations_by_path;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i].path;
    std::optional<ProjectFileObservation> observed;
    // The binary search needs the list sorted. In an unsorted list a discovered file could be
    // missed and sent to observe_undiscovered, which would discard its clean observation.
    if (std::ranges::binary_search(pass.discovered, path)) {
      auto observation = observe::observe_project_file(project_root, path);
      if (!observation) return std::unexpected(observation.error());
      if (!vanished(*observation)) observed = std::move(*observation);
    } else {
      auto observation = observe_undiscovered(project_root, path);
      if (!observation) return std::unexpected(observation.error());
      observed = std::move(*observation);
    }
    if (observed) {
      // The earlier entry comes from the previous scan cache, not from the receipt's accepted
      // evidence; the two can differ for an included file that changed on disk.
      const auto old = previous.find(path);
      pass.observations.emplace(path, detail::confirmed_observation(old == previous.end() ? nullptr : &old->second,
                                                                     std::move(*observed)));
    }
    // Sent for candidates without a stored observation too, so the count reaches its total: with
    // three candidates of which one vanished, the reports still run 1/3, 2/3, 3/3.
    progress.send(FilesRescanPhase::inspecting_files, i + 1, candidates.size(), path);
  }
  return pass;
}

std::string new_scan_id() { return "scan-" + std::to_string(project_state::unix_nanos_now()); }

// Step 16: the new state must pass the checks every later load runs.
std::expected<void, JsonFileError> validate_new_state(const fs::path& control_dir, const ProjectControlState& state) {
  // The checks run on the state in memory, before anything is published, so a failure here leaves
  // both documents untouched.
  if (auto valid = project_state::validate_receipt_against_registry(control_dir, state.header(), state.staging(),
                                                                    state.receipt, false);
      !valid) {
    return valid;
  }
  if (auto valid = scan_cache::validate_completed_scan(control_dir, *state.scan_cache); !valid) return valid;
  // The paths come from the new registry, so files added by this scan count as accepted and
  // dropped ones do not.
  std::set<std::string> accepted;
  for (const auto& record : state.accepted_files) accepted.insert(record.path);
  return scan_cache::validate_observations(control_dir, accepted, *state.scan_cache);
}

// 17a and 17b: no stale recovery file, and the backup of the current scan cache.
std::expected<void, JsonFileError> prepare_publication(const fs::path& control_dir) {
  // The marker goes first. If the backup went first and the run stopped, a marker would stand
  // beside a cache without a backup, which resolve_marker reads as a new cache in place, and it
  // would install the stale marker's project state.
  for (const std::string_view name : {kScanMarkerName, kScanBackupName}) {
    if (auto removed = project_control::remove_file_if_exists(control_dir / name); !removed) return removed;
  }
  detail::reached(testing::Step::stale_files_removed);
  const fs::path cache = control_dir / project_control::kScanCacheFileName;
  auto has_cache = project_control::path_exists(cache);
  if (!has_cache) return std::unexpected(has_cache.error());
  // Without an existing cache there is no backup, and recovery relies on that: a marker and a
  // cache but no backup then means that the cache is the new one.
  if (*has_cache) {
    if (auto copied = apply_marker::copy_file_durable(cache, control_dir / kScanBackupName); !copied) return copied;
    detail::reached(testing::Step::backup_copied);
  }
  return {};
}

// 17c to 17e: marker, scan cache, project state.
std::expected<void, JsonFileError> replace_documents(const fs::path& control_dir, const ProjectControlState& state) {
  const fs::path marker = control_dir / kScanMarkerName;
  // Assembled before any write, so a state that cannot be assembled leaves no marker behind.
  auto document = project_state::assemble_for_write(state.header(), state.staging(), state.receipt);
  if (!document) return std::unexpected(document.error());
  // The marker must be written before the cache is replaced. Otherwise a stop in between would
  // leave a new cache beside the old project state, and recovery, finding just a backup, would
  // remove it as an orphan and keep the mismatch.
  if (auto written = project_json::write_project_state_atomic(marker, *document); !written) return written;
  detail::reached(testing::Step::marker_written);
  // Once this write is in place, recovery goes forward instead of back, because the cache then
  // differs from its backup.
  if (auto written = scan_cache::write(control_dir, *state.scan_cache); !written) return written;
  detail::reached(testing::Step::scan_cache_replaced);
  // The marker is copied, not renamed, so it is still there for recovery to repeat this step if
  // the copy fails or is interrupted.
  if (auto copied = apply_marker::copy_file_durable(marker, control_dir / project_control::kProjectStateFileName);
      !copied) {
    return copied;
  }
  detail::reached(testing::Step::project_state_replaced);
  return {};
}

// Step 17: the publication; the warning of a committed publication that needed recovery or left
// cleanup pending.
std::expected<std::optional<std::string>, JsonFileError> publish(const fs::path& control_dir,
                                                                 const ProjectControlState& state) {
  // A failure here needs no recovery: neither document has been touched, and a backup already
  // copied is handled as an orphan by the next load.
  if (auto prepared = prepare_publication(control_dir); !prepared) return std::unexpected(prepared.error());
  if (auto replaced = replace_documents(control_dir, state); !replaced) {
    // Recovery may turn the failure into a success with a warning, when the new cache was already
    // in place and the project state can still be completed.
    return recover_after_failed_publication(control_dir, replaced.error());
  }
  // Both documents are new by now, so a cleanup step that fails is returned as a warning and not
  // as an error.
  return retire_marker(control_dir);
}

}  // namespace

// The run has two halves: up to validation it changes neither document and returns the first error
// as it is; from publish on, an error has passed through recovery where needed. The steps hand
// their results on by move, so pass and completed must not be read after derive_scan.
std::expected<ScanCommitOutcome, JsonFileError> commit_scan(const fs::path& control_dir, const fs::path& project_root,
                                                            const project_dataset::FilesRescanProgressSink& sink,
                                                            const project_state::DatasetHooks& hooks) {
  const Progress progress(sink);
  auto loaded = load_for_scan(control_dir, hooks);
  if (!loaded) return std::unexpected(loaded.error());
  auto pass = scan_folder(*loaded, project_root, progress);
  if (!pass) return std::unexpected(pass.error());
  // The id and the time are taken after the folder pass, so they mark its end, not its start.
  scan_cache::CompletedFullScan completed{new_scan_id(), project_state::utc_now_string(), "project_tree"};
  detail::DerivedScan derived = detail::derive_scan(*loaded, std::move(*pass), std::move(completed));
  // Sent before validation, so a run that validation refuses has already reported this phase.
  progress.send(FilesRescanPhase::publishing_scan_cache);
  if (auto valid = validate_new_state(control_dir, derived.state); !valid) return std::unexpected(valid.error());
  auto warning = publish(control_dir, derived.state);
  if (!warning) return std::unexpected(warning.error());
  // Also sent when the publication succeeded with a warning; callers learn of that from the
  // outcome.
  progress.send(FilesRescanPhase::complete);
  return ScanCommitOutcome{std::move(*warning), std::move(derived.added_project_file_ids), derived.summary};
}

}  // namespace corv::scan_publication
