// The installation of a publication: helpers, the marker in its phases, the records backup, the move
// of the post side into place, its verification and the commit record.

#include <functional>

#include "core/json/value.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_dataset/apply_marker.h"
#include "core/project_dataset/apply_publication.h"
#include "core/project_dataset/apply_side.h"
#include "core/project_dataset/apply_steps.h"

namespace corv::apply_publication {

namespace fs = std::filesystem;
using apply_marker::ApplyMarkerFile;
using apply_marker::detail::reached;
using apply_marker::testing::ApplyStep;

namespace {

using Expected = std::expected<void, JsonFileError>;

// Publishes a new project state, and with it a new records database when the caller passes a
// working one, so that an interruption at any point can be resolved later. install_publication
// drives the work: it writes copies of the old and new state beside the live file, then carries
// one marker object through "preparing", "prepared" and "replacing", saving it at each phase
// before the work that phase covers. Live files are replaced only once "replacing" is saved. The
// result is then compared with the marker's fingerprints before the commit is recorded. A failing
// step returns at once and leaves the files where they are.
constexpr std::string_view kUnknownRevision = "unknown-accepted-project-revision";
constexpr std::string_view kUnknownBuildId = "unknown-records-build-id";

struct Paths {
  fs::path live_state;
  fs::path pre_state;
  fs::path post_state;
  fs::path backup_db;
  fs::path marker;
};

Paths paths_in(const fs::path& control_dir) {
  // The initialisation is positional and the five fields share one type, so a swapped pair would
  // still compile. Keep this order equal to the declaration order in Paths.
  return {control_dir / project_control::kProjectStateFileName, control_dir / apply_marker::kPreProjectStateName,
          control_dir / apply_marker::kPostProjectStateName, control_dir / apply_marker::kRecordsBackupName,
          control_dir / project_control::kApplyMarkerFileName};
}

// The text at `key` of `object`, or `fallback` when it is absent or not text.
std::string text_member(const json::Value& object, std::string_view key, std::string_view fallback) {
  // A value that is not an object, a missing key and a value of another type all end in the
  // fallback. A records_build_id stored as the number 7, for example, yields the fallback and not
  // "7".
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// Steps 2 to 4: leftovers of an earlier publication removed, the pre helper copied, the post helper
// written.
Expected write_helpers(const Paths& paths, const NewProjectState& state) {
  for (const auto& helper : {paths.pre_state, paths.post_state}) {
    if (auto removed = project_control::remove_file_if_exists(helper); !removed) return removed;
  }
  // The backup is a set of database files, not one file, so it needs its own removal call. A stale
  // member left here could later be mixed with the new backup.
  if (auto removed = project_control::remove_records_db_files(paths.backup_db); !removed) return removed;
  // The live state is copied, not moved, because it has to stay in place until the installation
  // replaces it.
  if (auto copied = apply_marker::copy_file_durable(paths.live_state, paths.pre_state); !copied) return copied;
  auto document = project_state::assemble_for_write(state.header, state.staging, state.receipt);
  if (!document) return std::unexpected(document.error());
  return project_json::write_project_state_atomic(paths.post_state, *document);
}

// Step 6: the marker in phase "preparing", naming both project-state helpers and, for a records
// change, the working database as the post records helper.
std::expected<ApplyMarkerFile, JsonFileError> preparing_marker(const fs::path& control_dir, const Paths& paths,
                                                               const NewProjectState& state,
                                                               const std::optional<fs::path>& working_db) {
  // The old revision and build id come from the live state, which write_helpers has just copied
  // and nothing has replaced yet, so they describe the same content as the pre helper.
  auto live = project_json::read_project_state_value(paths.live_state);
  if (!live) return std::unexpected(live.error());
  ApplyMarkerFile marker;
  marker.marker_kind = "apply";
  marker.marker_id = apply_marker::new_marker_id();
  marker.apply_id = marker.marker_id;
  marker.operation = "project_sync_apply";
  marker.phase = "preparing";
  marker.created_at = project_state::utc_now_string();
  // This flag decides whether the side tests and restorations look at the database files at all.
  // It follows the presence of the working database, which install_post_side tests directly, so
  // the two must agree.
  marker.records_change = working_db.has_value();

  // The reference is built from the helper on disk, so write_helpers must have succeeded before
  // this function runs.
  auto pre_ref =
      apply_marker::project_state_ref(apply_marker::kRoleBackup, apply_marker::kPreProjectStateName, paths.pre_state);
  if (!pre_ref) return std::unexpected(pre_ref.error());
  marker.pre.project_state = std::move(*pre_ref);
  marker.pre.accepted_project_revision = text_member(*live, "accepted_project_revision", kUnknownRevision);
  const auto dataset = live->find("dataset");
  marker.pre.records_build_id = dataset != live->end() ? text_member(*dataset, "records_build_id", kUnknownBuildId)
                                                       : std::string(kUnknownBuildId);

  auto post_ref =
      apply_marker::project_state_ref(apply_marker::kRoleTemp, apply_marker::kPostProjectStateName, paths.post_state);
  if (!post_ref) return std::unexpected(post_ref.error());
  marker.post.project_state = std::move(*post_ref);
  marker.post.accepted_project_revision = state.header.accepted_project_revision;
  marker.post.records_build_id = state.receipt.records_build_id;
  // Only the post side gets a records reference here. The pre side's stays unset until
  // back_up_records fills it, which is why recovery from "preparing" tests no side and just
  // retires the marker.
  if (working_db) {
    auto relative = apply_marker::relative_helper_path(control_dir, *working_db);
    if (!relative) return std::unexpected(relative.error());
    auto records = apply_marker::temp_records_db_ref(*relative, *working_db, marker.post.records_build_id);
    if (!records) return std::unexpected(records.error());
    marker.post.records_db = std::move(*records);
  }
  return marker;
}

// Validates the marker (when asked), reports step 1, writes it.
Expected write_marker(const fs::path& control_dir, const Paths& paths, const ApplyMarkerFile& marker, bool validate,
                      const std::function<void(InstallStep)>& report) {
  // Skipped for "replacing", where only the phase word differs from the marker that was validated
  // and written just before.
  if (validate) {
    if (auto valid = apply_marker::validate_marker(control_dir, marker); !valid) return valid;
  }
  report(InstallStep::writing_state);
  if (auto written = project_json::write_apply_marker_atomic(paths.marker, marker); !written) return written;
  reached(ApplyStep::marker_written);
  return {};
}

// Step 8: the live records files copied to the backup, proven in the pre side.
Expected back_up_records(const fs::path& control_dir, const Paths& paths, ApplyMarkerFile& marker) {
  auto artifacts = apply_marker::backup_records_db(control_dir, paths.backup_db);
  if (!artifacts) return std::unexpected(artifacts.error());
  apply_marker::MarkerRecordsDbRef ref;
  ref.path_role = std::string(apply_marker::kRoleBackup);
  ref.path = std::string(apply_marker::kRecordsBackupName);
  ref.artifacts = std::move(*artifacts);
  ref.records_build_id = marker.pre.records_build_id;
  // This changes the marker in memory only. The backup's proof reaches the disk with the next
  // write, the one that sets "prepared".
  marker.pre.records_db = std::move(ref);
  return {};
}

}  // namespace

std::expected<void, JsonFileError> install_publication(const fs::path& control_dir, const NewProjectState& state,
                                                       const std::optional<fs::path>& working_db,
                                                       apply_marker::WorkingRecordsDbGuard* guard,
                                                       const InstallStepSink& step) {
  // Wraps the caller's sink so that an empty one can be called without a test at each step. It
  // holds a reference to the parameter and so must not be kept beyond this call.
  const std::function<void(InstallStep)> report = [&step](InstallStep reached_step) {
    if (step) step(reached_step);
  };
  // Runs before anything is written or the guard is taken, so a rejected receipt returns with both
  // as they were.
  if (auto valid = project_state::validate_receipt_against_registry(control_dir, state.header, state.staging,
                                                                    state.receipt, false);
      !valid) {
    return valid;
  }
  // From here on the guard has been taken, whichever way the function ends. A null guard is
  // allowed.
  if (guard != nullptr) (void)guard->take();
  const Paths paths = paths_in(control_dir);

  if (auto written = write_helpers(paths, state); !written) return written;
  report(InstallStep::writing_state);
  reached(ApplyStep::helpers_written);
  // Needs the helpers written above, since it refers to those files.
  auto marker = preparing_marker(control_dir, paths, state, working_db);
  if (!marker) return std::unexpected(marker.error());
  if (auto written = write_marker(control_dir, paths, *marker, true, report); !written) return written;

  // The backup falls between "preparing" and "prepared", so a saved "prepared" marker means that
  // the old database has been copied and its proof recorded. A state-only change skips this.
  if (working_db) {
    report(InstallStep::copying_backup);
    if (auto backed_up = back_up_records(control_dir, paths, *marker); !backed_up) return backed_up;
  }
  marker->phase = "prepared";
  if (auto written = write_marker(control_dir, paths, *marker, true, report); !written) return written;
  // Must be saved before the first live file moves. Recovery goes back to the old side from
  // "prepared", but from "replacing" it first tries to finish the new one.
  marker->phase = "replacing";
  if (auto written = write_marker(control_dir, paths, *marker, false, report); !written) return written;

  report(InstallStep::installing);
  if (auto installed = apply_marker::install_post_side(control_dir, paths.post_state, working_db, *marker);
      !installed) {
    return installed;
  }
  report(InstallStep::verifying);
  auto verified = apply_marker::side_is_installed(control_dir, marker->post, marker->records_change);
  if (!verified) return std::unexpected(verified.error());
  // The files were placed without an error but do not match the post side. The marker stays on
  // disk in phase "replacing", so the next recovery can decide which side to settle on.
  if (!*verified) {
    return std::unexpected(
        JsonFileError::coded("apply_marker_mixed_sides", std::string(kMixedSidesAfterInstallMessage), paths.marker));
  }
  // record_commit passes the bare numbers 1 and 4, which are cast straight to InstallStep.
  // Renumbering the enumerators would change what is reported without a compile error.
  apply_marker::record_commit(control_dir, *marker, [&report](int index) { report(static_cast<InstallStep>(index)); });
  return {};
}

}  // namespace corv::apply_publication
