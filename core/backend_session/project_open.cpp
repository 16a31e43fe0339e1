// Opening a project folder into the session. Nothing in the session changes before the final
// publication; a failing step answers its outcome, and the writer lock and database taken so far
// are released with the attempt.

#include <system_error>

#include "core/backend_session/dataset_pending.h"
#include "core/backend_session/project_session.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/project_history/project_history.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using Kind = ProjectControlError::Kind;

// One attempt to open a folder, holding everything taken on the way until publish hands it to the
// session. Each step answers nothing on success or the finished outcome as its error, so a
// required recovery travels the same path as a failure. Two members steer the later steps:
// recovery_text_, once set, means going on without a records database, and replacing_ means the
// destructor still owes the query runtime an end_replacement.
class OpenAttempt {
 public:
  OpenAttempt(BackendServices& services, fs::path folder, bool repair)
      : services_(services),
        folder_(std::move(folder)),
        data_dir_(folder_ / project_control::kControlDirName),
        records_db_path_(data_dir_ / kRecordsDbFileName),
        repair_(repair) {}
  OpenAttempt(const OpenAttempt&) = delete;
  OpenAttempt& operator=(const OpenAttempt&) = delete;
  // Covers the exits between stopping the queries and publishing, so that the old session can
  // answer queries again.
  ~OpenAttempt() { end_replacement(); }

  ProjectOpenOutcome run() {
    auto exists = project_control::path_exists(data_dir_);
    if (!exists) {
      return outcome_of({Kind::control_failure,
                   "could not inspect project control directory " + data_dir_.string() +
                       " before recovery: " + exists.error().to_string(),
                   {}, ProjectControlFailureCode::project_state_unreadable});
    }
    // An existing directory is locked before it is opened, because opening runs the recoveries and
    // may change its files. A new one can be locked only after open_control_dir has created it,
    // hence the second check below.
    if (*exists) {
      if (auto step = take_writer_lock(); !step) return std::move(step.error());
    }
    if (auto step = open_control_dir(); !step) return std::move(step.error());
    if (!*exists) {
      if (auto step = take_writer_lock(); !step) return std::move(step.error());
    }
    // The order matters. The files and the database are checked while the current session still
    // answers queries, the queries are stopped only when the new project is ready, and the history
    // is written last so that a refused open is not recorded. The first failing step ends the
    // loop.
    for (auto step : {&OpenAttempt::load_accepted_files, &OpenAttempt::open_records_db, &OpenAttempt::stop_queries,
                      &OpenAttempt::record_history}) {
      if (auto done = (this->*step)(); !done) return std::move(done.error());
    }
    return publish();
  }

 private:
  using Step = std::expected<void, ProjectOpenOutcome>;

  // Another writer's lock means the project is open elsewhere.
  ProjectOpenOutcome outcome_of(const ProjectControlError& error) const {
    if (error.kind == Kind::writer_busy) return ProjectAlreadyOpen{folder_};
    return ProjectControlFailure{folder_, data_dir_, error.failure_reason()};
  }
  std::unexpected<ProjectOpenOutcome> fail(const ProjectControlError& error) const {
    return std::unexpected(outcome_of(error));
  }
  std::unexpected<ProjectOpenOutcome> fail(const project_json::JsonFileError& error) const {
    return fail(ProjectControlError::from_json_file_error(error));
  }
  std::unexpected<ProjectOpenOutcome> recovery_required(RecoveryReason reason) const {
    return std::unexpected<ProjectOpenOutcome>(RecordsRecoveryRequired{folder_, data_dir_, records_db_path_, std::move(reason)});
  }

  Step take_writer_lock() {
    auto lock = project_control::acquire_writer_lock(data_dir_);
    if (!lock) return fail(lock.error());
    writer_lock_ = std::move(*lock);
    return {};
  }

  // Creates or opens the control directory. A records-recovery failure ends a normal open; a repair
  // open reopens with repair on and goes on without a records database.
  Step open_control_dir() {
    // The first try is without repair even for a repair open, so a healthy project asked to be
    // repaired opens normally.
    auto opened = project_control::open_or_init_data_dir(data_dir_, false, dataset_pending::control_services());
    if (opened) {
      dataset_status_ = std::move(opened->status);
      return {};
    }
    const auto error = ProjectControlError::from_json_file_error(opened.error());
    // Only a records-recovery failure may be answered by repair; other errors, such as an
    // unreadable control file, end both kinds of open.
    if (error.kind != Kind::records_recovery) return fail(error);
    if (!repair_) return recovery_required({error.code, error.message});
    auto repaired = project_control::open_or_init_data_dir(data_dir_, true, dataset_pending::control_services());
    if (!repaired) return fail(repaired.error());
    dataset_status_ = std::move(repaired->status);
    // Falls back to the first error's message so that the text is set in either case. Its presence
    // tells the later steps to do without the database.
    recovery_text_ = repaired->repair_reason.value_or(error.message);
    return {};
  }

  Step load_accepted_files() {
    // The flag follows the recovery text, not repair_: a repair open that turned out to need no
    // repair so far loads as strictly as a normal one.
    auto loaded = project_state::load_numbered_control_state(data_dir_, recovery_text_.has_value());
    if (!loaded) return fail(loaded.error());
    accepted_files_ = std::make_shared<const SessionAcceptedFiles>(std::move(loaded->state));
    return {};
  }

