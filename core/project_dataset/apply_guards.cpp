/*
 * Decides whether a Dataset update or repair may go ahead, by comparing the project state and its
 * last scan with the files now on disk. The checks stop at their first failure and return a coded
 * error, which names the file's path in most cases where one file is to blame. Checks on reviewed
 * files meet in `matches_reviewed_observation`, which compares filesystem evidence when the review
 * recorded it and observes the file afresh otherwise. `reinspect_for_repair` is the exception in
 * that it changes the state, replacing cached observations with new ones. Progress goes to an
 * optional sink before and after each file.
 */
#include "core/project_dataset/apply_guards.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/platform/fs.h"
#include "core/project_control/project_paths.h"
#include "core/project_dataset/apply_guards_internal.h"
#include "core/project_dataset/dataset_helpers.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/observation.h"
#include "core/project_dataset/review_hash.h"
#include "core/project_dataset/scan_support.h"

namespace corv::apply_guards {

namespace fs = std::filesystem;
namespace support = project_dataset::detail;
using project_dataset::ProjectSyncApplyPhase;
using project_dataset::ProjectSyncApplyProgress;
using scan_cache::FilesystemEvidence;
using scan_cache::ProjectFileObservation;

namespace detail {

fs::path absolute_of(const fs::path& project_folder, std::string_view key) {
  // The join is purely textual and resolves no links. Keys have to be relative, since joining an
  // absolute path would discard the project folder.
  return project_folder / fs::path(std::string(key));
}

std::set<std::string> accepted_path_set(const ProjectControlState& state) {
  std::set<std::string> paths;
  for (auto& file : project_state::effective_accepted_files(state)) paths.insert(std::move(file.path));
  return paths;
}

// Null means that no scan result is recorded for the key, which is different from an observation
// that carries a problem. The pointer refers into the state's scan cache, so it must not be kept
// across a change to that cache.
const ProjectFileObservation* observation_of(const ProjectControlState& state, std::string_view key) {
  const auto& observations = state.scan_cache->file_observations_by_path;
  const auto found = observations.find(std::string(key));
  return found == observations.end() ? nullptr : &found->second;
}

std::optional<std::string> scope_issue_code(std::string_view key) {
  if (auto issue = project_dataset::scope_issue_for_accepted_path(key)) return std::move(issue->code);
  return std::nullopt;
}

std::string_view scope_failure_code(std::string_view issue_code) {
  // Every issue other than an unsupported extension is reported as out of scope, so a new issue
  // code falls into that group unless it is handled here.
  return issue_code == "unsupported_extension" ? "unsupported_included_file" : "out_of_scope_included_file";
}

// Callers send the same file twice: with the count before it is checked, then with the count
// including it. For the second of three files that is 1 of 3, then 2 of 3. A file that fails gets
// only the first message.
void send_checking(const ProgressSink& sink, std::optional<std::string> current_path,
                   std::optional<std::string> message, std::uint64_t done, std::uint64_t total,
                   std::uint64_t active) {
  if (!sink) return;
  ProjectSyncApplyProgress progress;
  progress.phase = ProjectSyncApplyPhase::checking_files;
  progress.current_path = std::move(current_path);
  progress.message = std::move(message);
  progress.processed = project_dataset::progress_count(done);
  progress.total = project_dataset::progress_count(total);
  // The file counters repeat the general ones because one unit of work is one file here. `active`
  // is passed separately, as it may count a different set from the one being checked.
  progress.files_completed = progress.processed;
  progress.files_total = progress.total;
  progress.active_files = project_dataset::progress_count(active);
  sink(progress);
}

}  // namespace detail

namespace {

using detail::absolute_of;
using detail::observation_of;

constexpr std::string_view kUpdatingRecords = "updating Dataset records";

std::unexpected<JsonFileError> fail(std::string_view code, std::string message,
                                    std::optional<fs::path> path = std::nullopt) {
  return std::unexpected(JsonFileError::coded(code, std::move(message), std::move(path)));
}

std::unexpected<JsonFileError> scope_failure(const fs::path& folder, const std::string& key,
                                             const std::string& issue_code, std::string_view before) {
  return fail(detail::scope_failure_code(issue_code),
              "included project file " + key + " has a current " + issue_code +
                  " problem; exclude it or move it into the governed receiver-log scan scope before " +
                  std::string(before),
              absolute_of(folder, key));
}

bool same_problem(const files::StructuredIssueWire& a, const files::StructuredIssueWire& b) {
  // The same code at another stage, or for another identity, counts as a different problem.
  return a.stage == b.stage && a.code == b.code && a.identity == b.identity;
}

// The comparison of a fresh observation with a reviewed one that carries no filesystem evidence.
bool fresh_observation_matches(const ProjectFileObservation& reviewed, const ProjectFileObservation& fresh) {
  // A reviewed problem is matched only by the same problem now. A file that has since become
  // readable is a mismatch too, because its content was never reviewed.
  if (reviewed.problem) return fresh.problem && same_problem(*reviewed.problem, *fresh.problem);
  // Both fingerprints must exist, so two absent ones never count as equal. The fresh observation
  // must also lack filesystem evidence, as the reviewed one does here, and the inspection result
  // must be the same.
  return reviewed.content_fingerprint && !fresh.problem && fresh.content_fingerprint && !fresh.filesystem_evidence &&
         *fresh.content_fingerprint == *reviewed.content_fingerprint &&
         fresh.inspection_result == reviewed.inspection_result;
}

// The state of a path that exists again under a missing-file cleanup path.
std::expected<void, JsonFileError> check_reappeared(const fs::path& folder, const ProjectControlState& state,
                                                    const std::string& key, const std::set<std::string>& cleanup) {
  // Only one case passes: the name now leads to a different file inside the project that is
  // registered, observed and not itself due for cleanup. If "a.log" is due for cleanup but is now
  // a link to the registered "b.log", cleaning up "a.log" is still right. If "a.log" is a real
  // file again, the scan is out of date.
  const fs::path joined = absolute_of(folder, key);
  const auto reappeared = [&] {
    return fail("stale_missing_cleanup",
                "project file " + key +
                    " reappeared after the last completed scan; scan files again before updating the Dataset for "
                    "missing-file cleanup",
                joined);
  };
  std::error_code ec;
  // Both the folder and the file are resolved, so a project folder that is itself reached through
  // a link still compares as a prefix of its files.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return reappeared();
  const fs::path resolved = fs::canonical(joined, ec);
  // The entry exists, since the caller has just inspected it, but it cannot be followed, for
  // example because it is a link whose target is gone. That gets its own code instead of the
  // "reappeared" one.
  if (ec) {
    return fail("stale_problem_identity",
                "project file " + key + " could not be resolved before reviewed alias cleanup: " +
                    support::os_error_text(ec.value()),
                joined);
  }
  const auto rest = support::relative_below(root, resolved);
  if (!rest || rest->empty()) return reappeared();
  const std::string rest_text = support::path_text(*rest);
  if (!project_paths::is_safe_relative_path(rest_text)) return reappeared();
  auto alias = project_paths::normalize_relative_path(rest_text);
  if (!alias) return std::unexpected(alias.error());
  // Resolving to its own key means that the file itself is back, not that another name leads to
  // it.
  if (*alias == key) return reappeared();

  const bool registered = std::ranges::any_of(state.accepted_files, [&](const auto& f) { return f.path == *alias; });
  // All four conditions are needed. Without the last one, an alias could be excused by a target
  // that the same update is about to clean up.
  const bool alias_ok = state.scan_cache->latest_completed_full_scan.has_value() &&
                        observation_of(state, *alias) != nullptr && registered && !cleanup.contains(*alias);
  if (!alias_ok) return reappeared();
  return {};
}

}  // namespace

std::expected<void, JsonFileError> check_included_paths(const fs::path& project_folder,
                                                        const ProjectControlState& state) {
  // These checks use the key and the recorded scan only and do not look at the disk;
  // `check_reviewed_source_files` makes that comparison. Scope comes first, so a path that is both
  // out of scope and missing is reported as out of scope.
  for (const std::string& key : project_state::effective_included_path_set(state)) {
    if (const auto issue = detail::scope_issue_code(key)) {
      return scope_failure(project_folder, key, *issue, "updating the Dataset");
    }
    if (state.is_missing_in_scan(key)) {
      return fail("included_file_scan_problem",
                  "included project file " + key +
                      " is missing; restore it and run Scan files, or exclude it before updating the Dataset",
                  absolute_of(project_folder, key));
    }
    const ProjectFileObservation* observation = observation_of(state, key);
    // A path without any observation passes here. It is refused later by
    // `check_reviewed_source_files`, with "included_file_scan_unknown".
    if (observation && observation->problem) {
      return fail("included_file_scan_problem",
                  "included project file " + key + " has a current " + observation->problem->code +
                      " problem; rescan after fixing it or exclude it before updating the Dataset",
                  absolute_of(project_folder, key));
    }
  }
  return {};
}

std::expected<void, JsonFileError> check_cleanup_confirmation(const ProjectControlState& state,
                                                              const DatasetPublicationRequest& request) {
  // Confirmation is only demanded of a request that refers to a files review; any other request
  // passes without its cleanup paths being looked at.
  if (!request.files_review_id) return {};
  const auto paths = project_dataset::missing_cleanup_paths(state);
  if (paths.empty()) return {};
  if (!request.cleanup_paths) {
    return fail("missing_cleanup_confirmation_required",
                "missing-file cleanup requires explicit confirmation for the reviewed path set");
  }
  // The sets must be equal, so both a missing and an extra path are refused. If "a.log" and
  // "b.log" are due for cleanup and only "a.log" was confirmed, the confirmation is stale.
  if (*request.cleanup_paths != std::set<std::string>(paths.begin(), paths.end())) {
    return fail("stale_cleanup_confirmation", "missing-file cleanup confirmation does not match the reviewed path set");
  }
  return {};
}

std::expected<void, JsonFileError> check_missing_cleanup_paths(const fs::path& project_folder,
                                                               const ProjectControlState& state) {
  const auto paths = project_dataset::missing_cleanup_paths(state);
  // The whole set is handed to `check_reappeared`, so that a link is not excused by a target that
  // is itself being cleaned up.
  const std::set<std::string> cleanup(paths.begin(), paths.end());
  for (const std::string& key : paths) {
    const auto entry = platform::entry_info(absolute_of(project_folder, key));
    if (!entry) {
      // Only a definite "not found" proves absence. Any other error, such as a denied permission,
      // stops the update, because the file may still be there.
      if (entry.error().not_found()) continue;
      return fail("stale_missing_cleanup",
                  "project file " + key + " could not be confirmed absent before missing-file cleanup: " +
                      support::os_error_text(entry.error().code),
                  absolute_of(project_folder, key));
    }
    if (auto checked = check_reappeared(project_folder, state, key, cleanup); !checked) return checked;
  }
  return {};
}

std::expected<void, JsonFileError> check_baseline_capture(const fs::path& project_folder,
                                                          const ProjectControlState& state,
                                                          const std::set<std::string>& rebuilt_paths,
                                                          const ProgressSink& sink) {
  // The check is skipped altogether while the state carries a repair reason.
  if (state.repair_reason) return {};
  std::vector<std::string> candidates;
  for (const auto& record : state.accepted_files) {
    // Paths being rebuilt are left out; what remains are registered files whose reviewed scan
    // evidence would become the baseline without their records being loaded again.
    if (!rebuilt_paths.contains(record.path) && review_hash::baseline_capture_eligible(state, record.path)) {
      candidates.push_back(record.path);
    }
  }
  // Sorting makes the progress order, and which of several failures is reported, independent of
  // the order of the registry.
  std::ranges::sort(candidates);
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  // The active count is the number of included files, not of candidates, so it can differ from the
  // total. With 10 included files and 2 candidates, progress reads 0 of 2 with 10 active.
  const std::uint64_t active = project_state::effective_included_path_set(state).size();
  const std::uint64_t n = candidates.size();
  const std::string message = "Checking reviewed files for baseline capture";
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& key = candidates[i];
    detail::send_checking(sink, key, message, i, n, active);
    // The candidates come from the raw registry but are tested against the effective accepted
    // files, and the two lists need not agree.
    if (!accepted.contains(key)) return fail("dangling_reference", "baseline-capture project file " + key + " not found");
    const ProjectFileObservation* observation = observation_of(state, key);
    if (!observation) {
      return fail("stale_file_observation", "project file " + key +
                                                " has no reviewed scan evidence for baseline capture; scan files "
                                                "before updating the Dataset");
    }
    auto matches = matches_reviewed_observation(project_folder, key, *observation);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) {
      return fail("stale_file_observation",
                  "project file " + key +
                      " no longer matches the reviewed scan evidence for baseline capture; scan files before "
                      "updating the Dataset",
                  absolute_of(project_folder, key));
    }
    detail::send_checking(sink, key, message, i + 1, n, active);
  }
  return {};
}

