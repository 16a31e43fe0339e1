/*
 * Takes one sync apply from preflight through publication to a session bound to the persisted
 * records database, or to a logged failure. The preflight snapshot and the queries-stopped flag
 * are shared by the later steps and decide how the database is bound, so preflight has to run
 * before publish. A failed publication, receipt load or rebind goes to reconcile, which recovers
 * the apply marker, reads the receipt again and rebinds. From there the run succeeds as rebound,
 * fails as restored, enters records recovery or returns the publication's error. Each of these
 * ends closes the operation once.
 */
#include "core/project_dataset/workflows/sync_apply.h"

#include <utility>

namespace corv::workflows {

namespace fs = std::filesystem;
using apply_marker::ApplyRecoveryOutcome;
using project_dataset::ProjectSyncApplyPhase;
using project_dataset::ProjectSyncApplyProgress;
using project_state::RecordsReceipt;

// Because the revision is left out, receipts at revisions r1 and r2 with equal build, counts and
// files compare equal. That lets rebind keep or reinstall the database when only the revision
// moved.
bool same_records(const RecordsReceipt& a, const RecordsReceipt& b) {
  return a.records_build_id == b.records_build_id && a.record_count == b.record_count &&
         a.file_result_count == b.file_result_count && a.project_files == b.project_files;
}

std::string dataset_refresh_warning(const WorkflowError& error) {
  return "The Dataset was updated, but the backend project session could not refresh: " + error.text();
}

namespace {

// Shared by both recovery reasons in reconcile. restored spells out its own sentence after the
// same leading code, so a change to that code has to be made in both places.
constexpr std::string_view kMismatchPrefix = "records_receipt_mismatch: project_sync_apply failed: ";

// An absent text becomes an explicit null, so the "warning" key is present in the success log
// either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The persisted side a receipt describes: accepted project revision and records build id.
struct SideIdentity {
  std::string revision;
  std::string build_id;
  // Both parts have to match: going from r1/b1 to r2/b1 is a changed side here, although
  // same_records can still call the records equal.
  bool operator==(const SideIdentity&) const = default;
};

SideIdentity identity_of(const RecordsReceipt& receipt) {
  return {receipt.accepted_project_revision, receipt.records_build_id};
}

// One run of the workflow: the facts taken at its start and the queries-stopped flag.
class Run {
 public:
  // Session, sink and operation are held by reference and have to outlive the run.
  Run(SyncApplySession& session, const project_dataset::ProjectSyncApplyProgressSink& sink,
      operation_log::Operation& operation)
      : session_(session), sink_(sink), operation_(operation) {}

  std::expected<void, WorkflowError> preflight();
  std::expected<SyncApplyOutcome, WorkflowError> publish(const project_dataset::ProjectSyncApplyArgs& args);

 private:
  std::expected<SyncApplyOutcome, WorkflowError> after_publication();
  std::expected<void, WorkflowError> rebind(const RecordsReceipt& receipt);
  std::expected<void, WorkflowError> verify_in_place(const RecordsReceipt& receipt);
  std::expected<void, WorkflowError> wait_step();
  std::expected<SyncApplyOutcome, WorkflowError> reconcile(const WorkflowError& error, bool published);
  std::expected<SyncApplyOutcome, WorkflowError> rebound(const WorkflowError& error, bool published,
                                                         const RecordsReceipt& receipt, bool changed);
  std::expected<SyncApplyOutcome, WorkflowError> restored(const WorkflowError& error, bool published,
                                                          ApplyRecoveryOutcome recovery, const RecordsReceipt& receipt);
  std::expected<SyncApplyOutcome, WorkflowError> enter_recovery(std::string reason, json::Value payload);
  std::optional<std::string> retry_cleanup(bool record_deferred);
  std::optional<std::string> refresh();
  void send(ProjectSyncApplyPhase phase, const RecordsReceipt* counters, std::string message);
  std::unexpected<WorkflowError> fail(const WorkflowError& error, json::Value payload);

  SyncApplySession& session_;
  const project_dataset::ProjectSyncApplyProgressSink& sink_;
  operation_log::Operation& operation_;

