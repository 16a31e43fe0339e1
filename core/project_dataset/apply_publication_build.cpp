// The records build of a records change: a working database filled from the included files, checked
// against the reviewed evidence and against its own new receipt, closed, then installed.

#include <algorithm>
#include <optional>

#include "core/json/value.h"
#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_publication.h"
#include "core/project_dataset/apply_publication_internal.h"
#include "core/project_dataset/apply_steps.h"
#include "core/records_db/parallel_ingest.h"

namespace corv::apply_publication {

namespace fs = std::filesystem;
using apply_marker::detail::reached;
using apply_marker::testing::ApplyStep;
using detail::Counters;
using detail::send;
using project_dataset::progress_count;
using project_dataset::ProjectSyncApplyPhase;

namespace {

using Expected = std::expected<void, JsonFileError>;

// Relies on the member order of `BuildIdentity`: type first, then version.
records_db::BuildIdentity build_identity(const project_state::IdentityObject& identity) {
  return {identity.type, identity.version};
}

// Keeps only the message of the database error and puts it under the records-build failure.
JsonFileError build_failed(const records_db::RecordsDbError& error) {
  return JsonFileError::records_build_failed(error.message);
}

// One build in progress: its plan, its working database and the ingest counters its messages carry.
class RecordsBuild {
 public:
  // Members are initialised in declaration order, not in the order of this list, so `n_`, `facts_`
  // and `guard_` must not depend on a member declared after them. The reference members require
  // the arguments to outlive the object.
  RecordsBuild(const fs::path& control_dir, const fs::path& project_folder, ProjectControlState& state,
               const PublicationPlan& plan, const project_dataset::ProjectSyncApplyProgressSink& progress,
               const operation_log::OperationLogWriter& log)
      : control_dir_(control_dir),
        project_folder_(project_folder),
        state_(state),
        plan_(plan),
        progress_(progress),
        log_(log),
        n_(progress_count(plan.included_paths.size())),
        facts_{new_records_build_id(), plan.now},
        guard_(working_db_path(control_dir, plan.now)) {
    counters_.active_files = n_;
  }

  // The order matters. The ingest needs the open database, the receipt check needs its finished
  // contents, and the installation needs it closed. An early return destroys the object in the
  // caller, which closes the database and then lets the guard remove its files.
  Expected run() {
    if (auto created = create_working_db(); !created) return created;
    auto ingest = ingest_included_files();
    if (!ingest) return std::unexpected(ingest.error());
    auto outcome = check_ingest(*ingest);
    if (!outcome) return std::unexpected(outcome.error());
    if (auto finalized = finalize_working_db(); !finalized) return finalized;
    auto next = compose_and_verify(*outcome, *ingest);
    if (!next) return std::unexpected(next.error());
    // Closes the connection before the installation moves the file. It cannot happen earlier,
    // because `compose_and_verify` still reads from the database.
    db_.reset();
    reached(ApplyStep::working_db_closed);
    // Sources are checked once more because they may have changed during the ingest and the later
    // steps. This is the last refusal before the installation begins.
    if (auto verified = apply_guards::verify_before_publication(project_folder_, state_, plan_.included_paths);
        !verified) {
      return verified;
    }
    return install(*next);
  }

 private:
  Expected create_working_db() {
    send(progress_, ProjectSyncApplyPhase::preparing_dataset, "Creating a new working records database",
         {.active_files = n_});
    // Must precede the opening: a file left under the same name would otherwise be opened with its
    // old contents instead of a new database being created.
    if (auto removed = project_control::remove_records_db_files(*guard_.path()); !removed) return removed;
    auto opened = records_db::RecordsDb::open_read_write(*guard_.path());
    if (!opened) return std::unexpected(build_failed(opened.error()));
    // From here on `db_` holds the database; the later steps dereference it without testing, so
    // they must run after this one.
    db_ = std::move(*opened);
    reached(ApplyStep::working_db_created);
    return {};
  }

