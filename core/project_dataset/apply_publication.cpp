// The apply publication: load, guards, the kind of update, and the baseline-only publication. The
// records build is in apply_publication_build.cpp, the installation in apply_publication_install.cpp.

#include "core/project_dataset/apply_publication.h"

#include <unistd.h>

#include <algorithm>

#include "core/json/value.h"
#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_publication_internal.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/files_review.h"

namespace corv::apply_publication {

namespace fs = std::filesystem;
using detail::Counters;
using detail::send;
using project_dataset::progress_count;
using project_dataset::ProjectSyncApplyPhase;

namespace detail {

// Does nothing without a sink, so callers need not test for one. The message is copied into an
// owned string, and an absent one stays absent instead of becoming an empty text. The current path
// is not filled in here.
void send(const project_dataset::ProjectSyncApplyProgressSink& sink, ProjectSyncApplyPhase phase,
          std::optional<std::string_view> message, const Counters& counters) {
  if (!sink) return;
  project_dataset::ProjectSyncApplyProgress progress;
  progress.phase = phase;
  progress.message = message ? std::optional<std::string>(std::string(*message)) : std::nullopt;
  progress.records_ingested = counters.records_ingested;
  progress.processed = counters.processed;
  progress.total = counters.total;
  progress.files_completed = counters.files_completed;
  progress.files_total = counters.files_total;
  progress.active_files = counters.active_files;
  sink(progress);
}

// The returned function holds the sink by reference and the counters by value. The sink must
// therefore outlive it, while every installation step repeats the numbers as they stood at this
// call.
InstallStepSink install_step_progress(const project_dataset::ProjectSyncApplyProgressSink& sink, Counters counters) {
  return [&sink, counters](InstallStep step) {
    send(sink, ProjectSyncApplyPhase::publishing_dataset, install_step_text(step), counters);
  };
}

}  // namespace detail

namespace {

using Expected = std::expected<void, JsonFileError>;

// What the loaded state asks of the update.
struct UpdateKind {
  // Also true in repair, even if no Dataset change is pending.
  bool records_change = false;
  // Decides between success without work and a baseline-only update when the records stay. For a
  // records change it travels on in the plan to the composition of the new state.
  bool baseline_change = false;
  bool nothing_to_apply() const { return !records_change && !baseline_change; }
};

// The checks after the stale-review check, up to the plan (cleanup confirmation, cleanup re-check,
// baseline capture).
Expected run_plan_guards(const fs::path& project_folder, const ProjectControlState& state,
                         const DatasetPublicationRequest& request, const UpdateKind& kind,
                         const std::set<std::string>& included,
                         const project_dataset::ProjectSyncApplyProgressSink& progress) {
  // The first failing guard ends the sequence, and nothing has been written for the new
  // publication by then.
  if (auto checked = apply_guards::check_cleanup_confirmation(state, request); !checked) return checked;
  if (auto checked = apply_guards::check_missing_cleanup_paths(project_folder, state); !checked) return checked;
  // A baseline-only update rebuilds no file, so the capture check is given an empty set rather
  // than the included paths.
  const std::set<std::string> rebuilt = kind.records_change ? included : std::set<std::string>{};
  return apply_guards::check_baseline_capture(project_folder, state, rebuilt, progress);
}

// The source checks of a records change: the reviewed files unchanged, or in repair the files read
// and inspected again.
Expected check_sources(const fs::path& project_folder, ProjectControlState& state,
                       const std::set<std::string>& included,
                       const project_dataset::ProjectSyncApplyProgressSink& progress) {
  const std::uint32_t n = progress_count(included.size());
  // Repair does not compare against the reviewed files. It inspects them again first, and the path
  // check then runs on the state as that inspection left it.
  if (state.repair_reason) {
    if (auto inspected = reinspect_for_repair(project_folder, state, included, progress); !inspected) return inspected;
    return check_repair_paths(project_folder, state, included);
  }
  // Processed and completed files start at their defaults here and reach n in the closing message,
  // which is sent only if the check passed.
  send(progress, ProjectSyncApplyPhase::checking_files, "Checking reviewed source files",
       {.total = n, .files_total = n, .active_files = n});
  if (auto checked = apply_guards::check_reviewed_source_files(project_folder, state, included, progress); !checked) {
    return checked;
  }
  send(progress, ProjectSyncApplyPhase::checking_files, std::nullopt,
       {.processed = n, .total = n, .files_completed = n, .files_total = n, .active_files = n});
  return {};
}

// Replaces the project state and leaves the records database alone. The in-memory state and the
// log follow only after a successful installation.
Expected publish_baseline_only(const fs::path& control_dir, ProjectControlState& state, std::string_view now,
                               std::uint32_t n, const project_dataset::ProjectSyncApplyProgressSink& progress,
                               const operation_log::OperationLogWriter& log) {
  // No ingest runs on this path, so the record count comes from the receipt already in force.
  const Counters counters{.records_ingested = state.receipt.records_build_report.summary.record_count,
                          .active_files = n};
  send(progress, ProjectSyncApplyPhase::publishing_dataset, "Publishing reviewed Dataset state", counters);
  NewProjectState next = compose_baseline_only(state, now);
  // The absent path and the null guard belong together: they tell the installation that there are
  // no records files to move.
  if (auto installed = install_publication(control_dir, next, std::nullopt, nullptr,
                                           detail::install_step_progress(progress, counters));
      !installed) {
    return installed;
  }
  // Applied only now, so a failed installation leaves `state` describing the old side.
  next.apply_to(state);
  json::Value payload = json::Value::object();
  // Counts the evidence entries of the new receipt, which is a different source from the n
  // included files shown in the progress.
  payload["project_file_count"] = next.receipt.accepted_scan_evidence_by_path.size();
  payload["applied_at"] = std::string(now);
  log.write_data_model_transition("project_dataset.accepted_scan_evidence_written", std::move(payload));
  return {};
}

}  // namespace

// The switch has no default, which lets a compiler warn about an enumerator without a text. A
// value outside the enumeration yields an empty view.
std::string_view install_step_text(InstallStep step) {
  switch (step) {
    case InstallStep::copying_backup:
      return "Copying and verifying the recovery backup";
    case InstallStep::writing_state:
      return "Writing recoverable publication state";
    case InstallStep::installing:
      return "Installing the verified Dataset";
    case InstallStep::verifying:
      return "Verifying the installed Dataset";
    case InstallStep::commit_recorded:
      return "Dataset commit recorded; validating before cleanup";
  }
  return {};
}

// For process 4242 and a stamp containing "10:20:30", the name starts with ".tmp-records-4242-"
// and contains "10_20_30". The same process and stamp give the same name again, so the build
// clears leftovers before opening it.
fs::path working_db_path(const fs::path& control_dir, std::string_view now) {
  std::string stamp(now);
  std::ranges::replace(stamp, ':', '_');
  return control_dir / (".tmp-records-" + std::to_string(::getpid()) + "-" + stamp + ".duckdb");
}

std::string new_records_build_id() { return "records-build-" + std::to_string(project_state::unix_nanos_now()); }

std::expected<void, JsonFileError> publish_reviewed_dataset(
    const fs::path& control_dir, const fs::path& project_folder, const DatasetPublicationRequest& request,
    const WaitStep& wait_step, const project_dataset::ProjectSyncApplyProgressSink& progress,
    const operation_log::OperationLogWriter& log) {
  send(progress, ProjectSyncApplyPhase::validating_review, "Loading and validating persisted Dataset state");
  // Recovery comes first, so the checks below see a state that no interrupted publication still
  // has to settle.
  auto state =
      project_state::recover_and_load_with_flag(control_dir, request.repair, apply_marker::standard_recovery_hooks());
  if (!state) return std::unexpected(state.error());
  if (auto clear = project_control::ensure_no_pending_cleanup(control_dir); !clear) return clear;
  send(progress, ProjectSyncApplyPhase::validating_review, "Validating reviewed Dataset changes");
  const auto flags = project_dataset::pending_sync_flags(*state);
  // A repair request forces a rebuild. Without it, the two pending-sync flags alone decide.
  const UpdateKind kind{flags.dataset_sync_needed || request.repair, flags.registry_sync_needed};

  // Skipped when the loaded state carries a repair reason; that path has its own check in
  // `check_sources`.
  if (!state->repair_reason) {
    if (auto checked = apply_guards::check_included_paths(project_folder, *state); !checked) return checked;
  }
  // Stands before the nothing-to-apply return, so an outdated review id fails even if there is no
  // change to publish.
  if (auto current = project_dataset::FilesReview::ensure_current(*state, request.files_review_id); !current) {
    return current;
  }
  if (kind.nothing_to_apply()) return {};
  // Computed once and handed to the guards, the source check and the build, so they all work on
  // the same set.
  const std::set<std::string> included = project_state::effective_included_path_set(*state);
  if (auto checked = run_plan_guards(project_folder, *state, request, kind, included, progress); !checked)
    return checked;

  const std::uint32_t n = progress_count(included.size());
  send(progress, ProjectSyncApplyPhase::validating_review, "Preparing the Dataset update plan", {.active_files = n});
  // One time text serves the whole update. In a records change it names the working database and
  // enters both its metadata and the build facts.
  const std::string now = project_state::utc_now_string();
  // Leaves before the source checks and the wait step, so running records queries are not
  // disturbed.
  if (!kind.records_change) return publish_baseline_only(control_dir, *state, now, n, progress, log);

  if (auto checked = check_sources(project_folder, *state, included, progress); !checked) return checked;
  // Called after the guards and source checks, so a refused update does not stop the session's
  // queries. An empty function is skipped, because calling one would throw.
  if (wait_step) {
    if (auto stopped = wait_step(); !stopped) {
      return std::unexpected(JsonFileError::coded(kRecordsQueriesBusyCode, stopped.error()));
    }
  }
  // The temporary plan lives until this full expression ends, which covers the whole build that
  // refers to it.
  return build_working_records_db(control_dir, project_folder, *state, {included, now, kind.baseline_change}, progress,
                                  log);
}

}  // namespace corv::apply_publication
