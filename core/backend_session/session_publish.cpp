// Installing a new session state: a whole publication after an open or a close, or a verified
// database after an apply.

#include "core/backend_session/dataset_pending.h"
#include "core/backend_session/project_session.h"

namespace corv::backend_session {

std::string queries_busy_message(std::uint64_t in_flight) {
  return "records_queries_busy: Dataset database replacement was blocked because " + std::to_string(in_flight) +
         " in-flight records query snapshot(s) did not stop within " + std::to_string(kReplacementTimeout.count()) +
         " seconds";
}

// The state is set after the path and the database, so a reader who sees this call's `ready` finds
// both already replaced. No lock spans the four calls: another thread may read the new path with
// the old database.
void ProjectSession::install(std::filesystem::path path, records_db::RecordsDb db) {
  records_db_path.set(std::move(path));
  records_db.set(std::move(db));
  records_db_state.set(RecordsDbState::ready);
  records_db_recovery_reason.set(std::nullopt);
}

void SessionSteps::publish_session(BackendServices& services, SessionPublication publication) {
  ProjectSession& session = SessionSteps::session(services);
  // Worked out before the moves below, which empty `publication.data_dir`. For a state other than
  // `ready` the test stops early, and the flag is false without a look at the directory.
  const bool cleanup_pending = publication.records_db_state == RecordsDbState::ready &&
                               dataset_pending::cleanup_files_present(publication.data_dir);
  session.project_path.set(std::move(publication.project_path));
  session.data_dir.set(std::move(publication.data_dir));
  session.dataset_status.set(std::move(publication.dataset_status));
  session.accepted_files.set(std::move(publication.accepted_files));
  session.records_db_path.set(std::move(publication.records_db_path));
  session.records_db.set(std::move(publication.records_db));
  session.records_db_state.set(publication.records_db_state);
  session.records_db_recovery_reason.set(std::move(publication.records_db_recovery_reason));
  {
    std::lock_guard lock(session.writer_lock_mutex);
    std::swap(session.writer_lock, publication.writer_lock);
  }
  // After the swap this handle is the old one, so it is let go outside the mutex. On a close the
  // session is left with a handle that holds nothing.
  publication.writer_lock.release();  // the previous project's lock
  session.apply_cleanup_pending.store(cleanup_pending);
  session.session_refresh_required.store(false);
  // Comes last, so the replacement ends only once every field and flag above is in place.
  session.query_runtime.end_replacement();
}

}  // namespace corv::backend_session