std::expected<void, JsonFileError> check_reviewed_source_files(const fs::path& project_folder,
                                                               const ProjectControlState& state,
                                                               const std::set<std::string>& included_paths,
                                                               const ProgressSink& sink) {
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  const std::uint64_t n = included_paths.size();
  const std::string message = "Checking reviewed source files";
  std::uint64_t i = 0;
  for (const std::string& key : included_paths) {
    detail::send_checking(sink, key, message, i, n, n);
    // The tests that need only the key and the state come before the comparison with the disk, so
    // a path already known to be unusable is reported for that reason and not as changed.
    if (const auto issue = detail::scope_issue_code(key)) {
      return scope_failure(project_folder, key, *issue, kUpdatingRecords);
    }
    if (!accepted.contains(key)) return fail("dangling_reference", "included project file " + key + " not found");
    const ProjectFileObservation* observation = observation_of(state, key);
    if (!observation) {
      return fail("included_file_scan_unknown", "included project file " + key +
                                                    " has no reviewed scan evidence; scan files before " +
                                                    std::string(kUpdatingRecords));
    }
    if (observation->problem) {
      return fail("included_file_scan_problem",
                  "included project file " + key + " has a current " + observation->problem->code +
                      " problem; rescan after fixing it or exclude it before " + std::string(kUpdatingRecords),
                  absolute_of(project_folder, key));
    }
    auto matches = matches_reviewed_observation(project_folder, key, *observation);
    // An error here means that the comparison could not be made; a false result means that it was
    // made and the file differs. Only the second one tells the user to scan again.
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) {
      return fail("stale_file_observation",
                  "included project file " + key + " changed after the reviewed scan evidence; scan files again before " +
                      std::string(kUpdatingRecords),
                  absolute_of(project_folder, key));
    }
    ++i;
    detail::send_checking(sink, key, message, i, n, n);
  }
  return {};
}