  // The ingest of the files that pass the input checks, with its progress and its log record.
  std::expected<records_db::IngestResult, JsonFileError> ingest_included_files() {
    // The inputs can be fewer than the included paths. With 5 included and 3 accepted, the file
    // total becomes 3 while the active files stay at 5.
    auto inputs = ingest_inputs(project_folder_, state_, plan_.included_paths);
    if (!inputs) return std::unexpected(inputs.error());
    const std::uint32_t m = progress_count(inputs->size());
    counters_.files_total = m;
    // Without inputs only this message is left out. The ingest call still runs with an empty list,
    // and its log record is still written.
    if (m > 0) {
      send(progress_, ProjectSyncApplyPhase::ingesting_records, std::nullopt,
           {.total = m, .files_total = m, .active_files = n_});
    }
    // Holds the running totals across events: each event is turned into a message with them, and
    // the callback shares them by reference. They are therefore copied into `counters_` only after
    // the ingest has returned.
    records_db::parallel_ingest::ApplyProgressCounters ingest_counters{0, m, 0, n_};
    auto result = records_db::ingest_paths(*db_, *inputs, true, [&](const records_db::IngestProgressEvent& event) {
      forward(records_db::parallel_ingest::forward_progress(ingest_counters, event));
    });
    counters_.records_ingested = ingest_counters.records_ingested;
    counters_.files_completed = ingest_counters.files_completed;
    reached(ApplyStep::ingest_finished);
    send(progress_, ProjectSyncApplyPhase::finalizing_records, "Recording ingest diagnostics", ingest_counters_value());
    // Logged before the maintenance error is examined, so a batch that fails the build still
    // leaves its record.
    log_.write_operation_event("records.ingest_batch", ingest_batch_payload(result));
    // Only a maintenance error ends the build here. Errors of single files stay in their outcomes
    // and are weighed in `check_ingest`.
    if (result.maintenance_error)
      return std::unexpected(JsonFileError::records_build_failed(*result.maintenance_error));
    return result;
  }

  // Carries the current path, which `send` has no parameter for, and is therefore written out
  // separately.
  void forward(const records_db::parallel_ingest::ApplyProgressMessage& message) const {
    if (!progress_) return;
    project_dataset::ProjectSyncApplyProgress progress;
    // Any phase other than ingesting is reported as finalizing.
    const bool ingesting = message.phase == records_db::parallel_ingest::ApplyProgressMessage::Phase::ingesting_records;
    progress.phase = ingesting ? ProjectSyncApplyPhase::ingesting_records : ProjectSyncApplyPhase::finalizing_records;
    progress.current_path = message.current_path;
    progress.message = message.message;
    progress.processed = message.processed;
    progress.total = message.total;
    progress.records_ingested = message.records_ingested;
    progress.files_completed = message.files_completed;
    progress.files_total = message.files_total;
    progress.active_files = message.active_files;
    progress_(progress);
  }

  // Leaves processed and total at their defaults, so the messages after the ingest carry its
  // results without claiming progress of their own.
  Counters ingest_counters_value() const {
    return {.records_ingested = counters_.records_ingested,
            .files_completed = counters_.files_completed,
            .files_total = counters_.files_total,
            .active_files = n_};
  }

  // Starts from the timing values and adds the batch error and one entry per file outcome. Paths
  // and error texts go through a lossy conversion because they may hold bytes that are not valid
  // UTF-8.
  static json::Value ingest_batch_payload(const records_db::IngestResult& result) {
    json::Value payload = result.timings.to_json_value();
    // The keys below need an object, so timings of another JSON kind are replaced by an empty one.
    if (!payload.is_object()) payload = json::Value::object();
    payload["maintenance_error"] =
        result.maintenance_error ? json::Value(json::to_utf8_lossy(*result.maintenance_error)) : json::Value(nullptr);
    json::Value files = json::Value::array();
    for (const auto& outcome : result.outcomes) {
      json::Value file = outcome.timings.to_json_value();
      if (!file.is_object()) file = json::Value::object();
      file["path"] = json::to_utf8_lossy(outcome.path);
      file["success"] = !outcome.error.has_value();
      // A file without an error gets an explicit null, so the key is present in successful and
      // failed entries alike.
      file["error"] = outcome.error ? json::Value(json::to_utf8_lossy(*outcome.error)) : json::Value(nullptr);
      files.push_back(std::move(file));
    }
    payload["files"] = std::move(files);
    return payload;
  }