  // Opens the database read-only against the Dataset receipt, unless a recovery text is set. A
  // database that fails its checks ends a normal open and sets the recovery text of a repair open.
  Step open_records_db() {
    if (recovery_text_) return {};
    auto receipt = project_state::load_records_receipt(data_dir_);
    if (!receipt) return fail(receipt.error());
    // The verification compares the database with the receipt, so the build id, the total count
    // and the path and record count of each project file are all handed over.
    std::vector<records_db::RecordsProjectFileReceipt> files;
    for (const auto& file : receipt->project_files) files.push_back({file.path, file.record_count});
    auto db = records_db::RecordsDb::open_existing_read_only_verified(records_db_path_, receipt->records_build_id,
                                                                      receipt->record_count, files);
    if (!db) {
      auto reason = RecoveryReason::for_records_db_path(RecoveryReason::from_records_db_error(db.error()), records_db_path_);
      if (!repair_) return recovery_required(std::move(reason));
      // The open goes on without a database, and publish turns that into the recovery_required
      // state with this text as the reason.
      recovery_text_ = std::move(reason.message);
      return {};
    }
    // Only a verified database gets here, so the helper files of a committed apply are not retired
    // while the database is in doubt.
    records_db_ = std::move(*db);
    (void)dataset_pending::retry_committed_cleanup(data_dir_);  // still pending: found again later
    return {};
  }

  Step stop_queries() {
    auto& runtime = services_.query_runtime();
    if (auto stopped = runtime.begin_replacement(SessionSteps::replacement_timeout(services_)); !stopped) {
      return fail({Kind::queries_busy, queries_busy_message(stopped.error())});
    }
    // Set only after begin_replacement succeeded, so a busy runtime is not sent an end for a
    // replacement that never began.
    replacing_ = true;
    return {};
  }

  Step record_history() {
    auto recorded = project_history::record_open(services_.app_data_dir(), folder_);
    if (!recorded) {
      // Ends the replacement before the failure is reported; the destructor's later call then
      // finds the flag down and does nothing.
      end_replacement();
      return fail({Kind::internal, "project_open: history save: " + recorded.error().to_string()});
    }
    return {};
  }

  ProjectOpenOutcome publish() {
    remove_stale_metadata_temporaries();
    SessionPublication publication;
    publication.writer_lock = std::move(writer_lock_);
    publication.data_dir = data_dir_;
    publication.accepted_files = std::move(accepted_files_);
    publication.records_db_path = records_db_path_;
    publication.project_path = folder_;
    publication.dataset_status = std::move(dataset_status_);
    // Must be decided before the database is moved out below. With a database the session is
    // ready; without one, which only a repair open can reach, it needs recovery.
    publication.records_db_state = records_db_ ? RecordsDbState::ready : RecordsDbState::recovery_required;
    publication.records_db_recovery_reason = std::move(recovery_text_);
    publication.records_db = std::move(records_db_);
    // Moving from an optional leaves it engaged, so without the reset the attempt would still
    // appear to hold a database.
    records_db_.reset();
    SessionSteps::publish_session(services_, std::move(publication));
    // Keeps the destructor from calling end_replacement after the publication; close_project
    // likewise makes no such call once it has published.
    replacing_ = false;
    SessionSteps::session(services_).state_generation.fetch_add(1);
    return Opened{services_.project_status()};
  }

  // Saves killed before their rename leave siblings of the metadata file; with the writer lock ours
  // and the mutation lock held, none of them belongs to a running save.
  void remove_stale_metadata_temporaries() {
    auto guard = services_.metadata_mutation_lock().lock();
    // A poisoned lock skips the removal but not the open; the leftovers then wait for a later one.
    if (!guard.poisoned()) expanded_metadata::remove_stale_temporaries(data_dir_);
  }

  void end_replacement() {
    // The exchange lowers the flag before the call, so repeated calls end a begun replacement
    // once.
    if (std::exchange(replacing_, false)) services_.query_runtime().end_replacement();
  }

  BackendServices& services_;
  const fs::path folder_;
  const fs::path data_dir_;
  const fs::path records_db_path_;
  const bool repair_;

  platform::LockHandle writer_lock_;
  std::optional<project_state::DatasetStatus> dataset_status_;
  std::optional<std::string> recovery_text_;
  SharedAcceptedFiles accepted_files_;
  std::optional<records_db::RecordsDb> records_db_;
  bool replacing_ = false;
};

}  // namespace

std::expected<ProjectOpenOutcome, ProjectControlError> open_project(BackendServices& services, const fs::path& path,
                                                                    bool repair) {
  std::error_code ec;
  // Resolves links and relative parts and requires the path to exist, so different spellings of
  // one folder, such as "proj" and "proj/../proj", compare equal below. The error code overload
  // reports a bad path as an answer instead of throwing.
  fs::path folder = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(ProjectControlError{
        Kind::invalid_args, "project_open: " + path.string() + " is not an accessible folder: " + ec.message()});
  }
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(ProjectControlError{Kind::invalid_args, "project_open: " + folder.string() + " is not a folder"});
  }
  // Answers before the control directory is touched. A session without a project has an empty path
  // here, which equals no folder.
  if (services.project_path() == folder) return ProjectAlreadyOpen{folder};
  return OpenAttempt(services, std::move(folder), repair).run();
}

}  // namespace corv::backend_session
