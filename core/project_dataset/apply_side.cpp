// Installation, restoration and comparison of the two sides of an apply marker.

#include "core/project_dataset/apply_side.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_marker.h"
#include "core/project_dataset/apply_steps.h"
#include "core/project_dataset/scan_support.h"

namespace corv::apply_marker {

namespace fs = std::filesystem;
using project_dataset::detail::os_error_text;
using project_dataset::detail::path_text;

namespace testing {
namespace {
// Compares the live files or the helpers with one side of a marker, and puts a side in place by
// moving or by copying. install_post_side moves the freshly written files in, while
// restore_side_from_helpers copies helpers and leaves them usable for another attempt. Both handle
// the database files through place_records_files and the project state last, so the state file is
// what completes a side. The completed steps are reported through reached to a process-wide hook,
// and record_commit closes a successful installation.
ApplyStepHook apply_step_hook = nullptr;
}  // namespace
// One hook serves the whole process and a new one replaces the last. Passing nullptr turns
// reporting off. It is a plain pointer without locking, so set it while no publication or recovery
// is running.
void set_apply_step_hook(ApplyStepHook hook) { apply_step_hook = hook; }
}  // namespace testing

void detail::reached(testing::ApplyStep step) {
  if (testing::apply_step_hook != nullptr) testing::apply_step_hook(step);
}

namespace {

using detail::reached;
using testing::ApplyStep;

fs::path installed_state(const fs::path& control_dir) { return control_dir / project_control::kProjectStateFileName; }
fs::path installed_records(const fs::path& control_dir) { return control_dir / project_control::kRecordsDbFileName; }
fs::path marker_path(const fs::path& control_dir) { return control_dir / project_control::kApplyMarkerFileName; }

// Reads the control directory's metadata, as the last step of an installation or restoration.
std::expected<void, JsonFileError> read_directory_metadata(const fs::path& control_dir) {
  struct stat st {};
  // Only the success of the call matters, and the values read are dropped. errno is used at once,
  // before another call can overwrite it.
  if (::stat(control_dir.c_str(), &st) != 0) return std::unexpected(JsonFileError::io(os_error_text(errno)));
  return {};
}

// The side's records proofs, or the failure a records-changing side without records ref gets.
std::expected<std::array<MarkerArtifactProof, 3>, JsonFileError> records_proofs(const fs::path& control_dir,
                                                                                const ApplyMarkerSide& side,
                                                                                std::string_view missing_message) {
  // A missing reference is an error here because the caller is about to change files. The two test
  // functions below answer false in the same situation.
  if (!side.records_db) {
    return std::unexpected(
        JsonFileError::coded("apply_marker_invalid", std::string(missing_message), marker_path(control_dir)));
  }
  return artifact_proofs_of(*side.records_db);
}

// Makes each live records file what `proofs` says, one file at a time in the order main, wal, tmp:
// a present proof takes the source (by `take`), an absent one displaces the live file.
template <class Take>
std::expected<void, JsonFileError> place_records_files(const fs::path& control_dir, const ApplyMarkerFile& marker,
                                                       const std::array<MarkerArtifactProof, 3>& proofs,
                                                       const fs::path& source_db, Take take) {
  // Sources, targets, proofs and displaced names are matched by index, so all four must keep the
  // order main, wal, tmp.
  const auto sources = project_control::records_db_artifact_paths(source_db);
  const auto targets = project_control::records_db_artifact_paths(installed_records(control_dir));
  // The names for displaced files are worked out before the loop, so a failure here leaves the
  // live files untouched.
  auto displaced = displaced_final_paths(control_dir, marker);
  if (!displaced) return std::unexpected(displaced.error());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // With proofs of present, absent, absent, the main file is taken from the source and any live
    // log and tmp file are moved aside. Leaving an old log beside a new main file would be
    // dangerous, since DuckDB replays a log it finds next to a database on opening.
    auto placed = proofs[i].present ? take(sources[i], targets[i], proofs[i])
                                    : displace_final_artifact(targets[i], (*displaced)[i]);
    // Files placed in earlier rounds are not put back. The marker on disk is what allows recovery
    // to sort out such a partial set.
    if (!placed) return placed;
    reached(ApplyStep::records_file_placed);
  }
  return {};
}

}  // namespace

std::expected<bool, JsonFileError> side_is_installed(const fs::path& control_dir, const ApplyMarkerSide& side,
                                                     bool records_change) {
  auto state_matches = file_matches_fingerprint(installed_state(control_dir), side.project_state.fingerprint);
  // Returns both a failure and a plain mismatch as they are. The state file is tested first, so
  // the larger database files are read only when it matches.
  if (!state_matches || !*state_matches) return state_matches;
  if (!records_change) return true;
  if (!side.records_db) return false;
  auto proofs = artifact_proofs_of(*side.records_db);
  if (!proofs) return std::unexpected(proofs.error());
  // An absent proof counts too: a live log that the side does not have makes the answer false,
  // even when the main file matches.
  return artifacts_match_proofs(installed_records(control_dir), *proofs);
}

std::expected<bool, JsonFileError> side_helpers_intact(const fs::path& control_dir, const ApplyMarkerSide& side,
                                                       bool records_change) {
  // The path comes from the marker, so it goes through resolve_helper_path and is not joined to
  // the directory directly. The records helper below is treated the same way.
  auto state_helper = resolve_helper_path(control_dir, side.project_state.path);
  if (!state_helper) return std::unexpected(state_helper.error());
  auto state_matches = file_matches_fingerprint(*state_helper, side.project_state.fingerprint);
  if (!state_matches || !*state_matches) return state_matches;
  if (!records_change) return true;
  // Must stay ahead of the path lookup below, which dereferences the reference.
  if (!side.records_db) return false;
  auto records_helper = resolve_helper_path(control_dir, side.records_db->path);
  if (!records_helper) return std::unexpected(records_helper.error());
  auto proofs = artifact_proofs_of(*side.records_db);
  if (!proofs) return std::unexpected(proofs.error());
  return artifacts_match_proofs(*records_helper, *proofs);
}