// An empty result means that the key does not lead to a usable file of its own, and
// `matches_reviewed_observation` treats that as a mismatch. An error is returned only when the
// resolved path cannot be normalized.
std::expected<std::optional<FilesystemEvidence>, JsonFileError> current_filesystem_evidence(
    const fs::path& project_folder, std::string_view key) {
  std::error_code ec;
  fs::path root = fs::canonical(project_folder, ec);
  // If the folder cannot be resolved, the path as given is used, and the file still has to lie
  // below it to be accepted.
  if (ec) root = project_folder;
  const fs::path resolved = fs::canonical(absolute_of(project_folder, key), ec);
  if (ec) return std::nullopt;
  const auto rest = support::relative_below(root, resolved);
  if (!rest || rest->empty()) return std::nullopt;
  const std::string rest_text = support::path_text(*rest);
  if (!project_paths::is_safe_relative_path(rest_text)) return std::nullopt;
  auto normalized = project_paths::normalize_relative_path(rest_text);
  if (!normalized) return std::unexpected(normalized.error());
  // The resolved path must spell the same key. If "a.log" is a link to "b.log", the result is
  // empty, so evidence of one file is never taken for another.
  if (*normalized != key) return std::nullopt;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return observe::evidence_of(st);
}

std::expected<bool, JsonFileError> matches_reviewed_observation(const fs::path& project_folder, std::string_view key,
                                                                const ProjectFileObservation& reviewed) {
  // With recorded evidence the file's contents are not read, which keeps this check cheap for
  // large files. The slower branch below serves only observations without such evidence.
  if (reviewed.filesystem_evidence) {
    auto current = current_filesystem_evidence(project_folder, key);
    if (!current) return std::unexpected(current.error());
    // Absent evidence is tested first, since it must count as a mismatch and may not be
    // dereferenced.
    return current->has_value() && **current == *reviewed.filesystem_evidence;
  }
  auto fresh = observe::observe_project_file(project_folder, key);
  if (!fresh) return std::unexpected(fresh.error());
  return fresh_observation_matches(reviewed, *fresh);
}

}  // namespace corv::apply_guards

