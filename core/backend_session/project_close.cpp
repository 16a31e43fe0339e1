// Closing returns the session to its empty shape with a fresh in-memory database. A failing step
// leaves the session as it was, the query replacement ended.

#include "core/backend_session/project_session.h"
#include "core/project_history/project_history.h"

namespace corv::backend_session {

std::expected<ProjectStatus, ProjectControlError> close_project(BackendServices& services) {
  using Kind = ProjectControlError::Kind;
  const std::filesystem::path records_db_path = services.app_data_dir() / kRecordsDbFileName;
  // Opened first because it can fail without anything to undo: the queries are still running and
  // the history is untouched.
  auto empty_db = records_db::open_in_memory();
  if (!empty_db) return std::unexpected(ProjectControlError{Kind::internal, empty_db.error().message});

  auto& runtime = services.query_runtime();
  if (auto stopped = runtime.begin_replacement(SessionSteps::replacement_timeout(services)); !stopped) {
    return std::unexpected(ProjectControlError{Kind::queries_busy, queries_busy_message(stopped.error())});
  }
  // The last step that can fail. After a successful begin_replacement, a failing exit has to end
  // the replacement itself, as there is no guard object here.
  if (auto recorded = project_history::record_close(services.app_data_dir()); !recorded) {
    runtime.end_replacement();
    return std::unexpected(
        ProjectControlError{Kind::internal, "project_close: history save: " + recorded.error().to_string()});
  }

  // The project path, accepted files, Dataset status and writer lock are left at their defaults,
  // which is what empties the session.
  SessionPublication publication;
  publication.data_dir = services.app_data_dir();
  publication.records_db_path = records_db_path;
  publication.records_db = std::move(*empty_db);
  publication.records_db_state = RecordsDbState::closed;
  SessionSteps::publish_session(services, std::move(publication));
  // Raised after the publication, so the new number does not appear while the old session is still
  // installed.
  SessionSteps::session(services).state_generation.fetch_add(1);
  return services.project_status();
}

}  // namespace corv::backend_session