  // Source fingerprints, the all-failed refusal and the per-path outcome.
  std::expected<RecordsBuildOutcome, JsonFileError> check_ingest(const records_db::IngestResult& result) {
    send(progress_, ProjectSyncApplyPhase::finalizing_records, "Validating parsed source fingerprints",
         ingest_counters_value());
    // Runs before the all-failed refusal, so if both apply, the fingerprint failure is the one
    // reported.
    if (auto verified = apply_guards::verify_built_sources(project_folder_, state_, plan_.included_paths, result);
        !verified) {
      return std::unexpected(verified.error());
    }
    const bool any_loaded = std::ranges::any_of(result.outcomes, [](const auto& o) { return o.loaded(); });
    // An empty set of included paths passes and yields a database without ingested files. With 4
    // included files, one loaded file is enough to continue, while none ends the build.
    if (!plan_.included_paths.empty() && !any_loaded) {
      return std::unexpected(
          JsonFileError::coded(kAllIncludedFilesFailedCode, std::string(kAllIncludedFilesFailedMessage)));
    }
    // Files that failed do not stop a partly successful build; the outcome passes them on to the
    // receipt.
    return build_outcome(plan_.included_paths, state_, result, facts_.records_build_id);
  }

  // Roll-ups, build row and checkpoint.
  Expected finalize_working_db() {
    send(progress_, ProjectSyncApplyPhase::building_aggregates, "Building hourly and daily detection summaries",
         ingest_counters_value());
    {
      // The lock lives only inside this block. It is released before the metadata and checkpoint
      // calls, which go through `db_` again.
      auto locked = db_->lock_connection("rebuild DET rollups");
      if (!locked) return std::unexpected(build_failed(locked.error()));
      if (auto rebuilt = records_db::rebuild_det_rollups(locked->connection()); !rebuilt) {
        return std::unexpected(build_failed(rebuilt.error()));
      }
    }
    send(progress_, ProjectSyncApplyPhase::finalizing_records, "Validating records provenance and checkpointing",
         ingest_counters_value());
    // Writes the same build id and time that the receipt is composed from, which is what lets
    // `compose_and_verify` match the two.
    if (auto written =
            db_->write_build_metadata(facts_.records_build_id, facts_.now_text, build_identity(facts_.parser_identity),
                                      build_identity(facts_.ingestion_engine_identity));
        !written) {
      return std::unexpected(build_failed(written.error()));
    }
    // Comes after the last write, so the checkpoint brings the roll-ups and the build row from the
    // write-ahead log into the main database file.
    if (auto checkpointed = db_->checkpoint(); !checkpointed)
      return std::unexpected(build_failed(checkpointed.error()));
    reached(ApplyStep::working_db_finalized);
    return {};
  }

  // The new project state, and the working database checked against its receipt.
  std::expected<NewProjectState, JsonFileError> compose_and_verify(const RecordsBuildOutcome& outcome,
                                                                   const records_db::IngestResult& result) {
    // Composes a separate value and leaves `state_` as it is, so a mismatch found below discards
    // the new state without trace.
    NewProjectState next = compose_records_change(state_, facts_, records_build_file_results(state_, outcome, result),
                                                  plan_.baseline_change);
    const auto& report = next.receipt.records_build_report;
    std::vector<records_db::RecordsProjectFileReceipt> loaded;
    // Takes only the receipts of loaded files, since failed ones are not expected to have records
    // in the database.
    for (const auto& file : report.loaded_file_receipts()) loaded.push_back({file.path, file.record_count});
    // This and the next two checks read the database back against the new receipt: build id first,
    // then the total, then the count of each file. The per-file check catches records booked under
    // the wrong path, which a matching total would hide.
    if (auto checked = db_->verify_records_build_id(facts_.records_build_id); !checked) {
      return std::unexpected(build_failed(checked.error()));
    }
    if (auto checked = db_->verify_record_count(report.summary.record_count); !checked) {
      return std::unexpected(build_failed(checked.error()));
    }
    if (auto checked = db_->verify_project_file_receipts(loaded); !checked) {
      return std::unexpected(build_failed(checked.error()));
    }
    return next;
  }

