/*
 * Turns a request to include or exclude accepted files into queued choices in the stored staging
 * section, and separately picks error codes out of failure texts. A request runs the recoveries,
 * loads the state, checks every path and builds the complete new choice map before the staging is
 * written, so a refusal halfway leaves no partial change. The writing routes meet in
 * `write_loaded_staging`, which validates, writes through replaceable file steps and, if the write
 * reports failure, reads the document back to decide the outcome.
 */
#include "fcsv/cell_text.h"
#include "core/project_dataset/membership.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_control/project_paths.h"
#include "core/project_dataset/dataset_helpers.h"

namespace corv::membership {

namespace fs = std::filesystem;

using project_state::ProjectControlState;

namespace {

using Choices = std::map<std::string, bool>;

JsonFileError not_toggleable(std::string message) {
  return JsonFileError::coded("non_toggleable_accepted_file", std::move(message));
}

// Refusal of including an effectively excluded file, if any.
std::optional<JsonFileError> inclusion_refusal(const ProjectControlState& state, const std::string& path) {
  const auto& observations = state.scan_cache->file_observations_by_path;
  const auto observation = observations.find(path);
  // A path counts as missing when a completed full scan left no observation of it; before such a
  // scan, the absence proves nothing. With a repair reason this test is skipped, so the same path,
  // if it has no scope issue, ends with the "no completed scan evidence" refusal further down.
  if (!state.repair_reason && project_paths::is_governed_receiver_log_path(path) &&
      state.scan_cache->latest_completed_full_scan && observation == observations.end()) {
    return not_toggleable("accepted file " + path +
                          " is missing and cannot be included until Scan files sees it again");
  }
  if (const auto issue = project_dataset::scope_issue_for_accepted_path(path)) {
    return not_toggleable("accepted file " + path + " has a current " + issue->code +
                          " problem and cannot be included");
  }
  // This has to stay ahead of the next test, which dereferences the iterator. It catches paths
  // without an observation that the missing test let through.
  if (observation == observations.end()) {
    return not_toggleable("accepted file " + path + " has no completed scan evidence and cannot be included");
  }
  if (const auto& problem = observation->second.problem) {
    return not_toggleable("accepted file " + path + " has a current " + problem->code +
                          " problem and cannot be included");
  }
  return std::nullopt;
}

// The registry path and its accepted inclusion for one requested key, or the request's refusal.
std::expected<std::pair<std::string, bool>, JsonFileError> check_path(const ProjectControlState& state,
                                                                      const std::string& requested, bool included) {
  // The lookup and the messages below use the normalized key, so spellings that normalize to the
  // same key reach the same record.
  auto key = project_paths::normalize_relative_path(requested);
  if (!key) {
    return std::unexpected(JsonFileError::coded("invalid_project_relative_path", key.error().to_string()));
  }
  const auto record = std::ranges::find(state.accepted_files, *key, &project_state::AcceptedFileRecord::path);
  if (record == state.accepted_files.end()) {
    return std::unexpected(JsonFileError::coded("unknown_accepted_file", "unknown accepted file path " + *key));
  }
  const auto queued = state.queued_inclusion_choices_by_path.find(record->path);
  // A queued choice overrides the registry. With a record accepted as included and a queued
  // `false`, the effective value is `false`, so a request to include it is checked for refusal
  // although it would merely drop the queued choice.
  const bool effective = queued == state.queued_inclusion_choices_by_path.end() ? record->included : queued->second;
  // Excluding is not refused here, and including a file that is already effectively included skips
  // the checks because it changes nothing in effect.
  if (included && !effective) {
    if (auto refusal = inclusion_refusal(state, record->path)) return std::unexpected(std::move(*refusal));
  }
  // The accepted inclusion is returned, not the effective one, because the caller compares the
  // request with the registry to choose between erasing and queueing.
  return std::pair{record->path, record->included};
}

fs::path state_path(const fs::path& control_dir) { return control_dir / project_control::kProjectStateFileName; }

JsonFileError unconfirmed(const fs::path& control_dir, std::string message) {
  return JsonFileError::coded("membership_outcome_unconfirmed", std::move(message), state_path(control_dir));
}

std::expected<void, JsonFileError> write_document(const fs::path& control_dir, const ProjectControlState& loaded,
                                                  const project_state::ProjectStateStagingSection& staging,
                                                  const StagingFileSteps& steps) {
  if (!loaded.repair_reason) {
    // Assembly can fail, and does so before the file is touched.
    auto document = project_state::assemble_for_write(loaded.header(), staging, loaded.receipt);
    if (!document) return std::unexpected(document.error());
    return steps.write_state(state_path(control_dir), *document);
  }
  auto stored = project_json::read_project_state_value(state_path(control_dir));
  if (!stored) return std::unexpected(stored.error());
  // The member assignment below needs an object, so another root type is refused before the value
  // is changed.
  if (!stored->is_object()) {
    return std::unexpected(JsonFileError::coded("invalid_json_shape", "project-state root must be an object"));
  }
  (*stored)["staging"] = staging.to_value();
  return steps.write_value(state_path(control_dir), *stored);
}

// After a write reported `written`: what is on disk decides the outcome.
MembershipResult confirm_outcome(const fs::path& control_dir, const Choices& pre, const Choices& post, bool repair,
                                 const JsonFileError& written, const StagingFileSteps& steps) {
  // The directory is confirmed before the read-back, but its result matters only if the new
  // choices turn out to be in place.
  const auto directory = steps.confirm_directory(control_dir);
  const auto persisted = project_state::load(control_dir, repair);
  if (!persisted) {
    return std::unexpected(unconfirmed(
        control_dir, "the Membership project-state write reported " + written.to_string() +
                         ", and Corvantiline could not read the persisted staging to confirm its outcome: " +
                         persisted.error().to_string()));
  }
  // Suppose the old choices are {a: false} and the new ones are empty. An empty map on disk means
  // success, {a: false} returns the write's own failure, and {b: true} is unconfirmed. The new
  // choices are compared first, so if both maps are equal, as a direct `write_staging` call can
  // make them, the outcome is success.
  if (persisted->queued_inclusion_choices_by_path == post) {
    if (directory) return std::nullopt;
    return "The Membership change is installed, but Corvantiline could not confirm directory durability after "
           "retrying the project-state write: " +
           directory.error().to_string();
  }
  if (persisted->queued_inclusion_choices_by_path == pre) return std::unexpected(written);
  return std::unexpected(unconfirmed(control_dir, "the Membership project-state write reported " + written.to_string() +
                                                      ", and the persisted staging matches neither the reviewed "
                                                      "pre-state nor the requested post-state"));
}

// `write_staging` with the document's sections as `loaded` holds them.
MembershipResult write_loaded_staging(const fs::path& control_dir, const ProjectControlState& loaded,
                                      const Choices& choices, bool repair, const StagingFileSteps& steps) {
  const project_state::ProjectStateStagingSection staging{choices};
  const auto header = loaded.header();
  // Both validations come before the write, so choices that fail them never reach the file.
  if (auto valid = project_state::validate_registry(control_dir, header); !valid) return std::unexpected(valid.error());
  if (auto valid = project_state::validate_staging(control_dir, header, staging); !valid) {
    return std::unexpected(valid.error());
  }
  auto written = write_document(control_dir, loaded, staging, steps);
  if (written) return std::nullopt;
  // `loaded` was read before the write, so its choices are the old state that the confirmation
  // compares with.
  const Choices& pre = loaded.queued_inclusion_choices_by_path;
  return confirm_outcome(control_dir, pre, choices, repair, written.error(), steps);
}

}  // namespace

StagingFileSteps StagingFileSteps::standard() {
  // The initializers are positional and must follow the order in which the struct declares its
  // members.
  return {project_json::write_project_state_atomic, project_json::write_value_atomic,
          project_control::confirm_directory};
}

MembershipResult stage_inclusion_changes(const fs::path& control_dir, const std::vector<std::string>& paths,
                                         bool included, bool repair, const MembershipServices& services) {
  if (paths.empty()) return std::nullopt;
  const auto& hooks = services.recoveries;
  // Scan recovery comes before apply recovery, and a failure in the first keeps the second from
  // running.
  for (const auto& recover : {hooks.recover_interrupted_scan, hooks.recover_interrupted_apply}) {
    if (!recover) continue;
    if (auto recovered = recover(control_dir); !recovered) return std::unexpected(recovered.error());
  }
  // Loading has to follow the recoveries, since they may change what is stored.
  auto loaded = project_state::load_numbered_control_state(control_dir, repair);
  if (!loaded) return std::unexpected(loaded.error());
  const ProjectControlState* state = loaded->state.get();
  // This gate comes before the path checks, so a pending cleanup is reported ahead of a bad path,
  // while a load failure is reported ahead of both.
  if (auto gate = project_control::ensure_no_pending_cleanup(control_dir); !gate) return std::unexpected(gate.error());

  const Choices pre = state->queued_inclusion_choices_by_path;
  std::vector<std::pair<std::string, bool>> accepted;
  // Each path is checked against the same loaded state, not against the effect of earlier paths,
  // so a duplicate gets the same answer and later repeats the same map change.
  for (const auto& path : paths) {
    auto checked = check_path(*state, path, included);
    if (!checked) return std::unexpected(checked.error());
    accepted.push_back(std::move(*checked));
  }
  Choices post = pre;
  for (const auto& [path, accepted_inclusion] : accepted) {
    // For a file accepted as included, a request to exclude stores `false`; a later request to
    // include erases that entry instead of storing `true`, which would repeat the registry.
    if (included == accepted_inclusion) {
      post.erase(path);
    } else {
      post[path] = included;
    }
  }
  // Asking again for a choice that is already queued gives an equal map and stops here, before
  // validation and writing.
  if (post == pre) return std::nullopt;
  // Without repair the state just loaded holds the document's sections exactly as `write_staging`
  // would read them again; with repair the loaded receipt may have been set aside, so the document
  // is read as it is stored.
  if (!repair) return write_loaded_staging(control_dir, *state, post, false, services.file_steps);
  return write_staging(control_dir, post, repair, services.file_steps);
}

MembershipResult write_staging(const fs::path& control_dir, const Choices& choices, bool repair,
                               const StagingFileSteps& steps) {
  auto loaded = project_state::load(control_dir, repair);
  if (!loaded) return std::unexpected(loaded.error());
  return write_loaded_staging(control_dir, *loaded, choices, repair, steps);
}

std::expected<std::vector<std::string>, JsonFileError> resolve_request_paths(const fs::path& project_folder,
                                                                             const std::vector<fs::path>& paths,
                                                                             std::string_view command) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) {
    auto key = project_dataset::to_project_relative_key(project_folder, path);
    if (!key) {
      return std::unexpected(
          JsonFileError::coded("invalid_project_relative_path", std::string(command) + ": " + key.error().to_string()));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace corv::membership

namespace corv::commands {

namespace {

// The empty test is needed because `all_of` is true for an empty range. Explicit ASCII ranges keep
// the result independent of the locale.
bool is_code_piece(std::string_view piece) {
  return !piece.empty() && std::ranges::all_of(piece, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// In "error: disk full: io_error", "error" is skipped, "disk full" fails because of its space, and
// "io_error" is returned. The last piece is tested before giving up, so a text without a colon can
// itself be the code. Skipped words are compared exactly, including case.
std::optional<std::string> first_code(std::string_view text, std::initializer_list<std::string_view> skipped) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece =
        fcsv::trim_white_space(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (is_code_piece(piece) && std::ranges::find(skipped, piece) == skipped.end()) return std::string(piece);
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

std::optional<std::string> files::error_code_from_message(std::string_view text) {
  return first_code(text, {"args", "error", "invalid", "internal"});
}

std::optional<std::string> project::error_code_from_message(std::string_view text) {
  // "invalid: bad_key" gives "invalid" here but "bad_key" in the files variant, because "args" and
  // "invalid" count as codes in this one.
  return first_code(text, {"error", "internal"});
}

}  // namespace corv::commands