  fs::path data_dir_;
  fs::path project_folder_;
  // The path the session reported at the start. enter_recovery passes this one on, whatever the
  // session has released or installed since.
  fs::path records_db_path_;
  // The fixed file under the data directory that is installed from. It can differ from the path
  // the session serves, which verify_in_place treats as an error.
  fs::path persisted_db_path_;
  // Whether a database was open at the start; wait_step does not clear it when it releases that
  // database.
  bool dataset_open_ = false;
  bool repair_ = false;
  // Can be empty only when no database was open at the start, because preflight otherwise fails
  // without a receipt.
  std::optional<RecordsReceipt> pre_receipt_;
  // Set by wait_step after the release and not cleared by a later install, so a second rebind in
  // reconcile still takes an install path. It is also returned as records_changed.
  bool queries_stopped_ = false;
};

void Run::send(ProjectSyncApplyPhase phase, const RecordsReceipt* counters, std::string message) {
  // Progress is optional here: an empty sink skips the message and changes nothing else in the
  // run.
  if (!sink_) return;
  ProjectSyncApplyProgress progress;
  progress.phase = phase;
  progress.message = std::move(message);
  if (counters) {
    progress.records_ingested = counters->record_count;
    // A receipt describes finished work, so one with 12 file results reports 12 completed of 12.
    // Without a receipt the counters keep their defaults.
    progress.files_completed = progress.files_total = progress.active_files = counters->file_result_count;
  }
  sink_(progress);
}

// Closes the operation and returns the same error, so the log and the caller agree. A path that
// ends here must not finish the operation again.
std::unexpected<WorkflowError> Run::fail(const WorkflowError& error, json::Value payload) {
  operation_.finish_failure_with_workflow_error(error.text(), std::move(payload));
  return std::unexpected(error);
}

// Takes the snapshot before publication, because the release in wait_step and the later installs
// can change what the session reports.
std::expected<void, WorkflowError> Run::preflight() {
  const auto no_project = WorkflowError::blocked("project_sync_apply requires an open project folder.");
  if (!session_.has_open_project()) return std::unexpected(no_project);
  data_dir_ = session_.data_dir();
  const auto project = session_.project_path();
  // The session can report an open project and still have no path for it; both cases give the same
  // blocked error.
  if (!project) return std::unexpected(no_project);
  project_folder_ = *project;
  records_db_path_ = session_.records_db_path();
  persisted_db_path_ = data_dir_ / "records.duckdb";
  dataset_open_ = session_.has_current_records_db();
  repair_ = session_.recovery_required();
  auto receipt = session_.load_records_receipt(data_dir_);
  // With no database open, a failed load is tolerated and means there is no earlier side to
  // compare with. With one open, the run stops here, before publication, since verify_in_place and
  // the changed-side test would have nothing to compare against.
  if (receipt) {
    pre_receipt_ = std::move(*receipt);
  } else if (dataset_open_) {
    return std::unexpected(receipt.error());
  }
  return {};
}

std::expected<void, WorkflowError> Run::wait_step() {
  // A repeated call succeeds at once, so the database is released at most once per run.
  if (queries_stopped_) return {};
  send(ProjectSyncApplyPhase::preparing_dataset, nullptr, "Waiting for active Dataset queries to stop");
  // The wait comes before the release so that no running query loses its database. When it fails,
  // the database stays open and the flag stays false, and reconcile then verifies that database in
  // place instead of installing one.
  if (auto waited = session_.wait_for_dataset_queries(); !waited) return waited;
  session_.release_current_records_db();
  queries_stopped_ = true;
  return {};
}

std::expected<SyncApplyOutcome, WorkflowError> Run::publish(const project_dataset::ProjectSyncApplyArgs& args) {
  // The callback captures this run, so it must not be called after the run has ended. If the
  // publication never calls it, the open database is still in use and rebind only verifies it.
  const WaitForQueriesStep wait = [this] { return wait_step(); };
  auto published = session_.run_apply_publication(data_dir_, project_folder_, repair_, args, wait, sink_);
  // The false tells reconcile that the publication itself failed; after_publication passes true
  // for errors that come after a reported success.
  if (!published) return reconcile(published.error(), false);
  return after_publication();
}

// Reached only when a database was open at the start and was not released. The cheap checks on
// path and receipts run first, then the session checks the open database itself.
std::expected<void, WorkflowError> Run::verify_in_place(const RecordsReceipt& receipt) {
  const fs::path current = session_.records_db_path();
  if (current != persisted_db_path_) {
    return std::unexpected(WorkflowError::internal("queryable Dataset path " + current.string() +
                                                   " does not match persisted path " + persisted_db_path_.string()));
  }
  if (!pre_receipt_) {
    return std::unexpected(WorkflowError::internal("queryable Dataset was missing its pre-apply records receipt"));
  }
  // For example, build b1 before and b2 after without a release is refused: the database still
  // open was bound before b2 was published.
  if (!same_records(*pre_receipt_, receipt)) {
    return std::unexpected(WorkflowError::internal("records receipt changed without entering the records rebuild path"));
  }
  return session_.verify_current_dataset_receipt(receipt);
}

// The order of the tests matters. With no database at the start there is nothing to verify in
// place, whether or not wait_step ran, so that case is tested first. After it, an unreleased
// database is verified and a released one is put back.
std::expected<void, WorkflowError> Run::rebind(const RecordsReceipt& receipt) {
  if (!dataset_open_) return session_.install_verified_dataset(persisted_db_path_, receipt);
  if (!queries_stopped_) return verify_in_place(receipt);
  // For example, b1 with 500 records both before and after the release, as when a publication is
  // rolled back, is a reinstall. Going from b1 to b2, or having no earlier receipt, counts as a
  // new install.
  if (pre_receipt_ && same_records(*pre_receipt_, receipt)) {
    return session_.reinstall_verified_dataset(persisted_db_path_, receipt);
  }
  return session_.install_verified_dataset(persisted_db_path_, receipt);
}

std::optional<std::string> Run::retry_cleanup(bool record_deferred) {
  auto warning = session_.retry_committed_cleanup(data_dir_);
  // The flag follows the latest attempt, so a retry without a warning also clears a pending state
  // left by an earlier run.
  session_.set_apply_cleanup_pending(warning.has_value());
  if (warning && record_deferred) {
    session_.record_data_model_transition("project.dataset_cleanup_deferred", json::Value{{"warning", *warning}});
  }
  return warning;
}

// A failed refresh becomes a warning plus a session flag, not an error, because the Dataset is
// already bound when this runs.
std::optional<std::string> Run::refresh() {
  auto refreshed = session_.refresh_project_session();
  session_.set_session_refresh_required(!refreshed);
  if (!refreshed) return dataset_refresh_warning(refreshed.error());
  return std::nullopt;
}

std::expected<SyncApplyOutcome, WorkflowError> Run::after_publication() {
  auto receipt = session_.load_records_receipt(data_dir_);
  if (!receipt) return reconcile(receipt.error(), true);
  send(ProjectSyncApplyPhase::opening_dataset, &*receipt, "Opening and validating the updated Dataset");
  // Cleanup comes after this check, so a database that fails validation reaches reconcile before
  // this method has cleaned anything up.
  if (auto rebound = rebind(*receipt); !rebound) return reconcile(rebound.error(), true);

  send(ProjectSyncApplyPhase::opening_dataset, &*receipt, "Dataset validated; cleaning up publication artifacts");
  const auto cleanup_warning = retry_cleanup(true);
  send(ProjectSyncApplyPhase::opening_dataset, &*receipt, "Refreshing the updated project session");
  const auto refresh_warning = refresh();
  const auto warning = join_messages(cleanup_warning, refresh_warning);
  send(ProjectSyncApplyPhase::complete, &*receipt,
       warning ? "Dataset update complete with local maintenance pending" : "Dataset update complete");

  session_.record_data_model_transition("project.dataset_refreshed",
                                        json::Value{{"records_db_path", session_.records_db_path().string()}});
  operation_.finish("success", std::nullopt, json::Value{{"warning", optional_text(warning)}});
  // session_refreshed depends on the refresh warning alone: a deferred cleanup leaves it true even
  // though the joined warning is set.
  return SyncApplyOutcome{warning, !refresh_warning, queries_stopped_};
}

std::expected<SyncApplyOutcome, WorkflowError> Run::enter_recovery(std::string reason, json::Value payload) {
  // The session gets a copy of the reason before it is moved into the error, so both carry the
  // same text.
  session_.enter_recovery_required(records_db_path_, reason);
  return fail(WorkflowError::internal(std::move(reason)), std::move(payload));
}

std::expected<SyncApplyOutcome, WorkflowError> Run::reconcile(const WorkflowError& error, bool published) {
  send(ProjectSyncApplyPhase::opening_dataset, nullptr, "Reconciling persisted Dataset state after publication error");
  // Recovery runs before the receipt is read, since it settles which side is persisted. If it
  // fails, neither side is proved and no rebind is tried.
  const auto recovery = session_.recover_interrupted_apply(data_dir_);
  if (!recovery) {
    return enter_recovery(std::string(kMismatchPrefix) + error.text() +
                              "; apply-marker recovery could not prove a complete Dataset side: " +
                              recovery.error().to_string(),
                          json::Value{{"rebound_persisted_dataset", false}, {"marker_recovery_failed", true}});
  }
  auto receipt = session_.load_records_receipt(data_dir_);
  // Holds either the load error or the rebind result, so both failures share the branch below.
  std::expected<void, WorkflowError> bound = receipt ? std::expected<void, WorkflowError>{}
                                                       : std::unexpected(receipt.error());
  if (receipt) {
    send(ProjectSyncApplyPhase::opening_dataset, &*receipt, "Opening and validating the persisted Dataset");
    bound = rebind(*receipt);
  }
  if (!bound) {
    // If a publication was reported or a database was open, the session can no longer vouch for
    // what it serves and enters recovery. Otherwise it had nothing to lose, and the original error
    // is returned.
    if (published || dataset_open_) {
      return enter_recovery(std::string(kMismatchPrefix) + error.text() +
                                "; persisted Dataset could not be receipt-validated: " + bound.error().text(),
                            json::Value{{"rebound_persisted_dataset", false}});
    }
    // A successful install or entering recovery ends the replacement by itself; this path does
    // neither, so it ends it explicitly.
    session_.end_replacement();
    return fail(error, json::Value{{"restored_previous_db", false}});
  }
  // False also when there was no earlier receipt, which is why the next test asks for that
  // separately. A committed move from r1/b1 to r2/b1 ends in rebound; a committed outcome that
  // still shows r1/b1 ends in restored.
  const bool changed = pre_receipt_ && identity_of(*pre_receipt_) != identity_of(*receipt);
  if (*recovery == ApplyRecoveryOutcome::committed && (!pre_receipt_ || changed)) {
    return rebound(error, published, *receipt, changed);
  }
  return restored(error, published, *recovery, *receipt);
}

std::expected<SyncApplyOutcome, WorkflowError> Run::rebound(const WorkflowError& error, bool published,
                                                            const RecordsReceipt& receipt, bool changed) {
  send(ProjectSyncApplyPhase::opening_dataset, &receipt, "Persisted Dataset validated; cleaning up publication artifacts");
  // No separate deferred-cleanup event is recorded here; the warning still reaches the outcome and
  // the operation log.
  const auto cleanup_warning = retry_cleanup(false);
  send(ProjectSyncApplyPhase::opening_dataset, &receipt, "Refreshing the recovered project session");
  const auto refresh_warning = refresh();
  std::optional<std::string> recovered;
  // Only a failed publication puts its error into the user's warning. After a reported success,
  // the later load or rebind error is logged under "recovered_after" alone.
  if (!published) {
    recovered = "The Dataset was updated and receipt-validated, but publication reported a recoverable error: " +
                error.text();
  }
  const auto warning = join_messages(recovered, join_messages(cleanup_warning, refresh_warning));
  send(ProjectSyncApplyPhase::complete, &receipt, "Dataset update complete after session recovery");

  session_.record_data_model_transition(
      "project.dataset_refreshed", json::Value{{"records_db_path", persisted_db_path_.string()},
                                               {"rebound_persisted_dataset", true},
                                               {"persisted_side_changed", changed}});
  operation_.finish("success", std::nullopt,
                    json::Value{{"rebound_persisted_dataset", true},
                                {"persisted_side_changed", changed},
                                {"recovered_after", error.text()},
                                {"warning", optional_text(warning)}});
  return SyncApplyOutcome{warning, !refresh_warning, queries_stopped_};
}

std::expected<SyncApplyOutcome, WorkflowError> Run::restored(const WorkflowError& error, bool published,
                                                             ApplyRecoveryOutcome recovery,
                                                             const RecordsReceipt& receipt) {
  // The cleanup and refresh that follow are best effort: their results are dropped because the run
  // fails either way.
  send(ProjectSyncApplyPhase::opening_dataset, &receipt, "Refreshing the previous project session");
  (void)retry_cleanup(true);
  (void)session_.refresh_project_session();
  // The caller was on the way to a success, so the bare load or rebind error would not tell that
  // the old Dataset is back. The other cases return the original error unchanged.
  if (published && recovery == ApplyRecoveryOutcome::rolled_back) {
    return fail(WorkflowError::internal(
                    "records_receipt_mismatch: updated Dataset could not be receipt-validated; the previous Dataset "
                    "was restored: " +
                    error.text()),
                json::Value{{"rebound_persisted_dataset", true}, {"restored_previous_dataset", true}});
  }
  return fail(error, json::Value{{"rebound_persisted_dataset", true}});
}

}  // namespace

std::expected<SyncApplyOutcome, WorkflowError> sync_apply(SyncApplySession& session,
                                                          const project_dataset::ProjectSyncApplyArgs& args,
                                                          const project_dataset::ProjectSyncApplyProgressSink& sink) {
  // Started before preflight so that a blocked run is logged too, and declared before the run that
  // refers to it.
  operation_log::Operation operation =
      session.start_operation("project.sync_apply", true, json::Value{{"command", "project_sync_apply"}});
  Run run(session, sink, operation);
  // A preflight failure is closed here and not through fail; nothing has been published or
  // released yet, which the payload records.
  if (auto ready = run.preflight(); !ready) {
    operation.finish_failure_with_workflow_error(
        ready.error().text(), json::Value{{"preflight_failed", true}, {"records_db_unchanged", true}});
    return std::unexpected(ready.error());
  }
  return run.publish(args);
}

}  // namespace corv::workflows