std::expected<void, JsonFileError> install_post_side(const fs::path& control_dir,
                                                     const fs::path& post_project_state_helper,
                                                     const std::optional<fs::path>& working_db,
                                                     const ApplyMarkerFile& marker) {
  // The database goes first and the state last. If the work stops in between, the new database is
  // live under the old state file, so neither side counts as installed as long as their
  // fingerprints differ, and recovery has to act. In the other order, a new state could describe a
  // database that is not there yet.
  if (working_db) {
    auto proofs =
        records_proofs(control_dir, marker.post, "records-changing Apply marker is missing its post records proof");
    if (!proofs) return std::unexpected(proofs.error());
    auto moved = place_records_files(control_dir, marker, *proofs, *working_db,
                                     [](const fs::path& source, const fs::path& target, const MarkerArtifactProof&) {
                                       // Moving uses up the working files, so after the first move
                                       // the post side can no longer be rebuilt from them. The
                                       // proof is not checked here; install_publication compares
                                       // the whole side afterwards.
                                       return project_control::replace_file(source, target);
                                     });
    if (!moved) return moved;
    if (auto confirmed = read_directory_metadata(control_dir); !confirmed) return confirmed;
    reached(ApplyStep::records_installed);
  }
  // The post helper itself becomes the live state, so it is gone from its own name afterwards.
  if (auto moved = project_control::replace_file(post_project_state_helper, installed_state(control_dir)); !moved) {
    return moved;
  }
  reached(ApplyStep::state_installed);
  return read_directory_metadata(control_dir);
}

std::expected<void, JsonFileError> restore_side_from_helpers(const fs::path& control_dir, const ApplyMarkerFile& marker,
                                                             const ApplyMarkerSide& side, bool records_change) {
  auto state_helper = resolve_helper_path(control_dir, side.project_state.path);
  if (!state_helper) return std::unexpected(state_helper.error());
  auto state_matches = file_matches_fingerprint(*state_helper, side.project_state.fingerprint);
  if (!state_matches) return std::unexpected(state_matches.error());
  // This check and the one on the records helpers both come before the first write, so a damaged
  // helper set fails with the live files unchanged.
  if (!*state_matches) {
    return std::unexpected(JsonFileError::coded(
        "apply_marker_mixed_sides", "apply marker project-state helper does not match its fingerprint", *state_helper));
  }
  if (records_change) {
    auto proofs =
        records_proofs(control_dir, side, "records-changing apply marker side is missing records database ref");
    if (!proofs) return std::unexpected(proofs.error());
    // The reference can be dereferenced because records_proofs has already failed when it is
    // missing.
    auto records_helper = resolve_helper_path(control_dir, side.records_db->path);
    if (!records_helper) return std::unexpected(records_helper.error());
    auto intact = artifacts_match_proofs(*records_helper, *proofs);
    if (!intact) return std::unexpected(intact.error());
    if (!*intact) {
      return std::unexpected(JsonFileError::coded("apply_marker_mixed_sides",
                                                  "apply marker records database helper set does not match its proof",
                                                  *records_helper));
    }
    // Copies instead of moving, so the helpers survive. If the restoration is interrupted, the
    // next run finds them intact and can start it again from the first file.
    auto copied = place_records_files(
        control_dir, marker, *proofs, *records_helper,
        [](const fs::path& source, const fs::path& target,
           const MarkerArtifactProof& proof) -> std::expected<void, JsonFileError> {
          auto fingerprint = copy_file_with_fingerprint(source, target);
          if (!fingerprint) return std::unexpected(fingerprint.error());
          // The fingerprint is taken during the copy itself, which catches a helper that changed
          // after the check above. The proof's fingerprint is read only for present files, since
          // absent ones do not reach this function.
          if (*fingerprint != *proof.fingerprint) {
            return std::unexpected(JsonFileError::coded(
                "apply_marker_mixed_sides",
                "records database helper " + path_text(source) + " changed while it was being restored", source));
          }
          return {};
        });
    if (!copied) return copied;
    if (auto confirmed = project_control::confirm_directory(control_dir); !confirmed) return confirmed;
    reached(ApplyStep::records_installed);
  }
  // Copied last, as in the installation: until this succeeds, the side does not count as installed
  // unless the live state already matched.
  if (auto copied = copy_file_durable(*state_helper, installed_state(control_dir)); !copied) return copied;
  reached(ApplyStep::side_restored);
  return read_directory_metadata(control_dir);
}

// Changes the caller's marker, so it reads "complete" even if the write fails. The file then still
// says "replacing", and recovery commits it on finding the post side installed.
void record_commit(const fs::path& control_dir, ApplyMarkerFile& marker, const std::function<void(int step)>& step) {
  marker.phase = "complete";
  if (step) step(1);
  if (project_json::write_apply_marker_atomic(marker_path(control_dir), marker)) reached(ApplyStep::marker_written);
  // Reported whether or not the write succeeded. The numbers 1 and 4 are a contract with the
  // caller, which turns them into its own step type.
  if (step) step(4);
}

}  // namespace corv::apply_marker