namespace corv::apply_publication {

namespace fs = std::filesystem;
namespace detail = apply_guards::detail;
using apply_guards::JsonFileError;

std::expected<void, JsonFileError> reinspect_for_repair(const fs::path& project_folder,
                                                        project_state::ProjectControlState& state,
                                                        const std::set<std::string>& included_paths,
                                                        const apply_guards::ProgressSink& sink) {
  const std::uint64_t n = included_paths.size();
  // This first message has no path; it announces the total before any file is read.
  detail::send_checking(sink, std::nullopt, "Reading and inspecting files for Dataset repair", 0, n, n);
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  std::uint64_t i = 0;
  for (const std::string& key : included_paths) {
    detail::send_checking(sink, key, "Reading and inspecting source file", i, n, n);
    if (!accepted.contains(key)) {
      return std::unexpected(JsonFileError::coded("dangling_reference", "included project file " + key + " not found"));
    }
    auto observation = observe::observe_project_file(project_folder, key);
    if (!observation) return std::unexpected(observation.error());
    // The new observation replaces the cached one even when it records a problem, so a bad file
    // does not end the loop. The state is updated file by file: after an error, the observations
    // already renewed stay in it.
    state.scan_cache.edit().file_observations_by_path[key] = std::move(*observation);
    ++i;
    detail::send_checking(sink, key, std::nullopt, i, n, n);
  }
  return {};
}

std::expected<void, JsonFileError> check_repair_paths(const fs::path& project_folder,
                                                      const project_state::ProjectControlState& state,
                                                      const std::set<std::string>& included_paths) {
  for (const std::string& key : included_paths) {
    const fs::path absolute = detail::absolute_of(project_folder, key);
    if (const auto issue = detail::scope_issue_code(key)) {
      return std::unexpected(JsonFileError::coded(
          detail::scope_failure_code(*issue),
          "included project file " + key + " has a current " + *issue +
              " problem; exclude it or move it into the governed receiver-log scan scope before repairing records",
          absolute));
    }
    const auto* observation = detail::observation_of(state, key);
    // Only a problem in resolving the path blocks a repair, and "not_found" is exempt even there.
    // A missing file or one with a problem from another stage passes, as does a path without an
    // observation, so the rule is looser than in `check_included_paths`.
    if (observation && observation->problem && observation->problem->stage == files::DiagnosticStage::resolution &&
        observation->problem->code != "not_found") {
      return std::unexpected(JsonFileError::coded(
          "included_file_scan_problem",
          "included project file " + key + " has a current " + observation->problem->code +
              " problem; exclude it or resolve the path before repairing records",
          absolute));
    }
  }
  return {};
}

}  // namespace corv::apply_publication
