// The adapters through which the membership change and the files rescan act on the open project, and
// the project refresh that follows them.

#include "core/backend_session/dataset_pending.h"
#include "core/backend_session/files_session.h"
#include "core/backend_session/project_session.h"
#include "core/project_dataset/membership.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;

// Shared by both lookups below so that their refusals read alike: "project_refresh" gives
// "project_refresh requires an open project folder."
std::string requires_project(std::string_view command) {
  return std::string(command) + " requires an open project folder.";
}

// Repair mode can scan only against a usable Dataset receipt.
std::expected<void, WorkflowError> ensure_repair_scan_available(const fs::path& control_dir) {
  // The repair flag is fixed to true because run_scan_commit comes here only while the records
  // database needs recovery. The hooks supply the recoveries of interrupted publications, so the
  // review below judges the settled state.
  auto state = project_state::recover_and_load_with_flag(control_dir, true, dataset_pending::dataset_hooks());
  if (!state) return std::unexpected(workflow_error_from_file_error(state.error()));
  // Built directly instead of through files_review_of, since this load yields a plain state
  // without the number a kept review is stored under.
  if (project_dataset::FilesReview::build(*state).scan_state ==
      project_dataset::ScanState::blocked_repair_without_dataset_receipt) {
    return std::unexpected(
        WorkflowError::blocked("repair_scan_unavailable: repair scan requires a usable Dataset receipt"));
  }
  return {};
}

}  // namespace

std::expected<fs::path, WorkflowError> workflow_project_path(const BackendServices& services,
                                                             std::string_view command) {
  if (auto project = services.project_path()) return std::move(*project);
  return std::unexpected(WorkflowError::blocked(requires_project(command)));
}

std::expected<fs::path, WorkflowError> workflow_data_dir(const BackendServices& services, std::string_view command) {
  // The session has a data directory even without a project: close_project publishes the
  // application data directory there. Without this check a project command could go on to work in
  // that directory.
  if (!services.has_open_project()) return std::unexpected(WorkflowError::blocked(requires_project(command)));
  return services.data_dir();
}

std::expected<void, WorkflowError> retry_pending_apply_cleanup(BackendServices& services, const fs::path& control_dir) {
  if (!services.apply_cleanup_pending()) return {};
  if (auto failure = dataset_pending::retry_committed_cleanup(control_dir)) {
    // The pending flag is still set on this path, so the next change or scan retries the cleanup
    // before doing anything else.
    return std::unexpected(WorkflowError::blocked("apply_cleanup_pending: " + *failure));
  }
  // Cleared only once the retry has answered that nothing is left. Clearing it earlier would let
  // the next change skip a cleanup that had in fact failed.
  SessionSteps::session(services).apply_cleanup_pending.store(false);
  return {};
}

std::expected<std::optional<std::string>, WorkflowError> set_membership(BackendServices& services,
                                                                        const fs::path& control_dir,
                                                                        const std::vector<std::string>& keys,
                                                                        bool included, bool repair) {
  // Must come before the staging: a cleanup that still fails returns here, before any queued
  // choice is written.
  if (auto retried = retry_pending_apply_cleanup(services, control_dir); !retried) {
    return std::unexpected(std::move(retried.error()));
  }
  membership::MembershipServices membership_services;
  membership_services.recoveries = dataset_pending::dataset_hooks();
  auto staged = membership::stage_inclusion_changes(control_dir, keys, included, repair, membership_services);
  if (!staged) return std::unexpected(workflow_error_from_file_error(staged.error()));
  // The value is itself an optional. An empty one is a success without a warning, so callers must
  // test the outer expected for failure and the inner optional for the warning.
  return std::move(*staged);
}

std::expected<scan_publication::ScanCommitOutcome, WorkflowError> run_scan_commit(
    BackendServices& services, const fs::path& control_dir, const fs::path& project_root,
    const project_dataset::FilesRescanProgressSink& sink) {
  // The receipt check comes before the cleanup retry, so a refused repair scan leaves the pending
  // flag as it was. Outside recovery the check is skipped and costs no extra load.
  if (is_recovery_required(services)) {
    if (auto available = ensure_repair_scan_available(control_dir); !available) {
      return std::unexpected(std::move(available.error()));
    }
  }
  if (auto retried = retry_pending_apply_cleanup(services, control_dir); !retried) {
    return std::unexpected(std::move(retried.error()));
  }
  // Reached only with no apply cleanup pending, either because none was or because the retry just
  // succeeded. The project root is what gets scanned, the control directory what gets written, so
  // the two paths must not be swapped.
  auto committed = scan_publication::commit_scan(control_dir, project_root, sink, dataset_pending::dataset_hooks());
  if (!committed) return std::unexpected(workflow_error_from_file_error(committed.error()));
  return std::move(*committed);
}