  // Hands the closed database to the installation. Up to that call a failure costs only the
  // working files.
  Expected install(const NewProjectState& next) {
    // Uses `n_` for both file numbers, so the installation messages count included files and not
    // loaded ones: with 5 included and 3 loaded they show 5 of 5.
    const Counters counters{.records_ingested = next.receipt.records_build_report.summary.record_count,
                            .files_completed = n_,
                            .files_total = n_,
                            .active_files = n_};
    send(progress_, ProjectSyncApplyPhase::publishing_dataset, "Preparing atomic Dataset publication", counters);
    // Copied, because `install_publication` takes the path out of the guard while it still needs
    // the path itself.
    const fs::path working = *guard_.path();
    if (auto installed = install_publication(control_dir_, next, working, &guard_,
                                             detail::install_step_progress(progress_, counters));
        !installed) {
      return installed;
    }
    // Follows the successful installation, so `state_` does not run ahead of what is on disk.
    next.apply_to(state_);
    log_transitions(next);
    return {};
  }

  // Reads its values from the published state, so both records carry the same build id and record
  // count.
  void log_transitions(const NewProjectState& next) const {
    const auto& summary = next.receipt.records_build_report.summary;
    json::Value written = json::Value::object();
    written["dataset_id"] = "dataset_default";
    written["accepted_project_revision"] = next.header.accepted_project_revision;
    written["records_build_id"] = next.receipt.records_build_id;
    written["record_count"] = summary.record_count;
    log_.write_data_model_transition("project_dataset.apply_written", std::move(written));
    json::Value rebuilt = json::Value::object();
    rebuilt["records_build_id"] = next.receipt.records_build_id;
    rebuilt["record_count"] = summary.record_count;
    rebuilt["successful_project_file_count"] = summary.loaded_file_count;
    rebuilt["failed_project_file_count"] = summary.failed_file_count;
    log_.write_data_model_transition("project_dataset.records_rebuilt", std::move(rebuilt));
  }

  const fs::path& control_dir_;
  const fs::path& project_folder_;
  ProjectControlState& state_;
  const PublicationPlan& plan_;
  const project_dataset::ProjectSyncApplyProgressSink& progress_;
  const operation_log::OperationLogWriter& log_;
  const std::uint32_t n_;
  // Fixed at construction. The metadata, the outcome and the receipt all take the build id from
  // here, and generating it twice would make the id check fail.
  const RecordsBuildFacts facts_;
  // Only the active files are set at first. The file total is known once the inputs are listed,
  // and the record and completed counts are filled in after the ingest.
  Counters counters_;
  // Declared before the database so that the database closes before the guard deletes its files.
  apply_marker::WorkingRecordsDbGuard guard_;
  // Empty until `create_working_db` succeeds, and emptied again by `run` ahead of the
  // installation.
  std::optional<records_db::RecordsDb> db_;
};

}  // namespace

// The build is a local object, so its database and guard are released before this function
// returns, on success and on failure.
std::expected<void, JsonFileError> build_working_records_db(
    const fs::path& control_dir, const fs::path& project_folder, ProjectControlState& state,
    const PublicationPlan& plan, const project_dataset::ProjectSyncApplyProgressSink& progress,
    const operation_log::OperationLogWriter& log) {
  RecordsBuild build(control_dir, project_folder, state, plan, progress, log);
  return build.run();
}

}  // namespace corv::apply_publication