// ---- Project refresh ----

std::expected<project_state::NumberedControlState, WorkflowError> load_refresh_state(const BackendServices& services,
                                                                                     const fs::path& control_dir) {
  // No hooks are passed, so this load does not finish interrupted publications; it reads what the
  // preceding change left on disk. The repair flag follows the session's current database state.
  auto loaded = project_state::load_numbered_control_state(control_dir, is_recovery_required(services));
  if (!loaded) return std::unexpected(workflow_error_from_file_error(loaded.error()));
  return std::move(*loaded);
}

project_state::DatasetStatus refresh_project_status(const project_state::NumberedControlState& loaded) {
  // The pending flags come from the rows of the state's Files review, which the Files view asks for
  // next: it is built here once and kept.
  auto hooks = dataset_pending::dataset_hooks();
  // The lambda below holds this pointer by reference, so the hooks must not leave this function.
  const auto review = files_review_of(loaded);
  // Replaces the hook set by dataset_hooks, which passes the state alone; this one hands over the
  // rows already built.
  hooks.pending_sync_flags = [&review](const project_state::ProjectControlState& state) {
    const auto flags = project_dataset::pending_sync_flags(state, review->rows);
    return project_state::PendingSyncFlags{flags.sync_needed, flags.dataset_sync_needed, flags.registry_sync_needed};
  };
  return project_state::dataset_status(*loaded.state, hooks);
}

SharedAcceptedFiles refresh_files_state(const project_state::NumberedControlState& loaded) {
  return std::make_shared<const SessionAcceptedFiles>(loaded.state);
}

void apply_refreshed_session(BackendServices& services, project_state::DatasetStatus status,
                             SharedAcceptedFiles accepted_files) {
  ProjectSession& session = SessionSteps::session(services);
  session.dataset_status.set(std::move(status));
  session.accepted_files.set(std::move(accepted_files));
  // Lowered last, after both values are in place. The two are set one after the other under
  // separate locks, so clearing the flag first would call the session fresh while it still held an
  // old value.
  session.session_refresh_required.store(false);
}

std::expected<void, WorkflowError> refresh_project_session(BackendServices& services) {
  auto control_dir = workflow_data_dir(services, "project_refresh");
  if (!control_dir) return std::unexpected(std::move(control_dir.error()));
  // One load serves both: the status and the accepted files come from the same state.
  auto loaded = load_refresh_state(services, *control_dir);
  // Returning before the installation also leaves the refresh-required flag alone, so a refresh
  // that was owed stays owed.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // C++ leaves the evaluation order of these arguments open. Both calls only read the loaded state
  // through a const reference, so either order gives the same result; moving the state out in one
  // of them would break that.
  apply_refreshed_session(services, refresh_project_status(*loaded), refresh_files_state(*loaded));
  return {};
}

// ---- The rescan workflow's view ----

operation_log::Operation RescanSessionAdapter::start_operation(std::string_view name, bool always_log,
                                                               json::Value start_payload) {
  return services_.start_operation(name, always_log, std::move(start_payload));
}

void RescanSessionAdapter::record_data_model_transition(std::string_view name, json::Value payload) {
  services_.record_data_model_transition(name, std::move(payload));
}

bool RescanSessionAdapter::has_open_project() const { return services_.has_open_project(); }

fs::path RescanSessionAdapter::data_dir() const { return services_.data_dir(); }

std::optional<fs::path> RescanSessionAdapter::project_path() const { return services_.project_path(); }

std::expected<scan_publication::ScanCommitOutcome, WorkflowError> RescanSessionAdapter::run_scan_commit(
    const fs::path& data_dir, const fs::path& project_root, const project_dataset::FilesRescanProgressSink& sink) {
  // Qualified because the member of the same name hides the free function in class scope; an
  // unqualified call would find only this three-parameter method and not compile.
  return backend_session::run_scan_commit(services_, data_dir, project_root, sink);
}

std::expected<void, WorkflowError> RescanSessionAdapter::refresh_project_session() {
  // Qualified for the same reason as the scan commit above.
  return backend_session::refresh_project_session(services_);
}

// Lets the workflow set the flag either way. A successful refresh lowers it by itself in
// apply_refreshed_session, so a caller need not clear it afterwards.
void RescanSessionAdapter::set_session_refresh_required(bool required) {
  services_.set_session_refresh_required(required);
}

}  // namespace corv::backend_session
